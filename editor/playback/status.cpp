/*
 * Reads the kernel slot for the status object and turns grid cells into tile numbers; the mapping
 * touches no shared state.
 */
#include "editor/playback/status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/playback/state.hpp"
#include "engine/engine/player/player.hpp"

namespace tavik::playback {

nlohmann::json player_status_json() {
  auto& slot = kernel_slot();
  // Held until the status is built, because the raw pointer is valid only while the slot keeps its
  // kernel. An empty slot passes null.
  std::lock_guard lock(slot.mu);
  // Written with sorted keys, as every generic object the front end gets.
  return nlohmann::json(player::status_json(slot.kernel.get()));
}

std::vector<std::uint32_t> cells_to_tiles(const std::optional<std::vector<Cell>>& cells,
                                          const std::vector<std::uint32_t>& tiles, std::uint32_t width,
                                          std::uint32_t height, std::optional<addr::PixelLayout> layout) {
  if (!cells || cells->empty()) return tiles;
  std::vector<std::uint32_t> out;
  out.reserve(cells->size());
  for (const auto& [x, y] : *cells) {
    // Checked before any arithmetic, so width - 1 - x below cannot wrap. One bad cell discards the
    // whole result.
    if (x >= width || y >= height) throw Error(fmt::format("坐标 ({},{}) 越界（格阵 {}x{}）", x, y, width, height));
    // Unsigned 32-bit arithmetic, as the tile numbers are.
    switch (layout.value_or(addr::PixelLayout::RowMajor)) {
      case addr::PixelLayout::RowMajor: out.push_back(y * width + x); break;
      case addr::PixelLayout::ColMajor: out.push_back(x * height + y); break;
      // Odd rows run backwards: at width 3, cell (0,1) gives 3 + (3 - 1 - 0) = 5 and cell (2,1)
      // gives 3.
      case addr::PixelLayout::Snake: out.push_back(y % 2 == 0 ? y * width + x : y * width + (width - 1 - x)); break;
    }
  }
  return out;
}

}  // namespace tavik::playback
