#include "engine/engine/compile/timeline.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tj = tavik::json;
using namespace tavik::compile;

template <>
struct tj::Schema<ObjRef> {
  static constexpr const char* name = "struct ObjRef";
  static auto fields() { return json::fields(json::def("kind", &ObjRef::kind), json::def("id", &ObjRef::id)); }
};

template <>
struct tj::Schema<Point> {
  static constexpr const char* name = "struct Point";
  static auto fields() { return json::fields(json::req("x", &Point::x), json::req("y", &Point::y)); }
};

template <>
struct tj::Schema<SceneObject> {
  static constexpr const char* name = "struct SceneObject";
  static auto fields() {
    using S = SceneObject;
    return json::fields(json::req("id", &S::id), json::opt("ref", &S::ref), json::def("x", &S::x),
                        json::def("y", &S::y), json::opt("colorMode", &S::color_mode),
                        json::opt("functionalIndex", &S::functional_index), json::opt("rgb", &S::rgb),
                        json::def("visible", &S::visible), json::def("params", &S::params),
                        json::opt("easing", &S::easing), json::opt("easeAmount", &S::ease_amount),
                        json::opt("rotations", &S::rotations), json::opt("rotation", &S::rotation),
                        json::opt("scaleX", &S::scale_x), json::opt("scaleY", &S::scale_y),
                        json::opt("alpha", &S::alpha), json::opt("path", &S::path));
  }
};

template <>
struct tj::Schema<SoundClip> {
  static constexpr const char* name = "struct SoundClip";
  static auto fields() {
    return json::fields(json::def("resourceId", &SoundClip::resource_id),
                        json::opt("offsetMs", &SoundClip::offset_ms), json::opt("gain", &SoundClip::gain));
  }
};

template <>
struct tj::Schema<Keyframe> {
  static constexpr const char* name = "struct Keyframe";
  static auto fields() {
    return json::fields(json::req("frame", &Keyframe::frame), json::opt("easing", &Keyframe::easing),
                        json::opt("easeAmount", &Keyframe::ease_amount), json::def("objects", &Keyframe::objects),
                        json::opt("sound", &Keyframe::sound));
  }
};

template <>
struct tj::Schema<LayerTrack> {
  static constexpr const char* name = "struct LayerTrack";
  static auto fields() {
    return json::fields(json::def("layerId", &LayerTrack::layer_id), json::def("keyframes", &LayerTrack::keyframes),
                        json::opt("endFrame", &LayerTrack::end_frame));
  }
};

template <>
struct tj::Schema<FlashLayer> {
  static constexpr const char* name = "struct FlashLayer";
  static auto fields() {
    return json::fields(json::req("id", &FlashLayer::id), json::def("name", &FlashLayer::name),
                        json::def("visible", &FlashLayer::visible), json::opt("kind", &FlashLayer::kind));
  }
};

template <>
struct tj::Schema<FlashState> {
  static constexpr const char* name = "struct FlashState";
  static auto fields() {
    return json::fields(json::def("layers", &FlashState::layers), json::def("tracks", &FlashState::tracks),
                        json::def("instanceMeta", &FlashState::instance_meta),
                        json::def("totalFrames", &FlashState::total_frames));
  }
};

template <>
struct tj::Schema<InstanceMetaInfo> {
  static constexpr const char* name = "struct InstanceMetaInfo";
  static auto fields() {
    return json::fields(json::opt("assetId", &InstanceMetaInfo::asset_id),
                        json::opt("paramValues", &InstanceMetaInfo::param_values));
  }
};

