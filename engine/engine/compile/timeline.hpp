#pragma once
// The timeline document of a level (`canvas_frames.payload`): typed records
// as the baker reads them, and the meaning of a track (keyframe order,
// sampling, easing, paths, sounds).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::compile {

struct ObjRef {
  std::string kind;  // "asset" for a composite asset, else an element
  std::string id;
  bool operator==(const ObjRef&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct SceneObject {
  std::string id;
  std::optional<ObjRef> ref;
  double x = 0;
  double y = 0;
  std::optional<std::string> color_mode;
  std::optional<std::int64_t> functional_index;
  std::optional<nlohmann::json> rgb;  // kept as written
  bool visible = true;
  nlohmann::json params;  // kept as written; null when absent
  std::optional<std::string> easing;
  std::optional<double> ease_amount;
  std::optional<double> rotations;
  std::optional<double> rotation;
  std::optional<double> scale_x;
  std::optional<double> scale_y;
  std::optional<double> alpha;
  std::optional<std::vector<Point>> path;
  bool operator==(const SceneObject&) const = default;
};

struct SoundClip {
  std::string resource_id;
  std::optional<std::uint32_t> offset_ms;
  std::optional<float> gain;
  bool operator==(const SoundClip&) const = default;
};

struct Keyframe {
  std::uint32_t frame = 0;
  std::optional<std::string> easing;
  std::optional<double> ease_amount;
  std::vector<SceneObject> objects;
  std::optional<SoundClip> sound;
  bool operator==(const Keyframe&) const = default;
};

struct LayerTrack {
  std::string layer_id;
  std::vector<Keyframe> keyframes;
  std::optional<std::uint32_t> end_frame;
  bool operator==(const LayerTrack&) const = default;
};

struct FlashLayer {
  std::string id;
  std::string name;
  bool visible = true;
  std::optional<std::string> kind;
  bool operator==(const FlashLayer&) const = default;
};

struct FlashState {
  std::vector<FlashLayer> layers;
  std::vector<LayerTrack> tracks;
  nlohmann::json instance_meta;  // kept as written; null when absent
  std::uint32_t total_frames = 60;
  bool operator==(const FlashState&) const = default;
};

struct InstanceMetaInfo {
  std::optional<std::string> asset_id;
  std::optional<std::map<std::string, nlohmann::json>> param_values;
  bool operator==(const InstanceMetaInfo&) const = default;
};

// Reads a document; throws json::ReadError (whole document refused).
FlashState read_flash_state(std::string_view text);
// The `instanceMeta` entries that are valid records, by object id; empty when
// the value is not an object.
std::map<std::string, InstanceMetaInfo> instance_meta_map(const nlohmann::json& instance_meta);

// ---- Meaning of a track ------------------------------------------------------

bool is_audio_layer(const FlashLayer& layer);
// The first track whose layerId equals the layer's id, or null.
const LayerTrack* track_of(const FlashState& doc, std::string_view layer_id);
// The track's keyframes ordered by frame (equal frames keep their order).
std::vector<const Keyframe*> sorted_keyframes(const LayerTrack& track);
// endFrame, or totalFrames − 1 (saturating at 0).
std::uint32_t track_end_frame(const LayerTrack& track, std::uint32_t total_frames);

// The eased fraction for time share t (0..1) with the given easing name and
// strength (none: exponent 2; else 1 + 5 × clamp(amount, 0, 100) / 100).
double ease_fraction(std::optional<std::string_view> easing, std::optional<double> ease_amount, double t);

// Uniform Catmull-Rom position along [from, path..., to] at fraction f (0..1);
// a straight line without path points.
Point path_position(const Point& from, const std::vector<Point>& path, const Point& to, double f);

// One object as a track shows it at a frame.
struct SampledObject {
  const SceneObject* object = nullptr;  // the object of the earlier keyframe
  double x = 0;
  double y = 0;
  double rotation = 0;
  double scale_x = 1;
  double scale_y = 1;
  double alpha = 1;  // clamped to 0..1
  bool visible = true;
};

// The objects a track shows at `frame` (empty before the first keyframe and
// after the end frame).
std::vector<SampledObject> sample_track(const LayerTrack& track, std::uint32_t total_frames, std::uint32_t frame);
// The same over keyframes already ordered by `sorted_keyframes` and the
// track's end frame, for callers sampling one track at many frames.
std::vector<SampledObject> sample_sorted(const std::vector<const Keyframe*>& keys, std::uint32_t end_frame,
                                         std::uint32_t frame);

// Samples one track frame after frame: the pairing of two keyframes' objects
// is worked out once for the frames between them, and the objects of a
// keyframe that holds are kept while it holds. Gives what `sample_sorted`
// gives for every frame.
class TrackSampler {
public:
  // No segment: nothing is shown.
  static constexpr std::int64_t kNone = -1;

  TrackSampler(std::vector<const Keyframe*> keys, std::uint32_t end_frame);
  ~TrackSampler();
  TrackSampler(TrackSampler&&) noexcept;
  TrackSampler& operator=(TrackSampler&&) noexcept;

  // The stretch of the track `frame` lies in: kNone, 2k while keyframe k
  // holds or stands, 2j + 1 between keyframes j − 1 and j. Frames of one
  // stretch show the same objects in the same order with the same visibility.
  std::int64_t segment(std::uint32_t frame) const;
  // The keyframe whose objects a stretch shows, in that keyframe's order
  // (kNone for kNone): the stretch while it holds and the one after it.
  static std::int64_t keyframe_of(std::int64_t segment);
  // The objects shown at `frame`; valid until the next call.
  const std::vector<SampledObject>& at(std::uint32_t frame);

private:
  struct Tween;
  struct Easing;
  // Sets up the objects of a stretch.
  void enter(std::int64_t segment);
  // Whether the objects of a keyframe have different ids (worked out once).
  bool distinct_ids(std::size_t key);

  std::vector<const Keyframe*> keys_;
  std::uint32_t end_ = 0;
  std::int64_t segment_ = -2;  // none sampled yet
  std::vector<Tween> tweens_;  // the objects that move in this stretch
  std::vector<Easing> eases_;
  std::vector<std::int8_t> distinct_;  // per keyframe: 1 yes, 0 no, -1 not known yet
  std::vector<SampledObject> out_;
};

// One sound an audio layer plays: frames first..last inclusive.
struct SoundSpan {
  std::string resource_id;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t offset_ms = 0;
  float gain = 1.0f;
  bool operator==(const SoundSpan&) const = default;
};
// The sounds of a visible audio layer's track (nothing for other layers).
std::vector<SoundSpan> sound_spans(const FlashLayer& layer, const LayerTrack& track, std::uint32_t total_frames);

// Integer nearest to z, halves away from zero, held to the 64-bit range
// (not a number: 0).
std::int64_t nearest_cell(double z);

// Number of keyframes (over the tracks of the given layer/track pairs) that
// are objects with a non-null `sound`; a track without `keyframes` counts 0.
std::size_t count_sound_keyframes(
    const std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>>& layer_tracks);

}  // namespace tavik::compile
