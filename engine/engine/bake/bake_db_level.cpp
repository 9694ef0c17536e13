// Level bake: objects, slots, painting and sound cues of one level.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/frame_stream.hpp"
#include "engine/engine/compile/model.hpp"

namespace tavik::bake_db {

namespace {

using compile::SampledObject;
using compile::SceneObject;

constexpr Rgb kTable[3] = {Rgb{0, 0, 255}, Rgb{255, 0, 0}, Rgb{0, 255, 0}};

[[gnu::noinline]] std::int64_t far_cell_of(double z);

// Nearest integer (halves away from zero) saturated to 32 bits; not a number: 0.
inline std::int64_t cell_of(double z) {
  if (z > -2147483648.0 && z < 2147483648.0) [[likely]] {
    // Within 32 bits: z minus its integer part is exact. Without branches on
    // the fraction, which is as good as random for a moving object.
    const std::int64_t i = static_cast<std::int64_t>(z);
    const double rest = z - static_cast<double>(i);
    const std::int64_t r = i + static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
    return std::min<std::int64_t>(r, std::numeric_limits<std::int32_t>::max());  // never below: i > -2^31
  }
  return far_cell_of(z);
}

// cell_of beyond 32 bits.
std::int64_t far_cell_of(double z) {
  if (std::isnan(z)) return 0;
  const double r = std::round(z);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<std::string> asset_of(const SceneObject& state, const BakeContext& context,
                                    const compile::InstanceMetaInfo** meta) {
  auto it = context.instance_meta.find(state.id);
  *meta = it == context.instance_meta.end() ? nullptr : &it->second;
  if (*meta && (*meta)->asset_id) return (*meta)->asset_id;
  if (state.ref && state.ref->kind == "asset") return state.ref->id;
  return std::nullopt;
}

// The state an object shows at a frame as a full object record.
SceneObject state_of(const SampledObject& s) {
  SceneObject o = *s.object;
  o.x = s.x;
  o.y = s.y;
  o.rotation = s.rotation;
  o.scale_x = s.scale_x;
  o.scale_y = s.scale_y;
  o.alpha = s.alpha;
  o.visible = s.visible;
  return o;
}

void paint(std::uint8_t* px, const Rgb& c, double alpha) {
  if (alpha >= 1.0) {
    px[0] = c[0];
    px[1] = c[1];
    px[2] = c[2];
    return;
  }
  for (int k = 0; k < 3; ++k)
    px[k] = static_cast<std::uint8_t>(std::clamp(std::round(c[k] * alpha), 0.0, 255.0));
}

// What painting needs of one keyframe object, worked out once: plain objects
// paint one cell with a fixed colour; composite objects paint their parts,
// whose offsets depend on rotation and scale only.
struct PartCell {
  std::int64_t dx = 0;
  std::int64_t dy = 0;
  Rgb colour{};
  std::uint8_t part = 0;
};

struct Painter {
  std::uint8_t slot = 0;
  bool composite = false;
  Rgb colour{};  // plain objects
  // Composite objects: the parts (colours fixed, offsets for the transform
  // last drawn) and where they fall at any transform.
  bool drawn = false;
  double rotation = 0, scale_x = 1, scale_y = 1;
  std::vector<PartCell> parts;
  const compile::AssetShape* shape = nullptr;
  std::vector<std::array<std::int64_t, 2>> offsets;
};

// What the frame loop reads of a painter for every object, kept apart and
// small so that a crowd of objects stays in the cache.
struct Brush {
  enum Kind : std::uint8_t { kUnset, kPlain, kComposite };
  Rgb colour{};  // plain objects
  std::uint8_t slot = 0;
  Kind kind = kUnset;
};

class LevelPainter {
public:
  LevelPainter(const BakeContext& context, const std::unordered_map<std::string, std::uint8_t>& slots)
      : context_(context), slots_(slots) {}

  // Sets `p` up for the object of a sample.
  void prepare(Painter& p, const SampledObject& s) {
    // The lists keep their storage from the painter's last object.
    p.slot = 0;
    p.composite = false;
    p.drawn = false;
    p.parts.clear();
    p.shape = nullptr;
    const SceneObject& o = *s.object;
    if (!slots_.empty()) {
      auto sl = slots_.find(o.id);
      if (sl != slots_.end()) p.slot = sl->second;
    }
    const compile::InstanceMetaInfo* meta = nullptr;
    if (auto asset_id = asset_of(o, context_, &meta)) {
      p.composite = true;
      // The parts' colours do not depend on where or how the object stands.
      for (const PaintCell& c : resolve_colour(o, context_))
        p.parts.push_back(PartCell{0, 0, cell_colour(c.colour, c.functional_index, c.element_id, context_), c.part_index});
      if (auto a = context_.assets.find(*asset_id); a != context_.assets.end()) {
        auto sh = shapes_.find(a->first);
        if (sh == shapes_.end()) sh = shapes_.emplace(a->first, compile::AssetShape(a->second, context_.assets)).first;
        p.shape = &sh->second;
      }
    } else {
      std::optional<Rgb> rgb;
      if (o.rgb) rgb = compile::parse_rgb(*o.rgb);
      p.colour = cell_colour(rgb, o.functional_index, o.ref ? std::string_view(o.ref->id) : std::string_view(),
                             context_);
    }
  }

  // Places the parts for the sample's rotation and scale (offsets as
  // resolve_colour gives them about the object's cell).
  void draw_parts(Painter& p, const SampledObject& s) {
    if (p.drawn && p.rotation == s.rotation && p.scale_x == s.scale_x && p.scale_y == s.scale_y) return;
    if (p.shape && p.shape->size() == p.parts.size()) {
      p.shape->place(s.rotation, s.scale_x, s.scale_y, p.offsets);
      constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
      for (std::size_t i = 0; i < p.parts.size(); ++i) {
        p.parts[i].dx = std::clamp<std::int64_t>(p.offsets[i][0], lo, hi);
        p.parts[i].dy = std::clamp<std::int64_t>(p.offsets[i][1], lo, hi);
      }
    }
    p.drawn = true;
    p.rotation = s.rotation;
    p.scale_x = s.scale_x;
    p.scale_y = s.scale_y;
  }

private:
  const BakeContext& context_;
  const std::unordered_map<std::string, std::uint8_t>& slots_;
  std::map<std::string_view, compile::AssetShape> shapes_;  // by asset id
};

}  // namespace

Rgb table_colour(std::int64_t index) { return kTable[std::clamp<std::int64_t>(index, 0, 2)]; }

Rgb cell_colour(const std::optional<Rgb>& colour, const std::optional<std::int64_t>& functional_index,
                std::string_view element_id, const BakeContext& context) {
  if (colour) return *colour;
  if (functional_index) return table_colour(*functional_index);
  auto it = context.element_caps.find(element_id);
  if (it == context.element_caps.end()) return kTable[2];
  if (it->second == "ELIMINATE") return kTable[0];
  if (it->second == "TRAP") return kTable[1];
  return kTable[2];
}

std::vector<PaintCell> resolve_colour(const SceneObject& state, const BakeContext& context) {
  std::vector<PaintCell> out;
  const std::int64_t cx = cell_of(state.x);
  const std::int64_t cy = cell_of(state.y);
  const double alpha = std::clamp(state.alpha.value_or(1.0), 0.0, 1.0);
  std::optional<Rgb> rgb;
  if (state.rgb) rgb = compile::parse_rgb(*state.rgb);
  const compile::InstanceMetaInfo* meta = nullptr;
  const std::optional<std::string> asset_id = asset_of(state, context, &meta);
  if (!asset_id) {
    PaintCell c;
    c.functional_index = state.functional_index;
    c.colour = rgb;
    c.element_id = state.ref ? state.ref->id : std::string();
    c.object_id = state.id;
    c.alpha = alpha;
    c.x = cx;
    c.y = cy;
    out.push_back(std::move(c));
    return out;
  }
  auto it = context.assets.find(*asset_id);
  if (it == context.assets.end()) return out;
  // The parts are drawn about the object's cell; their offsets are 32-bit.
  SceneObject at_origin = state;
  at_origin.x = 0;
  at_origin.y = 0;
  const auto parts = compile::draw_asset(it->second, context.assets, at_origin, meta);
  out.reserve(parts.size());
  for (const auto& d : parts) {
    PaintCell c;
    c.functional_index = d.functional_index;
    c.colour = d.rgb;
    c.element_id = d.element_id;
    c.object_id = state.id;
    c.asset_id = asset_id;
    c.alpha = alpha;
    c.x = cx + std::clamp<std::int64_t>(d.x, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
    c.y = cy + std::clamp<std::int64_t>(d.y, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
    c.part_index = d.number;
    out.push_back(std::move(c));
  }
  return out;
}

void read_instance_meta(BakeContext& context, const nlohmann::json& instance_meta) {
  context.instance_meta = compile::instance_meta_map(instance_meta);
}

namespace {

// The keyframes of one layer whose objects are present: with a loader, only
// the one or two that the stretch painted now shows.
class KeyWindow {
public:
  KeyWindow(compile::KeyframeLoader* loader, const std::vector<const compile::Keyframe*>& keys)
      : loader_(loader), keys_(keys) {}
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;
  ~KeyWindow() {
    if (!loader_) return;
    for (const compile::Keyframe* k : held_)
      if (k) loader_->unload(*k);
  }

  // Makes the objects of the keyframes that stretch `segment` shows present
  // and lets the others go.
  void reach(std::int64_t segment) {
    if (!loader_ || segment == shown_) return;
    shown_ = segment;
    std::array<const compile::Keyframe*, 2> need{nullptr, nullptr};
    if (segment != compile::TrackSampler::kNone) {
      const auto k = static_cast<std::size_t>(segment / 2);
      if (segment % 2 == 0) need[0] = keys_[k];
      else need = {keys_[k - 1], keys_[k]};
    }
    for (const compile::Keyframe*& h : held_)
      if (h && h != need[0] && h != need[1]) {
        loader_->unload(*h);
        h = nullptr;
      }
    for (const compile::Keyframe* n : need) {
      if (!n || held_[0] == n || held_[1] == n) continue;
      loader_->load(*n);
      (held_[0] ? held_[1] : held_[0]) = n;
    }
  }

private:
  compile::KeyframeLoader* loader_;
  const std::vector<const compile::Keyframe*>& keys_;
  std::int64_t shown_ = compile::TrackSampler::kNone - 1;
  std::array<const compile::Keyframe*, 2> held_{nullptr, nullptr};
};

// One drawable layer: its keyframes in frame order and its end frame.
struct DrawnLayer {
  std::vector<const compile::Keyframe*> keys;
  std::uint32_t end = 0;
};

}  // namespace

BakedLevel bake_level(const compile::FlashState& model, const BakeContext& context, const std::string& id,
                      const std::string& name, std::int32_t width, std::int32_t height) {
  return bake_level(model, nullptr, context, id, name, width, height);
}

BakedLevel bake_level(const compile::FlashState& model, compile::KeyframeLoader* loader, const BakeContext& context,
                      const std::string& id, const std::string& name, std::int32_t width, std::int32_t height) {
  const std::int64_t max_side = assembly::kMaxGridSide;
  if (width < 1 || height < 1 || width > max_side || height > max_side)
    throw Error(fmt::format("关卡「{}」的格阵 {}×{} 无法烘焙：每边须为 1 到 {} 格", name, width, height, max_side));
  if (model.total_frames > compile::kMaxLevelFrames)
    throw Error(fmt::format("关卡「{}」有 {} 帧，超过上限 {} 帧", name, model.total_frames, compile::kMaxLevelFrames));

  BakedLevel out;
  out.id = id;
  out.name = name;
  const std::uint32_t frames = model.total_frames == 0 ? 1 : model.total_frames;

  // Drawable layers, each with its first track. Every pass below goes
  // through one layer's frames at a time, so that with a loader only the
  // keyframes one stretch of one layer shows are held; what a frame shows
  // does not depend on the order its layers are looked at in, and each
  // frame's layers are painted in layer order.
  std::vector<DrawnLayer> drawable;
  for (const auto& layer : model.layers) {
    if (!layer.visible || compile::is_audio_layer(layer)) continue;
    const compile::LayerTrack* track = compile::track_of(model, layer.id);
    if (track && !track->keyframes.empty())
      drawable.push_back(DrawnLayer{compile::sorted_keyframes(*track), compile::track_end_frame(*track, frames)});
  }
  if (drawable.empty()) out.warnings.push_back(name + "：没有可绘制图层（frames 全黑）");

  // Objects shown (visible) at some frame, by id in byte order. The frames
  // of one stretch of a track show the same objects alike, so each stretch
  // is looked at once.
  std::set<std::string> ids;
  for (const DrawnLayer& d : drawable) {
    compile::TrackSampler sampler(d.keys, d.end);
    KeyWindow window(loader, d.keys);
    std::int64_t looked = compile::TrackSampler::kNone;
    for (std::uint32_t f = 0; f < frames; ++f) {
      const std::int64_t seg = sampler.segment(f);
      if (seg == compile::TrackSampler::kNone || seg == looked) continue;
      looked = seg;
      window.reach(seg);
      for (const auto& s : sampler.at(f))
        if (s.visible && !ids.contains(s.object->id)) ids.insert(s.object->id);
    }
  }

  // Slots, in id order, for objects present at frame 0 whose first cell's
  // element has a capability.
  std::unordered_map<std::string, std::uint8_t> slots;
  if (!ids.empty()) {
    // The state each object shows at frame 0 (of one id in several layers or
    // places: the first).
    std::unordered_map<std::string, SceneObject> at_zero;
    for (const DrawnLayer& d : drawable) {
      compile::TrackSampler sampler(d.keys, d.end);
      KeyWindow window(loader, d.keys);
      window.reach(sampler.segment(0));
      for (const auto& s : sampler.at(0))
        if (!at_zero.contains(s.object->id)) at_zero.emplace(s.object->id, state_of(s));
    }
    std::uint32_t counter = 1;
    for (const auto& oid : ids) {
      auto z = at_zero.find(oid);
      if (z == at_zero.end()) continue;
      const auto cells = resolve_colour(z->second, context);
      if (cells.empty()) continue;
      auto cap = context.element_caps.find(cells.front().element_id);
      if (cap == context.element_caps.end()) continue;
      if (counter > kMaxSlots) {
        out.warnings.push_back("对象超过 254 个，超出部分不进索引（运行时踩不到）");
        break;
      }
      slots.emplace(oid, static_cast<std::uint8_t>(counter));
      artifact::ArtifactObject obj;
      obj.slot = static_cast<std::uint8_t>(counter);
      obj.cap = cap->second;
      obj.score = cap->second == "ELIMINATE" ? 100 : cap->second == "TRAP" ? -50 : 0;
      for (const auto& c : cells) {
        auto snd = context.element_sounds.find(c.element_id);
        if (snd == context.element_sounds.end()) continue;
        obj.sound_resource_id = snd->second.resource_id;
        obj.sound_gain = snd->second.gain;
        break;
      }
      obj.part_count = static_cast<std::uint8_t>(std::min<std::size_t>(cells.size(), 255));
      out.objects.push_back(std::move(obj));
      ++counter;
    }
  }

  // Painting.
  const std::size_t cells = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  out.frames.reserve(frames);
  out.object_index_frames.reserve(frames);
  out.part_index_frames.reserve(frames);
  for (std::uint32_t f = 0; f < frames; ++f) {
    out.frames.emplace_back(cells * 3, 0);
    out.object_index_frames.emplace_back(cells, 0);
    out.part_index_frames.emplace_back(cells, 0);
  }
  LevelPainter painter(context, slots);
  // The layer's painters, one per object of the keyframe it shows now (a
  // keyframe once left is never come back to).
  std::vector<Painter> layer_painters;
  std::vector<Brush> layer_brushes;
  for (const DrawnLayer& d : drawable) {
    compile::TrackSampler sampler(d.keys, d.end);
    KeyWindow window(loader, d.keys);
    std::int64_t painted = compile::TrackSampler::kNone - 1;
    for (std::uint32_t f = 0; f < frames; ++f) {
      std::uint8_t* const rgb = out.frames[f].data();
      std::uint8_t* const obj = out.object_index_frames[f].data();
      std::uint8_t* const part = out.part_index_frames[f].data();
      const std::int64_t seg = sampler.segment(f);
      window.reach(seg);
      const std::vector<SampledObject>& shown = sampler.at(f);
      if (const std::int64_t key = compile::TrackSampler::keyframe_of(seg); key != painted) {
        painted = key;
        if (layer_painters.size() < shown.size()) {
          layer_painters.resize(shown.size());
          layer_brushes.resize(shown.size());
        }
        for (Brush& b : layer_brushes) b.kind = Brush::kUnset;
      }
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const SampledObject& s = shown[i];
        if (!s.visible) continue;
        Brush& b = layer_brushes[i];
        if (b.kind == Brush::kUnset) {
          Painter& p = layer_painters[i];
          painter.prepare(p, s);
          b = Brush{p.colour, p.slot, p.composite ? Brush::kComposite : Brush::kPlain};
        }
        const double alpha = std::clamp(s.alpha, 0.0, 1.0);
        if (b.kind == Brush::kPlain) {
          const std::int64_t x = cell_of(s.x), y = cell_of(s.y);
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          const std::size_t at = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
          paint(&rgb[at * 3], b.colour, alpha);
          if (b.slot) {
            obj[at] = b.slot;
            part[at] = 0;
          }
          continue;
        }
        Painter& p = layer_painters[i];
        painter.draw_parts(p, s);
        const std::int64_t cx = cell_of(s.x), cy = cell_of(s.y);
        for (const PartCell& c : p.parts) {
          const std::int64_t x = cx + c.dx, y = cy + c.dy;
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          const std::size_t at = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
          paint(&rgb[at * 3], c.colour, alpha);
          if (p.slot) {
            obj[at] = p.slot;
            part[at] = c.part;
          }
        }
      }
    }
  }

  // Sound cues of the visible audio layers.
  for (const auto& layer : model.layers) {
    if (!layer.visible || !compile::is_audio_layer(layer)) continue;
    const compile::LayerTrack* track = compile::track_of(model, layer.id);
    if (!track) continue;
    const auto keys = compile::sorted_keyframes(*track);
    const std::uint32_t default_end = track->end_frame ? *track->end_frame : frames - 1;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const compile::Keyframe& k = *keys[i];
      if (!k.sound || text::trim(k.sound->resource_id).empty()) continue;
      std::uint32_t end = default_end;
      if (i + 1 < keys.size()) end = keys[i + 1]->frame == 0 ? 0 : keys[i + 1]->frame - 1;
      if (end < k.frame) continue;
      artifact::ArtifactSound cue;
      cue.resource_id = k.sound->resource_id;
      cue.start_frame = k.frame;
      cue.end_frame = end;
      cue.offset_ms = k.sound->offset_ms.value_or(0);
      cue.gain = k.sound->gain.value_or(1.0f);
      out.sounds.push_back(std::move(cue));
    }
  }
  return out;
}

}  // namespace tavik::bake_db
