/*
 * Checks the baker through its public functions, comparing output bytes with offsets worked out by
 * hand. A typical test makes a frame with black and set_px, describes the addressing with
 * settings, bakes, and looks at single bytes or buffer sizes. Later tests bake and decode again to
 * compare pictures, and hold a reused BakePlan against the one-shot bake. The tests share helpers
 * but no state, so their order does not matter.
 */
#include "engine/engine/bake/baker.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tavik::baker {
namespace {

std::vector<std::uint8_t> black(std::uint32_t w, std::uint32_t h) { return std::vector<std::uint8_t>(w * h * 3, 0); }

// Takes the colour as red, green, blue, so the bytes expected after a bake show the first two
// swapped.
void set_px(std::vector<std::uint8_t>& f, std::uint32_t w, std::uint32_t x, std::uint32_t y, Rgb c) {
  std::size_t p = (std::size_t{y} * w + x) * 3;
  f[p] = c[0];
  f[p + 1] = c[1];
  f[p + 2] = c[2];
}

// Leaves the layout row by row and the tile map empty; tests that need others set them on the
// result.
BakeSettings settings(std::string ranges, std::uint8_t cpt = 3, std::uint8_t base = 1) {
  BakeSettings s;
  s.universe_ranges = std::move(ranges);
  s.channels_per_tile = cpt;
  s.channel_base = base;
  return s;
}

TEST(Baker, BlankRangesUseDefaultBlocksAndGreenRedBlueOrder) {
  auto f = black(16, 16);
  set_px(f, 16, 0, 0, {10, 20, 30});
  auto bufs = bake_universes(16, 16, f, settings("  "));
  ASSERT_EQ(bufs.size(), 2u);
  // The 256 tiles fall into two blocks of 128, and 128 * 3 = 384 bytes.
  EXPECT_EQ(bufs.at(0).size(), 384u);
  EXPECT_EQ(bufs.at(1).size(), 384u);
  EXPECT_EQ(bufs.at(0)[0], 20);
  EXPECT_EQ(bufs.at(0)[1], 10);
  EXPECT_EQ(bufs.at(0)[2], 30);
}

TEST(Baker, SecondRangeStartsAtChannelOneOfItsUniverse) {
  auto f = black(20, 17);
  // Position 8 * 20 + 10 = 170 counts from 0, so it is tile 171 of the range text, the first of
  // the second range.
  set_px(f, 20, 10, 8, {1, 2, 3});  // tile 170
  auto bufs = bake_universes(20, 17, f, settings("1-170:0:0;171-340:1:1"));
  ASSERT_EQ(bufs.size(), 2u);
  EXPECT_EQ(bufs.at(0).size(), 510u);
  EXPECT_EQ(bufs.at(1).size(), 510u);
  EXPECT_EQ(bufs.at(1)[0], 2);
  EXPECT_EQ(bufs.at(1)[1], 1);
  EXPECT_EQ(bufs.at(1)[2], 3);
}

TEST(Baker, LightUniverseNamesTheBuffer) {
  auto bufs = bake_universes(2, 2, black(2, 2), settings("1-4:2:5"));
  ASSERT_EQ(bufs.size(), 1u);
  // The buffer is keyed by the third field of the item, 5, and not by the 2 before it.
  EXPECT_TRUE(bufs.count(5));
}

TEST(Baker, RangesSharingAUniverseTakeTheLargerNeedAndLaterTilesWin) {
  auto f = black(30, 1);
  for (std::uint32_t x = 0; x < 30; ++x) set_px(f, 30, x, 0, {static_cast<std::uint8_t>(x), 0, 0});
  auto bufs = bake_universes(30, 1, f, settings("1-10:0;11-30:0:0"));
  ASSERT_EQ(bufs.size(), 1u);
  // The ranges need 10 * 3 = 30 and 20 * 3 = 60 bytes, and the larger need sizes the buffer.
  ASSERT_EQ(bufs.at(0).size(), 60u);
  // Red of tile 10 lands where tile 0 was: channel 2 (byte 1).
  EXPECT_EQ(bufs.at(0)[1], 10);
  // Position 29 is the twentieth tile of the second range, so its red is byte 3 * 19 + 1 = 58.
  EXPECT_EQ(bufs.at(0)[3 * 19 + 1], 29);
}

TEST(Baker, TilesPastEveryRangeProduceNoBytes) {
  auto f = black(4, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) set_px(f, 4, x, y, {9, 9, 9});
  auto bufs = bake_universes(4, 4, f, settings("1-4:0"));
  ASSERT_EQ(bufs.size(), 1u);
  // All 16 pixels are lit but only four tiles have an address: 4 * 3 = 12 bytes.
  EXPECT_EQ(bufs.at(0).size(), 12u);
}

TEST(Baker, FourthChannelStaysZero) {
  auto f = black(4, 1);
  for (std::uint32_t x = 0; x < 4; ++x) set_px(f, 4, x, 0, {255, 255, 255});
  auto bufs = bake_universes(4, 1, f, settings("1-4:0", 4));
  ASSERT_EQ(bufs.at(0).size(), 16u);
  // With four channels per tile, bytes 3, 7, 11 and 15 get no colour and keep the zero fill, even
  // under white pixels.
  for (std::size_t k = 0; k < 16; ++k) EXPECT_EQ(bufs.at(0)[k], (k % 4 == 3) ? 0 : 255) << k;
}

TEST(Baker, TileMapRenumbersPositionsAndShortMapKeepsTheRest) {
  auto f = black(2, 2);
  set_px(f, 2, 0, 0, {1, 1, 1});
  set_px(f, 2, 1, 1, {4, 4, 4});
  auto s = settings("1-4:0");
  // Reverses the order: position 0 becomes tile 3 at byte 9, and position 3 becomes tile 0 at byte
  // 0.
  s.tile_map = {3, 2, 1, 0};
  auto bufs = bake_universes(2, 2, f, s);
  EXPECT_EQ(bufs.at(0)[9], 1);  // tile 3 → channels 10..12
  EXPECT_EQ(bufs.at(0)[0], 4);

  s.tile_map = {1};
  set_px(f, 2, 1, 0, {2, 2, 2});
  bufs = bake_universes(2, 2, f, s);
  // Position 0 → tile 1, position 1 keeps tile 1 and wins (later position).
  EXPECT_EQ(bufs.at(0)[3], 2);
  // No position names tile 0 any more, so its bytes stay zero although pixel 0 is lit.
  EXPECT_EQ(bufs.at(0)[0], 0);
}

TEST(Baker, SnakeLayoutMirrorsOddRows) {
  auto f = black(3, 2);
  // Row 1 runs from right to left: positions 3, 4 and 5 lie at x = 2, 1 and 0.
  set_px(f, 3, 2, 1, {7, 0, 0});  // layout position 3
  set_px(f, 3, 0, 1, {8, 0, 0});  // layout position 5
  auto s = settings("1-6:0");
  s.layout = addr::PixelLayout::Snake;
  auto bufs = bake_universes(3, 2, f, s);
  EXPECT_EQ(bufs.at(0)[3 * 3 + 1], 7);
  EXPECT_EQ(bufs.at(0)[3 * 5 + 1], 8);
}

TEST(Baker, HighlightIgnoresPositionsOffTheGrid) {
  auto bufs = highlight_tiles(4, 4, {0, 999}, settings(""));
  const auto& b = bufs.at(0);
  // Position 0 lights bytes 0 to 2. Position 999 is off the 16-cell grid and must leave no trace
  // elsewhere.
  for (std::size_t k = 0; k < b.size(); ++k) EXPECT_EQ(b[k], k < 3 ? 255 : 0) << k;
  auto dark = highlight_tiles(4, 4, {}, settings(""));
  for (auto& [u, buf] : dark)
    for (auto v : buf) EXPECT_EQ(v, 0);
}

TEST(Baker, HighlightOnAZeroWidthGridDoesNotDivide) {
  // The range text alone still sizes a buffer, so the result is one universe of zeros rather than
  // none.
  auto bufs = highlight_tiles(0, 5, {0, 1, 2}, settings("1-3:0"));
  ASSERT_EQ(bufs.size(), 1u);
  for (auto v : bufs.at(0)) EXPECT_EQ(v, 0);
  auto col = settings("1-3:0");
  // Column order with height 0 covers the other way a grid can be empty.
  col.layout = addr::PixelLayout::ColMajor;
  EXPECT_NO_THROW(highlight_tiles(5, 0, {0, 4}, col));
}

TEST(Baker, EmptyGridSizesBuffersFromTheTextOnly) {
  auto bufs = bake_universes(0, 0, std::vector<std::uint8_t>{}, settings("1-3:0", 3, 1));
  ASSERT_EQ(bufs.size(), 1u);
  // Three tiles of 3 channels make 9 bytes, though the grid has no tile to fill them.
  EXPECT_EQ(bufs.at(0).size(), 9u);
  // Default blocks follow the tile count, so blank text and zero tiles give no universe at all.
  EXPECT_TRUE(bake_universes(0, 0, std::vector<std::uint8_t>{}, settings("")).empty());
}

TEST(Baker, ReversedRangeSizesNothing) {
  // The reversed item 10-5 neither throws nor adds universe 3; the valid item beside it still
  // works.
  auto bufs = bake_universes(2, 2, black(2, 2), settings("1-4:0;10-5:3"));
  EXPECT_EQ(bufs.size(), 1u);
  EXPECT_FALSE(bufs.count(3));
}

TEST(Baker, RefusesInputsOutsideItsLimits) {
  EXPECT_THROW(bake_universes(2, 2, black(2, 2), settings("", 3, 0)), Error);
  EXPECT_THROW(bake_universes(2, 2, black(2, 2), settings("", 2, 1)), Error);
  // The frame has 2 * 3 = 6 bytes where the 2×2 grid needs 12.
  EXPECT_THROW(bake_universes(2, 2, black(2, 1), settings("")), Error);
  // 171 tiles of 3 channels from channel 1 need 513 channels.
  EXPECT_THROW(bake_universes(171, 1, black(171, 1), settings("1-171:0")), Error);
  // 128 tiles of 4 channels fill exactly 512, the largest need that is accepted.
  EXPECT_NO_THROW(bake_universes(128, 1, black(128, 1), settings("1-128:0", 4)));
}

TEST(Baker, UnbakeGivesBackTheFrame) {
  auto f = black(5, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      set_px(f, 5, x, y, {static_cast<std::uint8_t>(x * 10 + y), static_cast<std::uint8_t>(y), 200});
  for (auto layout : {addr::PixelLayout::RowMajor, addr::PixelLayout::ColMajor, addr::PixelLayout::Snake}) {
    // Tiles 1 to 7 go to universe 0 and 8 to 15 to light universe 4, so the round trip crosses a
    // buffer boundary in each layout.
    auto s = settings("1-7:0;8-15:1:4");
    s.layout = layout;
    auto pic = unbake_universes(bake_universes(5, 3, f, s), 5, 3, s);
    ASSERT_EQ(pic.size(), 3u);
    for (std::uint32_t y = 0; y < 3; ++y) {
      ASSERT_EQ(pic[y].size(), 5u);
      for (std::uint32_t x = 0; x < 5; ++x) {
        std::size_t p = (y * 5 + x) * 3;
        EXPECT_EQ(pic[y][x], (Rgb{f[p], f[p + 1], f[p + 2]}));
      }
    }
  }
}

TEST(Baker, UnbakeLeavesMissingOrShortUniversesBlack) {
  auto f = black(4, 1);
  for (std::uint32_t x = 0; x < 4; ++x) set_px(f, 4, x, 0, {1, 2, 3});
  auto s = settings("1-2:0;3-4:1");
  auto bufs = bake_universes(4, 1, f, s);
  // Universe 1 carries the last two tiles, which must then decode to black instead of failing.
  bufs.erase(1);
  bufs.at(0).resize(4);  // tile 1 (channels 4..6) no longer fits
  auto pic = unbake_universes(bufs, 4, 1, s);
  // Tile 0 needs bytes 0 to 2 only, so it survives the cut to 4 bytes.
  EXPECT_EQ(pic[0][0], (Rgb{1, 2, 3}));
  EXPECT_EQ(pic[0][1], (Rgb{0, 0, 0}));
  EXPECT_EQ(pic[0][2], (Rgb{0, 0, 0}));
  EXPECT_EQ(pic[0][3], (Rgb{0, 0, 0}));
}

// A plan worked out once bakes what bake_universes bakes, frame after frame,
// into buffers it reuses.
TEST(Baker, PlanBakesWhatTheTextBakes) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    BakeSettings s;
  };
  auto with = [](std::string ranges, addr::PixelLayout layout, std::vector<std::uint32_t> map = {},
                 std::uint8_t cpt = 3, std::uint8_t base = 1) {
    BakeSettings s = settings(std::move(ranges), cpt, base);
    s.layout = layout;
    s.tile_map = std::move(map);
    return s;
  };
  // The column case has 13 map entries for 12 positions, so the entry 99 is not read. Its base 7
  // and 4 channels give 6 * 4 + 6 = 30 bytes per universe.
  const std::vector<Case> cases = {
      {"default blocks", 16, 17, with("", addr::PixelLayout::RowMajor)},
      {"snake over two universes", 20, 17, with("1-170:0:0;171-340:1:1", addr::PixelLayout::Snake)},
      {"shared universe, later tiles win", 30, 1, with("1-10:0;11-30:0:0;5-8:2:0", addr::PixelLayout::RowMajor)},
      {"columns, tile map, wide tiles, offset base", 4, 3,
       with("1-6:0:3;7-12:1:4", addr::PixelLayout::ColMajor, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 99}, 4, 7)},
      {"part of the grid unwired, bad items skipped", 5, 5, with("3-9:0;x;12-14:5:2", addr::PixelLayout::RowMajor)},
  };
  for (const auto& c : cases) {
    const BakePlan plan(c.w, c.h, c.s);
    UniverseBuffers reused{{200, std::vector<std::uint8_t>(3, 9)}};  // a universe the plan does not have
    // From the second round on the buffers hold the previous frame, so a byte that is not cleared
    // or overwritten would differ from the fresh bake.
    for (int round = 0; round < 3; ++round) {
      std::vector<std::uint8_t> f(std::size_t{c.w} * c.h * 3);
      // The cast wraps at 256, and the round shifts the values by 13, so the frames differ from
      // round to round.
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7 + round * 13);
      const UniverseBuffers want = bake_universes(c.w, c.h, f, c.s);
      plan.bake(f.data(), f.size(), reused);
      EXPECT_EQ(reused, want) << c.what << ", round " << round;
      EXPECT_EQ(plan.bake(f), want) << c.what;
    }
  }
}

TEST(Baker, PlanRefusesWhatTheBakeRefuses) {
  EXPECT_THROW(BakePlan(2, 2, settings("", 2)), Error);
  EXPECT_THROW(BakePlan(2, 2, settings("", 3, 0)), Error);
  EXPECT_THROW(BakePlan(200, 1, settings("1-200:0")), Error);  // 600 channels in one universe
  const BakePlan plan(2, 2, settings(""));
  UniverseBuffers out;
  EXPECT_THROW(plan.bake(black(2, 1).data(), 6, out), Error);
  // The length check comes before any buffer is added, so the refused bake leaves `out` empty.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tavik::baker
