/*
 * Pure decision rules and a few process-level effects the editor needs at start-up and while its
 * windows run. The data folder's path is hashed into the instance names, and the guard turns the
 * lock file into a state that lasts as long as the guard object. The tray, close, screen-position
 * and permission rules keep no state, so the caller passes in what they need and carries out the
 * answer. Page addresses and plugin calls are judged by string comparison alone.
 */
#include "editor/shell/start.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace tavik::shell {


// Each byte is XORed in before the multiplication, and the unsigned product wraps modulo 2^64,
// which the hash relies on. Empty input returns the starting value, cbf29ce484222325.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned loop variable keeps bytes above 0x7f from being sign-extended, which would change
  // the hash of non-ASCII paths.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {
std::string hex16(std::uint64_t v) {
  // Sixteen digits and the terminating null. The zero padding in the format keeps the length
  // fixed, so a small hash such as 0d67501e051ec5d2 keeps its first digit.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

// The path text is hashed as given, without normalising it, so two spellings of one folder,
// differing in letter case or a trailing slash, give two names.
std::string instance_name(const std::filesystem::path& app_data) {
  return "Local\\OrvaneEditor-" + hex16(fnv1a64(app_data.string()));
}

std::string instance_lock_file(const std::filesystem::path& app_data) {
  return "OrvaneEditor-" + hex16(fnv1a64(app_data.string())) + ".lock";
}

InstanceGuard::InstanceGuard(const std::filesystem::path& app_data) {
  auto file = app_data / instance_lock_file(app_data);
  // O_CLOEXEC keeps the descriptor out of programs started by exec. An inherited copy would share
  // the lock and hold it after this process had ended.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;  // no guard, silently
  // LOCK_NB makes a second start return at once instead of waiting for the first to quit. Any
  // error other than EWOULDBLOCK leaves the state at NoGuard.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::Held;
  } else if (errno == EWOULDBLOCK) {
    state_ = State::AlreadyRunning;
  }
}

