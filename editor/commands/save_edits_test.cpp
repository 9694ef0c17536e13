// The save writes the editor's edits into their masters first, every edit by
// the level's id, whatever the hand changed around it: exits the editor set
// keep leading to the same level, renames and deletions stay, and what the
// save says of a level is what the next compile does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/fs.hpp"
#include "common/step_hook.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/project/library.hpp"

namespace tavik::commands {
namespace {

using SaveEditsJson = nlohmann::json;
namespace sefs = std::filesystem;

class SaveEdits : public testing::ProjectTest {
protected:
  sefs::path levels_dir() const { return dir() / project::testing::u8("关卡"); }
  sefs::path master(const std::string& name) const { return levels_dir() / project::testing::u8(name); }

  static std::string level_text(const std::string& name, int x, const std::string& more = "") {
    return fmt::format("## 第 1 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}]{}}}\n```\n",
                       name, x, more);
  }

  compile::CompileReport compile_as_cli() {
    cmd::CompileRequest req;
    req.writer = "cli";
    return cmd::compile(dir(), req);
  }

  // 甲, 乙, 丙 (win exit to 丁) and 丁 in one master, 戊 with its own id:
  // lv_c0 … lv_c3 and lv_e once compiled.
  void five_levels() {
    for (const auto& e : library::builtin_elements()) store::upsert_element(db(), e);
    store::upsert_element(db(), library::deco_color_element());
    sefs::remove(master("01-关卡-1.md"));
    fsx::atomic_write(master("01-甲.md"), level_text("甲", 1));
    fsx::atomic_write(master("02-乙.md"), level_text("乙", 2));
    fsx::atomic_write(master("03-组.md"),
                      level_text("丙", 3, R"(, "exit": {"win": {"to": "丁"}})") + "\n" + level_text("丁", 4));
    fsx::atomic_write(master("04-戊.md"), level_text("戊", 5, R"(, "id": "lv_e")"));
    compile_as_cli();
  }

  // Replaces `from` by `to` in a master, by hand.
  void by_hand(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = fsx::read_file(master(file));
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    fsx::atomic_write(master(file), text);
  }
  void rename_by_hand(const std::string& file, const std::string& from, const std::string& to) {
    by_hand(file, "· " + from + "\n", "· " + to + "\n");
  }

  std::optional<store::Canvas> row(const std::string& id) { return store::get_canvas(db(), id); }
  std::string id_named(const std::string& name) {
    for (const auto& c : store::list_canvases(db()))
      if (c.name == name) return c.id;
    return "";
  }
  SaveEditsJson save() {
    const Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    return a.ok() ? SaveEditsJson::parse(a.data) : SaveEditsJson::object();
  }
  static std::string said(const SaveEditsJson& dto) {
    return dto.contains("warnings") ? dto["warnings"].dump() : std::string();
  }
};

// Each case: the editor's step, the hand's step, then a save and a plain
// compile; the exit the editor set still leads to the level it named (by
// id), the edits stay, and the save never says it rebuilt over them.
TEST_F(SaveEdits, AnEditorExitLeadsToTheSameLevelWhateverTheHandRenamed) {
  struct Case {
    const char* what;
    std::function<void()> editor;
    std::function<void()> hand;
    std::function<void()> check;
  };
  auto win_of_first = [&](const char* to) {
    return [this, to] { ok("save_level_meta", SaveEditsJson{{"id", "lv_c0"}, {"meta", {{"onWinLevelId", to}}}}); };
  };
  const Case cases[] = {
      {"a rename by hand", win_of_first("lv_c2"), [&] { rename_by_hand("03-组.md", "丙", "丙2"); },
       [&] {
         EXPECT_EQ(row("lv_c0")->on_win_level_id, "lv_c2");
         EXPECT_EQ(row("lv_c2")->name, "丙2");
       }},
      {"a chain of renames", win_of_first("lv_c2"),
       [&] {
         rename_by_hand("04-戊.md", "戊", "链1");
         rename_by_hand("03-组.md", "丙", "戊");
       },
       [&] {
         EXPECT_EQ(row("lv_c0")->on_win_level_id, "lv_c2");
         EXPECT_EQ(row("lv_c2")->name, "戊");
         EXPECT_EQ(row("lv_e")->name, "链1");
       }},
      {"the old name taken by another level", win_of_first("lv_c2"),
       [&] {
         rename_by_hand("03-组.md", "丙", "链");
         rename_by_hand("02-乙.md", "乙", "丙");
       },
       [&] {
         EXPECT_EQ(row("lv_c0")->on_win_level_id, "lv_c2");
         EXPECT_EQ(row("lv_c2")->name, "链");
         EXPECT_EQ(row("lv_c1")->name, "丙");
       }},
      {"an editor rename of a level an exit names, a master added by hand",
       [&] { ok("save_canvas", SaveEditsJson{{"id", "lv_c3"}, {"name", "丁改"}, {"mode", "grid"}, {"width", 7},
                                             {"height", 7}, {"coordMode", "DIRECT"}}); },
       [&] { fsx::atomic_write(master("00-新.md"), level_text("新", 6)); },
       [&] {
         EXPECT_EQ(row("lv_c3")->name, "丁改");
         EXPECT_EQ(row("lv_c2")->on_win_level_id, "lv_c3");
       }},
      {"a level deleted in the editor that an exit leads to, the order moved by hand",
       [&] { ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}}); },
       [&] { sefs::rename(master("01-甲.md"), master("05-甲.md")); },
       [&] {
         EXPECT_FALSE(row("lv_c3").has_value());
         EXPECT_EQ(id_named("丁"), "");
         EXPECT_FALSE(row("lv_c2")->on_win_level_id.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    five_levels();
    ASSERT_EQ(row("lv_c2")->name, "丙");
    c.editor();
    c.hand();
    const auto dto = save();
    EXPECT_EQ(said(dto).find("编译按正本"), std::string::npos) << said(dto);
    c.check();
    compile_as_cli();
    c.check();
    // Rebuilt from the text alone, it holds the same.
    SCOPED_TRACE("after a plain compile");
    c.check();
    // A new project for the next case.
    pool_.reset();
    project::NewProjectRequest req;
    req.name = "下一个";
    req.grid_w = 7;
    req.grid_h = 7;
    made_ = project::create_project(env_.root() / (std::string("p") + std::to_string(&c - cases)), req);
    lib::set_current_project(made_.db_path, made_.name);
  }
}

// A level deleted in the editor: the exit that led to it is written without
// a target, and the row plays on as the text says once compiled again.
TEST_F(SaveEdits, AnExitToALevelDeletedInTheEditorGoesFromTheRowToo) {
  five_levels();
  save();
  ASSERT_EQ(row("lv_c2")->on_win_level_id, "lv_c3");
  ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}});
  const auto dto = save();
  EXPECT_NE(said(dto).find("不再连到那一关"), std::string::npos) << said(dto);
  EXPECT_FALSE(row("lv_c2")->on_win_level_id.has_value());
  compile_as_cli();
  EXPECT_FALSE(row("lv_c3").has_value());
  EXPECT_FALSE(row("lv_c2")->on_win_level_id.has_value());
  EXPECT_EQ(fsx::read_file(master("03-组.md")).find("丁"), std::string::npos);
}

