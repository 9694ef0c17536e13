/*
 * Spaces frames by sleeping until absolute deadlines on the monotonic clock, each one period after
 * the last; begin() sets the starting point and so comes before the first wait. The virtual clock
 * skips all waiting.
 */
#include "engine/engine/player/clock.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tavik::player {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / kNs);
  ts.tv_nsec = static_cast<long>(deadline % kNs);
  // The deadline is absolute, so a sleep cut short by a signal can simply be repeated without
  // working out the time left.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

class RealClock final : public FrameClock {
public:
  explicit RealClock(std::int64_t period) : period_(period) {}
  void begin() override { next_ = mono_ns(); }
  void wait_next_frame() override {
    next_ += period_;
    const std::int64_t now = mono_ns();
    // With a 33 ms period and a frame due at 100 ms, arriving at 120 returns at once and keeps 133
    // as the next deadline; arriving at 140 moves the schedule to 140.
    if (now >= next_ + period_) {
      // A whole period late: start afresh rather than burst.
      next_ = now;
      return;
    }
    if (next_ > now) sleep_until_ns(next_);
  }

private:
  std::int64_t period_;
  std::int64_t next_ = 0;
};

class VirtualClock final : public FrameClock {
public:
  void begin() override {}
  void wait_next_frame() override {}
};

}  // namespace

std::int64_t frame_period_ns(std::uint32_t fps) {
  // 30 fps gives 33,333,333 ns; 2000 fps would give 500,000 and is raised to 1,000,000.
  return std::max<std::int64_t>(kNs / std::max<std::uint32_t>(fps, 1), 1'000'000);
}

std::unique_ptr<FrameClock> make_real_clock(std::uint32_t fps) {
  return std::make_unique<RealClock>(frame_period_ns(fps));
}

std::unique_ptr<FrameClock> make_virtual_clock() { return std::make_unique<VirtualClock>(); }

}  // namespace tavik::player
