#pragma once
// The editor process's own small rules: the single-instance name and lock, the
// "--cdp=" option, the MCP port, the off-screen rule, the tray and close
// decisions, and the front end's permission check. No GTK here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include "editor/commands/shell_hooks.hpp"
#include "editor/mcp/state.hpp"
#include "engine/app/cmd/version.hpp"

namespace tavik::shell {

// Identity of the program.
inline constexpr std::string_view kProductName = "Orvane";
inline constexpr std::string_view kVersion = cmd::kProductVersion;
inline constexpr std::string_view kIdentifier = commands::kAppIdentifier;
inline constexpr std::string_view kWindowTitle = "Tavik·互动影像设计器";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kCloseRequested = "qvx-close-requested";
inline constexpr std::string_view kAlreadyRunning =
    "Tavik已经在运行。\n\n请从任务栏或托盘打开现有窗口，不要重复启动。";

// 64-bit FNV-1a over the bytes as they are.
std::uint64_t fnv1a64(std::string_view bytes);
// "Local\OrvaneEditor-" and the 16 lower-case hex digits of the folder's hash.
std::string instance_name(const std::filesystem::path& app_data);
// The lock file that stands for that name: "OrvaneEditor-<hex>.lock".
std::string instance_lock_file(const std::filesystem::path& app_data);

// The single-instance guard: an exclusive flock on the lock file in the
// application-data folder, held (never released) while the object lives.
class InstanceGuard {
public:
  enum class State { Held, AlreadyRunning, NoGuard };
  explicit InstanceGuard(const std::filesystem::path& app_data);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  State state() const { return state_; }

private:
  int fd_ = -1;
  State state_ = State::NoGuard;
};

// The first argument starting with "--cdp=" ends the search; its rest,
// trimmed of Unicode white space, is the value; empty means none.
std::optional<std::string> cdp_value(const std::vector<std::string>& args);
// Acts on the option: sets WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS and the web
// inspector server (127.0.0.1 only) and writes the "[dev]" line to `out`.
// Returns false when the environment could not be set.
bool apply_cdp(const std::vector<std::string>& args, std::ostream& out);

// The MCP port rule (editor/mcp/state.hpp), shared with the command-line tool.
using stage_mcp::configured_mcp_port;
using stage_mcp::mcp_port_fallback_note;
using stage_mcp::mcp_port_from;
inline constexpr std::uint16_t kDefaultMcpPort = stage_mcp::kDefaultPort;

// The MCP server's port and state, and its address.
using stage_mcp::MCP_PORT;
using stage_mcp::MCP_RUNNING;
using stage_mcp::mcp_url;

// The close guard (commands::close_guard()) is set by qvx_set_close_guard
// and read by the main window's close handler.

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
};
// True when the window's top-left corner (x, y) counts as on screen.
bool on_screen(long x, long y, const std::vector<Monitor>& monitors);
// The line written when a window is moved back.
std::string off_screen_line(long x, long y);

enum class TrayAction { None, ShowMain, Quit };
TrayAction tray_menu_action(std::string_view item_id);
enum class IconEvent { Click, DoubleClick, Enter, Move, Leave };
enum class Button { Left, Right, Middle };
TrayAction tray_icon_action(IconEvent kind, Button button, bool button_up);

enum class CloseAction { Allow, Hide, Minimise, EmitCloseRequested };
// What a close request of window `label` does, given the close guard and
// whether the tray can be seen (without a tray a hidden main window could not
// be brought back, so it is minimised instead).
CloseAction close_action(std::string_view label, bool guard, bool tray_shown = true);

// The permission check of a front-end call. Names not starting with
// "plugin:" are the system's own commands and are always let through.
bool call_allowed(std::string_view name, bool own_origin);
// The granted operations ("area|operation"), the one permission table.
std::span<const std::string_view> granted_operations();
// "Command {name} not allowed by ACL"
std::string acl_refusal(std::string_view name);

// The app's own origin and whether a page address belongs to it.
inline constexpr std::string_view kAppScheme = "tavik";
inline constexpr std::string_view kAppOrigin = "tavik://app";
bool is_app_origin(std::string_view uri);
// The page of the app's own files that a window address names: an address of
// the app's origin, or one without a scheme (its query may hold any text,
// such as "selftest.html?next=http://x/"). Nothing for an address with
// another scheme or origin.
std::optional<std::string> app_page_path(std::string_view url);

}  // namespace tavik::shell
