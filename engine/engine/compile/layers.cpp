// Objects of a level that declares its layers: gathered from the placement
// rules and the per-frame cells, written as instance rows, and laid out as
// one track per layer with a keyframe at every frame where something changes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>

#include "common/sys.hpp"
#include "common/error.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::compile {

using nlohmann::json;

namespace {

constexpr std::string_view kAsset = "asset:";

bool is_asset(std::string_view element) { return element.rfind(kAsset, 0) == 0; }

// A decimal number 0..255 with an optional leading "+", nothing else.
std::optional<std::uint8_t> byte_value(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// The instance id of an object on this level: its own id unless another
// level owns a row of that id; then the id followed by "@" and the level id
// (and "~2", "~3", ... should that be taken too). `renamed` holds the ids
// given so far that differ from the object's. Null: the object's own id.
const std::string* renamed_id(const LevelContext& ctx, std::unordered_map<std::string, std::string>& renamed,
                              const std::string& object_id) {
  if (!ctx.owners) return nullptr;
  if (auto it = renamed.find(object_id); it != renamed.end()) return &it->second;
  if (ctx.owners->claim(object_id, ctx.level_id) == ctx.level_id) return nullptr;
  auto taken = [&](const std::string& candidate) {
    const std::string* o = ctx.owners->owner(candidate);
    return o && *o != ctx.level_id;
  };
  const std::string base = object_id + "@" + ctx.level_id;
  std::string id = base;
  for (std::uint64_t n = 2; taken(id); ++n) id = base + "~" + std::to_string(n);
  ctx.owners->set(id, ctx.level_id);
  return &renamed.emplace(object_id, std::move(id)).first->second;
}

// Sorts `first`..`last` by the ids `id_of` gives, in byte order, equal ids
// by the entries themselves (entries in their order before give what
// std::stable_sort gives). The ids are taken eight bytes at a time as one
// number, past the bytes all of them share; `depth` bytes are shared already.
template <class IdOf>
void sort_by_id(std::uint64_t* first, std::uint64_t* last, std::size_t depth, const IdOf& id_of) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  const std::string_view head = id_of(*first);
  std::size_t common = head.size();
  for (const std::uint64_t* e = first + 1; e != last && common > depth; ++e) {
    const std::string_view s = id_of(*e);
    const std::size_t end = std::min(common, s.size());
    std::size_t k = depth;
    while (k < end && s[k] == head[k]) ++k;
    common = k;
  }
  depth = common;
  struct Keyed {
    std::uint64_t key;    // the next eight bytes, big end first, zeros past the end
    std::uint64_t entry;
    std::uint32_t rest;   // bytes left from `depth`, 9 for more than eight
  };
  std::vector<Keyed> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view s = id_of(first[i]);
    std::uint64_t key = 0;
    for (std::size_t b = 0; b < 8; ++b)
      key = key << 8 | (depth + b < s.size() ? static_cast<unsigned char>(s[depth + b]) : 0u);
    keyed[i] = Keyed{key, first[i], static_cast<std::uint32_t>(std::min<std::size_t>(s.size() - depth, 9))};
  }
  // Equal keys of ids that end within them: the shorter id is a prefix of
  // the longer; equal too in length: the same id.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.rest != b.rest) return a.rest < b.rest;
    return a.entry < b.entry;
  });
  for (std::size_t i = 0; i < n; ++i) first[i] = keyed[i].entry;
  // Runs of ids that go on past the same eight bytes, sorted by what follows.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && keyed[j].key == keyed[i].key && keyed[j].rest == keyed[i].rest) ++j;
    if (keyed[i].rest == 9 && j - i > 1) runs.emplace_back(i, j);
    i = j;
  }
  keyed = {};
  for (const auto& [i, j] : runs) sort_by_id(first + i, first + j, depth + 8, id_of);
}

}  // namespace

ObjectState state_at_frame(const LayerObject& object, const std::vector<FrameCellSpec>& cells,
                           std::uint32_t frame) {
  // The cells are in frame order: the last one at or before the frame.
  const auto after = std::upper_bound(object.cells.begin(), object.cells.end(), frame,
                                      [&](std::uint32_t f, std::uint32_t i) { return f < cells[i].frame; });
  if (after == object.cells.begin()) return ObjectState{object.x, object.y, nullptr};
  const FrameCellSpec& best = cells[*(after - 1)];
  return ObjectState{best.x, best.y, &best};
}

