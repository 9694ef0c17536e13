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
  // A new project of its own, made current, for the next case.
  void next_project(const std::string& tag) {
    make_project(tag, "下一个");
  }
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
    make_project(std::string("p") + std::to_string(&c - cases), "下一个");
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
      make_project("meta" + std::to_string(n), "下一个");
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
      make_project("older" + std::to_string(n), "下一个");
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

// Each level the editor changed is written by its id, whatever the hand
// changed around it: a level deleted in the editor that an exit names stays
// deleted beside a heading renamed, a level edited by hand or a master added
// by hand, and every other edit of the editor is in the text and the rows
// after the save and after a plain compile of what it wrote.
TEST_F(SaveEdits, EveryEditorEditIsWrittenWhateverTheHandChangedBesideADeletion) {
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step editor[] = {
      {"戊 renamed 编Y",
       [&] {
         ok("save_canvas", SaveEditsJson{{"id", "lv_e"}, {"name", "编Y"}, {"mode", "grid"}, {"width", 7},
                                         {"height", 7}, {"coordMode", "DIRECT"}});
       }},
      {"乙's time limit",
       [&] {
         ok("save_level_meta", SaveEditsJson{{"id", "lv_c1"},
                                             {"meta", {{"levelType", "NORMAL"}, {"gameMode", "score"},
                                                       {"gameParams", R"({"timeLimit":77})"}}}});
       }},
      {"a SAFE on 甲",
       [&] {
         ok("save_instance", SaveEditsJson{{"id", "in_safe"}, {"objectId", "ob_safe"}, {"canvasId", "lv_c0"},
                                           {"elementId", library::builtin_elements().at(2).id}, {"posX", 6},
                                           {"posY", 6}, {"colorMode", "functional"}, {"visible", true}});
       }},
  };
  const Step hand[] = {
      {"丙 renamed 丙2", [&] { rename_by_hand("03-组.md", "丙", "丙2"); }},
      {"丙's trap moved and a master added",
       [&] {
         by_hand("03-组.md", "[[3, 1]]", "[[3, 2]]");
         fsx::atomic_write(master("99-新.md"), level_text("新", 6));
       }},
  };
  auto edited = [&](std::size_t e) {
    switch (e) {
      case 0: return row("lv_e") && row("lv_e")->name == "编Y";
      case 1: return row("lv_c1") && row("lv_c1")->game_params.value_or("").find("77") != std::string::npos;
      default: {
        for (const auto& i : store::list_instances(db(), "lv_c0"))
          if (i.pos_x == 6 && i.pos_y == 6) return true;
        return false;
      }
    }
  };
  int n = 0;
  for (std::size_t e = 0; e < std::size(editor); ++e)
    for (const auto& h : hand) {
      SCOPED_TRACE(fmt::format("{} / {}", editor[e].what, h.what));
      if (n++ > 0) next_project("each" + std::to_string(n));
      five_levels();
      ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}});
      editor[e].run();
      h.run();
      const std::string words = said(save());
      EXPECT_EQ(words.find("覆盖"), std::string::npos) << words;
      EXPECT_EQ(words.find("整体重建"), std::string::npos) << words;
      EXPECT_FALSE(row("lv_c3").has_value()) << words;
      EXPECT_TRUE(edited(e)) << words;
      const std::string group = fsx::read_file(master("03-组.md"));
      EXPECT_EQ(group.find("· 丁\n"), std::string::npos) << group;
      std::string later;
      for (const auto& w : compile_as_cli().warnings) later += w + "\n";
      EXPECT_EQ(later.find("覆盖"), std::string::npos) << later;
      EXPECT_FALSE(row("lv_c3").has_value()) << later;
      EXPECT_TRUE(edited(e)) << later;
    }
}

// A database an older version left (no bases): a level deleted in the
// editor stays deleted when a master is touched by hand, and the editor's
// edits stay when a heading is renamed or a master added by hand.
TEST_F(SaveEdits, OnAnOlderDatabaseEditorEditsStayBesideHandChanges) {
  struct Case {
    const char* what;
    std::function<void()> hand;
  };
  const Case cases[] = {
      {"a note appended", [&] { by_hand("01-甲.md", "```\n", "```\n\n注：手写的说明。\n"); }},
      {"a heading renamed", [&] { rename_by_hand("02-乙.md", "乙", "乙2"); }},
      {"a master added", [&] { fsx::atomic_write(master("00-新.md"), level_text("新", 6)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (n++ > 0) next_project("older-edits" + std::to_string(n));
    five_levels();
    save();
    exec("DELETE FROM project_meta WHERE id IN ('level_bases', 'level_digests')");
    ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}});
    ok("save_level_meta", SaveEditsJson{{"id", "lv_e"},
                                        {"meta", {{"levelType", "NORMAL"}, {"gameMode", "score"},
                                                  {"gameParams", R"({"timeLimit":66})"}}}});
    c.hand();
    const std::string words = said(save());
    EXPECT_FALSE(row("lv_c3").has_value()) << words;
    EXPECT_NE(row("lv_e")->game_params.value_or("").find("66"), std::string::npos) << words;
    compile_as_cli();
    EXPECT_FALSE(row("lv_c3").has_value());
    EXPECT_NE(row("lv_e")->game_params.value_or("").find("66"), std::string::npos);
  }
}

