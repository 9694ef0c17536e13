#pragma once
// Small pure scans and predicates shared across the engine. A scan takes a
// cursor (a position, 0 or begin() to start); each call yields the next
// matching item and leaves the cursor after it, or nothing at the end.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::compile {

struct Anim;
struct CellSpec;

// W × H × 3 bytes, row by row: (0, 80, 200) where x + y is even, else (200, 30, 30).
std::vector<std::uint8_t> test_pattern_rgb(std::uint32_t width, std::uint32_t height);
// Drops objects whose `element` is exactly the text "STATIC".
std::vector<nlohmann::json> retain_non_static(std::vector<nlohmann::json> values);

const Anim* anims_of_element(const std::vector<Anim>& anims, std::string_view element, std::size_t& pos);
// Animations whose layer is `layer_id` (animations without a layer never match).
const Anim* anims_of_layer(const std::vector<Anim>& anims, std::string_view layer_id, std::size_t& pos);
// (x, y) of cells whose element kind ("STATIC" for "STATIC:" texts) equals `kind`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cells_of_kind(const std::vector<CellSpec>& cells,
                                                                     std::string_view kind, std::size_t& pos);
std::optional<std::uint32_t> frames_below(const std::set<std::uint32_t>& frames, std::uint32_t bound,
                                          std::set<std::uint32_t>::const_iterator& pos);

// The pieces of a text split at commas.
std::vector<std::string_view> split_commas(std::string_view text);
// The next piece that, trimmed, is a decimal integer (optional sign, signed
// 64-bit range).
std::optional<std::int64_t> next_int(const std::vector<std::string_view>& pieces, std::size_t& pos);

// (x + ox, y + oy) for offsets that land inside the W × H grid.
std::optional<std::pair<std::uint32_t, std::uint32_t>> component_cells_next(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& offsets, std::uint32_t ox, std::uint32_t oy,
    std::uint32_t width, std::uint32_t height, std::size_t& pos);

// The next folder whose name does not begin with "." and whose modification
// time can be read.
std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> player_dirs_next(
    std::filesystem::directory_iterator& it);

// The next element of a JSON array that is an integer in the signed 64-bit range.
std::optional<std::int64_t> ints_in_array(const nlohmann::json& array, std::size_t& pos);

}  // namespace tavik::compile
