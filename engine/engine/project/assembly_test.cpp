#include "engine/engine/project/assembly.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>

using namespace tavik;
using assembly::check_assembly;
using assembly::parse_assembly;
using nlohmann::json;
using Range = addr::UniverseRange;

namespace {

// Throws when parsing yields nothing, so an unusable test document fails its test instead of
// dereferencing an empty optional.
assembly::SiteAssembly site(const char* text) {
  auto a = parse_assembly(json::parse(text));
  if (!a) throw std::runtime_error("no assembly in test document");
  return *a;
}

// Returns the message, or a marker text when nothing is thrown, so that an unexpected success
// shows up as a plain mismatch. Exceptions other than Error pass through to the test framework.
std::string check_error(const assembly::SiteAssembly& a, std::uint32_t w, std::uint32_t h) {
  try {
    check_assembly(a, w, h);
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The identity order 0 to n - 1, which a sorted permutation of n tiles must equal.
std::vector<std::uint32_t> iota_order(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

}  // namespace

TEST(Assembly, SnakeOnSevenBySeven) {
  auto a = site(R"({"assembly":[{"boxes":[{"index":1,"boxIp":"10.0.0.5","boxPort":0,
      "ports":[{"port":1,"tileStart":0,"tileCount":49,"direction":"snake","universe":0}]}]}]})");
  auto w = check_assembly(a, 7, 7);
  // All 49 tiles fit the default of 170 per universe, so there is a single range.
  EXPECT_EQ(w.ranges, (std::vector<Range>{{0, 48, 0, 0}}));
  // The document gives boxPort 0, which must come out as 6000.
  EXPECT_EQ(w.targets, (std::vector<assembly::UniverseTarget>{{0, "10.0.0.5:6000"}}));
  ASSERT_EQ(w.tile_order.size(), 49u);
  for (std::uint32_t c = 0; c < 7; ++c) {
    EXPECT_EQ(w.tile_order[c], c);
    // The second row runs backwards: offset 7 + c maps to 7 + (6 - c) = 13 - c.
    EXPECT_EQ(w.tile_order[7 + c], 13 - c);
    EXPECT_EQ(w.tile_order[14 + c], 14 + c);
  }
}

// Tile orders of each direction on a small grid; every result must be a
// permutation of the grid.
TEST(Assembly, DirectionsGiveTileOrder) {
  struct Case {
    const char* direction;
    std::uint32_t w, h;
    std::vector<std::uint32_t> order;
  };
  // "sideways" stands for any unknown direction and must leave the order alone. The column cases
  // use both 3×2 and 2×3, since swapping width and height in the formula would show there: on 2×3,
  // tile 0 is in the second column from the right, walked upwards, so it gets 3 + 2 = 5.
  const Case cases[] = {
      {"forward", 3, 2, {0, 1, 2, 3, 4, 5}},
      {"sideways", 3, 2, {0, 1, 2, 3, 4, 5}},
      {"reverse", 3, 2, {5, 4, 3, 2, 1, 0}},
      {"snake", 3, 2, {0, 1, 2, 5, 4, 3}},
      {"snake-r", 3, 2, {2, 1, 0, 3, 4, 5}},
      {"col-snake-r", 3, 2, {4, 3, 0, 5, 2, 1}},
      {"col-snake-r", 2, 3, {5, 0, 4, 1, 3, 2}},
      {"snake", 4, 3, {0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11}},
  };
  for (const auto& c : cases) {
    assembly::SiteAssembly a;
    // A default box and a default port both carry box number 1, so they belong together without
    // further setup.
    a.boxes.push_back({});
    a.ports.push_back({.direction = c.direction, .tile_start = 0, .tile_count = c.w * c.h});
    auto w = check_assembly(a, c.w, c.h);
    EXPECT_EQ(w.tile_order, c.order) << c.direction << " " << c.w << "x" << c.h;
    // Sorting tests the permutation on its own, which also guards against a slip in the expected
    // lists above.
    auto sorted = w.tile_order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, iota_order(c.w * c.h)) << c.direction;
  }
}

TEST(Assembly, SnakeReordersOnlyWholeRowsWithinItsRun) {
  // 10 tiles on a grid 4 wide: not a multiple of 4, so left as wired.
  auto a = site(R"({"assembly":[{"boxes":[{"index":1}],"ports":[
      {"port":1,"tileStart":0,"tileCount":10,"direction":"snake"},
      {"port":2,"tileStart":10,"tileCount":2,"direction":"reverse"}]}]})");
  auto w = check_assembly(a, 4, 3);
  // The reversed run shows the shift by its start: tile 10 is offset 0 of 2 and becomes 10 + 1 =
  // 11.
  EXPECT_EQ(w.tile_order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10}));
  // The second run snakes within itself, counted from its own first tile.
  auto b = site(R"({"assembly":[{"boxes":[{"index":1}],"ports":[
      {"port":1,"tileStart":0,"tileCount":4},
      {"port":2,"tileStart":4,"tileCount":8,"direction":"snake"}]}]})");
  EXPECT_EQ(check_assembly(b, 4, 3).tile_order,
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 11, 10, 9, 8}));
}

