#pragma once
// What the front end reads of the playback kernel: the status object of
// `play_status` / `sim_play_status`, and the mapping of grid cells to tile
// numbers used by the tile probes.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "engine/dmx-proto/addr.hpp"

namespace tavik::playback {

// The kernel in the slot as a status object (keys sorted); {"loaded": false,
// "state": "idle"} when the slot is empty. Taken under the slot's lock, so
// it describes one moment.
nlohmann::json player_status_json();

using Cell = std::pair<std::uint32_t, std::uint32_t>;  // (x, y)

// The tile number of each cell in order (duplicates kept), or a copy of
// `tiles` when no cell is given. Throws Error "坐标 ({},{}) 越界（格阵 {}x{}）"
// for a cell outside the width × height grid. No layout counts as row-major.
std::vector<std::uint32_t> cells_to_tiles(const std::optional<std::vector<Cell>>& cells,
                                          const std::vector<std::uint32_t>& tiles, std::uint32_t width,
                                          std::uint32_t height, std::optional<addr::PixelLayout> layout);

}  // namespace tavik::playback
