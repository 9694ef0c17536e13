// Which stored level each level of the master text is: decided by where the
// levels' bases say their text stood and what it read, before place or name.
#include <gtest/gtest.h>
#include <numeric>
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
  // other text around it, digests the same; another block does not. The
  // block's digest leaves the heading out (a renamed heading keeps it); the
  // digest an earlier version took has the name in it.
  std::string crlf = "前言\r\n## 第 9 关 · 甲\r\n```json\r\n{\"grid\": [7, 7]}\r\n```\r\n";
  EXPECT_EQ(mark_sections(crlf)[0].digest, marks[0].digest);
  EXPECT_EQ(mark_sections(crlf)[0].named_digest, marks[0].named_digest);
  EXPECT_NE(mark_sections("## 甲\n```json\n{\"grid\": [8, 7]}\n```\n")[0].digest, marks[0].digest);
  const auto renamed = mark_sections("## 乙\n```json\n{\"grid\": [7, 7]}\n```\n")[0];
  EXPECT_EQ(renamed.digest, marks[0].digest);
  EXPECT_NE(renamed.named_digest, marks[0].named_digest);
  EXPECT_NE(marks[0].named_digest, marks[0].digest);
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
  const char* digest;  // of its block
};

// The digest an earlier version took of a section (its name and block).
std::string named(const TextLevel& l) { return std::string(l.name) + "|" + l.digest; }

struct IdentityCase {
  const char* what;
  std::vector<TextLevel> text;
  std::vector<std::string> ids;  // empty: refused
  std::vector<bool> matched = {};  // empty: all matched but the new ones (past "lv_c3")
};

// A project of four levels (甲 and 乙 alone in their masters, 丙 and 丁 in
// one) whose bases say where their text stood, in the form `form` ("block",
// or an earlier version's "digest" of the name and block), or not at all
// (""). The last record holds them in that order.
struct Stood {
  std::vector<TextLevel> levels = {{nullptr, "甲", "01-甲.md", 0, "d0"},
                                   {nullptr, "乙", "02-乙.md", 0, "d1"},
                                   {nullptr, "丙", "03-组.md", 0, "d2"},
                                   {nullptr, "丁", "03-组.md", 1, "d3"}};
  store::testing::TempDir dir;
  std::shared_ptr<store::Pool> db = store::open(dir / "data.sqlite");
  std::optional<LevelBases> bases;
  KnownLevels known;
  std::set<std::string> stored;

  std::string form_;

