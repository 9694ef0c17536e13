#pragma once
// The host side of a play: the listener the player kernel calls on its frame
// thread. It turns every report into events for the front end and the screen
// windows, keeps the shared screen state, limits the rate of frame events and
// writes the playback log lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine/player/player.hpp"

namespace tavik::playback {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The clock the frame-event limits of new listeners use (tests put a clock of
// their own); an empty function restores the monotonic clock. Returns the
// previous one.
Clock set_listener_clock(Clock clock);

class EventListener : public player::PlayerListener {
public:
  EventListener();
  void on_event(player::PlayerEvent event) override;

  // Log-clock milliseconds (elapsed_ms) of the last step report; 0 before one.
  std::uint64_t last_step_ms() const { return last_step_ms_->load(std::memory_order_relaxed); }
  std::shared_ptr<std::atomic<std::uint64_t>> last_step_cell() const { return last_step_ms_; }

private:
  void on_frame(const player::event::Frame& e);
  void on_step(const player::event::Step& e);
  void on_level(const player::event::LevelChange& e);
  void on_screen(const player::event::Screen& e);

  Clock clock_;
  std::mutex preview_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_preview_;
  std::mutex screen_frame_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_screen_frame_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_step_ms_;
};

}  // namespace tavik::playback
