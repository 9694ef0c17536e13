#include "common/json_read.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/store/store.hpp"

#include <algorithm>

namespace tavik::export_ {

using nlohmann::json;

namespace {

// A JSON integer of 0 or more.
std::optional<std::uint64_t> natural(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// JSON equality in which an integer never equals a decimal number.
bool same_json(const json& a, const json& b) {
  bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (ai != bi) return false;
    if (!ai) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !same_json(*it, *jt)) return false;
    }
    return true;
  }
  return a == b;
}


}  // namespace

namespace {

// True when a placement shows this object: visible, and with none of the
// drawing properties that only a cell can carry. (Its easing does not
// matter: it never moves.)
bool placeable(const json& object) {
  if (const json* v = member(object, "visible"); v && !(v->is_boolean() && v->get<bool>())) return false;
  for (const char* key : {"easeAmount", "rotation", "scaleX", "scaleY", "alpha", "rotations", "path"})
    if (member(object, key)) return false;
  return true;
}

// An "objects" entry of a layer: a placement group (no id) or an instance
// rule, with its reference and parameter values and no position yet.
json object_rule(const std::string& layer_id, const std::optional<std::string>& id, const ResolvedRef& ref,
                 const json* params) {
  json entry = {{"layer", layer_id}, {"at", json::array()}};
  if (id) entry["id"] = *id;
  if (params) entry["params"] = *params;
  if (ref.asset) {
    entry["asset"] = *ref.asset;
  } else {
    entry["element"] = *ref.element;
    if (ref.coloured) entry["rgb"] = rgb_json(ref.rgb);
  }
  return entry;
}

}  // namespace

ResolvedRef resolve_object_ref(const json& object, const KindsMap& kinds, const NamesMap& asset_names) {
  const json* ref = member(object, "ref");
  std::string ref_kind = ref ? text_or(member(*ref, "kind"), "element") : "element";
  std::string ref_id = ref ? text_or(member(*ref, "id")) : std::string();
  ResolvedRef out;
  if (ref_kind == "asset") {
    out.text = "asset:" + ref_id;
    auto it = asset_names.find(ref_id);
    out.asset = it == asset_names.end() ? ref_id : it->second;
    return out;
  }
  auto kit = kinds.find(ref_id);
  std::string kind = kit == kinds.end() ? "ELIMINATE" : kit->second;
  std::optional<Rgb> given;
  const json* rgb = member(object, "rgb");
  if (rgb && rgb->is_array() && rgb->size() == 3) {
    // Components read like the scene and the bake read them: clamped to 255.
    auto r = rgb_component(*rgb, 0), g = rgb_component(*rgb, 1), b = rgb_component(*rgb, 2);
    if (r && g && b) given = Rgb{*r, *g, *b};
  }
  if (kind == "STATIC" || given) {
    out.rgb = given.value_or(Rgb{140, 140, 160});
    out.text = "STATIC:" + std::to_string(out.rgb[0]) + "," + std::to_string(out.rgb[1]) + "," +
               std::to_string(out.rgb[2]);
    out.element = "STATIC";
    out.coloured = true;
  } else {
    out.text = kind;
    out.element = kind;
  }
  return out;
}

namespace {

// The move of a layer's instances: the frames of its keyframes, and for each
// instance its (frame, object) entries, whose place `xy` gives.
template <class Entries, class Xy>
std::optional<LayerMove> layer_move(std::vector<std::uint64_t> frames, const Entries& entries, std::uint32_t width,
                                    std::uint32_t height, Xy&& xy) {
  if (frames.size() < 2 || width == 0 || height == 0 || entries.empty()) return std::nullopt;
  std::sort(frames.begin(), frames.end());
  const std::size_t n = frames.size();
  const std::uint64_t step = frames[1] - frames[0];
  if (step == 0) return std::nullopt;
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (frames[i] - frames[i - 1] != step) return std::nullopt;
  // The last interval may differ from the step only when it is shorter: a
  // longer one would make the recompiled move take further steps in it.
  if (frames[n - 1] - frames[n - 2] > step) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int64_t>> offset;
  for (const auto& [id, list] : entries) {
    if (list.size() != n) return std::nullopt;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      const auto& [fa, a] = list[i];
      const auto& [fb, b] = list[i + 1];
      std::uint64_t df = fb >= fa ? fb - fa : 0;
      const auto [xa, ya] = xy(a);
      const auto [xb, yb] = xy(b);
      if (!xa || !ya || !xb || !yb) return std::nullopt;
      std::pair<std::int64_t, std::int64_t> d{
          wrap_shift(static_cast<std::uint32_t>(*xa % width), static_cast<std::uint32_t>(*xb % width), width),
          wrap_shift(static_cast<std::uint32_t>(*ya % height), static_cast<std::uint32_t>(*yb % height), height)};
      if (df == step) {
        if (!offset) offset = d;
        else if (*offset != d) return std::nullopt;
      } else if (fb != frames[n - 1] || d != std::pair<std::int64_t, std::int64_t>{0, 0}) {
        return std::nullopt;
      }
    }
  }
  if (!offset || *offset == std::pair<std::int64_t, std::int64_t>{0, 0}) return std::nullopt;
  return LayerMove{frames[0], frames[n - 1], offset->first, offset->second, step};
}

