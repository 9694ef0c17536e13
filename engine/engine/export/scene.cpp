/*
 * Reads a frame document as scenes (the cells shown at a frame, by object id), then describes them
 * as uniform moves and audio entries. The overloads that take JSON convert it with frame_doc_of
 * and hand over to the ones on typed records, so both give results by one set of rules. For moves,
 * key_scenes gathers the scene at each keyframe, detect_moves works out animation entries from the
 * positions of each element kind, and moves_reproduce replays such entries and compares object by
 * object. Objects and keyframes are passed around as pointers into the document, which must stay
 * alive and unchanged meanwhile. Keyframes of a track are expected in ascending frame order.
 */
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/frames.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/compile/links.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tavik::export_ {

using nlohmann::json;

namespace {

// For the JSON overloads whose answer rests on ids, layers or sounds alone, where the kind of an
// element makes no difference.
const KindsMap kNoKinds;

// The shortest shift from offset a to offset b around a grid side.
std::int64_t shift_between(std::int64_t a, std::int64_t b, std::uint32_t size) {
  // Offsets may be negative or larger than the grid, so both are brought into it first. On a side
  // of 10, from -1 to 1 becomes from 9 to 1, which gives 2.
  return wrap_shift(static_cast<std::uint32_t>(compile::wrap(a, size)),
                    static_cast<std::uint32_t>(compile::wrap(b, size)), size);
}

}  // namespace

// A missing value and a value of another type both give the fallback; numbers are not turned into
// text.
std::string text_or(const json* v, std::string fallback) {
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

json rgb_json(const Rgb& c) { return json::array({c[0], c[1], c[2]}); }

// The first track with this layer id wins. The result points into `tracks`, so it lasts only as
// long as that value is left unchanged.
const json* track_for_layer(const json& tracks, std::string_view layer_id) {
  if (!tracks.is_array()) return nullptr;
  for (const auto& t : tracks) {
    const json* lid = member(t, "layerId");
    if (lid && lid->is_string() && lid->get_ref<const std::string&>() == layer_id) return &t;
  }
  return nullptr;
}

// Pointers into `track`, in document order and not sorted by frame. A missing or mistyped list
// gives an empty result.
std::vector<const json*> keyframes_of(const json& track) {
  std::vector<const json*> out;
  if (const json* k = member(track, "keyframes"); k && k->is_array())
    for (const auto& kf : *k) out.push_back(&kf);
  return out;
}

// Null means no such key, or a value that is no object. A key written with the value null still
// gives a pointer, to a JSON null, so callers have to check the type as well.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Negative numbers, fractions (2.0 too) and other types give nothing. A value beyond 32 bits keeps
// its low 32 bits: 4294967296 reads as 0.
std::optional<std::uint32_t> lenient_u32(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

KindsMap element_kinds(const std::vector<store::Element>& elements) { return compile::element_kinds(elements); }

std::set<std::string> duplicate_names(const std::map<std::string, std::size_t>& counts) {
  std::set<std::string> out;
  for (const auto& [name, n] : counts)
    if (n >= 2) out.insert(name);
  return out;
}

// Only the field that the kind uses is compared: the colour for Colour, the text for Asset and
// Element. What the other field holds has no effect.
bool SceneCell::operator==(const SceneCell& o) const {
  if (kind != o.kind || x != o.x || y != o.y) return false;
  return kind == Kind::Colour ? rgb == o.rgb : text == o.text;
}

// Unlike lenient_u32 this clamps large values: 300 gives 255. Negative numbers, fractions and a
// missing index give nothing, so the caller can tell them from a real 0.
std::optional<std::uint8_t> rgb_component(const json& array, std::size_t i) {
  if (!array.is_array() || i >= array.size()) return std::nullopt;
  const json& v = array[i];
  if (v.is_number_unsigned()) return static_cast<std::uint8_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 255));
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint8_t>(std::min<std::int64_t>(n, 255));
  }
  return std::nullopt;
}