// A level made in the editor (at the first level's place) is given a place
// of its own by the save: the compile of the masters the save wrote then
// changes no level's place.
TEST_F(SaveEdits, ALevelMadeInTheEditorMovesNoOtherLevelAtTheNextCompile) {
  five_levels();
  save();
  ok("save_canvas", SaveEditsJson{{"id", "lv_new"}, {"name", "新"}, {"mode", "grid"}, {"width", 7},
                                  {"height", 7}, {"coordMode", "DIRECT"}});
  auto places = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& c : store::list_canvases(db())) out[c.id] = c.ord;
    return out;
  };
  std::vector<std::string> order;
  for (const auto& c : store::list_canvases(db())) order.push_back(c.id);
  save();
  const auto saved = places();
  std::set<std::int64_t> distinct;
  for (const auto& [id, ord] : saved) distinct.insert(ord);
  EXPECT_EQ(distinct.size(), saved.size());
  // The order the editor showed stays.
  std::vector<std::string> after;
  for (const auto& c : store::list_canvases(db())) after.push_back(c.id);
  EXPECT_EQ(after, order);
  compile_as_cli();
  EXPECT_EQ(places(), saved);
  // Nothing changed, nothing moves.
  compile_as_cli();
  EXPECT_EQ(places(), saved);
}