  explicit Stood(const std::string& form, const std::vector<std::string>& made_in_editor = {},
                 std::vector<TextLevel> at_base = {})
      : form_(form) {
    if (!at_base.empty()) levels = std::move(at_base);
    nlohmann::json doc = nlohmann::json::object();
    CompiledIndex record;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const auto& l = levels[i];
      const std::string id = "lv_c" + std::to_string(i);
      doc[id] = nlohmann::json::array({"own:0", "1"});
      if (!form.empty())
        doc[id].insert(doc[id].end(), {"", {{"file", l.file}, {"at", l.at}, {"name", l.name},
                                            {form, form == "block" ? std::string(l.digest) : named(l)}}});
      record.levels.emplace_back(l.name, 1);
      record.ids[l.name] = id;
      known.stored.emplace(id, l.name);
      stored.insert(id);
    }
    store::set_meta(*db, project::kLevelBasesKey, doc.dump());
    bases = LevelBases::load(*db, record);
    known.recorded = record.ids;
    for (const auto& [name, fingerprint] : record.levels) known.order.push_back(name);
    known.files = std::set<std::string>{"01-甲.md", "02-乙.md", "03-组.md"};
    for (const auto& id : made_in_editor) {
      known.stored.emplace(id, "编" + id);
      known.made_in_editor.insert(id);
      stored.insert(id);
    }
  }

  void check(const IdentityCase& c, const ContentSigns* signs = nullptr) const {
    SCOPED_TRACE(c.what);
    check_once(c, signs);
    // The masters read in the reverse order: each level that stands on a
    // base stands on the same one (a new level's id follows its place).
    if (c.ids.empty() || form_ == "") return;
    std::vector<std::size_t> order(c.text.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::string_view(c.text[a].file) > std::string_view(c.text[b].file);
    });
    IdentityCase reversed{c.what, {}, {}, {}};
    for (const std::size_t i : order) {
      reversed.text.push_back(c.text[i]);
      reversed.ids.push_back(c.ids[i]);
    }
    SCOPED_TRACE("the masters read in the reverse order");
    // What each level holds goes with it.
    std::optional<ContentSigns> moved;
    if (signs)
      moved = ContentSigns{[&](std::size_t k) { return signs->of_level(order.at(k)); }, signs->of_row};
    const auto ids = run(reversed, moved ? &*moved : nullptr, nullptr, nullptr);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      if (c.text[i].id || !(c.ids[i] < "lv_c4" && c.ids[i].starts_with("lv_c"))) continue;
      EXPECT_EQ(ids[k], c.ids[i]) << c.text[i].name;
    }
  }

  std::vector<std::string> run(const IdentityCase& c, const ContentSigns* signs, std::vector<bool>* matched,
                               std::string* refusal) const {
    std::vector<std::optional<std::string>> own;
    std::vector<std::string> names;
    std::vector<LevelSource> sources;
    for (const auto& l : c.text) {
      own.push_back(l.id ? std::optional<std::string>(l.id) : std::nullopt);
      names.emplace_back(l.name);
      sources.push_back({l.file, l.at, l.name, l.digest, named(l)});
    }
    return decide_level_ids(own, names, sources, *bases, known, stored, matched, refusal, signs);
  }

  void check_once(const IdentityCase& c, const ContentSigns* signs) const {
    std::vector<bool> matched;
    std::string refusal;
    const auto ids = run(c, signs, &matched, &refusal);
    if (c.ids.empty()) {
      EXPECT_NE(refusal, "");
      return;
    }
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(ids, c.ids);
    // Each level that took a base's row stands on it; a new one does not.
    std::vector<bool> want = c.matched;
    if (want.empty())
      for (std::size_t i = 0; i < c.text.size(); ++i)
        want.push_back(!c.text[i].id && c.ids[i] < "lv_c4" && c.ids[i].starts_with("lv_c"));
    EXPECT_EQ(matched, want);
  }
};

