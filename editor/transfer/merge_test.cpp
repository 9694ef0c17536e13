/*
 * Runs the library merges against a database in a temporary folder and checks both the rows left
 * in the table and the report. The fixture opens the database before each test; rows are seeded
 * with a scope, a merge runs, and the rows are read back. The cases cover conflicts, the numbering
 * of copies, and a report carried from an element merge into a device merge.
 */
#include "editor/transfer/merge.hpp"

#include <gtest/gtest.h>

#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::lib {
namespace {

// The other fields are fixed, so two elements with the same id and name differ in rgb alone, which
// is enough to make a conflict.
store::Element element(const std::string& id, const std::string& name, const std::string& rgb) {
  store::Element e;
  e.id = id;
  e.name = name;
  e.category = "墙";
  e.points = "[[0,0]]";
  e.color_mode = "fixed";
  e.rgb = rgb;
  return e;
}

class Merge : public ::testing::Test {
protected:
  void SetUp() override { pool_ = store::open(dir_ / "library.db"); }
  store::Pool& pool() { return *pool_; }
  void put(const store::Element& e, const std::string& scope) {
    store::upsert_element(pool(), e);
    store::set_element_scope(pool(), e.id, scope);
  }
  std::optional<store::Element> get(const std::string& id) {
    for (auto& [e, scope] : store::list_elements_with_scope(pool()))
      if (e.id == id) return e;
    return std::nullopt;
  }

  // Declared before the pool: members are destroyed in reverse order, so the pool is released
  // before the folder that holds its file.
  store::testing::TempDir dir_;
  store::PoolPtr pool_;
};

TEST_F(Merge, KeepsChangedRowsAddsCopiesAndCountsIdenticalOnesAsSkipped) {
  const auto same = element("wall", "墙", "#ff0000");
  const auto mine = element("trap", "陷阱", "#00ff00");
  const auto other = element("gem", "宝石", "#0000ff");
  put(same, "user");
  put(mine, "user");
  put(other, "builtin");

  MergeReportDto report;
  import_element_library(pool(), {same, element("trap", "陷阱", "#123456"), element("gem", "宝石", "#654321"),
                                  element("new", "新件", "#ffffff")},
                         report);

  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(report.added, 3u);  // two copies and one new record
  // The number counts renames in the whole report, not per id: "trap" finds none and gets 1, "gem"
  // finds one and gets 2.
  EXPECT_EQ(report.renamed, (std::vector<std::pair<std::string, std::string>>{{"trap", "trap_copy1"}, {"gem", "gem_copy2"}}));
  EXPECT_EQ(report.conflicts, (std::vector<std::string>{"陷阱", "宝石"}));
  // What the user had stays as it was.
  EXPECT_EQ(get("trap"), mine);
  EXPECT_EQ(get("gem"), other);
  ASSERT_TRUE(get("trap_copy1"));
  EXPECT_EQ(get("trap_copy1")->name, "陷阱 (副本)");
  EXPECT_EQ(get("trap_copy1")->rgb, "#123456");
  EXPECT_EQ(store::element_scope(pool(), "trap_copy1"), "user");
  EXPECT_EQ(store::element_scope(pool(), "new"), "user");
  EXPECT_EQ(store::element_scope(pool(), "gem"), "builtin");
}

TEST_F(Merge, ACopyNeverLandsOnARowThatIsAlreadyThere) {
  // The user's own "trap_copy1" (from an earlier merge, then edited) must
  // survive a new conflict on "trap".
  const auto kept = element("trap_copy1", "我改过的", "#abcdef");
  put(element("trap", "陷阱", "#00ff00"), "user");
  put(kept, "user");

  MergeReportDto report;
  import_element_library(pool(), {element("trap", "陷阱", "#111111")}, report);

  EXPECT_EQ(get("trap_copy1"), kept);
  ASSERT_EQ(report.renamed.size(), 1u);
  // The count starts at 1 because nothing was renamed yet; "trap_copy1" is taken, so the loop
  // moves on to 2.
  EXPECT_EQ(report.renamed[0].second, "trap_copy2");
  EXPECT_EQ(get("trap_copy2")->rgb, "#111111");
  EXPECT_EQ(report.added, 1u);
}

TEST_F(Merge, DevicesMergeTheSameWayIntoOneReport) {
  store::Device d;
  d.id = "dev_a";
  d.name = "灯A";
  d.model = "M";
  d.protocol = "ARTNET";
  d.kind = "hardware";
  d.numbering_rule = "continuous";
  store::upsert_device(pool(), d);
  // The merge compares the stored row with the incoming record as JSON text, so the unchanged
  // record has to start from what the table returns.
  d = *store::get_device(pool(), "dev_a");  // as the table stores it
  MergeReportDto report;
  report.renamed = {{"x", "x_copy1"}};  // an element merge ran before
  auto changed = d;
  // The tile count is not among the venue fields the device comparison may ignore, so this is a
  // conflict and not a skip.
  changed.tile_count = 49;
  auto fresh = d;
  fresh.id = "dev_b";
  // Rows are looked up in a snapshot taken before the merge, so the second dev_b also counts as
  // new and is written again instead of skipped.
  import_device_library(pool(), {d, changed, fresh, fresh}, report);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(report.added, 3u);  // the copy and dev_b twice (the second overwrites the first)
  EXPECT_EQ(report.renamed.back(), (std::pair<std::string, std::string>{"dev_a", "dev_a_copy2"}));
  EXPECT_EQ(store::get_device(pool(), "dev_a")->tile_count, 0u);
  EXPECT_EQ(store::get_device(pool(), "dev_a_copy2")->tile_count, 49u);
  EXPECT_EQ(store::device_scope(pool(), "dev_b"), "user");
}

}  // namespace
}  // namespace tavik::lib
