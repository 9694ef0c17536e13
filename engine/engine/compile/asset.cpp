/*
 * Reads assets from JSON, builds the stored payload of a component, and works out the cell and
 * colour of each part of a placed asset. AssetShape and draw_asset share one path: flatten
 * replaces nested assets by their parts, pivot gives the rotation point, and Placement maps
 * offsets to cells. Because of this their results agree in order and in cells, except that
 * AssetShape places around cell (0, 0) and leaves the object's position to the caller. Colours are
 * settled in draw_asset alone.
 */
#include "engine/engine/compile/asset.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/scans.hpp"
#include "engine/engine/compile/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tj = tavik::json;
using tavik::compile::Asset;
using tavik::compile::SymbolPart;

// Both specialisations have to stand before read_asset, whose json::read<Asset> uses them; C++
// does not allow a template to be specialised after its first use.
template <>
struct tj::Schema<SymbolPart> {
  static constexpr const char* name = "struct SymbolPart";
  static auto fields() {
    using P = SymbolPart;
    return json::fields(json::def("elementId", &P::element_id), json::def("dx", &P::dx), json::def("dy", &P::dy),
                        json::opt("colorMode", &P::color_mode), json::opt("functionalIndex", &P::functional_index),
                        json::opt("rgb", &P::rgb), json::opt("paramKey", &P::param_key),
                        json::opt("paramValues", &P::param_values));
  }
};

template <>
struct tj::Schema<Asset> {
  static constexpr const char* name = "struct Asset";
  static auto fields() {
    return json::fields(json::def("id", &Asset::id), json::def("w", &Asset::w), json::def("h", &Asset::h),
                        json::def("parts", &Asset::parts), json::opt("originX", &Asset::origin_x),
                        json::opt("originY", &Asset::origin_y));
  }
};

namespace tavik::compile {

namespace {

std::uint8_t clamp_byte(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// Casting NaN or a double outside the 64-bit range to an integer is undefined, so these are
// answered first. The bounds lie a little inside the real limits, near 9.223e18, and values
// between the two saturate as well.
std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// std::round held to 64 bits, without the call and the branches on the
// fraction: below 2^52, z minus its integer part is exact; from there on z is
// an integer.
std::int64_t nearest(double z) {
  constexpr double kTwo52 = 4503599627370496.0;
  if (z > -kTwo52 && z < kTwo52) [[likely]] {
    // The cast cuts toward zero, so rest has the sign of z and halves move away from zero: 2.5
    // gives 2 + 1 = 3, and -2.5 gives -2 - 1 = -3. NaN fails the range test above and ends up as 0
    // in to_i64.
    const std::int64_t i = static_cast<std::int64_t>(z);
    const double rest = z - static_cast<double>(i);
    return i + static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
  }
  return to_i64(z);
}

// Takes exactly six hex digits in either case, after trimming and dropping leading '#' signs:
// "#FF8000" gives 255, 128, 0. Anything else gives no colour.
std::optional<std::array<std::uint8_t, 3>> hex_colour(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 3> out{};
  for (int k = 0; k < 3; ++k) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = s[static_cast<std::size_t>(2 * k + j)];
      int h = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return std::nullopt;
      v = v * 16 + h;
    }
    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v);
  }
  return out;
}

// The parts of an asset with nested composite assets replaced by their parts.
void flatten(const Asset& asset, const std::map<std::string, Asset>& known, int level,
             std::vector<SymbolPart>& out) {
  for (const auto& p : asset.parts) {
    // A part is a nested asset when its element id is a key of known; otherwise it is a plain
    // element and is copied as it stands.
    auto it = known.find(p.element_id);
    if (it == known.end()) {
      out.push_back(p);
      continue;
    }
    // Nesting is followed down to level 5 and deeper parts are dropped. This also ends the
    // recursion when an asset contains itself, directly or through others.
    if (level + 1 > 5) continue;
    // A separate list lets the shift below touch this nested asset only. Offsets add up on the way
    // out: a part at (1, 0) in an asset set at (2, 3) lands at (3, 3).
    std::vector<SymbolPart> sub;
    flatten(it->second, known, level + 1, sub);
    for (auto& s : sub) {
      s.dx += p.dx;
      s.dy += p.dy;
      if (p.param_key) s.param_key = p.param_key;
      if (p.param_values) {
        // Values merge key by key with the outer part winning: inner {a:1, b:2} under outer {b:5}
        // gives {a:1, b:5}.
        auto merged = s.param_values.value_or(std::map<std::string, nlohmann::json>{});
        for (const auto& [k, v] : *p.param_values) merged[k] = v;
        s.param_values = std::move(merged);
      }
      out.push_back(std::move(s));
    }
  }
}

}  // namespace

