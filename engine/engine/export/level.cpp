#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/scans.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace tavik::export_ {

using nlohmann::json;

namespace {

std::optional<json> parse_json(std::string_view text) {
  try {
    return tavik::json::read<nlohmann::json>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A level's frame document as stored, read a piece at a time into the one
// text (SQLite's copy of the whole value is never made); a stored value of
// another kind as load_frames takes it.
std::optional<std::string> frames_text(store::Pool& pool, const std::string& canvas_id) {
  {
    store::FramesReader reader(pool);
    switch (reader.open(canvas_id)) {
      case store::FramesReader::Stored::none: return std::nullopt;
      case store::FramesReader::Stored::text: {
        std::string out;
        out.reserve(static_cast<std::size_t>(reader.size()));
        reader.read([&](std::string_view piece) { out.append(piece); });
        return out;
      }
      case store::FramesReader::Stored::other: break;
    }
  }
  return store::load_frames(pool, canvas_id);
}

json positions_json(const std::vector<Pos>& list) {
  json at = json::array();
  for (const auto& [x, y] : list) at.push_back(json::array({x, y}));
  return at;
}


// Decoration cells grouped by colour, colours and positions in order of
// first appearance, each position once per colour.
class ColourGroups {
public:
  void add(const Rgb& rgb, Pos p) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == rgb; });
    if (it == groups_.end()) it = groups_.insert(groups_.end(), {rgb, {}});
    if (seen_.insert({rgb, p}).second) it->second.push_back(p);
  }
  bool empty() const { return groups_.empty(); }
  void append_to(json& objects) const {
    for (const auto& [rgb, list] : groups_)
      objects.push_back(json{{"element", "STATIC"}, {"rgb", rgb_json(rgb)}, {"at", positions_json(list)}});
  }

private:
  std::vector<std::pair<Rgb, std::vector<Pos>>> groups_;
  std::set<std::pair<Rgb, Pos>> seen_;
};

// The extras of an exit as the master language writes them on the exit.
void add_exit_extras(json& exit, const std::optional<std::string>& stored) {
  if (!stored) return;
  auto ext = parse_json(*stored);
  if (!ext || !ext->is_object()) return;
  if (const json* r = member(*ext, "reset"); r && r->is_object()) {
    // All three, as the player reads a stored setting (one left out is
    // false, but "lives" true): a compile fills what the text leaves out
    // by the kind of exit.
    json reset = json::object();
    for (const auto& [k, fallback] : {std::pair{"lights", false}, std::pair{"score", false}, std::pair{"lives", true}}) {
      const json* b = member(*r, k);
      reset[k] = b && b->is_boolean() ? b->get<bool>() : fallback;
    }
    exit["reset"] = std::move(reset);
  }
  for (const char* k : {"clip", "sfx"})
    if (const json* v = member(*ext, k); v && v->is_string()) exit[k] = *v;
  if (const json* ev = member(*ext, "screenEvent"); ev && ev->is_object()) {
    const json* key = member(*ev, "key");
    if (key && key->is_string()) {
      json screen = {{"key", *key}};
      if (const json* t = member(*ev, "text"); t && t->is_string()) screen["text"] = *t;
      exit["screen"] = std::move(screen);
    }
  }
}

