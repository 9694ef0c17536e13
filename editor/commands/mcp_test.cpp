/*
 * Runs the MCP information and start-at-login commands through call() and compares the reply text.
 * The information tests swap the process-wide port and running flag for known values and put them
 * back before asserting. The autostart tests point XDG_CONFIG_HOME at a temporary folder first, so
 * the entry they create, alter and delete is not the one of the user running them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "editor/commands/dispatch.hpp"
#include "editor/mcp/autostart.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::commands {
namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a temporary folder for the life of a test.
class ScopedConfigHome {
public:
  ScopedConfigHome() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", tmp_.path().c_str(), 1);
  }
  ~ScopedConfigHome() {
    // An empty optional means the variable was not set at all, so it is removed again instead of
    // being left as an empty string.
    if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  const fs::path& path() const { return tmp_.path(); }

private:
  stage_project::testing::TempDir tmp_;
  std::optional<std::string> old_;
};

TEST(McpCommands, InfoShowsTheConfiguredPortWhileNotListening) {
  const auto saved = stage_mcp::MCP_PORT.exchange(3999);
  const bool was_running = stage_mcp::MCP_RUNNING.exchange(false);
  Answer a = call("mcp_info");
  // Restored before the first ASSERT, which returns from the test on failure and would leave port
  // 3999 to later tests.
  stage_mcp::MCP_PORT.exchange(saved);
  stage_mcp::MCP_RUNNING.exchange(was_running);
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.data;
  // Compared as text, so the key order counts too: url comes first here, while the stage variant
  // sorts its keys and ends with url.
  EXPECT_EQ(a.data,
            R"({"url":"http://127.0.0.1:3999/mcp","port":3999,"running":false,"tools":["stage_open_project",)"
            R"("stage_status","stage_list_content","stage_read_file","stage_write_file","stage_validate",)"
            R"("stage_publish","stage_preview_info","stage_preview_control","stage_inject","stage_screenshot"]})");
}

TEST(McpCommands, StageInfoHasItsKeysSortedAndTheNote) {
  const auto saved = stage_mcp::MCP_PORT.exchange(3998);
  // Setting the flag is enough for "running":true in the reply; the test starts no server.
  const bool was_running = stage_mcp::MCP_RUNNING.exchange(true);
  Answer a = call("qvx_stage_mcp_info");
  stage_mcp::MCP_PORT.exchange(saved);
  stage_mcp::MCP_RUNNING.exchange(was_running);
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.data;
  EXPECT_EQ(a.data,
            R"({"note":"Tavik内容工程 MCP：状态 / 读写 / 校验 / 发布；2174 是 LED 遗留，不要混用","port":3998,)"
            R"("running":true,"tools":["stage_open_project","stage_status","stage_list_content","stage_read_file",)"
            R"("stage_write_file","stage_validate","stage_publish","stage_preview_info","stage_preview_control",)"
            R"("stage_inject","stage_screenshot"],"url":"http://127.0.0.1:3998/mcp"})");
}

TEST(McpCommands, StartAtLoginThroughTheAutostartEntry) {
  ScopedConfigHome home;
  const fs::path entry = home.path() / "autostart" / "tavik-editor.desktop";
  // The configuration folder is new, so a missing entry must read as off and not as an error.
  EXPECT_EQ(call("autostart_enabled").data, "false");
  EXPECT_EQ(call("set_autostart", R"({"on":true})").data, "true");
  EXPECT_EQ(call("set_autostart", R"({"on":true})").data, "true");  // twice in a row
  ASSERT_TRUE(fs::exists(entry));
  const std::string text = stage_project::testing::slurp(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The newlines on both sides make the match a whole line, with the program path in quotes.
  EXPECT_NE(text.find("\nExec=\"" + autostart::program_path().string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(call("autostart_enabled").data, "true");
  // An entry the desktop has hidden does not count.
  stage_project::testing::put(entry, text + "Hidden=true\n");
  // The file still exists at this point, so its presence alone does not mean enabled.
  EXPECT_EQ(call("autostart_enabled").data, "false");
  EXPECT_EQ(call("set_autostart", R"({"on":false})").data, "false");
  EXPECT_FALSE(fs::exists(entry));
  // Disabling with no entry left succeeds as well, so both directions can be repeated.
  EXPECT_EQ(call("set_autostart", R"({"on":false})").data, "false");
  // A missing `on` is an error and does not default to false.
  EXPECT_FALSE(call("set_autostart", "{}").ok());
}

TEST(McpCommands, StartAtLoginFailures) {
  ScopedConfigHome home;
  // The autostart folder is a file: nothing can be written or read there.
  stage_project::testing::put(home.path() / "autostart", "not a folder");
  Answer on = call("set_autostart", R"({"on":true})");
  EXPECT_FALSE(on.ok());
  EXPECT_TRUE(on.data.starts_with("设置开机自启失败：")) << on.data;
  // The same broken folder that makes set_autostart fail gives a plain false here.
  EXPECT_EQ(call("autostart_enabled").data, "false");
  // The entry is a folder: it cannot be read.
  fs::remove(home.path() / "autostart");
  // The plain file had to go first, because create_directories now needs "autostart" as a parent
  // folder.
  fs::create_directories(home.path() / "autostart" / "tavik-editor.desktop");
  EXPECT_EQ(call("autostart_enabled").data, "false");
}

}  // namespace
}  // namespace tavik::commands