namespace tavik::compile {

FlashState read_flash_state(std::string_view text) { return json::read<FlashState>(text); }

std::map<std::string, InstanceMetaInfo> instance_meta_map(const nlohmann::json& instance_meta) {
  std::map<std::string, InstanceMetaInfo> out;
  if (!instance_meta.is_object()) return out;
  for (auto it = instance_meta.begin(); it != instance_meta.end(); ++it) {
    try {
      out.emplace(it.key(), json::from_value<InstanceMetaInfo>(it.value()));
    } catch (const json::ReadError&) {
      // Not such a record: left out.
    }
  }
  return out;
}

bool is_audio_layer(const FlashLayer& layer) { return layer.kind && *layer.kind == "audio"; }

const LayerTrack* track_of(const FlashState& doc, std::string_view layer_id) {
  for (const auto& t : doc.tracks)
    if (t.layer_id == layer_id) return &t;
  return nullptr;
}

std::vector<const Keyframe*> sorted_keyframes(const LayerTrack& track) {
  std::vector<const Keyframe*> out;
  out.reserve(track.keyframes.size());
  for (const auto& k : track.keyframes) out.push_back(&k);
  std::stable_sort(out.begin(), out.end(), [](const Keyframe* a, const Keyframe* b) { return a->frame < b->frame; });
  return out;
}

std::uint32_t track_end_frame(const LayerTrack& track, std::uint32_t total_frames) {
  if (track.end_frame) return *track.end_frame;
  return total_frames == 0 ? 0 : total_frames - 1;
}

namespace {

enum class Ease { None, Linear, In, Out, InOut };

Ease ease_kind(std::optional<std::string_view> easing) {
  if (!easing) return Ease::None;
  const std::string_view e = *easing;
  if (e == "linear") return Ease::Linear;
  if (e == "easeIn") return Ease::In;
  if (e == "easeOut") return Ease::Out;
  if (e == "easeInOut") return Ease::InOut;
  return Ease::None;  // "hold" and any other name
}

double ease_by_kind(Ease kind, std::optional<double> ease_amount, double t) {
  t = std::clamp(t, 0.0, 1.0);
  double p = 2.0;
  if (ease_amount) p = 1.0 + 5.0 * std::clamp(*ease_amount, 0.0, 100.0) / 100.0;
  switch (kind) {
    case Ease::Linear: return t;
    case Ease::In: return std::pow(t, p);
    case Ease::Out: return 1.0 - std::pow(1.0 - t, p);
    case Ease::InOut: return t < 0.5 ? 0.5 * std::pow(2.0 * t, p) : 1.0 - 0.5 * std::pow(2.0 - 2.0 * t, p);
    case Ease::None: break;
  }
  return 0.0;
}

}  // namespace

double ease_fraction(std::optional<std::string_view> easing, std::optional<double> ease_amount, double t) {
  return ease_by_kind(ease_kind(easing), ease_amount, t);
}

Point path_position(const Point& from, const std::vector<Point>& path, const Point& to, double f) {
  f = std::clamp(f, 0.0, 1.0);
  if (path.empty()) return Point{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
  // The points run from, path..., to.
  const std::size_t count = path.size() + 2;
  auto pt = [&](std::size_t k) -> const Point& { return k == 0 ? from : k + 1 == count ? to : path[k - 1]; };
  const std::size_t segments = count - 1;
  double s = f * static_cast<double>(segments);
  std::size_t i = std::min(static_cast<std::size_t>(s), segments - 1);
  double u = s - static_cast<double>(i);
  const Point& p1 = pt(i);
  const Point& p2 = pt(i + 1);
  const Point& p0 = i == 0 ? pt(0) : pt(i - 1);
  const Point& p3 = i + 2 < count ? pt(i + 2) : pt(count - 1);
  auto cr = [u](double a, double b, double c, double d) {
    double u2 = u * u, u3 = u2 * u;
    return 0.5 * ((2 * b) + (-a + c) * u + (2 * a - 5 * b + 4 * c - d) * u2 + (-a + 3 * b - 3 * c + d) * u3);
  };
  return Point{cr(p0.x, p1.x, p2.x, p3.x), cr(p0.y, p1.y, p2.y, p3.y)};
}

namespace {

SampledObject as_standing(const SceneObject& o) {
  SampledObject s;
  s.object = &o;
  s.x = o.x;
  s.y = o.y;
  s.rotation = o.rotation.value_or(0.0);
  s.scale_x = o.scale_x.value_or(1.0);
  s.scale_y = o.scale_y.value_or(1.0);
  s.alpha = std::clamp(o.alpha.value_or(1.0), 0.0, 1.0);
  s.visible = o.visible;
  return s;
}

}  // namespace

std::vector<SampledObject> sample_track(const LayerTrack& track, std::uint32_t total_frames, std::uint32_t frame) {
  return sample_sorted(sorted_keyframes(track), track_end_frame(track, total_frames), frame);
}

std::vector<SampledObject> sample_sorted(const std::vector<const Keyframe*>& keys, std::uint32_t end_frame,
                                         std::uint32_t frame) {
  TrackSampler sampler(keys, end_frame);
  return sampler.at(frame);
}

struct TrackSampler::Tween {
  SampledObject from;  // the object standing at the earlier keyframe
  SampledObject to;    // its partner standing at the later one
  const SceneObject* partner = nullptr;
  Ease ease = Ease::None;
  std::optional<double> amount;
  double target_rotation = 0;
  const std::vector<Point>* path = nullptr;  // none: a straight line
};

TrackSampler::TrackSampler(std::vector<const Keyframe*> keys, std::uint32_t end_frame)
    : keys_(std::move(keys)), end_(end_frame) {}
TrackSampler::~TrackSampler() = default;
TrackSampler::TrackSampler(TrackSampler&&) noexcept = default;
TrackSampler& TrackSampler::operator=(TrackSampler&&) noexcept = default;

std::int64_t TrackSampler::segment(std::uint32_t frame) const {
  if (keys_.empty() || frame > end_ || frame < keys_.front()->frame) return kNone;
  if (frame == keys_.front()->frame) return 0;
  if (frame >= keys_.back()->frame) return 2 * static_cast<std::int64_t>(keys_.size() - 1);
  // The first adjacent pair (a, b) with a.frame <= frame <= b.frame.
  const auto j = static_cast<std::int64_t>(
      std::lower_bound(keys_.begin(), keys_.end(), frame,
                       [](const Keyframe* k, std::uint32_t f) { return k->frame < f; }) -
      keys_.begin());
  if (frame == keys_[static_cast<std::size_t>(j)]->frame) return 2 * j;
  return 2 * j + 1;
}

std::int64_t TrackSampler::keyframe_of(std::int64_t segment) {
  if (segment == kNone) return kNone;
  return segment % 2 == 0 ? segment / 2 : segment / 2 - 1;
}

const std::vector<SampledObject>& TrackSampler::at(std::uint32_t frame) {
  const std::int64_t seg = segment(frame);
  if (seg != segment_) {
    segment_ = seg;
    out_.clear();
    tweens_.clear();
    if (seg == kNone) return out_;
    if (seg % 2 == 0) {
      for (const auto& o : keys_[static_cast<std::size_t>(seg / 2)]->objects) out_.push_back(as_standing(o));
      return out_;
    }
    const Keyframe& a = *keys_[static_cast<std::size_t>(seg / 2 - 1)];
    const Keyframe& b = *keys_[static_cast<std::size_t>(seg / 2)];
    // Partners by id; a repeated id in b: the last one.
    std::unordered_map<std::string_view, const SceneObject*> partners;
    partners.reserve(b.objects.size());
    for (const auto& q : b.objects) partners[q.id] = &q;
    tweens_.reserve(a.objects.size());
    for (const auto& o : a.objects) {
      Tween tw;
      tw.from = as_standing(o);
      auto pit = partners.find(o.id);
      if (pit != partners.end()) {
        tw.partner = pit->second;
        tw.to = as_standing(*tw.partner);
        std::optional<std::string_view> easing;
        if (o.easing) easing = *o.easing;
        else if (a.easing) easing = *a.easing;
        tw.ease = ease_kind(easing);
        tw.amount = o.ease_amount ? o.ease_amount : a.ease_amount;
        tw.target_rotation = tw.to.rotation + 360.0 * o.rotations.value_or(0.0);
        if (o.path && !o.path->empty()) tw.path = &*o.path;
      }
      tweens_.push_back(tw);
    }
    out_.resize(tweens_.size());
  }
  if (seg == kNone || seg % 2 == 0) return out_;

  const Keyframe& a = *keys_[static_cast<std::size_t>(seg / 2 - 1)];
  const Keyframe& b = *keys_[static_cast<std::size_t>(seg / 2)];
  const double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
  for (std::size_t i = 0; i < tweens_.size(); ++i) {
    const Tween& tw = tweens_[i];
    SampledObject& s = out_[i];
    s = tw.from;
    if (tw.partner) {
      const SceneObject& o = *s.object;
      const double f = ease_by_kind(tw.ease, tw.amount, t);
      if (tw.path) {
        const Point p = path_position(Point{o.x, o.y}, *tw.path, Point{tw.partner->x, tw.partner->y}, f);
        s.x = p.x;
        s.y = p.y;
      } else {
        // path_position along a straight line.
        const double g = std::clamp(f, 0.0, 1.0);
        s.x = o.x + (tw.partner->x - o.x) * g;
        s.y = o.y + (tw.partner->y - o.y) * g;
      }
      s.rotation += (tw.target_rotation - s.rotation) * f;
      s.scale_x += (tw.to.scale_x - s.scale_x) * f;
      s.scale_y += (tw.to.scale_y - s.scale_y) * f;
      s.alpha = std::clamp(s.alpha + (tw.to.alpha - s.alpha) * f, 0.0, 1.0);
      s.visible = o.visible && tw.partner->visible;
    }
  }
  return out_;
}

std::vector<SoundSpan> sound_spans(const FlashLayer& layer, const LayerTrack& track, std::uint32_t total_frames) {
  std::vector<SoundSpan> out;
  if (!layer.visible || !is_audio_layer(layer)) return out;
  auto keys = sorted_keyframes(track);
  const std::uint32_t end = track_end_frame(track, total_frames);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Keyframe& k = *keys[i];
    if (!k.sound || text::trim(k.sound->resource_id).empty()) continue;
    std::int64_t last = i + 1 < keys.size() ? static_cast<std::int64_t>(keys[i + 1]->frame) - 1
                                            : static_cast<std::int64_t>(end);
    last = std::min(last, static_cast<std::int64_t>(end));
    if (last < static_cast<std::int64_t>(k.frame)) continue;
    out.push_back(SoundSpan{k.sound->resource_id, k.frame, static_cast<std::uint32_t>(last),
                            k.sound->offset_ms.value_or(0), k.sound->gain.value_or(1.0f)});
  }
  return out;
}

std::int64_t nearest_cell(double z) {
  if (std::isnan(z)) return 0;
  const double r = std::round(z);
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace tavik::compile

namespace tavik::bake {

std::size_t count_sound_keyframes(
    const std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>>& layer_tracks) {
  std::size_t n = 0;
  for (const auto& [layer, track] : layer_tracks) {
    if (!track || !track->is_object()) continue;
    auto it = track->find("keyframes");
    if (it == track->end() || !it->is_array()) continue;
    for (const auto& k : *it) {
      if (!k.is_object()) continue;
      auto s = k.find("sound");
      if (s != k.end() && !s->is_null()) ++n;
    }
  }
  return n;
}

}  // namespace tavik::bake