// A piece of a colour text as an integer 0 to 255.
std::optional<std::uint8_t> colour_piece(std::string_view piece) {
  piece = text::trim(piece);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || p != piece.data() + piece.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// A stored colour text ("[r,g,b]", brackets and blanks optional) as a
// colour; none unless exactly three pieces read.
std::optional<Rgb> rgb_of_text(std::string_view stored) {
  std::string cleaned;
  for (char c : stored)
    if (c != '[' && c != ']') cleaned.push_back(c);
  std::vector<std::uint8_t> values;
  for (auto piece : compile::split_commas(cleaned))
    if (auto v = colour_piece(piece)) values.push_back(*v);
  if (values.size() != 3) return std::nullopt;
  return Rgb{values[0], values[1], values[2]};
}

// Events are compared with the frame-0 scene, but they replay one after
// another, sets before clears within a frame, one state per position.
// Completes one frame's events so that replaying them leaves exactly the
// scene: a position the scene holds is not cleared, a cell set earlier and
// gone now is cleared, a base cell cleared earlier and back now is set
// again, a decoration that is gone is cleared (a decoration cannot be set
// by an event, so one that comes back stays as the replay leaves it).
constexpr std::string_view kDecoration = "\x01";  // a decoration's place in the replay

std::map<Pos, std::string> replay_cells(const Scene& scene) {
  std::map<Pos, std::string> out;
  for (const auto& [id, c] : scene) {
    if (c.kind == SceneCell::Kind::Element) out[{c.x, c.y}] = c.text;
    else if (c.kind == SceneCell::Kind::Colour) out.emplace(Pos{c.x, c.y}, kDecoration);
  }
  return out;
}

void settle_events(std::map<Pos, std::string>& replay, const std::map<Pos, std::string>& want, json& set_cells,
                   json& clear_cells) {
  auto pos_of = [](const json& cell) {
    return Pos{cell[0].get<std::uint32_t>(), cell[1].get<std::uint32_t>()};
  };
  json kept = json::array();
  for (auto& c : clear_cells)
    if (!want.count(pos_of(c))) kept.push_back(std::move(c));
  clear_cells = std::move(kept);
  for (const auto& c : set_cells) replay[pos_of(c)] = c[2].get<std::string>();
  for (const auto& c : clear_cells) replay.erase(pos_of(c));
  for (const auto& [p, kind] : want) {
    auto it = replay.find(p);
    if ((it != replay.end() && it->second == kind) || kind == kDecoration) continue;
    set_cells.push_back(json::array({p.first, p.second, kind}));
    replay[p] = kind;
  }
  for (auto it = replay.begin(); it != replay.end();) {
    if (want.count(it->first)) {
      ++it;
      continue;
    }
    clear_cells.push_back(json::array({it->first.first, it->first.second}));
    it = replay.erase(it);
  }
}

// The name a level reads back from its heading: the piece before the first
// "·" of the name, trimmed; empty when that piece is (exit_target_text then
// falls back to the id).
std::string heading_piece(std::string_view name) {
  const std::string line = project::heading_name(name);
  return std::string(text::trim(std::string_view(line).substr(0, line.find("\u00B7"))));
}

// How an exit to `target` is written so that a compile, which reads a name
// before an id, takes it back to that level: by the name it reads back from
// its heading when no other level reads back the same and it is no "@"
// target; else by its id when no level reads back that as its name. None
// when neither comes back.
std::optional<std::string> exit_target_text(const std::string& target, const NamesMap& level_names) {
  auto it = level_names.find(target);
  if (it == level_names.end()) return target;  // a level the database does not hold: dangling_exit_warning names it
  const std::string name = heading_piece(it->second);
  std::size_t same_name = 0, id_as_name = 0;
  for (const auto& [id, other] : level_names) {
    const std::string piece = heading_piece(other);
    same_name += piece == name;
    id_as_name += piece == target;
  }
  if (!name.empty() && name.front() != '@' && same_name == 1) return name;
  if (id_as_name == 0) return target;
  return std::nullopt;
}

// The automatic layer of each element kind, as the compiler lays out a
// level that declares none: id, name.
struct KindLayer {
  const char* kind;
  const char* id;
  const char* name;
};
constexpr KindLayer kKindLayers[] = {
    {"STATIC", "L_deco", "装饰"},
    {"SAFE", "L_safe", "安全"},
    {"ELIMINATE", "L_eliminate", "消灭"},
    {"TRAP", "L_trap", "陷阱"},
};

const KindLayer& kind_layer(std::string_view kind) {
  for (const auto& l : kKindLayers)
    if (kind == l.kind) return l;
  return kKindLayers[1];
}

// What an object row holds that a placement in the text cannot: a colour
// on an object of a functional kind, a functional index, a hidden object.
void row_setting_warnings(const store::Instance& inst, std::string_view kind, const std::string& level_name,
                          std::vector<std::string>& warnings) {
  if (kind != "STATIC" && inst.rgb)
    warnings.push_back(fmt::format("关卡「{}」({},{}) 的 {} 对象的颜色 {} 写不进正本（只在库里）", level_name, inst.pos_x,
                                   inst.pos_y, kind, text::to_valid_utf8_lossy(*inst.rgb)));
  if (inst.functional_index)
    warnings.push_back(fmt::format("关卡「{}」({},{}) 的对象的功能序号 {} 写不进正本（只在库里）", level_name, inst.pos_x,
                                   inst.pos_y, *inst.functional_index));
  if (!inst.visible)
    warnings.push_back(fmt::format("关卡「{}」({},{}) 的对象是隐藏的：正本写不出隐藏，重新编译后会显示", level_name,
                                   inst.pos_x, inst.pos_y));
}

// The elements of the project and the element a compile places for each
// kind: the built-in one of an ability when the project has it, the first
// decoration element (in the store's order, as the compile takes it).
struct ElementLooks {
  NamesMap placed;
  std::map<std::string, store::Element> by_id;
};
ElementLooks element_looks(store::Pool& pool) {
  ElementLooks out;
  NamesMap& placed = out.placed;
  const auto elements = store::list_elements(pool);
  for (const char* kind : {"ELIMINATE", "TRAP", "SAFE"}) {
    try {
      placed[kind] = compile::builtin_element_for(elements, kind);
    } catch (const Error&) {
      // None of that ability: the compile adds the built-in ones.
      for (const auto& b : library::builtin_elements())
        if (b.capability_type && *b.capability_type == kind) placed[kind] = b.id;
    }
  }
  for (const auto& e : elements)
    if (e.capability_type && *e.capability_type == "STATIC") {
      placed["STATIC"] = e.id;
      break;
    }
  placed.emplace("STATIC", library::deco_color_element().id);
  for (const auto& e : elements) out.by_id.emplace(e.id, e);  // the first of an id, as the player takes it
  return out;
}

// The colour of a functional index as the player shows it.
Rgb functional_rgb(std::uint32_t index) {
  switch (index) {
    case 0: return {0, 0, 255};
    case 1: return {255, 0, 0};
    case 2: return {0, 255, 0};
    default: return {255, 255, 255};
  }
}

// What colour an object shows: the colour, or none (then `unread` holds the
// colour text that decided it and does not read, when there is one).
struct Look {
  std::optional<Rgb> rgb;
  std::optional<std::string> unread;
};

// A colour, an index and a colour mode as the player takes them: "FUNCTIONAL"
// the colour of the index, "EXPLICIT" the colour; where the mode's own one
// is missing, and in a mode the player does not know (one the editor wrote
// in another spelling), the colour and then the index.
Look look_by_mode(std::string_view mode, const std::optional<std::string>& rgb,
                  const std::optional<std::uint32_t>& index) {
  if (mode == "FUNCTIONAL" && index) return {functional_rgb(*index), std::nullopt};
  if (rgb) {
    if (auto c = rgb_of_text(*rgb)) return {c, std::nullopt};
    if (mode == "EXPLICIT" || !index) return {std::nullopt, *rgb};
  }
  if (index) return {functional_rgb(*index), std::nullopt};
  return {};
}

// The colour a decoration object shows, by its colour mode as the player
// takes it: "INHERIT" shows its element's (by the element's mode), whatever
// colour the object still holds; another mode its own (look_by_mode), else
// its element's.
Look decoration_look(const store::Instance& inst, const ElementLooks& looks) {
  if (inst.color_mode != "INHERIT") {
    Look own = look_by_mode(inst.color_mode, inst.rgb, inst.functional_index);
    if (own.rgb || own.unread) return own;
  }
  auto e = looks.by_id.find(inst.element_id);
  if (e == looks.by_id.end()) return {};
  return look_by_mode(e->second.color_mode, e->second.rgb, e->second.functional_index);
}

std::string rgb_text(const Rgb& rgb) { return fmt::format("[{},{},{}]", rgb[0], rgb[1], rgb[2]); }

// Placements of stored objects: element groups by kind (byte order), then
// one colour group per colour text (byte order). A decoration is written
// with the colour it shows. What a placement cannot say is named in a
// warning: an element other than the one a compile places for its kind, a
// colour that does not read, a hidden object.
json instance_placements(const std::vector<store::Instance>& list, const KindsMap& kinds, const ElementLooks& looks,
                         const std::string& level_name, std::vector<std::string>& warnings) {
  const NamesMap& placed = looks.placed;
  std::map<std::string, std::vector<Pos>> groups;
  std::map<std::string, std::vector<Pos>> colour_groups;
  for (const auto& inst : list) {
    auto it = kinds.find(inst.element_id);
    std::string kind = it == kinds.end() ? "ELIMINATE" : it->second;
    // An element of no kind is written as ELIMINATE: a compile places the
    // built-in element of that kind.
    if (it == kinds.end())
      warnings.push_back(fmt::format("关卡「{}」({},{}) 的元件「{}」没有功能类别：正本里只能写成 {}，重新编译后是内置的 {} 元件（原元件只在库里）",
                                     level_name, inst.pos_x, inst.pos_y, text::to_valid_utf8_lossy(inst.element_id),
                                     kind, kind));
    else if (auto p = placed.find(kind); p != placed.end() && p->second != inst.element_id)
      warnings.push_back(fmt::format(
          "关卡「{}」({},{}) 的元件「{}」：正本里只写得出它的类别 {}，重新编译后是元件「{}」（原元件只在库里）",
          level_name, inst.pos_x, inst.pos_y, text::to_valid_utf8_lossy(inst.element_id), kind,
          text::to_valid_utf8_lossy(p->second)));
    row_setting_warnings(inst, kind, level_name, warnings);
    if (kind != "STATIC") {
      groups[kind].emplace_back(inst.pos_x, inst.pos_y);
      continue;
    }
    const Look look = decoration_look(inst, looks);
    const std::string colour = rgb_text(look.rgb.value_or(Rgb{140, 140, 160}));  // the built-in decoration element's
    if (look.unread)
      warnings.push_back(fmt::format("关卡「{}」({},{}) 的装饰对象的颜色「{}」读不出：正本里写成 {}，重新编译后是这个颜色",
                                     level_name, inst.pos_x, inst.pos_y, text::to_valid_utf8_lossy(*look.unread), colour));
    else if (!look.rgb)
      warnings.push_back(fmt::format(
          "关卡「{}」({},{}) 的装饰对象没有颜色（对象和元件「{}」都没有）：正本里写成 {}，重新编译后是这个颜色", level_name,
          inst.pos_x, inst.pos_y, text::to_valid_utf8_lossy(inst.element_id), colour));
    colour_groups[colour].emplace_back(inst.pos_x, inst.pos_y);
  }
  json objects = placements_json(groups);
  for (const auto& [text_rgb, at] : colour_groups)
    objects.push_back(json{{"element", "STATIC"}, {"rgb", rgb_json(*rgb_of_text(text_rgb))}, {"at", positions_json(at)}});
  return objects;
}

// Decoration cells of a laid-out level whose element is not the one a
// compile places for decorations (a decoration element of the designer's
// came first since): the text writes their colour only, so a compile that
// rebuilds the level places that element. Named with the cells, per element.
void decoration_element_warnings(const FrameDoc& doc, const NamesMap& placed, const std::string& level_name,
                                 std::vector<std::string>& warnings) {
  const auto deco = placed.find("STATIC");
  if (deco == placed.end()) return;
  std::map<std::string_view, std::vector<Pos>> cells;  // element → cells in order
  std::set<std::string_view> seen;                     // object ids
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes)
      for (const auto& o : k.objects) {
        if (o.cell != FrameObject::Cell::Colour || o.ref_id == deco->second) continue;
        if (!o.id.empty() && !seen.insert(o.id).second) continue;
        auto& list = cells[o.ref_id];
        if (std::find(list.begin(), list.end(), Pos{o.x, o.y}) == list.end()) list.emplace_back(o.x, o.y);
      }
  for (const auto& [element, list] : cells) {
    std::string at;
    for (const auto& [x, y] : list) at += fmt::format("{}({},{})", at.empty() ? "" : "、", x, y);
    warnings.push_back(fmt::format(
        "关卡「{}」的装饰格 {} 是元件「{}」：正本里只写得出颜色，编译重建这一关时会换成工程的装饰元件「{}」（颜色不变，原元件只在库里）",
        level_name, at, text::to_valid_utf8_lossy(std::string(element)), text::to_valid_utf8_lossy(deco->second)));
  }
}

