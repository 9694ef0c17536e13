#pragma once
// The published artifact (.vrka): one JSON document holding the grid, its DMX
// addressing, the levels and clips with their frames, objects and sounds, the
// embedded media and screen pages, and the venue it was made for.
//
// Reading is strict (object or positional form, exact keys, duplicate keys
// refused) and ends with a check of the sizes an artifact from outside may
// carry. Writing is compact JSON with the keys in declared order.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavik::store {
struct PublishProfile;
}
namespace tavik::addr {
struct UniverseRange;
}
namespace tavik::json {
class Reader;
}

namespace tavik::artifact {

using ByteList = std::vector<std::uint8_t>;

// ---- Exit extras -----------------------------------------------------------

// What taking an exit resets.
struct ResetMask {
  bool lights = false;
  bool score = false;
  bool lives = true;
  bool operator==(const ResetMask&) const = default;
};

// An event handed to the screen pages.
struct ScreenEvent {
  std::string key;
  std::optional<std::string> text;
  bool operator==(const ScreenEvent&) const = default;
};

// The extra actions of one level exit; every member may be absent.
struct ExitExt {
  std::optional<ResetMask> reset;
  std::optional<std::string> clip;
  std::optional<std::string> sfx;
  std::optional<ScreenEvent> screen_event;
  bool operator==(const ExitExt&) const = default;
};

// ---- Level records ---------------------------------------------------------

// One steppable object that a level's object-index frames point to.
struct ArtifactObject {
  std::uint8_t slot = 0;
  std::optional<std::string> cap;
  std::int32_t score = 0;
  std::optional<std::string> sound_resource_id;
  float sound_gain = 1.0f;
  std::uint8_t part_count = 1;
  bool operator==(const ArtifactObject&) const = default;
};

// One sound cue on a level's frame timeline.
struct ArtifactSound {
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  std::string resource_id;
  std::uint32_t offset_ms = 0;
  float gain = 1.0f;
  bool operator==(const ArtifactSound&) const = default;
};

// One playable level or one transition clip.
struct ArtifactLevel {
  std::string id;
  std::string name;
  std::string level_type;
  std::optional<std::string> game_mode;
  std::optional<std::string> game_params;  // a JSON object carried as text
  std::optional<std::string> next_level_id;
  std::optional<std::string> on_win_level_id;
  std::optional<std::string> on_lose_level_id;
  std::optional<ExitExt> next_ext;
  std::optional<ExitExt> on_win_ext;
  std::optional<ExitExt> on_lose_ext;
  std::optional<std::string> slot;
  std::vector<ByteList> frames;               // W × H × 3 bytes each
  std::vector<ByteList> object_index_frames;  // W × H bytes each
  std::vector<ByteList> part_index_frames;    // W × H bytes each
  std::vector<ArtifactObject> objects;
  std::vector<ArtifactSound> sounds;
  bool operator==(const ArtifactLevel&) const = default;
};

// ---- Document --------------------------------------------------------------

enum class JudgeMode { Score, Playback };

// "score" / "playback".
std::string_view judge_text(JudgeMode mode);
// "判分" / "只播放（不判分）".
std::string_view judge_label(JudgeMode mode);

struct RequiredTopology {
  std::uint32_t tile_count = 0;
  std::uint32_t ports_needed = 0;
  std::uint32_t max_tiles_per_port = 0;
  bool operator==(const RequiredTopology&) const = default;
};

struct ArtifactFile {
  std::string path;      // relative to the screen's page folder, "/" separated
  std::string data_b64;  // standard padded base64
  std::string sha256;    // 64 lower-case hex digits, or empty
  bool operator==(const ArtifactFile&) const = default;
};

struct ArtifactScreen {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<ArtifactFile> files;
  bool operator==(const ArtifactScreen&) const = default;
};

struct ArtifactResource {
  std::string id;
  std::string mime;
  std::string data_b64;
  bool operator==(const ArtifactResource&) const = default;
};

// The DMX address of one tile, worked out at publish time.
struct PrecomputedEntry {
  std::uint32_t tile = 0;
  std::uint8_t universe = 0;
  std::uint16_t channel = 0;  // counted from 1
  std::uint8_t channels = 3;
  bool operator==(const PrecomputedEntry&) const = default;
};

using Pixel = std::array<std::uint8_t, 3>;

// Where one light universe goes: an IP address, optionally ":port".
struct UniverseTarget {
  std::uint8_t universe = 0;
  std::string address;
  bool operator==(const UniverseTarget&) const = default;
};

struct Artifact {
  std::string device_id;
  JudgeMode judge = JudgeMode::Score;
  std::string version;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string topology_mode;
  std::string universe_ranges;
  std::vector<PrecomputedEntry> precomputed;
  std::vector<std::vector<Pixel>> preview_pixels;
  std::vector<ByteList> frames;
  std::vector<ByteList> object_index_frames;
  std::vector<ArtifactObject> objects;
  std::string binding_hash;
  std::vector<ArtifactLevel> levels;
  std::vector<ArtifactLevel> clips;
  std::vector<ArtifactResource> resources;
  std::vector<ArtifactScreen> screens;
  std::optional<std::string> entry_level;
  std::vector<UniverseTarget> universe_targets;
  std::vector<std::string> compatible_products;
  std::optional<RequiredTopology> required_topology;
  std::uint8_t step_channel_base = 1;
  std::uint8_t step_channels_per_tile = 3;
  std::uint32_t rx_port = 0;  // 0: not recorded, not written
  std::string layout;
  bool operator==(const Artifact&) const = default;
};

// The largest grid an artifact may carry: 256 universes of 170 tiles.
inline constexpr std::uint64_t kMaxTiles = 256u * 170u;

// ---- Writing ---------------------------------------------------------------

// The compact JSON text of the whole document. Throws Error when a gain is not
// a finite number (it could not be read back).
std::string artifact_json(const Artifact& artifact);
// Serialises and replaces `path` atomically. Throws Error with the file
// system's message when the file cannot be written.
void write_artifact(const Artifact& artifact, const std::filesystem::path& path);

// Record writers (append to `out`), shared with the document writer.
void write_levels(std::string& out, std::string_view key, const std::vector<ArtifactLevel>& levels);
void write_objects(std::string& out, const std::vector<ArtifactObject>& objects);
void write_exit_ext(std::string& out, std::string_view key, const std::optional<ExitExt>& ext);
// One record as a compact JSON object.
std::string level_json(const ArtifactLevel& level);
std::string object_json(const ArtifactObject& object);
std::string sound_json(const ArtifactSound& sound);
std::string exit_ext_json(const std::optional<ExitExt>& ext);

// ---- Reading ---------------------------------------------------------------

// Reads the whole text of an artifact file, then checks its sizes
// (`check_artifact`). Throws Error on any fault; no partial artifact results.
Artifact read_artifact(std::string_view json_text);
// Refuses an artifact whose frames, index frames, universe ranges or grid do
// not fit its width and height.
void check_artifact(const Artifact& artifact);

// Single records and lists from JSON text (one value, nothing after it).
ArtifactLevel read_level_text(std::string_view json_text);
std::vector<ArtifactLevel> read_levels_text(std::string_view json_text);
std::vector<ArtifactObject> read_objects_text(std::string_view json_text);
std::vector<ArtifactSound> read_sounds_text(std::string_view json_text);
// An exit-extras value: null gives nothing.
std::optional<ExitExt> read_exit_ext_text(std::string_view json_text);

// Readers at the current value of a JSON text reader, for readers of larger
// documents (the exit extras of a level row, for example). Each reads one
// value by the rules of its record and throws json::ReadError.
std::vector<ArtifactLevel> read_levels(json::Reader& r);
std::vector<ArtifactObject> read_objects(json::Reader& r);
std::vector<ArtifactSound> read_sounds(json::Reader& r);
std::optional<ExitExt> read_exit_ext(json::Reader& r);  // null: nothing
ResetMask read_reset_mask(json::Reader& r);
ScreenEvent read_screen_event(json::Reader& r);
JudgeMode read_judge_mode(json::Reader& r);
std::optional<RequiredTopology> read_required_topology(json::Reader& r);  // null: nothing
std::vector<ArtifactScreen> read_screens(json::Reader& r);
std::vector<ArtifactFile> read_files(json::Reader& r);
std::vector<ArtifactResource> read_resources(json::Reader& r);

// Position of a key in a record's declared key list, or nothing when the
// record does not declare it (exact, case-sensitive).
std::optional<std::size_t> level_field(std::string_view key);
std::optional<std::size_t> object_field(std::string_view key);
std::optional<std::size_t> sound_field(std::string_view key);
std::optional<std::size_t> exit_ext_field(std::string_view key);
std::optional<std::size_t> reset_mask_field(std::string_view key);
std::optional<std::size_t> screen_event_field(std::string_view key);
std::optional<std::size_t> resource_field(std::string_view key);

// Records from already parsed JSON values (the publish command's arguments),
// by the same rules.
// The list under `key` of an argument object; nothing when the key is missing
// or null.
std::optional<std::vector<ArtifactLevel>> level_from_json(const nlohmann::json& args, std::string_view key);
std::vector<ArtifactObject> object_from_json(const nlohmann::json& value);
std::vector<ArtifactSound> sound_from_json(const nlohmann::json& value);
std::optional<ExitExt> exit_ext_from_json(const nlohmann::json& value);

// ---- Profile artifacts -----------------------------------------------------

// The text form of a range list: "{start+1}-{end+1}:{step}:{light}" items
// joined by ";".
std::string universe_ranges_text(const std::vector<addr::UniverseRange>& ranges);

// The artifact of a publish profile before its content is completed: grid,
// device, topology mode, judge "score", the `universe_ranges` text written
// from `universes` ("{start+1}-{end+1}:{step}:{light}" joined by ";"), the
// precomputed addresses, the preview, step channel base 1 with 3 channels per
// tile, and the given object-index frames and objects.
Artifact new_profile_artifact(std::uint32_t width, std::uint32_t height, const store::PublishProfile& profile,
                              const std::vector<addr::UniverseRange>& universes,
                              std::vector<PrecomputedEntry> precomputed, std::vector<std::vector<Pixel>> preview,
                              std::vector<ByteList> object_index_frames, std::vector<ArtifactObject> objects);

// Whole kilobytes of embedded media for the log: the sum over the resources
// of floor(length of dataB64 × 3 / 4096).
std::uint64_t resources_kb(const std::vector<ArtifactResource>& resources);

// ---- Work kind -------------------------------------------------------------

// True for the work kinds whose content only plays ("standby", "show", "fx").
bool is_playback_kind(std::string_view work_kind);

}  // namespace tavik::artifact
