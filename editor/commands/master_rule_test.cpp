// One rule for what a master is and what is read of it, shared by the
// compile and the save: a master named "*.MD" is rewritten in place, a "## "
// line inside a fenced note makes no level and the note survives saves, and
// a json example among the notes is no level's palette or flow.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands {
namespace {

using RuleJson = nlohmann::json;
namespace rule_fs = std::filesystem;

class MasterRule : public testing::ProjectTest {
protected:
  rule_fs::path levels_folder() const { return dir() / project::testing::u8("关卡"); }
  void put_master(const std::string& name, const std::string& text) {
    fsx::atomic_write(levels_folder() / project::testing::u8(name), text);
  }
  std::string master_text(const std::string& name) const {
    return fsx::read_file(levels_folder() / project::testing::u8(name));
  }
  // Name → bytes of every entry of the levels folder.
  std::map<std::string, std::string> level_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : rule_fs::directory_iterator(levels_folder()))
      out[e.path().filename().string()] = e.is_directory() ? "<dir>" : fsx::read_file(e.path());
    return out;
  }
  static std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files) out.push_back(name);
    return out;
  }

  // A level as a designer writes it: a trap at (x, 1) on a declared layer
  // and a time limit.
  static std::string rule_level(const std::string& name, int limit, int x, const std::string& more = "") {
    return fmt::format("## 第 1 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}], "
                       "\"rule\": {{\"timeLimit\": {}}}{}}}\n```\n",
                       name, x, limit, more);
  }
  // The starter master replaced by 甲, 乙, 丙 and 丁 in one master (丙's win
  // exit to 丁), and 戊 with its own id; `group` names the master of 丙 and 丁,
  // `yi_note` follows 乙's block and `wu_lead` stands before 戊's section.
  void rule_project(const std::string& group = "03-组.md", const std::string& yi_note = "",
                    const std::string& wu_lead = "") {
    rule_fs::remove(levels_folder() / project::testing::u8("01-关卡-1.md"));
    put_master("01-甲.md", rule_level("甲", 10, 1));
    put_master("02-乙.md", rule_level("乙", 20, 2) + yi_note);
    put_master(group, rule_level("丙", 30, 3, R"(, "exit": {"win": {"to": "丁"}})") + "\n" + rule_level("丁", 40, 4));
    put_master("04-戊.md", wu_lead + rule_level("戊", 50, 5, R"(, "id": "lv_e")"));
  }
  compile::CompileReport compile_cli() {
    cmd::CompileRequest req;
    req.writer = "cli";
    return cmd::compile(dir(), req);
  }
  // A save through the command table (it must succeed) and its warnings.
  RuleJson save() {
    const Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    return a.ok() ? RuleJson::parse(a.data)["warnings"] : RuleJson::array();
  }
  void time_limit(const std::string& id, int limit) {
    ok("save_level_meta", RuleJson{{"id", id},
                                   {"meta", {{"levelType", "NORMAL"}, {"gameMode", "score"},
                                             {"gameParams", fmt::format(R"({{"timeLimit":{}}})", limit)}}}});
  }
  // Level name → ids of the levels of that name.
  std::map<std::string, std::vector<std::string>> ids_by_name() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& c : store::list_canvases(db())) out[c.name].push_back(c.id);
    return out;
  }
  int stored_time_limit(const std::string& id) {
    const auto c = store::get_canvas(db(), id);
    if (!c || !c->game_params) return -1;
    return RuleJson::parse(*c->game_params).value("timeLimit", -1);
  }
  static bool mentions(const std::vector<std::string>& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
  }
  static bool mentions(const RuleJson& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const RuleJson& l) { return l.get<std::string>().find(piece) != std::string::npos; });
  }
  // The master file holding the level `name`.
  std::string holder_of(const std::string& name) const {
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& sec : compile::split_master(fsx::read_file(f)))
        if (!sec.component && sec.name == name) return f.filename().string();
    ADD_FAILURE() << "no master holds " << name;
    return "";
  }
  // The json block of the level `name` in its master.
  RuleJson block_of(const std::string& name) {
    for (const auto& sec : compile::split_master(master_text(holder_of(name))))
      if (!sec.component && sec.name == name && sec.block) return RuleJson::parse(*sec.block);
    ADD_FAILURE() << "no block of " << name;
    return RuleJson::object();
  }
  // A new project of its own, made current.
  void new_rule_project(const std::string& tag) {
    make_project(tag, "规则");
  }
};