// The kind a placement written by instance_placements stands for.
std::string placement_kind(const json& placement) { return placement.value("element", std::string("STATIC")); }

// Stored objects of the level that its frame model does not hold (placed
// after the level was laid out) join its placements: on a level with
// layers each goes on the layer of its kind when the level has it, else on
// the first layer.
void add_unshown_instances(store::Pool& pool, const store::Canvas& row, const FrameDoc& doc, const KindsMap& kinds,
                           json& level, std::vector<std::string>& warnings) {
  std::set<std::string_view> shown;
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes)
      for (const auto& o : k.objects) shown.insert(o.id);
  std::vector<store::Instance> unshown;
  for (auto& inst : store::list_instances(pool, row.id))
    if (inst.canvas_id == row.id && !shown.count(inst.id)) unshown.push_back(std::move(inst));
  if (unshown.empty()) return;
  json added = instance_placements(unshown, kinds, element_looks(pool), row.name, warnings);
  if (added.empty()) return;
  const json* layers = member(level, "layers");
  if (!layers && !level.contains("objects") && !level.contains("animations") && !level.contains("frames")) {
    // Nothing else placed: the layers the compiler gives them by kind.
    json list = json::array();
    for (const auto& l : kKindLayers)
      if (std::any_of(added.begin(), added.end(), [&](const json& o) { return kind_layer(placement_kind(o)).id == l.id; }))
        list.push_back(json{{"id", l.id}, {"name", l.name}, {"visible", true}, {"locked", false}});
    level["layers"] = std::move(list);
    layers = member(level, "layers");
  }
  if (layers && layers->is_array() && !layers->empty()) {
    for (auto& o : added) {
      const std::string_view wanted = kind_layer(placement_kind(o)).id;
      std::string id = text_or(member(layers->front(), "id"));
      for (const auto& l : *layers)
        if (text_or(member(l, "id")) == wanted) id = std::string(wanted);
      o["layer"] = std::move(id);
    }
  }
  json& objects = level["objects"];
  if (!objects.is_array()) objects = json::array();
  for (auto& o : added) objects.push_back(std::move(o));
}

