// The levels' bases a project database keeps (its "level_bases" meta row):
// any text either reads or is left out, and what reads writes and reads back
// the same (where each level's text stood included).
// links: tavik_engine tavik_common
#include "common/error.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/store/store.hpp"
#include "fuzz/fuzz_util.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  static store::PoolPtr db = store::open(fuzz::scratch_dir() / "data.sqlite");
  try {
    store::set_meta(*db, project::kLevelBasesKey, std::string(fuzz::json_input(data, size)));
  } catch (const Error&) {
    return 0;
  }
  const compile::LevelBases bases = compile::LevelBases::load(*db, compile::CompiledIndex{});
  for (const auto& id : bases.ids()) {
    (void)bases.source(id);
    (void)bases.older(id);
    (void)bases.text_at_base(id);
  }
  const std::string written = bases.json();
  store::set_meta(*db, project::kLevelBasesKey, written);
  const compile::LevelBases again = compile::LevelBases::load(*db, compile::CompiledIndex{});
  if (again.json() != written || again.ids() != bases.ids()) std::abort();
  for (const auto& id : bases.ids()) {
    const auto* a = bases.source(id);
    const auto* b = again.source(id);
    if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) std::abort();
  }
  return 0;
}