Asset read_asset(std::string_view text) { return json::read<Asset>(text); }

// Accepts a list of three integers or the same as text, with brackets and spaces ignored, and
// holds each value to a byte: "[300, 20, 7]" gives 255, 20, 7. Any other count or type gives no
// colour.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const nlohmann::json& value) {
  std::vector<std::int64_t> ints;
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    std::size_t pos = 0;
    while (auto v = ints_in_array(value, pos)) ints.push_back(*v);
    // The first check counts the entries, this one those that were read as integers.
    if (ints.size() != 3) return std::nullopt;
  } else if (value.is_string()) {
    std::string cleaned;
    for (char c : value.get_ref<const std::string&>())
      if (c != '[' && c != ']' && c != ' ') cleaned.push_back(c);
    auto pieces = split_commas(cleaned);
    std::size_t pos = 0;
    while (auto v = next_int(pieces, pos)) ints.push_back(*v);
    if (ints.size() != 3) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::array<std::uint8_t, 3>{clamp_byte(ints[0]), clamp_byte(ints[1]), clamp_byte(ints[2])};
}

std::vector<nlohmann::json> object_params_json(const std::vector<ComponentPart>& parts, const BuiltinIds& ids) {
  std::vector<nlohmann::json> out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    // Any name other than "ELIMINATE" and "TRAP" falls to the safe id.
    const std::string& element =
        p.element == "ELIMINATE" ? ids.eliminate : p.element == "TRAP" ? ids.trap : ids.safe;
    out.push_back(nlohmann::json{{"colorMode", "INHERIT"},
                                 {"dx", p.x},
                                 {"dy", p.y},
                                 {"elementId", element},
                                 {"functionalIndex", nullptr},
                                 {"paramValues", nlohmann::json::object()},
                                 {"rgb", nullptr}});
  }
  return out;
}

// The id is derived from the name alone, so components with the same name share it. The origins of
// 0.5 are the values pivot assumes when an asset has none.
nlohmann::json component_payload(const AssetSpec& component, const BuiltinIds& ids) {
  std::vector<ComponentPart> parts;
  for (const auto& p : component.parts) parts.push_back(ComponentPart{p.x, p.y, p.element});
  return nlohmann::json{{"h", component.height},
                        {"id", component_id(component.name)},
                        {"kind", "symbol"},
                        {"name", component.name},
                        {"originX", 0.5},
                        {"originY", 0.5},
                        {"params", nlohmann::json::array()},
                        {"parts", object_params_json(parts, ids)},
                        {"w", component.width}};
}

namespace {

// The rotation point of an asset's parts.
std::array<double, 2> pivot(const Asset& asset) {
  // Measured between the centres of the outer cells, hence the minus one: at origin 0.5 a width of
  // 3 gives 1.0, the middle cell, and a width of 2 gives 0.5, between the two. The max keeps a
  // width of 0 from giving a negative point.
  return {asset.origin_x.value_or(0.5) * std::max(asset.w - 1.0, 0.0),
          asset.origin_y.value_or(0.5) * std::max(asset.h - 1.0, 0.0)};
}

// The cell of a part at (dx, dy) for an object on cell (ox, oy).
struct Placement {
  Placement(std::int64_t ox, std::int64_t oy, std::array<double, 2> pivot, double rotation, double sx, double sy)
      : ox(ox), oy(oy), px(pivot[0]), py(pivot[1]), sx(sx), sy(sy),
        plain(rotation == 0.0 && sx == 1.0 && sy == 1.0) {
    const double theta = rotation * std::numbers::pi / 180.0;
    c = std::cos(theta);
    s = std::sin(theta);
  }
  std::array<std::int64_t, 2> at(double dx, double dy) const {
    // Without rotation or scaling the fraction of an offset is cut off, so 1.7 gives 1; the
    // general path below rounds to the nearest cell.
    if (plain) return {ox + to_i64(std::trunc(dx)), oy + to_i64(std::trunc(dy))};
    // Scales about the pivot first, then rotates, so the scales follow the asset's own axes. In a
    // 2 by 2 asset turned by 90 degrees, the part at (1, 0) has u = 0.5 and v = -0.5 and goes to
    // (1, 1).
    const double u = (dx - px) * sx;
    const double v = (dy - py) * sy;
    return {ox + nearest(u * c - v * s + px), oy + nearest(v * c + u * s + py)};
  }
  std::int64_t ox, oy;
  double px, py, sx, sy;
  bool plain;
  double c = 1, s = 0;
};

}  // namespace

