/*
 * Keeps one process-wide set of window callbacks and forwards calls to it. A call copies its
 * function under the mutex and runs the copy after unlocking, so a callback may itself use these
 * functions without deadlock. An empty hook is skipped.
 */
#include "editor/playback/windows.hpp"

#include <mutex>

namespace tavik::playback {
namespace {
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ScreenWindowHooks& hooks() {
  static ScreenWindowHooks h;
  return h;
}
}  // namespace

void set_screen_window_hooks(ScreenWindowHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

void layout_screen_windows() {
  std::function<void()> f;
  {
    std::lock_guard lock(hooks_mutex());
    f = hooks().layout;
  }
  if (f) f();
}

int reload_screen_windows() {
  std::function<int()> f;
  {
    std::lock_guard lock(hooks_mutex());
    f = hooks().reload;
  }
  return f ? f() : 0;
}

void hide_screen_windows() {
  std::function<void()> f;
  {
    std::lock_guard lock(hooks_mutex());
    f = hooks().hide;
  }
  if (f) f();
}

}  // namespace tavik::playback
