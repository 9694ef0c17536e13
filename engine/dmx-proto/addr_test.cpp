/*
 * Checks tile addressing from both ends: the cell a tile index lands on, and the universe and
 * channel it is sent to. Most cases sit in tables whose rows pair an input with the exact result,
 * including malformed text and values at the edge of their integer type. The range tests compare
 * whole lists, so order, count and both universes must match.
 */
#include "engine/dmx-proto/addr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace tavik::addr {
namespace {

using R = UniverseRange;

// Writes the 1-based text form that parse_universe_ranges reads, with both universes spelled out
// even when they are equal.
std::string as_text(const RangeList& list) {
  std::string s;
  for (const auto& r : list) {
    if (!s.empty()) s += ';';
    s += std::to_string(r.start + 1) + "-" + std::to_string(r.end + 1) + ":" + std::to_string(r.rx_u) + ":" +
         std::to_string(r.tx_u);
  }
  return s;
}

TEST(AddrLayout, NamesAreExact) {
  EXPECT_EQ(parse_layout("row-major"), PixelLayout::RowMajor);
  EXPECT_EQ(parse_layout("col-major"), PixelLayout::ColMajor);
  EXPECT_EQ(parse_layout("column-major"), PixelLayout::ColMajor);
  EXPECT_EQ(parse_layout("snake"), PixelLayout::Snake);
  EXPECT_EQ(static_cast<int>(PixelLayout::Snake), 2);
  // Case, surrounding blanks and a missing hyphen each make a name unknown; parse_layout does no
  // trimming of its own.
  for (const char* bad : {"Row-Major", " snake", "snake ", "", "rowmajor"}) EXPECT_FALSE(parse_layout(bad)) << bad;
}

TEST(AddrLayout, TileToCellTable) {
  struct Case {
    std::uint32_t i, w, h;
    PixelLayout layout;
    std::uint32_t x, y;
  };
  // Index 12 on the 4 x 3 grid gives cell (0, 3), one row below the last: the result is not
  // clipped, so callers have to check it. The snake rows 3 and 4 share x = 3, which shows the turn
  // at the end of a row.
  const Case cases[] = {
      {5, 4, 3, PixelLayout::RowMajor, 1, 1},  {5, 4, 3, PixelLayout::ColMajor, 1, 2},
      {5, 4, 3, PixelLayout::Snake, 2, 1},     {12, 4, 3, PixelLayout::RowMajor, 0, 3},
      {0, 4, 3, PixelLayout::Snake, 0, 0},     {3, 4, 3, PixelLayout::Snake, 3, 0},
      {4, 4, 3, PixelLayout::Snake, 3, 1},     {7, 4, 3, PixelLayout::Snake, 0, 1},
      {8, 4, 3, PixelLayout::Snake, 0, 2},     {11, 4, 3, PixelLayout::ColMajor, 3, 2},
      {3, 4, 3, PixelLayout::ColMajor, 1, 0},  {11, 4, 3, PixelLayout::RowMajor, 3, 2},
  };
  for (const auto& c : cases) {
    auto [x, y] = tile_xy(c.i, c.w, c.h, c.layout);
    EXPECT_EQ(x, c.x) << c.i << " layout " << int(c.layout);
    EXPECT_EQ(y, c.y) << c.i << " layout " << int(c.layout);
  }
}

TEST(AddrLayout, EveryLayoutCoversTheGridOnce) {
  for (auto layout : {PixelLayout::RowMajor, PixelLayout::ColMajor, PixelLayout::Snake}) {
    std::vector<int> seen(5 * 3, 0);
    for (std::uint32_t i = 0; i < 15; ++i) {
      auto [x, y] = tile_xy(i, 5, 3, layout);
      // These must be ASSERTs: a cell outside the grid would make the index into seen below run
      // past its 15 counters.
      ASSERT_LT(x, 5u);
      ASSERT_LT(y, 3u);
      seen[y * 5 + x]++;
    }
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

TEST(AddrLayout, ZeroSizeGivesACellOutsideTheGrid) {
  auto [x, y] = tile_xy(3, 0, 0, PixelLayout::RowMajor);
  EXPECT_GT(x, 0u);
  (void)y;
  EXPECT_EQ(tile_xy(3, 0, 0, PixelLayout::ColMajor).first, 0xFFFFFFFFu);
  EXPECT_EQ(tile_xy(3, 0, 0, PixelLayout::Snake).first, 0xFFFFFFFFu);
}

TEST(AddrRanges, DefaultsForBlankText) {
  // 300 tiles fill two blocks of 128 and leave 44, so the last range ends at tile 299 rather than
  // at the block's end, 383.
  RangeList want = {R{0, 127, 0, 0}, R{128, 255, 1, 1}, R{256, 299, 2, 2}};
  EXPECT_EQ(parse_universe_ranges("", 300), want);
  EXPECT_EQ(parse_universe_ranges(" \t\n", 300), want);
  EXPECT_TRUE(default_universe_ranges(0).empty());
}

TEST(AddrRanges, DefaultTextsOfSmallAndMediumFloors) {
  EXPECT_EQ(as_text(default_universe_ranges(7 * 7)), "1-49:0:0");
  EXPECT_EQ(as_text(default_universe_ranges(20 * 20)), "1-128:0:0;129-256:1:1;257-384:2:2;385-400:3:3");
  EXPECT_EQ(as_text(default_universe_ranges(128)), "1-128:0:0");
  EXPECT_EQ(as_text(default_universe_ranges(129)), "1-128:0:0;129-129:1:1");
}

TEST(AddrRanges, DefaultsNeverWrapPastUniverse255) {
  auto full = default_universe_ranges(kMaxDefaultTiles);
  ASSERT_EQ(full.size(), 256u);
  EXPECT_EQ(full.back(), (R{32640, 32767, 255, 255}));
  // More tiles than 256 universes hold: the extra tiles get no range instead
  // of landing on universe 0 again.
  auto over = default_universe_ranges(kMaxDefaultTiles + 500);
  EXPECT_EQ(over, full);
  // kMaxDefaultTiles is also the 0-based index of the first tile past the last block, so this
  // lookup has to find nothing.
  EXPECT_FALSE(tile_address(kMaxDefaultTiles, over, 1, 4));
  auto huge = default_universe_ranges(0xFFFFFFFFu);
  // The count is capped before the blocks are built, so even the largest count makes only 256
  // ranges.
  EXPECT_EQ(huge.size(), 256u);
}

TEST(AddrRanges, UniverseLimitMessage) {
  EXPECT_NO_THROW(check_default_universe_fit(kMaxDefaultTiles));
  EXPECT_NO_THROW(check_default_universe_fit(0));
  try {
    check_default_universe_fit(kMaxDefaultTiles + 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "universe 超出 255 上限，请缩小格阵");
  }
}

TEST(AddrRanges, TextItemsTable) {
  struct Case {
    const char* text;
    RangeList want;
  };
  // The table is parsed with a tile count of 10, so a row expecting this list is one where no item
  // was valid.
  const RangeList defaults10 = {R{0, 9, 0, 0}};
  // Some rows fail for less visible reasons: "-1-5:0" splits into an empty first end, 300 exceeds
  // an 8-bit universe, and 4294967296 is one past 32 bits. In the row with "5-6:1;5-9:2;1-2:3" the
  // two ranges starting at tile 5 must keep their written order after sorting.
  const Case cases[] = {
      {"1-128:0", {R{0, 127, 0, 0}}},
      {"1-128:0:5", {R{0, 127, 0, 5}}},
      {"1-128:0:x", {R{0, 127, 0, 0}}},
      {"1-128:2:3:9", {R{0, 127, 2, 3}}},
      {"+1-+128:+0", {R{0, 127, 0, 0}}},
      {"1-128", defaults10},
      {"1-128:300", defaults10},
      {"a-128:0", defaults10},
      {"-1-5:0", defaults10},
      {"1-4294967296:0", defaults10},
      {"1-4294967295:0", {R{0, 4294967294u, 0, 0}}},
      {"1:0", defaults10},
      {" 1 - 128 : 0 ; ; 129 - 256 : 1 : 2 ", {R{0, 127, 0, 0}, R{128, 255, 1, 2}}},
      {"129-256:1;1-128:0", {R{0, 127, 0, 0}, R{128, 255, 1, 1}}},
      {"0-0:1", {R{0, 0, 1, 1}}},
      {"10-5:0", {R{9, 4, 0, 0}}},
      {"1-2-3:0", {R{0, 1, 0, 0}}},
      {"5-6:1;5-9:2;1-2:3", {R{0, 1, 3, 3}, R{4, 5, 1, 1}, R{4, 8, 2, 2}}},
      {"x;y;;", defaults10},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_universe_ranges(c.text, 10), c.want) << c.text;
}

TEST(AddrRanges, WrittenTextReadsBack) {
  // The list is already sorted by start; parsing sorts, so an unsorted list would come back in
  // another order.
  RangeList list = {R{0, 169, 0, 4}, R{170, 339, 1, 5}, R{340, 399, 7, 7}};
  EXPECT_EQ(parse_universe_ranges(as_text(list), 400), list);
}

TEST(AddrLookup, AddressTable) {
  // The ranges overlap on tiles 5 to 9. Tile 7 must use the first one, (7 - 0) x 3 + 1 = 22 on
  // universe 4, while tile 10 is only in the second, (10 - 5) x 3 + 1 = 16 on universe 6.
  RangeList list = {R{0, 9, 1, 4}, R{5, 20, 2, 6}};
  struct Case {
    std::uint32_t tile;
    std::uint8_t base, per;
    std::optional<std::pair<std::uint8_t, std::uint16_t>> want;
  };
  const Case cases[] = {
      {0, 1, 3, std::pair<std::uint8_t, std::uint16_t>{4, 1}},
      {1, 1, 3, std::pair<std::uint8_t, std::uint16_t>{4, 4}},
      {7, 1, 3, std::pair<std::uint8_t, std::uint16_t>{4, 22}},   // first range wins
      {10, 1, 3, std::pair<std::uint8_t, std::uint16_t>{6, 16}},
      {20, 5, 4, std::pair<std::uint8_t, std::uint16_t>{6, 65}},
      {21, 1, 3, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tile_address(c.tile, list, c.base, c.per), c.want) << c.tile;
}

TEST(AddrLookup, ChannelNeverWraps) {
  RangeList list = {R{0, 0xFFFFFFFFu, 0, 0}};
  // (21845 - 0) * 3 + 1 = 65536 does not fit a 16-bit channel.
  EXPECT_EQ(tile_address(21844, list, 1, 3), (std::pair<std::uint8_t, std::uint16_t>{0, 65533}));
  EXPECT_FALSE(tile_address(21845, list, 1, 3));
  // The full value is 255 x 2^32, whose low 32 bits are all zero, so arithmetic in 32 bits would
  // wrongly yield channel 0 here.
  EXPECT_FALSE(tile_address(0xFFFFFFFFu, list, 255, 255));
}

}  // namespace
}  // namespace tavik::addr
