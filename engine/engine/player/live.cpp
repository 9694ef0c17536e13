// Live tables of levels that were not baked: each placed object's footprint,
// effects and state, and how the lit ones are drawn.
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/player/frame.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace tavik::player {

namespace {

// Takes integers only: 7 passes, while -1, 7.0 and the string "7" give nullopt. The signed branch
// covers values stored as signed although they are not negative.
std::optional<std::uint64_t> non_negative_int(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// A missing index gives black, but an index outside 0 to 2 gives white.
std::array<std::uint8_t, 3> functional_colour(const std::optional<std::uint32_t>& index) {
  if (!index) return {0, 0, 0};
  switch (*index) {
    case 0: return {0, 0, 255};
    case 1: return {255, 0, 0};
    case 2: return {0, 255, 0};
    default: return {255, 255, 255};
  }
}

}  // namespace

// Malformed pairs are skipped one by one: "[[0,0],[1,0],[2]]" yields (0,0) and (1,0). The result
// is never empty, because text without a usable pair falls back to the single offset (0,0).
std::vector<std::pair<std::uint32_t, std::uint32_t>> footprint_offsets(std::string_view points) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto parsed = tavik::json::parse_generic(text::trim(points));
  if (parsed.is_array()) {
    for (const auto& pair : parsed) {
      if (!pair.is_array() || pair.size() != 2) continue;
      const auto dx = non_negative_int(pair[0]);
      const auto dy = non_negative_int(pair[1]);
      // The range is tested before narrowing, since 4294967296 would otherwise wrap to offset 0.
      if (!dx || !dy || *dx > 0xFFFFFFFFu || *dy > 0xFFFFFFFFu) continue;
      out.emplace_back(static_cast<std::uint32_t>(*dx), static_cast<std::uint32_t>(*dy));
    }
  }
  if (out.empty()) out.emplace_back(0, 0);
  return out;
}

// All or nothing: "[255,128,0]" parses, while "[256,0,0]" or a list of two gives nullopt and no
// partial colour.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = tavik::json::parse_generic(text::trim(*text));
  if (!parsed.is_array() || parsed.size() != 3) return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto v = non_negative_int(parsed[i]);
    if (!v || *v > 255) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(*v);
  }
  return rgb;
}

std::array<std::uint8_t, 3> instance_colour(const store::Instance& inst, const store::Element& el) {
  const std::string* mode = &inst.color_mode;
  const std::optional<std::string>* rgb = &inst.rgb;
  const std::optional<std::uint32_t>* index = &inst.functional_index;
  // Mode, rgb and index switch to the element's together, so an inheriting instance's own colour
  // values are ignored. Inheritance goes one step: an element that itself says INHERIT ends up
  // black.
  if (*mode == "INHERIT") {
    mode = &el.color_mode;
    rgb = &el.rgb;
    index = &el.functional_index;
  }
  if (*mode == "EXPLICIT") return parse_rgb(*rgb).value_or(std::array<std::uint8_t, 3>{0, 0, 0});
  if (*mode == "FUNCTIONAL") return functional_colour(*index);
  return {0, 0, 0};
}

std::unique_ptr<LiveTables> build_live_tables(std::vector<store::Element> elements,
                                              std::vector<store::Instance> instances, std::uint32_t width,
                                              std::uint32_t height) {
  auto t = std::make_unique<LiveTables>();
  // Both lists move into the tables before any pointer is taken. The live entries point into these
  // vectors, so resizing either one afterwards would leave the entries dangling.
  t->elements = std::move(elements);
  t->instances = std::move(instances);
  t->width = width;
  t->height = height;
  std::map<std::string, const store::Element*> by_id;
  for (const auto& e : t->elements) by_id.emplace(e.id, &e);  // the first of an id wins
  t->live.reserve(t->instances.size());
  for (const auto& inst : t->instances) {
    LiveInstance li;
    li.instance = &inst;
    li.state = inst.visible ? 1 : 0;
    // An instance with an unknown element id still gets an entry, with no element and no
    // footprint, so positions in live match those in instances.
    if (auto it = by_id.find(inst.element_id); it != by_id.end()) li.element = it->second;
    if (li.element) {
      const std::string cap = text::to_upper(li.element->capability_type.value_or(""));
      if (cap == "ELIMINATE") {
        li.has_effects = true;
        li.score_effect = 1;
        li.lights_off = true;
      } else if (cap == "TRAP") {
        li.has_effects = true;
        li.score_effect = -1;
        li.lights_off = true;
      } else if (cap == "SAFE") {
        li.has_effects = true;
      }
      for (const auto& [dx, dy] : footprint_offsets(li.element->points)) {
        // The sum is made in 64 bits so that a large offset cannot wrap back into the grid. At
        // pos_x 8 on a grid 10 wide, offsets 0, 1 and 2 keep columns 8 and 9 and drop 10.
        const std::int64_t x = static_cast<std::int64_t>(inst.pos_x) + dx;
        const std::int64_t y = static_cast<std::int64_t>(inst.pos_y) + dy;
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        li.footprint.emplace_back(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      }
    }
    t->live.push_back(std::move(li));
  }
  return t;
}

// Paints in table order on black, so a later instance covers an earlier one where their footprints
// overlap.
std::vector<std::uint8_t> draw_live(const LiveTables& tables, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 3, 0);
  for (const LiveInstance& li : tables.live) {
    if (!li.element || !li.instance->visible || (li.state != 1 && li.state != 2)) continue;
    const auto rgb = instance_colour(*li.instance, *li.element);
    for (const auto& [x, y] : li.footprint) {
      // Footprints were clipped to the size given at build time; this call has its own size, so
      // they are tested again before indexing px.
      if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= width || static_cast<std::uint32_t>(y) >= height)
        continue;
      // Row-major with three bytes per cell: cell (2,1) on a grid 10 wide starts at byte
      // (1*10+2)*3 = 36.
      const std::size_t i = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3;
      px[i] = rgb[0];
      px[i + 1] = rgb[1];
      px[i + 2] = rgb[2];
    }
  }
  return px;
}

}  // namespace tavik::player
