// Automatic layers of a level that declares none: cells sorted by ability
// onto four fixed layers, components on a fifth; keyframes replay the frame
// events, move cells with the animations and colour them from the palette.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::compile {

using nlohmann::json;

namespace {

struct AutoLayer {
  const char* kind;
  const char* id;
  const char* name;
  const char* letter;
};

constexpr const char* kSymbolLayer = "L_symbol";

constexpr AutoLayer kLayers[] = {
    {"STATIC", "L_deco", "装饰", "d"},
    {"SAFE", "L_safe", "安全", "g"},
    {"ELIMINATE", "L_eliminate", "消灭", "b"},
    {"TRAP", "L_trap", "陷阱", "r"},
};

std::uint64_t key(std::uint32_t x, std::uint32_t y) {
  return (static_cast<std::uint64_t>(x) << 32) | y;
}

// One frame event at a position: kind 0 set, 1 clear, 2 toggle.
struct PosEvent {
  std::uint32_t frame;
  int kind;
  const std::string* element;
};

void sort_events(std::vector<PosEvent>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PosEvent& a, const PosEvent& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.kind < b.kind;
  });
}

CellEvent walk(const std::vector<PosEvent>& sorted, std::uint32_t frame) {
  CellEvent state;
  int parity = 0;
  for (const auto& e : sorted) {
    if (e.frame > frame) break;
    if (e.kind == 0) {
      state = CellEvent{CellEventState::Set, *e.element};
      parity = 0;
    } else if (e.kind == 1) {
      state = CellEvent{CellEventState::Cleared, {}};
      parity = 0;
    } else {
      parity ^= 1;
    }
  }
  if (parity == 0) return state;
  if (state.state == CellEventState::Cleared) return CellEvent{};
  return CellEvent{CellEventState::Cleared, {}};
}

json scene_object(const std::string& id, const char* kind, const std::string& ref_id, std::int64_t x,
                  std::int64_t y, const std::optional<Rgb>& rgb) {
  json so = json::object();
  so["id"] = id;
  so["ref"] = json{{"kind", kind}, {"id", ref_id}};
  so["x"] = x;
  so["y"] = y;
  so["colorMode"] = rgb ? "EXPLICIT" : "INHERIT";
  so["functionalIndex"] = nullptr;
  so["rgb"] = rgb_json(rgb);
  so["visible"] = true;
  so["params"] = json::object();
  so["easing"] = "linear";
  return so;
}

}  // namespace

std::int64_t wrap(std::int64_t v, std::uint32_t size) {
  const std::int64_t n = std::max<std::uint32_t>(size, 1);
  const std::int64_t r = v % n;
  return r < 0 ? r + n : r;
}

json rgb_json(const std::optional<Rgb>& rgb) {
  if (!rgb) return nullptr;
  return json::array({(*rgb)[0], (*rgb)[1], (*rgb)[2]});
}

std::optional<std::string> rgb_text(const std::optional<Rgb>& rgb) {
  if (!rgb) return std::nullopt;
  return fmt::format("[{},{},{}]", (*rgb)[0], (*rgb)[1], (*rgb)[2]);
}

bool is_auto_layer_id(std::string_view id) {
  if (id == kSymbolLayer) return true;
  return std::any_of(std::begin(kLayers), std::end(kLayers), [&](const AutoLayer& l) { return id == l.id; });
}

std::pair<std::string, std::string> instance_ids(std::uint32_t ord, std::string_view kind,
                                                 std::uint32_t x, std::uint32_t y) {
  std::string_view letter = "g";
  for (const auto& l : kLayers)
    if (kind == l.kind) letter = l.letter;
  return {fmt::format("i_c{}_{}_{}_{}", ord, x, y, letter), fmt::format("o_c{}_{}_{}_{}", ord, x, y, letter)};
}

std::string element_for_kind(const ElementIds& ids, std::string_view element) {
  const std::string kind = element_kind(element);
  if (kind == "ELIMINATE") return ids.eliminate;
  if (kind == "TRAP") return ids.trap;
  if (kind == "STATIC") return ids.deco;
  return ids.safe;
}

CellEvent events_at_cell(const FrameEvents& events, std::uint32_t x, std::uint32_t y,
                         std::uint32_t frame) {
  std::vector<PosEvent> list;
  for (const auto& e : events.set)
    if (e.x == x && e.y == y) list.push_back({e.frame, 0, &e.element});
  for (const auto& e : events.clear)
    if (e.x == x && e.y == y) list.push_back({e.frame, 1, nullptr});
  for (const auto& e : events.toggle)
    if (e.x == x && e.y == y) list.push_back({e.frame, 2, nullptr});
  sort_events(list);
  return walk(list, frame);
}

