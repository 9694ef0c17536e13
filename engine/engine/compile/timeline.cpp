/*
 * Decodes a timeline document through one schema per record and works out what its tracks show or
 * play at a frame. A track's keyframes become a sorted list of pointers with a resolved end frame;
 * a sampler then finds the stretch around the frame, pairs objects by id and blends them by an
 * eased time share. Sampling exists as the stateless sample_sorted and the caching TrackSampler,
 * whose arithmetic, tie rules and fallbacks must stay the same to give equal results. The pointers
 * lead into the caller's document, which must outlive them unchanged.
 */
#include "engine/engine/compile/timeline.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace tj = tavik::json;
using namespace tavik::compile;

// The specialisations stand before the functions that read these records, because a template must
// be specialised before its first use. Inside them the plain name json resolves to tavik::json,
// since the lookup passes through the enclosing tavik namespace.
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
    // The opt entries are std::optional members, so sampling can tell an absent value from a
    // written one. An absent easing falls back to the keyframe's, and an absent scale counts as 1
    // rather than 0.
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
    // Absent values stay absent here; sound_spans turns a missing offset into 0 and a missing gain
    // into 1.
    return json::fields(json::def("resourceId", &SoundClip::resource_id),
                        json::opt("offsetMs", &SoundClip::offset_ms), json::opt("gain", &SoundClip::gain));
  }
};

template <>
struct tj::Schema<Keyframe> {
  static constexpr const char* name = "struct Keyframe";
  static auto fields() {
    // The easing and easeAmount of a keyframe are fallbacks for its own objects and govern the
    // stretch from this keyframe to the next one.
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
    // instanceMeta stays raw JSON at this stage, so an entry of the wrong shape is dealt with
    // later by instance_meta_map, one entry at a time.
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
    // The try block sits inside the loop so that one bad entry costs only itself. Exceptions other
    // than ReadError still leave the function.
    try {
      out.emplace(it.key(), json::from_value<InstanceMetaInfo>(it.value()));
    } catch (const json::ReadError&) {
      // Not such a record: left out.
    }
  }
  return out;
}

// A layer without a kind is not an audio layer; the comparison is exact and case-sensitive.
bool is_audio_layer(const FlashLayer& layer) { return layer.kind && *layer.kind == "audio"; }

const LayerTrack* track_of(const FlashState& doc, std::string_view layer_id) {
  for (const auto& t : doc.tracks)
    if (t.layer_id == layer_id) return &t;
  return nullptr;
}

// Gives pointers into track.keyframes, so the track must outlive the result and its keyframe
// vector must not be resized meanwhile. The sort has to be stable because the samplers and
// sound_spans choose between keyframes on one frame by their order.
std::vector<const Keyframe*> sorted_keyframes(const LayerTrack& track) {
  std::vector<const Keyframe*> out;
  out.reserve(track.keyframes.size());
  for (const auto& k : track.keyframes) out.push_back(&k);
  std::stable_sort(out.begin(), out.end(), [](const Keyframe* a, const Keyframe* b) { return a->frame < b->frame; });
  return out;
}

std::uint32_t track_end_frame(const LayerTrack& track, std::uint32_t total_frames) {
  // An explicit end frame is taken as it is and may lie beyond total_frames.
  if (track.end_frame) return *track.end_frame;
  // The zero test keeps the unsigned subtraction from wrapping round to the largest frame number.
  // With 60 frames the end is 59.
  return total_frames == 0 ? 0 : total_frames - 1;
}

namespace {

enum class Ease { None, Linear, In, Out, InOut };

// Reduces a name to a kind, so that TrackSampler can compare easings cheaply and an absent name
// equals "hold".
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
  // An amount of 0 gives exponent 1, which is linear; 20 gives 2, the same as no amount; 100 gives
  // 6.
  if (ease_amount) p = 1.0 + 5.0 * std::clamp(*ease_amount, 0.0, 100.0) / 100.0;
  switch (kind) {
    case Ease::Linear: return t;
    case Ease::In: return std::pow(t, p);
    case Ease::Out: return 1.0 - std::pow(1.0 - t, p);
    // Two mirrored halves that meet at 0.5. With p = 2, t = 0.25 gives 0.5 * 0.25 = 0.125 and t =
    // 0.75 gives 1 - 0.125 = 0.875.
    case Ease::InOut: return t < 0.5 ? 0.5 * std::pow(2.0 * t, p) : 1.0 - 0.5 * std::pow(2.0 - 2.0 * t, p);
    case Ease::None: break;
  }
  // A fraction of 0 keeps an object at its earlier state until the next keyframe is reached, which
  // is how a hold works.
  return 0.0;
}

}  // namespace