InstanceGuard::~InstanceGuard() {
  // Closing the descriptor drops the lock. The file stays on disk, which does no harm because the
  // lock counts and not the file's presence.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> cdp_value(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "--cdp=";
  for (const auto& a : args) {
    if (std::string_view(a).starts_with(prefix)) {
      auto v = text::trim(std::string_view(a).substr(prefix.size()));
      // An empty first match ends the search, so "--cdp=" followed by "--cdp=9222" gives no value.
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

bool apply_cdp(const std::vector<std::string>& args, std::ostream& out) {
  auto v = cdp_value(args);
  // Without the option this counts as success, and the environment and `out` stay untouched.
  if (!v) return true;
  std::string flag = "--remote-debugging-port=" + *v;
  // The last argument, 1, replaces an inherited value. setenv changes the whole process, so call
  // this before other threads read the environment.
  if (::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", flag.c_str(), 1) != 0) return false;
  // WebKitGTK's counterpart: the inspector server, on the loopback only.
  std::string server = "127.0.0.1:" + *v;
  if (::setenv("WEBKIT_INSPECTOR_SERVER", server.c_str(), 1) != 0) return false;
  out << "[dev] WebView2 CDP: " << flag << "\n" << std::flush;
  return true;
}

bool on_screen(long x, long y, const std::vector<Monitor>& monitors) {
  // This outer limit comes before the monitor list, so it also holds when no monitors are known.
  // Exactly 20000 still passes.
  if (x > 20000 || x < -20000 || y > 20000 || y < -20000) return false;
  if (monitors.empty()) return true;
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    // The left and top edges allow 80 pixels of overhang, while the right and bottom edges are
    // exclusive. On a 1920 wide monitor at 0, x may run from -80 to 1919.
    return long(m.x) - 80 <= x && x < long(m.x) + m.width && long(m.y) - 80 <= y &&
           y < long(m.y) + m.height;
  });
}

std::string off_screen_line(long x, long y) {
  return "[main] 主窗口在屏幕外 (" + std::to_string(x) + "," + std::to_string(y) +
         ") → 移回主屏中央";
}

TrayAction tray_menu_action(std::string_view id) {
  if (id == "open") return TrayAction::ShowMain;
  if (id == "quit") return TrayAction::Quit;
  return TrayAction::None;
}

TrayAction tray_icon_action(IconEvent kind, Button button, bool button_up) {
  // Acting on the release only makes one click, which has a press and a release, show the window
  // once.
  return kind == IconEvent::Click && button == Button::Left && button_up ? TrayAction::ShowMain
                                                                         : TrayAction::None;
}

CloseAction close_action(std::string_view label, bool guard, bool tray_shown) {
  if (label != kMainLabel) return CloseAction::Allow;
  // The guard is asked before the tray, so a guarded main window emits the request whether or not
  // the tray is shown.
  if (guard) return CloseAction::EmitCloseRequested;
  return tray_shown ? CloseAction::Hide : CloseAction::Minimise;
}

namespace {
// The one grant: every window, own origin only, no scopes, no denials.
constexpr std::string_view kGranted[] = {
    // application
    "app|name", "app|version", "app|identifier", "app|shell_version", "app|bundle_type",
    "app|supports_multiple_windows", "app|register_listener", "app|remove_listener",
    // events
    "event|listen", "event|unlisten", "event|emit", "event|emit_to",
    // window
    "window|get_all_windows", "window|scale_factor", "window|inner_position",
    "window|outer_position", "window|inner_size", "window|outer_size", "window|current_monitor",
    "window|primary_monitor", "window|monitor_from_point", "window|available_monitors",
    "window|cursor_position", "window|title", "window|theme", "window|activity_name",
    "window|scene_identifier", "window|is_fullscreen", "window|is_minimized",
    "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible",
    "window|is_enabled", "window|is_always_on_top", "window|internal_toggle_maximize",
    "window|set_title", "window|start_dragging", "window|minimize", "window|toggle_maximize",
    "window|close",
    // web view
    "webview|get_all_webviews", "webview|webview_position", "webview|webview_size",
    "webview|internal_toggle_devtools", "webview|create_webview_window",
    // menu
    "menu|new", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at",
    "menu|items", "menu|get", "menu|popup", "menu|create_default", "menu|set_as_app_menu",
    "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp",
    "menu|set_as_help_menu_for_nsapp", "menu|text", "menu|set_text", "menu|is_enabled",
    "menu|set_enabled", "menu|is_checked", "menu|set_checked", "menu|set_accelerator",
    "menu|set_icon",
    // tray
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon",
    "tray|set_icon_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    // path
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname",
    "path|extname", "path|basename", "path|is_absolute",
    // image
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    // resources
    "resources|close",
    // dialogs
    "dialog|open",
};
}  // namespace

std::span<const std::string_view> granted_operations() { return kGranted; }

bool call_allowed(std::string_view name, bool own_origin) {
  constexpr std::string_view plugin = "plugin:";
  if (!name.starts_with(plugin)) return true;
  // A foreign origin is refused before the table is read, so even a granted operation fails there.
  if (!own_origin) return false;
  auto op = name.substr(plugin.size());
  // The match is exact: "window|close " with a trailing space is refused, and so is the empty rest
  // of a bare "plugin:".
  return std::find(std::begin(kGranted), std::end(kGranted), op) != std::end(kGranted);
}

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool is_app_origin(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

std::optional<std::string> app_page_path(std::string_view url) {
  // A scheme is letters, digits, "+", "-" and "." after a letter, ended by
  // ":" before any "/", "?" or "#".
  const auto end = url.find_first_of(":/?#");
  const bool has_scheme = end != std::string_view::npos && end > 0 && url[end] == ':' &&
                          std::isalpha(static_cast<unsigned char>(url[0])) &&
                          std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](char ch) {
                            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' ||
                                   ch == '.';
                          });
  if (!has_scheme) return std::string(url);
  if (!is_app_origin(url)) return std::nullopt;
  return std::string(url.substr(kAppOrigin.size()));
}

}  // namespace tavik::shell
