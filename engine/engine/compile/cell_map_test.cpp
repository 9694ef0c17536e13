#include "engine/engine/compile/cell_map.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavik::compile {
namespace {

// The map holds what a std::map holds after the same inserts, whichever way
// it stores them: hashed, in the grid's array once enough of the grid is
// taken, or both (positions outside the grid stay hashed).
TEST(CompileCellMap, AgreesWithAnOrderedMap) {
  struct Grid {
    std::uint32_t width, height;
  };
  for (const Grid grid : {Grid{0, 0}, Grid{1, 1}, Grid{3, 5}, Grid{40, 40}}) {
    CellMap map = grid.width ? CellMap(grid.width, grid.height) : CellMap();
    std::map<std::uint64_t, std::uint32_t> expected;
    std::uint64_t s = 12345;
    auto next = [&](std::uint32_t n) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<std::uint32_t>((s >> 33) % n);
    };
    for (std::uint32_t i = 0; i < 3000; ++i) {
      // Mostly inside the grid, sometimes far outside it (up to the largest x, y).
      std::uint32_t x = next(grid.width + 3), y = next(grid.height + 3);
      if (next(10) == 0) x = UINT32_MAX - next(2);
      if (next(10) == 0) y = UINT32_MAX - next(2);
      const std::uint64_t k = CellMap::key(x, y);
      const auto [value, fresh] = map.try_emplace(k, i);
      const auto [it, expected_fresh] = expected.try_emplace(k, i);
      ASSERT_EQ(fresh, expected_fresh) << x << ',' << y;
      ASSERT_EQ(*value, it->second) << x << ',' << y;
      ASSERT_EQ(map.size(), expected.size());
    }
    for (const auto& [k, v] : expected) {
      const std::uint32_t* found = map.find(k);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, v);
    }
    EXPECT_EQ(map.find(CellMap::key(grid.width + 7, 0)), nullptr);
    std::map<std::uint64_t, std::uint32_t> listed;
    map.for_each([&](std::uint64_t k, std::uint32_t v) { EXPECT_TRUE(listed.emplace(k, v).second); });
    EXPECT_EQ(listed, expected) << grid.width << 'x' << grid.height;
  }
}

TEST(CompileCellMap, ReservedMapKeepsEntriesOnBothSidesOfTheGrid) {
  CellMap map(4, 4);
  EXPECT_TRUE(map.insert(CellMap::key(9, 9)));  // outside, before the grid is an array
  map.reserve(16);
  EXPECT_TRUE(map.insert(CellMap::key(1, 1)));
  EXPECT_FALSE(map.insert(CellMap::key(9, 9)));
  EXPECT_FALSE(map.insert(CellMap::key(1, 1)));
  EXPECT_TRUE(map.insert(CellMap::key(1, 9)));
  EXPECT_EQ(map.size(), 3u);
}

TEST(CompileCellMap, DecimalNumbersAreReadOnlyInTheirOwnSpelling) {
  EXPECT_EQ(decimal_u32("0"), 0u);
  EXPECT_EQ(decimal_u32("17"), 17u);
  EXPECT_EQ(decimal_u32("4294967295"), 4294967295u);
  for (const char* other : {"", "00", "01", "+1", "-1", " 1", "1 ", "1a", "4294967296", "99999999999"})
    EXPECT_EQ(decimal_u32(other), std::nullopt) << other;
}

}  // namespace
}  // namespace tavik::compile
