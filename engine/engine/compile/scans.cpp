/*
 * Filters in-memory lists, JSON values and folders one match at a time, beside three helpers that
 * build whole vectors. The index-based scans advance the caller's cursor before testing an item,
 * so neither a rejected nor a returned item is seen again. That cursor is the state carried
 * between calls, so it must stay paired with one unchanged container. split_commas feeds next_int
 * with views into the caller's text, which must outlive them.
 */
#include "engine/engine/compile/scans.hpp"

#include "common/text.hpp"
#include "engine/engine/compile/model.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

namespace tavik::compile {

std::vector<std::uint8_t> test_pattern_rgb(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  // Widening first makes the product a size_t: in 32 bits, 65536 × 65536 would wrap to 0.
  out.reserve(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      bool even = ((x + y) & 1u) == 0;
      out.push_back(even ? 0 : 200);
      out.push_back(even ? 80 : 30);
      out.push_back(even ? 200 : 30);
    }
  return out;
}

std::vector<nlohmann::json> retain_non_static(std::vector<nlohmann::json> values) {
  std::vector<nlohmann::json> out;
  out.reserve(values.size());
  for (auto& v : values) {
    if (v.is_object()) {
      auto it = v.find("element");
      // The is_string test must come before get_ref, which throws on another type. Non-objects and
      // objects without the key are kept.
      if (it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "STATIC") continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

const Anim* anims_of_element(const std::vector<Anim>& anims, std::string_view element, std::size_t& pos) {
  while (pos < anims.size()) {
    const Anim& a = anims[pos++];
    // The result points into `anims`, so it dangles once the vector reallocates.
    if (a.element == element) return &a;
  }
  return nullptr;
}

const Anim* anims_of_layer(const std::vector<Anim>& anims, std::string_view layer_id, std::size_t& pos) {
  while (pos < anims.size()) {
    const Anim& a = anims[pos++];
    if (a.layer && *a.layer == layer_id) return &a;
  }
  return nullptr;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> cells_of_kind(const std::vector<CellSpec>& cells,
                                                                     std::string_view kind, std::size_t& pos) {
  while (pos < cells.size()) {
    const CellSpec& c = cells[pos++];
    std::string_view k = c.element;
    // "STATIC:1,2,3" is compared as "STATIC", while "STATICX" keeps its full text. Asking for the
    // kind "STATIC:1,2,3" therefore finds nothing.
    if (k.substr(0, 7) == "STATIC:") k = "STATIC";
    if (k == kind) return std::make_pair(c.x, c.y);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> frames_below(const std::set<std::uint32_t>& frames, std::uint32_t bound,
                                          std::set<std::uint32_t>::const_iterator& pos) {
  if (pos == frames.end()) return std::nullopt;
  std::uint32_t f = *pos;
  if (f >= bound) {
    pos = frames.end();  // ascending: nothing later qualifies
    return std::nullopt;
  }
  ++pos;
  return f;
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t c = text.find(',', start);
    if (c == std::string_view::npos) {
      // An empty text gives one empty piece, and "a," gives "a" and "".
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, c - start));
    start = c + 1;
  }
}

std::optional<std::int64_t> next_int(const std::vector<std::string_view>& pieces, std::size_t& pos) {
  while (pos < pieces.size()) {
    std::string_view p = text::trim(pieces[pos++]);
    // from_chars takes no leading plus, so it is removed here. Without the second check "+-3"
    // would then be read as -3.
    if (!p.empty() && p[0] == '+') {
      p.remove_prefix(1);
      if (!p.empty() && p[0] == '-') continue;
    }
    if (p.empty()) continue;
    std::int64_t v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole piece must be consumed: "12x" stops early, and a value beyond 64 bits reports an
    // error. Both are skipped, not fatal.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) continue;
    return v;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> component_cells_next(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& offsets, std::uint32_t ox, std::uint32_t oy,
    std::uint32_t width, std::uint32_t height, std::size_t& pos) {
  while (pos < offsets.size()) {
    auto [x, y] = offsets[pos++];
    // Testing the raw offset first keeps the sum from wrapping: UINT64_MAX + 1 would become 0 and
    // seem to be inside.
    if (x >= width || y >= height) continue;
    std::uint64_t cx = x + ox, cy = y + oy;
    if (cx < width && cy < height) return std::make_pair(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy));
  }
  return std::nullopt;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> player_dirs_next(
    std::filesystem::directory_iterator& it) {
  std::error_code ec;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    std::error_code e2;
    if (!entry.is_directory(e2) || e2) continue;
    std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') continue;
    auto t = entry.last_write_time(e2);
    if (e2) continue;
    // `entry` refers to the iterator's current item, so the path is copied before the iterator
    // moves on.
    auto p = entry.path();
    it.increment(ec);
    return std::make_pair(p, t);
  }
  return std::nullopt;
}

std::optional<std::int64_t> ints_in_array(const nlohmann::json& array, std::size_t& pos) {
  if (!array.is_array()) return std::nullopt;
  while (pos < array.size()) {
    const auto& v = array[pos++];
    // is_number_integer is also true for unsigned values, so those are range-checked first; above
    // INT64_MAX they are skipped.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      continue;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace tavik::compile
