#pragma once
// What the front end does to a running play: stop its kernel, and feed steps
// into a simulation.
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::playback {

// Stops the frame thread of the kernel in the slot (waiting up to 3 s) and
// hides the screen windows; the kernel stays in the slot for its session to
// take. Returns "当前没有在播放" or "已停止（第 {} 帧，耗时 {}ms）"; throws
// Error "帧线程异常退出（panic）" or the time-out text.
std::string stop_play();

struct InjectedStep {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool pressed = false;
};

// Queues one batch of steps into the simulation in the slot, due at once.
// Throws Error "没有在仿真：先点「仿真试玩」", the live-play refusal or
// "注入输入未初始化（内部错误）". An empty list queues nothing.
void inject_steps(const std::vector<InjectedStep>& cells);

}  // namespace tavik::playback