// The last keyframe with an object list that is not after `frame`: with keyframes at 0, 5 and 9,
// frame 7 takes the one at 5. The walk stops at the first later keyframe, so it relies on
// ascending order. A keyframe without a readable frame number does not stop it, and one without a
// list leaves the earlier list in effect.
const json* keyframe_objects_at(const json& keyframes, std::uint32_t frame) {
  if (!keyframes.is_array()) return nullptr;
  const json* found = nullptr;
  for (const auto& k : keyframes) {
    if (auto f = lenient_u32(member(k, "frame")); f && *f > frame) break;
    const json* objs = member(k, "objects");
    if (objs && objs->is_array()) found = objs;
  }
  return found;
}

// The same rule on typed records. has_objects keeps an empty list, which shows nothing from then
// on, apart from an absent one, which changes nothing. Null means that no list is in effect yet.
const std::vector<FrameObject>* keyframe_objects_at(const FrameTrack& track, std::uint32_t frame) {
  const std::vector<FrameObject>* found = nullptr;
  for (const auto& k : track.keyframes) {
    if (k.frame && *k.frame > frame) break;
    if (k.has_objects) found = &k.objects;
  }
  return found;
}

namespace {

// Calls `fn` with every object that the frame model shows at `frame`: the
// objects of each track's keyframe in effect, tracks in order.
template <class Fn>
void for_each_object_at(const FrameDoc& doc, std::uint32_t frame, Fn&& fn) {
  for (const auto& track : doc.tracks)
    if (const auto* objects = keyframe_objects_at(track, frame))
      for (const auto& o : *objects) fn(o);
}

SceneCell cell_of(const FrameObject& o) {
  SceneCell cell;
  cell.x = o.x;
  cell.y = o.y;
  switch (o.cell) {
    case FrameObject::Cell::Asset:
      cell.kind = SceneCell::Kind::Asset;
      cell.text = std::string(o.ref_id);
      break;
    case FrameObject::Cell::Colour:
      cell.kind = SceneCell::Kind::Colour;
      cell.rgb = o.colour;
      break;
    case FrameObject::Cell::Element:
      cell.kind = SceneCell::Kind::Element;
      // An object marked Element must have its kind set; it is read here, and in same_cell,
      // without a check.
      cell.text = *o.kind;
      break;
  }
  return cell;
}

// True when two objects make the same cell of a scene.
bool same_cell(const FrameObject& a, const FrameObject& b) {
  // This compares the id and just what cell_of copies. The two must be changed together: a field
  // that only cell_of knew would let key_scenes reuse a scene that differs in it.
  if (a.id != b.id || a.x != b.x || a.y != b.y || a.cell != b.cell) return false;
  switch (a.cell) {
    case FrameObject::Cell::Asset: return a.ref_id == b.ref_id;
    case FrameObject::Cell::Colour: return a.colour == b.colour;
    case FrameObject::Cell::Element: return *a.kind == *b.kind;
  }
  return false;
}

using Shown = std::vector<const std::vector<FrameObject>*>;  // per track: the objects in effect

bool same_scene(const Shown& a, const Shown& b) {
  for (std::size_t t = 0; t < a.size(); ++t) {
    // The same pointer means that the same keyframe is still in effect, which saves comparing its
    // objects. Both lists have one entry per track of one document, so their indexes match.
    if (a[t] == b[t]) continue;
    if (!a[t] || !b[t] || a[t]->size() != b[t]->size()) return false;
    // Objects are compared in place, so the same cells in another order count as a different
    // scene. key_scenes needs this, because it stores the order along with the scene.
    for (std::size_t i = 0; i < a[t]->size(); ++i)
      if (!same_cell((*a[t])[i], (*b[t])[i])) return false;
  }
  return true;
}

// The scene of the objects in effect, and its ids in the order the frame
// model lists them (each once).
void scene_of(const Shown& shown, Scene& scene, std::vector<std::string>* order) {
  for (const auto* objects : shown) {
    if (!objects) continue;
    for (const auto& o : *objects) {
      if (o.id.empty()) continue;
      // When an id occurs again, the later cell replaces the earlier one but the id keeps its
      // first place in the order. Objects without an id were skipped above, as a scene is keyed by
      // id.
      auto [it, fresh] = scene.insert_or_assign(std::string(o.id), cell_of(o));
      if (fresh && order) order->push_back(it->first);
    }
  }
}

Shown shown_at(const FrameDoc& doc, std::uint32_t frame) {
  Shown out;
  for (const auto& t : doc.tracks) out.push_back(keyframe_objects_at(t, frame));
  return out;
}

}  // namespace

