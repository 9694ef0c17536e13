#pragma once
// The level-level pieces of the master export: one level's JSON object and
// section, the layer export, the lookups and scenes of a frame model, move
// detection and the audio array. The frame model is read leniently: a missing
// member or one of another type takes a default. The functions that take a
// generic JSON value read it as a FrameDoc first (see frames.hpp).
#include "engine/engine/export/frames.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavik::store {
class Pool;
struct Canvas;
struct Element;
}  // namespace tavik::store

namespace tavik::export_ {

using NamesMap = std::map<std::string, std::string>;  // id → name
using NameSet = std::set<std::string>;
using Rgb = std::array<std::uint8_t, 3>;
using Pos = std::pair<std::uint32_t, std::uint32_t>;

// ---- Lookups and scenes ----

// Capability type "STATIC" → "STATIC"; else functional index 0, 1, 2 →
// "ELIMINATE", "TRAP", "SAFE"; else a capability type "ELIMINATE", "TRAP"
// or "SAFE" names the kind; other elements have no entry.
KindsMap element_kinds(const std::vector<store::Element>& elements);

// A non-negative JSON integer as its low 32 bits; none otherwise.
std::optional<std::uint32_t> lenient_u32(const nlohmann::json* v);
// Member lookup that gives null for a non-object or a missing member.
const nlohmann::json* member(const nlohmann::json& v, const char* key);
// The text of a JSON string, else `fallback`.
std::string text_or(const nlohmann::json* v, std::string fallback = {});
// [r, g, b].
nlohmann::json rgb_json(const Rgb& c);
// The first track of `tracks` whose "layerId" is the text `layer_id`, or null.
const nlohmann::json* track_for_layer(const nlohmann::json& tracks, std::string_view layer_id);
// The keyframes of a track ("keyframes", none when it is not a list), in stored order.
std::vector<const nlohmann::json*> keyframes_of(const nlohmann::json& track);

struct SceneCell {
  enum class Kind { Element, Asset, Colour };
  Kind kind = Kind::Element;
  std::string text;  // element kind text or asset name
  Rgb rgb{};         // colour cells
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const SceneCell& o) const;
};
using Scene = std::map<std::string, SceneCell>;  // object id → cell

Scene scene_at_frame(const FrameDoc& doc, std::uint32_t frame);
Scene scene_at_frame(const nlohmann::json& model, std::uint32_t frame, const KindsMap& kinds);
// The ids of the scene at `frame` in the order the frame model lists them
// (tracks in order, then the objects of each), each once.
std::vector<std::string> object_order(const FrameDoc& doc, std::uint32_t frame);
std::vector<std::string> object_order(const nlohmann::json& model, std::uint32_t frame);
// The "objects" of the keyframe in effect at `frame`, or null.
const nlohmann::json* keyframe_objects_at(const nlohmann::json& keyframes, std::uint32_t frame);
const std::vector<FrameObject>* keyframe_objects_at(const FrameTrack& track, std::uint32_t frame);

// The scenes at the frames of all keyframes, in frame order. A scene that the
// next keyframe leaves as it is is kept once: `frames` names each frame's scene.
struct KeyScenes {
  struct At {
    std::uint32_t frame = 0;
    std::size_t scene = 0;  // index into scenes and orders
  };
  std::vector<At> frames;
  std::vector<Scene> scenes;
  std::vector<std::vector<std::string>> orders;  // each scene's ids as object_order gives them
};
KeyScenes key_scenes(const FrameDoc& doc);
// Element i of an array as a colour component: a non-negative integer clamped to 255.
std::optional<std::uint8_t> rgb_component(const nlohmann::json& array, std::size_t i);

// ---- Move detection (frame models without graphic layers) ----

bool is_not_audio(const std::optional<std::string>& kind);
bool has_graphic_layer(const FrameDoc& doc);
bool has_graphic_layer(const nlohmann::json& model);
// True for the frame model the compiler lays out for a level without declared
// layers: every graphic layer is one of its automatic layers and holds only
// its instances.
bool is_generated_layout(const FrameDoc& doc);
bool is_generated_layout(const nlohmann::json& model);
// True when writing the frame model as declared layers would change what the
// level shows: an ability cell coloured by the palette (a placement on a
// layer cannot carry its colour), or objects that move, come or go (the
// layers would hold them with other easing, or keep them all along). Such a
// level the compiler laid out is written back without layers; a standing
// one is written with its layers.
bool layers_would_change(const FrameDoc& doc);
bool layers_would_change(const nlohmann::json& model, const KindsMap& kinds);
std::vector<std::pair<std::uint32_t, Scene>> scenes_at_keyframes(const nlohmann::json& model,
                                                                 const KindsMap& kinds);
// `generated`: a level the compiler laid out, whose animations may move a
// single cell and may follow one another (several entries for one kind).
std::optional<std::vector<nlohmann::json>> detect_moves(const FrameDoc& doc, const std::vector<std::uint32_t>& frames,
                                                        std::uint32_t width, std::uint32_t height,
                                                        bool generated = false);
