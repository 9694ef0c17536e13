#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tavik::export_ {

using nlohmann::json;

namespace {

const std::string kEliminate = "ELIMINATE";

const json* path2(const json& v, const char* a, const char* b) {
  const json* m = member(v, a);
  return m ? member(*m, b) : nullptr;
}

// Kind of a non-asset object; none for an asset reference.
std::optional<std::string> object_kind(const json& object, const KindsMap& kinds) {
  if (text_or(path2(object, "ref", "kind")) == "asset") return std::nullopt;
  auto it = kinds.find(text_or(path2(object, "ref", "id")));
  return it == kinds.end() ? kEliminate : it->second;
}

// The shortest shift from offset a to offset b around a grid side.
std::int64_t shift_between(std::int64_t a, std::int64_t b, std::uint32_t size) {
  return wrap_shift(static_cast<std::uint32_t>(compile::wrap(a, size)),
                    static_cast<std::uint32_t>(compile::wrap(b, size)), size);
}

}  // namespace

std::string text_or(const json* v, std::string fallback) {
  if (v && v->is_string()) return v->get<std::string>();
  return fallback;
}

json rgb_json(const Rgb& c) { return json::array({c[0], c[1], c[2]}); }

const json* track_for_layer(const json& tracks, std::string_view layer_id) {
  if (!tracks.is_array()) return nullptr;
  for (const auto& t : tracks) {
    const json* lid = member(t, "layerId");
    if (lid && lid->is_string() && lid->get_ref<const std::string&>() == layer_id) return &t;
  }
  return nullptr;
}

std::vector<const json*> keyframes_of(const json& track) {
  std::vector<const json*> out;
  if (const json* k = member(track, "keyframes"); k && k->is_array())
    for (const auto& kf : *k) out.push_back(&kf);
  return out;
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> lenient_u32(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

KindsMap element_kinds(const std::vector<store::Element>& elements) {
  KindsMap out;
  for (const auto& e : elements) {
    if (e.capability_type && *e.capability_type == "STATIC") {
      out[e.id] = "STATIC";
    } else if (e.functional_index && *e.functional_index <= 2) {
      static const char* names[] = {"ELIMINATE", "TRAP", "SAFE"};
      out[e.id] = names[*e.functional_index];
    }
  }
  return out;
}

std::set<std::string> duplicate_names(const std::map<std::string, std::size_t>& counts) {
  std::set<std::string> out;
  for (const auto& [name, n] : counts)
    if (n >= 2) out.insert(name);
  return out;
}

bool SceneCell::operator==(const SceneCell& o) const {
  if (kind != o.kind || x != o.x || y != o.y) return false;
  return kind == Kind::Colour ? rgb == o.rgb : text == o.text;
}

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

namespace {

// Calls `fn` with every object that the frame model shows at `frame`: the
// objects of each track's keyframe in effect, tracks in order.
template <class Fn>
void for_each_object_at(const json& model, std::uint32_t frame, Fn&& fn) {
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) return;
  for (const auto& track : *tracks) {
    const json* keyframes = member(track, "keyframes");
    if (!keyframes || !keyframes->is_array()) continue;
    if (const json* objects = keyframe_objects_at(*keyframes, frame))
      for (const auto& o : *objects) fn(o);
  }
}

}  // namespace

std::vector<std::string> object_order(const json& model, std::uint32_t frame) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for_each_object_at(model, frame, [&](const json& o) {
    std::string id = text_or(member(o, "id"));
    if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
  });
  return out;
}