// A master whose name ends in ".MD" is the master of its levels for the
// save as for the compile: the save does with it what it does with the same
// master named ".md" (its levels written into it or moved out of it, never
// copied beside it, what a stopped save left beside it cleared away), and
// the next compile finds every level once.
TEST_F(MasterRule, AnUpperCaseMasterIsSavedAsALowerCaseOne) {
  enum class Step { nothing, edit, remove };
  for (const Step step : {Step::nothing, Step::edit, Step::remove}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::map<std::string, std::string> files[2];
    std::map<std::string, std::vector<std::string>> ids[2];
    for (const int upper : {0, 1}) {
      const std::string group = upper ? "03-组.MD" : "03-组.md";
      new_rule_project(fmt::format("case{}{}", static_cast<int>(step), upper));
      rule_project(group);
      compile_cli();
      ASSERT_EQ(ids_by_name()["丙"], std::vector<std::string>{"lv_c2"});
      ASSERT_EQ(ids_by_name()["丁"], std::vector<std::string>{"lv_c3"});
      if (step == Step::edit) time_limit("lv_c3", 44);
      if (step == Step::remove) ok("delete_canvas", RuleJson{{"id", "lv_c3"}});
      // A staged text a save stopped by a kill left beside the master: the
      // next save clears it away whatever the letter case of its master.
      put_master("." + group + ".saving", "staged");
      const RuleJson said = save();
      EXPECT_FALSE(rule_fs::exists(levels_folder() / project::testing::u8("." + group + ".saving")));
      EXPECT_FALSE(mentions(said, "正本不在了")) << said.dump();
      // The same files, the ".MD" master under its own name.
      for (auto [name, bytes] : level_files()) files[upper][name == "03-组.MD" ? "03-组.md" : name] = bytes;
      // A save with nothing new changes nothing.
      const auto saved = level_files();
      save();
      EXPECT_EQ(level_files(), saved);
      const auto report = compile_cli();
      ids[upper] = ids_by_name();
      EXPECT_EQ(report.deleted_count, 0u);
      EXPECT_EQ(ids[upper].size(), step == Step::remove ? 4u : 5u);
      for (const auto& [name, of_name] : ids[upper]) EXPECT_EQ(of_name.size(), 1u) << name;
      if (step != Step::remove) {
        EXPECT_EQ(stored_time_limit("lv_c3"), step == Step::edit ? 44 : 40);
      }
      if (step == Step::edit) {
        EXPECT_EQ(block_of("丁")["rule"]["timeLimit"], 44);
      }
    }
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(ids[1], ids[0]);
  }
}

