// Mirroring the personal library into a project: the project's own "group"
// elements and the sounds it holds.
#include <gtest/gtest.h>

#include "engine/engine/project/library.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::library {
namespace {

using store::testing::TempDir;

std::optional<Element> element(store::Pool& p, const std::string& id) {
  for (auto& e : store::list_elements(p))
    if (e.id == id) return e;
  return std::nullopt;
}

TEST(LibraryMirror, KeepsGroupElementsAndCopiesOnlySoundsTheProjectHolds) {
  TempDir dir;
  auto lib = store::open(dir / "library.db");
  auto proj = store::open(dir / "data.sqlite");
  EXPECT_EQ(seed_builtins(*lib), 7u);
  EXPECT_EQ(seed_builtins(*lib), 0u);  // a second run changes nothing
  Element odd = builtin_element("el_odd", "怪声", 0, "X");
  odd.sound_resource_id = "res_000000000000";
  odd.sound_gain = 0.5f;
  store::upsert_element(*lib, odd);

  // The project's own element, kept in this project only.
  store::upsert_element(*proj, builtin_element("el_local", "本地", 0, "X"));
  store::set_element_scope(*proj, "el_local", "group");
  // A plain unused project element the library lacks goes.
  store::upsert_element(*proj, builtin_element("el_stray", "stray", 0, "X"));

  // Without the standard sounds in the project, no sound id is copied.
  sync_elements(*lib, *proj);
  EXPECT_TRUE(element(*proj, "el_local"));
  EXPECT_FALSE(element(*proj, "el_stray"));
  EXPECT_EQ(element(*proj, "el_builtin_eliminate")->sound_resource_id, std::nullopt);
  EXPECT_EQ(element(*proj, "el_odd")->sound_resource_id, std::nullopt);
  EXPECT_EQ(element(*proj, "el_odd")->sound_gain, 0.5f);

  // Once the project holds them, the library's sound ids come across.
  std_sfx::ensure_std_sfx(*proj, dir / "media");
  sync_elements(*lib, *proj);
  EXPECT_EQ(element(*proj, "el_builtin_eliminate")->sound_resource_id, "res_std_tile_correct");
  EXPECT_EQ(element(*proj, "el_builtin_trap")->sound_resource_id, "res_std_tile_wrong");
  EXPECT_EQ(element(*proj, "el_odd")->sound_resource_id, std::nullopt);
  EXPECT_TRUE(element(*proj, "el_local"));
  EXPECT_EQ(store::element_scope(*proj, "el_local"), "group");
}

}  // namespace
}  // namespace tavik::library
