#pragma once
// The player kernel: one object per play session. It holds a loaded
// artifact's content, drives the tiles through its frame thread
// ("player-core") and reports what happens to the host's listener and
// through a shared status block that snapshots copy.
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/store/types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavik::player {

// ---------------------------------------------------------------------------
// Configuration

struct PlayerConfig {
  // The frame loop ends after this many frames; none = until stopped.
  std::optional<std::uint64_t> frame_cap;
  std::string send_address = "127.0.0.1";
  std::uint32_t send_port = 6454;
  std::string listen_address = "0.0.0.0";
  std::uint32_t listen_port = 6454;
  // The device the content is played on; when not empty it must be the
  // device the artifact was published for.
  std::string device_id;
  std::vector<store::Element> elements;
  std::vector<store::Instance> instances;
  std::optional<std::string> venue_layout;
  std::optional<assembly::SiteAssembly> site_assembly;
  // The device's box addresses ("IP" or "IP:port"); step packets come from
  // these when the site assembly names no box.
  std::vector<std::string> device_return_addresses;
  std::optional<std::string> wiring_fingerprint;
  std::uint32_t judge_window_frames = 6;
  // Venue grid (columns, rows) when known.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> venue_grid;
  std::uint32_t fps = 30;
  bool audio_on = true;
  bool no_lights = false;
  bool injected_input = false;
  bool virtual_clock = false;
  bool playback_judge = false;
};

// ---------------------------------------------------------------------------
// State and stage

enum class PlayerState : std::uint8_t { Idle = 0, Ready = 1, Running = 2, Finished = 3, Failed = 4 };

enum class PlayerStage : std::uint8_t {
  Idle = 0,
  StopCheck = 1,
  Snapshot = 2,
  Judge = 3,
  Audio = 4,
  Render = 5,
  Emit = 6,
  Bake = 7,
  UdpSend = 8,
  Sleep = 9,
};

// "idle", "ready", "running", "finished", "failed".
std::string_view state_name(PlayerState s);
// "idle", "stop-check", "snapshot", "judge", "audio", "render",
// "emit(宿主回调)", "bake", "udp-send", "sleep".
std::string_view stage_name(PlayerStage s);

// ---------------------------------------------------------------------------
// Judgement records carried by events and the status

struct HitCell {
  std::optional<std::string> cap;
  std::int32_t x = 0, y = 0;
  std::int32_t score = 0;
  std::int32_t delta = 0;
  bool vanish = false;
  std::uint8_t slot = 0;
  std::uint8_t part = 0;
  std::uint8_t part_count = 1;
  bool operator==(const HitCell&) const = default;
};

struct JudgeTrace {
  std::string result;  // "hit", "window", "empty" or "dead"
  std::optional<std::string> cap;
  std::uint64_t at_ms = 0;
  std::uint64_t frame = 0;
  std::int32_t x = 0, y = 0;
  bool dead = false;
  std::uint8_t slot = 0;
  std::uint8_t part = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const JudgeTrace&) const = default;
};

struct PressRecord {
  std::uint64_t down_frame = 0, up_frame = 0;
  std::uint64_t down_ms = 0, up_ms = 0;
  std::uint64_t frames = 0, ms = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const PressRecord&) const = default;
};

// ---------------------------------------------------------------------------
// Events handed to the host listener (on the frame thread)

namespace event {
struct Frame {
  std::vector<std::uint8_t> pixels;
  std::uint64_t frame = 0;
  std::uint64_t level_frame = 0;
};
struct Step {
  std::vector<std::string> vanished;  // "s{slot}p{part}"
  std::vector<HitCell> hits;
  std::uint64_t frame = 0;
  std::int32_t delta = 0;
  std::int32_t lives = 0, max_lives = 0;
};
struct LevelChange {
  std::string level_name;
  std::uint64_t level_index = 0;
  std::int32_t score = 0;
  std::int32_t lives = 0, max_lives = 0;
};
struct Screen {
  std::string key;
  std::optional<std::string> text;
  std::uint64_t level_index = 0;
  std::int32_t score = 0;
};
struct Finished {
  std::uint64_t frames = 0;
  std::int32_t score = 0;
};
struct Error {
  std::string message;
};
}  // namespace event

using PlayerEvent = std::variant<event::Frame, event::Step, event::LevelChange, event::Screen,
                                 event::Finished, event::Error>;

// The host's listener: called on the frame thread, synchronously, once per
// event; the frame waits for it.
class PlayerListener {
public:
  virtual ~PlayerListener() = default;
  virtual void on_event(PlayerEvent event) = 0;
};

// ---------------------------------------------------------------------------
// What a load reports

struct LevelInfo {
  std::string id;
  std::string name;
  std::string level_type;
  std::optional<std::string> game_mode;
  std::uint64_t frames = 0;
  std::uint64_t object_index_frames = 0;
  std::uint64_t objects = 0;
  std::uint64_t sounds = 0;
};