// A fenced note (any fence) holding "## " lines makes no level, stays
// byte for byte through saves with and without an edit, and the save lays
// out the files as it does without the note.
TEST_F(MasterRule, AFencedNoteIsNoLevelAndSurvivesSaves) {
  struct Case {
    const char* what;
    std::string note;
    bool left_open = false;  // the compile names the fence that holds a heading
  };
  const Case cases[] = {
      {"a text fence", "\n示例：\n\n```text\n## 不是标题\n正文\n```\n"},
      {"a tilde fence holding a json example", "\n示例：\n\n~~~\n## 不是标题\n```json\n{\"palette\": [[9,9,9]]}\n```\n~~~\n"},
      {"a longer fence holding a shorter one", "\n````markdown\n```\n## 不是标题\n```\n````\n"},
      {"a fence left open at the end of the master", "\n示例：\n```text\n## 不是标题\n正文\n", true},
      {"a json example after the level's block, unfenced", "\n示例：\n\n```json\n{\"palette\": [[9,9,9]]}\n```\n"},
  };
  // The files a save lays out for the project without a note.
  new_rule_project("plain");
  rule_project();
  compile_cli();
  save();
  std::vector<std::string> plain = names_of(level_files());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_rule_project("fence" + std::to_string(n++));
    rule_project("03-组.md", c.note);
    const auto compiled = compile_cli();
    EXPECT_FALSE(ids_by_name().count("不是标题"));
    EXPECT_EQ(ids_by_name().size(), 5u);
    EXPECT_FALSE(mentions(compiled.warnings, "不是标题"));
    EXPECT_EQ(mentions(compiled.warnings, "正本「02-乙.md」第 8 行「```text」开始的代码块一直没有结束"), c.left_open)
        << ::testing::PrintToString(compiled.warnings);
    // A note's example is no level's: no advice on headings.
    EXPECT_FALSE(mentions(compiled.warnings, "不属于任何关卡")) << ::testing::PrintToString(compiled.warnings);
    save();
    EXPECT_EQ(names_of(level_files()), plain);
    EXPECT_NE(master_text(holder_of("乙")).find(c.note), std::string::npos);
    const auto saved = level_files();
    save();
    EXPECT_EQ(level_files(), saved);
    time_limit("lv_c1", 21);
    save();
    const std::string yi = master_text(holder_of("乙"));
    EXPECT_NE(yi.find(c.note), std::string::npos) << yi;
    EXPECT_EQ(block_of("乙")["rule"]["timeLimit"], 21);
    EXPECT_EQ(names_of(level_files()), plain);
    const auto again = compile_cli();
    EXPECT_FALSE(ids_by_name().count("不是标题"));
    EXPECT_EQ(ids_by_name().size(), 5u);
    EXPECT_EQ(stored_time_limit("lv_c1"), 21);
    EXPECT_EQ(again.deleted_count, 0u);
  }
}