// Placements a compile keeps only one of: two on one cell of one layer
// (of the layer of their kind on a level without layers). Each such cell is
// named with the level.
void collapsed_cell_warnings(const json& level, const std::string& level_name, std::vector<std::string>& warnings) {
  const json* objects = member(level, "objects");
  if (!objects || !objects->is_array()) return;
  const json* layers = member(level, "layers");
  const bool declared = layers && layers->is_array() && !layers->empty();
  std::map<std::pair<std::string, Pos>, std::size_t> count;
  std::vector<std::pair<std::string, Pos>> order;
  for (const auto& o : *objects) {
    if (member(o, "id")) continue;  // a rule of its own id
    std::string layer;
    if (declared) layer = text_or(member(o, "layer"));
    else if (member(o, "asset")) layer = "asset:" + text_or(member(o, "asset"));
    else layer = kind_layer(placement_kind(o)).id;
    const json* at = member(o, "at");
    if (!at || !at->is_array()) continue;
    for (const auto& p : *at) {
      if (!p.is_array() || p.size() != 2) continue;
      auto x = lenient_u32(&p[0]), y = lenient_u32(&p[1]);
      if (!x || !y) continue;
      auto key = std::pair{layer, Pos{*x, *y}};
      if (++count[key] == 2) order.push_back(key);
    }
  }
  std::set<Pos> named;
  for (const auto& [layer, p] : order)
    if (named.insert(p).second)
      warnings.push_back(fmt::format("关卡「{}」({},{}) 有不止一个对象：正本一格只写得下一个，重新编译后只剩一个",
                                     level_name, p.first, p.second));
}

// The level's own object rows by id.
std::map<std::string, store::Instance> own_rows(store::Pool& pool, const store::Canvas& row) {
  std::map<std::string, store::Instance> out;
  for (auto& inst : store::list_instances(pool, row.id))
    if (inst.canvas_id == row.id) out.emplace(inst.id, std::move(inst));
  return out;
}

// A row in the form a compile writes for a decoration that has no colour of
// its own: it shows its element's colour, as the frame model does.
bool compile_own_colour(const store::Instance& inst) {
  return inst.color_mode == "INHERIT" && !inst.rgb && !inst.functional_index;
}

// The stored object rows decide what a level laid out in a frame model
// shows: an object whose row was deleted leaves every keyframe, one whose
// row was moved (or recoloured, for a decoration) while it stands still
// moves with it. Rows and model correspond by object id. On a level the
// last compile wrote (`compiled`), whose model has a row for every object,
// an object without one was deleted; a model from elsewhere none of whose
// objects has a row is not the rows' own and is left as it is.
// What cannot be carried (a move of an object that moves in the level) is
// named in a warning. True when the model was changed.
bool apply_object_rows(json& model, const std::map<std::string, store::Instance>& rows, const KindsMap& kinds,
                       const ElementLooks& looks, const std::string& level_name, bool compiled,
                       std::vector<std::string>& warnings) {
  json* tracks = model.is_object() ? &model["tracks"] : nullptr;
  if (!tracks || !tracks->is_array()) return false;
  // Every keyframe object by id, and where each stands at its first keyframe.
  std::map<std::string, std::vector<json*>> objects;
  std::map<std::string, std::pair<std::uint32_t, Pos>> first;
  std::vector<json*> lists;
  for (auto& t : *tracks) {
    if (!t.is_object()) continue;
    auto k = t.find("keyframes");
    if (k == t.end() || !k->is_array()) continue;
    for (auto& kf : *k) {
      if (!kf.is_object()) continue;
      auto o = kf.find("objects");
      if (o == kf.end() || !o->is_array()) continue;
      lists.push_back(&*o);
      const std::uint32_t frame = lenient_u32(member(kf, "frame")).value_or(0);
      for (auto& obj : *o) {
        const std::string id = text_or(member(obj, "id"));
        if (id.empty()) continue;
        objects[id].push_back(&obj);
        const Pos at{lenient_u32(member(obj, "x")).value_or(0), lenient_u32(member(obj, "y")).value_or(0)};
        auto [it, fresh] = first.try_emplace(id, frame, at);
        if (!fresh && frame < it->second.first) it->second = {frame, at};
      }
    }
  }
  const bool corresponds =
      compiled || std::any_of(objects.begin(), objects.end(), [&](const auto& kv) { return rows.count(kv.first); });
  if (!corresponds) return false;
  bool changed = false;
  std::set<std::string> gone;
  for (auto& [id, list] : objects) {
    auto r = rows.find(id);
    if (r == rows.end()) {
      gone.insert(id);
      continue;
    }
    const store::Instance& inst = r->second;
    std::set<Pos> places;
    for (const json* o : list)
      places.insert({lenient_u32(member(*o, "x")).value_or(0), lenient_u32(member(*o, "y")).value_or(0)});
    const Pos stored{inst.pos_x, inst.pos_y};
    if (places.size() == 1 && *places.begin() != stored) {
      for (json* o : list) {
        (*o)["x"] = inst.pos_x;
        (*o)["y"] = inst.pos_y;
      }
      changed = true;
    } else if (places.size() > 1 && first.at(id).second != stored) {
      // The row of an object that moves stands where the object starts.
      const Pos start = first.at(id).second;
      warnings.push_back(fmt::format(
          "关卡「{}」({},{}) 的对象在关卡里会移动：库里把它挪到的位置写不进正本（只在库里），重新编译后它从 ({},{}) 出发",
          level_name, inst.pos_x, inst.pos_y, start.first, start.second));
    }
    // The element: an object given another element (of another kind) in
    // the editor is written as that one. An element cell takes no colour of
    // its own (a compile colours none).
    const json* ref = member(*list.front(), "ref");
    const bool element_ref = text_or(ref ? member(*ref, "kind") : nullptr) != "asset";
    std::string ref_id = text_or(ref ? member(*ref, "id") : nullptr);
    auto kind = kinds.find(ref_id);
    const bool element_changed = element_ref && !inst.element_id.empty() && ref_id != inst.element_id;
    if (element_changed) {
      ref_id = inst.element_id;
      kind = kinds.find(ref_id);
      for (json* o : list) (*o)["ref"] = json{{"kind", "element"}, {"id", ref_id}};
      if (kind == kinds.end() || kind->second != "STATIC")
        for (json* o : list) {
          (*o)["rgb"] = nullptr;
          (*o)["colorMode"] = "INHERIT";
        }
      changed = true;
    }
    // A decoration's colour, as its row shows it (a row in the compile's own
    // form, of the element's colour, says nothing of its own).
    const bool decoration = kind != kinds.end() && kind->second == "STATIC";
    if (decoration && (element_changed || !compile_own_colour(inst))) {
      const Look look = decoration_look(inst, looks);
      if (look.rgb) {
        const json rgb = rgb_json(*look.rgb);
        for (json* o : list)
          if (!o->contains("rgb") || (*o)["rgb"] != rgb) {
            (*o)["rgb"] = rgb;
            (*o)["colorMode"] = "EXPLICIT";
            changed = true;
          }
      } else if (look.unread) {
        warnings.push_back(fmt::format("关卡「{}」({},{}) 的装饰对象的颜色「{}」读不出：正本里照旧写它在关卡里的颜色",
                                       level_name, inst.pos_x, inst.pos_y, text::to_valid_utf8_lossy(*look.unread)));
      }
    }
    // The compile writes colours and visibility of these rows from the
    // model itself; a functional index only the editor sets.
    if (inst.functional_index)
      warnings.push_back(fmt::format("关卡「{}」({},{}) 的对象的功能序号 {} 写不进正本（只在库里）", level_name, inst.pos_x,
                                     inst.pos_y, *inst.functional_index));
  }
  if (!gone.empty()) {
    for (json* list : lists) {
      json kept = json::array();
      for (auto& o : *list)
        if (!gone.count(text_or(member(o, "id")))) kept.push_back(std::move(o));
      *list = std::move(kept);
    }
    changed = true;
  }
  return changed;
}

