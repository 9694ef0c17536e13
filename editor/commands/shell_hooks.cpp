/*
 * Keeps one process-wide set of shell hooks behind a mutex and works out the size of a new game
 * window. Readers get a copy, so a hook is called without the lock held.
 */
#include "editor/commands/shell_hooks.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tavik::commands {

namespace {
std::mutex g_mu;
ShellHooks& hooks() {
  static ShellHooks* h = new ShellHooks;  // read by commands until the very end
  return *h;
}
}  // namespace

void set_shell_hooks(ShellHooks h) {
  std::lock_guard lock(g_mu);
  hooks() = std::move(h);
}

ShellHooks shell_hooks() {
  std::lock_guard lock(g_mu);
  return hooks();
}

std::atomic<bool>& close_guard() {
  static std::atomic<bool> guard{false};
  return guard;
}

SizeLimit game_window_limit(int monitor_width, int monitor_height) {
  return {0.92 * monitor_width, 0.92 * monitor_height};
}

WindowSize game_window_size(std::uint32_t w, std::uint32_t h, SizeLimit limit) {
  const double width = std::max<double>(w, kGameWindowMinWidth);
  const double height = std::max<double>(h, kGameWindowMinHeight);
  // std::fmin takes the other value where one is not a number.
  const double sw = limit.width / std::max<double>(w, 1);
  const double sh = limit.height / std::max<double>(h, 1);
  // Asked for 3840 × 1080 under the default limit of 1766.4 × 993.6, s is min(0.46, 0.92, 1) =
  // 0.46, giving 1766.4 × 496.8.
  double s = std::fmin(std::fmin(sw, sh), 1.0);
  if (std::isnan(s)) s = 1.0;
  return {width * s, height * s};
}

}  // namespace tavik::commands