// A new project's first master renamed by hand (or only its letter case)
// and given a level in its block, the first level's id kept, before any
// compile: the save neither removes it nor writes the first level back
// beside it; the file stays as the hand left it, named, as it does when the
// file keeps its name. The next compile reads it in.
TEST_F(SaveEdits, AFirstMasterRenamedAndChangedByHandIsKeptBeforeAnyCompile) {
  const std::string text =
      "## 第 1 关 · 起点\n\n```json\n{\"id\": \"cv1\", \"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], "
      "\"objects\": [{\"element\": \"TRAP\", \"at\": [[2, 2]], \"layer\": \"玩法\"}], \"rule\": {\"timeLimit\": 44}, "
      "\"totalFrames\": 3000}\n```\n";
  int n = 0;
  for (const char* to : {"01-关卡-1.md", "01-起点.md", "01-关卡-1.MD"}) {
    SCOPED_TRACE(to);
    if (n++ > 0) next_project("first" + std::to_string(n));
    for (const auto& e : library::builtin_elements()) store::upsert_element(db(), e);
    sefs::remove(master("01-关卡-1.md"));
    fsx::atomic_write(master(to), text);
    const auto dto = save();
    EXPECT_EQ(dto.value("removed", -1), 0) << dto.dump();
    std::map<std::string, std::string> files;
    for (const auto& e : sefs::directory_iterator(levels_dir()))
      if (e.path().filename() != "README.md") files[e.path().filename().string()] = fsx::read_file(e.path());
    EXPECT_EQ(files, (std::map<std::string, std::string>{{to, text}})) << said(dto);
    EXPECT_NE(said(dto).find(to), std::string::npos) << said(dto);
    compile_as_cli();
    ASSERT_TRUE(row("cv1").has_value());
    EXPECT_EQ(row("cv1")->name, "起点");
    EXPECT_NE(row("cv1")->game_params.value_or("").find("44"), std::string::npos);
  }
}

// What the save and the compile say of a level is what they do: a name its
// heading cannot hold stays the level's name until its text is rebuilt
// (and a level that then shares a heading's name with another is no copy
// of it, both writing their ids); a new id written by hand into a level
// makes the level anew under it, said as such; a master with a byte-order
// mark renamed by the save keeps the mark.
TEST_F(SaveEdits, WhatASaveOrCompileSaysOfALevelIsWhatItDoes) {
  five_levels();
  save();
  {
    SCOPED_TRACE("a name the heading cannot hold");
    ok("save_canvas", SaveEditsJson{{"id", "lv_c1"}, {"name", "甲 · 乙"}, {"mode", "grid"}, {"width", 7},
                                    {"height", 7}, {"coordMode", "DIRECT"}});
    const std::string words = said(save());
    EXPECT_NE(words.find("标题读回来是「甲」"), std::string::npos) << words;
    std::string later;
    for (const auto& w : compile_as_cli().warnings) later += w + "\n";
    EXPECT_EQ(row("lv_c1")->name, "甲 · 乙");
    EXPECT_EQ(later.find("都叫「甲」"), std::string::npos) << later;
  }
  {
    SCOPED_TRACE("a new id written by hand");
    std::string holding;  // the master of 戊, wherever the save put it
    for (const auto& e : sefs::directory_iterator(levels_dir()))
      if (fsx::read_file(e.path()).find("· 戊\n") != std::string::npos) holding = e.path().filename().string();
    ASSERT_NE(holding, "");
    by_hand(holding, R"("id": "lv_e")", R"("id": "lv_new")");
    std::string words;
    for (const auto& w : compile_as_cli().warnings) words += w + "\n";
    EXPECT_NE(words.find("写了新的 id `lv_new`"), std::string::npos) << words;
    EXPECT_EQ(words.find("正本里已经没有它了"), std::string::npos) << words;
    EXPECT_FALSE(row("lv_e").has_value());
    ASSERT_TRUE(row("lv_new").has_value());
    EXPECT_EQ(row("lv_new")->name, "戊");
  }
  {
    SCOPED_TRACE("a master with a byte-order mark renamed by the save");
    const std::string bom = "\xEF\xBB\xBF";
    auto file_of = [&](const std::string& name) {
      for (const auto& e : sefs::directory_iterator(levels_dir()))
        if (fsx::read_file(e.path()).find("· " + name + "\n") != std::string::npos) return e.path().filename().string();
      return std::string();
    };
    const std::string first = file_of("甲"), other = file_of("丙");
    ASSERT_NE(first, "");
    ASSERT_NE(other, "");
    for (const std::string& file : {first, other}) fsx::atomic_write(master(file), bom + fsx::read_file(master(file)));
    compile_as_cli();
    ok("save_canvas", SaveEditsJson{{"id", "lv_c0"}, {"name", "甲二"}, {"mode", "grid"}, {"width", 7},
                                    {"height", 7}, {"coordMode", "DIRECT"}});
    save();
    const std::string renamed = file_of("甲二");
    ASSERT_NE(renamed, "");
    EXPECT_NE(renamed, first);
    EXPECT_FALSE(sefs::exists(master(first)));
    EXPECT_TRUE(fsx::read_file(master(renamed)).starts_with(bom));
    EXPECT_TRUE(fsx::read_file(master(other)).starts_with(bom));
  }
}