// Whether the object rows hold anything the frame model does not show the
// same way (the cheap test before apply_object_rows).
bool rows_disagree(const FrameDoc& doc, const std::map<std::string, store::Instance>& rows, const ElementLooks& looks) {
  for (const auto& [id, inst] : rows)
    if (inst.functional_index) return true;
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes)
      for (const auto& o : k.objects) {
        if (o.id.empty()) continue;
        auto r = rows.find(std::string(o.id));
        if (r == rows.end() || r->second.pos_x != o.x || r->second.pos_y != o.y) return true;
        if (o.cell != FrameObject::Cell::Asset && !r->second.element_id.empty() && r->second.element_id != o.ref_id)
          return true;
        if (o.cell == FrameObject::Cell::Colour && !compile_own_colour(r->second)) {
          const Look look = decoration_look(r->second, looks);
          if (look.unread || (look.rgb && *look.rgb != o.colour)) return true;
        }
      }
  return false;
}

// Whether apply_object_rows may change the model or name anything in a
// warning, read from the records: when not, the document need not be read
// as a generic value for it. The same walk as apply_object_rows; a
// decoration whose row has a colour of its own always asks for the model.
bool rows_need_model(const FrameDoc& doc, const std::map<std::string, store::Instance>& rows, const KindsMap& kinds,
                     bool compiled) {
  struct Seen {
    const FrameObject* front = nullptr;  // in the order of the model
    std::uint32_t first_frame = 0;
    Pos first{};  // where it stands at its first keyframe
    Pos place{};  // one place it takes
    bool places = false;  // more than one
  };
  std::map<std::string_view, Seen> objects;
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes) {
      if (!k.has_objects) continue;
      const std::uint32_t frame = k.frame.value_or(0);
      for (const auto& o : k.objects) {
        if (o.id.empty()) continue;
        const Pos at{o.x, o.y};
        auto [it, fresh] = objects.try_emplace(o.id);
        Seen& seen = it->second;
        if (fresh) {
          seen = {&o, frame, at, at, false};
          continue;
        }
        if (frame < seen.first_frame) {
          seen.first_frame = frame;
          seen.first = at;
        }
        seen.places = seen.places || at != seen.place;
      }
    }
  const bool corresponds = compiled || std::any_of(objects.begin(), objects.end(), [&](const auto& kv) {
                             return rows.count(std::string(kv.first)) > 0;
                           });
  if (!corresponds) return false;
  for (const auto& [id, seen] : objects) {
    auto r = rows.find(std::string(id));
    if (r == rows.end()) return true;
    const store::Instance& inst = r->second;
    const Pos stored{inst.pos_x, inst.pos_y};
    if (!seen.places ? seen.place != stored : seen.first != stored) return true;
    const FrameObject& o = *seen.front;
    if (o.ref_kind != "asset" && !inst.element_id.empty() && o.ref_id != inst.element_id) return true;
    auto kind = kinds.find(std::string(o.ref_id));
    if (kind != kinds.end() && kind->second == "STATIC" && !compile_own_colour(inst)) return true;
    if (inst.functional_index) return true;
  }
  return false;
}

// What a keyframe object shows of its colour and visibility, read from the
// generic value it came from or from its plain members.
std::optional<Rgb> shown_rgb(const FrameObject& o) {
  if (o.source) {
    const json* v = member(*o.source, "rgb");
    if (!v || !v->is_array() || v->size() != 3) return std::nullopt;
    auto r = rgb_component(*v, 0), g = rgb_component(*v, 1), b = rgb_component(*v, 2);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
  }
  if (!o.has_rgb) return std::nullopt;
  return o.rgb;
}

bool shown_visible(const FrameObject& o) {
  if (o.source) {
    const json* v = member(*o.source, "visible");
    return !(v && v->is_boolean() && !v->get<bool>());
  }
  return o.visible != 0;
}