TEST(Assembly, ColumnSnakeOverPartOfTheGridIsRefused) {
  // Two rows of a 3 x 4 grid: the column order would reach tiles of the other run.
  auto a = site(R"({"assembly":[{"boxes":[{"index":1}],"ports":[
      {"port":1,"tileStart":0,"tileCount":6,"direction":"col-snake-r"},
      {"port":2,"tileStart":6,"tileCount":6}]}]})");
  // Offset 0 lies two columns from the right, so with height 4 it maps to 2 * 4 = 8, past the 6
  // tiles of the run.
  EXPECT_EQ(check_error(a, 3, 4),
            "接线方向 col-snake-r 排不进第 0～5 格这一段：按 3×4 格阵换算会排到段外（col-snake-r 需要整块格阵）");
}

TEST(Assembly, UniverseChunksTargetsAndStepUniverses) {
  // Box 2 comes first by index; box 1 has 4 tiles per universe.
  auto a = site(R"({"assembly":[{"boxes":[
      {"index":2,"ip":"10.0.0.2","port":7000,"ports":[{"boxIndex":2,"port":1,"tileStart":10,"tileCount":5}]},
      {"index":1,"ip":"10.0.0.1","maxTilesPerPort":4,"ports":[{"port":2,"tileStart":0,"tileCount":10}]}]}]})");
  // The 10 tiles of box 1 take universes 0 to 2 in fours, and box 2 carries on at 3 although it is
  // listed first.
  auto w = check_assembly(a, 5, 3);
  EXPECT_EQ(w.ranges, (std::vector<Range>{{0, 3, 0, 0}, {4, 7, 1, 1}, {8, 9, 2, 2}, {10, 14, 3, 3}}));
  EXPECT_EQ(w.targets, (std::vector<assembly::UniverseTarget>{
                           {0, "10.0.0.1:6000"}, {1, "10.0.0.1:6000"}, {2, "10.0.0.1:6000"}, {3, "10.0.0.2:7000"}}));

  // A return box gives the base of the first step universe; later chunks
  // fall back to stepUniverseBase + k, else to their light universe.
  const char* doc = R"({"assembly":[{"boxes":[
      {"index":1,"maxTilesPerPort":5,"universeBase":3,"ports":[{"port":1,"tileStart":0,"tileCount":10}]},
      {"index":9,"role":"rx","universeBase":10}]}]%s})";
  // The `%s` in the document leaves room for an optional top-level key after the assembly list;
  // the first round fills it with nothing.
  char buf[512];
  std::snprintf(buf, sizeof buf, doc, "");
  // Chunk 0 takes the return box's 10 + 0. Chunk 1 has neither a second return box nor a site-wide
  // base, so it keeps its light universe 4.
  EXPECT_EQ(check_assembly(site(buf), 10, 1).ranges, (std::vector<Range>{{0, 4, 10, 3}, {5, 9, 4, 4}}));
  std::snprintf(buf, sizeof buf, doc, R"(,"stepUniverseBase":20)");
  // The return box still decides chunk 0, while chunk 1 now gets 1 + 20 = 21.
  EXPECT_EQ(check_assembly(site(buf), 10, 1).ranges, (std::vector<Range>{{0, 4, 10, 3}, {5, 9, 21, 4}}));
}

TEST(Assembly, Failures) {
  struct Case {
    const char* doc;
    std::uint32_t w, h;
    const char* message;
  };
  // An empty box `{}` has index 1 and matches ports that name no box. In the two overflow cases
  // with 2 tiles per universe, the first chunk still lands on 255 and the second, on 256, is
  // refused. Documents with several possible errors also pin the order of the checks.
  const Case cases[] = {
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":4}]}]})", 0, 4, "格阵尺寸为 0"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":4}]}]})", 4, 0, "格阵尺寸为 0"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":4}]}]})", 513, 1, "格阵 513×1 太大：每边最多 512 格"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":4}]}]})", 70000, 70000, "格阵 70000×70000 太大：每边最多 512 格"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":0}]}]})", 2, 2, "现场装配里的接线格数都是 0"},
      {R"({"assembly":[{"boxes":[{}]}]})", 2, 2, "现场装配里的接线格数都是 0"},
      {R"({"assembly":[{"boxes":[{"role":"rx"}],"ports":[{"tileCount":4}]}]})", 2, 2, "现场装配里没有可用的接线"},
      {R"({"assembly":[{"boxes":[{"index":1}],"ports":[{"boxIndex":3,"tileCount":4}]}]})", 2, 2,
       "现场装配里没有可用的接线"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"port":1,"tileCount":4},{"port":2,"tileCount":4}]}]})", 4, 2,
       "接线未连续覆盖：第 0 格应为起点 4（前面存在遗漏或重叠）"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"port":1,"tileStart":1,"tileCount":4}]}]})", 4, 2,
       "接线未连续覆盖：第 1 格应为起点 0（前面存在遗漏或重叠）"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":100}]}]})", 10, 11, "接线未覆盖全部格子：已覆盖 100 / 110"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":9}]}]})", 4, 2, "接线超出格阵范围：已排到第 9 格，格阵只有 8 格"},
      {R"({"assembly":[{"boxes":[{"index":1,"universeBase":0,"ports":[{"boxIndex":1,"tileCount":4}]},
           {"index":2,"universeBase":0,"ports":[{"boxIndex":2,"tileStart":4,"tileCount":4}]}]}]})",
       4, 2, "universe 0 被多个盒子/多路重复使用：多盒必须错开 universe（可留空自动接续）"},
      {R"({"assembly":[{"boxes":[{"universeBase":255,"maxTilesPerPort":2}],"ports":[{"tileCount":4}]}]})", 4, 1,
       "universe 超出 255 上限，请减少分区或调整起始 universe"},
      {R"({"assembly":[{"boxes":[{}],"ports":[{"tileCount":4,"universe":4294967295}]}]})", 4, 1,
       "universe 超出 255 上限，请减少分区或调整起始 universe"},
      {R"({"stepUniverseBase":255,"assembly":[{"boxes":[{"maxTilesPerPort":2}],"ports":[{"tileCount":4}]}]})", 4, 1,
       "踩踏 universe 超出 255，请调小踩踏域起点"},
  };
  // Each document must parse to a usable assembly, so the message compared can only come from
  // check_assembly.
  for (const auto& c : cases) EXPECT_EQ(check_error(site(c.doc), c.w, c.h), c.message) << c.doc;

  // Built directly because parse_assembly returns nullopt for an assembly without boxes.
  assembly::SiteAssembly none;
  EXPECT_EQ(check_error(none, 2, 2), "现场装配为空：没有配置任何盒子");
}

