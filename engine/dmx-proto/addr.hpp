#pragma once
// Tile addressing: how tile indices run over a W x H grid (pixel layouts),
// which runs of tiles are wired to which universes (universe ranges and their
// text form), and the light address (universe, DMX channel) of a tile.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::addr {

// How tile indices run over the grid; the values are the layout codes.
enum class PixelLayout : std::uint8_t { RowMajor = 0, ColMajor = 1, Snake = 2 };

// One run of consecutive tiles (0-based, both ends inclusive) wired to a step
// universe (`rx_u`, where return boxes report steps) and a light universe
// (`tx_u`, where colours are sent).
struct UniverseRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint8_t rx_u = 0;
  std::uint8_t tx_u = 0;
  friend bool operator==(const UniverseRange&, const UniverseRange&) = default;
};

using RangeList = std::vector<UniverseRange>;

// Tiles per universe in the default wiring (128 tiles x 4 channels = 512).
constexpr std::uint32_t kDefaultTilesPerUniverse = 128;
// Universes are 8-bit: 256 universes of default blocks address at most this
// many tiles; tiles beyond have no default address (they never wrap onto
// universe 0 again).
constexpr std::uint32_t kMaxDefaultTiles = kDefaultTilesPerUniverse * 256;

// "row-major", "col-major" / "column-major", "snake"; exact match only.
std::optional<PixelLayout> parse_layout(std::string_view name);

// The cell (x, y) of tile index `index`; not clipped to the grid. A zero
// width (row-major, snake) or height (column-major) gives a cell outside
// every grid.
std::pair<std::uint32_t, std::uint32_t> tile_xy(std::uint32_t index, std::uint32_t width,
                                                std::uint32_t height, PixelLayout layout);

// Reads a universe-range text ("a-b:u" or "a-b:u:s" items joined by ";",
// 1-based tiles). Invalid items are skipped; with no valid item the default
// ranges for `tile_count` are returned. Never fails.
RangeList parse_universe_ranges(std::string_view text, std::uint32_t tile_count);

// Blocks of 128 tiles, block k on universe k (step and light). At most 256
// blocks: tiles from 32768 on are left without a range.
RangeList default_universe_ranges(std::uint32_t tile_count);

// Whether the default ranges cover `tile_count` tiles. Fails with
// "universe 超出 255 上限，请缩小格阵" when more than 256 universes would be
// needed.
void check_default_universe_fit(std::uint32_t tile_count);

// The light universe and first (1-based) channel of `tile`: the first range
// containing it gives universe = tx_u and channel = (tile - start) x
// channels_per_tile + channel_base. None when no range contains the tile or
// when the channel does not fit in 16 bits (it never wraps around).
std::optional<std::pair<std::uint8_t, std::uint16_t>> tile_address(std::uint32_t tile,
                                                                   const RangeList& ranges,
                                                                   std::uint8_t channel_base,
                                                                   std::uint8_t channels_per_tile);

}  // namespace tavik::addr