// A fence left open in a note swallows the level after it: its heading is
// text, and its json block's closing line closes the note's fence. The
// compile names the heading; where the database holds that level, the
// compile, its dry run and the save refuse, naming the master, the heading
// and the fence, and change nothing (an unsaved editor edit stays); closed,
// the fence takes nothing and every level keeps its row.
TEST_F(MasterRule, AFenceLeftOpenSwallowsNoStoredLevel) {
  struct Case {
    const char* what;
    std::string file, before, fence, rest;  // the master: before, fence, a note, rest
    std::size_t heading_line, fence_line;
    std::string lost;
  };
  // 己 after 乙 in 02-乙.md: no exit leads to it.
  const std::string ji = rule_level("己", 60, 6);
  const std::string yi = rule_level("乙", 20, 2) + "\n注：\n";
  const std::string wu = rule_level("戊", 50, 5, R"(, "id": "lv_e")");
  const Case cases[] = {
      {"a bare fence between levels", "02-乙.md", yi, "```", "\n" + ji, 11, 8, "己"},
      {"a text fence between levels", "02-乙.md", yi, "```text", "\n" + ji, 11, 8, "己"},
      {"a diagram fence between levels", "02-乙.md", yi, "```mermaid", "\n" + ji, 11, 8, "己"},
      {"a fence before the master's first heading", "04-戊.md", "# 戊的说明\n", "```", wu, 4, 2, "戊"},
      {"a tilde fence left open to the end", "02-乙.md", yi, "~~~", "\n" + ji, 11, 8, "己"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string slip = c.before + c.fence + "\n示例开头\n" + c.rest;
    const std::string mended = c.before + c.fence + "\n示例开头\n" + c.fence.substr(0, 3) + "\n" + c.rest;
    const std::string heading = fmt::format("第 {} 行的「## 第 1 关 · {}」在第 {} 行「{}」开始的代码块里",
                                            c.heading_line, c.lost, c.fence_line, c.fence);
    const bool to_end = c.fence == "~~~";
    const std::string named = to_end ? fmt::format("正本「{}」第 {} 行「{}」开始的代码块一直没有结束", c.file, c.fence_line, c.fence)
                                     : fmt::format("正本「{}」{}", c.file, heading);

    // Never compiled: the compile names it, and it is not there.
    new_rule_project(fmt::format("first{}", n));
    rule_project("03-组.md", "\n" + ji);
    put_master(c.file, slip);
    const auto first = compile_cli();
    EXPECT_TRUE(mentions(first.warnings, named)) << ::testing::PrintToString(first.warnings);
    EXPECT_FALSE(ids_by_name().count(c.lost));

    // Compiled, an editor edit unsaved.
    new_rule_project(fmt::format("stored{}", n++));
    rule_project("03-组.md", "\n" + ji);
    compile_cli();
    const auto ids = ids_by_name();
    ASSERT_EQ(ids.size(), 6u);
    const std::string lost_id = ids.at(c.lost).at(0);
    time_limit(ids.at("甲").at(0), 44);
    put_master(c.file, slip);
    const auto files = level_files();
    const auto revision = store::revision(db());
    const std::string refusal = fmt::format("正本「{}」：{}，算作代码块里的文字，不是关卡；这样编译会删掉库里的关卡「{}」（{}）和它的 1 个对象",
                                            c.file, heading, c.lost, lost_id);
    for (const bool dry : {false, true}) {
      SCOPED_TRACE(dry ? "dry run" : "compile");
      cmd::CompileRequest req;
      req.writer = "cli";
      req.dry_run = dry;
      try {
        cmd::compile(dir(), req);
        ADD_FAILURE() << "compiled";
      } catch (const Error& e) {
        EXPECT_NE(e.chain_text().find(refusal), std::string::npos) << e.chain_text();
      }
    }
    const std::string said = fails("save_to_md");
    EXPECT_NE(said.find(refusal), std::string::npos) << said;
    EXPECT_EQ(level_files(), files);
    EXPECT_EQ(ids_by_name(), ids);
    EXPECT_EQ(store::revision(db()), revision);
    EXPECT_EQ(stored_time_limit(ids.at("甲").at(0)), 44);

    // Closed, the note is a note.
    put_master(c.file, mended);
    const auto report = compile_cli();
    EXPECT_EQ(report.deleted_count, 0u);
    EXPECT_EQ(ids_by_name(), ids);
    EXPECT_FALSE(mentions(report.warnings, "代码块里")) << ::testing::PrintToString(report.warnings);
    EXPECT_TRUE(save().is_array());
    const auto saved = level_files();
    EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [](const auto& f) {
      return f.second.find("示例开头\n" ) != std::string::npos;
    }));
    EXPECT_EQ(ids_by_name(), ids);
  }
}