std::optional<StaticValues> static_values(std::string_view element) {
  constexpr std::string_view prefix = "STATIC:";
  if (element.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = element.substr(prefix.size());
  StaticValues out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = rest.find(',', start);
    const std::string_view piece =
        rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ++out.pieces;
    if (auto v = byte_value(text::trim(piece))) {
      if (out.bytes < out.rgb.size()) out.rgb[out.bytes] = *v;
      ++out.bytes;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

ColourParams element_params(std::string_view element) {
  const auto values = static_values(element);
  if (!values || values->bytes != 3) return ColourParams{"INHERIT", std::nullopt};
  return ColourParams{"EXPLICIT", values->rgb};
}

std::string symbol_for_capability(const ElementIds& ids, const ComponentElements& components,
                                  std::string_view element) {
  if (is_asset(element)) {
    auto it = components.find(std::string(element.substr(kAsset.size())));
    return it != components.end() ? it->second : ids.eliminate;
  }
  const std::string kind = element_kind(element);
  if (kind == "ELIMINATE") return ids.eliminate;
  if (kind == "TRAP") return ids.trap;
  if (kind == "STATIC") return ids.deco;
  if (kind == "SAFE") return ids.safe;
  return ids.eliminate;
}

std::pair<std::int64_t, std::int64_t> relay_offset(const std::vector<const Anim*>& anims,
                                                   std::uint32_t frame) {
  std::vector<const Anim*> sorted = anims;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Anim* a, const Anim* b) { return a->from < b->from; });
  std::int64_t dx = 0, dy = 0;
  for (const Anim* a : sorted) {
    const std::uint64_t step = a->step == 0 ? 1 : a->step;
    if (a->to < frame) {
      const auto n = static_cast<std::int64_t>((std::uint64_t{a->to} - a->from) / step);
      dx += n * a->dx;
      dy += n * a->dy;
      continue;
    }
    if (frame >= a->from) {
      const auto n = static_cast<std::int64_t>((std::uint64_t{frame} - a->from) / step);
      dx += n * a->dx;
      dy += n * a->dy;
    }
    break;
  }
  return {dx, dy};
}

void count_keyframe_objects(const LevelSpec& level, std::uint64_t keyframes, std::uint64_t objects,
                            std::uint64_t& total) {
  // Both factors are below 2^32, so the product cannot wrap.
  total += keyframes * objects;
  if (total <= kMaxKeyframeObjects) return;
  const bool flows = level.layers.empty() && level.flow_speed.has_value();
  throw Error(fmt::format(
      "关卡「{}」的时间线太大：关键帧里的对象超过上限 {} 个（每个图层按关键帧数 × 对象数计{}）→ "
      "请缩短关卡（totalFrames、动画的 from 到 to）、加大动画的 step，或减少格子",
      level.name, kMaxKeyframeObjects, flows ? "；有 flow 时每一帧都是关键帧" : ""));
}

void insert_anim_frames(const std::vector<const Anim*>& anims, std::uint32_t end,
                        std::set<std::uint32_t>& frames) {
  for (const Anim* a : anims) {
    const std::uint64_t step = a->step == 0 ? 1 : a->step;
    for (std::uint64_t f = a->from; f <= a->to && f < end; f += step) frames.insert(static_cast<std::uint32_t>(f));
    frames.insert(a->to);
  }
}

namespace {

// One declared layer with objects, as its instance rows were written.
struct PlannedLayer {
  const LayerSpec* layer = nullptr;
  std::span<LayerObject> objects;  // each known by its instance id
  std::vector<std::uint32_t> cell_list;  // the objects' cells, object by object
  std::vector<const Anim*> anims;
  std::set<std::uint32_t> frames;
};

// What an element text gives an object (colour, element id, row colour),
// kept for the last text asked about: neighbouring objects mostly share it.
class ElementLook {
public:
  explicit ElementLook(const LevelContext& ctx) : ctx_(ctx) {}
  const ElementLook& of(const std::string& element) {
    if (&element != last_ && (!valid_ || element != text_)) {
      text_ = element;
      colour = element_params(element);
      symbol = symbol_for_capability(ctx_.ids, ctx_.component_elements, element);
      rgb = rgb_text(colour.rgb);
      valid_ = true;
    }
    last_ = &element;
    return *this;
  }
  ColourParams colour;
  std::string symbol;
  std::optional<std::string> rgb;

private:
  const LevelContext& ctx_;
  std::string text_;
  const std::string* last_ = nullptr;  // the text asked about last (the level's own, never changed)
  bool valid_ = false;
};

const std::string& element_at(const LayerObject& o, const ObjectState& s) {
  return s.cell && !s.cell->element.empty() ? s.cell->element : *o.element;
}

// {"assetId":…,"layerId":…,"paramValues":…} of an object, from its state at frame 0.
void append_meta(std::string& out, const PlannedLayer& p, const LayerObject& o,
                 const std::vector<FrameCellSpec>& cells) {
  const ObjectState s = state_at_frame(o, cells, 0);
  const std::string& element = element_at(o, s);
  out += '{';
  if (is_asset(element)) {
    out += "\"assetId\":";
    tavik::json::append_string(out, std::string_view(element).substr(kAsset.size()));
    out += ',';
  }
  out += "\"layerId\":";
  tavik::json::append_string(out, p.layer->id);
  if (is_asset(element)) {
    out += ",\"paramValues\":";
    if (o.params) tavik::json::append(out, *o.params);
    else if (s.cell && s.cell->params) tavik::json::append(out, *s.cell->params);
    else out += "{}";
  }
  out += '}';
}

// What the tracks are written from: the objects of every layer in one list
// (never moved once reserved), each layer a stretch of it.
struct Plan {
  std::vector<LayerObject> objects;
  std::vector<PlannedLayer> layers;
};

// Objects and cells a layer may have.
std::size_t candidates_of(const LevelSpec& level, const LayerSpec& layer) {
  std::size_t n = 0;
  for (const auto& o : level.objects) n += o.layer == layer.id;
  for (const auto& c : level.frame_cells) n += c.layer == layer.id;
  return n;
}

// The objects of one layer, added to `all` (with room for them) in order: one
// per placement of a new id, then one per cell of a new id; a cell of a known
// id joins that object.
void gather_objects(const LevelSpec& level, const LayerSpec& layer, std::vector<LayerObject>& all,
                    PlannedLayer& p) {
  const auto& cells = level.frame_cells;
  const std::size_t begin = all.size();
  struct Tail {  // the layer's objects so far
    std::vector<LayerObject>& all;
    std::size_t begin;
    std::size_t size() const { return all.size() - begin; }
    LayerObject& operator[](std::size_t i) { return all[begin + i]; }
    LayerObject& back() { return all.back(); }
    void push_back(LayerObject o) { all.push_back(std::move(o)); }
    void pop_back() { all.pop_back(); }
  } objects{all, begin};
  IdTable index;  // object id → its place in the layer
  index.reserve(candidates_of(level, layer));
  const auto id_of = [&](std::uint32_t i) -> std::string_view { return objects[i].id; };
  const CellIds cell_ids(layer.id);
  for (const auto& o : level.objects) {
    if (o.layer != layer.id) continue;
    objects.push_back(LayerObject{o.id ? *o.id : cell_ids(o.x, o.y), &o.element.str(), o.params ? &*o.params : nullptr, {},
                                  o.x, o.y, 0});
    const auto last = static_cast<std::uint32_t>(objects.size() - 1);
    if (!index.try_emplace(objects.back().id, last, id_of).second) objects.pop_back();
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // (object, cell), cells in text order
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& c = cells[i];
    if (c.layer != layer.id) continue;
    const auto cell = static_cast<std::uint32_t>(i);
    const auto next = static_cast<std::uint32_t>(objects.size());
    const std::uint32_t found = index.find(c.id, IdTable::hash(c.id), id_of);
    if (found != IdTable::kAbsent) {
      links.emplace_back(found, cell);
      continue;
    }
    objects.push_back(LayerObject{c.id, &c.element, c.params ? &*c.params : nullptr, {}, c.x, c.y, c.frame});
    index.try_emplace(c.id, next, id_of);
    links.emplace_back(next, cell);
  }
  p.objects = std::span<LayerObject>(all.data() + begin, objects.size());
  if (links.empty()) return;
  // Each object's cells in one stretch of cell_list, by frame.
  std::stable_sort(links.begin(), links.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : cells[a.second].frame < cells[b.second].frame;
  });
  p.cell_list.reserve(links.size());
  for (const auto& l : links) p.cell_list.push_back(l.second);
  for (std::size_t i = 0; i < links.size();) {
    std::size_t j = i;
    while (j < links.size() && links[j].first == links[i].first) ++j;
    objects[links[i].first].cells = std::span<const std::uint32_t>(p.cell_list.data() + i, j - i);
    i = j;
  }
}

// Steps 1 to 5 of a layer: its objects (each needing an element somewhere)
// and the frames of its track, counted against the level's limit. False for
// a layer without objects, which is left out.
bool plan_layer(const LevelSpec& level, const LayerSpec& layer, std::uint32_t frames_end,
                std::vector<LayerObject>& all, PlannedLayer& p, std::uint64_t& keyframe_objects) {
  const auto& cells = level.frame_cells;
  // 1, 2. Objects of the layer.
  p.layer = &layer;
  gather_objects(level, layer, all, p);
  const std::span<LayerObject> objects = p.objects;
  // 3. Every object needs an element somewhere.
  for (const auto& o : objects) {
    if (!o.element->empty()) continue;
    const bool any = std::any_of(o.cells.begin(), o.cells.end(),
                                 [&](std::uint32_t i) { return !cells[i].element.empty(); });
    if (!any) {
      throw Error(fmt::format(
          "关卡「{}」图层「{}」的对象 {} 没有任何 ref（cells 里要写 ref 或用 objects 声明基线）", level.name,
          layer.name, o.id));
    }
  }
  // 4. A layer without objects is left out.
  if (objects.empty()) return false;

  // 5. Frames of the layer.
  for (const auto& a : level.anims)
    if (a.layer && *a.layer == layer.id) p.anims.push_back(&a);
  p.frames.insert(0);
  for (std::uint32_t i : p.cell_list) p.frames.insert(cells[i].frame);
  insert_anim_frames(p.anims, frames_end, p.frames);
  p.frames.erase(p.frames.lower_bound(frames_end), p.frames.end());
  count_keyframe_objects(level, p.frames.size(), objects.size(), keyframe_objects);
  return true;
}

std::size_t all_candidates(const LevelSpec& level) {
  std::size_t candidates = 0;
  for (const auto& layer : level.layers) candidates += candidates_of(level, layer);
  return candidates;
}

}  // namespace

