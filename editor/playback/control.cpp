/*
 * Stops the play held in the shared kernel slot and feeds simulated steps into it. Both functions
 * take the slot's mutex first and keep it to the end, so the kernel cannot be swapped while they
 * use it. Stopping leaves the kernel in the slot.
 */
#include "editor/playback/control.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "common/error.hpp"
#include "common/log.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/windows.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/status.hpp"

namespace tavik::playback {

std::string stop_play() {
  // Taken before the lock, so the time in the reply includes any wait for the slot.
  const auto started = std::chrono::steady_clock::now();
  auto& slot = kernel_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.kernel) {
    log::info(fmt::format("play +{}ms", elapsed_ms()), "play_stop：全局槽为空，没有在播放");
    return "当前没有在播放";
  }
  player::PlayerCore& core = *slot.kernel;
  try {
    player::stop(core, 3000);
  } catch (const std::exception& e) {
    // Logs where the frame thread stood, then rethrows; the screen windows stay as they are,
    // because hiding them comes only after a successful stop.
    const player::PlayerSnapshot snap = player::snapshot(core);
    log::warn("play", fmt::format("停止失败：{} | state={} 帧={} 阶段={} 线程存活={}", error_text(e),
                                  player::state_name(snap.state), snap.frame, player::stage_name(snap.stage),
                                  snap.thread_alive));
    throw;
  }
  hide_screen_windows();
  const player::PlayerSnapshot snap = player::snapshot(core);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::string reply = fmt::format("已停止（第 {} 帧，耗时 {}ms）", snap.frame, ms);
  log::info(fmt::format("play +{}ms", elapsed_ms()), fmt::format("play_stop：{}", reply));
  return reply;
}

void inject_steps(const std::vector<InjectedStep>& cells) {
  auto& slot = kernel_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.kernel) throw Error("没有在仿真：先点「仿真试玩」");
  const player::PlayerCore& core = *slot.kernel;
  if (!core.config().injected_input)
    throw Error(fmt::format("当前输入源是 {}，不接受注入：真机调试只能由真实踩踏包驱动", "udp"));
  if (!core.injection()) throw Error("注入输入未初始化（内部错误）");
  // Comes after the checks, so even an empty list throws when no simulation can take steps.
  if (cells.empty()) return;
  std::vector<player::InjectedCell> batch;
  batch.reserve(cells.size());
  for (const auto& c : cells)
    batch.push_back(player::InjectedCell{static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y), c.pressed});
  // Due at once: the frame loop applies it at its next judging step, in
  // arrival order with the other batches due at once.
  core.injection()->push(0, std::move(batch));
}

}  // namespace tavik::playback