// The database refuses to take the masters' bytes or the levels' bases once
// the masters are written: the save does not answer success, its journal
// stays, and the next save or compile finishes it from there, keeping the
// editor's edit. Where the database still refuses then, that run says so
// too and changes nothing.
TEST_F(SaveEdits, AFailedWriteOfWhatTheMastersNeedIsFinishedFromTheJournal) {
  struct Case {
    const char* key;
    bool finish_by_save;
  };
  const Case cases[] = {{"md_file_states", true}, {"level_bases", true}, {"md_file_states", false},
                        {"level_bases", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.finish_by_save ? " / save" : " / compile"));
    if (n++ > 0) {
      pool_.reset();
      project::NewProjectRequest req;
      req.name = "下一个";
      req.grid_w = 7;
      req.grid_h = 7;
      made_ = project::create_project(env_.root() / ("meta" + std::to_string(n)), req);
      lib::set_current_project(made_.db_path, made_.name);
    }
    five_levels();
    save();
    ok("save_level_meta", SaveEditsJson{{"id", "lv_c1"},
                                        {"meta", {{"levelType", "NORMAL"}, {"gameMode", "score"},
                                                  {"gameParams", R"({"timeLimit":77})"}}}});
    const std::string fail = fmt::format(
        "CREATE TRIGGER refuse_{0}_ins BEFORE INSERT ON project_meta WHEN NEW.id = '{0}' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END; "
        "CREATE TRIGGER refuse_{0}_upd BEFORE UPDATE ON project_meta WHEN NEW.id = '{0}' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
        c.key);
    const std::string heal = fmt::format("DROP TRIGGER refuse_{0}_ins; DROP TRIGGER refuse_{0}_upd;", c.key);
    const sefs::path journal = dir() / ".vrk" / "md-save.json";
    exec(fail);
    const std::string failed = fails("save_to_md", SaveEditsJson::object());
    EXPECT_NE(failed.find("没有更新"), std::string::npos) << failed;
    EXPECT_NE(failed.find("正本已经写好"), std::string::npos) << failed;
    EXPECT_TRUE(sefs::exists(journal));
    EXPECT_NE(fsx::read_file(master("02-乙.md")).find("77"), std::string::npos);
    // Still refused: the finishing run says so and leaves the journal.
    if (c.finish_by_save) {
      EXPECT_NE(fails("save_to_md", SaveEditsJson::object()).find("没有更新"), std::string::npos);
    } else {
      EXPECT_THROW(compile_as_cli(), Error);
    }
    EXPECT_TRUE(sefs::exists(journal));
    exec(heal);
    std::string words;
    if (c.finish_by_save) {
      words = said(save());
    } else {
      for (const auto& w : compile_as_cli().warnings) words += w + "\n";
    }
    EXPECT_NE(words.find("上次保存没做完"), std::string::npos) << words;
    EXPECT_FALSE(sefs::exists(journal));
    // Rebuilt or kept, the edit stays, and nothing says it was overwritten.
    std::string later;
    for (const auto& w : compile_as_cli().warnings) later += w + "\n";
    EXPECT_EQ(later.find("覆盖"), std::string::npos) << later;
    EXPECT_NE(row("lv_c1")->game_params.value_or("").find("77"), std::string::npos);
    EXPECT_NE(fsx::read_file(master("02-乙.md")).find("77"), std::string::npos);
  }
}

// A database an older version left keeps no bases: the save places the
// levels by what it does keep. An exit the editor set to a level renamed by
// hand (its old name taken by another level, or not) still leads to that
// level by its id after the save and the compile after it, and a level
// renamed in the editor keeps its new name when a master is added by hand.
TEST_F(SaveEdits, AnEditorExitSurvivesAHandRenameOnAnOlderDatabase) {
  struct Case {
    const char* what;
    std::function<void()> hand;
    const char* renamed;  // lv_c0's name in the text afterwards
    bool editor_rename;   // 丁 (lv_c3, 丙's win exit) renamed 丁改 in the editor too
  };
  const Case cases[] = {
      {"renamed", [&] { rename_by_hand("01-甲.md", "甲", "手1"); }, "手1", false},
      {"renamed, its old name taken by the next level",
       [&] {
         rename_by_hand("01-甲.md", "甲", "手1");
         rename_by_hand("02-乙.md", "乙", "甲");
       },
       "手1", false},
      {"a master added by hand, 丁 renamed in the editor",
       [&] { fsx::atomic_write(master("00-新.md"), level_text("新", 6)); }, "甲", true},
  };
  // The master that holds the level `name`.
  auto holding = [&](const std::string& name) {
    for (const auto& e : sefs::directory_iterator(levels_dir()))
      if (fsx::read_file(e.path()).find("· " + name + "\n") != std::string::npos) return fsx::read_file(e.path());
    return std::string();
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (n++ > 0) {
      pool_.reset();
      project::NewProjectRequest req;
      req.name = "下一个";
      req.grid_w = 7;
      req.grid_h = 7;
      made_ = project::create_project(env_.root() / ("older" + std::to_string(n)), req);
      lib::set_current_project(made_.db_path, made_.name);
    }
    five_levels();
    save();
    exec("DELETE FROM project_meta WHERE id = 'level_bases'");
    ok("save_level_meta",
       SaveEditsJson{{"id", "lv_c2"}, {"meta", {{"nextLevelId", "lv_c0"}, {"onWinLevelId", "lv_c3"}}}});
    if (c.editor_rename)
      ok("save_canvas", SaveEditsJson{{"id", "lv_c3"}, {"name", "丁改"}, {"mode", "grid"}, {"width", 7},
                                      {"height", 7}, {"coordMode", "DIRECT"}});
    c.hand();
    const std::string words = said(save());
    EXPECT_EQ(words.find("关卡「丙」"), std::string::npos) << words;
    EXPECT_EQ(row("lv_c2")->next_level_id, "lv_c0") << words;
    EXPECT_EQ(row("lv_c0")->name, c.renamed);
    EXPECT_EQ(row("lv_c3")->name, c.editor_rename ? "丁改" : "丁") << words;
    const std::string text = holding("丙");
    EXPECT_NE(text.find(fmt::format("\"to\": \"{}\"", c.renamed)), std::string::npos) << text;
    compile_as_cli();
    EXPECT_EQ(row("lv_c2")->next_level_id, "lv_c0");
    EXPECT_EQ(row("lv_c0")->name, c.renamed);
    EXPECT_EQ(row("lv_c2")->on_win_level_id, "lv_c3");
    EXPECT_EQ(row("lv_c3")->name, c.editor_rename ? "丁改" : "丁");
  }
}

}  // namespace
}  // namespace tavik::commands
