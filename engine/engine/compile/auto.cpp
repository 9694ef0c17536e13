// Automatic layers of a level that declares none: cells sorted by ability
// onto four fixed layers, components on a fifth; keyframes replay the frame
// events, move cells with the animations and colour them from the palette.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>

#include "common/json_write.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::compile {

using nlohmann::json;

namespace {

// One fixed layer for cells of a kind. kind is compared with what element_kind returns, and letter
// ends the instance ids, which keeps two layers' instances on the same position apart.
struct AutoLayer {
  const char* kind;
  const char* id;
  const char* name;
  const char* letter;
};

constexpr const char* kSymbolLayer = "L_symbol";

// Layers and tracks come out in this order, leaving out kinds without cells.
constexpr AutoLayer kLayers[] = {
    {"STATIC", "L_deco", "装饰", "d"},
    {"SAFE", "L_safe", "安全", "g"},
    {"ELIMINATE", "L_eliminate", "消灭", "b"},
    {"TRAP", "L_trap", "陷阱", "r"},
};

// x fills the high 32 bits and y the low ones, so two positions cannot share a key.
std::uint64_t key(std::uint32_t x, std::uint32_t y) {
  return (static_cast<std::uint64_t>(x) << 32) | y;
}

// One frame event at a position: kind 0 set, 1 clear, 2 toggle.
struct PosEvent {
  std::uint32_t frame;
  // The numbers also rank events of one frame: set, then clear, then toggle.
  int kind;
  // Points into the level's event list, which must outlive this; null for clear and toggle.
  const std::string* element;
};

// Stable, so of two sets on the same frame the one listed later is applied last and wins.
void sort_events(std::vector<PosEvent>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PosEvent& a, const PosEvent& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.kind < b.kind;
  });
}

// The state after the events up to and including frame; sorted must come from sort_events, since
// the loop stops at the first later one. A set or clear forgets earlier toggles, then each toggle
// flips. With a set at 2 and toggles at 5 and 7, frame 4 is Set, 5 Cleared and 7 Set again. An odd
// toggle on a cleared cell gives None, which shows the level's own cell.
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

}  // namespace

// The remainder in C++ takes the sign of v, hence the added n: wrap(-1, 5) is 4. A size of 0
// counts as 1, which avoids dividing by zero and gives 0.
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

// Instance and object id of one cell: ord 2, TRAP at (3, 4) gives i_c2_3_4_r and o_c2_3_4_r. Rows
// and keyframes both build their ids here, so a change must serve both. An unlisted kind gets g,
// like SAFE.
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

// Scans the whole event lists for one position; compile_auto_layers indexes them by position
// instead but adds them in the same order, so both replay alike.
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

// Colour at place t on a closed ramp, where each palette entry is one step and the last blends
// back into the first. With black and white, t 1.5 lies halfway from white to black: 127.5 rounds
// to 128. The palette must not be empty, as the remainder by 0 gives no usable index.
Rgb ramp_color(const std::vector<Rgb>& palette, double t) {
  const double n = static_cast<double>(palette.size());
  if (!std::isfinite(t)) t = 0;  // no remainder to take: never an index from NaN
  double tp = std::fmod(t, n);
  if (tp < 0) tp += n;
  const double fl = std::floor(tp);
  // For a tiny negative t such as -1e-20, adding n rounds tp up to n itself; this second remainder
  // turns that index into 0.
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
  // Widened to 64 bits before adding, so large coordinates do not wrap. Cells on one diagonal
  // share a colour: with three entries, (2, 2) takes entry 1.
  const std::uint64_t i = (std::uint64_t{x} + y) % level.palette->size();
  return (*level.palette)[i];
}

