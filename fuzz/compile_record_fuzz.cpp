// The compile record (`.vrk/compiled.json`): what reads must write and read
// back as the same record.
#include "common/error.hpp"
#include "engine/engine/compile/record.hpp"
#include "fuzz/fuzz_util.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  compile::CompiledIndex index;
  try {
    index = compile::read_compiled_index(fuzz::json_input(data, size));
  } catch (const Error&) {
    return 0;
  }
  try {
    if (compile::read_compiled_index(compile::compiled_index_json(index)) != index) std::abort();
  } catch (const Error&) {
    std::abort();
  }
  return 0;
}
