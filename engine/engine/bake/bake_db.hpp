#pragma once
// Baking the levels of a project database into what the tiles play: per-frame
// RGB, object-index and part-index images, interactive objects with their
// slots, sound cues and warnings; and joining the baked levels with their
// level rows into artifact level records.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/compile/asset.hpp"
#include "engine/engine/compile/timeline.hpp"

namespace tavik::store {
class Pool;
struct Canvas;
}  // namespace tavik::store

namespace tavik::compile {
class KeyframeLoader;
}  // namespace tavik::compile

namespace tavik::bake_db {

using Rgb = std::array<std::uint8_t, 3>;

// The most interactive objects one level indexes (slot 0 means none).
inline constexpr std::uint32_t kMaxSlots = 254;

struct ElementSound {
  std::string resource_id;  // trimmed, never empty
  float gain = 1.0f;
  bool operator==(const ElementSound&) const = default;
};

// The lookup tables one level bake reads.
struct BakeContext {
  std::map<std::string, std::string, std::less<>> element_caps;
  std::map<std::string, ElementSound, std::less<>> element_sounds;
  std::map<std::string, compile::Asset> assets;
  std::map<std::string, compile::InstanceMetaInfo> instance_meta;
};

// The result of baking one level.
struct BakedLevel {
  std::string id;
  std::string name;
  std::vector<artifact::ByteList> frames;               // W × H × 3 bytes each
  std::vector<artifact::ByteList> object_index_frames;  // W × H bytes each
  std::vector<artifact::ByteList> part_index_frames;    // W × H bytes each
  std::vector<artifact::ArtifactObject> objects;
  std::vector<artifact::ArtifactSound> sounds;
  std::vector<std::string> warnings;
};

// One cell an object state paints.
struct PaintCell {
  std::optional<std::int64_t> functional_index;
  std::string element_id;
  std::string object_id;
  std::optional<std::string> asset_id;
  double alpha = 1.0;
  std::optional<Rgb> colour;
  std::int64_t x = 0;  // the sum of two 32-bit values: never overflows
  std::int64_t y = 0;
  std::uint8_t part_index = 0;
  bool operator==(const PaintCell&) const = default;
};

// The fixed colour table: functional index clamped to 0..2.
Rgb table_colour(std::int64_t index);
// The colour a cell paints: its own colour, else its functional index in the
// table, else the default colour of its element's capability.
Rgb cell_colour(const std::optional<Rgb>& colour, const std::optional<std::int64_t>& functional_index,
                std::string_view element_id, const BakeContext& context);

// The cells one object state paints (a plain object one cell, a composite
// asset one cell per part).
std::vector<PaintCell> resolve_colour(const compile::SceneObject& state, const BakeContext& context);

// Fills the instance-meta table from a timeline document's instanceMeta.
void read_instance_meta(BakeContext& context, const nlohmann::json& instance_meta);

// A level's game parameters: the empty object unless the text is a JSON object.
nlohmann::json parse_params(const std::optional<std::string>& text);
// "maxLives" of the game parameters (default 3), clamped to 0..99.
std::uint32_t max_lives(const std::optional<std::string>& game_params);

// Bakes one level. Throws Error when the grid is not 1..512 cells per side or
// the level is longer than the longest level the compiler makes; content
// problems become warnings.
BakedLevel bake_level(const compile::FlashState& model, const BakeContext& context, const std::string& id,
                      const std::string& name, std::int32_t width, std::int32_t height);
// The same over a model whose keyframes hold their objects only while
// `loader` has loaded them (every keyframe holds them when it is null): the
// bake loads those of the one or two keyframes a stretch of frames shows and
// lets them go after.
BakedLevel bake_level(const compile::FlashState& model, compile::KeyframeLoader* loader, const BakeContext& context,
                      const std::string& id, const std::string& name, std::int32_t width, std::int32_t height);

// Bakes every level of the project that has a frame model, in level order;
// levels of type "TRANSITION" only when asked. A stored frame model is read
// from the database in pieces, never held whole with all its records.
// Throws Error.
std::vector<BakedLevel> bake_project(store::Pool& pool, bool include_transitions);

// Reads one stored exit-extras text (`next_ext`, `on_win_ext`, `on_lose_ext`).
// Absent or blank: nothing. A text that does not read throws Error naming the
// level and the exit label ("end", "win", "lose").
std::optional<artifact::ExitExt> parse_exit_ext(const std::optional<std::string>& text, std::string_view level_name,
                                                std::string_view exit_label);

// One artifact level per baked level, joined by id with its level row.
// Throws Error when a level's exit extras do not read.
std::vector<artifact::ArtifactLevel> build_artifact_levels(const std::vector<BakedLevel>& baked,
                                                           const std::vector<store::Canvas>& rows);
// The same, taking the baked images over instead of copying them.
std::vector<artifact::ArtifactLevel> build_artifact_levels(std::vector<BakedLevel>&& baked,
                                                           const std::vector<store::Canvas>& rows);

}  // namespace tavik::bake_db