Scene scene_at_frame(const json& model, std::uint32_t frame, const KindsMap& kinds) {
  Scene scene;
  for_each_object_at(model, frame, [&](const json& o) {
    std::string id = text_or(member(o, "id"));
    if (id.empty()) return;
    SceneCell cell;
    cell.x = lenient_u32(member(o, "x")).value_or(0);
    cell.y = lenient_u32(member(o, "y")).value_or(0);
    std::string ref_kind = text_or(path2(o, "ref", "kind"));
    std::string ref_id = text_or(path2(o, "ref", "id"));
    auto kit = kinds.find(ref_id);
    if (ref_kind == "asset") {
      cell.kind = SceneCell::Kind::Asset;
      cell.text = ref_id;
    } else if (kit != kinds.end() && kit->second == "STATIC") {
      cell.kind = SceneCell::Kind::Colour;
      cell.rgb = {140, 140, 160};
      const json* rgb = member(o, "rgb");
      if (rgb && rgb->is_array() && rgb->size() == 3) {
        auto r = rgb_component(*rgb, 0), g = rgb_component(*rgb, 1), b = rgb_component(*rgb, 2);
        if (r && g && b) cell.rgb = {*r, *g, *b};
      }
    } else {
      cell.kind = SceneCell::Kind::Element;
      cell.text = kit == kinds.end() ? kEliminate : kit->second;
    }
    scene[id] = std::move(cell);
  });
  return scene;
}

// ---- Move detection ----

bool is_not_audio(const std::optional<std::string>& kind) { return !kind || *kind != "audio"; }

bool has_graphic_layer(const json& model) {
  const json* layers = member(model, "layers");
  if (!layers || !layers->is_array()) return false;
  for (const auto& l : *layers) {
    const json* k = member(l, "kind");
    std::optional<std::string> kind;
    if (k && k->is_string()) kind = k->get<std::string>();
    if (is_not_audio(kind)) return true;
  }
  return false;
}

bool is_generated_layout(const json& model) {
  const json* layers = member(model, "layers");
  if (!layers || !layers->is_array()) return false;
  std::set<std::string> graphic;
  for (const auto& l : *layers) {
    if (text_or(member(l, "kind")) == "audio") continue;
    const std::string id = text_or(member(l, "id"));
    if (!compile::is_auto_layer_id(id)) return false;
    graphic.insert(id);
  }
  if (graphic.empty()) return false;
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) return true;
  for (const auto& t : *tracks) {
    if (!graphic.count(text_or(member(t, "layerId")))) continue;
    const json* kfs = member(t, "keyframes");
    if (!kfs || !kfs->is_array()) continue;
    for (const auto& k : *kfs) {
      const json* objects = member(k, "objects");
      if (!objects || !objects->is_array()) continue;
      for (const auto& o : *objects)
        if (text_or(member(o, "id")).rfind(compile::kAutoInstancePrefix, 0) != 0) return false;
    }
  }
  return true;
}

bool layers_would_change(const json& model, const KindsMap& kinds) {
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) return false;
  // What a keyframe shows of an object: id, place, reference, colour, visibility.
  auto shown = [](const json& o) {
    json v = json::array();
    for (const char* key : {"id", "x", "y", "ref", "rgb", "visible"}) {
      const json* m = member(o, key);
      v.push_back(m ? *m : json());
    }
    return v;
  };
  for (const auto& t : *tracks) {
    const json* kfs = member(t, "keyframes");
    if (!kfs || !kfs->is_array()) continue;
    std::optional<json> first;
    for (const auto& k : *kfs) {
      const json* objects = member(k, "objects");
      if (!objects || !objects->is_array()) continue;
      json now = json::array();
      for (const auto& o : *objects) {
        now.push_back(shown(o));
        // An ability cell coloured by the palette.
        const json* rgb = member(o, "rgb");
        auto kind = object_kind(o, kinds);
        if (rgb && !rgb->is_null() && kind && *kind != "STATIC") return true;
      }
      if (!first) first = std::move(now);
      else if (now != *first) return true;  // something moves, comes or goes
    }
  }
  return false;
}

std::vector<std::pair<std::uint32_t, Scene>> scenes_at_keyframes(const json& model, const KindsMap& kinds) {
  std::vector<std::pair<std::uint32_t, Scene>> out;
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) return out;
  std::set<std::uint32_t> frames;
  for (const auto& t : *tracks) {
    const json* kfs = member(t, "keyframes");
    if (!kfs || !kfs->is_array()) continue;
    for (const auto& k : *kfs) frames.insert(lenient_u32(member(k, "frame")).value_or(0));
  }
  for (auto f : frames) out.emplace_back(f, scene_at_frame(model, f, kinds));
  return out;
}

