// The status object without a kernel, the cell-to-tile mapping and the probe hold.
#include "editor/playback/status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/playback/probe.hpp"
#include "editor/playback/state.hpp"

namespace tavik::playback {
namespace {

using addr::PixelLayout;

TEST(PlaybackStatus, IdleWithoutAKernel) {
  // The slot is shared by the whole process, so a kernel left by another test would change the
  // text; the assertion stops here in that case.
  ASSERT_EQ(kernel_slot().kernel, nullptr);
  EXPECT_EQ(player_status_json().dump(), R"({"loaded":false,"state":"idle"})");
}

TEST(PlaybackCellsToTiles, LayoutsAndBounds) {
  struct Case {
    std::optional<std::vector<Cell>> cells;
    std::vector<std::uint32_t> tiles;
    std::uint32_t w, h;
    std::optional<PixelLayout> layout;
    std::vector<std::uint32_t> want;
  };
  // On this grid, 3 wide and 2 high, cell (0,1) tells the layouts apart: row-major 1*3+0 = 3,
  // column-major 0*2+1 = 1, snake 1*3+(3-1-0) = 5. The tile 8 in the third case shows that given
  // tiles are ignored once there are cells.
  const std::vector<Case> cases = {
      {std::nullopt, {4, 9, 4}, 3, 2, PixelLayout::Snake, {4, 9, 4}},    // no cells: the tiles as given
      {std::vector<Cell>{}, {1}, 3, 2, std::nullopt, {1}},               // empty cells count as none
      {std::vector<Cell>{{0, 1}}, {8}, 3, 2, PixelLayout::RowMajor, {3}},
      {std::vector<Cell>{{0, 1}}, {}, 3, 2, PixelLayout::ColMajor, {1}},
      {std::vector<Cell>{{0, 1}}, {}, 3, 2, PixelLayout::Snake, {5}},
      {std::vector<Cell>{{0, 1}}, {}, 3, 2, std::nullopt, {3}},           // no layout: row-major
      {std::vector<Cell>{{2, 0}, {2, 1}, {2, 0}}, {}, 3, 2, PixelLayout::Snake, {2, 3, 2}},  // duplicates kept
      {std::vector<Cell>{{2, 1}}, {}, 3, 2, PixelLayout::ColMajor, {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_to_tiles(c.cells, c.tiles, c.w, c.h, c.layout), c.want);

  struct Bad {
    Cell cell;
    std::string message;
  };
  // Each bad cell lies exactly on the first value outside, x = width or y = height. The valid cell
  // before it shows that one bad entry fails the whole call.
  for (const auto& b : std::vector<Bad>{{{3, 0}, "坐标 (3,0) 越界（格阵 3x2）"}, {{0, 2}, "坐标 (0,2) 越界（格阵 3x2）"}}) {
    try {
      cells_to_tiles(std::vector<Cell>{{0, 0}, b.cell}, {}, 3, 2, PixelLayout::RowMajor);
      // Reached only when nothing was thrown, which would otherwise pass silently.
      ADD_FAILURE() << b.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(PlaybackProbeHold, LongHoldsWaitTheLongestTheClockKeeps) {
  using std::chrono::milliseconds;
  // The cast rounds down, so the value still fits the clock when converted back to its ticks. With
  // nanosecond ticks it is 9223372036854 ms.
  const auto longest = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max());
  // The cases step across the limit: the limit itself, one past it, and values far beyond. The
  // largest unsigned value would become -1 if merely cast to a signed count.
  const std::vector<std::pair<std::uint64_t, milliseconds>> cases = {
      {0, milliseconds(0)},
      {600, milliseconds(600)},
      {static_cast<std::uint64_t>(longest.count()), longest},
      {static_cast<std::uint64_t>(longest.count()) + 1, longest},
      {std::numeric_limits<std::int64_t>::max(), longest},
      {std::numeric_limits<std::uint64_t>::max(), longest},  // never a negative wait
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(probe_hold(ms), want) << ms;
}

}  // namespace
}  // namespace tavik::playback