std::optional<Rgb> parse_static_rgb(std::string_view element) {
  const auto values = static_values(element);
  if (!values || values->pieces != 3 || values->bytes != 3) return std::nullopt;
  return values->rgb;
}

Rgb ramp_color(const std::vector<Rgb>& palette, double t) {
  const double n = static_cast<double>(palette.size());
  if (!std::isfinite(t)) t = 0;  // no remainder to take: never an index from NaN
  double tp = std::fmod(t, n);
  if (tp < 0) tp += n;
  const double fl = std::floor(tp);
  const std::size_t i = static_cast<std::size_t>(std::fmod(fl, n));
  const std::size_t j = i + 1 == palette.size() ? 0 : i + 1;
  const double w = tp - fl;
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    const double a = palette[i][c], b = palette[j][c];
    const double v = std::round(a + w * (b - a));
    out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return out;
}

std::optional<Rgb> deco_colour_at(const LevelSpec& level, std::uint32_t x, std::uint32_t y) {
  if (!level.palette || level.palette->empty()) return std::nullopt;
  const std::uint64_t i = (std::uint64_t{x} + y) % level.palette->size();
  return (*level.palette)[i];
}

LayerOutput compile_auto_layers(const LevelContext& ctx, json& instance_meta) {
  const LevelSpec& level = ctx.level;
  const std::uint32_t T = ctx.total_frames;
  const bool has_palette = level.palette && !level.palette->empty();
  const bool has_flow = level.flow_speed.has_value();
  LayerOutput out;

  std::unordered_map<std::uint64_t, const CellSpec*> cell_at;
  for (const auto& c : level.cells) cell_at[key(c.x, c.y)] = &c;

  // Frame events indexed by position, each list in walking order.
  std::unordered_map<std::uint64_t, std::vector<PosEvent>> events;
  for (const auto& e : level.events.set) events[key(e.x, e.y)].push_back({e.frame, 0, &e.element});
  for (const auto& e : level.events.clear) events[key(e.x, e.y)].push_back({e.frame, 1, nullptr});
  for (const auto& e : level.events.toggle) events[key(e.x, e.y)].push_back({e.frame, 2, nullptr});
  for (auto& [k, list] : events) sort_events(list);
  const std::vector<PosEvent> no_events;
  auto events_of = [&](std::uint32_t x, std::uint32_t y) -> const std::vector<PosEvent>& {
    auto it = events.find(key(x, y));
    return it == events.end() ? no_events : it->second;
  };
  const auto ev_frames = event_frames(level.events);

  // 1. Cells of each layer.
  struct Layer {
    const AutoLayer* spec;
    std::vector<CellXY> cells;
  };
  std::vector<Layer> layers;
  for (const auto& l : kLayers) {
    Layer layer{&l, {}};
    std::set<std::uint64_t> seen;
    for (const auto& c : level.cells) {
      if (element_kind(c.element) == l.kind) {
        layer.cells.push_back({c.x, c.y});
        seen.insert(key(c.x, c.y));
      }
    }
    for (const auto& e : level.events.set) {
      if (element_kind(e.element) == l.kind && seen.insert(key(e.x, e.y)).second)
        layer.cells.push_back({e.x, e.y});
    }
    if (!layer.cells.empty()) layers.push_back(std::move(layer));
  }

  // 2. Instances of the cells.
  for (const auto& layer : layers) {
    for (const auto& c : layer.cells) {
      const auto [iid, oid] = instance_ids(ctx.ord, layer.spec->kind, c[0], c[1]);
      std::optional<Rgb> colour;
      if (auto it = cell_at.find(key(c[0], c[1])); it != cell_at.end()) colour = parse_static_rgb(it->second->element);
      if (!colour && has_palette && has_flow)
        colour = ramp_color(*level.palette, static_cast<double>(std::uint64_t{c[0]} + c[1]));
      if (!colour && has_palette) colour = deco_colour_at(level, c[0], c[1]);
      store::Instance inst;
      inst.id = iid;
      inst.object_id = oid;
      inst.canvas_id = ctx.level_id;
      inst.element_id = element_for_kind(ctx.ids, layer.spec->kind);
      inst.pos_x = c[0];
      inst.pos_y = c[1];
      inst.color_mode = colour ? "EXPLICIT" : "INHERIT";
      inst.rgb = rgb_text(colour);
      inst.visible = true;
      store::upsert_instance(ctx.db, inst);
      if (ctx.owners) ctx.owners->set(inst.id, ctx.level_id);
    }
  }

  // 3. Placed components.
  std::vector<std::string> symbol_ids;
  for (const auto& a : level.assets) {
    store::Instance inst;
    inst.id = fmt::format("i_c{}_s{}_{}", ctx.ord, a.x, a.y);
    inst.object_id = fmt::format("o_c{}_s{}_{}", ctx.ord, a.x, a.y);
    inst.canvas_id = ctx.level_id;
    auto it = ctx.component_elements.find(a.asset);
    inst.element_id = it != ctx.component_elements.end() ? it->second : ctx.ids.eliminate;
    inst.pos_x = a.x;
    inst.pos_y = a.y;
    inst.color_mode = "INHERIT";
    inst.visible = true;
    store::upsert_instance(ctx.db, inst);
    if (ctx.owners) ctx.owners->set(inst.id, ctx.level_id);
    instance_meta[inst.id] =
        json{{"layerId", kSymbolLayer}, {"assetId", a.asset}, {"paramValues", json::object()}};
    symbol_ids.push_back(std::move(inst.id));
  }

  // 4. Layer and track objects.
  const std::uint32_t end_frame = T == 0 ? 0 : T - 1;
  std::uint64_t keyframe_objects = 0;
  for (const auto& layer : layers) {
    const std::string kind = layer.spec->kind;
    std::vector<const Anim*> anims;
    for (const auto& a : level.anims)
      if (a.element == kind) anims.push_back(&a);
    std::set<std::uint32_t> frames;
    if (has_flow) {
      count_keyframe_objects(level, T, layer.cells.size(), keyframe_objects);
      for (std::uint32_t f = 0; f < T; ++f) frames.insert(f);
    } else {
      frames.insert(0);
      if (!anims.empty()) {
        insert_anim_frames(anims, T, frames);
        if (T > 0) frames.insert(T - 1);
      }
      frames.insert(ev_frames.begin(), ev_frames.end());
      frames.erase(frames.lower_bound(T), frames.end());
      count_keyframe_objects(level, frames.size(), layer.cells.size(), keyframe_objects);
    }

    const double v = level.flow_speed && *level.flow_speed > 0
                         ? *level.flow_speed
                         : (has_palette ? static_cast<double>(level.palette->size()) / static_cast<double>(T)
                                        : 0.0);
    json keyframes = json::array();
    for (std::uint32_t f : frames) {
      json objs = json::array();
      const auto [dx, dy] = anims.empty() ? std::pair<std::int64_t, std::int64_t>{0, 0} : relay_offset(anims, f);
      for (const auto& c : layer.cells) {
        const CellEvent state = walk(events_of(c[0], c[1]), f);
        std::string_view element;
        if (state.state == CellEventState::Cleared) continue;
        if (state.state == CellEventState::None) {
          auto it = cell_at.find(key(c[0], c[1]));
          if (it == cell_at.end()) continue;
          element = it->second->element;
        } else {
          element = state.element;
        }
        if (element_kind(element) != kind) continue;
        std::int64_t x = c[0], y = c[1];
        if (state.state == CellEventState::None) {
          x += dx;
          y += dy;
        }
        x = wrap(x, ctx.width);
        y = wrap(y, ctx.height);
        std::optional<Rgb> colour = parse_static_rgb(element);
        if (!colour && has_palette && has_flow) {
          colour = ramp_color(*level.palette,
                              static_cast<double>(c[0]) + static_cast<double>(c[1]) + v * static_cast<double>(f));
        }
        if (!colour && has_palette) colour = deco_colour_at(level, c[0], c[1]);
        auto [iid, oid] = instance_ids(ctx.ord, kind, c[0], c[1]);
        objs.push_back(scene_object(iid, "element", element_for_kind(ctx.ids, element), x, y, colour));
      }
      keyframes.push_back(json{{"frame", f}, {"easing", "hold"}, {"objects", std::move(objs)}});
    }
    out.layers.push_back(
        json{{"id", layer.spec->id}, {"name", layer.spec->name}, {"visible", true}, {"locked", false}});
    out.tracks.push_back(
        json{{"layerId", layer.spec->id}, {"keyframes", std::move(keyframes)}, {"endFrame", end_frame}});
  }

  if (!level.assets.empty()) {
    json objs = json::array();
    for (std::size_t i = 0; i < level.assets.size(); ++i) {
      const auto& a = level.assets[i];
      objs.push_back(scene_object(symbol_ids[i], "asset", a.asset, a.x, a.y, std::nullopt));
    }
    json keyframes = json::array();
    keyframes.push_back(json{{"frame", 0}, {"easing", "hold"}, {"objects", std::move(objs)}});
    out.layers.push_back(json{{"id", kSymbolLayer}, {"name", "组合"}, {"visible", true}, {"locked", false}});
    out.tracks.push_back(json{{"layerId", kSymbolLayer}, {"keyframes", std::move(keyframes)}, {"endFrame", end_frame}});
  }
  return out;
}

}  // namespace tavik::compile