std::vector<std::string> object_order(const FrameDoc& doc, std::uint32_t frame) {
  Scene scene;
  std::vector<std::string> out;
  scene_of(shown_at(doc, frame), scene, &out);
  return out;
}

std::vector<std::string> object_order(const json& model, std::uint32_t frame) {
  return object_order(frame_doc_of(model, kNoKinds), frame);
}

Scene scene_at_frame(const FrameDoc& doc, std::uint32_t frame) {
  Scene scene;
  scene_of(shown_at(doc, frame), scene, nullptr);
  return scene;
}

Scene scene_at_frame(const json& model, std::uint32_t frame, const KindsMap& kinds) {
  return scene_at_frame(frame_doc_of(model, kinds), frame);
}

// Gives every keyframe's frame with the index of its scene, and stores a scene again only when it
// differs from the one just before. If the keyframes at 0, 4 and 8 show A, A and B, there are two
// scenes and the frames point to 0, 0 and 1. A, B, A stores three, since older scenes are not
// searched.
KeyScenes key_scenes(const FrameDoc& doc) {
  KeyScenes out;
  std::vector<std::uint32_t> frames;
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes) frames.push_back(k.frame.value_or(0));
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  // Frames only grow: each track's keyframe in effect is found by walking on
  // from where the frame before left it.
  std::vector<std::size_t> next(doc.tracks.size(), 0);
  Shown shown(doc.tracks.size(), nullptr), before;
  for (std::uint32_t f : frames) {
    for (std::size_t t = 0; t < doc.tracks.size(); ++t) {
      const auto& kfs = doc.tracks[t].keyframes;
      // `i` is a reference into `next`, so the position carries over to the next frame. The stop
      // condition must match keyframe_objects_at, or a scene found here would differ from
      // scene_at_frame for the same frame.
      for (auto& i = next[t]; i < kfs.size() && !(kfs[i].frame && *kfs[i].frame > f); ++i)
        if (kfs[i].has_objects) shown[t] = &kfs[i].objects;
    }
    // The check for no scenes is needed on the first pass: `before` is still empty then, and
    // same_scene would find nothing to compare and return true.
    if (out.scenes.empty() || !same_scene(before, shown)) {
      out.scenes.emplace_back();
      out.orders.emplace_back();
      scene_of(shown, out.scenes.back(), &out.orders.back());
    }
    out.frames.push_back({f, out.scenes.size() - 1});
    before = shown;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, Scene>> scenes_at_keyframes(const json& model, const KindsMap& kinds) {
  const KeyScenes ks = key_scenes(frame_doc_of(model, kinds));
  std::vector<std::pair<std::uint32_t, Scene>> out;
  for (const auto& e : ks.frames) out.emplace_back(e.frame, ks.scenes[e.scene]);
  return out;
}

// ---- Move detection ----

bool is_not_audio(const std::optional<std::string>& kind) { return !kind || *kind != "audio"; }

// A layer without a kind counts as graphic. A document without layers has none.
bool has_graphic_layer(const FrameDoc& doc) {
  return std::any_of(doc.layers.begin(), doc.layers.end(), [](const FrameLayer& l) { return is_not_audio(l.kind); });
}

bool has_graphic_layer(const json& model) { return has_graphic_layer(frame_doc_of(model, kNoKinds)); }

// True only when there is at least one graphic layer, each has an automatic id, and each object on
// their tracks has an id with the automatic prefix. A single other id makes the whole document
// count as not generated. Tracks of audio layers or of undeclared layers are not looked at.
bool is_generated_layout(const FrameDoc& doc) {
  std::set<std::string> graphic;
  for (const auto& l : doc.layers) {
    if (l.kind && *l.kind == "audio") continue;
    if (!compile::is_auto_layer_id(l.id)) return false;
    graphic.insert(l.id);
  }
  if (graphic.empty()) return false;
  for (const auto& t : doc.tracks) {
    if (!graphic.count(t.layer_id)) continue;
    for (const auto& k : t.keyframes)
      for (const auto& o : k.objects)
        if (!o.id.starts_with(compile::kAutoInstancePrefix)) return false;
  }
  return true;
}

bool is_generated_layout(const json& model) { return is_generated_layout(frame_doc_of(model, kNoKinds)); }

bool layers_would_change(const FrameDoc& doc) {
  for (const auto& t : doc.tracks) {
    const std::vector<FrameObject>* first = nullptr;
    for (const auto& k : t.keyframes) {
      if (!k.has_objects) continue;
      // An ability cell coloured by the palette.
      for (const auto& o : k.objects)
        if (o.has_rgb && o.kind && *o.kind != "STATIC") return true;
      if (!first) {
        first = &k.objects;
        continue;
      }
      // Something moves, comes or goes.
      if (k.objects.size() != first->size()) return true;
      // Each later list is compared with the track's first one, index by index, so a mere change
      // of order also counts as a change.
      for (std::size_t i = 0; i < first->size(); ++i)
        if (!k.objects[i].same_shown((*first)[i])) return true;
    }
  }
  return false;
}

bool layers_would_change(const json& model, const KindsMap& kinds) {
  return layers_would_change(frame_doc_of(model, kinds));
}

// The result lies above minus half the side and up to half of it. On a side of 10, 9 to 1 gives 2,
// 1 to 9 gives -2, and 0 to 5 gives 5, as a tie goes to the positive way. A side of 0 is taken as
// 1, which avoids dividing by zero and gives 0.
std::int64_t wrap_shift(std::uint32_t a, std::uint32_t b, std::uint32_t size) {
  std::int64_t s = size == 0 ? 1 : size;
  std::int64_t d = (static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a)) % s;
  if (d < 0) d += s;
  return 2 * d > s ? d - s : d;
}