namespace {

// What the tracks of the automatic layers are written from.
struct AutoPlan {
  struct Layer {
    const AutoLayer* spec;
    std::vector<CellXY> cells;
    std::vector<const Anim*> anims;
    std::set<std::uint32_t> frames;
  };
  std::vector<Layer> layers;
  // Both this and events point into the level; where cells share a position, the last listed is
  // the one found.
  std::unordered_map<std::uint64_t, const CellSpec*> cell_at;
  // Frame events indexed by position, each list in walking order.
  std::unordered_map<std::uint64_t, std::vector<PosEvent>> events;
  std::vector<std::string> symbol_ids;
};

// The cells of each automatic layer that has any.
std::vector<AutoPlan::Layer> auto_layer_cells(const LevelSpec& level) {
  std::vector<AutoPlan::Layer> layers;
  for (const auto& l : kLayers) {
    AutoPlan::Layer layer{&l, {}, {}, {}};
    // Keeps a set event from listing a position of this layer again. One position may still be in
    // several layers: a SAFE cell later set to TRAP is in both, and write_tracks draws it where
    // the kind fits the frame.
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
  return layers;
}

// The animations and keyframes of one automatic layer, counted against the
// level's limit (before they are listed). With `keep_frames` false a flowing
// layer's frames (every frame) are only counted.
void auto_layer_frames(const LevelSpec& level, std::uint32_t T, const std::vector<std::uint32_t>& ev_frames,
                       AutoPlan::Layer& layer, std::uint64_t& keyframe_objects, bool keep_frames) {
  const std::string kind = layer.spec->kind;
  for (const auto& a : level.anims)
    if (a.element == kind) layer.anims.push_back(&a);
  auto& frames = layer.frames;
  if (level.flow_speed.has_value()) {
    count_keyframe_objects(level, T, layer.cells.size(), keyframe_objects);
    if (keep_frames)
      for (std::uint32_t f = 0; f < T; ++f) frames.insert(f);
  } else {
    frames.insert(0);
    if (!layer.anims.empty()) {
      insert_anim_frames(layer.anims, T, frames);
      // T is unsigned: without the test, T 0 would give frame 4294967295.
      if (T > 0) frames.insert(T - 1);
    }
    frames.insert(ev_frames.begin(), ev_frames.end());
    // Frames from T on are dropped, frame 0 too when T is 0.
    frames.erase(frames.lower_bound(T), frames.end());
    // Frames times cells is an upper bound, since write_tracks leaves out cells that are cleared
    // or of another kind at a frame.
    count_keyframe_objects(level, frames.size(), layer.cells.size(), keyframe_objects);
  }
}

}  // namespace

// Writes the instances at once but leaves meta and tracks as functions in the result. These share
// the plan by shared_ptr and hold ctx by address, so ctx and the level must outlive them.
LayerOutput compile_auto_layers(const LevelContext& ctx) {
  const LevelSpec& level = ctx.level;
  const std::uint32_t T = ctx.total_frames;
  const bool has_palette = level.palette && !level.palette->empty();
  const bool has_flow = level.flow_speed.has_value();
  LayerOutput out;
  auto plan = std::make_shared<AutoPlan>();

  auto& cell_at = plan->cell_at;
  for (const auto& c : level.cells) cell_at[key(c.x, c.y)] = &c;

  auto& events = plan->events;
  for (const auto& e : level.events.set) events[key(e.x, e.y)].push_back({e.frame, 0, &e.element});
  for (const auto& e : level.events.clear) events[key(e.x, e.y)].push_back({e.frame, 1, nullptr});
  for (const auto& e : level.events.toggle) events[key(e.x, e.y)].push_back({e.frame, 2, nullptr});
  for (auto& [k, list] : events) sort_events(list);
  const auto ev_frames = event_frames(level.events);

  // 1. Cells of each layer.
  auto& layers = plan->layers;
  layers = auto_layer_cells(level);

  // 2. Instances of the cells.
  std::optional<store::InstanceWriter> rows;
  if (ctx.write_rows) rows.emplace(ctx.db);
  for (const auto& layer : layers) {
    const std::string element_id = element_for_kind(ctx.ids, layer.spec->kind);
    for (const auto& c : layer.cells) {
      const auto [iid, oid] = instance_ids(ctx.ord, layer.spec->kind, c[0], c[1]);
      std::optional<Rgb> colour;
      // The cell's own static colour goes first, then the ramp if the level flows, then the fixed
      // palette entry. The ramp place x + y is the one write_tracks uses at frame 0, so row and
      // first keyframe start alike.
      if (auto it = cell_at.find(key(c[0], c[1])); it != cell_at.end()) colour = parse_static_rgb(it->second->element);
      if (!colour && has_palette && has_flow)
        colour = ramp_color(*level.palette, static_cast<double>(std::uint64_t{c[0]} + c[1]));
      if (!colour && has_palette) colour = deco_colour_at(level, c[0], c[1]);
      const std::optional<std::string> rgb = rgb_text(colour);
      store::InstanceFields row;
      row.id = iid;
      row.object_id = oid;
      row.canvas_id = ctx.level_id;
      row.element_id = element_id;
      row.pos_x = c[0];
      row.pos_y = c[1];
      row.color_mode = colour ? "EXPLICIT" : "INHERIT";
      if (rgb) row.rgb = *rgb;
      if (rows) rows->write(row);
      if (ctx.owners) ctx.owners->set(iid, ctx.level_id);
    }
  }

  // 3. Placed components.
  for (const auto& a : level.assets) {
    std::string id = fmt::format("i_c{}_s{}_{}", ctx.ord, a.x, a.y);
    const std::string object_id = fmt::format("o_c{}_s{}_{}", ctx.ord, a.x, a.y);
    auto it = ctx.component_elements.find(a.asset);
    store::InstanceFields row;
    row.id = id;
    row.object_id = object_id;
    row.canvas_id = ctx.level_id;
    row.element_id = it != ctx.component_elements.end() ? it->second : ctx.ids.eliminate;
    row.pos_x = a.x;
    row.pos_y = a.y;
    row.color_mode = "INHERIT";
    if (rows) rows->write(row);
    if (ctx.owners) ctx.owners->set(id, ctx.level_id);
    plan->symbol_ids.push_back(std::move(id));
  }

  // 4. Layers and the frames of their tracks.
  std::uint64_t keyframe_objects = 0;
  for (auto& layer : layers) {
    auto_layer_frames(level, T, ev_frames, layer, keyframe_objects, true);
    out.layers.push_back(
        json{{"id", layer.spec->id}, {"name", layer.spec->name}, {"visible", true}, {"locked", false}});
  }
  if (!level.assets.empty()) {
    out.layers.push_back(json{{"id", kSymbolLayer}, {"name", "组合"}, {"visible", true}, {"locked", false}});
    keyframe_objects += level.assets.size();
  }
  out.keyframe_objects = keyframe_objects;

  // Components only, ids in byte order (a component placed twice on one
  // cell keeps one entry).
  out.write_meta = [plan, c = &ctx](TextPieces& pieces) {
    std::string& text = pieces.text;
    const auto& assets = c->level.assets;
    std::vector<std::size_t> order(assets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return plan->symbol_ids[a] < plan->symbol_ids[b]; });
    text += '{';
    bool first = true;
    for (std::size_t n = 0; n < order.size(); ++n) {
      // Equal ids are neighbours in placing order after the stable sort; skipping all but the last
      // lets the later component win.
      if (n + 1 < order.size() && plan->symbol_ids[order[n + 1]] == plan->symbol_ids[order[n]]) continue;
      if (!first) text += ',';
      first = false;
      tavik::json::append_string(text, plan->symbol_ids[order[n]]);
      text += ":{\"assetId\":";
      tavik::json::append_string(text, assets[order[n]].asset);
      text += ",\"layerId\":";
      tavik::json::append_string(text, kSymbolLayer);
      text += ",\"paramValues\":{}}";
      pieces.piece_done();
    }
    text += '}';
  };

