#pragma once
// The level model of the master level text: the records read from a level or
// component block (Raw*), and the lowered forms the level compiler consumes
// (LevelSpec, AssetSpec, ParsedMaster).
#include "engine/engine/compile/shared_text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavik::compile {

using Rgb = std::array<std::uint8_t, 3>;
using CellXY = std::array<std::uint32_t, 2>;
using PointF = std::array<double, 2>;

// ---------------------------------------------------------------------------
// Records of a level block, as written (form checked, nothing interpreted).

struct RawLayer {
  std::optional<std::string> id;
  std::string name;
  std::optional<bool> visible;
  std::optional<bool> locked;
  std::optional<std::string> kind;
  bool operator==(const RawLayer&) const = default;
};

struct RawAnim {
  std::optional<std::string> element;
  std::optional<std::string> layer;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::optional<std::array<std::int32_t, 2>> move;
  std::uint32_t step = 1;
  bool operator==(const RawAnim&) const = default;
};

struct RawFrameSetCell {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string element;
  bool operator==(const RawFrameSetCell&) const = default;
};

struct RawFrameSet {
  std::uint32_t at = 0;
  std::vector<RawFrameSetCell> cells;
  bool operator==(const RawFrameSet&) const = default;
};

struct RawFrameCells {
  std::uint32_t at = 0;
  std::vector<CellXY> cells;
  bool operator==(const RawFrameCells&) const = default;
};

struct RawCell {
  std::optional<std::string> layer;
  std::uint32_t frame = 0;
  std::optional<std::string> id;
  std::optional<std::uint32_t> x;
  std::optional<std::uint32_t> y;
  std::optional<std::string> ref;
  std::optional<Rgb> rgb;
  std::optional<std::string> easing;
  std::optional<std::uint32_t> ease_amount;
  std::optional<double> rotation;
  std::optional<double> scale_x;
  std::optional<double> scale_y;
  std::optional<double> alpha;
  std::optional<double> rotations;
  std::optional<bool> visible;
  std::optional<std::vector<PointF>> path;
  std::optional<nlohmann::json> params;  // always an object
  bool operator==(const RawCell&) const = default;
};

struct RawFrames {
  std::vector<RawFrameSet> set;
  std::vector<RawFrameCells> clear;
  std::vector<RawFrameCells> toggle;
  std::vector<RawCell> cells;
  bool operator==(const RawFrames&) const = default;
};

struct RawObject {
  std::optional<std::string> element;
  std::optional<std::string> asset;
  std::optional<std::vector<CellXY>> at;
  std::optional<std::string> pattern;
  std::optional<Rgb> rgb;
  std::optional<std::string> layer;
  std::optional<std::string> id;
  std::optional<nlohmann::json> params;  // always an object
  bool operator==(const RawObject&) const = default;
};

struct RawAudio {
  std::optional<std::string> resource;  // also written `clip` or `name`
  std::optional<std::string> file;
  std::optional<std::string> layer;
  std::optional<std::uint32_t> at;
  std::optional<std::uint32_t> offset_ms;
  std::optional<float> gain;
  std::optional<bool> mute;
  bool operator==(const RawAudio&) const = default;
};

struct RawReset {
  std::optional<bool> lights;
  std::optional<bool> score;
  std::optional<bool> lives;
  bool operator==(const RawReset&) const = default;
};

struct RawScreen {
  std::string key;
  std::optional<std::string> text;
  bool operator==(const RawScreen&) const = default;
};

struct RawExitCfg {
  std::optional<std::string> to;
  std::optional<RawReset> reset;
  std::optional<std::string> clip;
  std::optional<std::string> sfx;
  std::optional<RawScreen> screen;  // also written `screenEvent`
  bool operator==(const RawExitCfg&) const = default;
};

struct RawExit {
  std::optional<RawExitCfg> end;
  std::optional<RawExitCfg> win;
  std::optional<RawExitCfg> lose;
  bool operator==(const RawExit&) const = default;
};

struct RawRule {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> time_limit;
  std::optional<std::uint32_t> lives;
  std::optional<std::uint32_t> max_lives;
  std::optional<std::int32_t> eliminate_score;
  std::optional<std::int32_t> trap_score;
  std::optional<std::int32_t> safe_score;
  std::optional<bool> trap_disappear;
  std::optional<std::int32_t> win_bonus;
  std::optional<double> move_reward;
  std::optional<std::int32_t> target_score;
  std::optional<std::uint32_t> lose_on_miss_count;
  std::optional<std::string> win_condition;
  std::optional<std::string> fail_mode;
  bool operator==(const RawRule&) const = default;
};

struct RawFlow {
  std::optional<double> speed;
  bool operator==(const RawFlow&) const = default;
};

struct RawLevel {
  std::optional<std::string> id;
  std::optional<CellXY> grid;
  std::optional<std::string> level_type;  // also written `type`
  std::optional<std::string> slot;
  std::optional<RawExit> exit;
  std::optional<RawRule> rule;
  std::vector<RawLayer> layers;
  std::vector<RawObject> objects;
  std::vector<RawAnim> animations;
  std::optional<std::uint32_t> total_frames;
  std::optional<RawFrames> frames;
  std::optional<std::vector<Rgb>> palette;
  std::optional<RawFlow> flow;
  std::optional<std::vector<RawAudio>> audio;
  std::optional<std::string> layout;  // numbering layout of the level
  bool operator==(const RawLevel&) const = default;
};

struct RawAssetPart {
  std::string element;
  std::optional<CellXY> at;
  bool operator==(const RawAssetPart&) const = default;
};

