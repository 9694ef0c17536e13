/*
 * Checks the start-up rules against tables of inputs and expected answers, with most tables aimed
 * at the values on either side of a limit. The instance guard and the "--cdp=" tests touch real
 * process state: they take locks in a temporary folder and change environment variables, and they
 * tidy up after themselves. The port test likewise puts the shared port back. The remaining tests
 * call functions whose answer depends on their arguments alone, so their order does not matter.
 */
#include "editor/shell/start.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tavik::shell {
namespace {

namespace fs = std::filesystem;

// Pins the hash values as literals, because two versions of the program only exclude each other
// while both derive the same name from the same folder. The empty path gives the hash's starting
// value.
TEST(ShellInstanceName, FnvNamesOfKnownPaths) {
  struct Case {
    const char* path;
    const char* hex;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"/home/u/.config/Orvane", "e4107bb3ba057b72"},
      {"/home/u/.config/orvane", "fba7a89fdfca1592"},  // letter case counts
      {"/tmp/a1400", "0d67501e051ec5d2"},              // below 2^60: leading zero kept
  };
  for (const auto& c : cases) {
    // Adds the path to a failure message, since both expectations below share one loop body.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(instance_name(c.path), std::string("Local\\OrvaneEditor-") + c.hex);
    // The same digits must appear in both names, so the lock file stands for the instance name.
    EXPECT_EQ(instance_lock_file(c.path), std::string("OrvaneEditor-") + c.hex + ".lock");
  }
}

TEST(ShellInstanceGuard, SecondGuardRefusedWhileFirstHoldsAndOtherFoldersRunBeside) {
  // The process id in the folder name keeps test runs going on at the same time from locking each
  // other out.
  auto root = fs::temp_directory_path() / ("tavik-guard-" + std::to_string(::getpid()));
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  {
    InstanceGuard first(root / "a");
    ASSERT_EQ(first.state(), InstanceGuard::State::Held);
    // A second guard in the same process is refused too, because flock belongs to the open file
    // description and each guard opens the file for itself. No second process is needed for the
    // test.
    InstanceGuard second(root / "a");
    EXPECT_EQ(second.state(), InstanceGuard::State::AlreadyRunning);
    // The lock file lies in the folder it stands for, so another folder means another file and no
    // conflict.
    InstanceGuard other(root / "b");
    EXPECT_EQ(other.state(), InstanceGuard::State::Held);
  }
  // Released with its holder: the next start gets the guard again.
  InstanceGuard again(root / "a");
  // The lock file is still there from the first round, so this also shows that a leftover file
  // does not block a start.
  EXPECT_EQ(again.state(), InstanceGuard::State::Held);
  // A folder that cannot hold the lock file: no guard, start-up goes on.
  InstanceGuard none(root / "missing" / "deeper");
  // O_CREAT makes the file but not its parent folders, so the open fails and the state keeps its
  // initial value.
  EXPECT_EQ(none.state(), InstanceGuard::State::NoGuard);
  // `again` still has its lock file open here. POSIX lets an open file be unlinked, and the
  // descriptor is closed when the test returns.
  fs::remove_all(root);
}

// Covers trimming, the exact spelling of the prefix and the rule that the first match decides,
// even when it is empty.
TEST(ShellCdpOption, ValuesOfTheFirstMatch) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  } cases[] = {
      {{"tavik-editor", "--cdp=9222"}, "9222"},
      {{"tavik-editor", "--cdp=  9222 "}, "9222"},
      {{"tavik-editor", "--cdp=\u3000abc\t"}, "abc"},  // Unicode white space, any text
      {{"tavik-editor", "--cdp=", "--cdp=9222"}, std::nullopt},
      {{"tavik-editor", "--CDP=9222"}, std::nullopt},
      {{"tavik-editor", "-cdp=9222"}, std::nullopt},
      {{"tavik-editor", "--cdp"}, std::nullopt},
      {{"--cdp=1"}, "1"},  // the program path is searched too
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Prints the second argument on failure, or nothing for lists too short to have one.
    EXPECT_EQ(cdp_value(c.args), c.value) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(ShellCdpOption, SetsVariablesAndWritesTheDevLine) {
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "inherited", 1);
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  // One stream serves both calls. The first must add nothing, so the exact comparison after the
  // second proves that a single line was written.
  std::ostringstream out;
  // An empty value is no error: the call succeeds and the inherited variable must survive.
  ASSERT_TRUE(apply_cdp({"x", "--cdp="}, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "inherited");
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);

  // The spaces around the number must be gone from the log line and from both variables.
  ASSERT_TRUE(apply_cdp({"x", "--cdp=  9222 "}, out));
  EXPECT_EQ(out.str(), "[dev] WebView2 CDP: --remote-debugging-port=9222\n");
  EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"),
               "--remote-debugging-port=9222");
  EXPECT_STREQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), "127.0.0.1:9222");  // loopback only
  ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
}

