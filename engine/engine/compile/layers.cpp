// Objects of a level that declares its layers: gathered from the placement
// rules and the per-frame cells, written as instance rows, and laid out as
// one track per layer with a keyframe at every frame where something changes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>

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
// given so far that differ from the object's.
std::string instance_id_for(const LevelContext& ctx, std::unordered_map<std::string, std::string>& renamed,
                            const std::string& object_id) {
  if (!ctx.owners) return object_id;
  if (auto it = renamed.find(object_id); it != renamed.end()) return it->second;
  auto taken = [&](const std::string& candidate) {
    const std::string* o = ctx.owners->owner(candidate);
    return o && *o != ctx.level_id;
  };
  if (const std::string* o = ctx.owners->owner(object_id); !o || *o == ctx.level_id) {
    if (!o) ctx.owners->set(object_id, ctx.level_id);
    return object_id;
  }
  const std::string base = object_id + "@" + ctx.level_id;
  std::string id = base;
  for (std::uint64_t n = 2; taken(id); ++n) id = base + "~" + std::to_string(n);
  ctx.owners->set(id, ctx.level_id);
  renamed.emplace(object_id, id);
  return id;
}

}  // namespace

ObjectState state_at_frame(const LayerObject& object, const std::vector<FrameCellSpec>& cells,
                           std::uint32_t frame) {
  const FrameCellSpec* best = nullptr;
  for (std::size_t i : object.cells) {
    const auto& c = cells[i];
    if (c.frame > frame) continue;
    if (!best || c.frame >= best->frame) best = &c;
  }
  if (best) return ObjectState{best->x, best->y, best};
  return ObjectState{object.x, object.y, nullptr};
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
  std::vector<LayerObject> objects;  // each known by its instance id
  std::vector<const Anim*> anims;
  std::set<std::uint32_t> frames;
};

// What an element text gives an object (colour, element id, row colour),
// kept for the last text asked about: neighbouring objects mostly share it.
class ElementLook {
public:
  explicit ElementLook(const LevelContext& ctx) : ctx_(ctx) {}
  const ElementLook& of(const std::string& element) {
    if (!valid_ || element != text_) {
      text_ = element;
      colour = element_params(element);
      symbol = symbol_for_capability(ctx_.ids, ctx_.component_elements, element);
      rgb = rgb_text(colour.rgb);
      valid_ = true;
    }
    return *this;
  }
  ColourParams colour;
  std::string symbol;
  std::optional<std::string> rgb;

private:
  const LevelContext& ctx_;
  std::string text_;
  bool valid_ = false;
};

const std::string& element_at(const LayerObject& o, const ObjectState& s) {
  return s.cell && !s.cell->element.empty() ? s.cell->element : o.element;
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

}  // namespace