LayerOutput compile_layers(const LevelContext& ctx) {
  const LevelSpec& level = ctx.level;
  const auto& cells = level.frame_cells;
  const std::uint32_t frames_end = std::max<std::uint32_t>(ctx.total_frames, 1);
  std::unordered_map<std::string, std::string> renamed;  // object id → instance id, where they differ
  std::uint64_t keyframe_objects = 0;
  auto plan = std::make_shared<Plan>();
  std::vector<PlannedLayer>* planned = &plan->layers;
  plan->objects.reserve(all_candidates(level));
  sys::advise_huge_pages(plan->objects.data(), plan->objects.capacity() * sizeof(LayerObject));
  LayerOutput out;

  for (const auto& layer : level.layers) {
    // 1 to 5. Objects and frames of the layer; a layer without objects is
    // left out.
    PlannedLayer p;
    if (!plan_layer(level, layer, frames_end, plan->objects, p, keyframe_objects)) continue;
    const std::span<LayerObject> objects = p.objects;

    // 6. Instance rows.
    ElementLook look(ctx);
    std::optional<store::InstanceWriter> rows;
    if (ctx.write_rows) rows.emplace(ctx.db);
    std::string object_id;
    for (auto& o : objects) {
      const ObjectState s = state_at_frame(o, cells, 0);
      const ElementLook& e = look.of(element_at(o, s));
      if (const std::string* id = renamed_id(ctx, renamed, o.id)) o.id = *id;
      object_id.assign("o_").append(o.id);
      store::InstanceFields row;
      row.id = o.id;
      row.object_id = object_id;
      row.canvas_id = ctx.level_id;
      row.element_id = e.symbol;
      row.pos_x = s.x;
      row.pos_y = s.y;
      row.color_mode = e.colour.mode;
      if (e.rgb) row.rgb = *e.rgb;
      row.visible = o.first_frame == 0 && !(s.cell && s.cell->visible == false);
      if (rows) rows->write(row);
    }

    // 8. The layer.
    out.layers.push_back(
        json{{"id", layer.id}, {"name", layer.name}, {"visible", layer.visible}, {"locked", layer.locked}});
    planned->push_back(std::move(p));
  }
  out.keyframe_objects = keyframe_objects;

  // Metadata of every object, by instance id; a later layer's object of the
  // same id replaces the earlier one.
  const std::vector<FrameCellSpec>* cells_of = &cells;
  out.write_meta = [plan, planned, cells_of](TextPieces& pieces) {
    std::string& text = pieces.text;
    std::size_t count = 0;
    for (const auto& p : *planned) count += p.objects.size();
    std::vector<std::uint64_t> order;  // layer << 32 | object
    order.reserve(count);
    for (std::uint64_t k = 0; k < planned->size(); ++k)
      for (std::uint64_t i = 0; i < (*planned)[k].objects.size(); ++i) order.push_back(k << 32 | i);
    auto object_of = [&](std::uint64_t e) -> const LayerObject& {
      return (*planned)[e >> 32].objects[static_cast<std::uint32_t>(e)];
    };
    auto id_of = [&](std::uint64_t e) -> std::string_view { return object_of(e).id; };
    sort_by_id(order.data(), order.data() + order.size(), 0, id_of);
    text += '{';
    bool first = true;
    for (std::size_t n = 0; n < order.size(); ++n) {
      if (n + 1 < order.size() && id_of(order[n + 1]) == id_of(order[n])) continue;
      if (!first) text += ',';
      first = false;
      const PlannedLayer& p = (*planned)[order[n] >> 32];
      tavik::json::append_string(text, id_of(order[n]));
      text += ':';
      append_meta(text, p, object_of(order[n]), *cells_of);
      pieces.piece_done();
    }
    text += '}';
  };
  // 7, 9. Keyframes and tracks.
  out.write_tracks = [plan, planned, cells_of, c = &ctx, frames_end](TextPieces& pieces) {
    std::string& text = pieces.text;
    const LevelContext& ctx = *c;
    const std::vector<FrameCellSpec>& cells = *cells_of;
    bool first_track = true;
    ElementLook look(ctx);
    for (const PlannedLayer& p : *planned) {
      if (!first_track) text += ',';
      first_track = false;
      begin_track(text, frames_end - 1);
      bool first_keyframe = true;
      for (std::uint32_t f : p.frames) {
        if (!first_keyframe) text += ',';
        first_keyframe = false;
        begin_keyframe(text, f);
        const auto [dx, dy] =
            p.anims.empty() ? std::pair<std::int64_t, std::int64_t>{0, 0} : relay_offset(p.anims, f);
        for (std::size_t k = 0; k < p.objects.size(); ++k) {
          const auto& o = p.objects[k];
          const ObjectState s = state_at_frame(o, cells, f);
          const std::string& element = element_at(o, s);
          std::int64_t x = s.x, y = s.y;
          if (!p.anims.empty() && (!s.cell || s.cell->frame != f)) {
            x = wrap(x + dx, ctx.width);
            y = wrap(y + dy, ctx.height);
          }
          const ElementLook& e = look.of(element);
          SceneObjectText so;
          so.id = o.id;
          if (is_asset(element)) {
            so.ref_kind = "asset";
            so.ref_id = std::string_view(element).substr(kAsset.size());
          } else {
            so.ref_kind = "element";
            so.ref_id = e.symbol;
          }
          so.x = x;
          so.y = y;
          so.rgb = &e.colour.rgb;
          so.visible = !(f < o.first_frame || (s.cell && s.cell->visible == false));
          so.params = o.params;
          so.easing = s.cell && s.cell->easing ? std::string_view(*s.cell->easing) : std::string_view("hold");
          so.cell = s.cell;
          if (k) text += ',';
          append_scene_object(text, so);
          pieces.piece_done();
        }
        end_keyframe(text);
      }
      end_track(text, p.layer->id);
    }
  };
  return out;
}

void check_layer_timeline(const LevelSpec& level, std::uint32_t total_frames) {
  const std::uint32_t frames_end = std::max<std::uint32_t>(total_frames, 1);
  std::vector<LayerObject> objects;
  objects.reserve(all_candidates(level));  // never moved: the layers' spans point into it
  std::uint64_t keyframe_objects = 0;
  for (const auto& layer : level.layers) {
    PlannedLayer p;
    plan_layer(level, layer, frames_end, objects, p, keyframe_objects);
  }
}

void check_timeline(const LevelSpec& level, std::uint32_t total_frames) {
  if (level.layers.empty()) check_auto_timeline(level, total_frames);
  else check_layer_timeline(level, total_frames);
}

}  // namespace tavik::compile
