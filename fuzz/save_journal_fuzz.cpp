// The record a save to master text leaves while it renames its files
// (`.vrk/md-save.json`): any text either reads or is refused with an Error,
// and what reads names only masters of the levels folder.
// links: tavik_engine tavik_common
#include "common/error.hpp"
#include "engine/engine/export/journal.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  try {
    export_::journal_entries(fuzz::json_input(data, size));
  } catch (const Error&) {
  }
  return 0;
}
