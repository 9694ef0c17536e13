// Snapshots of the kernel's status and the status JSON shown to the host.
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/player/thread.hpp"

#include <nlohmann/json.hpp>

namespace tavik::player {

// Copies a running core's status into a plain value and turns that value into JSON for the host.
// status_json calls snapshot first, then snapshot_json, which builds the list entries through the
// small helpers. The frame thread may keep writing meanwhile: numbers are read by separate relaxed
// loads, and text and lists are copied under their own mutexes, one at a time. The fields of one
// snapshot can therefore come from slightly different moments.
PlayerSnapshot snapshot(const PlayerCore& core) {
  const PlayerStatus& s = *core.status_;
  constexpr auto rx = std::memory_order_relaxed;
  PlayerSnapshot out;
  const std::uint8_t state = s.state.load(rx);
  out.frame = s.frame.load(rx);
  out.playback_judge = core.config_.playback_judge;
  out.level = s.current_level.load(rx);
  {
    std::lock_guard lk(s.level_name_mu);
    out.level_name = s.level_name;
  }
  out.level_count = s.level_count.load(rx);
  out.score = s.score.load(rx);
  const std::uint8_t stage = s.stage.load(rx);
  out.stop_requested = s.stop_requested.load(rx) != 0;
  // False before a thread exists and once it has finished. finished() turns true only at the
  // thread's last step, so a thread still releasing its sockets and content counts as alive.
  out.thread_alive = core.frame_thread_ && !core.frame_thread_->finished();
  out.rx_packets = s.rx_packets.load(rx);
  out.rx_dropped = s.rx_dropped.load(rx);
  out.injected_packets = s.injected_packets.load(rx);
  out.clearable = s.clearable.load(rx);
  out.cleared = s.cleared.load(rx);
  out.lives = s.lives.load(rx);
  out.max_lives = s.max_lives.load(rx);
  out.input_source = core.config_.injected_input ? "injected" : "udp";
  out.hit = s.hit.load(rx);
  out.window = s.window.load(rx);
  out.empty = s.empty.load(rx);
  out.dead = s.dead.load(rx);
  {
    // The lock covers only the copy; the JSON is built later from the copied entries, so
    // formatting never holds up a writer of traces.
    std::lock_guard lk(s.traces_mu);
    out.traces.assign(s.traces.begin(), s.traces.end());
  }
  {
    std::lock_guard lk(s.presses_mu);
    out.presses.assign(s.presses.begin(), s.presses.end());
  }
  out.sfx_playing = s.sfx_playing.load(rx);
  out.level_frame = s.level_frame.load(rx);
  out.level_frames = s.level_frames.load(rx);
  out.grid_width = s.grid_width.load(rx);
  out.grid_height = s.grid_height.load(rx);
  {
    std::lock_guard lk(s.error_mu);
    out.error = s.error;
  }
  // The byte is range-checked before the cast: 4 is still converted, while 5 falls back to Idle.
  out.state = state <= 4 ? static_cast<PlayerState>(state) : PlayerState::Idle;
  // Stages run from 1 to 9, so the initial 0 reads as Idle, and so would 10.
  out.stage = stage >= 1 && stage <= 9 ? static_cast<PlayerStage>(stage) : PlayerStage::Idle;
  return out;
}

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& t) {
  // Both branches name the JSON type because the conditional needs a common one; an absent text
  // becomes null, not an empty string.
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json trace_json(const JudgeTrace& t) {
  nlohmann::ordered_json j;
  j["atMs"] = t.at_ms;
  j["x"] = t.x;
  j["y"] = t.y;
  j["frame"] = t.frame;
  j["slot"] = t.slot;
  j["part"] = t.part;
  j["cap"] = opt_text(t.cap);
  j["dead"] = t.dead;
  j["result"] = t.result;
  j["rgb"] = {t.r, t.g, t.b};
  return j;
}

nlohmann::ordered_json press_json(const PressRecord& p) {
  nlohmann::ordered_json j;
  j["x"] = p.x;
  j["y"] = p.y;
  j["downFrame"] = p.down_frame;
  j["upFrame"] = p.up_frame;
  j["downMs"] = p.down_ms;
  j["upMs"] = p.up_ms;
  j["frames"] = p.frames;
  j["ms"] = p.ms;
  return j;
}

}  // namespace

nlohmann::ordered_json snapshot_json(const PlayerSnapshot& snap, const PackageInfo* info) {
  nlohmann::ordered_json j;
  j["state"] = state_name(snap.state);
  j["stage"] = stage_name(snap.stage);
  // Depends on the package info alone, not on the state, so an idle core that has a package still
  // reports true.
  j["loaded"] = info != nullptr;
  j["version"] = info ? info->version : std::string();
  j["frame"] = snap.frame;
  j["levelFrame"] = snap.level_frame;
  j["levelFrames"] = snap.level_frames;
  j["level"] = snap.level;
  j["levelName"] = snap.level_name;
  j["levelCount"] = snap.level_count;
  j["score"] = snap.score;
  j["judge"] = snap.playback_judge ? "playback" : "score";
  j["stopRequested"] = snap.stop_requested;
  j["threadAlive"] = snap.thread_alive;
  j["rxPackets"] = snap.rx_packets;
  j["rxDropped"] = snap.rx_dropped;
  j["injectedPackets"] = snap.injected_packets;
  j["clearable"] = snap.clearable;
  j["cleared"] = snap.cleared;
  j["lives"] = snap.lives;
  j["maxLives"] = snap.max_lives;
  j["inputSource"] = snap.input_source;
  // Created explicitly as an array so that no traces gives [] instead of null.
  auto traces = nlohmann::ordered_json::array();
  for (const auto& t : snap.traces) traces.push_back(trace_json(t));
  j["traces"] = std::move(traces);
  auto presses = nlohmann::ordered_json::array();
  for (const auto& p : snap.presses) presses.push_back(press_json(p));
  j["presses"] = std::move(presses);
  // Pairs that start with a string make this an object, whereas the two plain numbers of "grid"
  // below make an array.
  j["traceStats"] = {{"hit", snap.hit}, {"window", snap.window}, {"empty", snap.empty}, {"dead", snap.dead}};
  j["sfxPlaying"] = snap.sfx_playing;
  j["grid"] = {snap.grid_width, snap.grid_height};
  j["error"] = opt_text(snap.error);
  return j;
}

nlohmann::ordered_json status_json(const PlayerCore* core) {
  // Without a core the reply has just these two keys, so a reader must not expect the others.
  if (!core) {
    nlohmann::ordered_json j;
    j["state"] = "idle";
    j["loaded"] = false;
    return j;
  }
  const auto& info = core->package_info();
  return snapshot_json(snapshot(*core), info ? &*info : nullptr);
}

}  // namespace tavik::player