// A single leading plus and leading zeros are accepted, and the range is 1024 to 65535 inclusive.
// Everything else, spaces and overflowing numbers included, falls back to 2175.
TEST(ShellMcpPort, ValuesOfTheVariable) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 2175}, {"3000", 3000},  {"+3000", 3000},  {"1024", 1024}, {"65535", 65535},
      {"0003000", 3000}, {"1023", 2175}, {"0", 2175},     {"65536", 2175}, {"-3000", 2175},
      {" 3000", 2175}, {"3000 ", 2175},  {"abc", 2175},   {"", 2175},      {"+", 2175},
      {"-", 2175},     {"30a0", 2175},   {"99999999999999999999", 2175},   {"++3000", 2175},
  };
  for (const auto& c : cases) {
    // A null value is replaced by text before it is printed, since streaming a null char pointer
    // is undefined.
    EXPECT_EQ(mcp_port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
  }
  // A value that is set but unusable gets one log line at start; unset or
  // empty is quiet.
  EXPECT_EQ(mcp_port_fallback_note("80"),
            "[stage-mcp] 环境变量 QVX_STAGE_MCP_PORT=80 不是 1024–65535 的端口，改用默认端口 2175");
  // The cast gives the list one element type: a bare nullptr beside string literals would stop the
  // compiler from deducing it.
  for (const char* quiet : {static_cast<const char*>(nullptr), "", "3000", "+2175"})
    EXPECT_EQ(mcp_port_fallback_note(quiet), std::nullopt) << (quiet ? quiet : "(unset)");
}

TEST(ShellMcpPort, AddressFollowsThePort) {
  // The port is shared by the whole process, so the old value is kept and put back at the end.
  auto saved = MCP_PORT.exchange(3000);
  EXPECT_EQ(mcp_url(), "http://127.0.0.1:3000/mcp");
  MCP_PORT.exchange(saved);
}

// Walks each edge of a 1920 by 1080 monitor one pixel at a time: -80 is in and -81 is out, 1919 is
// in and 1920 is out.
TEST(ShellOffScreen, MonitorEdges) {
  std::vector<Monitor> one{{0, 0, 1920, 1080}};
  struct Case {
    long x, y;
    bool on;
  } cases[] = {
      {0, 0, true},          {-80, 0, true},      {-81, 0, false},   {1919, 0, true},
      {1920, 0, false},      {0, -80, true},      {0, -81, false},   {0, 1079, true},
      {0, 1080, false},      {-32000, -32000, false},
  };
  // The (-32000, -32000) case fails on the ±20000 limit before any monitor is looked at.
  for (const auto& c : cases) EXPECT_EQ(on_screen(c.x, c.y, one), c.on) << c.x << "," << c.y;

  // A second monitor to the right takes over its own area.
  std::vector<Monitor> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // x = 1920 is just past the first monitor, so only the second one can accept this point.
  EXPECT_TRUE(on_screen(1920, 1000, two));
  // y = 1024 is below the second monitor's last row, 1023. The first monitor is taller, but its
  // columns end at 1919.
  EXPECT_FALSE(on_screen(1920, 1024, two));
  // No monitors: anything within ±20000.
  EXPECT_TRUE(on_screen(20000, -20000, {}));
  // With no monitors only the outer limit is left, and it is inclusive: 20000 passed above, 20001
  // does not.
  EXPECT_FALSE(on_screen(20001, 0, {}));
  EXPECT_FALSE(on_screen(0, -20001, {}));
  EXPECT_EQ(off_screen_line(-32000, -32000), "[main] 主窗口在屏幕外 (-32000,-32000) → 移回主屏中央");
}

TEST(ShellTray, MenuAndIconActions) {
  EXPECT_EQ(tray_menu_action("open"), TrayAction::ShowMain);
  EXPECT_EQ(tray_menu_action("quit"), TrayAction::Quit);
  EXPECT_EQ(tray_menu_action("addr"), TrayAction::None);
  // Item ids are compared with their letter case, so "Quit" is an unknown item and does nothing.
  EXPECT_EQ(tray_menu_action("Quit"), TrayAction::None);
  EXPECT_EQ(tray_icon_action(IconEvent::Click, Button::Left, true), TrayAction::ShowMain);
  // The press half of a left click must do nothing, or one click would act twice.
  EXPECT_EQ(tray_icon_action(IconEvent::Click, Button::Left, false), TrayAction::None);
  EXPECT_EQ(tray_icon_action(IconEvent::Click, Button::Right, true), TrayAction::None);
  EXPECT_EQ(tray_icon_action(IconEvent::Click, Button::Middle, true), TrayAction::None);
  EXPECT_EQ(tray_icon_action(IconEvent::DoubleClick, Button::Left, true), TrayAction::None);
  EXPECT_EQ(tray_icon_action(IconEvent::Enter, Button::Left, true), TrayAction::None);
}