// A save that does not compile (a new project) where a note left open
// swallowed the starter level's heading refuses, naming the heading and the
// fence, and changes nothing: written into a master of its own, the level
// would stand twice once the note is closed. Closed, the save goes on. A
// level of the text the note swallowed is named by that save as well.
TEST_F(MasterRule, ASaveThatDoesNotCompileWritesNoSwallowedLevelAnew) {
  const std::string starter = master_text("01-关卡-1.md");
  const auto at = starter.find("## ");
  ASSERT_NE(at, std::string::npos);
  for (const std::string fence : {"```text", "```"}) {
    SCOPED_TRACE(fence);
    put_master("01-关卡-1.md", starter.substr(0, at) + "注：\n\n" + fence + "\n示例开头\n\n" + starter.substr(at));
    const auto files = level_files();
    const auto revision = store::revision(db());
    const std::string said = fails("save_to_md");
    EXPECT_NE(said.find("「## " + starter.substr(at + 3, starter.find('\n', at) - at - 3) + "」在第"), std::string::npos)
        << said;
    EXPECT_NE(said.find("「" + fence + "」开始的代码块里"), std::string::npos) << said;
    EXPECT_NE(said.find("这次没有保存，什么都没有改"), std::string::npos) << said;
    EXPECT_EQ(level_files(), files);
    EXPECT_EQ(store::revision(db()), revision);
  }
  put_master("01-关卡-1.md", starter);
  const auto before = level_files();
  EXPECT_TRUE(save().is_array());
  EXPECT_EQ(names_of(level_files()), names_of(before));

  // A level added by hand, swallowed: the save names it and leaves it.
  const std::string swallowed = master_text("01-关卡-1.md") + "\n注：\n```text\n示例开头\n\n" + rule_level("新", 10, 1);
  put_master("01-关卡-1.md", swallowed);
  const auto warnings = save();
  EXPECT_TRUE(mentions(warnings, "「## 第 1 关 · 新」在第")) << warnings;
  EXPECT_EQ(master_text("01-关卡-1.md"), swallowed);
}

// A level's block opened as another kind of block is not read: a save that
// compiles says so with the compile, naming the fence.
TEST_F(MasterRule, ASaveNamesABlockNotMarkedJson) {
  rule_project();
  compile_cli();
  for (const std::string fence : {"```js", "~~~json"}) {
    SCOPED_TRACE(fence);
    std::string text = master_text("02-乙.md");
    const auto open = text.find("```json");
    ASSERT_NE(open, std::string::npos);
    text.replace(open, 7, fence);
    if (fence[0] == '~') text.replace(text.rfind("```"), 3, "~~~");
    put_master("02-乙.md", text + "\n注：\n\n```json\n{\"objects\": []}\n```\n");
    const auto warnings = save();
    EXPECT_TRUE(mentions(warnings, "乙：代码块开头写的是「" + fence + "」")) << warnings;
    put_master("02-乙.md", rule_level("乙", 20, 2));
    compile_cli();
  }
}

// A json example among the notes of 戊's master is not 戊's: an editor edit
// of 戊 and a save write no palette or flow into its block, and the example
// stays.
TEST_F(MasterRule, AJsonExampleAmongTheNotesIsNoLevelsPaletteOrFlow) {
  const std::string example = "{\"palette\": [[9,9,9]], \"flow\": {\"speed\": 3}}";
  struct Case {
    const char* what;
    std::string lead;
    bool renamed_by_hand = false;  // the save writes the editor's edits first
  };
  const std::string before_heading = "# 说明\n\n调色板写法示例：\n\n```json\n" + example + "\n```\n\n";
  const Case cases[] = {
      {"before the first heading", before_heading},
      {"in a fenced note before the first heading", "# 说明\n\n~~~markdown\n```json\n" + example + "\n```\n~~~\n\n"},
      {"before the first heading, another level renamed by hand", before_heading, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_rule_project("example" + std::to_string(n++));
    rule_project("03-组.md", "", c.lead);
    compile_cli();
    time_limit("lv_e", 55);
    if (c.renamed_by_hand) put_master("01-甲.md", rule_level("甲2", 10, 1));
    save();
    const RuleJson wu = block_of("戊");
    EXPECT_EQ(wu["rule"]["timeLimit"], 55);
    EXPECT_FALSE(wu.contains("palette")) << wu.dump();
    EXPECT_FALSE(wu.contains("flow")) << wu.dump();
    EXPECT_NE(master_text(holder_of("戊")).find(c.lead), std::string::npos);
    const auto report = compile_cli();
    EXPECT_FALSE(mentions(report.warnings, "palette/flow")) << ::testing::PrintToString(report.warnings);
    EXPECT_EQ(stored_time_limit("lv_e"), 55);
  }
}

}  // namespace
}  // namespace tavik::commands