using XyPair = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;

// The frame model as a generic value.
class GenericLayers {
public:
  using Keyframe = const json*;
  using Object = const json*;
  explicit GenericLayers(const json& model) {
    static const json kEmpty = json::array();
    layers_ = member(model, "layers");
    if (!layers_ || !layers_->is_array()) layers_ = &kEmpty;
    tracks_ = member(model, "tracks");
    if (!tracks_ || !tracks_->is_array()) tracks_ = &kEmpty;
  }
  template <class Fn>
  void each_layer(Fn&& fn) const {
    for (const auto& l : *layers_) fn(l);
  }
  // The keyframes of the layer's track (its first), in stored order; none
  // when it has no track.
  std::optional<std::vector<Keyframe>> keyframes(std::string_view layer_id) const {
    const json* track = track_for_layer(*tracks_, layer_id);
    if (!track) return std::nullopt;
    return keyframes_of(*track);
  }
  std::uint64_t frame(Keyframe k) const { return natural(member(*k, "frame")).value_or(0); }
  template <class Fn>
  void each_object(Keyframe k, Fn&& fn) const {
    const json* objects = member(*k, "objects");
    if (!objects || !objects->is_array()) return;
    for (const auto& o : *objects) {
      const json* id = member(o, "id");
      if (id && id->is_string()) fn(std::string_view(id->get_ref<const std::string&>()), &o);
    }
  }
  XyPair xy(Object o) const { return {natural(member(*o, "x")), natural(member(*o, "y"))}; }
  const json& value(Object o) const { return *o; }
  bool same(Object a, Object b) const { return same_json(*a, *b); }

private:
  const json* layers_;
  const json* tracks_;
};

// The frame model read from its text (read_frame_doc with its own layers):
// a layer's or an object's generic value is read from its piece of the text
// when it is asked for, so the document is never held as one generic value.
class TextLayers {
public:
  using Keyframe = const FrameKeyframe*;
  using Object = const FrameObject*;
  TextLayers(const FrameDoc& doc, std::string_view text) : doc_(doc), text_(text) {}
  template <class Fn>
  void each_layer(Fn&& fn) const {
    for (const auto& l : doc_.layers) fn(parse(l.text_at, l.text_size));
  }
  std::optional<std::vector<Keyframe>> keyframes(std::string_view layer_id) const {
    for (const auto& t : doc_.tracks) {
      if (!t.layer_id_text || t.layer_id != layer_id) continue;
      std::vector<Keyframe> out;
      for (const auto& k : t.keyframes) out.push_back(&k);
      return out;
    }
    return std::nullopt;
  }
  std::uint64_t frame(Keyframe k) const { return k->frame.value_or(0); }
  template <class Fn>
  void each_object(Keyframe k, Fn&& fn) const {
    for (const auto& o : k->objects) fn(o.id, &o);
  }
  XyPair xy(Object o) const { return {o->x, o->y}; }
  json value(Object o) const { return parse(o->text_at, o->text_size); }
  bool same(Object a, Object b) const {
    return piece(a->text_at, a->text_size) == piece(b->text_at, b->text_size) || same_json(value(a), value(b));
  }

private:
  std::string_view piece(std::size_t at, std::uint32_t size) const { return text_.substr(at, size); }
  json parse(std::size_t at, std::uint32_t size) const { return tavik::json::read<json>(piece(at, size)); }
  const FrameDoc& doc_;
  std::string_view text_;
};