std::vector<Pos> kind_positions(const FrameDoc& doc, const std::string& kind, std::uint32_t frame) {
  std::vector<Pos> out;
  for_each_object_at(doc, frame, [&](const FrameObject& o) {
    if (o.kind && *o.kind == kind) out.emplace_back(o.x, o.y);
  });
  // Sorted because detect_moves searches the list by halving and compares whole lists. Two objects
  // on one cell stay two entries, so the size counts objects.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Pos> kind_positions(const json& model, const KindsMap& kinds, const std::string& kind,
                                std::uint32_t frame) {
  return kind_positions(frame_doc_of(model, kinds), kind, frame);
}

std::optional<std::vector<json>> detect_moves(const json& model, const KindsMap& kinds,
                                              const std::vector<std::uint32_t>& frames, std::uint32_t width,
                                              std::uint32_t height, bool generated) {
  return detect_moves(frame_doc_of(model, kinds), frames, width, height, generated);
}

// For each kind shown at frame 0, this finds at every sample the one shift that carries its
// frame-0 cells onto the current ones, then groups the changes of that shift into runs. Changes at
// 2, 4, 6 and 8 of one cell to the right give from 0, step 2, move [1, 0]. `frames` must ascend;
// its first entry is not sampled, as the base positions are read at frame 0. Nothing is returned
// when a kind fits no shift, and also when nothing moves.
std::optional<std::vector<json>> detect_moves(const FrameDoc& doc, const std::vector<std::uint32_t>& frames,
                                              std::uint32_t width, std::uint32_t height, bool generated) {
  // A lone cell fits a shift to wherever it goes next, so it is weak evidence of a group move and
  // counts only in a generated layout. Several runs for one kind are accepted only there too.
  const std::size_t min_cells = generated ? 1 : 2;
  const bool relay = generated;
  if (frames.size() <= 2) return std::nullopt;
  std::vector<std::string> try_kinds;
  for_each_object_at(doc, 0, [&](const FrameObject& o) {
    if (o.kind && *o.kind != "STATIC" && std::find(try_kinds.begin(), try_kinds.end(), *o.kind) == try_kinds.end())
      try_kinds.push_back(*o.kind);
  });
  const std::uint32_t total = doc.total_frames;
  struct Rec {
    std::uint32_t f;
    std::int64_t dx, dy;
  };
  std::vector<json> entries;
  for (const auto& kind : try_kinds) {
    auto base = kind_positions(doc, kind, 0);
    if (base.size() < min_cells) continue;
    // The keyframes of the tracks that hold the kind: where its animation
    // may end.
    std::set<std::int64_t> own_frames;
    // Only tracks that show the kind at frame 0 count, so keyframes of unrelated tracks cannot
    // lengthen its animation.
    for (const auto& t : doc.tracks) {
      const auto* objects = keyframe_objects_at(t, 0);
      if (!objects || !std::any_of(objects->begin(), objects->end(),
                                   [&](const FrameObject& o) { return o.kind && *o.kind == kind; }))
        continue;
      for (const auto& k : t.keyframes) own_frames.insert(k.frame.value_or(0));
    }
    std::vector<Rec> recs;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      std::uint32_t f = frames[i];
      auto cur = kind_positions(doc, kind, f);
      // A group that gains or loses cells is no pure shift. This gives up on the whole document,
      // dropping entries already found for earlier kinds.
      if (cur.size() != base.size()) {
        log::err(fmt::format("[export] 层 {} 第 {} 帧点数 {} ≠ 基线 {} → 退回事件", kind, f, cur.size(), base.size()));
        return std::nullopt;
      }
      // A group spread evenly around the grid fits more than one shift:
      // take the one nearest the previous sample's, so that a standing or
      // steadily moving group reads as such.
      const std::int64_t px = recs.empty() ? 0 : recs.back().dx, py = recs.empty() ? 0 : recs.back().dy;
      // Whether shifting every frame-0 cell by (dx, dy) gives exactly `cur`:
      // a quick look-up per cell first, the full comparison only then.
      auto fits = [&](std::int64_t dx, std::int64_t dy) {
        auto moved_of = [&](const Pos& p) {
          return Pos{static_cast<std::uint32_t>(compile::wrap(std::int64_t{p.first} + dx, width)),
                     static_cast<std::uint32_t>(compile::wrap(std::int64_t{p.second} + dy, height))};
        };
        for (const auto& p : base)
          if (!std::binary_search(cur.begin(), cur.end(), moved_of(p))) return false;
        // The look-ups alone are not enough when cells coincide: two objects at (0, 0) shifted by
        // 1 both find (1, 0) in a list of (1, 0) and (2, 0), yet the lists differ.
        std::vector<Pos> moved;
        moved.reserve(base.size());
        for (const auto& p : base) moved.push_back(moved_of(p));
        std::sort(moved.begin(), moved.end());
        return moved == cur;
      };
      auto distance = [&](std::int64_t dx, std::int64_t dy) {
        return std::abs(shift_between(px, dx, width)) + std::abs(shift_between(py, dy, height));
      };
      std::optional<Rec> best;
      std::int64_t best_distance = 0;
      const std::int64_t hx = shift_between(0, px, width), hy = shift_between(0, py, height);
      if (fits(hx, hy)) best = Rec{f, hx, hy};  // standing still: nothing is nearer
      // The first base cell must land on some current cell, so trying each of those covers every
      // possible shift. On a width of 6, cells at x 0 and 3 that are next seen at 1 and 4 fit both
      // 1 and -2; coming from 0, the shift 1 is taken.
      for (std::size_t i = 0; !best && i < cur.size(); ++i) {
        const auto& c = cur[i];
        std::int64_t dx = wrap_shift(base[0].first, c.first, width);
        std::int64_t dy = wrap_shift(base[0].second, c.second, height);
        const std::int64_t d = distance(dx, dy);
        if (!fits(dx, dy)) continue;
        best = Rec{f, dx, dy};
        best_distance = d;
        // Distance 0 was already ruled out by the standing-still test, so a fit at distance 1
        // cannot be beaten and the search ends there.
        for (std::size_t j = i + 1; best_distance > 1 && j < cur.size(); ++j) {
          std::int64_t ex = wrap_shift(base[0].first, cur[j].first, width);
          std::int64_t ey = wrap_shift(base[0].second, cur[j].second, height);
          const std::int64_t e = distance(ex, ey);
          if (e < best_distance && fits(ex, ey)) {
            best = Rec{f, ex, ey};
            best_distance = e;
          }
        }
      }
      if (!best) {
        log::err(fmt::format("[export] 层 {} 第 {} 帧找不到统一位移 → 退回事件", kind, f));
        return std::nullopt;
      }
      recs.push_back(*best);
    }
    // The samples where the kind's offset changes. Samples in between hold
    // the offset (a keyframe of another kind, an event, the last frame).
    auto shift = [&](std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
      return std::pair{shift_between(ax, bx, width), shift_between(ay, by, height)};
    };
    std::vector<std::size_t> changes;  // indexes into recs
    std::pair<std::int64_t, std::int64_t> held{0, 0};
    // Offsets are compared around the grid, so one that differs by a full turn is no change.
    // `held` starts at zero, the offset at frame 0.
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (shift(held.first, held.second, recs[i].dx, recs[i].dy) == std::pair<std::int64_t, std::int64_t>{0, 0})
        continue;
      changes.push_back(i);
      held = {recs[i].dx, recs[i].dy};
    }
    if (changes.empty()) continue;  // the kind stands still

    // Runs of changes with one spacing and one per-step move; each run is an
    // animation entry. Without `relay` the whole kind must be one run.
    struct Run {
      std::int64_t from, step, last;
      std::pair<std::int64_t, std::int64_t> move;
    };
    std::vector<Run> runs;
    std::pair<std::int64_t, std::int64_t> before{0, 0};
    // With `relay`, changes at 4 and 8 by [1, 0], then at 14, 16, 18 and 20 by [0, 1], give two
    // runs: the gap from 8 to 14 breaks the spacing of 4, and the second run has step 2 and starts
    // at 12.
    for (std::size_t i = 0; i < changes.size();) {
      const Rec& a = recs[changes[i]];
      const auto move = shift(before.first, before.second, a.dx, a.dy);
      std::size_t j = i;
      std::int64_t step = 0;
      if (i + 1 < changes.size()) {
        const Rec& b = recs[changes[i + 1]];
        step = std::int64_t{b.f} - a.f;
        while (j + 1 < changes.size()) {
          const Rec& c = recs[changes[j]];
          const Rec& d = recs[changes[j + 1]];
          if (std::int64_t{d.f} - c.f != step || shift(c.dx, c.dy, d.dx, d.dy) != move) break;
          ++j;
        }
        if (j + 1 < changes.size() && !relay) return std::nullopt;  // uneven spacing or moves
      }
      std::int64_t from = 0;
      if (j == i) {
        // One step: it starts at the sample before it.
        from = changes[i] == 0 ? frames[0] : recs[changes[i] - 1].f;
        step = std::int64_t{a.f} - from;
      } else {
        from = std::int64_t{a.f} - step;  // the first change is the first step
      }
      // Refuses a run that would start before frame 0 or before the previous run's last step.
      // First changes at 3 and 8 would mean step 5 and a start at -2. Starting exactly on the
      // previous run's last step is allowed.
      if (step <= 0 || from < 0 || (!runs.empty() && from < runs.back().last)) return std::nullopt;
      runs.push_back(Run{from, step, recs[changes[j]].f, move});
      // The next run's move is measured from the offset reached here, not from frame 0.
      before = {recs[changes[j]].dx, recs[changes[j]].dy};
      i = j + 1;
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      // The end: the last sample before the next step would fall (and not
      // after the next run starts), leaving out the document's last frame
      // (always a keyframe of a moving layer).
      const std::int64_t limit = r + 1 < runs.size() ? runs[r + 1].from : run.last + run.step - 1;
      std::int64_t to = run.last;
      // The set is in ascending order, so the last match is the latest frame. With a last step at
      // 8 and step 2, a keyframe at 9 makes the end 9, unless 9 is the document's last frame; one
      // at 10 is too late, as the next step would fall there.
      for (std::int64_t f : own_frames)
        if (f > to && f < run.last + run.step && f <= limit && f != std::int64_t{total} - 1) to = f;
      entries.push_back(json{{"element", kind},
                             {"from", run.from},
                             {"move", {run.move.first, run.move.second}},
                             {"step", run.step},
                             {"to", to}});
    }
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::vector<ElementCell> element_cells(const Scene& scene) {
  std::vector<ElementCell> out;
  for (const auto& [id, c] : scene)
    if (c.kind == SceneCell::Kind::Element) out.push_back({c.text, c.x, c.y});
  return out;
}

