// Which level of the database a level of the master text is, where the text
// was changed by hand: an id written by hand that is another level's, and
// databases whose levels' bases are of an older form.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/identity.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/master_text.hpp"

namespace tavik::commands {

class HandIdProject : public testing::ProjectTest {
public:  // the cases' hand changes call these
  using Json = nlohmann::json;
  using Path = std::filesystem::path;

  // A level by what a designer sees of it.
  struct Row {
    std::string name;
    std::string params;
    std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> objects;
    std::optional<std::string> win;
    bool operator==(const Row&) const = default;
  };
  std::map<std::string, Row> level_rows() {
    const auto kinds = export_::element_kinds(store::list_elements(db()));
    std::map<std::string, Row> out;
    for (const auto& c : store::list_canvases(db())) {
      Row r{c.name, c.game_params.value_or(""), {}, c.on_win_level_id};
      for (const auto& i : store::list_instances(db(), c.id)) {
        const auto k = kinds.find(i.element_id);
        r.objects.insert({k == kinds.end() ? "?" : k->second, i.pos_x, i.pos_y});
      }
      out[c.id] = std::move(r);
    }
    return out;
  }

  Path levels_dir() const { return dir() / project::testing::u8("关卡"); }
  Path master(const std::string& name) const { return levels_dir() / project::testing::u8(name); }
  std::map<std::string, std::string> masters_now() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(levels_dir()))
      out[e.path().filename().string()] = e.is_directory() ? "<dir>" : fsx::read_file(e.path());
    return out;
  }

  // A level: a trap at (x, 1), a time limit, and more keys.
  static std::string level_text(const std::string& name, int limit, int x, const std::string& more = "") {
    return fmt::format("## 第 1 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}], "
                       "\"rule\": {{\"timeLimit\": {}}}{}}}\n```\n",
                       name, x, limit, more);
  }
  static std::string own_id(const std::string& id) { return fmt::format(R"(, "id": "{}")", id); }

  // A project of its own: 甲, 乙, 丙 (its win exit to 丁) and 丁 in 03-组.md,
  // 戊 with its own id; compiled: 甲 … 丁 are lv_c0 … lv_c3.
  void group(const std::string& tag) {
    make_project(tag, "组");
    for (const auto& e : library::builtin_elements()) store::upsert_element(db(), e);
    store::upsert_element(db(), library::deco_color_element());
    std::filesystem::remove(master("01-关卡-1.md"));
    fsx::atomic_write(master("01-甲.md"), level_text("甲", 10, 1));
    fsx::atomic_write(master("02-乙.md"), level_text("乙", 20, 2));
    fsx::atomic_write(master("03-组.md"), level_text("丙", 30, 3, R"(, "exit": {"win": {"to": "丁"}})") + "\n" +
                                              level_text("丁", 40, 4));
    fsx::atomic_write(master("04-戊.md"), level_text("戊", 50, 5, own_id("lv_e")));
    compile_master();
  }

  compile::CompileReport compile_master(bool dry_run = false) {
    cmd::CompileRequest req;
    req.writer = "cli";
    req.dry_run = dry_run;
    return cmd::compile(dir(), req);
  }

  // A safe cell at (6, 6) placed on the level in the editor.
  void edit(const std::string& level) {
    std::string safe;
    for (const auto& [id, kind] : export_::element_kinds(store::list_elements(db())))
      if (kind == "SAFE") safe = id;
    ok("save_instance", Json{{"id", "k_" + level},
                             {"objectId", "o_k_" + level},
                             {"canvasId", level},
                             {"elementId", safe},
                             {"posX", 6},
                             {"posY", 6},
                             {"colorMode", "functional"},
                             {"visible", true}});
  }
  bool edited(const std::string& level) {
    const auto all = level_rows();
    const auto r = all.find(level);
    return r != all.end() && r->second.objects.count({"SAFE", 6, 6}) > 0;
  }

  // The section of level `name` cut out of its master.
  std::string cut(const std::string& file, const std::string& name) {
    std::string text = fsx::read_file(master(file));
    const auto at = text.find("## 第 1 关 · " + name);
    EXPECT_NE(at, std::string::npos) << name;
    auto end = text.find("## ", at + 3);
    if (end == std::string::npos) end = text.size();
    std::string section = text.substr(at, end - at);
    text.erase(at, end - at);
    fsx::atomic_write(master(file), text);
    return section;
  }
  void replace_in(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = fsx::read_file(master(file));
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << file;
    text.replace(at, from.size(), to);
    fsx::atomic_write(master(file), text);
  }
  // The level `name` of `file` given the id `id` by hand.
  void write_id(const std::string& file, const std::string& name, const std::string& id) {
    std::string text = fsx::read_file(master(file));
    const auto at = text.find("## 第 1 关 · " + name);
    ASSERT_NE(at, std::string::npos) << name;
    const auto block = text.find("{\"grid\"", at);
    ASSERT_NE(block, std::string::npos) << name;
    text.insert(block + 1, fmt::format(R"("id": "{}", )", id));
    fsx::atomic_write(master(file), text);
  }
  static void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  void rename_master(const std::string& from, const std::string& to) {
    std::filesystem::rename(master(from), master(to));
  }

  // Each level-claiming hand change of the cases below refused (see there).
  void expect_each_claim_refused(const std::string& tag, const std::function<void()>& older);

  static bool says(const std::vector<std::string>& lines, const std::string& a, const std::string& b = "") {
    for (const auto& l : lines)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  }
};