// On a database an older version left (no bases), a level deleted in the
// editor stays deleted compile after compile while its text is unchanged,
// each compile saying so.
TEST_F(SaveEdits, OnAnOlderDatabaseADeletionStaysDeletedCompileAfterCompile) {
  five_levels();
  save();
  exec("DELETE FROM project_meta WHERE id IN ('level_bases', 'level_digests')");
  ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::string words;
    for (const auto& w : compile_as_cli().warnings) words += w + "\n";
    EXPECT_FALSE(row("lv_c3").has_value()) << words;
    EXPECT_NE(words.find("编译保留了这个删除"), std::string::npos) << words;
  }
}

// A level made in the editor whose id a master added by hand writes, on a
// project never compiled: the save keeps that master and does not write the
// level; once the master is gone again, the next save writes the level and
// does not say a master of it was removed, for none held it.
TEST_F(SaveEdits, ALevelNoMasterHeldIsNotSaidToHaveLostItsMaster) {
  for (const auto& e : library::builtin_elements()) store::upsert_element(db(), e);
  ok("save_canvas", SaveEditsJson{{"id", "lv_x"}, {"name", "编辑器的"}, {"mode", "grid"}, {"width", 7}, {"height", 7},
                                  {"coordMode", "DIRECT"}});
  fsx::atomic_write(master("00-手.md"), level_text("手", 3, R"(, "id": "lv_x")"));
  save();
  sefs::remove(master("00-手.md"));
  const std::string words = said(save());
  EXPECT_EQ(words.find("正本不在了"), std::string::npos) << words;
  bool written = false;
  for (const auto& e : sefs::directory_iterator(levels_dir()))
    written = written || fsx::read_file(e.path()).find("· 编辑器的") != std::string::npos;
  EXPECT_TRUE(written);
}

// A save refused for an id written by hand changes no byte of the masters
// and no row: here an id of 乙 written into a new master while 乙's master
// was renamed by letter case, on a database an older version left.
TEST_F(SaveEdits, ARefusedSaveChangesNothing) {
  five_levels();
  save();
  exec("DELETE FROM project_meta WHERE id IN ('level_bases', 'level_digests')");
  ok("delete_canvas", SaveEditsJson{{"id", "lv_c3"}});
  ok("save_canvas", SaveEditsJson{{"id", "lv_e"}, {"name", "编Y"}, {"mode", "grid"}, {"width", 7},
                                  {"height", 7}, {"coordMode", "DIRECT"}});
  sefs::rename(master("02-乙.md"), master("02-乙.Md"));
  fsx::atomic_write(master("05-新.md"), level_text("新", 6, R"(, "id": "lv_c1")"));
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : sefs::directory_iterator(levels_dir())) out[e.path().filename().string()] = fsx::read_file(e.path());
    return out;
  };
  auto meta = [&] {
    std::map<std::string, std::string> out;
    auto c = db().acquire();
    auto st = c->prepare("SELECT id, payload FROM project_meta");
    while (st.step()) out[st.req_text("id")] = st.opt_text("payload").value_or("");
    // The edit lock the save takes and gives back, and the revision it
    // raises around its turn, say nothing of what it changed.
    for (const char* moving : {"revision", "last_writer", "editor_lock", "lock_owner", "lock_heartbeat", "lock_token"})
      out.erase(moving);
    return out;
  };
  const auto before = files();
  const auto meta_before = meta();
  const std::string refused = fails("save_to_md", SaveEditsJson::object());
  EXPECT_NE(refused.find("关卡 id 冲突"), std::string::npos) << refused;
  EXPECT_EQ(files(), before);
  EXPECT_EQ(meta(), meta_before);
  EXPECT_EQ(row("lv_c1")->name, "乙");
  EXPECT_EQ(row("lv_e")->name, "编Y");
}

}  // namespace
}  // namespace tavik::commands
