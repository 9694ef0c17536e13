#pragma once
// The screen windows live in the shell. The playback host and the screen
// commands reach them through these hooks, which the shell installs at
// start-up; without a shell (tests, headless runs) they do nothing.
#include <functional>

namespace tavik::playback {

struct ScreenWindowHooks {
  std::function<void()> layout;  // arrange the venue's screen windows
  std::function<int()> reload;   // send "screen-reload"; number of open screen windows
  std::function<void()> hide;    // hide the screen windows "screen_1" to "screen_4" that exist
};

void set_screen_window_hooks(ScreenWindowHooks hooks);

void layout_screen_windows();
int reload_screen_windows();
void hide_screen_windows();

}  // namespace tavik::playback