// True when two cells of one kind shift by the same amount between the scenes. Cells found in both
// drop out first, and every place left is paired with every place newly taken: (0, 3) and (1, 3)
// going to (2, 3) and (3, 3) give the difference (2, 0) twice. Differences are not wrapped around
// the grid.
bool has_group_move(const Scene& earlier, const Scene& later) {
  auto a = element_cells(earlier), b = element_cells(later);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<ElementCell> left, arrived;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(left));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(arrived));
  if (left.empty() || arrived.empty()) return false;
  std::map<std::pair<std::int64_t, std::int64_t>, int> counts;
  for (const auto& l : left)
    for (const auto& r : arrived)
      if (l.kind == r.kind &&
          ++counts[{std::int64_t{r.x} - l.x, std::int64_t{r.y} - l.y}] >= 2)
        return true;
  return false;
}

namespace {

bool reproduce_scenes(const std::vector<std::pair<std::uint32_t, const Scene*>>& scenes,
                      const std::vector<json>& animations, std::uint32_t width, std::uint32_t height) {
  if (scenes.empty()) return true;
  // The animations as the compiler reads them, replayed by its own rule.
  std::map<std::string, std::vector<compile::Anim>> by_kind;
  for (const auto& a : animations) {
    compile::Anim anim;
    anim.element = a.value("element", std::string());
    anim.from = a.value("from", std::uint32_t{0});
    anim.to = a.value("to", std::uint32_t{0});
    anim.step = a.value("step", std::uint32_t{1});
    // Unlike the other fields, the move has no default: each entry must carry it as two integers,
    // as detect_moves writes it.
    anim.dx = a["move"][0].get<std::int32_t>();
    anim.dy = a["move"][1].get<std::int32_t>();
    by_kind[anim.element].push_back(anim);
  }
  // Every element object of frame 0, moved, is the same object in every
  // scene (its colour and id go with it), and no other element is there.
  std::map<std::string, std::vector<const compile::Anim*>> lists;
  // These are pointers into the vectors of `by_kind`, so they are taken only after the loop above
  // has filled them; a later push_back could move the elements.
  for (const auto& [kind, list] : by_kind)
    for (const auto& a : list) lists[kind].push_back(&a);
  const Scene& base = *scenes.front().second;
  const std::size_t count = element_cells(base).size();
  for (const auto& [frame, scene_ptr] : scenes) {
    const Scene& scene = *scene_ptr;
    // With equal counts, finding every base element by its id below leaves no room for an extra
    // one. Asset and Colour cells take no part in the comparison.
    if (element_cells(scene).size() != count) return false;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> offsets;
    for (const auto& [kind, list] : lists) offsets[kind] = compile::relay_offset(list, frame);
    for (const auto& [id, c] : base) {
      if (c.kind != SceneCell::Kind::Element) continue;
      std::int64_t dx = 0, dy = 0;
      if (auto it = offsets.find(c.text); it != offsets.end()) std::tie(dx, dy) = it->second;
      SceneCell want = c;
      // The sum is 64-bit and may drop below zero before it is wrapped: x 0 moved by -1 on a width
      // of 6 becomes 5. Kinds without an animation keep a zero offset and must stay in place.
      want.x = static_cast<std::uint32_t>(compile::wrap(c.x + dx, width));
      want.y = static_cast<std::uint32_t>(compile::wrap(c.y + dy, height));
      auto have = scene.find(id);
      if (have == scene.end() || !(have->second == want)) return false;
    }
  }
  return true;
}

}  // namespace

