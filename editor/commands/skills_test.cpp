/*
 * Runs the skill and AI-tool commands by name and compares their JSON replies and error messages
 * with what lands on disk. Each test starts from its own stage folder, into which SetUp puts a
 * minimal project.json. Calls within a test build on each other and must keep their order: the
 * forced sync, for instance, needs the edited file left by the step before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "editor/commands/dispatch.hpp"
#include "editor/commands/test_calls.hpp"
#include "editor/mcp/ai_tools_test_util.hpp"
#include "editor/mcp/skills.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/test_util.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;
using stage_project::testing::put;
using stage_project::testing::slurp;
namespace fs = std::filesystem;

class SkillCommands : public ::testing::Test, protected testing::Calls {
protected:
  void SetUp() override {
    root_ = env_.root() / "stage";
    put(root_ / "project.json", R"({"name":"s"})");
  }

  fs::path skill(std::string_view rel) const { return stage_project::content_skill_dir(root_) / rel; }

  lib::testing::WorkspaceEnv env_;
  fs::path root_;
};

TEST_F(SkillCommands, SyncInstallsThenOnlyRefreshesSettingsUntilForced) {
  // A stage without the skill pack is no error: the version is null until the first sync.
  EXPECT_EQ(ok("qvx_skill_info", {{"dir", root_.string()}})["installed"], nullptr);

  json info = ok("qvx_skill_sync", {{"dir", root_.string()}});
  EXPECT_EQ(info["installed"], "1.9.0");
  EXPECT_EQ(info["consistent"], true);
  EXPECT_EQ(info["hasBackup"], false);
  EXPECT_EQ(info["dir"], (root_ / ".codebuddy/skills/tavik-content").string());
  for (const char* rel : {".codebuddy/mcp.json", ".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json"}) {
    EXPECT_TRUE(fs::exists(root_ / rel)) << rel;
  }

  // Same version: skill files stay as edited, a deleted settings file returns.
  put(skill("SKILL.md"), "edited");
  fs::remove(root_ / ".mcp.json");
  // A null force reads as an empty optional and so counts as false.
  info = ok("qvx_skill_sync", {{"dir", root_.string()}, {"force", nullptr}});
  EXPECT_EQ(slurp(skill("SKILL.md")), "edited");
  EXPECT_TRUE(fs::exists(root_ / ".mcp.json"));
  EXPECT_EQ(info["hasBackup"], false);

  // Forcing keeps the edited pack as tavik-content.bak and installs the shipped text in its place,
  // so both can be read afterwards.
  info = ok("qvx_skill_sync", {{"dir", root_.string()}, {"force", true}});
  EXPECT_EQ(info["hasBackup"], true);
  EXPECT_EQ(slurp(skill("SKILL.md")), stage_project::skill_files()[0].text);
  EXPECT_EQ(slurp(root_ / ".codebuddy/skills/tavik-content.bak/SKILL.md"), "edited");
  EXPECT_EQ(ok("qvx_skill_info", {{"dir", root_.string()}}), info);
}

TEST_F(SkillCommands, SettingsFailuresOnlyWarnAndFolderErrorsFail) {
  // A plain file named .vscode stops the settings folder from being made, so write_mcp_configs
  // throws when the pack is already installed; the command catches that Error and still replies.
  put(root_ / ".vscode", "a file where the folder goes");
  ::testing::internal::CaptureStderr();
  json info = ok("qvx_skill_sync", {{"dir", root_.string()}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info["installed"], "1.9.0");
  EXPECT_NE(err.find("[mcp] ⚠ 写工程 MCP 配置失败（忽略）："), std::string::npos) << err;

  const std::string gone = (env_.root() / "gone").string();
  // The folder is resolved outside the try block, so this error reaches the caller.
  EXPECT_EQ(fails("qvx_skill_sync", {{"dir", gone}}), "目录不存在：" + gone);
  EXPECT_EQ(fails("qvx_skill_info", {{"dir", gone}}), "目录不存在：" + gone);
  EXPECT_EQ(fails("qvx_skill_sync", {{"dir", root_.string()}, {"force", "yes"}}),
            "invalid args `force` for command `qvx_skill_sync`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(SkillCommands, ChooseAndOpenAnAiTool) {
  stage_project::mcp_testing::Launchers l(env_.root());
  // Only cursor gets a launcher, so opening with the default codebuddy has to fail.
  l.add("bin", "cursor");
  l.set_path({"bin"});

  json state = ok("qvx_ai_tool_get", json::object());
  EXPECT_EQ(state["config"], (json{{"command", ""}, {"id", "codebuddy"}}));
  EXPECT_EQ(state["path"], (env_.app_dir() / "ai-tool.json").string());
  EXPECT_EQ(state["presets"].size(), 5u);
  EXPECT_EQ(fails("qvx_open_in_ai_tool", {{"dir", root_.string()}}),
            "没找到 codebuddy 的启动命令：请确认已安装，或在「AI 工具」里改成自定义命令");

  EXPECT_EQ(fails("qvx_ai_tool_set", {{"id", "Cursor"}}), "不认识的 AI 工具：Cursor");
  state = ok("qvx_ai_tool_set", {{"id", "cursor"}, {"command", " my-cursor "}});
  EXPECT_EQ(state["config"], (json{{"command", "my-cursor"}, {"id", "cursor"}}));
  EXPECT_EQ(ok("qvx_ai_tool_get", json::object()), state);

  // The saved my-cursor has no launcher in bin, yet the launch still reaches cursor, with the
  // project folder passed to it.
  EXPECT_EQ(ok("qvx_open_in_ai_tool", {{"dir", root_.string()}}), nullptr);
  EXPECT_EQ(l.wait_args("bin", "cursor"), root_.string() + "\n");
}

}  // namespace
}  // namespace tavik::commands
