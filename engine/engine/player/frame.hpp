#pragma once
// The frame loop's private state and what it calls each frame: step
// judgement on baked object-index frames, level flow (exits, transition
// clips, level switches), and live judging and drawing of levels that were
// not baked. Only the player's own sources include this header.
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/audio/audio.hpp"
#include "engine/engine/compile/rule.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/store/types.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavik::player {

class InputSource;
struct PlayerContent;

using Cell = std::pair<std::int32_t, std::int32_t>;

// A log line allowed at most once per `period_ms` of play clock.
struct LogThrottle {
  std::optional<std::uint64_t> last;
  bool allow(std::uint64_t now_ms, std::uint64_t period_ms = 1000) {
    if (last && now_ms < *last + period_ms) return false;
    last = now_ms;
    return true;
  }
};

// What the judge remembers from one sub-step to the next.
struct JudgeMemory {
  PressedMap prev_pressed;
  // cell → (frame counter, play ms) of the moment it went down
  std::map<Cell, std::pair<std::uint64_t, std::uint64_t>> press_starts;
  // cell → member key judged there in the latest sub-step (0 for none)
  std::map<Cell, std::uint32_t> last_key;
  // member key → play ms of its last window hit
  std::map<std::uint32_t, std::uint64_t> window_hits;
  LogThrottle empty_line, hit_line, safe_line;
};

// ---------------------------------------------------------------------------
// Live judging of levels without object-index frames

struct LiveInstance {
  const store::Instance* instance = nullptr;
  const store::Element* element = nullptr;  // none: skipped
  std::vector<Cell> footprint;               // cells inside the grid
  std::int32_t score_effect = 0;
  bool has_effects = false;
  bool lights_off = false;
  std::uint8_t state = 0;  // 0 hidden, 1 lit, 2 triggered (lit), 3 lights off
  bool pressed = false;
};

struct LiveTables {
  std::vector<store::Element> elements;
  std::vector<store::Instance> instances;
  std::vector<LiveInstance> live;  // one per instance, pointing into the two lists
  std::uint32_t width = 0, height = 0;
};

// Offsets of an element's points text ([[x,y],…]); pairs that are not two
// non-negative integers are left out; none left gives (0, 0).
std::vector<std::pair<std::uint32_t, std::uint32_t>> footprint_offsets(std::string_view points);
// Colour of "[r,g,b]" (three integers 0..255), else none.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const std::optional<std::string>& text);
// Colour of an instance by its colour mode (black when it has none).
std::array<std::uint8_t, 3> instance_colour(const store::Instance& inst, const store::Element& el);

// Built once before the first frame; the tables are moved in.
std::unique_ptr<LiveTables> build_live_tables(std::vector<store::Element> elements,
                                              std::vector<store::Instance> instances, std::uint32_t width,
                                              std::uint32_t height);
// Pixels (width × height × 3) of the visible, lit instances, later ones on top.
std::vector<std::uint8_t> draw_live(const LiveTables& tables, std::uint32_t width, std::uint32_t height);

// ---------------------------------------------------------------------------
// Level flow

enum class ExitKind : std::uint8_t { End = 0, Win = 1, Lose = 2 };
enum class ExitTarget : std::uint8_t { Loop = 0, Stop = 1, Level = 2, Next = 3, Prev = 4 };
// "播完", "成功", "失败".
std::string_view exit_kind_name(ExitKind kind);

struct ExitAction {
  ExitTarget target = ExitTarget::Loop;
  std::size_t target_index = 0;
  std::optional<std::string> clip;
  std::optional<std::string> sfx;
  std::optional<artifact::ScreenEvent> screen_event;
  bool reset_lights = false;
  bool reset_score = false;
  bool reset_lives = false;
  ExitKind exit_kind = ExitKind::End;
  bool operator==(const ExitAction&) const = default;
};

// The exit of `level` for `kind`, with `default_target` when the level names
// none. A target naming no level stops play.
ExitAction resolve_exit(const artifact::ArtifactLevel& level, ExitKind kind,
                        const std::vector<artifact::ArtifactLevel>& levels, ExitTarget default_target);

