// The exit extras of a level row (`next_ext`, `on_win_ext`, `on_lose_ext`):
// what reads must write and read back as the same value.
#include "common/error.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "fuzz/fuzz_util.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  std::optional<artifact::ExitExt> ext;
  try {
    ext = artifact::read_exit_ext_text(fuzz::json_input(data, size));
  } catch (const Error&) {
    return 0;
  }
  try {
    if (artifact::read_exit_ext_text(artifact::exit_ext_json(ext)) != ext) std::abort();
  } catch (const Error&) {
    std::abort();
  }
  return 0;
}