  // Keyframes: the frame events replayed, cells moved by the animations and
  // coloured from the palette.
  out.write_tracks = [plan, c = &ctx, has_palette, has_flow](TextPieces& pieces) {
    std::string& text = pieces.text;
    const LevelContext& ctx = *c;
    const LevelSpec& level = ctx.level;
    const std::uint32_t T = ctx.total_frames;
    const std::uint32_t end_frame = T == 0 ? 0 : T - 1;
    // Lives outside events_of because that returns a reference, which must not point to a local of
    // its own.
    const std::vector<PosEvent> no_events;
    auto events_of = [&](std::uint32_t x, std::uint32_t y) -> const std::vector<PosEvent>& {
      auto it = plan->events.find(key(x, y));
      return it == plan->events.end() ? no_events : it->second;
    };
    // Palette steps per frame. Without a positive flow_speed the colours pass through the palette
    // once in T frames: 4 entries over 120 frames move 1/30 a frame, so the end meets the start.
    const double v = level.flow_speed && *level.flow_speed > 0
                         ? *level.flow_speed
                         : (has_palette ? static_cast<double>(level.palette->size()) / static_cast<double>(T)
                                        : 0.0);
    bool first_track = true;
    for (const auto& layer : plan->layers) {
      const std::string kind = layer.spec->kind;
      if (!first_track) text += ',';
      first_track = false;
      begin_track(text, end_frame);
      bool first_keyframe = true;
      for (std::uint32_t f : layer.frames) {
        if (!first_keyframe) text += ',';
        first_keyframe = false;
        begin_keyframe(text, f);
        const auto [dx, dy] =
            layer.anims.empty() ? std::pair<std::int64_t, std::int64_t>{0, 0} : relay_offset(layer.anims, f);
        bool first_object = true;
        for (const auto& c : layer.cells) {
          const CellEvent state = walk(events_of(c[0], c[1]), f);
          std::string_view element;
          if (state.state == CellEventState::Cleared) continue;
          if (state.state == CellEventState::None) {
            auto it = plan->cell_at.find(key(c[0], c[1]));
            if (it == plan->cell_at.end()) continue;
            element = it->second->element;
          } else {
            element = state.element;
          }
          if (element_kind(element) != kind) continue;
          std::int64_t x = c[0], y = c[1];
          // Animations carry the level's own cells; a cell put there by an event stays on its
          // position.
          if (state.state == CellEventState::None) {
            x += dx;
            y += dy;
          }
          // A cell moved past an edge comes back on the other side: column 9 moved by 3 in a width
          // of 10 lands on 2.
          x = wrap(x, ctx.width);
          y = wrap(y, ctx.height);
          std::optional<Rgb> colour = parse_static_rgb(element);
          if (!colour && has_palette && has_flow) {
            // Uses the cell's starting position, not the moved x and y, so its place on the ramp
            // changes with the frame alone: (2, 1) with v 0.5 at frame 4 takes place 5.
            colour = ramp_color(*level.palette,
                                static_cast<double>(c[0]) + static_cast<double>(c[1]) + v * static_cast<double>(f));
          }
          if (!colour && has_palette) colour = deco_colour_at(level, c[0], c[1]);
          // Also from the starting position, so that a moving cell keeps one id through the
          // keyframes and matches its row.
          const std::string iid = instance_ids(ctx.ord, kind, c[0], c[1]).first;
          const std::string element_id = element_for_kind(ctx.ids, element);
          SceneObjectText so;
          so.id = iid;
          so.ref_kind = "element";
          so.ref_id = element_id;
          so.x = x;
          so.y = y;
          so.rgb = &colour;
          so.easing = "linear";
          if (!first_object) text += ',';
          first_object = false;
          append_scene_object(text, so);
          pieces.piece_done();
        }
        end_keyframe(text);
      }
      end_track(text, layer.spec->id);
    }
    // first_track is still true when no cell layer was written, and then no comma may precede this
    // track.
    if (!level.assets.empty()) {
      if (!first_track) text += ',';
      begin_track(text, end_frame);
      begin_keyframe(text, 0);
      for (std::size_t i = 0; i < level.assets.size(); ++i) {
        const auto& a = level.assets[i];
        SceneObjectText so;
        so.id = plan->symbol_ids[i];
        so.ref_kind = "asset";
        so.ref_id = a.asset;
        so.x = a.x;
        so.y = a.y;
        so.easing = "linear";
        if (i) text += ',';
        append_scene_object(text, so);
        pieces.piece_done();
      }
      end_keyframe(text);
      end_track(text, kSymbolLayer);
    }
  };
  return out;
}

// Repeats the cell and frame selection of compile_auto_layers without instances or text, so the
// cell layers are counted against the limit in the same way. A flowing layer's frames are counted
// but not listed, which saves T entries per layer.
void check_auto_timeline(const LevelSpec& level, std::uint32_t total_frames) {
  const auto ev_frames = event_frames(level.events);
  std::uint64_t keyframe_objects = 0;
  for (auto& layer : auto_layer_cells(level)) auto_layer_frames(level, total_frames, ev_frames, layer, keyframe_objects, false);
}

}  // namespace tavik::compile