LayerOutput compile_layers(const LevelContext& ctx) {
  const LevelSpec& level = ctx.level;
  const auto& cells = level.frame_cells;
  const std::uint32_t frames_end = std::max<std::uint32_t>(ctx.total_frames, 1);
  std::unordered_map<std::string, std::string> renamed;  // object id → instance id, where they differ
  std::uint64_t keyframe_objects = 0;
  auto planned = std::make_shared<std::vector<PlannedLayer>>();
  LayerOutput out;

  for (const auto& layer : level.layers) {
    // 1, 2. Objects of the layer.
    PlannedLayer p;
    p.layer = &layer;
    std::vector<LayerObject>& objects = p.objects;
    std::size_t candidates = 0;
    for (const auto& o : level.objects) candidates += o.layer == layer.id;
    for (const auto& c : cells) candidates += c.layer == layer.id;
    objects.reserve(candidates);  // never moved: `index` views their ids (or the cells')
    std::unordered_map<std::string_view, std::size_t> index;  // object id → its place in `objects`
    index.reserve(candidates);
    const CellIds cell_ids(layer.id);
    for (const auto& o : level.objects) {
      if (o.layer != layer.id) continue;
      objects.push_back(LayerObject{o.id ? *o.id : cell_ids(o.x, o.y), o.element, {}, o.params, o.x, o.y, 0});
      if (!index.try_emplace(objects.back().id, objects.size() - 1).second) objects.pop_back();
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& c = cells[i];
      if (c.layer != layer.id) continue;
      auto [it, fresh] = index.try_emplace(c.id, objects.size());
      if (!fresh) {
        objects[it->second].cells.push_back(i);
      } else {
        objects.push_back(LayerObject{c.id, c.element, {i}, c.params, c.x, c.y, c.frame});
      }
    }
    index = {};
    // 3. Every object needs an element somewhere.
    for (const auto& o : objects) {
      if (!o.element.empty()) continue;
      const bool any = std::any_of(o.cells.begin(), o.cells.end(),
                                   [&](std::size_t i) { return !cells[i].element.empty(); });
      if (!any) {
        throw Error(fmt::format(
            "关卡「{}」图层「{}」的对象 {} 没有任何 ref（cells 里要写 ref 或用 objects 声明基线）", level.name,
            layer.name, o.id));
      }
    }
    // 4. A layer without objects is left out.
    if (objects.empty()) continue;

    // 5. Frames of the layer.
    for (const auto& a : level.anims)
      if (a.layer && *a.layer == layer.id) p.anims.push_back(&a);
    p.frames.insert(0);
    for (const auto& o : objects)
      for (std::size_t i : o.cells) p.frames.insert(cells[i].frame);
    insert_anim_frames(p.anims, frames_end, p.frames);
    p.frames.erase(p.frames.lower_bound(frames_end), p.frames.end());
    count_keyframe_objects(level, p.frames.size(), objects.size(), keyframe_objects);

    // 6. Instance rows.
    ElementLook look(ctx);
    for (auto& o : objects) {
      const ObjectState s = state_at_frame(o, cells, 0);
      const ElementLook& e = look.of(element_at(o, s));
      store::Instance inst;
      inst.id = instance_id_for(ctx, renamed, o.id);
      inst.object_id = "o_" + inst.id;
      inst.canvas_id = ctx.level_id;
      inst.element_id = e.symbol;
      inst.pos_x = s.x;
      inst.pos_y = s.y;
      inst.color_mode = e.colour.mode;
      inst.rgb = e.rgb;
      inst.visible = o.first_frame == 0 && !(s.cell && s.cell->visible == false);
      store::upsert_instance(ctx.db, inst);
      o.id = std::move(inst.id);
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
  out.write_meta = [planned, cells_of](std::string& text) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // (layer, object)
    for (std::uint32_t k = 0; k < planned->size(); ++k)
      for (std::uint32_t i = 0; i < (*planned)[k].objects.size(); ++i) order.emplace_back(k, i);
    auto id_of = [&](const std::pair<std::uint32_t, std::uint32_t>& e) -> const std::string& {
      return (*planned)[e.first].objects[e.second].id;
    };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return id_of(a) < id_of(b); });
    text += '{';
    bool first = true;
    for (std::size_t n = 0; n < order.size(); ++n) {
      if (n + 1 < order.size() && id_of(order[n + 1]) == id_of(order[n])) continue;
      if (!first) text += ',';
      first = false;
      const PlannedLayer& p = (*planned)[order[n].first];
      tavik::json::append_string(text, id_of(order[n]));
      text += ':';
      append_meta(text, p, p.objects[order[n].second], *cells_of);
    }
    text += '}';
  };

  // 7, 9. Keyframes and tracks.
  out.write_tracks = [planned, cells_of, c = &ctx, frames_end](std::string& text) {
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
          so.params = o.params ? &*o.params : nullptr;
          so.easing = s.cell && s.cell->easing ? std::string_view(*s.cell->easing) : std::string_view("hold");
          so.cell = s.cell;
          if (k) text += ',';
          append_scene_object(text, so);
        }
        end_keyframe(text);
      }
      end_track(text, p.layer->id);
    }
  };
  return out;
}

}  // namespace tavik::compile
