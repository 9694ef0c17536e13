/*
 * Turns universe-range text and grid layouts into light addresses. Range text is split into items,
 * each item is parsed on its own, and the valid ones are sorted by first tile; when none is valid,
 * the default blocks take their place. The resulting list is what tile_address searches in order,
 * so the order of the list decides which universe a tile gets when ranges overlap. Nothing here
 * keeps state between calls.
 */
#include "engine/dmx-proto/addr.hpp"

#include <algorithm>
#include <limits>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tavik::addr {
namespace {

// Unsigned decimal: digits with an optional leading "+", no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The 64-bit accumulator is checked after each digit, so it is at most the limit of T before the
  // next multiplication and cannot overflow for the 8-bit and 32-bit types used here. For 8 bits,
  // "300" goes 3, 30, 300 and is refused at the last digit.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

// Splits at every `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

std::optional<UniverseRange> parse_item(std::string_view item) {
  // split returns at least one piece, so parts[0] exists even for an item without a colon. Pieces
  // past the third colon field or the second range end are ignored.
  auto parts = split(item, ':');
  if (parts.size() < 2) return std::nullopt;
  auto ends = split(parts[0], '-');
  if (ends.size() < 2) return std::nullopt;
  auto a = parse_unsigned<std::uint32_t>(text::trim(ends[0]));
  auto b = parse_unsigned<std::uint32_t>(text::trim(ends[1]));
  if (!a || !b) return std::nullopt;
  auto rx = parse_unsigned<std::uint8_t>(text::trim(parts[1]));
  if (!rx) return std::nullopt;
  std::uint8_t tx = *rx;
  if (parts.size() >= 3) {
    // A light universe that does not parse leaves the step universe in its place instead of
    // rejecting the item.
    if (auto s = parse_unsigned<std::uint8_t>(text::trim(parts[2]))) tx = *s;
  }
  UniverseRange r;
  // Tile 0 is taken as tile 1, because subtracting from an unsigned zero would wrap. A reversed
  // range such as "10-5" is kept as 9 to 4 and matches no tile.
  r.start = *a == 0 ? 0 : *a - 1;
  r.end = *b == 0 ? 0 : *b - 1;
  r.rx_u = *rx;
  r.tx_u = tx;
  return r;
}

}  // namespace

std::optional<PixelLayout> parse_layout(std::string_view name) {
  if (name == "row-major") return PixelLayout::RowMajor;
  if (name == "col-major" || name == "column-major") return PixelLayout::ColMajor;
  if (name == "snake") return PixelLayout::Snake;
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> tile_xy(std::uint32_t index, std::uint32_t width,
                                                std::uint32_t height, PixelLayout layout) {
  constexpr std::uint32_t kOut = std::numeric_limits<std::uint32_t>::max();
  switch (layout) {
    case PixelLayout::ColMajor:
      if (height == 0) return {kOut, kOut};
      return {index / height, index % height};
    case PixelLayout::Snake: {
      if (width == 0) return {kOut, kOut};
      std::uint32_t r = index / width, c = index % width;
      // Odd rows run right to left: index 5 at width 4 is row 1, column 1, so x is 4 - 1 - 1 = 2.
      return {r % 2 == 0 ? c : width - 1 - c, r};
    }
    case PixelLayout::RowMajor:
    default:
      if (width == 0) return {kOut, kOut};
      return {index % width, index / width};
  }
}

RangeList parse_universe_ranges(std::string_view text, std::uint32_t tile_count) {
  std::string_view whole = text::trim(text);
  if (whole.empty()) return default_universe_ranges(tile_count);
  RangeList out;
  for (std::string_view piece : split(whole, ';')) {
    piece = text::trim(piece);
    if (piece.empty()) continue;
    if (auto r = parse_item(piece)) out.push_back(*r);
  }
  if (out.empty()) return default_universe_ranges(tile_count);
  // Stable, so ranges with the same start keep their text order, and the one written first wins in
  // tile_address.
  std::stable_sort(out.begin(), out.end(),
                   [](const UniverseRange& a, const UniverseRange& b) { return a.start < b.start; });
  return out;
}

RangeList default_universe_ranges(std::uint32_t tile_count) {
  RangeList out;
  // The cap keeps k at 255 or less, so the cast to 8 bits below loses nothing. With zero tiles the
  // loop body never runs, and n - 1 is not evaluated.
  std::uint32_t n = std::min(tile_count, kMaxDefaultTiles);
  for (std::uint32_t k = 0; k * kDefaultTilesPerUniverse < n; ++k) {
    std::uint32_t start = k * kDefaultTilesPerUniverse;
    std::uint32_t end = std::min(start + kDefaultTilesPerUniverse - 1, n - 1);
    auto u = static_cast<std::uint8_t>(k);
    out.push_back(UniverseRange{start, end, u, u});
  }
  return out;
}

void check_default_universe_fit(std::uint32_t tile_count) {
  if (tile_count > kMaxDefaultTiles) throw Error("universe 超出 255 上限，请缩小格阵");
}

std::optional<std::pair<std::uint8_t, std::uint16_t>> tile_address(std::uint32_t tile,
                                                                   const RangeList& ranges,
                                                                   std::uint8_t channel_base,
                                                                   std::uint8_t channels_per_tile) {
  for (const UniverseRange& r : ranges) {
    if (r.start <= tile && tile <= r.end) {
      // Computed in 64 bits so that a large tile offset cannot wrap back into the 16-bit range
      // before the check. Tile 20 in a range starting at 5, with 4 channels per tile and base 5,
      // gives 15 x 4 + 5 = 65.
      std::uint64_t ch = static_cast<std::uint64_t>(tile - r.start) * channels_per_tile + channel_base;
      if (ch > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
      return std::pair{r.tx_u, static_cast<std::uint16_t>(ch)};
    }
  }
  return std::nullopt;
}

}  // namespace tavik::addr
