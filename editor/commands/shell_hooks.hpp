#pragma once
// What the commands need of the application shell, which sits above them:
// the shell installs these hooks at start-up; without a shell (tests,
// headless runs) quitting does nothing and no game window can be made.
// Also the close guard, which the main window's close handler reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavik::commands {

// The application's identity.
inline constexpr std::string_view kAppIdentifier = "com.qmdr.orvane.editor";
inline constexpr std::string_view kAppProduct = "Tavik · 互动影像设计器";

struct GameWindowRequest {
  std::string url;  // a checked local preview address, serialised
  std::string title;
  std::uint32_t width = 0;  // as asked by the front end
  std::uint32_t height = 0;
};

struct ShellHooks {
  // Ends the event loop; the process exits with code 0.
  std::function<void()> quit;
  // Shows the request in the game window (made when missing); throws Error
  // with the complete message ("创建游戏窗口失败：{}" or the window system's
  // text for a failed navigation).
  std::function<void(const GameWindowRequest&)> open_game_window;
};
void set_shell_hooks(ShellHooks hooks);
ShellHooks shell_hooks();

// Set by qvx_set_close_guard (false at start): while true, closing the main
// window sends "qvx-close-requested" instead of hiding it.
std::atomic<bool>& close_guard();

// ---- the game window ----
inline constexpr std::string_view kGameWindowLabel = "game-preview";
inline constexpr std::uint32_t kGameWindowMinWidth = 320;
inline constexpr std::uint32_t kGameWindowMinHeight = 240;

struct SizeLimit {
  double width = 0.92 * 1920;  // without a known monitor
  double height = 0.92 * 1080;
};
// 0.92 times the monitor's size in physical pixels.
SizeLimit game_window_limit(int monitor_width, int monitor_height);

struct WindowSize {
  double width = 0;
  double height = 0;
};
// The inner size of a new game window asked for w × h: at least 320 × 240,
// scaled down (never up) so that the asked size fits the limit.
WindowSize game_window_size(std::uint32_t w, std::uint32_t h, SizeLimit limit);

}  // namespace tavik::commands