TEST(ShellClose, MainWindowHidesOrAsksScreensCloseNormally) {
  // The two-argument calls rely on the default that the tray is shown.
  EXPECT_EQ(close_action("main", false), CloseAction::Hide);
  EXPECT_EQ(close_action("main", true), CloseAction::EmitCloseRequested);
  EXPECT_EQ(close_action("Main", false), CloseAction::Allow);
  EXPECT_EQ(close_action("screen_a", true), CloseAction::Allow);
  // Without a tray the window could not be brought back once hidden.
  EXPECT_EQ(close_action("main", false, false), CloseAction::Minimise);
  // The guard wins over a missing tray: the page is asked first and the window is not minimised.
  EXPECT_EQ(close_action("main", true, false), CloseAction::EmitCloseRequested);
  EXPECT_EQ(close_action("screen_a", false, false), CloseAction::Allow);
}

// Pairs granted operations with near misses from the same areas, such as dialog|open against
// dialog|save, to show that a grant covers one operation and not its whole area.
TEST(ShellPermissions, OneGrantOwnOriginOnly) {
  struct Case {
    const char* name;
    bool own;
    bool allowed;
  } cases[] = {
      {"qvx_app_info", true, true},  // own commands are not filtered here
      {"plugin:window|close", true, true},
      {"plugin:window|start_dragging", true, true},
      {"plugin:dialog|open", true, true},
      {"plugin:tray|new", true, true},
      {"plugin:app|shell_version", true, true},
      {"plugin:window|close", false, false},  // remote pages receive nothing
      {"plugin:shell|execute", true, false},
      {"plugin:shell|spawn", true, false},
      {"plugin:shell|open", true, false},
      {"plugin:updater|check", true, false},
      {"plugin:updater|download_and_install", true, false},
      {"plugin:autostart|enable", true, false},
      {"plugin:autostart|is_enabled", true, false},
      {"plugin:process|exit", true, false},
      {"plugin:app|app_hide", true, false},
      {"plugin:dialog|message", true, false},
      {"plugin:dialog|ask", true, false},
      {"plugin:dialog|confirm", true, false},
      {"plugin:dialog|save", true, false},
      {"plugin:window|create", true, false},
      {"plugin:window|set_size", true, false},
      {"plugin:window|close ", true, false},
      {"plugin:", true, false},
  };
  // The last two table rows test exact matching: a trailing space and an empty operation name are
  // both refused.
  for (const auto& c : cases) EXPECT_EQ(call_allowed(c.name, c.own), c.allowed) << c.name;
  EXPECT_EQ(acl_refusal("plugin:dialog|save"), "Command plugin:dialog|save not allowed by ACL");
}

// The refused addresses contain the origin's text but continue it with other characters, or do not
// begin with it.
TEST(ShellPermissions, AppOrigin) {
  EXPECT_TRUE(is_app_origin("tavik://app/index.html"));
  EXPECT_TRUE(is_app_origin("tavik://app"));
  EXPECT_FALSE(is_app_origin("tavik://app.evil/index.html"));
  EXPECT_FALSE(is_app_origin("tavik://apps/index.html"));
  EXPECT_FALSE(is_app_origin("http://127.0.0.1:2176/"));
  EXPECT_FALSE(is_app_origin("https://tavik://app/"));
  EXPECT_FALSE(is_app_origin(""));
}

TEST(ShellPermissions, WindowPagesAreJudgedByTheirSchemeAndPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"selftest.html?next=http://x/", "selftest.html?next=http://x/"},
      {"index.html#https://x", "index.html#https://x"},
      {"/sub/page.html", "/sub/page.html"},
      {"a:b/c.html", std::nullopt},  // "a:" is a scheme
      {"./a:b.html", "./a:b.html"},
      {"tavik://app/second.html?u=https://x", "/second.html?u=https://x"},
      {"tavik://app", ""},
      {"https://example.com/?tavik://app/", std::nullopt},
      {"tavik://app.evil/x.html", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& [url, page] : cases) EXPECT_EQ(app_page_path(url), page) << url;
}

}  // namespace
}  // namespace tavik::shell
