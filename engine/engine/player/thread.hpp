#pragma once
// The frame thread's handle, its working set, the timing arithmetic of a
// frame, and the seams where judgement, level flow, sound and step input are
// plugged into the loop.
#include "common/sys.hpp"
#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/artnet.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/status.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::assembly {
struct SiteAssembly;
}

namespace tavik::player {

struct PlayerContent;

inline constexpr std::string_view kThreadPanicText = "帧线程异常退出（panic）";
inline constexpr std::size_t kFrameThreadStack = 2u << 20;

// Set by the thread itself as its very last step, after its working set
// (sockets, content, listener) has been released.
struct ThreadResult {
  std::atomic<bool> done{false};
  std::atomic<bool> panicked{false};
};

struct FrameThread {
  sys::Thread thread;
  std::shared_ptr<ThreadResult> result;
  std::shared_ptr<PlayerStatus> status;
  bool finished() const { return result->done.load(std::memory_order_acquire); }
};

// Frame threads of discarded kernels that had not ended within the discard
// wait. Every start waits for them (up to `timeout_ms`) so that two loops
// never drive the tiles at once; throws Error when one is still running.
void adopt_unfinished(std::unique_ptr<FrameThread> thread);
void wait_for_unfinished(std::uint64_t timeout_ms);
std::size_t unfinished_count();

// ---------------------------------------------------------------------------
// Site wiring

// What the player takes of a venue's site assembly once its wiring has been
// checked against the grid.
struct SiteWiring {
  addr::RangeList ranges;
  std::vector<std::pair<std::uint8_t, std::string>> targets;
  std::vector<std::uint32_t> tile_order;
  // The address texts of every box of the site (step packets may come from
  // any of them), trimmed, in box order.
  std::vector<std::string> return_box_addresses;
  // The port of the first return box ("rx") whose port is not 0.
  std::optional<std::uint32_t> rx_box_port;
  std::uint8_t channel_base = 1;
  std::uint8_t step_channel_base = 1;
};
// Checks the venue's wiring against a W × H grid; throws Error
// "现场装配不可用：…".
SiteWiring check_site(const assembly::SiteAssembly& site, std::uint32_t width, std::uint32_t height);

// ---------------------------------------------------------------------------
// Timing

// Play clock of a frame: frame × 1000 / max(fps, 1) ms, saturating.
std::uint64_t play_clock_ms(std::uint64_t frame, std::uint32_t fps);
// 1000 / max(fps, 1), integer.
std::uint64_t period_ms(std::uint32_t fps);
// Time of judge sub-step i (1..n): t0 + i × period_ms / n, saturating.
std::uint64_t substep_time(std::uint64_t t0, std::uint32_t i, std::uint64_t period_ms, std::uint32_t n);
// Number of judge sub-steps of a frame (1..8). `avg_interval_ms` is the step
// receiver's average packet interval (0 = no estimate yet); injected input
// counts as 42 ms.
std::uint32_t judge_substeps(std::uint32_t fps, bool injected, std::uint64_t avg_interval_ms);

// ---------------------------------------------------------------------------
// Step input

// Where presses come from: the step receiver or the injection queue.
class InputSource {
public:
  virtual ~InputSource() = default;
  virtual bool injected() const = 0;
  // Applies injected batches due by play-clock time t (nothing for UDP).
  virtual void release(std::uint64_t t) = 0;
  virtual PressedMap pressed_snapshot() const = 0;
  virtual std::uint64_t rx_packets() const = 0;
  virtual std::uint64_t rx_dropped() const = 0;
  virtual std::uint64_t injected_packets() const = 0;
  virtual std::uint64_t avg_interval_ms() const = 0;
  // At the end of play.
  virtual void clear() = 0;
};

std::unique_ptr<InputSource> injected_source(std::shared_ptr<InjectedInput> queue);
// Starts listening for step packets on the listen address with the content's
// listen port (and, when it differs, the venue's own port as a backup).
// Throws Error "收踩监听启动失败（…）: …".
std::unique_ptr<InputSource> start_step_input(const PlayerContent& content, const std::string& listen_address,
                                              std::uint32_t venue_listen_port);

// ---------------------------------------------------------------------------
// The frame thread's working set

struct FrameContext {
  std::optional<std::uint64_t> max_frames;
  std::vector<store::Element> elements;
  std::vector<store::Instance> instances;
  std::unique_ptr<InputSource> input;
  std::unique_ptr<protocol::ArtNetTargets> targets;  // none: no lights
  std::shared_ptr<PlayerStatus> status;
  std::shared_ptr<const PlayerContent> content;
  std::shared_ptr<PlayerListener> listener;
  std::uint64_t window_frames = 0;
  std::uint32_t fps = 30;
  bool sound_on = false;
  bool virtual_clock = false;
  bool playback_only = false;
};

// One line of the kernel's log under the tag "core".
void core_line(std::string_view text);
// Hands an event to the listener, or drops it without one.
void emit_event(const std::shared_ptr<PlayerListener>& listener, PlayerEvent event);
// Sends one frame's packets; without targets nothing is sent.
void send_frame(protocol::ArtNetTargets* targets, const artnet::PacketList& packets);

// The body of the frame thread; reports only through the status and events.
void run_frame_loop(FrameContext ctx);

}  // namespace tavik::player
