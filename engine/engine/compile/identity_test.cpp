// Which stored level each level of the master text is: decided by where the
// levels' bases say their text stood and what it read, before place or name.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/identity.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {
namespace {

TEST(SectionMarks, AreTheSectionsSplitMasterCutsWithTheirBlocksDigested) {
  const std::string a = "# 标题\n## 第 1 关 · 甲\n```json\n{\"grid\": [7, 7]}\n```\n注释\n## 组合 · 双\n```json\n{}\n```\n";
  const auto marks = mark_sections(a);
  const auto sections = split_master(a);
  ASSERT_EQ(marks.size(), 2u);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(marks[0].name, "甲");
  EXPECT_FALSE(marks[0].component);
  EXPECT_TRUE(marks[1].component);
  EXPECT_EQ(a.substr(marks[0].start, 6), "## 第");
  // The same section elsewhere, with CRLF line ends, another ordinal or
  // other text around it, digests the same; another block or name does not.
  std::string crlf = "前言\r\n## 第 9 关 · 甲\r\n```json\r\n{\"grid\": [7, 7]}\r\n```\r\n";
  EXPECT_EQ(mark_sections(crlf)[0].digest, marks[0].digest);
  EXPECT_NE(mark_sections("## 甲\n```json\n{\"grid\": [8, 7]}\n```\n")[0].digest, marks[0].digest);
  EXPECT_NE(mark_sections("## 乙\n```json\n{\"grid\": [7, 7]}\n```\n")[0].digest, marks[0].digest);
  // A heading with no block, and one whose block runs to the end.
  EXPECT_NE(mark_sections("## 甲\n")[0].digest, mark_sections("## 甲\n```json\n```\n")[0].digest);
  EXPECT_EQ(mark_sections("## 甲\n```json\n{}\n").size(), split_master("## 甲\n```json\n{}\n").size());
}

TEST(SectionMarks, GiveEachLevelItsMasterAndPlace) {
  const std::string one = "## 甲\n```json\n{}\n```\n## 组合 · c\n```json\n{}\n```\n## 乙\n```json\n{}\n```\n";
  const std::string two = "## 丙\n```json\n{}\n```\n";
  const std::string joined = one + "\n\n" + two;
  const auto sources = level_sources(joined, {{"01-a.md", 0}, {"02-b.md", one.size() + 2}});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].file, "01-a.md");
  EXPECT_EQ(sources[1].file, "01-a.md");
  EXPECT_EQ(sources[1].at, 1u);
  EXPECT_EQ(sources[2].file, "02-b.md");
  EXPECT_EQ(sources[2].at, 0u);
  EXPECT_EQ(sources[2].name, "丙");
  EXPECT_EQ(level_sources(joined, {})[2].file, "");
}

struct TextLevel {
  const char* id;  // its own, or nullptr
  const char* name;
  const char* file;
  std::uint32_t at;
  const char* digest;
};

struct IdentityCase {
  const char* what;
  std::vector<TextLevel> text;
  std::vector<std::string> ids;
};

TEST(LevelIdentity, ByWhereTheTextStoodBeforePlaceOrName) {
  // Four levels: 甲 and 乙 alone in their masters, 丙 and 丁 in one.
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  nlohmann::json bases = nlohmann::json::object();
  const std::vector<TextLevel> stood = {{nullptr, "甲", "01-甲.md", 0, "d0"},
                                        {nullptr, "乙", "02-乙.md", 0, "d1"},
                                        {nullptr, "丙", "03-组.md", 0, "d2"},
                                        {nullptr, "丁", "03-组.md", 1, "d3"}};
  for (std::size_t i = 0; i < stood.size(); ++i) {
    const auto& l = stood[i];
    bases["lv_c" + std::to_string(i)] = nlohmann::json::array(
        {"own:0", "1", "", {{"file", l.file}, {"at", l.at}, {"name", l.name}, {"digest", l.digest}}});
  }
  store::set_meta(*db, project::kLevelBasesKey, bases.dump());
  CompiledIndex record;
  for (std::size_t i = 0; i < stood.size(); ++i) {
    record.levels.emplace_back(stood[i].name, 1);
    record.ids[stood[i].name] = "lv_c" + std::to_string(i);
  }
  const LevelBases loaded = LevelBases::load(*db, record);
  KnownLevels known;
  std::set<std::string> stored;
  for (std::size_t i = 0; i < stood.size(); ++i) {
    const std::string id = "lv_c" + std::to_string(i);
    known.stored.emplace(id, stood[i].name);
    stored.insert(id);
  }
  known.recorded = record.ids;

  const IdentityCase cases[] = {
      {"nothing changed", stood, {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master of two levels copied to sort first",
       {{nullptr, "丙", "00-副本.md", 0, "d2"},
        {nullptr, "丁", "00-副本.md", 1, "d3"},
        stood[0], stood[1], stood[2], stood[3]},
       {"lv_c6", "lv_c7", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a heading renamed and a master added before it",
       {stood[0], stood[1], {nullptr, "新", "025-新.md", 0, "dn"}, {nullptr, "手8", "03-组.md", 0, "dh"}, stood[3]},
       {"lv_c0", "lv_c1", "lv_c5", "lv_c2", "lv_c3"}},
      {"a master renamed",
       {stood[0], stood[1], {nullptr, "丙", "03-组合.md", 0, "d2"}, {nullptr, "丁", "03-组合.md", 1, "d3"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master deleted while a new one takes its place",
       {stood[0], {nullptr, "新", "02-新.md", 0, "dn"}, stood[2], stood[3]},
       {"lv_c0", "lv_c4", "lv_c2", "lv_c3"}},
      {"a level moved to a master of its own and edited",
       {stood[0], stood[1], stood[2], {nullptr, "丁", "05-丁.md", 0, "dz"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"two sections swapped within their master",
       {stood[0], stood[1], {nullptr, "丁", "03-组.md", 0, "d3"}, {nullptr, "丙", "03-组.md", 1, "d2"}},
       {"lv_c0", "lv_c1", "lv_c3", "lv_c2"}},
      {"a level's own id wins over its base",
       {stood[0], stood[1], {"lv_c2", "其它", "09-x.md", 0, "dx"}, stood[2], stood[3]},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c5", "lv_c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::optional<std::string>> own;
    std::vector<std::string> names;
    std::vector<LevelSource> sources;
    for (const auto& l : c.text) {
      own.push_back(l.id ? std::optional<std::string>(l.id) : std::nullopt);
      names.emplace_back(l.name);
      sources.push_back({l.file, l.at, l.name, l.digest});
    }
    std::vector<bool> matched;
    EXPECT_EQ(decide_level_ids(own, names, sources, loaded, known, stored, &matched), c.ids);
    // What took a base stands on it; the text's order of those is its order.
    EXPECT_EQ(matched.size(), c.text.size());
  }
  EXPECT_FALSE(text_reordered({"lv_c0", "lv_c1", "lv_c2", "lv_c3"},
                              {{"01-甲.md", 0, "甲", "d0"}, {"02-乙.md", 0, "乙", "d1"}, {}, {}}, loaded));
  EXPECT_TRUE(text_reordered({"lv_c1", "lv_c0"}, {{}, {}}, loaded));
}

}  // namespace
}  // namespace tavik::compile