template <class Source>
void write_layers(store::Pool& pool, const Source& source, const KindsMap& kinds, json& level, std::uint32_t width,
                  std::uint32_t height) {
  NamesMap asset_names;
  for (auto& [id, name] : store::list_assets(pool)) asset_names[id] = name;

  level.erase("objects");
  level.erase("frames");
  level.erase("animations");

  // A placement group stands where its first instance stands, so that the
  // objects of a layer keep their order (the order the compiler lays them
  // out and draws them in).
  std::map<std::pair<std::string, std::string>, std::size_t> groups;  // → index in rules
  json layer_list = json::array(), rules = json::array(), cells = json::array(), anims = json::array();

  static const char* const kDisplay[] = {"easing", "easeAmount", "rotation", "scaleX", "scaleY",
                                         "alpha",  "rotations",  "path",     "params", "visible"};
  using Object = typename Source::Object;

  source.each_layer([&](const json& layer) {
    const json* kind = member(layer, "kind");
    if (kind && kind->is_string() && *kind == "audio") return;
    std::string layer_id = text_or(member(layer, "id"));
    const json* name = member(layer, "name");
    const json* visible = member(layer, "visible");
    const json* locked = member(layer, "locked");
    layer_list.push_back(json{{"id", layer_id},
                              {"name", name ? *name : json("")},
                              {"visible", visible ? *visible : json(true)},
                              {"locked", locked ? *locked : json(false)}});
    auto found = source.keyframes(layer_id);
    if (!found) return;
    auto& keyframes = *found;
    std::stable_sort(keyframes.begin(), keyframes.end(),
                     [&](const auto& a, const auto& b) { return source.frame(a) < source.frame(b); });
    std::map<std::string, std::vector<std::pair<std::uint64_t, Object>>, std::less<>> entries;
    std::vector<std::string> order;
    std::vector<std::uint64_t> frames;
    for (const auto& kf : keyframes) {
      const std::uint64_t frame = source.frame(kf);
      frames.push_back(frame);
      source.each_object(kf, [&](std::string_view id, Object o) {
        auto it = entries.find(id);
        if (it == entries.end()) {
          it = entries.emplace(std::string(id), std::vector<std::pair<std::uint64_t, Object>>{}).first;
          order.emplace_back(id);
        }
        it->second.emplace_back(frame, o);
      });
    }
    auto move = layer_move(std::move(frames), entries, width, height, [&](Object o) { return source.xy(o); });
    if (move)
      anims.push_back(json{{"layer", layer_id},
                           {"from", move->from},
                           {"to", move->to},
                           {"move", {move->dx, move->dy}},
                           {"step", move->step}});
    for (const auto& id : order) {
      const auto& list = entries.find(id)->second;
      const Object first_object = list.front().second;
      const auto& first = source.value(first_object);
      bool constant = move.has_value();
      if (!constant && list.size() == keyframes.size()) {
        constant = std::all_of(list.begin(), list.end(),
                               [&](const auto& e) { return e.second == first_object || source.same(e.second, first_object); });
        // A placement shows a plain object: one that is hidden or drawn
        // otherwise keeps that in its cells.
        constant = constant && placeable(first);
      }
      ResolvedRef ref = resolve_object_ref(first, kinds, asset_names);
      std::uint64_t x = natural(member(first, "x")).value_or(0);
      std::uint64_t y = natural(member(first, "y")).value_or(0);
      // Component parameter values go with the placement or rule; a
      // placement groups only instances with the same values.
      const json* params = member(first, "params");
      if (params && (!params->is_object() || params->empty())) params = nullptr;
      if (constant) {
        std::string key = ref.text;
        if (params) key += '\n' + params->dump();
        auto [it, fresh] = groups.try_emplace({layer_id, key}, rules.size());
        if (fresh) rules.push_back(object_rule(layer_id, std::nullopt, ref, params));
        rules[it->second]["at"].push_back(json::array({x, y}));
        continue;
      }
      json rule = object_rule(layer_id, id, ref, params);
      rule["at"].push_back(json::array({x, y}));
      rules.push_back(std::move(rule));
      for (const auto& [frame, object] : list) {
        const auto& obj = source.value(object);
        const json* ox = member(obj, "x");
        const json* oy = member(obj, "y");
        // Each cell names what the instance is at its frame: an instance
        // may turn into another element or colour over time.
        const ResolvedRef now = object == first_object ? ref : resolve_object_ref(obj, kinds, asset_names);
        json cell = {{"layer", layer_id},
                     {"frame", frame},
                     {"id", id},
                     {"x", ox ? *ox : json(0)},
                     {"y", oy ? *oy : json(0)},
                     {"ref", now.asset ? *now.asset : *now.element}};
        if (now.coloured) cell["rgb"] = rgb_json(now.rgb);
        for (const char* key : kDisplay) {
          const json* v = member(obj, key);
          if (!v) continue;
          if (std::string_view(key) == "easing" && v->is_string() && *v == "hold") continue;
          cell[key] = *v;
        }
        cells.push_back(std::move(cell));
      }
    }
  });
  level["layers"] = std::move(layer_list);
  if (!rules.empty()) level["objects"] = std::move(rules);
  if (!cells.empty()) level["frames"] = json{{"cells", std::move(cells)}};
  if (!anims.empty()) level["animations"] = std::move(anims);
}

}  // namespace

std::optional<LayerMove> detect_layer_move(const std::vector<const json*>& keyframes, const InstanceEntries& entries,
                                           std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint64_t> frames;
  for (const json* k : keyframes) frames.push_back(natural(member(*k, "frame")).value_or(0));
  return layer_move(std::move(frames), entries, width, height, [](const json* o) {
    return XyPair{natural(member(*o, "x")), natural(member(*o, "y"))};
  });
}

void export_layers(store::Pool& pool, const json& model, const KindsMap& kinds, json& level, std::uint32_t width,
                   std::uint32_t height) {
  write_layers(pool, GenericLayers(model), kinds, level, width, height);
}

void export_layers(store::Pool& pool, const FrameDoc& doc, std::string_view text, const KindsMap& kinds, json& level,
                   std::uint32_t width, std::uint32_t height) {
  write_layers(pool, TextLayers(doc, text), kinds, level, width, height);
}

}  // namespace tavik::export_