// Flattens once and keeps plain numbers, so place can run for many poses without walking the parts
// again. A later change to the asset or to known does not reach an existing shape.
AssetShape::AssetShape(const Asset& asset, const std::map<std::string, Asset>& known) {
  std::vector<SymbolPart> parts;
  flatten(asset, known, 0, parts);
  offsets_.reserve(parts.size());
  for (const auto& p : parts) offsets_.push_back({p.dx, p.dy});
  const auto pv = pivot(asset);
  px_ = pv[0];
  py_ = pv[1];
}

void AssetShape::place(double rotation, double scale_x, double scale_y,
                       std::vector<std::array<std::int64_t, 2>>& out) const {
  const Placement at(0, 0, {px_, py_}, rotation, scale_x, scale_y);
  // The old content of out is dropped but its capacity stays, so a caller can pass the same vector
  // again and again.
  out.clear();
  out.reserve(offsets_.size());
  for (const auto& [dx, dy] : offsets_) out.push_back(at.at(dx, dy));
}

// Colour is settled in three steps, later ones overriding earlier: the part's own rgb and
// functional index, then the value of its parameter, then the colour mode of the object.
std::vector<DrawnPart> draw_asset(const Asset& asset, const std::map<std::string, Asset>& known,
                                  const SceneObject& object, const InstanceMetaInfo* meta) {
  std::vector<SymbolPart> parts;
  flatten(asset, known, 0, parts);

  // The object's position is rounded before the offsets are added, so a fractional position moves
  // all parts together and never changes their distances.
  const Placement at(nearest(object.x), nearest(object.y), pivot(asset), object.rotation.value_or(0.0),
                     object.scale_x.value_or(1.0), object.scale_y.value_or(1.0));

  std::optional<std::array<std::uint8_t, 3>> object_rgb;
  if (object.rgb) object_rgb = parse_rgb(*object.rgb);
  const std::string mode = object.color_mode.value_or("INHERIT");

  std::vector<DrawnPart> out;
  out.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const SymbolPart& p = parts[i];
    DrawnPart d;
    d.element_id = p.element_id;
    const auto cell = at.at(p.dx, p.dy);
    d.x = cell[0];
    d.y = cell[1];
    d.functional_index = p.functional_index;
    if (p.rgb) d.rgb = parse_rgb(*p.rgb);
    if (p.param_key) {
      // Starts from the part's own values; those of the instance replace them key by key.
      std::map<std::string, nlohmann::json> params = p.param_values.value_or(std::map<std::string, nlohmann::json>{});
      if (meta && meta->param_values)
        for (const auto& [k, v] : *meta->param_values) params[k] = v;
      auto it = params.find(*p.param_key);
      if (it != params.end()) {
        const nlohmann::json& v = it->second;
        if (v.is_string()) {
          // A string that is no hex colour clears the part's own rgb too, as the empty result is
          // assigned as well.
          d.rgb = hex_colour(v.get_ref<const std::string&>());
        } else if (v.is_number_integer()) {
          // Unsigned values above INT64_MAX do not fit the index and clear it instead of wrapping
          // to a negative number.
          if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            d.functional_index = std::nullopt;
          else
            d.functional_index = v.get<std::int64_t>();
        } else if (v.is_number_float()) {
          d.functional_index = std::nullopt;
        }
      }
    }
    // Either branch leaves only one of rgb and functional index set. If the mode lacks its value,
    // for example EXPLICIT with an rgb that parse_rgb refused, the part keeps what it has.
    if (mode == "EXPLICIT" && object_rgb) {
      d.rgb = object_rgb;
      d.functional_index = std::nullopt;
    } else if (mode == "FUNCTIONAL" && object.functional_index) {
      d.functional_index = object.functional_index;
      d.rgb = std::nullopt;
    }
    // Counts flattened parts, in the order AssetShape uses. Parts from index 255 on share the
    // number 255, as it has to fit in a byte.
    d.number = static_cast<std::uint8_t>(std::min<std::size_t>(i, 255));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tavik::compile
