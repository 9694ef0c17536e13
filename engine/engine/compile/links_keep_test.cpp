// Links of objects shown on other levels, through a compile that rebuilds
// the level the objects belong to: each link shows an object of the same
// cell and kind, no two links one object, and a link that finds none goes
// and is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine/compile/compile.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {
namespace {

struct LinkedPair {
  store::testing::TempDir dir;
  store::PoolPtr db = store::open(dir / "data.sqlite");

  CompileReport compile(const std::string& text) {
    return compile_masters(*db, text, std::optional<std::filesystem::path>(dir.path()), "qvx", {});
  }
  std::string q(const std::string& sql) { return store::testing::scalar(*db, sql); }
  // The objects of 甲 that show on 乙, by their cells.
  std::string shown_on_b() {
    return q("SELECT coalesce(group_concat(v, ' '), '') AS v FROM (SELECT i.pos_x || ',' || i.pos_y || '@' || i.id AS v "
             "FROM object_levels l JOIN instances i ON i.id = l.object_id "
             "WHERE l.canvas_id = 'lv_c1' AND i.canvas_id = 'lv_c0' ORDER BY i.pos_x, i.pos_y, i.id)");
  }
  std::string objects_of_a() {
    return q("SELECT coalesce(group_concat(v, ' '), '') AS v FROM (SELECT pos_x || ',' || pos_y || '@' || id AS v "
             "FROM instances WHERE canvas_id = 'lv_c0' ORDER BY pos_x, pos_y, id)");
  }
};

// 甲 with one TRAP per layer (layer id, cell), then 乙.
std::string linked_master(const std::vector<std::pair<std::string, std::string>>& traps) {
  std::string layers, objects;
  for (const auto& [id, at] : traps) {
    layers += std::string(layers.empty() ? "" : ", ") + R"({"name": ")" + id + R"(", "id": ")" + id + R"("})";
    objects += std::string(objects.empty() ? "" : ", ") + R"({"layer": ")" + id + R"(", "element": "TRAP", "at": [)" +
               at + "]}";
  }
  return "## 甲\n```json\n{\"grid\": [4, 4], \"layers\": [" + layers + "], \"objects\": [" + objects +
         "]}\n```\n\n## 乙\n```json\n{\"grid\": [4, 4]}\n```\n";
}

std::vector<std::string> link_lines(const CompileReport& r) {
  std::vector<std::string> out;
  for (const auto& w : r.warnings)
    if (w.find("共用") != std::string::npos) out.push_back(w);
  return out;
}

TEST(LinksKeep, EachLinkFollowsAnObjectOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> after;
    std::size_t links;     // links of 甲's objects left on 乙
    const char* said;      // a piece of the line naming a link that went ("" for none)
  };
  const std::vector<std::pair<std::string, std::string>> before = {{"L_md_底", "[1, 1]"}, {"L_md_玩", "[1, 1]"}};
  const std::vector<Case> cases = {
      {"one layer id changed", {{"L_md_底", "[1, 1]"}, {"L_md_玩2", "[1, 1]"}}, 2, ""},
      {"the other layer id changed", {{"L_md_底2", "[1, 1]"}, {"L_md_玩", "[1, 1]"}}, 2, ""},
      {"both layer ids changed", {{"L_md_底2", "[1, 1]"}, {"L_md_玩2", "[1, 1]"}}, 2, ""},
      {"the layers swap ids", {{"L_md_玩", "[1, 1]"}, {"L_md_底", "[1, 1]"}}, 2, ""},
      {"a layer gone", {{"L_md_底", "[1, 1]"}}, 1, "那一格同类的对象都已经显示在「乙」上"},
      {"a layer gone, the other's id changed", {{"L_md_底2", "[1, 1]"}}, 1, "那一格同类的对象都已经显示在「乙」上"},
      {"a third object added", {{"L_md_底", "[1, 1]"}, {"L_md_玩2", "[1, 1]"}, {"L_md_新", "[1, 1]"}}, 2, ""},
      {"both moved away", {{"L_md_底", "[2, 2]"}, {"L_md_玩", "[2, 2]"}}, 0, "按正本重建后没有了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedPair p;
    p.compile(linked_master(before));
    ASSERT_EQ(p.q("SELECT count(*) AS v FROM instances WHERE canvas_id = 'lv_c0'"), "2");
    store::testing::exec(*p.db,
                         "INSERT INTO object_levels(object_id, canvas_id) SELECT id, 'lv_c1' FROM instances WHERE canvas_id = 'lv_c0'");
    const auto report = p.compile(linked_master(c.after));
    const std::string shown = p.shown_on_b();
    const auto count = shown.empty() ? 0 : std::count(shown.begin(), shown.end(), ' ') + 1;
    EXPECT_EQ(static_cast<std::size_t>(count), c.links) << shown << " of " << p.objects_of_a();
    // No link is left on an object that is not there.
    EXPECT_EQ(p.q("SELECT count(*) AS v FROM object_levels l LEFT JOIN instances i ON i.id = l.object_id "
                  "WHERE i.id IS NULL"),
              "0");
    const auto lines = link_lines(report);
    if (std::string(c.said).empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      ASSERT_EQ(lines.size(), 2 - c.links) << ::testing::PrintToString(lines);
      for (const auto& l : lines) {
        EXPECT_NE(l.find("关卡「乙」上显示的关卡「甲」的对象（TRAP (1,1)）"), std::string::npos) << l;
        EXPECT_NE(l.find(c.said), std::string::npos) << l;
      }
    }
    // A compile of the same text again keeps every link as it is, silently.
    const auto again = p.compile(linked_master(c.after));
    EXPECT_EQ(p.shown_on_b(), shown);
    EXPECT_TRUE(link_lines(again).empty()) << ::testing::PrintToString(link_lines(again));
  }
}

// Links on different cells each follow the object of their own cell.
TEST(LinksKeep, DifferentCellsFollowTheirOwn) {
  LinkedPair p;
  p.compile(linked_master({{"L_md_底", "[1, 1]"}, {"L_md_玩", "[2, 3]"}}));
  store::testing::exec(*p.db,
                       "INSERT INTO object_levels(object_id, canvas_id) SELECT id, 'lv_c1' FROM instances WHERE canvas_id = 'lv_c0'");
  const auto report = p.compile(linked_master({{"L_md_底2", "[1, 1]"}, {"L_md_玩2", "[2, 3]"}}));
  EXPECT_EQ(p.shown_on_b(), p.objects_of_a());
  EXPECT_EQ(p.q("SELECT count(*) AS v FROM object_levels"), "2");
  EXPECT_TRUE(link_lines(report).empty()) << ::testing::PrintToString(link_lines(report));
}

}  // namespace
}  // namespace tavik::compile