// Object rows of a laid-out level that were hidden, or given a colour on an
// object of a functional kind, after the compile wrote them: the text holds
// neither, so a compile gives the object back as the model shows it at the
// first frame. Named with level and cell; a row that says what the model
// shows is the compile's own and is not named.
void row_look_warnings(const FrameDoc& doc, const std::map<std::string, store::Instance>& rows, const KindsMap& kinds,
                       const std::string& level_name, std::vector<std::string>& warnings) {
  std::map<std::string_view, const FrameObject*> at_start;
  for (const auto& t : doc.tracks)
    for (const auto& k : t.keyframes)
      if (k.frame.value_or(0) == 0)
        for (const auto& o : k.objects)
          if (!o.id.empty()) at_start.emplace(o.id, &o);
  for (const auto& [id, inst] : rows) {
    auto it = at_start.find(id);
    if (it == at_start.end()) continue;
    const FrameObject& o = *it->second;
    if (!inst.visible && shown_visible(o))
      warnings.push_back(fmt::format("关卡「{}」({},{}) 的对象是隐藏的：正本写不出隐藏，重新编译后会显示", level_name,
                                     inst.pos_x, inst.pos_y));
    auto kind = kinds.find(inst.element_id);
    if (kind == kinds.end() || kind->second == "STATIC" || !inst.rgb) continue;
    if (rgb_of_text(*inst.rgb) != shown_rgb(o))
      warnings.push_back(fmt::format("关卡「{}」({},{}) 的 {} 对象的颜色 {} 写不进正本（只在库里）", level_name,
                                     inst.pos_x, inst.pos_y, kind->second, text::to_valid_utf8_lossy(*inst.rgb)));
  }
}

const char* const kGroupMoveWarning =
    "关卡「{}」含识别不出的整组移动（≥2 格同步位移）→ **已跳过导出**，库里的画面保持原样。"
    "请改用整组平移（animations），或把移动拆到独立图层再做。";

}  // namespace

std::set<std::string> levels_exits_name_by_id(const std::vector<store::Canvas>& levels, const NamesMap& level_names) {
  // As exit_target_text writes an exit, over every level at once.
  std::map<std::string, std::size_t> pieces;
  for (const auto& [id, name] : level_names) ++pieces[heading_piece(name)];
  std::set<std::string> out;
  for (const auto& row : levels) {
    for (const auto* target : {&row.next_level_id, &row.on_win_level_id, &row.on_lose_level_id}) {
      if (!*target || **target == row.id) continue;
      const auto it = level_names.find(**target);
      if (it == level_names.end()) continue;
      const std::string name = heading_piece(it->second);
      if (!name.empty() && name.front() != '@' && pieces[name] == 1) continue;
      out.insert(**target);
    }
  }
  return out;
}

std::optional<std::string_view> first_json_block(std::string_view text) {
  // Fences count only at the start of a line (after white space), as the
  // level source parser reads them: a heading that mentions one opens nothing.
  std::optional<std::size_t> start;
  std::size_t line = 0;
  while (line <= text.size()) {
    std::size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::size_t fence = line;
    while (fence < end && (text[fence] == ' ' || text[fence] == '\t')) ++fence;
    if (text.substr(fence, 3) == "```") {
      if (!start) {
        if (text.substr(fence, 7) == "```json") start = fence + 7;
      } else {
        return text.substr(*start, fence - *start);
      }
    }
    line = end + 1;
  }
  return std::nullopt;
}

MasterBlocks master_blocks(std::string_view text) {
  MasterBlocks out;
  // The json block of the first level section, as the compile reads it: a
  // json block among notes before it, or inside another fenced block, is
  // none of its.
  const auto sections = compile::split_master(text);
  const auto level = std::find_if(sections.begin(), sections.end(), [](const auto& s) { return !s.component; });
  if (level == sections.end() || !level->block) return out;
  auto v = parse_json(text::trim(*level->block));
  if (!v) return out;
  if (const json* p = member(*v, "palette")) out.palette = *p;
  if (const json* f = member(*v, "flow")) out.flow = *f;
  return out;
}

json placements_json(const std::map<std::string, std::vector<Pos>>& groups) {
  json out = json::array();
  for (const auto& [kind, list] : groups) out.push_back(json{{"element", kind}, {"at", positions_json(list)}});
  return out;
}

