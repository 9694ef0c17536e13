// Personal library: reconciling with the built-ins, mirroring into projects.
#include <gtest/gtest.h>

#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::library {
namespace {

using store::testing::exec;
using store::testing::TempDir;

// Runs seeding and mirroring against real database files, with a new library and project for each
// case. The tests plant rows in a chosen state, call seed_builtins or sync_elements once or twice,
// and read the rows and scopes back. Planted rows get the "builtin" scope through a separate call,
// because an upsert alone does not give it and seeding treats the two kinds differently.
struct Lib {
  // Declared first because the two initialisers below use it; it is also destroyed after both
  // pools.
  TempDir dir;
  store::PoolPtr lib = store::open(dir / "library.db");
  store::PoolPtr proj = store::open(dir / "data.sqlite");
};

// A missing scope becomes "-", so a comparison fails with a readable value.
std::string scope_of_element(store::Pool& p, const std::string& id) { return store::element_scope(p, id).value_or("-"); }

TEST(PersonalLibrary, FreshLibrary) {
  Lib t;
  // Three elements plus four devices; the migration that follows finds them equal to their
  // templates and adds nothing.
  EXPECT_EQ(seed_builtins(*t.lib), 7u);
  EXPECT_EQ(store::user_version(*t.lib), 7);
  auto els = store::list_elements_with_scope(*t.lib);
  ASSERT_EQ(els.size(), 3u);
  for (auto& [e, scope] : els) EXPECT_EQ(scope, "builtin") << e.id;
  auto devs = store::list_devices_with_scope(*t.lib);
  ASSERT_EQ(devs.size(), 4u);
  for (auto& row : devs) {
    const Device& d = row.first;
    EXPECT_EQ(row.second, "builtin");
    auto tpl = builtin_devices();
    auto it = std::find_if(tpl.begin(), tpl.end(), [&](auto& x) { return x.id == d.id; });
    ASSERT_NE(it, tpl.end());
    EXPECT_EQ(d, *it);
  }
  // A second run changes nothing.
  EXPECT_EQ(seed_builtins(*t.lib), 0u);
}

// Covers the three outcomes of element seeding: the user's trap is adopted, the old built-in
// eliminate is renamed, and safe, which has no match, is inserted.
TEST(PersonalLibrary, BuiltinElementRenamedAndUserElementAdopted) {
  Lib t;
  Element mine = builtin_element("el_mine", "我的陷阱", 5, "TRAP");
  mine.rgb = "[1,2,3]";
  store::upsert_element(*t.lib, mine);
  Element old = builtin_element("el_old_elim", "旧名字", 9, "ELIMINATE");
  old.sound_gain = 0.5f;
  store::upsert_element(*t.lib, old);
  store::set_element_scope(*t.lib, "el_old_elim", "builtin");
  seed_builtins(*t.lib);
  auto els = store::list_elements(*t.lib);
  auto find = [&](const std::string& id) {
    return *std::find_if(els.begin(), els.end(), [&](auto& e) { return e.id == id; });
  };
  EXPECT_EQ(find("el_old_elim").name, "消灭[蓝]");
  EXPECT_EQ(find("el_old_elim").functional_index, 9u);
  EXPECT_EQ(find("el_old_elim").sound_gain, 0.5f);
  EXPECT_EQ(scope_of_element(*t.lib, "el_mine"), "builtin");
  EXPECT_EQ(find("el_mine").name, "我的陷阱");
  EXPECT_EQ(find("el_mine").rgb, "[1,2,3]");
  // The match was by capability, so no second row appears under the template's own id.
  EXPECT_EQ(store::element_scope(*t.lib, "el_builtin_trap"), std::nullopt);
  EXPECT_EQ(store::element_scope(*t.lib, "el_builtin_eliminate"), std::nullopt);
  EXPECT_EQ(scope_of_element(*t.lib, "el_builtin_safe"), "builtin");
}

// No scope is set on the row, so seeding does not take it for the built-in device and writes the
// template over it, name included.
TEST(PersonalLibrary, UserDeviceWithABuiltinIdIsReplaced) {
  Lib t;
  Device d = builtin_devices()[0];
  d.name = "mine";
  store::upsert_device(*t.lib, d);
  seed_builtins(*t.lib);
  EXPECT_EQ(store::get_device(*t.lib, d.id)->name, "QP49");
  EXPECT_EQ(store::device_scope(*t.lib, d.id), "builtin");
}

TEST(PersonalLibrary, RetiredDevicesGoUnlessAProfileNamesThem) {
  for (bool named : {false, true}) {
    Lib t;
    Device r = builtin_devices()[3];
    // A simulator copy under another id has no template, which leads it into the removal check.
    r.id = "dev_builtin_8out";
    store::upsert_device(*t.lib, r);
    store::set_device_scope(*t.lib, r.id, "builtin");
    // This id has no template either but is not on the retired list, so it must survive in both
    // rounds.
    r.id = "dev_builtin_other";
    store::upsert_device(*t.lib, r);
    store::set_device_scope(*t.lib, r.id, "builtin");
    if (named) {
      store::PublishProfile p;
      p.id = "p";
      p.name = "p";
      p.canvas_id = "c";
      p.device_id = "dev_builtin_8out";
      store::upsert_profile(*t.lib, p);
    }
    seed_builtins(*t.lib);
    // The row survives exactly when the profile names it.
    EXPECT_EQ(store::get_device(*t.lib, "dev_builtin_8out").has_value(), named);
    EXPECT_TRUE(store::get_device(*t.lib, "dev_builtin_other"));
  }
  Lib t;
  // At version 7 the migration is skipped, so a retired device stays even without a profile.
  store::set_user_version(*t.lib, 7);
  Device r = builtin_devices()[3];
  r.id = "dev_builtin_8out";
  store::upsert_device(*t.lib, r);
  store::set_device_scope(*t.lib, r.id, "builtin");
  seed_builtins(*t.lib);
  EXPECT_TRUE(store::get_device(*t.lib, "dev_builtin_8out"));
}

TEST(PersonalLibrary, WiringMigration) {
  Lib t;
  // Same addresses, stale wiring: the six wiring fields come back.
  Device a = builtin_devices()[1];
  a.ports = "[]";
  a.model = "old";
  // The name is not among the compared fields, so the user's text must survive the refresh.
  a.name = "我的 16x16";
  store::upsert_device(*t.lib, a);
  store::set_device_scope(*t.lib, a.id, "builtin");
  // Changed address and base 2: universes move by -2, addresses stay.
  Device b = builtin_devices()[2];
  // One differing address is enough to keep the stored wiring instead of the template's.
  b.tx_ip = "10.1.1.1";
  // The template's base is 0, so the shift is 0 - 2 = -2 and port universe 3 becomes 1.
  b.universe_base = 2;
  b.ports = R"([{"boxIndex":1,"port":1,"tileCount":128,"tileStart":0,"universe":3}])";
  b.boxes = R"([{"index":1,"universeBase":1,"ports":[{"universe":5}]}])";
  store::upsert_device(*t.lib, b);
  store::set_device_scope(*t.lib, b.id, "builtin");
  seed_builtins(*t.lib);
  auto ga = store::get_device(*t.lib, a.id);
  EXPECT_EQ(ga->ports, builtin_devices()[1].ports);
  EXPECT_EQ(ga->model, "QP256-16X16");
  EXPECT_EQ(ga->name, "我的 16x16");
  auto gb = store::get_device(*t.lib, b.id);
  EXPECT_EQ(gb->tx_ip, "10.1.1.1");
  EXPECT_EQ(gb->universe_base, 0u);
  EXPECT_EQ(gb->ports, R"([{"boxIndex":1,"port":1,"tileCount":128,"tileStart":0,"universe":1}])");
  // shifted by -2 (base 1 → 0 floor, universe 5 → 3), then normalised (base 0: unchanged)
  EXPECT_EQ(gb->boxes, R"([{"index":1,"ports":[{"universe":3}],"universeBase":0}])");
  EXPECT_EQ(store::device_scope(*t.lib, b.id), "builtin");
}

TEST(PersonalLibrary, MirroringIntoAProject) {
  Lib t;
  seed_builtins(*t.lib);
  store::upsert_element(*t.proj, builtin_element("el_gone", "gone", 0, "X"));
  store::upsert_element(*t.proj, builtin_element("el_used", "used", 0, "X"));
  // Shares its id with a library element, so its gain is overwritten, while the "group" scope set
  // below remains.
  Element stale = builtin_elements()[0];
  stale.sound_gain = 0.1f;
  store::upsert_element(*t.proj, stale);
  store::set_element_scope(*t.proj, stale.id, "group");
  store::upsert_canvas(*t.proj, store::new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  store::Instance i;
  i.id = "i";
  i.object_id = "o";
  i.canvas_id = "L";
  // This placed object is what keeps el_used; el_gone has none and is removed.
  i.element_id = "el_used";
  i.color_mode = "INHERIT";
  store::upsert_instance(*t.proj, i);
  // Three elements and four devices written; the removal of el_gone is not part of the number.
  EXPECT_EQ(sync_elements(*t.lib, *t.proj), 7u);
  auto els = store::list_elements(*t.proj);
  std::vector<std::string> ids;
  for (auto& e : els) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"el_builtin_eliminate", "el_builtin_safe", "el_builtin_trap", "el_used"}));
  auto elim = std::find_if(els.begin(), els.end(), [](auto& e) { return e.id == "el_builtin_eliminate"; });
  EXPECT_EQ(elim->sound_gain, 1.0f);
  EXPECT_EQ(store::element_scope(*t.proj, "el_builtin_eliminate"), "group");  // scope not written
  EXPECT_EQ(store::list_devices(*t.proj).size(), 4u);
  // Rows are written whether or not they differ, so a repeated sync reports 7 again.
  EXPECT_EQ(sync_elements(*t.lib, *t.proj), 7u);
  EXPECT_EQ(store::list_elements(*t.proj).size(), 4u);
}

// The library is not seeded here, so nothing is written and the result is 0 even though an element
// is removed.
TEST(PersonalLibrary, MirroringAnEmptyLibraryRemovesUnusedElements) {
  Lib t;
  store::upsert_element(*t.proj, builtin_element("a", "a", 0, "X"));
  EXPECT_EQ(sync_elements(*t.lib, *t.proj), 0u);
  EXPECT_TRUE(store::list_elements(*t.proj).empty());
}

}  // namespace
}  // namespace tavik::library