double ease_fraction(std::optional<std::string_view> easing, std::optional<double> ease_amount, double t) {
  return ease_by_kind(ease_kind(easing), ease_amount, t);
}

// Each segment between neighbouring points takes an equal share of f, whatever its length. With
// two path points there are three segments, so f = 0.5 gives s = 1.5: segment 1, halfway along.
Point path_position(const Point& from, const std::vector<Point>& path, const Point& to, double f) {
  f = std::clamp(f, 0.0, 1.0);
  if (path.empty()) return Point{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
  // The points run from, path..., to.
  const std::size_t count = path.size() + 2;
  auto pt = [&](std::size_t k) -> const Point& { return k == 0 ? from : k + 1 == count ? to : path[k - 1]; };
  const std::size_t segments = count - 1;
  double s = f * static_cast<double>(segments);
  // At f = 1 the product equals the segment count, one past the last segment. The min keeps i on
  // the last one and leaves u = 1, where the curve lands exactly on its end point.
  std::size_t i = std::min(static_cast<std::size_t>(s), segments - 1);
  double u = s - static_cast<double>(i);
  const Point& p1 = pt(i);
  const Point& p2 = pt(i + 1);
  // The curve needs a neighbour on either side of the segment; at the two ends the end point
  // itself is repeated.
  const Point& p0 = i == 0 ? pt(0) : pt(i - 1);
  const Point& p3 = i + 2 < count ? pt(i + 2) : pt(count - 1);
  auto cr = [u](double a, double b, double c, double d) {
    double u2 = u * u, u3 = u2 * u;
    return 0.5 * ((2 * b) + (-a + c) * u + (2 * a - 5 * b + 4 * c - d) * u2 + (-a + 3 * b - 3 * c + d) * u3);
  };
  return Point{cr(p0.x, p1.x, p2.x, p3.x), cr(p0.y, p1.y, p2.y, p3.y)};
}

namespace {

// The state of an object exactly on its keyframe, with absent values filled in. Both samplers
// start from it and use it for the partner too, so the defaults agree on both sides of a blend.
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

// Sorts the keyframes anew on each call; sampling many frames is cheaper through sample_sorted or
// TrackSampler.
std::vector<SampledObject> sample_track(const LayerTrack& track, std::uint32_t total_frames, std::uint32_t frame) {
  return sample_sorted(sorted_keyframes(track), track_end_frame(track, total_frames), frame);
}

std::vector<SampledObject> sample_sorted(const std::vector<const Keyframe*>& keys, std::uint32_t end_frame,
                                         std::uint32_t frame) {
  // Worked out from the records for this frame alone.
  std::vector<SampledObject> out;
  if (keys.empty() || frame > end_frame || frame < keys.front()->frame) return out;
  // The first adjacent pair (a, b) with a.frame <= frame <= b.frame; on a
  // keyframe, or past the last one, its objects stand (of two or more
  // keyframes on one frame: the first one there, the last one at the end).
  std::size_t j = 0;
  // With keyframes at 0, 10, 10, 20, frame 10 stops at the first of the pair; with 0, 20, 20,
  // frame 20 takes the last. The loop needs no bounds check, because it runs only when frame is
  // the first keyframe's or lies before the last one's.
  if (frame != keys.front()->frame && frame >= keys.back()->frame) j = keys.size() - 1;
  else
    while (keys[j]->frame < frame) ++j;
  if (keys[j]->frame <= frame) {
    for (const auto& o : keys[j]->objects) out.push_back(as_standing(o));
    return out;
  }
  // Here keys[j] lies after frame while the first keyframe does not, so j is at least 1. Also
  // a.frame < frame < b.frame, so the division below never has a zero divisor.
  const Keyframe& a = *keys[j - 1];
  const Keyframe& b = *keys[j];
  const double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
  // Partners by id; a repeated id in b: the last one.
  std::unordered_map<std::string_view, const SceneObject*> partners;
  for (const auto& q : b.objects) partners[q.id] = &q;
  for (const auto& o : a.objects) {
    SampledObject s = as_standing(o);
    auto pit = partners.find(o.id);
    // An object without a partner keeps its state through the stretch. One that exists only in b
    // does not appear until b's own frame.
    if (pit != partners.end()) {
      const SceneObject* partner = pit->second;
      const SampledObject to = as_standing(*partner);
      std::optional<std::string_view> easing;
      if (o.easing) easing = *o.easing;
      else if (a.easing) easing = *a.easing;
      // Name and amount fall back separately: an object with its own easing but no amount still
      // takes the keyframe's amount.
      const double f = ease_fraction(easing, o.ease_amount ? o.ease_amount : a.ease_amount, t);
      // A named vector lets both arms of the conditional below be references, so the object's path
      // is not copied.
      static const std::vector<Point> kStraight;
      const Point p = path_position(Point{o.x, o.y}, o.path ? *o.path : kStraight, Point{partner->x, partner->y}, f);
      s.x = p.x;
      s.y = p.y;
      // Rotations are extra turns on top of the target angle, in degrees. From 10 to 30 with one
      // rotation the object turns 380, and stands at 200 when f = 0.5.
      const double target_rotation = to.rotation + 360.0 * o.rotations.value_or(0.0);
      s.rotation += (target_rotation - s.rotation) * f;
      s.scale_x += (to.scale_x - s.scale_x) * f;
      s.scale_y += (to.scale_y - s.scale_y) * f;
      s.alpha = std::clamp(s.alpha + (to.alpha - s.alpha) * f, 0.0, 1.0);
      // Not blended: an object hidden at either keyframe is hidden for the whole stretch between
      // them.
      s.visible = o.visible && partner->visible;
    }
    out.push_back(s);
  }
  return out;
}

// One object that moves between two keyframes: where it stands at the
// earlier one and how far each of its values goes by the later one.
struct TrackSampler::Tween {
  std::uint32_t index = 0;  // in the objects shown
  std::uint32_t ease = 0;   // in the easings of the stretch
  double x = 0, y = 0, rotation = 0, scale_x = 1, scale_y = 1, alpha = 1;
  double dx = 0, dy = 0, drotation = 0, dscale_x = 0, dscale_y = 0, dalpha = 0;
  const std::vector<Point>* path = nullptr;  // none: a straight line
  Point to;                                  // the partner's place, for a path
};

// One easing the objects of a stretch use, and its fraction at the frame
// sampled last.
struct TrackSampler::Easing {
  Ease kind = Ease::None;
  std::optional<double> amount;
  double f = 0;  // eased
  double g = 0;  // eased, held to 0..1
};

TrackSampler::TrackSampler(std::vector<const Keyframe*> keys, std::uint32_t end_frame)
    : keys_(std::move(keys)), end_(end_frame) {}
// Defined here and not in the class, because the vectors of Tween and Easing need the complete
// types to be destroyed or moved.
TrackSampler::~TrackSampler() = default;
TrackSampler::TrackSampler(TrackSampler&&) noexcept = default;
TrackSampler& TrackSampler::operator=(TrackSampler&&) noexcept = default;

// The numbers identify stretches but do not grow with time: with keyframes at 0 and 10, frames 0,
// 5 and 10 give 0, 3 and 2. Compare them for equality only.
std::int64_t TrackSampler::segment(std::uint32_t frame) const {
  if (keys_.empty() || frame > end_ || frame < keys_.front()->frame) return kNone;
  if (frame == keys_.front()->frame) return 0;
  if (frame >= keys_.back()->frame) return 2 * static_cast<std::int64_t>(keys_.size() - 1);
  // The first adjacent pair (a, b) with a.frame <= frame <= b.frame.
  const auto j = static_cast<std::int64_t>(
      std::lower_bound(keys_.begin(), keys_.end(), frame,
                       [](const Keyframe* k, std::uint32_t f) { return k->frame < f; }) -
      keys_.begin());
  // lower_bound finds the first keyframe of several on one frame, the same choice sample_sorted
  // makes.
  if (frame == keys_[static_cast<std::size_t>(j)]->frame) return 2 * j;
  return 2 * j + 1;
}

std::int64_t TrackSampler::keyframe_of(std::int64_t segment) {
  if (segment == kNone) return kNone;
  // For an odd stretch 2j + 1 the division gives j, the later keyframe, so 1 is taken off: stretch
  // 3 shows the objects of keyframe 0.
  return segment % 2 == 0 ? segment / 2 : segment / 2 - 1;
}

bool TrackSampler::distinct_ids(std::size_t key) {
  if (distinct_.empty()) distinct_.assign(keys_.size(), -1);
  if (distinct_[key] < 0) {
    const auto& objects = keys_[key]->objects;
    std::unordered_set<std::string_view> seen;
    seen.reserve(objects.size());
    bool all = true;
    for (const auto& o : objects)
      if (!seen.insert(o.id).second) {
        all = false;
        break;
      }
    distinct_[key] = all ? 1 : 0;
  }
  return distinct_[key] == 1;
}

// Does the work that does not depend on the exact frame: out_ gets the objects at their earlier
// state, tweens_ the ones with a partner. For kNone and for standing keyframes tweens_ stays
// empty, which at() relies on.
void TrackSampler::enter(std::int64_t seg) {
  segment_ = seg;
  out_.clear();
  tweens_.clear();
  eases_.clear();
  if (seg == kNone) return;
  if (seg % 2 == 0) {
    for (const auto& o : keys_[static_cast<std::size_t>(seg / 2)]->objects) out_.push_back(as_standing(o));
    return;
  }
  const Keyframe& a = *keys_[static_cast<std::size_t>(seg / 2 - 1)];
  const Keyframe& b = *keys_[static_cast<std::size_t>(seg / 2)];
  // Partners by id; a repeated id in b: the last one. Where b's ids are
  // all different, an object of b in the same place with the same id is the
  // partner; the others are looked up.
  const bool distinct = distinct_ids(static_cast<std::size_t>(seg / 2));
  std::unordered_map<std::string_view, const SceneObject*> partners;
  const auto lookup = [&](const SceneObject& o) -> const SceneObject* {
    // The map is built at the first lookup that needs it; when both keyframes list the same
    // objects in the same order, it is never built.
    if (partners.empty() && !b.objects.empty()) {
      partners.reserve(b.objects.size());
      for (const auto& q : b.objects) partners[q.id] = &q;
    }
    auto pit = partners.find(o.id);
    return pit == partners.end() ? nullptr : pit->second;
  };
  out_.reserve(a.objects.size());
  tweens_.reserve(a.objects.size());
  for (std::size_t i = 0; i < a.objects.size(); ++i) {
    const SceneObject& o = a.objects[i];
    out_.push_back(as_standing(o));
    const SceneObject* found =
        distinct && i < b.objects.size() && b.objects[i].id == o.id ? &b.objects[i] : lookup(o);
    if (!found) continue;  // keeps its state
    const SceneObject& partner = *found;
    SampledObject& from = out_.back();
    from.visible = o.visible && partner.visible;
    const SampledObject to = as_standing(partner);
    std::optional<std::string_view> easing;
    if (o.easing) easing = *o.easing;
    else if (a.easing) easing = *a.easing;
    const Ease kind = ease_kind(easing);
    const std::optional<double> amount = o.ease_amount ? o.ease_amount : a.ease_amount;
    // Objects easing alike share one fraction a frame; past a few easings
    // each further object gets its own.
    std::size_t e = 0;
    // Caps the search at 16 comparisons per object. Further entries may repeat an easing, which
    // costs a calculation but changes no result.
    constexpr std::size_t kShared = 16;
    while (e < eases_.size() && e < kShared && !(eases_[e].kind == kind && eases_[e].amount == amount)) ++e;
    if (e == eases_.size() || e == kShared) {
      e = eases_.size();
      eases_.push_back(Easing{kind, amount});
    }
    Tween tw;
    // Every object of a is pushed to out_, with or without a partner, so the index skips those
    // that do not move.
    tw.index = static_cast<std::uint32_t>(out_.size() - 1);
    tw.ease = static_cast<std::uint32_t>(e);
    // The start values are kept apart from out_, which at() overwrites. Each frame is computed
    // from them afresh, so frames can be asked for in any order and no rounding error builds up.
    tw.x = from.x;
    tw.y = from.y;
    tw.rotation = from.rotation;
    tw.scale_x = from.scale_x;
    tw.scale_y = from.scale_y;
    tw.alpha = from.alpha;
    tw.dx = partner.x - o.x;
    tw.dy = partner.y - o.y;
    tw.drotation = to.rotation + 360.0 * o.rotations.value_or(0.0) - from.rotation;
    tw.dscale_x = to.scale_x - from.scale_x;
    tw.dscale_y = to.scale_y - from.scale_y;
    tw.dalpha = to.alpha - from.alpha;
    // An empty path counts as none, matching the straight-line case of path_position.
    if (o.path && !o.path->empty()) tw.path = &*o.path;
    tw.to = Point{partner.x, partner.y};
    tweens_.push_back(tw);
  }
}

const std::vector<SampledObject>& TrackSampler::at(std::uint32_t frame) {
  const std::int64_t seg = segment(frame);
  if (seg != segment_) enter(seg);
  // Must come before the keyframe lookups below: for kNone or stretch 0 the index seg / 2 - 1
  // would be out of range.
  if (tweens_.empty()) return out_;

  const Keyframe& a = *keys_[static_cast<std::size_t>(seg / 2 - 1)];
  const Keyframe& b = *keys_[static_cast<std::size_t>(seg / 2)];
  const double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
  for (Easing& e : eases_) {
    e.f = ease_by_kind(e.kind, e.amount, t);
    // path_position clamps its fraction itself; the straight-line branch below does without that
    // call and so needs the clamped value.
    e.g = std::clamp(e.f, 0.0, 1.0);
  }
  SampledObject* out = out_.data();
  const Easing* eases = eases_.data();
  for (const Tween& tw : tweens_) {
    SampledObject& s = out[tw.index];
    const Easing& e = eases[tw.ease];
    const double f = e.f;
    if (tw.path) {
      const Point p = path_position(Point{tw.x, tw.y}, *tw.path, tw.to, f);
      s.x = p.x;
      s.y = p.y;
    } else {
      // path_position along a straight line.
      s.x = tw.x + tw.dx * e.g;
      s.y = tw.y + tw.dy * e.g;
    }
    s.rotation = tw.rotation + tw.drotation * f;
    s.scale_x = tw.scale_x + tw.dscale_x * f;
    s.scale_y = tw.scale_y + tw.dscale_y * f;
    s.alpha = std::clamp(tw.alpha + tw.dalpha * f, 0.0, 1.0);
  }
  return out_;
}

// A sound runs until the frame before the next keyframe, even if that one has no sound, or to the
// track's end. Sounds at 0 and 10 with end 59 give 0..9 and 10..59.
std::vector<SoundSpan> sound_spans(const FlashLayer& layer, const LayerTrack& track, std::uint32_t total_frames) {
  std::vector<SoundSpan> out;
  if (!layer.visible || !is_audio_layer(layer)) return out;
  auto keys = sorted_keyframes(track);
  const std::uint32_t end = track_end_frame(track, total_frames);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Keyframe& k = *keys[i];
    if (!k.sound || text::trim(k.sound->resource_id).empty()) continue;
    // Signed 64-bit arithmetic, since a next keyframe on frame 0 gives -1, which would wrap in the
    // unsigned type.
    std::int64_t last = i + 1 < keys.size() ? static_cast<std::int64_t>(keys[i + 1]->frame) - 1
                                            : static_cast<std::int64_t>(end);
    last = std::min(last, static_cast<std::int64_t>(end));
    // Drops a sound that starts after the end frame, and one followed by another keyframe on the
    // same frame, so the last keyframe there decides.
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
  // The limits are tested before the cast, because converting a double outside the 64-bit range is
  // undefined. Infinities end here as well. The largest int64 has no exact double, hence the
  // comparison with 2^63 itself.
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Works on raw JSON, so it also counts keyframes that would not read as typed records. Any
// non-null sound counts, even an empty object, and a null track pointer adds nothing.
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

}  // namespace tavik::compile