// An id written by hand that is the id of another level of the text is
// refused wherever that level's text now stands: beside it in its master,
// moved to another master, appended to one, or in its master renamed in the
// same step. The compile, the dry run and the save all refuse, naming both
// levels, and nothing changes; an unsaved editor edit of that level stays.
struct HandIdClaimCase {
  const char* what;
  std::function<void(HandIdProject&)> hand;
  const char* writer;          // the level writing lv_c2 by hand
  const char* holder = "丙";  // lv_c2's level, as the text names it now
};
const std::vector<HandIdClaimCase>& hand_id_claim_cases() {
  using T = HandIdProject;
  static const std::vector<HandIdClaimCase> cases = {
      {"its neighbour in the same master",
       [](T& t) { t.write_id("03-组.md", "丁", "lv_c2"); },
       "丁"},
      {"moved to another master, a new master writing its id",
       [](T& t) {
         fsx::atomic_write(t.master("98-丙搬家.md"), t.cut("03-组.md", "丙"));
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
      {"appended to another master, a new master writing its id",
       [](T& t) {
         const std::string section = t.cut("03-组.md", "丙");
         fsx::atomic_write(t.master("04-戊.md"), fsx::read_file(t.master("04-戊.md")) + "\n" + section);
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
      {"appended to the master before it, a new master writing its id",
       [](T& t) {
         const std::string section = t.cut("03-组.md", "丙");
         fsx::atomic_write(t.master("02-乙.md"), fsx::read_file(t.master("02-乙.md")) + "\n" + section);
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
      {"its master renamed, a new master writing its id",
       [](T& t) {
         t.rename_master("03-组.md", "03-组改名.md");
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
      {"its master renamed by letter case, a new master writing its id",
       [](T& t) {
         t.rename_master("03-组.md", "03-组.Md");
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
      {"its heading renamed and its block edited in place, a new master writing its id",
       [](T& t) {
         t.replace_in("03-组.md", "· 丙", "· 丙2");
         t.replace_in("03-组.md", R"("timeLimit": 30)", R"("timeLimit": 31)");
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新", "丙2"},
      {"moved and edited by hand, a new master writing its id",
       [](T& t) {
         std::string section = t.cut("03-组.md", "丙");
         T::replace_once(section, R"("timeLimit": 30)", R"("timeLimit": 31)");
         fsx::atomic_write(t.master("98-丙搬家.md"), section);
         fsx::atomic_write(t.master("99-新.md"), T::level_text("新", 60, 6, T::own_id("lv_c2")));
       },
       "新"},
  };
  return cases;
}

// Each case from the group project (brought to an older form of the bases
// by `older` after its compile), by a compile, a dry run and a save.
void HandIdProject::expect_each_claim_refused(const std::string& tag, const std::function<void()>& older) {
  HandIdProject& t = *this;
  int n = 0;
  for (const auto& c : hand_id_claim_cases())
    for (const char* by : {"compile", "dry run", "save"}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", c.what, by));
      t.group(fmt::format("{}{}", tag, n++));
      if (older) older();
      t.edit("lv_c2");  // not saved
      c.hand(t);
      const auto before = t.level_rows();
      const auto masters = t.masters_now();
      std::string refusal;
      if (std::string(by) == "save") {
        const auto a = t.run("save_to_md");
        ASSERT_FALSE(a.ok()) << a.data;
        refusal = a.data;
      } else {
        try {
          t.compile_master(std::string(by) == "dry run");
          ADD_FAILURE() << "compiled";
        } catch (const Error& e) {
          refusal = e.message();
        }
      }
      EXPECT_NE(refusal.find("关卡 id 冲突"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(fmt::format("「{}」", c.writer)), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(fmt::format("「{}」", c.holder)), std::string::npos) << refusal;
      EXPECT_EQ(t.level_rows(), before);
      EXPECT_EQ(t.masters_now(), masters);
      EXPECT_TRUE(t.edited("lv_c2"));
    }
}

TEST_F(HandIdProject, AnIdThatIsAnotherLevelsIsRefusedWhereverThatLevelStands) {
  expect_each_claim_refused("h", {});
}

// An id is taken as written where the text holds no other level that is
// that id's: the level's own id written into its block, a deleted level's id
// taken over by its neighbour, and two headings swapped by hand where the
// level standing at the id's place writes it.
TEST_F(HandIdProject, AnIdNoOtherLevelStandsOnIsTaken) {
  struct Case {
    const char* what;
    std::function<void(HandIdProject&)> hand;
    std::map<std::string, std::string> names;  // id → its name afterwards
  };
  const Case cases[] = {
      {"a level writing its own id",
       [](HandIdProject& t) { t.write_id("03-组.md", "丙", "lv_c2"); },
       {{"lv_c2", "丙"}, {"lv_c3", "丁"}}},
      {"its own id, the level renamed and moved",
       [](HandIdProject& t) {
         t.write_id("03-组.md", "丙", "lv_c2");
         std::string section = t.cut("03-组.md", "丙");
         replace_once(section, "· 丙", "· 丙新");
         fsx::atomic_write(t.master("98-丙.md"), section);
       },
       {{"lv_c2", "丙新"}, {"lv_c3", "丁"}}},
      {"a deleted level's id taken by its neighbour",
       [](HandIdProject& t) {
         t.cut("03-组.md", "丙");
         t.write_id("03-组.md", "丁", "lv_c2");
       },
       {{"lv_c2", "丁"}}},
      {"its own id, its heading renamed while a new master takes its old name",
       [](HandIdProject& t) {
         t.write_id("03-组.md", "丙", "lv_c2");
         t.replace_in("03-组.md", "· 丙", "· 丙2");
         fsx::atomic_write(t.master("99-新.md"), HandIdProject::level_text("丙", 60, 6));
       },
       {{"lv_c2", "丙2"}, {"lv_c3", "丁"}}},
      {"two headings swapped, the level at the id's place writing it",
       [](HandIdProject& t) {
         t.replace_in("03-组.md", "· 丙", "· 乙丙");
         t.replace_in("03-组.md", "· 丁", "· 丙");
         t.replace_in("03-组.md", "· 乙丙", "· 丁");
         t.write_id("03-组.md", "丁", "lv_c2");
       },
       {{"lv_c2", "丁"}, {"lv_c3", "丙"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    group(fmt::format("t{}", n++));
    c.hand(*this);
    std::string said;
    try {
      for (const auto& w : compile_master(true).warnings) said += w + "\n";
      for (const auto& w : compile_master().warnings) said += w + "\n";
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
      continue;
    }
    const auto now = level_rows();
    for (const auto& [id, name] : c.names) {
      ASSERT_TRUE(now.count(id)) << id << "\n" << said;
      EXPECT_EQ(now.at(id).name, name) << id << "\n" << said;
    }
  }
}

// A level copied within its master (its block byte for byte) and compiled:
// the copy renamed by hand with its own id keeps it, the original keeping
// its row; the original given the copy's id is refused, changing nothing.
TEST_F(HandIdProject, ACopiedLevelsOwnIdIsItsOwnAndNotTheOriginals) {
  for (const bool original_writes : {false, true}) {
    SCOPED_TRACE(original_writes ? "the original writes the copy's id" : "the copy writes its own id");
    group(original_writes ? "copy-o" : "copy-c");
    fsx::atomic_write(master("02-乙.md"), level_text("乙", 20, 2) + "\n" + level_text("乙副本", 20, 2));
    compile_master();
    std::string copy_id;
    for (const auto& [id, r] : level_rows())
      if (r.name == "乙副本") copy_id = id;
    ASSERT_NE(copy_id, "");
    if (original_writes) {
      replace_in("02-乙.md", "· 乙\n", "· 乙2\n");
      write_id("02-乙.md", "乙2", copy_id);
    } else {
      replace_in("02-乙.md", "· 乙副本", "· 乙副本2");
      write_id("02-乙.md", "乙副本2", copy_id);
    }
    const auto before = level_rows();
    const auto masters = masters_now();
    try {
      compile_master();
      EXPECT_FALSE(original_writes) << "compiled";
    } catch (const Error& e) {
      EXPECT_TRUE(original_writes) << e.message();
      EXPECT_NE(e.message().find("关卡 id 冲突"), std::string::npos) << e.message();
      EXPECT_EQ(level_rows(), before);
      EXPECT_EQ(masters_now(), masters);
      continue;
    }
    const auto now = level_rows();
    EXPECT_EQ(now.at("lv_c1").name, "乙");
    EXPECT_EQ(now.at(copy_id).name, "乙副本2");
  }
}

// A dry run after a save stopped part-way (its journal left) refuses no id
// that is not another level's: a level made in the editor whose id the save
// wrote into its master is that level, wherever the save stopped. The
// compile that finishes the save compiles.
TEST_F(HandIdProject, ADryRunAfterAStoppedSaveFindsNoIdConflict) {
  auto editor_changes = [&] {
    ok("save_canvas", Json{{"id", "ed_x"}, {"name", "编X"}, {"mode", "grid"}, {"width", 7}, {"height", 7},
                           {"coordMode", "DIRECT"}});
    edit("ed_x");
    ok("save_canvas", Json{{"id", "lv_c2"}, {"name", "丙改"}, {"mode", "grid"}, {"width", 7}, {"height", 7},
                           {"coordMode", "DIRECT"}});
  };
  auto save_stopped_at = [&](int step) {
    export_::testing::stop_save_at(step);
    bool stopped = false;
    try {
      cmd::sync_masters(dir(), db());
    } catch (const export_::testing::SaveStopped&) {
      stopped = true;
    }
    export_::testing::stop_save_at(0);
    return stopped;
  };
  group("stops");
  editor_changes();
  ASSERT_FALSE(save_stopped_at(0));
  const int steps = export_::testing::steps_of_last_save();
  ASSERT_GT(steps, 3);
  const auto saved = level_rows();
  int with_journal = 0;
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE(fmt::format("stopped at step {}", step));
    group(fmt::format("stop{}", step));
    editor_changes();
    ASSERT_TRUE(save_stopped_at(step));
    if (!std::filesystem::exists(dir() / ".vrk" / "md-save.json")) continue;
    ++with_journal;
    std::string said;
    try {
      for (const auto& w : compile_master(true).warnings) said += w + "\n";
    } catch (const Error& e) {
      said = e.message();
    }
    EXPECT_EQ(said.find("关卡 id 冲突"), std::string::npos) << said;
    try {
      compile_master();
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
    EXPECT_EQ(level_rows(), saved);
  }
  EXPECT_GT(with_journal, 0);
}

// The forms an older version kept the levels' bases in.
enum class OlderBases { removed, three_members, named_digest };

class OlderBasesProject : public HandIdProject, public ::testing::WithParamInterface<OlderBases> {
protected:
  // The database's bases brought to the form an older version left.
  void make_older() {
    if (GetParam() == OlderBases::removed) {
      store::set_meta(db(), compile::kLevelDigestsKey, compile::level_digests_json(compile::level_digests(db())));
      exec("DELETE FROM project_meta WHERE id = 'level_bases'");
      return;
    }
    Json doc = Json::parse(*store::get_meta(db(), project::kLevelBasesKey));
    for (auto& [id, base] : doc.items()) {
      if (base.size() < 4) continue;
      if (GetParam() == OlderBases::three_members) {
        base.erase(base.begin() + 3);
        continue;
      }
      // The digest of the name and block, as the level's text reads now.
      Json& where = base[3];
      const std::string file = where["file"];
      for (const auto& s : compile::level_sources_of(fsx::read_file(master(file)), file))
        if (s.at == where["at"].get<std::uint32_t>()) where["digest"] = s.named_digest;
      where.erase("block");
    }
    store::set_meta(db(), project::kLevelBasesKey, doc.dump());
  }
};

// On a database whose bases an older version kept, the first compile or
// save after hand changes that keep each level's text (a section deleted and
// the next renamed, a section moved to another master and renamed, a chain
// of renames) finds each level's row: an unsaved editor edit stays, or is
// named as overwritten; no level whose text is there is said to be gone.
TEST_P(OlderBasesProject, HandChangesKeepEachLevelsRowAndItsEdit) {
  struct Case {
    const char* what;
    std::function<void(HandIdProject&)> hand;
    std::map<std::string, std::string> names;  // id → its name afterwards
    const char* gone = nullptr;
  };
  const Case cases[] = {
      {"a section deleted and the next renamed",
       [](HandIdProject& t) {
         t.cut("03-组.md", "丙");
         t.replace_in("03-组.md", "· 丁", "· 丁2");
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c3", "丁2"}, {"lv_e", "戊"}},
       "丙"},
      {"a section moved to another master and renamed",
       [](HandIdProject& t) {
         std::string section = t.cut("03-组.md", "丁");
         replace_once(section, "· 丁", "· 丁2");
         t.replace_in("03-组.md", R"("to": "丁")", R"("to": "丁2")");
         fsx::atomic_write(t.master("04-戊.md"), fsx::read_file(t.master("04-戊.md")) + "\n" + section);
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙"}, {"lv_c3", "丁2"}, {"lv_e", "戊"}}},
      {"every level's trap moved in place onto the next level's cell",
       [](HandIdProject& t) {
         for (const auto& [file, from, to] : {std::tuple{"01-甲.md", "[[1, 1]]", "[[2, 1]]"},
                                              std::tuple{"02-乙.md", "[[2, 1]]", "[[3, 1]]"},
                                              std::tuple{"03-组.md", "[[4, 1]]", "[[5, 1]]"},
                                              std::tuple{"03-组.md", "[[3, 1]]", "[[4, 1]]"},
                                              std::tuple{"04-戊.md", "[[5, 1]]", "[[6, 1]]"}})
           t.replace_in(file, from, to);
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙"}, {"lv_c3", "丁"}, {"lv_e", "戊"}}},
      {"a chain of renames",
       [](HandIdProject& t) {
         t.replace_in("03-组.md", "· 丙", "· 丙2");
         t.replace_in("03-组.md", "· 丁", "· 丙");
         t.replace_in("03-组.md", R"("to": "丁")", R"("to": "丙")");
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙2"}, {"lv_c3", "丙"}, {"lv_e", "戊"}}},
  };
  int n = 0;
  for (const auto& c : cases)
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", c.what, by_save ? "save" : "compile"));
      group(fmt::format("o{}-{}", static_cast<int>(GetParam()), n++));
      make_older();
      edit("lv_c3");  // not saved
      c.hand(*this);
      std::vector<std::string> said;
      if (by_save) {
        const Answer a = run("save_to_md");
        ASSERT_TRUE(a.ok()) << a.data;
        const Json answer = Json::parse(a.data);
        for (const auto& w : answer["warnings"]) said.push_back(w.get<std::string>());
      } else {
        said = compile_master().warnings;
      }
      const auto now = level_rows();
      for (const auto& [id, name] : c.names) {
        ASSERT_TRUE(now.count(id)) << id << "\n" << ::testing::PrintToString(said);
        EXPECT_EQ(now.at(id).name, name) << id << "\n" << ::testing::PrintToString(said);
      }
      if (!edited("lv_c3")) {
        EXPECT_TRUE(says(said, fmt::format("关卡「{}」", c.names.at("lv_c3")), "覆盖")) << ::testing::PrintToString(said);
      }
      for (const auto& w : said)
        if (w.find("正本里已经没有它了") != std::string::npos) {
          EXPECT_TRUE(c.gone && w.find(fmt::format("关卡「{}」", c.gone)) == 0) << w;
        }
    }
}

// Two levels of one name on a database without bases: a compile of the
// unchanged masters keeps the unsaved edit of either.
TEST_P(OlderBasesProject, AnUnchangedCompileKeepsTheEditOfALevelWhoseNameIsShared) {
  for (const int which : {0, 1}) {
    SCOPED_TRACE(which);
    group(fmt::format("same{}-{}", static_cast<int>(GetParam()), which));
    fsx::atomic_write(master("05-乙.md"), level_text("乙", 25, 6));
    compile_master();
    std::vector<std::string> twins;
    for (const auto& [id, r] : level_rows())
      if (r.name == "乙") twins.push_back(id);
    ASSERT_EQ(twins.size(), 2u);
    make_older();
    edit(twins[which]);  // not saved
    const auto before = level_rows();
    const auto report = compile_master();
    EXPECT_EQ(level_rows(), before) << ::testing::PrintToString(report.warnings);
  }
}

// On a database whose bases an older version kept (none, without where
// the text stood, or with the digest of name and block), an id written by
// hand that is another level's is refused as on a current one, that level
// found by its block or by the placement such bases get.
TEST_P(OlderBasesProject, AnIdThatIsAnotherLevelsIsRefusedOnOlderBases) {
  expect_each_claim_refused(fmt::format("oh{}-", static_cast<int>(GetParam())), [&] { make_older(); });
}

// An id no other level of the text is stays the level's that writes it on
// such a database too: a deleted level's id taken by its neighbour.
TEST_P(OlderBasesProject, ADeletedLevelsIdWrittenByItsNeighbourIsTaken) {
  group(fmt::format("od{}", static_cast<int>(GetParam())));
  make_older();
  cut("03-组.md", "丙");
  write_id("03-组.md", "丁", "lv_c2");
  try {
    compile_master(true);
    compile_master();
  } catch (const Error& e) {
    FAIL() << e.message();
  }
  const auto now = level_rows();
  ASSERT_TRUE(now.count("lv_c2"));
  EXPECT_EQ(now.at("lv_c2").name, "丁");
}

INSTANTIATE_TEST_SUITE_P(Forms, OlderBasesProject,
                         ::testing::Values(OlderBases::removed, OlderBases::three_members, OlderBases::named_digest));

}  // namespace tavik::commands