std::int64_t wrap_shift(std::uint32_t a, std::uint32_t b, std::uint32_t size) {
  std::int64_t s = size == 0 ? 1 : size;
  std::int64_t d = (static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a)) % s;
  if (d < 0) d += s;
  return 2 * d > s ? d - s : d;
}

std::vector<Pos> kind_positions(const json& model, const KindsMap& kinds, const std::string& kind,
                                std::uint32_t frame) {
  std::vector<Pos> out;
  for_each_object_at(model, frame, [&](const json& o) {
    auto k = object_kind(o, kinds);
    if (k && *k == kind)
      out.emplace_back(lenient_u32(member(o, "x")).value_or(0), lenient_u32(member(o, "y")).value_or(0));
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<json>> detect_moves(const json& model, const KindsMap& kinds,
                                              const std::vector<std::uint32_t>& frames, std::uint32_t width,
                                              std::uint32_t height, bool generated) {
  const std::size_t min_cells = generated ? 1 : 2;
  const bool relay = generated;
  if (frames.size() <= 2) return std::nullopt;
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) return std::nullopt;
  std::vector<std::string> try_kinds;
  for_each_object_at(model, 0, [&](const json& o) {
    auto k = object_kind(o, kinds);
    if (k && *k != "STATIC" && std::find(try_kinds.begin(), try_kinds.end(), *k) == try_kinds.end())
      try_kinds.push_back(*k);
  });
  const std::uint32_t total = lenient_u32(member(model, "totalFrames")).value_or(60);
  struct Rec {
    std::uint32_t f;
    std::int64_t dx, dy;
  };
  std::vector<json> entries;
  for (const auto& kind : try_kinds) {
    auto base = kind_positions(model, kinds, kind, 0);
    if (base.size() < min_cells) continue;
    // The keyframes of the tracks that hold the kind: where its animation
    // may end.
    std::set<std::int64_t> own_frames;
    for (const auto& t : *tracks) {
      const json* kfs = member(t, "keyframes");
      if (!kfs || !kfs->is_array()) continue;
      const json* objects = keyframe_objects_at(*kfs, 0);
      if (!objects || !std::any_of(objects->begin(), objects->end(), [&](const json& o) {
            auto k = object_kind(o, kinds);
            return k && *k == kind;
          }))
        continue;
      for (const auto& k : *kfs) own_frames.insert(lenient_u32(member(k, "frame")).value_or(0));
    }
    std::vector<Rec> recs;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      std::uint32_t f = frames[i];
      auto cur = kind_positions(model, kinds, kind, f);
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
      for (std::size_t i = 0; !best && i < cur.size(); ++i) {
        const auto& c = cur[i];
        std::int64_t dx = wrap_shift(base[0].first, c.first, width);
        std::int64_t dy = wrap_shift(base[0].second, c.second, height);
        const std::int64_t d = distance(dx, dy);
        if (!fits(dx, dy)) continue;
        best = Rec{f, dx, dy};
        best_distance = d;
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
      if (step <= 0 || from < 0 || (!runs.empty() && from < runs.back().last)) return std::nullopt;
      runs.push_back(Run{from, step, recs[changes[j]].f, move});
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

bool moves_reproduce(const std::vector<std::pair<std::uint32_t, Scene>>& scenes, const std::vector<json>& animations,
                     std::uint32_t width, std::uint32_t height) {
  if (scenes.empty()) return true;
  // The animations as the compiler reads them, replayed by its own rule.
  std::map<std::string, std::vector<compile::Anim>> by_kind;
  for (const auto& a : animations) {
    compile::Anim anim;
    anim.element = a.value("element", std::string());
    anim.from = a.value("from", std::uint32_t{0});
    anim.to = a.value("to", std::uint32_t{0});
    anim.step = a.value("step", std::uint32_t{1});
    anim.dx = a["move"][0].get<std::int32_t>();
    anim.dy = a["move"][1].get<std::int32_t>();
    by_kind[anim.element].push_back(anim);
  }
  // Every element object of frame 0, moved, is the same object in every
  // scene (its colour and id go with it), and no other element is there.
  std::map<std::string, std::vector<const compile::Anim*>> lists;
  for (const auto& [kind, list] : by_kind)
    for (const auto& a : list) lists[kind].push_back(&a);
  const Scene& base = scenes.front().second;
  const std::size_t count = element_cells(base).size();
  for (const auto& [frame, scene] : scenes) {
    if (element_cells(scene).size() != count) return false;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> offsets;
    for (const auto& [kind, list] : lists) offsets[kind] = compile::relay_offset(list, frame);
    for (const auto& [id, c] : base) {
      if (c.kind != SceneCell::Kind::Element) continue;
      std::int64_t dx = 0, dy = 0;
      if (auto it = offsets.find(c.text); it != offsets.end()) std::tie(dx, dy) = it->second;
      SceneCell want = c;
      want.x = static_cast<std::uint32_t>(compile::wrap(c.x + dx, width));
      want.y = static_cast<std::uint32_t>(compile::wrap(c.y + dy, height));
      auto have = scene.find(id);
      if (have == scene.end() || !(have->second == want)) return false;
    }
  }
  return true;
}

// ---- Audio ----

std::vector<json> export_audio(const json& model, const NamesMap& resource_names, const NameSet& duplicates) {
  std::vector<json> out;
  const json* layers = member(model, "layers");
  if (!layers || !layers->is_array()) return out;
  static const json kEmpty = json::array();
  const json* tracks = member(model, "tracks");
  if (!tracks || !tracks->is_array()) tracks = &kEmpty;
  for (const auto& layer : *layers) {
    if (text_or(member(layer, "kind")) != "audio") continue;
    const json* id = member(layer, "id");
    if (!id || !id->is_string()) continue;
    std::string name = text_or(member(layer, "name"), "音频");
    const json* vis = member(layer, "visible");
    bool muted = vis && vis->is_boolean() && !vis->get<bool>();
    const json* track = track_for_layer(*tracks, id->get_ref<const std::string&>());
    if (!track) continue;
    std::vector<const json*> kfs = keyframes_of(*track);
    std::stable_sort(kfs.begin(), kfs.end(), [](const json* a, const json* b) {
      return lenient_u32(member(*a, "frame")).value_or(0) < lenient_u32(member(*b, "frame")).value_or(0);
    });
    for (const json* kf : kfs) {
      const json* sound = member(*kf, "sound");
      if (!sound || sound->is_null()) continue;
      std::string rid(text::trim(text_or(member(*sound, "resourceId"))));
      if (rid.empty()) continue;
      auto nit = resource_names.find(rid);
      std::string resource = nit == resource_names.end() ? rid : nit->second;
      if (duplicates.count(resource)) resource = rid;
      json entry = json::object();
      if (name != "音频") entry["layer"] = name;
      entry["at"] = lenient_u32(member(*kf, "frame")).value_or(0);
      entry["resource"] = resource;
      const json* off = member(*sound, "offsetMs");
      if (off && (off->is_number_unsigned() || (off->is_number_integer() && off->get<std::int64_t>() >= 0))) {
        std::uint64_t v = off->is_number_unsigned() ? off->get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(off->get<std::int64_t>());
        if (v != 0) entry["offsetMs"] = v;
      }
      const json* gain = member(*sound, "gain");
      if (gain && gain->is_number()) {
        double g = gain->get<double>();
        if (std::fabs(g - 1.0) > 0.000001) entry["gain"] = std::round(g * 1000.0) / 1000.0;
      }
      if (muted) entry["mute"] = true;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace tavik::export_
