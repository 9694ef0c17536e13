// Start of play and the frame loop on the thread "player-core".
#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/dmx-proto/step.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/audio/audio.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/compile/rule.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/clock.hpp"
#include "engine/engine/player/content.hpp"
#include "engine/engine/player/frame.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/player/thread.hpp"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

namespace tavik::player {

namespace {

// The value at which the play clock sums below stop instead of wrapping round.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Frame threads that outlived their kernel

struct Unfinished {
  // Guards threads. reap() does not lock it itself, so callers must hold it, and the pointer
  // reap() returns is good only while they do.
  std::mutex mu;
  std::vector<std::unique_ptr<FrameThread>> threads;

  // Joins the finished ones; returns the first still running, if any.
  FrameThread* reap() {
    for (auto it = threads.begin(); it != threads.end();) {
      // Joining only threads that report being finished keeps this call from waiting on a loop
      // that is still playing.
      if ((*it)->finished()) {
        (*it)->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    return threads.empty() ? nullptr : threads.front().get();
  }
};

// Never destroyed: a thread stuck for good must not hold up the process exit.
Unfinished& unfinished() {
  static auto* u = new Unfinished;
  return *u;
}

// ---------------------------------------------------------------------------
// Input sources

class InjectedSource final : public InputSource {
public:
  // The queue is shared, so presses injected through another holder of it reach this source.
  explicit InjectedSource(std::shared_ptr<InjectedInput> q) : q_(std::move(q)) {}
  bool injected() const override { return true; }
  void release(std::uint64_t t) override { q_->release(t); }
  PressedMap pressed_snapshot() const override { return q_->pressed_snapshot(); }
  std::uint64_t rx_packets() const override { return 0; }
  std::uint64_t rx_dropped() const override { return 0; }
  std::uint64_t injected_packets() const override { return q_->applied(); }
  // The same interval that judge_substeps assumes for injected input.
  std::uint64_t avg_interval_ms() const override { return 42; }
  void clear() override { q_->clear(); }

private:
  std::shared_ptr<InjectedInput> q_;
};

// Steps from the return boxes; dropping it stops the receiving threads.
class UdpSource final : public InputSource {
public:
  explicit UdpSource(protocol::StepListener l) : listener_(std::move(l)) {}
  bool injected() const override { return false; }
  // Nothing to release: the listener takes in packets as they arrive, whereas injected presses are
  // handed out by play time.
  void release(std::uint64_t) override {}
  PressedMap pressed_snapshot() const override {
    PressedMap m;
    for (const auto& [cell, pressed] : listener_.cells())
      m[{static_cast<std::int32_t>(cell.first), static_cast<std::int32_t>(cell.second)}] = pressed;
    return m;
  }
  std::uint64_t rx_packets() const override { return listener_.rx_packets(); }
  std::uint64_t rx_dropped() const override { return listener_.rx_dropped(); }
  std::uint64_t injected_packets() const override { return 0; }
  std::uint64_t avg_interval_ms() const override { return listener_.avg_interval_ms(); }
  void clear() override {}

private:
  protocol::StepListener listener_;
};

// ---------------------------------------------------------------------------
// The loop's private state (frame.hpp)

std::int32_t reported_score(const LoopState& st) { return st.has_object_index ? st.total_score : st.live_score; }

// The result only borrows from the context, including the address of its listener pointer, so it
// must not outlive ctx. The frame functions build a new one when they need it instead of storing
// it.
LoopEnv loop_env(const FrameContext& ctx) {
  LoopEnv env;
  env.input = ctx.input.get();
  env.status = ctx.status.get();
  env.content = ctx.content.get();
  env.listener = &ctx.listener;
  env.window_frames = ctx.window_frames;
  env.fps = ctx.fps;
  env.playback_only = ctx.playback_only;
  return env;
}

// Set-up with `soundOn`: the audio engine (silent without an output device)
// with the content's resources decoded ahead.
std::optional<Sound> open_sound(const FrameContext& ctx) {
  Sound sound{audio::open()};
  audio::load_sounds(sound.engine, ctx.content->resources);
  audio::predecode(sound.engine, ctx.content->resources);
  return sound;
}

// Stage "audio": the level's background cue follows `levelFrame`.
void follow_background(Sound& sound, const artifact::ArtifactLevel& level, std::uint64_t level_frame,
                       std::uint32_t fps) {
  audio::update_background(sound.engine, level, level_frame, fps);
}

// End of play and send failures: every sound stops.
void stop_all_sounds(Sound& sound) { audio::stop_all(sound.engine); }

// ---------------------------------------------------------------------------

struct SendFailure {
  // Not a std::exception: callers catch it by this type, which keeps bake and send errors apart
  // from other exceptions, and those travel on to guarded_loop.
  std::string text;
};

// Stages bake and udp-send of one frame.
void bake_and_send(const FrameContext& ctx, const std::vector<std::uint8_t>& pixels) {
  // Without targets the frame is not even baked; the listener has already received its pixels.
  if (!ctx.targets) return;
  const auto& a = ctx.content->addressing;
  ctx.status->set_stage(PlayerStage::Bake);
  artnet::PacketList packets;
  try {
    packets = artnet::write_art_dmx(a.plan.bake(pixels));
  } catch (const std::exception& e) {
    throw SendFailure{error_text(e)};
  }
  ctx.status->set_stage(PlayerStage::UdpSend);
  try {
    send_frame(ctx.targets.get(), packets);
  } catch (const std::exception& e) {
    throw SendFailure{error_text(e)};
  }
}

// Reports the cause in the log, the status and an event. It does not end the loop; the caller does
// that through its return value.
void fail_send(const FrameContext& ctx, LoopState& st, const std::string& cause) {
  std::string msg = fmt::format("发送失败: {}", cause);
  core_line(msg);
  ctx.status->set_error(msg);
  ctx.status->set_state(PlayerState::Failed);
  emit_event(ctx.listener, event::Error{msg});
  if (st.sound) stop_all_sounds(*st.sound);
}

void end_of_play(FrameContext& ctx, LoopState& st) {
  const std::int32_t score = reported_score(st);
  if (st.sound) stop_all_sounds(*st.sound);
  auto& s = *ctx.status;
  s.frame.store(st.frame, std::memory_order_relaxed);
  s.score.store(score, std::memory_order_relaxed);
  s.set_stage(PlayerStage::Idle);
  // Failed is kept, so a play that broke off while sending does not show up as Finished.
  if (s.get_state() != PlayerState::Failed) s.set_state(PlayerState::Finished);
  core_line(fmt::format("结束：{} 帧，最终得分 {}", st.frame, score));
  emit_event(ctx.listener, event::Finished{st.frame, score});
  // The injected queue belongs to the kernel and is used again by the next start, so presses left
  // over here would otherwise leak into that play.
  if (ctx.input->injected()) ctx.input->clear();
}

void publish_input(const FrameContext& ctx, const LoopState& st) {
  auto& s = *ctx.status;
  s.rx_packets.store(ctx.input->rx_packets(), std::memory_order_relaxed);
  s.rx_dropped.store(ctx.input->rx_dropped(), std::memory_order_relaxed);
  s.injected_packets.store(ctx.input->injected_packets(), std::memory_order_relaxed);
  s.sfx_playing.store(st.sound ? st.sound->playing() : 0, std::memory_order_relaxed);
}

// One clip frame. Returns true when play ends.
bool clip_frame(FrameContext& ctx, LoopState& st, FrameClock& clock) {
  auto& s = *ctx.status;
  const auto& content = *ctx.content;
  PendingClip& pc = *st.pending_clip;
  const artifact::ArtifactLevel& clip = content.clips[pc.clip];
  const std::uint64_t count = clip.frames.size();
  // The clip plays one frame per call. Once position reaches count the exit runs instead, so a
  // clip without frames goes straight to its exit.
  if (pc.position < count) {
    s.set_stage(PlayerStage::Render);
    const auto& f = clip.frames[static_cast<std::size_t>(pc.position)];
    const std::vector<std::uint8_t>& pixels = f.size() == st.black.size() ? f : st.black;
    s.set_stage(PlayerStage::Emit);
    emit_event(ctx.listener, event::Frame{pixels, st.frame, pc.position});
    try {
      bake_and_send(ctx, pixels);
    } catch (const SendFailure& e) {
      fail_send(ctx, st, e.text);
      end_of_play(ctx, st);
      return true;
    }
    // The clip's position is published as the level frame, while st.frame keeps counting across
    // levels and clips and so keeps the play clock running.
    pc.position += 1;
    st.frame += 1;
    s.frame.store(st.frame, std::memory_order_relaxed);
    s.level_frame.store(pc.position, std::memory_order_relaxed);
    s.level_frames.store(count, std::memory_order_relaxed);
    s.set_stage(PlayerStage::Sleep);
    clock.wait_next_frame();
    return false;
  }
  // Copied because pc refers into the optional that the next line empties, and the action is still
  // needed for switch_level.
  const PendingClip done = pc;
  st.pending_clip.reset();
  emit_event(ctx.listener, event::Screen{"clip-end", clip.name, st.level, reported_score(st)});
  core_line(fmt::format("片段「{}」播完 → 执行「{}」出口", clip.name, exit_kind_name(done.action.exit_kind)));
  // Reset before the switch, so that level_frame does not carry over the position at which the
  // clip interrupted the level.
  st.level_frame = 0;
  return switch_level(loop_env(ctx), st, done.action);
}

// End makes frame_loop finish through end_of_play; Failed leaves without it, because fail_send has
// already reported the outcome.
enum class FrameOutcome { Next, End, Failed };

// One frame of the current level, stages 2 to 9 (stop-check done).
FrameOutcome level_frame(FrameContext& ctx, LoopState& st, FrameClock& clock) {
  auto& s = *ctx.status;
  const auto& content = *ctx.content;
  // Stays bound to the level this frame began with, even if a rule changes st.level further down.
  const artifact::ArtifactLevel& level = content.levels[st.level];

  // 2. snapshot
  s.set_stage(PlayerStage::Snapshot);
  // Time comes from the frame number, not from a wall clock: frame 50 at 25 fps is 2000 ms.
  // Injected presses up to that moment are released before the snapshot, so this frame's judging
  // can see them.
  const std::uint64_t t0 = play_clock_ms(st.frame, ctx.fps);
  ctx.input->release(t0);
  const PressedMap pressed = ctx.input->pressed_snapshot();
  publish_input(ctx, st);

  // 3. judge
  s.set_stage(PlayerStage::Judge);
  const LoopEnv env = loop_env(ctx);
  const std::vector<std::uint8_t>* index_frame = pick(level.object_index_frames, st.level_frame);
  // Dividing the frame into substeps is worth it only when there is an object index to judge
  // against; otherwise one step is enough.
  const std::uint32_t n = index_frame && !index_frame->empty()
                              ? judge_substeps(ctx.fps, ctx.input->injected(), ctx.input->avg_interval_ms())
                              : 1;
  judge_frame(env, st, pressed, n, t0);

  // 4. audio
  if (st.sound) {
    s.set_stage(PlayerStage::Audio);
    follow_background(*st.sound, level, st.level_frame, ctx.fps);
  }

  // 5. render
  s.set_stage(PlayerStage::Render);
  const std::vector<std::uint8_t>* frame = pick(level.frames, st.level_frame);
  std::vector<std::uint8_t> pixels;
  // A level without a frame at this position shows the live tables. A frame of the wrong size is
  // replaced by black, because the bake plan expects exactly one colour per cell.
  if (!frame || frame->empty()) pixels = st.live ? draw_live(*st.live, content.addressing.width, content.addressing.height) : st.black;
  else pixels = frame->size() == st.black.size() ? *frame : st.black;
  // Works on this frame's own copy of the pixels, so the level's stored frames stay unchanged. It
  // precedes both the event and the sending, which therefore show the same picture.
  blacken(env, st, pixels);

  // 6. emit
  s.set_stage(PlayerStage::Emit);
  emit_event(ctx.listener, event::Frame{pixels, st.frame, st.level_frame});

  // 7, 8. bake and send
  try {
    bake_and_send(ctx, pixels);
  } catch (const SendFailure& e) {
    fail_send(ctx, st, e.text);
    return FrameOutcome::Failed;
  }

  // 9. after sending
  const std::uint64_t sent_level_frame = st.level_frame;
  st.frame += 1;
  // With a frozen frame the picture stands still, yet st.frame and with it the play clock go on.
  if (!content.freeze_frame) st.level_frame += 1;
  const std::uint64_t level_frames = level.frames.size();
  s.frame.store(st.frame, std::memory_order_relaxed);
  s.level_frame.store(st.level_frame, std::memory_order_relaxed);
  s.level_frames.store(level_frames, std::memory_order_relaxed);
  s.score.store(reported_score(st), std::memory_order_relaxed);
  if (!level.object_index_frames.empty()) publish_clearable(env, st, sent_level_frame);
  // Playback-only mode and levels whose game mode has no rule skip the rule check through
  // short-circuiting.
  if (!ctx.playback_only && compile::find_rule(level.game_mode) && rule_game_over(env, st)) return FrameOutcome::End;
  // Published after the rule check, so that whatever it did to the lives is visible in the same
  // frame.
  s.lives.store(ctx.playback_only ? 0 : st.rule.lives, std::memory_order_relaxed);
  s.max_lives.store(ctx.playback_only ? 0 : st.rule.max_lives, std::memory_order_relaxed);
  // The rule's exit may have moved to another level or started a clip.
  if (!content.freeze_frame && !st.pending_clip && st.level_frame >= content.levels[st.level].frames.size()) {
    if (level_end_exit(env, st)) return FrameOutcome::End;
  }
  // Compares the frames of the whole play, clip frames included: in a play without clips, a cap of
  // 100 ends after frames 0 to 99.
  if (ctx.max_frames && st.frame >= *ctx.max_frames) {
    core_line(fmt::format("到达帧数上限 {}，结束", *ctx.max_frames));
    return FrameOutcome::End;
  }

  // 10. sleep
  s.set_stage(PlayerStage::Sleep);
  clock.wait_next_frame();
  return FrameOutcome::Next;
}

void frame_loop(FrameContext& ctx) {
  auto& s = *ctx.status;
  const auto& content = *ctx.content;
  LoopState st;

  // Set-up.
  if (ctx.sound_on) st.sound = open_sound(ctx);
  st.period_ms = period_ms(ctx.fps);
  const auto& a = content.addressing;
  st.black.assign(static_cast<std::size_t>(a.width) * a.height * 3, 0);
  // An entry level outside the list falls back to the first; levels itself must not be empty.
  st.level = content.entry_level < content.levels.size() ? content.entry_level : 0;
  st.level_frame = content.freeze_frame.value_or(0);
  // One level with an object index is enough to make reported_score use total_score for the whole
  // play, on levels without an index too.
  st.has_object_index = std::any_of(content.levels.begin(), content.levels.end(),
                                    [](const artifact::ArtifactLevel& l) { return !l.object_index_frames.empty(); });
  // One entry per level in the same order, so params can be indexed by st.level.
  for (const auto& l : content.levels) st.params.push_back(level_params(l));
  const artifact::ArtifactLevel& entry = content.levels[st.level];
  // Moves the elements and instances out of the context, which therefore serves for a single play.
  st.live = build_live_tables(std::move(ctx.elements), std::move(ctx.instances), a.width, a.height);
  if (ctx.playback_only) {
    core_line("判定模式：只播放（待机/展示）—— 踩踏不判分、不掉命、不消除");
  } else {
    st.rule.lives = st.rule.max_lives = level_max_lives(entry);
  }
  s.lives.store(st.rule.lives, std::memory_order_relaxed);
  s.max_lives.store(st.rule.max_lives, std::memory_order_relaxed);
  set_current_level(s, st.level, entry.name);
  emit_event(ctx.listener, event::LevelChange{entry.name, st.level, 0, st.rule.lives, st.rule.max_lives});
  core_line(fmt::format("即将进入帧循环（fps={}, 关卡 {} 个, 主循环线程 player-core）", ctx.fps,
                        content.levels.size()));

  std::unique_ptr<FrameClock> clock = ctx.virtual_clock ? make_virtual_clock() : make_real_clock(ctx.fps);
  // Started only after sounds are loaded and tables are built, right before the first frame.
  clock->begin();
  for (;;) {
    // 1. stop-check
    s.set_stage(PlayerStage::StopCheck);
    // Tested on each pass, before clips as well as levels, so a stop takes effect between two
    // frames and still goes through end_of_play.
    if (s.stop_is_requested()) {
      core_line(fmt::format("收到停止请求，提前结束（第 {} 帧）", st.frame));
      break;
    }
    if (st.pending_clip) {
      if (clip_frame(ctx, st, *clock)) return;
      continue;
    }
    const FrameOutcome out = level_frame(ctx, st, *clock);
    // The state and the error event are already out, so returning here avoids a Finished event
    // after a failed send.
    if (out == FrameOutcome::Failed) {
      s.set_stage(PlayerStage::Idle);
      return;
    }
    if (out == FrameOutcome::End) break;
  }
  end_of_play(ctx, st);
}

// The thread's body under its guard; the context is released before return.
void guarded_loop(FrameContext ctx) {
  const std::shared_ptr<PlayerStatus> status = ctx.status;
  try {
    frame_loop(ctx);
  } catch (...) {
    // Handled here so that an unexpected exception becomes a Failed state instead of leaving the
    // status at Running.
    status->set_state(PlayerState::Failed);
    status->set_stage(PlayerStage::Idle);
    status->set_error(std::string("帧循环 panic（详见日志：引擎内部错误）"));
    log::fail("core", "帧循环 panic，已标记为 failed");
  }
  // The audio output library keeps per-thread state for every thread that
  // calls it; a thread it did not create releases that state itself.
  if (ctx.sound_on) SDL_TLSCleanup();
}

// Boxes are counted by distinct address: three universes sent to two addresses read as two boxes.
// Without per-universe targets the default address is shown.
std::string send_description(const PlayerContent& content, const protocol::ArtNetTargets* targets,
                             const std::string& default_address) {
  if (!targets) return "不发灯（只推像素）";
  const auto& ut = content.addressing.universe_targets;
  if (ut.empty()) return default_address;
  std::set<std::string> distinct;
  for (const auto& [u, address] : ut) distinct.insert(address);
  std::string joined;
  for (const auto& d : distinct) {
    if (!joined.empty()) joined += ", ";
    joined += d;
  }
  return fmt::format("{} 台盒子 [{}]", distinct.size(), joined);
}

}  // namespace

// ---------------------------------------------------------------------------

void adopt_unfinished(std::unique_ptr<FrameThread> thread) {
  // Takes over ownership, so a kernel can be discarded while its frame thread is still on its way
  // out.
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  u.threads.push_back(std::move(thread));
}

// Checks before it looks at the deadline, so even a timeout of 0 succeeds when nothing is running.
// The lock is dropped during the 5 ms pauses, which lets other callers adopt or count threads
// meanwhile.
void wait_for_unfinished(std::uint64_t timeout_ms) {
  auto& u = unfinished();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lk(u.mu);
      FrameThread* t = u.reap();
      if (!t) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Still under the lock, because t could be erased by another caller's reap() once it is
        // released.
        const auto stage = static_cast<PlayerStage>(t->status->stage.load(std::memory_order_relaxed));
        throw Error(fmt::format("上一次播放的帧线程还没退出（卡在「{}」阶段、第 {} 帧），不能同时驱动地砖",
                                stage_name(stage), t->status->frame.load(std::memory_order_relaxed)));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t unfinished_count() {
  auto& u = unfinished();
  std::lock_guard lk(u.mu);
  // Reaps first, so that finished threads are joined and not counted.
  u.reap();
  return u.threads.size();
}

// Computed from the frame number each time, so rounding does not add up: frame 7 at 30 fps is 7000
// / 30 = 233 ms, while seven periods of 33 ms would give 231. An fps of 0 counts as 1.
std::uint64_t play_clock_ms(std::uint64_t frame, std::uint32_t fps) {
  const std::uint64_t f = std::max<std::uint32_t>(fps, 1);
  const std::uint64_t product = frame > kU64Max / 1000 ? kU64Max : frame * 1000;
  return product / f;
}

// Rounded down: 33 at 30 fps, and 0 above 1000 fps.
std::uint64_t period_ms(std::uint32_t fps) { return 1000 / std::max<std::uint32_t>(fps, 1); }

// Spreads n moments evenly over one period, starting at t0: with t0 2000, period 40 and n 4 they
// are 2000, 2010, 2020 and 2030. The next frame's start is not included.
std::uint64_t substep_time(std::uint64_t t0, std::uint32_t i, std::uint64_t period, std::uint32_t n) {
  const std::uint64_t step = n == 0 ? 0 : static_cast<std::uint64_t>(i) * period / n;
  return t0 > kU64Max - step ? kU64Max : t0 + step;
}

// Aims at two judging steps per input interval, limited to 1 to 8. Injected input at 25 fps gives
// 40 / 21, rounded up to 2; boxes reporting every 10 ms give 40 / 5 = 8. Until the boxes have an
// average, one step is used.
std::uint32_t judge_substeps(std::uint32_t fps, bool injected, std::uint64_t avg_interval_ms) {
  if (!injected && avg_interval_ms == 0) return 1;
  const double period_f = 1000.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
  const double avg = injected ? 42.0 : static_cast<double>(avg_interval_ms);
  // Half the interval counts as at least 2 ms, which also rules out a division by zero.
  const double v = std::ceil(period_f / std::max(avg * 0.5, 2.0));
  std::uint64_t n;
  // The range is settled before the cast, since converting a double outside the target's range is
  // undefined. Written as !(v > 0), the test also catches NaN.
  if (!(v > 0)) n = 0;
  else if (v >= 18446744073709551616.0) n = kU64Max;
  else n = static_cast<std::uint64_t>(v);
  if (n == 0) n = 1;
  if (n > 8) n = 8;
  return static_cast<std::uint32_t>(n);
}

std::unique_ptr<InputSource> injected_source(std::shared_ptr<InjectedInput> queue) {
  return std::make_unique<InjectedSource>(std::move(queue));
}

std::unique_ptr<InputSource> start_step_input(const PlayerContent& content, const std::string& listen_address,
                                              std::uint32_t venue_listen_port) {
  const VenueAddressing& a = content.addressing;
  const std::string listen = fmt::format("{}:{}", listen_address, a.listen_port);
  std::optional<std::string> backup;
  // Narrowed to 16 bits like the port stored by load_package, so equal ports compare equal. With
  // 7000 in the addressing and 7001 configured, 7000 is the main port and 7001 the backup.
  if (static_cast<std::uint16_t>(venue_listen_port) != a.listen_port)
    backup = fmt::format("{}:{}", listen_address, static_cast<std::uint16_t>(venue_listen_port));
  return std::make_unique<UdpSource>(protocol::start_step_listener(
      listen, backup, a.ranges, a.tile_order, a.step_sources, a.width, a.height, a.layout, a.step_channel_base));
}

void emit_event(const std::shared_ptr<PlayerListener>& listener, PlayerEvent event) {
  // Runs on the calling thread, which during play is the frame thread, so time spent in on_event
  // delays the frame being sent.
  if (listener) listener->on_event(std::move(event));
}

void send_frame(protocol::ArtNetTargets* targets, const artnet::PacketList& packets) {
  if (!targets) return;
  protocol::send_packets(*targets, packets);
}

void run_frame_loop(FrameContext ctx) { guarded_loop(std::move(ctx)); }

// ---------------------------------------------------------------------------
// Start

void PlayerCore::start() {
  // Comes before the state is read, so that an earlier frame thread of this kernel is dealt with
  // first.
  join_frame_thread(*this);
  if (status_->get_state() == PlayerState::Running) throw Error("已经在播放");
  if (!content_) throw Error("还没有装包：先 load(package_bytes)");
  // A frame thread of a discarded kernel may still be on its way out.
  wait_for_unfinished(3000);

  // Settings are copied in, so the loop does not read config_ while playing, and config_ keeps its
  // elements and instances for the next start.
  FrameContext ctx;
  ctx.max_frames = config_.frame_cap;
  ctx.elements = config_.elements;
  ctx.instances = config_.instances;
  ctx.status = status_;
  ctx.content = content_;
  ctx.listener = listener_;
  ctx.window_frames = std::min<std::uint64_t>(config_.judge_window_frames, 20);
  ctx.fps = config_.fps;
  // A play on the virtual clock is silent even when audio is switched on.
  ctx.sound_on = config_.audio_on && !config_.virtual_clock;
  ctx.virtual_clock = config_.virtual_clock;
  ctx.playback_only = config_.playback_judge;

  const std::string listen = fmt::format("{}:{}", config_.listen_address, content_->addressing.listen_port);
  // Input and targets are opened before the status is reset, so a failure here leaves the last
  // play's figures standing. The context owns the input, so an error while opening the targets
  // also closes the listener.
  if (config_.injected_input) {
    if (!injection_) throw Error("注入输入未初始化（内部错误）");
    ctx.input = injected_source(injection_);
  } else {
    // Fails with "收踩监听启动失败（…）: …".
    ctx.input = start_step_input(*content_, config_.listen_address, config_.listen_port);
  }

  const std::string default_address = fmt::format("{}:{}", config_.send_address, config_.send_port);
  // With no_lights the targets stay null, which bake_and_send and send_description take as sending
  // nothing.
  if (!config_.no_lights) {
    try {
      ctx.targets = std::make_unique<protocol::ArtNetTargets>(
          protocol::open_targets(content_->addressing.universe_targets, default_address));
    } catch (const std::exception& e) {
      throw Error(fmt::format("ArtNet 初始化失败: {}", error_text(e)));
    }
  }

  core_line(fmt::format("画布 {}x{} | 发色 → {} | 收踩 ← {} | {}fps | 时钟 {}", content_->addressing.width,
                        content_->addressing.height, send_description(*content_, ctx.targets.get(), default_address),
                        config_.injected_input ? std::string("注入（仿真）") : listen, config_.fps,
                        config_.virtual_clock ? "virtual" : "real"));

  auto& s = *status_;
  // The reset is finished before the frame thread exists, so it cannot overwrite anything the new
  // play has published.
  s.set_error(std::nullopt);
  {
    std::lock_guard lk(s.traces_mu);
    s.traces.clear();
  }
  {
    std::lock_guard lk(s.presses_mu);
    s.presses.clear();
  }
  for (auto* c : {&s.hit, &s.window, &s.empty, &s.dead, &s.injected_packets, &s.frame, &s.current_level})
    c->store(0, std::memory_order_relaxed);
  s.clearable.store(0, std::memory_order_relaxed);
  s.cleared.store(0, std::memory_order_relaxed);
  s.lives.store(0, std::memory_order_relaxed);
  s.max_lives.store(0, std::memory_order_relaxed);
  s.score.store(0, std::memory_order_relaxed);
  s.set_stage(PlayerStage::Idle);
  // Cleared before the thread starts; doing it later could wipe out a stop requested right after
  // the start.
  s.stop_requested.store(0, std::memory_order_relaxed);
  s.set_state(PlayerState::Running);

  auto handle = std::make_unique<FrameThread>();
  handle->result = std::make_shared<ThreadResult>();
  handle->status = status_;
  // The context holds unique_ptrs and cannot be copied. Keeping it behind a shared_ptr makes the
  // closure below copyable.
  auto holder = std::make_shared<FrameContext>(std::move(ctx));
  auto result = handle->result;
  try {
    handle->thread = sys::Thread("player-core", kFrameThreadStack, [holder, result]() mutable {
      try {
        run_frame_loop(std::move(*holder));
      } catch (...) {
        result->panicked.store(true, std::memory_order_release);
      }
      // The context is given up before done is set, so whoever sees done can count on the thread
      // having let go of its input and targets. The panicked flag is also written earlier, and the
      // release order makes it visible to a reader that acquires done.
      holder.reset();
      result->done.store(true, std::memory_order_release);
    });
  } catch (const std::exception& e) {
    std::string msg = fmt::format("帧线程创建失败: {}", error_text(e));
    // The state was already Running, so it has to be turned to Failed here; no thread exists that
    // would do it.
    s.set_state(PlayerState::Failed);
    s.set_error(msg);
    throw Error(msg);
  }
  frame_thread_ = std::move(handle);
}

}  // namespace tavik::player
