// An artifact file (.vrka): strict reading and the size check; an artifact
// that reads must write and read back.
#include "common/error.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "fuzz/fuzz_util.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  artifact::Artifact a;
  try {
    a = artifact::read_artifact(fuzz::json_input(data, size));
  } catch (const Error&) {
    return 0;
  }
  std::string text;
  try {
    text = artifact::artifact_json(a);
  } catch (const Error&) {
    return 0;  // a gain that is not finite is refused on writing
  }
  try {
    (void)artifact::read_artifact(text);
  } catch (const Error&) {
    std::abort();  // what we wrote must read back
  }
  return 0;
}