// "maxLives" of a level whose game mode names a registered rule (default 3,
// 0..99); 0 without one.
std::int32_t level_max_lives(const artifact::ArtifactLevel& level);
// A level's game parameters as a JSON object (empty when absent or invalid).
compile::GameParams level_params(const artifact::ArtifactLevel& level);

// ---------------------------------------------------------------------------
// The loop's private state

// The sound of a play: present only with `soundOn`.
struct Sound {
  audio::AudioEngine engine;
  std::uint32_t playing() const { return static_cast<std::uint32_t>(audio::step_sound_count(engine)); }
};

// A transition clip being played between a level's exit and its target.
struct PendingClip {
  ExitAction action;
  std::size_t clip = 0;
  std::uint64_t position = 0;
};

struct LoopState {
  std::size_t level = 0;
  std::uint64_t level_frame = 0;
  std::uint64_t frame = 0;
  std::int32_t total_score = 0;
  std::int32_t live_score = 0;
  std::uint64_t live_frames = 0;
  bool has_object_index = false;
  std::set<std::uint32_t> dead;
  std::optional<PendingClip> pending_clip;
  // The current level is shorter than a second and restarted at its end:
  // its next restarts at the end are not logged again.
  bool quiet_end_restarts = false;
  compile::RuleState rule;
  std::vector<compile::GameParams> params;  // per level, read once before the first frame
  JudgeMemory memory;
  std::unique_ptr<LiveTables> live;
  std::uint64_t period_ms = 0;
  std::vector<std::uint8_t> black;
  std::optional<Sound> sound;
};

// What judgement and level flow need of the frame thread's context.
struct LoopEnv {
  InputSource* input = nullptr;
  PlayerStatus* status = nullptr;
  const PlayerContent* content = nullptr;
  const std::shared_ptr<PlayerListener>* listener = nullptr;
  std::uint64_t window_frames = 0;
  std::uint32_t fps = 30;
  bool playback_only = false;
};

// ---------------------------------------------------------------------------
// Judgement

// Frame `i` of a level's frame list, counted round the list; none when empty.
template <class T>
const T* pick(const std::vector<T>& list, std::uint64_t i) {
  if (list.empty()) return nullptr;
  return &list[static_cast<std::size_t>(i % list.size())];
}


// Member key of cell `index` in a frame: slot × 256 + part with part frames,
// else cell index + 65536.
std::uint32_t member_key(std::uint8_t slot, std::uint8_t part, std::size_t index, bool part_frames);

struct Clearable {
  std::uint32_t members = 0;
  std::uint32_t alive = 0;
};
// Distinct members of the frame whose object is "ELIMINATE", and how many of
// them are not dead.
Clearable count_clearable(const artifact::ByteList& index_frame, const artifact::ByteList* part_frame,
                          const std::vector<artifact::ArtifactObject>& objects, const std::set<std::uint32_t>& dead,
                          bool part_frames);
// Counts the trace under its result and keeps the last 20.
void push_trace(PlayerStatus& status, JudgeTrace trace);
bool is_not_safe(const std::optional<std::string>& cap);

// Stage "judge" of a level frame: starts the level's rule once, updates the
// press records on the frame's snapshot and, for a frame with object-index
// data, runs `n` sub-steps from play time `t0`; otherwise judges live.
void judge_frame(const LoopEnv& env, LoopState& st, const PressedMap& snapshot, std::uint32_t n, std::uint64_t t0);
// Stage "render": blacks out the eliminated members of the level frame.
void blacken(const LoopEnv& env, const LoopState& st, std::vector<std::uint8_t>& pixels);
// After a sent level frame with object-index data: clearable and cleared.
void publish_clearable(const LoopEnv& env, const LoopState& st, std::uint64_t sent_level_frame);

// ---------------------------------------------------------------------------
// Level flow on the loop state; each returns true when play ends.

bool rule_game_over(const LoopEnv& env, LoopState& st);
bool level_end_exit(const LoopEnv& env, LoopState& st);
bool carry_out_exit(const LoopEnv& env, LoopState& st, const ExitAction& action);
bool switch_level(const LoopEnv& env, LoopState& st, const ExitAction& action);

}  // namespace tavik::player