LevelExport export_level(store::Pool& pool, const store::Canvas& row, const KindsMap& kinds,
                         const NamesMap& level_names, const NamesMap& resource_names, const NameSet& duplicates,
                         std::vector<std::string>& warnings, std::uint32_t ordinal,
                         const std::optional<std::string>& existing_master, bool compiled,
                         const std::optional<std::string>& derived_id) {
  json level = json::object();
  const std::string derived = derived_id ? *derived_id : "lv_c" + std::to_string(ordinal == 0 ? 0 : ordinal - 1);
  if (row.id != derived) level["id"] = row.id;
  level["grid"] = json::array({row.width, row.height});
  if (const std::string_view layout = text::trim(row.layout); layout == "column-major")
    level["layout"] = "column-major";
  else if (!layout.empty() && layout != "row-major")
    warnings.push_back(fmt::format("关卡「{}」的编号方式「{}」写不进正本（只在库里）", row.name,
                                   text::to_valid_utf8_lossy(row.layout)));

  std::optional<json> params;
  if (row.game_params) params = parse_json(*row.game_params);
  if (row.level_type == "TRANSITION") {
    level["type"] = "transition";
    if (params)
      if (const json* slot = member(*params, "slot"); slot && slot->is_string()) level["slot"] = *slot;
    // A transition takes no part in the chain of levels: a compile keeps
    // neither its exits nor a rule.
    if (params && params->is_object() && params->size() > (level.contains("slot") ? 1u : 0u))
      warnings.push_back(fmt::format("关卡「{}」是转场片段：它的玩法参数编译后不保留（只在库里）", row.name));
    if (row.next_level_id || row.on_win_level_id || row.on_lose_level_id)
      warnings.push_back(fmt::format("关卡「{}」是转场片段：它的出口编译后不保留（转场不参与关卡链，只在库里）", row.name));
    for (const auto& [key, ext] : {std::pair{"end", &row.next_ext}, std::pair{"win", &row.on_win_ext},
                                   std::pair{"lose", &row.on_lose_ext}})
      if (*ext && !text::trim(**ext).empty())
        warnings.push_back(fmt::format(
            "关卡「{}」是转场片段：它的 {} 出口设置（复位、转场、提示音、屏幕事件）编译后不保留（只在库里）", row.name,
            key));
  } else if (params && params->is_object() && !params->empty()) {
    level["rule"] = *params;
    // The settings a compile keeps of a rule; others do not come back.
    static constexpr std::string_view kKept[] = {"timeLimit",  "eliminateScore", "trapScore",   "safeScore",
                                                 "trapDisappear", "winBonus",     "moveReward",  "winCondition",
                                                 "targetScore", "failMode",       "maxLives",    "loseOnMissCount"};
    for (const auto& [key, value] : params->items())
      if (std::find(std::begin(kKept), std::end(kKept), key) == std::end(kKept))
        warnings.push_back(fmt::format("关卡「{}」的玩法参数「{}」编译后不保留（只在库里）", row.name,
                                       text::to_valid_utf8_lossy(key)));
  }

  json exits = json::object();
  const std::pair<const char*, std::pair<const std::optional<std::string>*, const std::optional<std::string>*>>
      exit_fields[] = {{"end", {&row.next_level_id, &row.next_ext}},
                       {"win", {&row.on_win_level_id, &row.on_win_ext}},
                       {"lose", {&row.on_lose_level_id, &row.on_lose_ext}}};
  for (const auto& [key, fields] : exit_fields) {
    json exit = json::object();
    if (const auto& target = *fields.first) {
      std::optional<std::string> to = "@loop";
      if (*target != row.id) to = exit_target_text(*target, level_names);
      // An exit to a level the text will not hold (deleted, or a new
      // project's untouched first level) is written without its target, so
      // that the text compiles: no name or id written there would lead to
      // it. "@next", "@stop" … are no levels.
      if (*target != row.id && !level_names.count(*target) && target->rfind('@', 0) != 0) {
        const std::string shown = text::to_valid_utf8_lossy(*target);
        warnings.push_back(fmt::format("关卡「{}」的 {} 出口指向的关卡「{}」已经不在了（删掉了，或没写进正本）："
                                       "正本里这个出口没有写去向，重新编译后它不再连到那一关（要连到别的关卡，在编辑器里改指向再保存）",
                                       row.name, key, shown));
        to.reset();
      } else if (!to) {
        to = *target;
        warnings.push_back(fmt::format(
            "关卡「{}」的 {} 出口指向关卡「{}」：正本里按名字或 id 都会连到别的关卡，重新编译后这个出口会连错"
            "（改一下这几关的名字即可）",
            row.name, key, text::to_valid_utf8_lossy(level_names.at(*target))));
      }
      if (to) exit["to"] = *to;
    }
    add_exit_extras(exit, *fields.second);
    if (!exit.empty()) exits[key] = std::move(exit);
  }
  if (!exits.empty()) level["exit"] = std::move(exits);

  // The frame document: read as typed records straight from its text, or
  // through a generic value when it is not in the plain form. Its layers are
  // then written from the pieces of the text, so that a large document is
  // never held as one generic value.
  const std::optional<std::string> text = frames_text(pool, row.id);
  std::optional<json> model;
  std::optional<FrameDoc> doc;
  if (text) {
    doc = read_frame_doc(*text, kinds, true);
    if (!doc && (model = parse_json(*text))) doc = frame_doc_of(*model, kinds);
  }

  LevelExport result;
  if (doc) {
    const auto rows = own_rows(pool, row);
    if (const ElementLooks looks = element_looks(pool);
        rows_disagree(*doc, rows, looks) && rows_need_model(*doc, rows, kinds, compiled)) {
      json edited = model ? *model : parse_json(*text).value_or(json::object());
      if (apply_object_rows(edited, rows, kinds, looks, row.name, compiled, warnings)) {
        model = std::move(edited);
        doc = frame_doc_of(*model, kinds);
      }
    }
    row_look_warnings(*doc, rows, kinds, row.name, warnings);
  }
  if (doc) {
    // Frame-document path.
    // Positions, colours and components in the order the frame model lists
    // them: the order the compiler laid them out in.
    Scene base = scene_at_frame(*doc, 0);
    std::map<std::string, std::vector<Pos>> by_kind;
    ColourGroups by_colour;
    std::vector<std::pair<std::string, Pos>> assets;
    for (const auto& id : object_order(*doc, 0)) {
      const SceneCell& c = base.at(id);
      switch (c.kind) {
        case SceneCell::Kind::Element: by_kind[c.text].emplace_back(c.x, c.y); break;
        case SceneCell::Kind::Colour: by_colour.add(c.rgb, {c.x, c.y}); break;
        case SceneCell::Kind::Asset: assets.emplace_back(c.text, Pos{c.x, c.y}); break;
      }
    }
    json objects = json::array();
    for (auto& [kind, list] : by_kind) objects.push_back(json{{"element", kind}, {"at", positions_json(list)}});
    by_colour.append_to(objects);
    for (const auto& [name, p] : assets)
      objects.push_back(json{{"asset", name}, {"at", json::array({json::array({p.first, p.second})})}});
    if (!objects.empty()) level["objects"] = std::move(objects);

    level["totalFrames"] = doc->total_frames;

    try {
      if (auto v = store::get_meta(pool, "md_palette:" + row.id)) {
        auto t = text::trim(*v);
        if (!t.empty())
          if (auto p = parse_json(t)) level["palette"] = *p;
      }
    } catch (const Error&) {
    }
    try {
      if (auto v = store::get_meta(pool, "md_flow:" + row.id)) {
        std::string t(text::trim(*v));
        double speed = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), speed);
        if (!t.empty() && ec == std::errc() && p == t.data() + t.size())
          level["flow"] = json{{"speed", std::isfinite(speed) ? json(speed) : json(nullptr)}};
      }
    } catch (const Error&) {
    }
    if ((!level.contains("palette") || !level.contains("flow")) && existing_master) {
      auto blocks = master_blocks(*existing_master);
      if (!level.contains("palette") && blocks.palette) level["palette"] = *blocks.palette;
      if (!level.contains("flow") && blocks.flow) level["flow"] = *blocks.flow;
    }

    auto audio = export_audio(*doc, resource_names, duplicates);
    result.audio_entries = audio.size();
    level["audio"] = std::move(audio);

    // A level the compiler laid out on its automatic layers is written with
    // those layers (from then on it declares them), unless the layers would
    // change what it shows: then it keeps the form without layers.
    const bool generated = is_generated_layout(*doc) && layers_would_change(*doc);
    if (has_graphic_layer(*doc) && !generated) {
      if (model) export_layers(pool, *model, kinds, level, row.width, row.height);
      else export_layers(pool, *doc, *text, kinds, level, row.width, row.height);
    } else {
      // Components are written by name, so the compiler finds them again.
      NamesMap asset_names;
      for (auto& [id, name] : store::list_assets(pool)) asset_names[id] = name;
      auto asset_name = [&](const std::string& id) {
        auto it = asset_names.find(id);
        return it == asset_names.end() ? id : it->second;
      };
      if (json* objects = level.contains("objects") ? &level["objects"] : nullptr) {
        for (auto& o : *objects)
          if (o.contains("asset")) o["asset"] = asset_name(o["asset"].get<std::string>());
      }
      const KeyScenes scenes = key_scenes(*doc);
      // Colour cells of every scene (each distinct scene in frame order).
      ColourGroups colours;
      for (std::size_t s = 0; s < scenes.scenes.size(); ++s)
        for (const auto& id : scenes.orders[s])
          if (const SceneCell& c = scenes.scenes[s].at(id); c.kind == SceneCell::Kind::Colour)
            colours.add(c.rgb, {c.x, c.y});
      if (!colours.empty()) {
        std::vector<json> list;
        if (const json* o = member(level, "objects"); o && o->is_array()) list.assign(o->begin(), o->end());
        json all = json(compile::retain_non_static(std::move(list)));
        colours.append_to(all);
        level["objects"] = std::move(all);
      }
      std::vector<std::uint32_t> frames;
      for (const auto& s : scenes.frames) frames.push_back(s.frame);
      auto moves = detect_moves(*doc, frames, row.width, row.height, generated);
      // Moves that would recompile into other positions are not written.
      if (moves && !moves_reproduce(scenes, *moves, row.width, row.height)) moves.reset();
      bool skip = false;
      if (moves) {
        level["animations"] = std::move(*moves);
      } else {
        for (std::size_t i = 0; i + 1 < scenes.frames.size() && !skip; ++i) {
          const std::size_t a = scenes.frames[i].scene, b = scenes.frames[i + 1].scene;
          skip = a != b && has_group_move(scenes.scenes[a], scenes.scenes[b]);
        }
      }
      if (skip) {
        warnings.push_back(fmt::format(fmt::runtime(kGroupMoveWarning), row.name));
        return LevelExport{};
      }
      if (!moves) {
        json set = json::array(), clear = json::array();
        // What the events written so far leave on the grid: position → kind.
        std::map<Pos, std::string> replay = replay_cells(base);
        // A flowing palette puts a keyframe on every frame of a level laid
        // out by the compiler; only the frames where the cells change need
        // events, the compiler keys the others again by itself.
        const bool every_frame = generated && level.contains("flow");
        std::map<Pos, std::string> shown;  // what the scene shows, of scene `shown_of`
        std::size_t shown_of = 0;
        for (std::size_t i = 0; i < scenes.frames.size(); ++i) {
          const auto [frame, s] = scenes.frames[i];
          const Scene& scene = scenes.scenes[s];
          bool unchanged = i > 0;
          if (i == 0 || s != shown_of) {
            std::map<Pos, std::string> now = replay_cells(scene);
            unchanged = i > 0 && now == shown;
            shown = std::move(now);
            shown_of = s;
          }
          if (frame == 0) continue;
          if (every_frame && unchanged) continue;
          json set_cells = json::array(), clear_cells = json::array();
          for (const auto& [id, c] : base) {
            if (scene.count(id)) continue;
            if (c.kind == SceneCell::Kind::Asset)
              warnings.push_back(fmt::format("关卡「{}」第 {} 帧：组合元件的消失写不进正本（只在库里）", row.name, frame));
            else if (c.kind == SceneCell::Kind::Element)
              clear_cells.push_back(json::array({c.x, c.y}));
          }
          for (const auto& id : scenes.orders[s]) {
            const SceneCell& c = scene.at(id);
            auto bit = base.find(id);
            if (bit != base.end() && bit->second == c) continue;
            if (c.kind == SceneCell::Kind::Asset)
              warnings.push_back(fmt::format("关卡「{}」第 {} 帧：组合元件 {} 的位移写不进正本（只在库里）@({},{})",
                                             row.name, frame, asset_name(c.text), c.x, c.y));
            else if (c.kind == SceneCell::Kind::Element)
              set_cells.push_back(json::array({c.x, c.y, c.text}));
            if (bit != base.end() && bit->second.kind != SceneCell::Kind::Asset &&
                (bit->second.x != c.x || bit->second.y != c.y))
              clear_cells.push_back(json::array({bit->second.x, bit->second.y}));
          }
          settle_events(replay, shown, set_cells, clear_cells);
          if (!set_cells.empty()) set.push_back(json{{"at", frame}, {"cells", std::move(set_cells)}});
          if (!clear_cells.empty()) clear.push_back(json{{"at", frame}, {"cells", std::move(clear_cells)}});
        }
        if (!set.empty() || !clear.empty()) {
          json frames_obj = json::object();
          if (!set.empty()) frames_obj["set"] = std::move(set);
          if (!clear.empty()) frames_obj["clear"] = std::move(clear);
          level["frames"] = std::move(frames_obj);
        }
      }
    }
    decoration_element_warnings(*doc, element_looks(pool).placed, row.name, warnings);
    add_unshown_instances(pool, row, *doc, kinds, level, warnings);
  } else {
    // Instance path: the objects go on the layers the compiler gives a
    // level by element kind, written out so that they stay where they are.
    std::vector<store::Instance> own;
    for (auto& inst : store::list_instances(pool, row.id))
      if (inst.canvas_id == row.id) own.push_back(std::move(inst));
    json objects = instance_placements(own, kinds, element_looks(pool), row.name, warnings);
    if (!objects.empty()) {
      std::set<std::string_view> used;
      for (auto& o : objects) {
        const KindLayer& l = kind_layer(placement_kind(o));
        o["layer"] = l.id;
        used.insert(l.id);
      }
      json layers = json::array();
      for (const auto& l : kKindLayers)
        if (used.count(l.id))
          layers.push_back(json{{"id", l.id}, {"name", l.name}, {"visible", true}, {"locked", false}});
      level["layers"] = std::move(layers);
      level["objects"] = std::move(objects);
    }
    level["audio"] = json::array();
  }
  collapsed_cell_warnings(level, row.name, warnings);
  result.section = project::format_level_section(ordinal, row.name, level);
  return result;
}

}  // namespace tavik::export_
