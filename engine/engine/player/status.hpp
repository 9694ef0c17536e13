#pragma once
// The kernel's shared status block, the injection queue and the frame-thread
// handle. Shared between the kernel, its frame thread and snapshots.
#include "engine/engine/player/player.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::player {

inline constexpr std::size_t kMaxTraces = 20;
inline constexpr std::size_t kMaxPresses = 60;

// Counters and small values are relaxed atomics read without a lock; the four
// text or list fields each have their own mutex, never held two at a time.
struct PlayerStatus {
  mutable std::mutex level_name_mu;
  std::string level_name;
  mutable std::mutex error_mu;
  std::optional<std::string> error;
  mutable std::mutex traces_mu;
  std::deque<JudgeTrace> traces;
  mutable std::mutex presses_mu;
  std::deque<PressRecord> presses;

  std::atomic<std::uint64_t> frame{0};
  std::atomic<std::uint64_t> current_level{0};
  std::atomic<std::uint64_t> level_count{0};
  std::atomic<std::uint64_t> rx_packets{0};
  std::atomic<std::uint64_t> rx_dropped{0};
  std::atomic<std::uint64_t> injected_packets{0};
  std::atomic<std::uint64_t> hit{0}, window{0}, empty{0}, dead{0};
  std::atomic<std::uint64_t> level_frame{0};
  std::atomic<std::uint64_t> level_frames{0};
  std::atomic<std::int32_t> score{0};
  std::atomic<std::uint32_t> grid_width{0}, grid_height{0};
  std::atomic<std::uint32_t> clearable{0}, cleared{0};
  std::atomic<std::int32_t> lives{0}, max_lives{0};
  std::atomic<std::uint32_t> sfx_playing{0};
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> stage{0};
  std::atomic<std::uint8_t> stop_requested{0};

  void set_state(PlayerState s) { state.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
  PlayerState get_state() const {
    auto v = state.load(std::memory_order_relaxed);
    return v <= 4 ? static_cast<PlayerState>(v) : PlayerState::Idle;
  }
  void set_stage(PlayerStage s) { stage.store(static_cast<std::uint8_t>(s), std::memory_order_relaxed); }
  bool stop_is_requested() const { return stop_requested.load(std::memory_order_relaxed) != 0; }
  void set_error(std::optional<std::string> text) {
    std::lock_guard lk(error_mu);
    error = std::move(text);
  }
};

// One cell of the grid and its pressed flag.
struct InjectedCell {
  std::int32_t x = 0, y = 0;
  bool pressed = false;
};

using PressedMap = std::map<std::pair<std::int32_t, std::int32_t>, bool>;

// Steps given by whoever injects them (simulation, tests): a queue of batches
// stamped with play-clock milliseconds, applied by the frame loop when the
// play clock reaches them.
class InjectedInput {
public:
  void push(std::uint64_t at_ms, std::vector<InjectedCell> cells);
  // Applies, in queue order, every batch due by `t` (later ones stay, even
  // behind a taken one).
  void release(std::uint64_t t);
  PressedMap pressed_snapshot() const;
  std::uint64_t applied() const { return applied_.load(std::memory_order_relaxed); }
  std::size_t queued() const;
  // Empties the queue and the pressed map and zeroes the counter.
  void clear();

private:
  mutable std::mutex queue_mu_;
  std::deque<std::pair<std::uint64_t, std::vector<InjectedCell>>> queue_;
  mutable std::mutex map_mu_;
  PressedMap pressed_;
  std::atomic<std::uint64_t> applied_{0};
};

}  // namespace tavik::player