bool moves_reproduce(const std::vector<std::pair<std::uint32_t, Scene>>& scenes, const std::vector<json>& animations,
                     std::uint32_t width, std::uint32_t height) {
  std::vector<std::pair<std::uint32_t, const Scene*>> list;
  for (const auto& [frame, scene] : scenes) list.emplace_back(frame, &scene);
  return reproduce_scenes(list, animations, width, height);
}

bool moves_reproduce(const KeyScenes& scenes, const std::vector<json>& animations, std::uint32_t width,
                     std::uint32_t height) {
  std::vector<std::pair<std::uint32_t, const Scene*>> list;
  // Frames that share a scene are still listed one by one, because the animations may give
  // different offsets at those frames.
  for (const auto& e : scenes.frames) list.emplace_back(e.frame, &scenes.scenes[e.scene]);
  return reproduce_scenes(list, animations, width, height);
}


// ---- Audio ----

std::vector<json> export_audio(const FrameDoc& doc, const NamesMap& resource_names, const NameSet& duplicates) {
  // Layers come in document order, and the clips within each in frame order. Only the first track
  // that matches a layer is read; a layer without one adds nothing.
  std::vector<json> out;
  for (const auto& layer : doc.layers) {
    if (!layer.kind || *layer.kind != "audio" || !layer.id_text) continue;
    const std::string name = layer.name.value_or("音频");
    const bool muted = layer.visible && !*layer.visible;
    auto track = std::find_if(doc.tracks.begin(), doc.tracks.end(),
                              [&](const FrameTrack& t) { return t.layer_id_text && t.layer_id == layer.id; });
    if (track == doc.tracks.end()) continue;
    std::vector<const FrameKeyframe*> kfs;
    for (const auto& k : track->keyframes) kfs.push_back(&k);
    // Keyframes on one frame keep their document order, so the written list does not vary. A
    // missing frame sorts, and is later written, as 0.
    std::stable_sort(kfs.begin(), kfs.end(), [](const FrameKeyframe* a, const FrameKeyframe* b) {
      return a->frame.value_or(0) < b->frame.value_or(0);
    });
    for (const FrameKeyframe* kf : kfs) {
      if (!kf->sound) continue;
      const FrameSound& sound = *kf->sound;
      std::string rid(text::trim(sound.resource_id));
      if (rid.empty()) continue;
      auto nit = resource_names.find(rid);
      std::string resource = nit == resource_names.end() ? rid : nit->second;
      // A name shared by several resources would not say which one is meant, so the id is written
      // instead, as it is for a resource without a known name.
      if (duplicates.count(resource)) resource = rid;
      json entry = json::object();
      // Values equal to the default are left out: this layer name, a zero offset and a gain within
      // 0.000001 of 1. Other gains are rounded to three decimals, so 0.12345 is written as 0.123.
      if (name != "音频") entry["layer"] = name;
      entry["at"] = kf->frame.value_or(0);
      entry["resource"] = resource;
      if (sound.offset_ms && *sound.offset_ms != 0) entry["offsetMs"] = *sound.offset_ms;
      if (sound.gain && std::fabs(*sound.gain - 1.0) > 0.000001)
        entry["gain"] = std::round(*sound.gain * 1000.0) / 1000.0;
      if (muted) entry["mute"] = true;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<json> export_audio(const json& model, const NamesMap& resource_names, const NameSet& duplicates) {
  return export_audio(frame_doc_of(model, kNoKinds), resource_names, duplicates);
}

}  // namespace tavik::export_
