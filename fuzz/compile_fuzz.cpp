// The whole compile of a master text into a project database: lowering,
// checks, level rows, instances, automatic and declared layers and the
// timeline documents. One database serves the whole run; every compile
// replaces the levels of the one before.
#include "common/error.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/store/store.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  static store::PoolPtr db = store::open(fuzz::scratch_dir() / "data.sqlite");
  try {
    (void)compile::compile_masters(*db, fuzz::text_of(data, size), std::nullopt, "fuzz", compile::CompileOptions{});
  } catch (const Error&) {
  }
  return 0;
}