struct PackageInfo {
  std::string version;
  std::string layout;
  std::vector<LevelInfo> levels;
  std::vector<std::uint8_t> light_universes;
  std::vector<std::uint8_t> step_universes;
  std::vector<std::string> targets;  // "U{}→{}"
  std::string binding_hash;
  std::optional<artifact::RequiredTopology> required_topology;
  std::uint64_t resource_count = 0;
  std::uint64_t level_count = 0;
  std::uint32_t width = 0, height = 0, tile_count = 0;
  bool has_frames = false;
  bool has_object_index = false;
  bool site_recomputed = false;
  std::uint8_t channel_base = 1;
  std::uint8_t step_channel_base = 1;
};

// ---------------------------------------------------------------------------
// Snapshot of the status

struct PlayerSnapshot {
  PlayerState state = PlayerState::Idle;
  PlayerStage stage = PlayerStage::Idle;
  std::uint64_t frame = 0;
  std::uint64_t level_frame = 0;
  std::uint64_t level_frames = 0;
  std::uint64_t level = 0;
  std::string level_name;
  std::uint64_t level_count = 0;
  std::int32_t score = 0;
  bool playback_judge = false;
  bool stop_requested = false;
  bool thread_alive = false;
  std::uint64_t rx_packets = 0, rx_dropped = 0, injected_packets = 0;
  std::uint32_t clearable = 0, cleared = 0;
  std::int32_t lives = 0, max_lives = 0;
  std::string input_source;  // "injected" or "udp"
  std::vector<JudgeTrace> traces;
  std::vector<PressRecord> presses;
  std::uint64_t hit = 0, window = 0, empty = 0, dead = 0;
  std::uint32_t sfx_playing = 0;
  std::uint32_t grid_width = 0, grid_height = 0;
  std::optional<std::string> error;
};

// ---------------------------------------------------------------------------
// The kernel

struct PlayerStatus;
struct PlayerContent;
class InjectedInput;
struct FrameThread;

class PlayerCore {
public:
  // Checks the configuration (send and listen addresses unless simulating,
  // the site assembly against a known venue grid); throws Error.
  explicit PlayerCore(PlayerConfig config);
  // Discarding: raises the stop request and waits up to 500 ms for the frame
  // thread; a thread still running is handed to the process-wide reaper,
  // which every later start waits on.
  ~PlayerCore();
  PlayerCore(const PlayerCore&) = delete;
  PlayerCore& operator=(const PlayerCore&) = delete;

  // Launches the frame thread; throws Error.
  void start();

  const PlayerConfig& config() const { return config_; }
  const std::optional<PackageInfo>& package_info() const { return package_info_; }
  const std::shared_ptr<PlayerStatus>& status() const { return status_; }
  // The injection queue (only with injected input).
  const std::shared_ptr<InjectedInput>& injection() const { return injection_; }

private:
  friend void set_listener(PlayerCore&, std::shared_ptr<PlayerListener>);
  friend PackageInfo load_package(PlayerCore&, artifact::Artifact);
  friend void set_entry_level(PlayerCore&, std::string_view);
  friend void freeze_frame(PlayerCore&, std::uint64_t);
  friend bool is_playing(PlayerCore&);
  friend void join_frame_thread(PlayerCore&);
  friend void stop(PlayerCore&, std::uint64_t);
  friend PlayerSnapshot snapshot(const PlayerCore&);

  PlayerConfig config_;
  std::optional<PackageInfo> package_info_;
  std::shared_ptr<PlayerStatus> status_;
  std::shared_ptr<PlayerContent> content_;
  std::shared_ptr<PlayerListener> listener_;
  std::unique_ptr<FrameThread> frame_thread_;
  std::shared_ptr<InjectedInput> injection_;
};

// Installs the event listener (an earlier one is released).
void set_listener(PlayerCore& core, std::shared_ptr<PlayerListener> listener);
// Checks the artifact against the venue and makes the kernel ready; throws
// Error and leaves the kernel unchanged on failure.
PackageInfo load_package(PlayerCore& core, artifact::Artifact artifact);
void set_entry_level(PlayerCore& core, std::string_view key);
void freeze_frame(PlayerCore& core, std::uint64_t frame);
// Index of the level a key names (id, name, number, name part).
std::optional<std::size_t> find_level(const std::vector<artifact::ArtifactLevel>& levels,
                                      std::string_view key);
void set_current_level(PlayerStatus& status, std::uint64_t index, const std::string& name);
void set_status_message(PlayerStatus& status, std::string text);
bool is_playing(PlayerCore& core);
// A device's return addresses, for `PlayerConfig::device_return_addresses`:
// its return address (`rx_ip`) and the address of each of its boxes (any
// role: a combined box returns steps too), trimmed, blanks left out.
std::vector<std::string> device_return_addresses(const store::Device& device);
// Joins a frame thread that has finished; never blocks.
void join_frame_thread(PlayerCore& core);
// Requests a stop and waits up to `timeout_ms`; throws Error on time-out.
void stop(PlayerCore& core, std::uint64_t timeout_ms);

PlayerSnapshot snapshot(const PlayerCore& core);
// The status JSON of a snapshot, with `loaded` and `version` from the
// kernel's package info.
nlohmann::ordered_json snapshot_json(const PlayerSnapshot& snap, const PackageInfo* info);
// The host's status JSON: {"state":"idle","loaded":false} without a kernel.
nlohmann::ordered_json status_json(const PlayerCore* core);

}  // namespace tavik::player
