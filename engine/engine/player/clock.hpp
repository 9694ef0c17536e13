#pragma once
// How the frame loop spaces its frames: a real clock that paces every frame
// against a deadline, or a virtual clock that never pauses (simulation at
// full speed and tests).
#include <cstdint>
#include <memory>

namespace tavik::player {

class FrameClock {
public:
  virtual ~FrameClock() = default;
  // Called just before the first frame.
  virtual void begin() = 0;
  // Called at the end of every frame (stage "sleep"): returns when the next
  // frame is due.
  virtual void wait_next_frame() = 0;
};

// The nominal period of a frame in nanoseconds: 1 s / max(fps, 1), at least
// 1 ms.
std::int64_t frame_period_ns(std::uint32_t fps);

// Paces frames on the monotonic clock: frame k is due at begin + k × period,
// so the work of a frame does not lengthen the period. A loop that falls a
// whole period behind starts counting afresh from now instead of sending a
// burst of late frames.
std::unique_ptr<FrameClock> make_real_clock(std::uint32_t fps);
// Returns at once; frames follow each other as fast as they are computed.
std::unique_ptr<FrameClock> make_virtual_clock();

}  // namespace tavik::player
