// tavik: no-unity (it takes the stage TempDir, its neighbours the project one)
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "editor/mcp/skills.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/test_util.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using qvx::testing::run_qvx;
using stage_project::testing::put;
using stage_project::testing::ScopedEnv;
using stage_project::testing::slurp;
using stage_project::testing::TempDir;

namespace {

// An engine project made in `t` / "e".
fs::path new_engine_project(const project::testing::TempDir& t) {
  project::NewProjectRequest req;
  req.name = "e";
  req.grid_w = req.grid_h = 7;
  return fs::path(project::create_project(t / "e", req).dir);
}

// A stage project of only its project.json in `st`.
fs::path new_stage_project(const TempDir& st) {
  const fs::path stage = fs::canonical(st.path());
  put(stage / "project.json", R"({"name":"s"})");
  return stage;
}

}  // namespace

TEST(QvxSkillSync, StageProjectGetsTheSkillPackAndSettings) {
  TempDir t;
  fs::path root = fs::canonical(t.path());
  put(root / "project.json", R"({"name":"s"})");
  fs::path skill = stage_project::content_skill_dir(root);

  auto r = run_qvx({"skill", "sync", root.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "已安装技能 tavik-content 1.9.0（原 无）：\n";
  for (const auto& f : stage_project::skill_files()) want += "  " + std::string(f.path) + "\n";
  want += "  .version\n目录：" + skill.string() +
          "\n已写 MCP 配置：.codebuddy/mcp.json\n已写 MCP 配置：.mcp.json\n"
          "已写 MCP 配置：.cursor/mcp.json\n已写 MCP 配置：.vscode/mcp.json\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(slurp(skill / ".version"), "1.9.0\n");

  put(skill / "SKILL.md", "edited");
  r = run_qvx({"skill", "sync", root.string()});
  EXPECT_EQ(r.out, "技能 tavik-content 已是 1.9.0，没有改动（要重装加 --force）\nMCP 配置已是最新\n");
  EXPECT_EQ(slurp(skill / "SKILL.md"), "edited");

  r = run_qvx({"skill", "sync", root.string(), "--force"});
  EXPECT_TRUE(r.out.starts_with("已安装技能 tavik-content 1.9.0（原 1.9.0）：\n")) << r.out;
  EXPECT_EQ(slurp(root / ".codebuddy/skills/tavik-content.bak/SKILL.md"), "edited");
}

// The settings name the port the editor listens on, chosen by the editor's
// own rule for QVX_STAGE_MCP_PORT.
TEST(QvxSkillSync, StageSettingsFollowTheMcpPortVariable) {
  struct Case {
    std::optional<std::string> value;
    int port;
    bool noted;  // an unusable value is named once before the default is used
  };
  const std::vector<Case> cases = {
      {std::nullopt, 2175, false}, {"3210", 3210, false}, {"+4321", 4321, false}, {"2175", 2175, false},
      {"80", 2175, true},          {"70000", 2175, true}, {"12ab", 2175, true},   {"0", 2175, true},
      {"abc", 2175, true},
  };
  const auto saved = stage_mcp::MCP_PORT.load();
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("QVX_STAGE_MCP_PORT", c.value);
    TempDir t;
    fs::path root = fs::canonical(t.path());
    put(root / "project.json", R"({"name":"s"})");
    auto r = run_qvx({"skill", "sync", root.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.noted ? "[stage-mcp] 环境变量 QVX_STAGE_MCP_PORT=" + c.value.value_or("") +
                                   " 不是 1024–65535 的端口，改用默认端口 2175\n"
                             : "")
        << c.value.value_or("(unset)");
    const std::string url = "http://127.0.0.1:" + std::to_string(c.port) + "/mcp";
    for (const auto& target : stage_project::mcp_targets()) {
      auto doc = nlohmann::json::parse(slurp(root / std::string(target.rel)));
      EXPECT_EQ(doc[std::string(target.table)]["qvx-stage"]["url"], url)
          << c.value.value_or("(unset)") << " " << target.rel;
    }
  }
  stage_mcp::MCP_PORT.exchange(saved);
}

TEST(QvxSkillSync, EngineProjectRunsTheLevelSkillSync) {
  AppDataScope app;
  project::testing::TempDir t;
  project::NewProjectRequest req;
  req.name = "e";
  req.grid_w = req.grid_h = 7;
  auto made = project::create_project(t / "e", req);
  fs::path dir = made.dir;
  log::Capture cap;

  auto r = run_qvx({"skill", "sync", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "技能 led-level 保持 " + std::string(project::kSkillVersion) +
                       "，没有改动（要重装加 --force）\nMCP 配置已是最新\n");
  EXPECT_FALSE(fs::exists(dir / ".codebuddy/skills/tavik-content"));

  fs::remove(dir / ".mcp.json");
  r = run_qvx({"skill", "sync", dir.string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("已安装技能 led-level " + std::string(project::kSkillVersion))) << r.out;
  EXPECT_NE(r.out.find("已写 MCP 配置：.mcp.json\n"), std::string::npos) << r.out;
  EXPECT_EQ(project::installed_skill_version(dir), std::string(project::kSkillVersion));
}

// Edit the skill, force a sync, add a note to the backup, edit again, sync
// again: both edits and the note are kept, each sync naming its backup.
TEST(QvxSkillSync, TwoForcedSyncsAfterEditsKeepBothBackupsAndSayWhere) {
  AppDataScope app;
  project::testing::TempDir t;
  const fs::path engine = new_engine_project(t);
  TempDir st;
  const fs::path stage = new_stage_project(st);
  ASSERT_EQ(run_qvx({"skill", "sync", stage.string()}).status, 0);
  struct Row {
    fs::path root;
    fs::path skill;    // the managed skill folder
    std::string bak;   // its first backup
    std::string says;  // what the output says before the backup's path
  };
  const std::vector<Row> rows = {
      {engine, engine / ".codebuddy/skills/_led/led-level", (engine / ".codebuddy/skills/led-level.bak").string(),
       "原目录存为 "},
      {stage, stage / ".codebuddy/skills/tavik-content", (stage / ".codebuddy/skills/tavik-content.bak").string(),
       "原技能目录存为："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root.string());
    log::Capture cap;
    put(row.skill / "SKILL.md", "first edit");
    auto r = run_qvx({"skill", "sync", row.root.string(), "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(row.says + row.bak), std::string::npos) << r.out;
    put(fs::path(row.bak) / "note.md", "my note");
    put(row.skill / "SKILL.md", "second edit");
    r = run_qvx({"skill", "sync", row.root.string(), "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(row.says + row.bak + "-2"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(fs::path(row.bak) / "SKILL.md"), "first edit");
    EXPECT_EQ(slurp(fs::path(row.bak) / "note.md"), "my note");
    EXPECT_EQ(slurp(fs::path(row.bak + "-2") / "SKILL.md"), "second edit");
  }
}

TEST(QvxSkillSync, RefusesWhatIsNoProject) {
  TempDir t;
  fs::path root = fs::canonical(t.path());
  auto r = run_qvx({"skill", "sync", root.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "不是Tavik工程（缺 project.json）：" + root.string() + "\n");
  r = run_qvx({"skill", "sync", (root / "gone").string()});
  EXPECT_EQ(r.err, "目录不存在：" + (root / "gone").string() + "\n");
  EXPECT_TRUE(fs::is_empty(root));
}

// A file given for the folder is named as a file, with the project folder
// it belongs to (an engine or a stage project's), as the other commands name
// it; nothing is written.
TEST(QvxSkillSync, AFileIsNamedWithItsProjectFolder) {
  AppDataScope app;
  project::testing::TempDir t;
  const fs::path engine = new_engine_project(t);
  TempDir st;
  const fs::path stage = new_stage_project(st);
  put(t / "loose.txt", "x");
  struct Row {
    fs::path file;
    std::string said;
  };
  const std::vector<Row> rows = {
      {engine / "project.json", "请写它所在的工程目录 " + engine.string()},
      {engine / "关卡" / "01-关卡-1.md", "请写它所在的工程目录 " + engine.string()},
      {stage / "project.json", "请写它所在的工程目录 " + stage.string()},
      {t / "loose.txt", "请写工程目录（放着 data.sqlite 和 关卡/ 的文件夹）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.string());
    const std::string before = slurp(row.file);
    const auto r = run_qvx({"skill", "sync", row.file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.file.string() + " 是一个文件，不是工程目录：" + row.said + "\n");
    EXPECT_EQ(slurp(row.file), before);
  }
  EXPECT_FALSE(fs::exists(stage / ".codebuddy"));
}

// A sync killed mid-write leaves the atomic writer's temporary files (beside
// AGENTS.md, in the settings folders, in the skill and its backups); the
// next sync, forced or not, removes those of writers no longer running and
// leaves a live writer's and every name that only looks like one.
TEST(QvxSkillSync, TemporariesOfAKilledSyncGoWithTheNextOne) {
  AppDataScope app;
  project::testing::TempDir t;
  const fs::path engine = new_engine_project(t);
  TempDir st;
  const fs::path stage = new_stage_project(st);
  ASSERT_EQ(run_qvx({"skill", "sync", stage.string()}).status, 0);
  const std::string dead = std::to_string(stop_test::dead_pid());
  const std::vector<std::string> left = {
      ".AGENTS.md.tmp-" + fsx::temp_host_tag() + "-" + dead + "-0-0badf00d",
      ".codebuddy/.mcp.json.tmp-" + fsx::temp_host_tag() + "-" + dead + "-1-deadbeef",
      ".codebuddy/skills/led-level.bak-2/references/.story.md.tmp-" + fsx::temp_host_tag() + "-" + dead + "-7-12345678",
      ".codebuddy/skills/_led/led-level/.SKILL.md.tmp-" + fsx::temp_host_tag() + "-" + dead + "-2-abcdef01",
      ".codebuddy/skills/tavik-content/.SKILL.md.tmp-" + fsx::temp_host_tag() + "-" + dead + "-3-abcdef02",
  };
  const std::vector<std::string> kept = {
      ".AGENTS.md.tmp-1-0-0badf00d",  // process 1 runs
      ".codebuddy/skills/.notes.tmp-" + fsx::temp_host_tag() + "-" + dead + "-mine",
      ".codebuddy/skills/tavik-content/notes.tmp-" + fsx::temp_host_tag() + "-" + dead + "-0-0badf00d",
  };
  for (const fs::path& root : {engine, stage}) {
    SCOPED_TRACE(root.string());
    log::Capture cap;
    for (const auto& rel : left) put(root / rel, "half");
    for (const auto& rel : kept) put(root / rel, "kept");
    auto r = run_qvx({"skill", "sync", root.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& rel : left) EXPECT_FALSE(fs::exists(root / rel)) << rel;
    for (const auto& rel : kept) EXPECT_EQ(slurp(root / rel), "kept") << rel;
  }
}