TEST(LevelIdentity, ByItsBlockBeforeItsNameOrPlace) {
  const Stood s("block");
  const auto& st = s.levels;
  const IdentityCase cases[] = {
      {"nothing changed", st, {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master of two levels copied to sort first",
       {{nullptr, "丙", "00-副本.md", 0, "d2"}, {nullptr, "丁", "00-副本.md", 1, "d3"}, st[0], st[1], st[2], st[3]},
       {"lv_c6", "lv_c7", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a copy sorting first while the original's block is edited",
       {{nullptr, "甲", "00-副本.md", 0, "d0"}, {nullptr, "甲", "01-甲.md", 0, "d0改"}, st[1], st[2], st[3]},
       {"lv_c5", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a heading renamed and a master added before it",
       {st[0], st[1], {nullptr, "新", "025-新.md", 0, "dn"}, {nullptr, "手8", "03-组.md", 0, "d2"}, st[3]},
       {"lv_c0", "lv_c1", "lv_c5", "lv_c2", "lv_c3"}},
      {"a master renamed",
       {st[0], st[1], {nullptr, "丙", "03-组合.md", 0, "d2"}, {nullptr, "丁", "03-组合.md", 1, "d3"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master deleted while a new one takes its place",
       {st[0], {nullptr, "新", "02-新.md", 0, "dn"}, st[2], st[3]},
       {"lv_c0", "lv_c4", "lv_c2", "lv_c3"}},
      {"a level moved to a master of its own and edited",
       {st[0], st[1], st[2], {nullptr, "丁", "05-丁.md", 0, "dz"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"two sections swapped within their master",
       {st[0], st[1], {nullptr, "丁", "03-组.md", 0, "d3"}, {nullptr, "丙", "03-组.md", 1, "d2"}},
       {"lv_c0", "lv_c1", "lv_c3", "lv_c2"}},
      {"a section deleted and the next heading renamed",
       {st[0], st[1], {nullptr, "丁2", "03-组.md", 0, "d3"}},
       {"lv_c0", "lv_c1", "lv_c3"}},
      {"two sections swapped and one renamed",
       {st[0], st[1], {nullptr, "丁2", "03-组.md", 0, "d3"}, {nullptr, "丙", "03-组.md", 1, "d2"}},
       {"lv_c0", "lv_c1", "lv_c3", "lv_c2"}},
      {"a heading renamed to the old name of another renamed level",
       {{nullptr, "甲2", "01-甲.md", 0, "d0"}, {nullptr, "甲", "02-乙.md", 0, "d1"}, st[2], st[3]},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"the same chain inside one master",
       {st[0], st[1], {nullptr, "丙2", "03-组.md", 0, "d2"}, {nullptr, "丙", "03-组.md", 1, "d3"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"the same chain with both blocks edited",
       {{nullptr, "甲2", "01-甲.md", 0, "d0改"}, {nullptr, "甲", "02-乙.md", 0, "d1改"}, st[2], st[3]},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a section moved to another master and renamed",
       {st[0], st[1], st[2], {nullptr, "丁2", "04-戊.md", 0, "d3"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a level moved and edited while a new level takes its old place",
       {{nullptr, "新", "01-甲.md", 0, "dn"}, st[1], st[2], st[3], {nullptr, "甲", "05-甲.md", 0, "d0改"}},
       {"lv_c5", "lv_c1", "lv_c2", "lv_c3", "lv_c0"}},
      {"a level's own id wins over a base whose text is gone",
       {st[0], st[1], {"lv_c2", "其它", "09-x.md", 0, "dx"}, st[3]},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"},
       {true, true, false, true}},
      {"a level's own id that is the id of a level whose text stands where its base says", {st[0], st[1],
       {"lv_c2", "其它", "09-x.md", 0, "dx"}, st[2], st[3]}, {}},
      {"a heading renamed and its block edited while a new master writes its id",
       {st[0], st[1], {nullptr, "丙2", "03-组.md", 0, "d2改"}, st[3], {"lv_c2", "新", "99-新.md", 0, "dn"}},
       {}},
      {"every block edited in place",
       {{nullptr, "甲", "01-甲.md", 0, "d0改"}, {nullptr, "乙", "02-乙.md", 0, "d1改"},
        {nullptr, "丙", "03-组.md", 0, "d2改"}, {nullptr, "丁", "03-组.md", 1, "d3改"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
  };
  for (const auto& c : cases) s.check(c);
  const LevelBases& loaded = *s.bases;
  EXPECT_FALSE(text_reordered({"lv_c0", "lv_c1", "lv_c2", "lv_c3"},
                              {{"01-甲.md", 0, "甲", "d0"}, {"02-乙.md", 0, "乙", "d1"}, {}, {}}, loaded));
  EXPECT_TRUE(text_reordered({"lv_c1", "lv_c0"}, {{}, {}}, loaded));
}

TEST(LevelIdentity, ManyLevelsOfOneNameAndBlockPairInTheirOrder) {
  // 3,000 levels of one heading and one block in one master, bases in the
  // same form: one inserted first takes none of their rows by its place.
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  const std::size_t n = 3000;
  nlohmann::json doc = nlohmann::json::object();
  KnownLevels known;
  std::set<std::string> stored;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "lv_c" + std::to_string(i);
    doc[id] = nlohmann::json::array(
        {"own:0", "1", "", {{"file", "01.md"}, {"at", i}, {"name", "空"}, {"block", "d"}}});
    stored.insert(id);
  }
  store::set_meta(*db, project::kLevelBasesKey, doc.dump());
  const LevelBases bases = LevelBases::load(*db, {});
  std::vector<std::optional<std::string>> own(n + 1);
  std::vector<std::string> names(n + 1, "空");
  std::vector<LevelSource> sources;
  for (std::uint32_t i = 0; i <= n; ++i) sources.push_back({"01.md", i, "空", i == 0 ? "new" : "d", ""});
  std::vector<bool> matched;
  const auto ids = decide_level_ids(own, names, sources, bases, known, stored, &matched);
  EXPECT_EQ(ids[0], "lv_c3001");
  EXPECT_FALSE(matched[0]);
  for (std::size_t i = 1; i <= n; ++i) {
    ASSERT_EQ(ids[i], "lv_c" + std::to_string(i - 1)) << i;
    ASSERT_TRUE(matched[i]);
  }
}

TEST(LevelIdentity, BasesOfAnEarlierVersionDigestedWithTheName) {
  const Stood s("digest");
  const auto& st = s.levels;
  const IdentityCase cases[] = {
      {"nothing changed", st, {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master renamed", {st[0], st[1], {nullptr, "丙", "09-组.md", 0, "d2"}, {nullptr, "丁", "09-组.md", 1, "d3"}},
       {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a copy sorting first while the original's block is edited",
       {{nullptr, "甲", "00-副本.md", 0, "d0"}, {nullptr, "甲", "01-甲.md", 0, "d0改"}, st[1], st[2], st[3]},
       {"lv_c5", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a heading renamed and a master added before it",
       {st[0], st[1], {nullptr, "新", "025-新.md", 0, "dn"}, {nullptr, "手8", "03-组.md", 0, "d2"}, st[3]},
       {"lv_c0", "lv_c1", "lv_c5", "lv_c2", "lv_c3"}},
  };
  for (const auto& c : cases) s.check(c);
  // Older entries are rewritten once their level's text is placed.
  EXPECT_TRUE(s.bases->older("lv_c0"));
  EXPECT_TRUE(s.bases->named_digest("lv_c0"));
}

TEST(LevelIdentity, BasesThatDoNotKnowWhereTheirTextStoodArePlacedByTheRecord) {
  const Stood s("");
  const auto& st = s.levels;
  const IdentityCase cases[] = {
      {"nothing changed", st, {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a heading renamed and a master added first",
       {{nullptr, "新", "00-新.md", 0, "dn"}, st[0], st[1], {nullptr, "丙2", "03-组.md", 0, "d2"}, st[3]},
       {"lv_c5", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master copied to sort first while the original is edited",
       {{nullptr, "甲", "00-副本.md", 0, "d0"}, {nullptr, "甲", "01-甲.md", 0, "d0改"}, st[1], st[2], st[3]},
       {"lv_c5", "lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
      {"a master deleted and a new one sorting first",
       {{nullptr, "Z", "00-Z.md", 0, "dz"}, st[1], st[2], st[3]},
       {"lv_c4", "lv_c1", "lv_c2", "lv_c3"}},
      {"a heading renamed, a level added to the master before it and a master added first",
       {{nullptr, "新", "00-新.md", 0, "dn"}, st[0], {nullptr, "组", "01-甲.md", 1, "dg"},
        {nullptr, "乙2", "02-乙.md", 0, "d1"}, st[2], st[3]},
       {"lv_c6", "lv_c0", "lv_c7", "lv_c1", "lv_c2", "lv_c3"}},
  };
  for (const auto& c : cases) s.check(c);
}

// A name the record held twice keeps no id there: the levels of that name
// and the rows of it pair up in their order, whatever was added before them.
TEST(LevelIdentity, LevelsOfANameTheRecordHeldTwicePairWithItsRowsInOrder) {
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  nlohmann::json doc = nlohmann::json::object();
  CompiledIndex record;
  KnownLevels known;
  std::set<std::string> stored;
  const std::pair<const char*, const char*> rows[] = {{"lv_c0", "甲"}, {"lv_c2", "乙"}, {"lv_c1", "乙"}};
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const auto& [id, name] = rows[k];
    doc[id] = nlohmann::json::array({"own:0", "1"});
    record.levels.emplace_back(name, 1);
    known.stored.emplace(id, name);
    known.stored_at.emplace(id, k);
    stored.insert(id);
  }
  record.ids = {{"甲", "lv_c0"}, {"乙", "lv_c1"}};
  store::set_meta(*db, project::kLevelBasesKey, doc.dump());
  const LevelBases bases = LevelBases::load(*db, record);
  known.recorded = record.ids;
  for (const auto& [name, fingerprint] : record.levels) known.order.push_back(name);
  const std::vector<std::optional<std::string>> own(4);
  const std::vector<std::string> names = {"新", "甲", "乙", "乙"};
  const std::vector<LevelSource> sources = {{"00-新.md", 0, "新", "dn", ""},
                                            {"01-甲.md", 0, "甲", "d0", ""},
                                            {"02-乙.md", 0, "乙", "d1", ""},
                                            {"02-乙.md", 1, "乙", "d2", ""}};
  const auto ids = decide_level_ids(own, names, sources, bases, known, stored);
  EXPECT_EQ(ids, (std::vector<std::string>{"lv_c4", "lv_c0", "lv_c2", "lv_c1"}));
}

TEST(LevelIdentity, BasesThatDoNotKnowWhereTheirTextStoodArePlacedByWhatTheirRowsHold) {
  // 丁 moved to a master of its own and renamed: the record cannot place it
  // (its master is new); its row holds what its text makes, and, unless a
  // second new level's text makes that too, no other level's text does.
  const Stood s("");
  const auto& st = s.levels;
  const std::map<std::string, std::string> rows = {{"lv_c0", "A"}, {"lv_c1", "B"}, {"lv_c2", "C"}, {"lv_c3", "D"}};
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "another new level's text makes the same" : "its own");
    std::vector<TextLevel> text = {st[0], st[1], st[2], {nullptr, "丁2", "05-新.md", 0, "d3"}};
    if (twice) text.push_back({nullptr, "X", "06-新.md", 0, "dx"});
    std::vector<std::optional<std::string>> own(text.size());
    std::vector<std::string> names;
    std::vector<LevelSource> sources;
    for (const auto& l : text) {
      names.emplace_back(l.name);
      sources.push_back({l.file, l.at, l.name, l.digest, named(l)});
    }
    const ContentSigns signs{[&](std::size_t i) -> std::optional<std::string> { return i >= 3 ? "D" : "x"; },
                             [&](const std::string& id) -> std::optional<std::string> { return rows.at(id); }};
    std::vector<bool> matched;
    const auto ids = decide_level_ids(own, names, sources, *s.bases, s.known, s.stored, &matched, nullptr, &signs);
    EXPECT_EQ(ids[3], twice ? "lv_c5" : "lv_c3");
    EXPECT_EQ(matched[3], !twice);
  }
}

TEST(LevelIdentity, AnIdOfALevelMadeInTheEditorIsRefused) {
  const Stood s("block", {"ed_x"});
  const auto& st = s.levels;
  s.check({"a new master's level says the editor level's id",
           {st[0], st[1], st[2], st[3], {"ed_x", "X", "05-x.md", 0, "dx"}},
           {}});
  // A new level without an id never takes it, whatever its place.
  s.check({"a new level", {st[0], st[1], st[2], st[3], {nullptr, "X", "05-x.md", 0, "dx"}},
           {"lv_c0", "lv_c1", "lv_c2", "lv_c3", "lv_c4"}});
}

// Levels whose objects were moved by hand, each onto the cell another
// level's object stood on (names and masters unchanged): each keeps its own
// row, whatever the form of the bases and wherever its master sorts.
TEST(LevelIdentity, LevelsEditedInPlaceKeepTheirRowsWhateverTheirContentNowHolds) {
  const std::map<std::string, std::string> rows = {{"lv_c0", "NORMAL|TRAP@1,1"}, {"lv_c1", "NORMAL|TRAP@2,1"},
                                                   {"lv_c2", "NORMAL|TRAP@3,1"}, {"lv_c3", "NORMAL|TRAP@4,1"}};
  // Each level's trap now on the next one's cell.
  const std::vector<std::string> moved = {"NORMAL|TRAP@2,1", "NORMAL|TRAP@3,1", "NORMAL|TRAP@4,1", "NORMAL|TRAP@5,1"};
  const ContentSigns signs{[&](std::size_t i) -> std::optional<std::string> { return moved.at(i % moved.size()); },
                           [&](const std::string& id) -> std::optional<std::string> { return rows.at(id); }};
  for (const char* form : {"block", "digest"}) {
    SCOPED_TRACE(form);
    const Stood s(form);
    s.check({"every trap moved onto the next level's cell",
             {{nullptr, "甲", "01-甲.md", 0, "d0改"}, {nullptr, "乙", "02-乙.md", 0, "d1改"},
              {nullptr, "丙", "03-组.md", 0, "d2改"}, {nullptr, "丁", "03-组.md", 1, "d3改"}},
             {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
            &signs);
  }
}

// Bases of an earlier version, which cannot tell a level's block from its
// name, within one master: objects moved in place (every name kept) keep
// every row, and a chain of renames is told by what the levels hold.
TEST(LevelIdentity, AnEarlierVersionsBasesTellMovesInPlaceFromAChainOfRenames) {
  const Stood s("digest");
  const auto& st = s.levels;
  const std::map<std::string, std::string> rows = {{"lv_c0", "NORMAL|TRAP@1,1"}, {"lv_c1", "NORMAL|TRAP@2,1"},
                                                   {"lv_c2", "NORMAL|TRAP@3,1"}, {"lv_c3", "NORMAL|TRAP@4,1"}};
  struct Case {
    IdentityCase identity;
    std::vector<std::string> holds;  // what each level of the text holds
  };
  const Case cases[] = {
      {{"丙's trap moved onto 丁's cell, 丁's on",
        {st[0], st[1], {nullptr, "丙", "03-组.md", 0, "d2改"}, {nullptr, "丁", "03-组.md", 1, "d3改"}},
        {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
       {"NORMAL|TRAP@1,1", "NORMAL|TRAP@2,1", "NORMAL|TRAP@4,1", "NORMAL|TRAP@5,1"}},
      {{"丙 renamed 丙2 while 丁 is renamed 丙",
        {st[0], st[1], {nullptr, "丙2", "03-组.md", 0, "d2"}, {nullptr, "丙", "03-组.md", 1, "d3"}},
        {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
       {"NORMAL|TRAP@1,1", "NORMAL|TRAP@2,1", "NORMAL|TRAP@3,1", "NORMAL|TRAP@4,1"}},
  };
  for (const auto& c : cases) {
    const ContentSigns signs{[&](std::size_t i) -> std::optional<std::string> { return c.holds.at(i); },
                             [&](const std::string& id) -> std::optional<std::string> { return rows.at(id); }};
    s.check(c.identity, &signs);
  }
}

// Bases that do not know where their text stood: a chain of renames (甲
// renamed 手1 while 乙 is renamed 甲) whose second level the editor also
// changed keeps every row, told by what the renamed level holds.
TEST(LevelIdentity, AChainOfRenamesOnBasesThatDoNotKnowWhereTheirTextStood) {
  const Stood s("");
  const auto& st = s.levels;
  const std::map<std::string, std::string> rows = {{"lv_c0", "NORMAL|TRAP@1,1"}, {"lv_c1", "NORMAL|TRAP@5,5"},
                                                   {"lv_c2", "NORMAL|TRAP@3,1"}, {"lv_c3", "NORMAL|TRAP@4,1"}};
  const std::vector<std::string> holds = {"NORMAL|TRAP@1,1", "NORMAL|TRAP@2,1", "NORMAL|TRAP@3,1", "NORMAL|TRAP@4,1"};
  const ContentSigns signs{[&](std::size_t i) -> std::optional<std::string> { return holds.at(i); },
                           [&](const std::string& id) -> std::optional<std::string> { return rows.at(id); }};
  s.check({"甲 renamed 手1, 乙 renamed 甲",
           {{nullptr, "手1", "01-甲.md", 0, "d0"}, {nullptr, "甲", "02-乙.md", 0, "d1"}, st[2], st[3]},
           {"lv_c0", "lv_c1", "lv_c2", "lv_c3"}},
          &signs);
}

// A level copied within its master (two byte-identical blocks) and the copy
// later given its own id by hand under a new name: the id is the copy's own,
// never the original's.
TEST(LevelIdentity, ACopiedLevelsOwnIdIsTakenBesideTheOriginal) {
  for (const char* form : {"block", "digest"}) {
    SCOPED_TRACE(form);
    const Stood s(form, {}, {{nullptr, "X", "01-a.md", 0, "d"}, {nullptr, "W", "01-a.md", 1, "d"}});
    s.check({"the copy renamed with its own id",
             {{nullptr, "X", "01-a.md", 0, "d"}, {"lv_c1", "W2", "01-a.md", 1, "d+id"}},
             {"lv_c0", "lv_c1"},
             {true, false}});
    s.check({"the original renamed with the copy's id", {{"lv_c1", "X2", "01-a.md", 0, "d+id"}, {nullptr, "W", "01-a.md", 1, "d"}},
             {}});
  }
}

}  // namespace
}  // namespace tavik::compile