std::optional<std::vector<nlohmann::json>> detect_moves(const nlohmann::json& model, const KindsMap& kinds,
                                                        const std::vector<std::uint32_t>& frames,
                                                        std::uint32_t width, std::uint32_t height,
                                                        bool generated = false);
bool has_group_move(const Scene& earlier, const Scene& later);
struct ElementCell {
  std::string kind;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  auto operator<=>(const ElementCell&) const = default;
};
std::vector<ElementCell> element_cells(const Scene& scene);
std::vector<Pos> kind_positions(const FrameDoc& doc, const std::string& kind, std::uint32_t frame);
std::vector<Pos> kind_positions(const nlohmann::json& model, const KindsMap& kinds, const std::string& kind,
                                std::uint32_t frame);
std::int64_t wrap_shift(std::uint32_t a, std::uint32_t b, std::uint32_t size);
// True when the base scene's element cells moved by `animations` (entries of
// detect_moves) give the element cells of every scene.
bool moves_reproduce(const std::vector<std::pair<std::uint32_t, Scene>>& scenes,
                     const std::vector<nlohmann::json>& animations, std::uint32_t width, std::uint32_t height);
bool moves_reproduce(const KeyScenes& scenes, const std::vector<nlohmann::json>& animations, std::uint32_t width,
                     std::uint32_t height);

// ---- Layers ----

struct ResolvedRef {
  std::string text;                       // "asset:<id>", "STATIC:r,g,b" or the kind
  std::optional<std::string> element;     // element kind
  std::optional<std::string> asset;       // asset name
  bool coloured = false;
  Rgb rgb{};
};
ResolvedRef resolve_object_ref(const nlohmann::json& object, const KindsMap& kinds, const NamesMap& asset_names);

struct LayerMove {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  std::uint64_t step = 1;
  bool operator==(const LayerMove&) const = default;
};
// Instance id → its (frame, object) entries in keyframe order.
using InstanceEntries = std::map<std::string, std::vector<std::pair<std::uint64_t, const nlohmann::json*>>>;
std::optional<LayerMove> detect_layer_move(const std::vector<const nlohmann::json*>& keyframes,
                                           const InstanceEntries& entries, std::uint32_t width,
                                           std::uint32_t height);
// Writes "layers", "objects", "frames" and "animations" of a frame model with
// graphic layers into `level`. Throws the asset query's Error (level unchanged).
void export_layers(store::Pool& pool, const nlohmann::json& model, const KindsMap& kinds, nlohmann::json& level,
                   std::uint32_t width, std::uint32_t height);
// The same from a document read from `text` with its own layers
// (read_frame_doc with `own_layers`): the layers and objects are read from
// their pieces of the text as they are needed.
void export_layers(store::Pool& pool, const FrameDoc& doc, std::string_view text, const KindsMap& kinds,
                   nlohmann::json& level, std::uint32_t width, std::uint32_t height);

// ---- Audio ----

std::vector<nlohmann::json> export_audio(const FrameDoc& doc, const NamesMap& resource_names,
                                         const NameSet& duplicates);
std::vector<nlohmann::json> export_audio(const nlohmann::json& model, const NamesMap& resource_names,
                                         const NameSet& duplicates);

// ---- One level ----

struct LevelExport {
  std::optional<std::string> section;  // none: the level is skipped
  std::uint64_t audio_entries = 0;
};
// `existing_master`: the level's own section as the master that holds it
// has it now (its palette and flow are read from it where the database has
// none).
// `compiled`: the last compile wrote the level, so its frame model has an
// object row for each of its objects. `derived_id`: the id a compile gives
// the level by its place in the text as it will stand ("lv_c" and the
// ordinal less one when not given); the level's "id" is written where its
// own differs.
LevelExport export_level(store::Pool& pool, const store::Canvas& level, const KindsMap& kinds,
                         const NamesMap& level_names, const NamesMap& resource_names, const NameSet& duplicates,
                         std::vector<std::string>& warnings, std::uint32_t ordinal,
                         const std::optional<std::string>& existing_master, bool compiled = false,
                         const std::optional<std::string>& derived_id = std::nullopt);

// The levels an exit of `levels` is written to by id (its name shared, or
// none that reads back): a compile finds them only where they write that id
// themselves.
std::set<std::string> levels_exits_name_by_id(const std::vector<store::Canvas>& levels, const NamesMap& level_names);

struct MasterBlocks {
  std::optional<nlohmann::json> palette;
  std::optional<nlohmann::json> flow;
};
// The "palette" and "flow" of the json block of the first level section of
// `text` (a level's own section).
MasterBlocks master_blocks(std::string_view text);
// The text of the first fenced json block ("```json" … "```"), untrimmed.
std::optional<std::string_view> first_json_block(std::string_view text);
// Element groups, one per kind in byte order: {"element": kind, "at": [[x, y], ...]}.
nlohmann::json placements_json(const std::map<std::string, std::vector<Pos>>& groups);

}  // namespace tavik::export_