TEST(Assembly, TwoLightBoxesNumberOn) {
  auto a = site(R"({"assembly":[{"boxes":[{"index":1,"maxTilesPerPort":3},{"index":2,"ip":"10.0.0.9"}],
      "ports":[{"boxIndex":1,"tileCount":6},{"boxIndex":2,"tileStart":6,"tileCount":2}]}]})");
  auto w = check_assembly(a, 4, 2);
  // Box 1 needs two universes for 6 tiles at 3 each, so box 2, which sets no base, starts at 2.
  EXPECT_EQ(w.ranges, (std::vector<Range>{{0, 2, 0, 0}, {3, 5, 1, 1}, {6, 7, 2, 2}}));
  EXPECT_EQ(w.targets.back(), (assembly::UniverseTarget{2, "10.0.0.9:6000"}));
}

TEST(Assembly, ParseDefaultsAndDuplicates) {
  auto a = site(R"({"channelBase":0,"stepChannelBase":999,"stepUniverseBase":300,"assembly":[
      {"boxes":[{"index":2,"boxIp":5,"ip":"10.1.1.1","boxPort":-1,
                 "ports":[{"port":1,"tileCount":3},{"port":1,"tileCount":9}]},
                7],
       "ports":[{"boxIndex":1,"port":1,"tileCount":4,"direction":"reverse"}]},
      {"boxes":[{"name":"B","port":6010,"maxTilesPerPort":2.5,"universeBase":"3"}]}]})");
  // The bare 7 in the list counts as a box too.
  ASSERT_EQ(a.boxes.size(), 3u);
  EXPECT_EQ(a.boxes[0].ip, "127.0.0.1");  // boxIp present but not text: ip not consulted
  // The boxPort of -1 is not a whole number from 0 upwards, so the default applies.
  EXPECT_EQ(a.boxes[0].port, 6000u);
  EXPECT_EQ(a.boxes[0].index, 2u);
  // The box read from the bare 7 must equal one made purely of defaults.
  EXPECT_EQ(a.boxes[1], (assembly::AssemblyBox{.ip = "127.0.0.1", .role = "tx"}));
  EXPECT_EQ(a.boxes[2].name, "B");
  EXPECT_EQ(a.boxes[2].port, 6010u);
  // A fractional limit such as 2.5 is ignored, not rounded.
  EXPECT_EQ(a.boxes[2].max_tiles_per_port, 170u);
  // The base was given as the text "3", which is not converted to a number.
  EXPECT_FALSE(a.boxes[2].universe_base);
  // The entry's own port comes first; the box's ports belong to box 1 and
  // repeat (1, 1), so they are dropped.
  ASSERT_EQ(a.ports.size(), 1u);
  EXPECT_EQ(a.ports[0].tile_count, 4u);
  EXPECT_EQ(a.ports[0].direction, "reverse");
  // 0 is raised to the lowest channel, and 999 below is lowered to the highest.
  EXPECT_EQ(a.channel_base, 1);
  EXPECT_EQ(a.step_channel_base, 255);
  EXPECT_EQ(a.step_universe_base, std::optional<std::uint8_t>(255));

  // Covers a missing list, an empty one, a value that is no list, ports without any box, entries
  // without a usable box, and a document that is not an object.
  for (const char* doc : {R"({})", R"({"assembly":[]})", R"({"assembly":{}})", R"({"assembly":[{"ports":[{}]}]})",
                          R"({"assembly":[{"boxes":[]}, 3]})", R"([1])"})
    EXPECT_FALSE(parse_assembly(json::parse(doc))) << doc;
}