struct RawAsset {
  std::vector<RawAssetPart> parts;
  bool operator==(const RawAsset&) const = default;
};

// ---------------------------------------------------------------------------
// Lowered level.

struct LayerSpec {
  std::string id;
  std::string name;
  bool visible = true;
  bool locked = false;
  bool operator==(const LayerSpec&) const = default;
};

// A large level holds one cell per position and one object per position and
// layer: their texts are shared with the rule that placed them.
struct CellSpec {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  SharedText element;
  bool operator==(const CellSpec&) const = default;
};

struct AssetPlacement {
  std::string asset;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const AssetPlacement&) const = default;
};

struct ObjectSpec {
  SharedText layer;
  SharedText element;
  SharedOptText id;
  std::optional<nlohmann::json> params;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const ObjectSpec&) const = default;
};

struct Anim {
  std::string element;  // empty when the segment names no element
  std::optional<std::string> layer;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t step = 1;
  bool operator==(const Anim&) const = default;
};

struct ResetMask {
  bool lights = false;
  bool score = false;
  bool lives = false;
  bool operator==(const ResetMask&) const = default;
};

struct ScreenEvent {
  std::string key;
  std::optional<std::string> text;
  bool operator==(const ScreenEvent&) const = default;
};

struct ExitExt {
  std::optional<ResetMask> reset;
  std::optional<std::string> clip;
  std::optional<std::string> sfx;
  std::optional<ScreenEvent> screen_event;
  bool operator==(const ExitExt&) const = default;
};

struct ExitCfg {
  std::optional<std::string> to;
  ExitExt ext;
  bool operator==(const ExitCfg&) const = default;
};

struct ExitSpec {
  std::optional<ExitCfg> end;
  std::optional<ExitCfg> win;
  std::optional<ExitCfg> lose;
  bool operator==(const ExitSpec&) const = default;
};

struct FrameSetEvent {
  std::uint32_t frame = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string element;
  bool operator==(const FrameSetEvent&) const = default;
};

struct FrameCellEvent {
  std::uint32_t frame = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const FrameCellEvent&) const = default;
};

struct FrameEvents {
  std::vector<FrameSetEvent> set;
  std::vector<FrameCellEvent> clear;
  std::vector<FrameCellEvent> toggle;
  bool operator==(const FrameEvents&) const = default;
};

struct AudioClipSpec {
  std::string layer;
  std::uint32_t at = 0;
  std::uint32_t offset_ms = 0;
  float gain = 1.0f;
  bool mute = false;
  std::optional<std::string> file;
  std::string resource_id;  // set by the compile driver
  std::string key;
  bool operator==(const AudioClipSpec&) const = default;
};

struct FrameCellSpec {
  std::uint32_t frame = 0;
  std::string layer;
  std::string id;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string element;
  std::optional<std::string> easing;
  std::optional<std::uint32_t> ease_amount;
  std::optional<double> rotation;
  std::optional<double> scale_x;
  std::optional<double> scale_y;
  std::optional<double> alpha;
  std::optional<double> rotations;
  std::optional<bool> visible;
  std::optional<std::vector<PointF>> path;
  std::optional<nlohmann::json> params;
  bool operator==(const FrameCellSpec&) const = default;
};

struct LevelSpec {
  std::string name;
  std::optional<std::string> id;
  std::string level_type = "NORMAL";
  std::optional<std::string> slot;
  std::optional<CellXY> grid;
  std::optional<std::uint32_t> total_frames;
  std::optional<double> flow_speed;
  std::optional<std::vector<Rgb>> palette;
  std::vector<LayerSpec> layers;
  std::vector<CellSpec> cells;
  std::vector<AssetPlacement> assets;
  std::vector<ObjectSpec> objects;
  std::vector<Anim> anims;
  FrameEvents events;
  std::vector<FrameCellSpec> frame_cells;
  std::optional<std::vector<AudioClipSpec>> audio;
  ExitSpec exits;
  nlohmann::json params = nlohmann::json::object();
  std::optional<std::string> layout;  // "column-major"; none: row-major
  std::vector<std::string> warnings;
  bool operator==(const LevelSpec&) const = default;
};

// One validated component ("组合元件").
struct AssetPartSpec {
  std::string element;  // "ELIMINATE", "TRAP" or "SAFE"
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const AssetPartSpec&) const = default;
};

struct AssetSpec {
  std::string name;
  std::vector<AssetPartSpec> parts;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const AssetSpec&) const = default;
};

struct ParsedMaster {
  std::vector<AssetSpec> assets;
  std::vector<LevelSpec> levels;  // never empty
};

// The longest level, in frames: 4 hours at 30 frames per second. Frame
// numbers of a level (animation ends, event frames, keyframes, clip starts)
// stay below it and `totalFrames` may not exceed it, so every frame count
// derived from them fits comfortably in 32 bits.
inline constexpr std::uint32_t kMaxLevelFrames = 30u * 60u * 60u * 4u;

// The largest grid a pattern may cover, in cells.
inline constexpr std::uint64_t kMaxPatternCells = 1024ull * 1024ull;

// The fastest colour flow, in palette entries per frame (`flow.speed`).
inline constexpr double kMaxFlowSpeed = 1'000'000.0;

// The most objects the keyframes of one level's timeline may hold, summed
// over its layers (a layer holds its objects once per keyframe; with a flow
// every frame is a keyframe). Building the document costs about 2 KB of
// memory per object, so the limit stays near 10 GB; a 16 × 16 floor can
// still flow for 10 minutes.
inline constexpr std::uint64_t kMaxKeyframeObjects = 5'000'000;

}  // namespace tavik::compile
