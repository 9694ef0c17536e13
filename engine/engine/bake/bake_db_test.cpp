/*
 * Checks the level bake and the steps around it against exact expected values. Most tests write a
 * small scene as JSON, pass it through compile::read_flash_state and hand the model to bake_level
 * with a BakeContext, which supplies capabilities, sounds and assets. The result holds three
 * images per frame, for colours, object slots and part indexes, and the tests read single cells
 * out of them. Later tests cover stored parameter and exit texts, then the joining of baked levels
 * with their canvas rows. The last group stores a whole project in a temporary database and bakes
 * it from there.
 */
#include "engine/engine/bake/bake_db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/error.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::bake_db {
namespace {

using nlohmann::json;

// Sets no colour of its own, so the painted colour follows from the element's capability; the
// default "s" comes out green.
json obj(const std::string& id, double x, double y, const std::string& element = "s") {
  return json{{"id", id}, {"x", x}, {"y", y}, {"ref", {{"kind", "element"}, {"id", element}}}};
}

// Without an "easing" field the objects hold still until the next keyframe, so tests that want
// motion add one.
json key(std::uint32_t frame, json objects) { return json{{"frame", frame}, {"objects", std::move(objects)}}; }

// One visible object layer holding the keyframes.
compile::FlashState one_layer(std::uint32_t total, json keyframes, json instance_meta = nullptr) {
  // The track finds its layer through the id "L"; the two must stay equal or the objects belong to
  // no drawn layer.
  json doc{{"totalFrames", total},
           {"layers", json::array({{{"id", "L"}, {"name", "l"}}})},
           {"tracks", json::array({{{"layerId", "L"}, {"keyframes", std::move(keyframes)}}})},
           {"instanceMeta", std::move(instance_meta)}};
  // Going through text makes each scene pass the real reader, so defaults for absent fields are
  // the reader's and not the test's.
  return compile::read_flash_state(doc.dump());
}

// In the bakes below ELIMINATE paints blue, TRAP red and SAFE green. An element id absent from
// this map also paints green but gets no slot, so colour alone does not tell the two apart.
BakeContext caps() {
  BakeContext c;
  c.element_caps = {{"e", "ELIMINATE"}, {"t", "TRAP"}, {"s", "SAFE"}};
  return c;
}

// Frames are stored row by row, three bytes a cell: at width 4, cell (2, 1) starts at byte (1 * 4
// + 2) * 3 = 18. Only the frame number is checked, so x and y must lie on the grid.
Rgb px(const BakedLevel& b, std::size_t f, int width, int x, int y) {
  const auto& fr = b.frames.at(f);
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  return Rgb{fr[at], fr[at + 1], fr[at + 2]};
}

// One byte per cell, 0 where no indexed object stands. The at() call stops at the end of the image
// only; an x beyond the width would read from the next row.
std::uint8_t idx(const std::vector<artifact::ByteList>& frames, std::size_t f, int width, int x, int y) {
  return frames.at(f).at(static_cast<std::size_t>(y) * width + x);
}

// Each case paints its object over a white one. If alpha mixed with the colour below, half alpha
// would leave the red channel at 255 instead of 128.
TEST(BakeLevel, CellColoursAndAlphaPainting) {
  struct Case {
    const char* what;
    json object;  // placed at cell (0, 0) over a white cell
    Rgb want;
  };
  // Builds the object at the origin, then lays the case's fields over it, so a case can replace
  // any default.
  auto at0 = [](json extra, const std::string& element = "s") {
    json o = obj("z", 0, 0, element);
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  };
  // Half alpha scales towards black and rounds halves up: 255 gives 127.5 and so 128, 128 gives
  // 64, 1 gives 0.5 and so 1. An object's colour may be an array or comma-separated text, but
  // "#FF0000" is not read here and the element decides instead.
  const std::vector<Case> cases = {
      {"half alpha darkens and ignores what lay below", at0({{"rgb", {255, 128, 1}}, {"alpha", 0.5}}), {128, 64, 1}},
      {"alpha 0 paints black", at0({{"rgb", {9, 9, 9}}, {"alpha", 0}}), {0, 0, 0}},
      {"alpha above 1 counts as 1", at0({{"rgb", {9, 8, 7}}, {"alpha", 3}}), {9, 8, 7}},
      {"functional index 7", at0({{"functionalIndex", 7}}), {0, 255, 0}},
      {"functional index -3", at0({{"functionalIndex", -3}}), {0, 0, 255}},
      {"functional index 1", at0({{"functionalIndex", 1}}), {255, 0, 0}},
      {"colour wins over index", at0({{"rgb", "10,20,30"}, {"functionalIndex", 1}}), {10, 20, 30}},
      {"eliminate element", at0(json::object(), "e"), {0, 0, 255}},
      {"trap element", at0(json::object(), "t"), {255, 0, 0}},
      {"element without capability", at0(json::object(), "nope"), {0, 255, 0}},
      {"unreadable colour falls to the element", at0({{"rgb", "#FF0000"}}, "t"), {255, 0, 0}},
  };
  for (const auto& c : cases) {
    json white = obj("a", 0, 0);
    white["rgb"] = {255, 255, 255};
    // The order in the array is the painting order, so the white object has to come first.
    auto model = one_layer(1, json::array({key(0, json::array({white, c.object}))}));
    auto b = bake_level(model, caps(), "L1", "一", 2, 1);
    EXPECT_EQ(px(b, 0, 2, 0, 0), c.want) << c.what;
    // The neighbouring cell must stay black, which shows that an element object covers one cell
    // only.
    EXPECT_EQ(px(b, 0, 2, 1, 0), (Rgb{0, 0, 0})) << c.what;
  }
}

// An object stands on the nearest cell, halves away from zero, held to 32
// bits: as std::round would have it, over awkward and random values.
TEST(BakeLevel, CellOfRoundsLikeRound) {
  // NaN goes to 0 first because clamp would pass it on. Clamping comes before the cast, as casting
  // a double outside the target's range is undefined. For example 2147483647.5 rounds to
  // 2147483648 and is held to 2147483647.
  const auto want = [](double z) -> std::int64_t {
    if (std::isnan(z)) return 0;
    return static_cast<std::int64_t>(std::clamp(std::round(z), -2147483648.0, 2147483647.0));
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.49999999999999994 catches rounding written as floor(z + 0.5): that sum is already 1.0 in
  // double arithmetic, while std::round gives 0.
  std::vector<double> zs = {0.5, -0.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994, 2147483647.4,
                            2147483647.5, -2147483647.5, -2147483648.0, -2147483648.5, 2147483648.0, 1e300,
                            -1e300, inf, -inf, std::nan(""), -0.0};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const double z = std::uniform_real_distribution<double>(-1e4, 1e4)(rng);
    // Odd turns keep the raw value, even turns move it onto an exact half: 3.2 becomes 3.5 and
    // -3.2 becomes -3.5. Plain random values would hardly ever hit a half.
    zs.push_back(i % 2 ? z : std::floor(z) + 0.5);
  }
  const BakeContext ctx = caps();
  for (double z : zs) {
    compile::SceneObject o;
    o.id = "o";
    o.x = z;
    // The negated value on y tests each number with both signs in one call.
    o.y = -z;
    // Calling resolve_colour directly leaves the grid out of it; bake_level would drop nearly all
    // of these cells.
    const auto cells = resolve_colour(o, ctx);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].x, want(z)) << z;
    EXPECT_EQ(cells[0].y, want(-z)) << z;
  }
}

// Slots go to object ids in sorted order, not in the order of the scene: "b" is listed before "a"
// yet gets slot 2. The id is what counts, so the same "a" on two layers is one object.
TEST(BakeLevel, SlotsIndexesAndObjects) {
  BakeContext ctx = caps();
  // Sounds are keyed by element id, so "b" picks this one up through its element "t".
  ctx.element_sounds["t"] = ElementSound{"snd", 0.5f};
  json l1 = json::array({key(0, json::array({obj("b", 0, 0, "t"), obj("a", 1, 0, "e"), obj("x", 2, 0, "nope")})),
                         key(5, json::array({obj("late", 3, 0, "e")}))});
  json l2 = json::array({key(0, json::array({obj("a", 0, 1, "e")}))});
  // The hidden layer H has an object at (3, 1), a cell nothing else touches, so any colour there
  // would betray it.
  json doc{{"totalFrames", 8},
           {"layers", json::array({{{"id", "L1"}}, {{"id", "L2"}}, {{"id", "H"}, {"visible", false}}})},
           {"tracks", json::array({{{"layerId", "L1"}, {"keyframes", l1}},
                                   {{"layerId", "L2"}, {"keyframes", l2}},
                                   {{"layerId", "H"}, {"keyframes", json::array({key(0, json::array({obj("h", 3, 1, "e")}))})}}})}};
  auto b = bake_level(compile::read_flash_state(doc.dump()), ctx, "id", "n", 4, 2);
  ASSERT_EQ(b.frames.size(), 8u);
  ASSERT_EQ(b.objects.size(), 2u);  // a, b; x has no capability, late no state at 0, h hidden
  // "a" has no sound entry, so its sound is empty and its gain 1.
  EXPECT_EQ(b.objects[0], (artifact::ArtifactObject{1, "ELIMINATE", 100, std::nullopt, 1.0f, 1}));
  EXPECT_EQ(b.objects[1], (artifact::ArtifactObject{2, "TRAP", -50, "snd", 0.5f, 1}));
  EXPECT_EQ(idx(b.object_index_frames, 0, 4, 1, 0), 1);  // a on layer 1
  EXPECT_EQ(idx(b.object_index_frames, 0, 4, 0, 1), 1);  // a on layer 2 shares its slot
  EXPECT_EQ(idx(b.object_index_frames, 0, 4, 0, 0), 2);
  EXPECT_EQ(idx(b.object_index_frames, 0, 4, 2, 0), 0);
  EXPECT_EQ(px(b, 0, 4, 2, 0), (Rgb{0, 255, 0}));
  EXPECT_EQ(idx(b.object_index_frames, 6, 4, 3, 0), 0);  // painted but not indexed
  EXPECT_EQ(px(b, 6, 4, 3, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(px(b, 0, 4, 3, 1), (Rgb{0, 0, 0}));  // hidden layer
  EXPECT_TRUE(b.warnings.empty());
}

TEST(BakeLevel, SlotLimitWarnsOnce) {
  json objects = json::array();
  // The ids are padded to three digits so that sorted order equals numeric order and object i
  // should get slot i + 1. Twenty to a row, o253 lands at x = 253 % 20 = 13, y = 253 / 20 = 12.
  for (int i = 0; i < 300; ++i) objects.push_back(obj(fmt::format("o{:03}", i), i % 20, i / 20, "s"));
  auto b = bake_level(one_layer(2, json::array({key(0, objects)})), caps(), "id", "n", 20, 20);
  // Slots have to fit a byte in which 0 means no object. The 46 objects beyond the limit still
  // paint their colour, and together they give a single warning, not one per object or frame.
  ASSERT_EQ(b.objects.size(), 254u);
  EXPECT_EQ(b.objects.front().slot, 1);
  EXPECT_EQ(b.objects.back().slot, 254);
  EXPECT_EQ(b.warnings, std::vector<std::string>{"对象超过 254 个，超出部分不进索引（运行时踩不到）"});
  EXPECT_EQ(idx(b.object_index_frames, 1, 20, 13, 12), 254);  // o253
  EXPECT_EQ(idx(b.object_index_frames, 1, 20, 14, 12), 0);    // o254
  EXPECT_EQ(px(b, 1, 20, 14, 12), (Rgb{0, 255, 0}));
}

// Three ways for a layer to give no picture: it is an audio layer, it is hidden, or its track has
// no keyframes. The total of 0 frames is also covered and still yields one frame.
TEST(BakeLevel, NothingDrawable) {
  json doc{{"totalFrames", 0},
           {"layers", json::array({{{"id", "A"}, {"kind", "audio"}}, {{"id", "H"}, {"visible", false}}, {{"id", "E"}}})},
           {"tracks", json::array({{{"layerId", "A"},
                                    {"keyframes", json::array({{{"frame", 0}, {"sound", {{"resourceId", "r"}}}}})}},
                                   {{"layerId", "H"}, {"keyframes", json::array({key(0, json::array({obj("h", 0, 0)}))})}},
                                   {{"layerId", "E"}, {"keyframes", json::array()}}})}};
  auto b = bake_level(compile::read_flash_state(doc.dump()), caps(), "id", "第一关", 2, 2);
  ASSERT_EQ(b.frames.size(), 1u);
  // A 2 by 2 grid takes 4 * 3 = 12 colour bytes and 4 bytes in each index image.
  EXPECT_EQ(b.frames[0], artifact::ByteList(12, 0));
  EXPECT_EQ(b.object_index_frames, std::vector<artifact::ByteList>{artifact::ByteList(4, 0)});
  EXPECT_EQ(b.part_index_frames, std::vector<artifact::ByteList>{artifact::ByteList(4, 0)});
  EXPECT_TRUE(b.objects.empty());
  EXPECT_EQ(b.warnings, std::vector<std::string>{"第一关：没有可绘制图层（frames 全黑）"});
  ASSERT_EQ(b.sounds.size(), 1u);
  // Sound survives although nothing is drawn. The cue names only a resource, so its offset falls
  // to 0 and its gain to 1.
  EXPECT_EQ(b.sounds[0], (artifact::ArtifactSound{0, 0, "r", 0, 1.0f}));
}

TEST(BakeLevel, GridAndLengthAreBounded) {
  auto model = one_layer(1, json::array({key(0, json::array({obj("a", 0, 0)}))}));
  // Each pair breaks one side only, just outside the accepted range of 1 to 512, except the
  // negative width.
  for (auto [w, h] : {std::pair{0, 1}, {1, 0}, {-1, 5}, {513, 1}, {1, 513}}) {
    EXPECT_THROW(bake_level(model, caps(), "id", "n", w, h), Error) << w << "x" << h;
  }
  EXPECT_NO_THROW(bake_level(model, caps(), "id", "n", 512, 1));
  // One frame over the limit, baked below on a 1 by 1 grid so that only the length can be the
  // cause of the error.
  model.total_frames = compile::kMaxLevelFrames + 1;
  try {
    bake_level(model, caps(), "id", "长关", 1, 1);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The text must carry the level's name, so that someone baking many levels can tell which one
    // is too long.
    EXPECT_NE(e.message().find("长关"), std::string::npos);
  }
}

// The object goes from keyframe 0 to keyframe 4, so frame 2 is t = 0.5. Over four cells easeIn has
// then covered a quarter of the way and stands on x 1, easeOut three quarters and stands on x 3.
// With a path the object passes through the listed point (2, 2) at that time.
TEST(BakeLevel, EasingPathsAndOutside) {
  struct Case {
    const char* what;
    json from, to;
    json key_extra;
    std::uint32_t frame;
    int want_x, want_y;
  };
  auto o = [](double x, double y) { return obj("m", x, y); };
  json pathed = o(0, 0);
  pathed["path"] = json::array({{{"x", 2}, {"y", 2}}});
  const std::vector<Case> cases = {
      {"hold without easing", o(0, 0), o(4, 0), json::object(), 2, 0, 0},
      {"linear at t=0.5", o(0, 0), o(4, 0), {{"easing", "linear"}}, 2, 2, 0},
      {"easeIn at t=0.5", o(0, 0), o(4, 0), {{"easing", "easeIn"}}, 2, 1, 0},
      {"easeOut at t=0.5", o(0, 0), o(4, 0), {{"easing", "easeOut"}}, 2, 3, 0},
      {"easeInOut at t=0.5", o(0, 0), o(4, 0), {{"easing", "easeInOut"}}, 2, 2, 0},
      {"path turn passes its point", pathed, o(4, 0), {{"easing", "linear"}}, 2, 2, 2},
      {"end keyframe", o(0, 0), o(4, 0), {{"easing", "linear"}}, 4, 4, 0},
  };
  for (const auto& c : cases) {
    json k0 = key(0, json::array({c.from}));
    // The easing is put on the first keyframe because the keyframe that starts a stretch governs
    // the motion to the next.
    for (auto& [k, v] : c.key_extra.items()) k0[k] = v;
    auto b = bake_level(one_layer(5, json::array({k0, key(4, json::array({c.to}))})), caps(), "id", "n", 5, 5);
    int lit = 0;
    // The whole grid is searched, not just the wanted cell, so a trail or a second copy of the
    // object is noticed. The count after the loop catches the opposite, a frame with nothing lit.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        if (px(b, c.frame, 5, x, y) != Rgb{0, 0, 0}) {
          ++lit;
          EXPECT_EQ(x, c.want_x) << c.what;
          EXPECT_EQ(y, c.want_y) << c.what;
        }
    EXPECT_EQ(lit, 1) << c.what;
  }
  // Off the grid and absurd positions paint nothing and do not fail.
  auto b = bake_level(one_layer(1, json::array({key(0, json::array({o(-1, 0), o(5, 0), o(1e300, -1e300)}))})),
                      caps(), "id", "n", 5, 5);
  // The frame has 5 * 5 * 3 = 75 bytes. Without a bounds check on x, the object at (5, 0) would
  // fall on cell index 5, which is the start of the next row.
  EXPECT_EQ(b.frames[0], artifact::ByteList(75, 0));
}

// Parts turn and scale about the centre of the asset, here cell (1, 1) of 3 by 3. Part (2, 0) lies
// at (1, -1) from it; a turn of 90 degrees takes that to (1, 1), so with the object at (5, 5) it
// lands on (7, 7). With scaleX 2 the offset becomes (2, -1) and the cell (8, 5).
TEST(BakeLevel, CompositeRotationScaleAndParameters) {
  BakeContext ctx = caps();
  compile::Asset a;
  a.id = "A";
  a.w = 3;
  a.h = 3;
  a.parts = {compile::SymbolPart{"e", 2, 0}};
  compile::SymbolPart p2{"s", 0, 2};
  p2.param_key = "c";
  // This is the part's own value for its parameter; it paints green unless the instance metadata
  // gives the object another value for "c".
  p2.param_values = std::map<std::string, json>{{"c", "#00FF00"}};
  a.parts.push_back(p2);
  ctx.assets["A"] = a;
  struct Case {
    const char* what;
    json extra;
    json meta;
    std::pair<int, int> part0, part1;
    Rgb colour1;
  };
  // A part parameter accepts hex text, even with a doubled "#", unlike the object's rgb field in
  // the colour test. The number 0 given as a parameter paints blue.
  const std::vector<Case> cases = {
      {"no transform", json::object(), nullptr, {7, 5}, {5, 7}, {0, 255, 0}},
      {"rotation 90", {{"rotation", 90}}, nullptr, {7, 7}, {5, 5}, {0, 255, 0}},
      {"scaleX 2", {{"scaleX", 2}}, nullptr, {8, 5}, {4, 7}, {0, 255, 0}},
      {"object parameter wins", json::object(), {{"z", {{"paramValues", {{"c", 0}}}}}}, {7, 5}, {5, 7}, {0, 0, 255}},
      {"hex text with two #", json::object(), {{"z", {{"paramValues", {{"c", "##ff0000"}}}}}}, {7, 5}, {5, 7},
       {255, 0, 0}},
  };
  for (const auto& c : cases) {
    json o{{"id", "z"}, {"x", 5}, {"y", 5}, {"ref", {{"kind", "asset"}, {"id", "A"}}}};
    for (auto& [k, v] : c.extra.items()) o[k] = v;
    auto model = one_layer(1, json::array({key(0, json::array({o}))}), c.meta);
    // A fresh copy for each case keeps the metadata of one case from reaching the next, since all
    // of them use the object id "z".
    BakeContext with_meta = ctx;
    // The metadata has to be read into the context before the bake for the parameter cases to show
    // their colour.
    read_instance_meta(with_meta, model.instance_meta);
    auto b = bake_level(model, with_meta, "id", "n", 10, 10);
    EXPECT_EQ(px(b, 0, 10, c.part0.first, c.part0.second), (Rgb{0, 0, 255})) << c.what;
    EXPECT_EQ(px(b, 0, 10, c.part1.first, c.part1.second), c.colour1) << c.what;
    ASSERT_EQ(b.objects.size(), 1u) << c.what;
    // The composite's capability comes from its first part, "e"; the second part is SAFE.
    EXPECT_EQ(b.objects[0].cap, "ELIMINATE") << c.what;
    EXPECT_EQ(b.objects[0].part_count, 2) << c.what;
    EXPECT_EQ(idx(b.object_index_frames, 0, 10, c.part1.first, c.part1.second), 1) << c.what;
    EXPECT_EQ(idx(b.part_index_frames, 0, 10, c.part1.first, c.part1.second), 1) << c.what;
    // Empty cells hold part index 0 too, so a part index means something only where the object
    // index is not 0.
    EXPECT_EQ(idx(b.part_index_frames, 0, 10, c.part0.first, c.part0.second), 0) << c.what;
  }
  // Instance meta names the asset over the ref; a missing asset paints nothing.
  json o{{"id", "z"}, {"x", 5}, {"y", 5}, {"ref", {{"kind", "asset"}, {"id", "gone"}}}};
  auto none = bake_level(one_layer(1, json::array({key(0, json::array({o}))})), ctx, "id", "n", 10, 10);
  EXPECT_EQ(none.frames[0], artifact::ByteList(300, 0));
  EXPECT_TRUE(none.objects.empty());
  // This changes the shared ctx, so the bake with the missing asset has to come before it. The
  // scene itself is the same in both bakes.
  read_instance_meta(ctx, json{{"z", {{"assetId", "A"}}}});
  auto meta = bake_level(one_layer(1, json::array({key(0, json::array({o}))})), ctx, "id", "n", 10, 10);
  EXPECT_EQ(px(meta, 0, 10, 7, 5), (Rgb{0, 0, 255}));
}

// Guards against part offsets kept from an earlier frame. The part sits at (1, -1) from the
// centre, which 90 degrees turns into (1, 1) and 180 into (-1, 1), giving the cells (7, 5), (7, 7)
// and (5, 7).
TEST(BakeLevel, RotatingCompositeAcrossFrames) {
  BakeContext ctx = caps();
  compile::Asset a;
  a.id = "A";
  a.w = 3;
  a.h = 3;
  a.parts = {compile::SymbolPart{"e", 2, 0}};
  ctx.assets["A"] = a;
  json o0{{"id", "z"}, {"x", 5}, {"y", 5}, {"rotation", 0}, {"ref", {{"kind", "asset"}, {"id", "A"}}}};
  json o1 = o0;
  o1["rotation"] = 180;
  json k0 = key(0, json::array({o0}));
  k0["easing"] = "linear";
  auto b = bake_level(one_layer(3, json::array({k0, key(2, json::array({o1}))})), ctx, "id", "n", 10, 10);
  EXPECT_EQ(px(b, 0, 10, 7, 5), (Rgb{0, 0, 255}));
  EXPECT_EQ(px(b, 1, 10, 7, 7), (Rgb{0, 0, 255}));  // 90 degrees halfway
  EXPECT_EQ(px(b, 2, 10, 5, 7), (Rgb{0, 0, 255}));
}

// Cues come out in frame order, and each lasts until the frame before the next keyframe, whether
// or not that one has a sound. So " x " ends at 11 because of the silent keyframe 12, and "c" ends
// at 24 because of the blank one at 25. Of two keyframes on frame 20 the later listed wins. The
// resource id is not trimmed, and a hidden audio layer gives no cue.
TEST(BakeLevel, SoundCues) {
  auto snd = [](std::uint32_t f, const char* r) {
    return json{{"frame", f}, {"sound", {{"resourceId", r}, {"offsetMs", 7}, {"gain", 0.25}}}};
  };
  json doc{{"totalFrames", 30},
           {"layers", json::array({{{"id", "A"}, {"kind", "audio"}}, {{"id", "B"}, {"kind", "audio"}, {"visible", false}}})},
           {"tracks", json::array({{{"layerId", "A"},
                                    {"keyframes", json::array({snd(11, " x "), snd(10, "a"), {{"frame", 12}},
                                                                snd(20, "b"), snd(20, "c"), snd(25, "  ")})}},
                                   {{"layerId", "B"}, {"keyframes", json::array({snd(0, "hidden")})}}})}};
  auto b = bake_level(compile::read_flash_state(doc.dump()), caps(), "id", "n", 1, 1);
  const std::vector<artifact::ArtifactSound> want = {
      {10, 10, "a", 7, 0.25f}, {11, 11, " x ", 7, 0.25f}, {20, 24, "c", 7, 0.25f}};
  EXPECT_EQ(b.sounds, want);
}

// Numbers lose their fraction and are held to 0 through 99, so 2.9 gives 2 and -4 gives 0. Missing
// text, unreadable text, a value that is not an object and a number written as a string all fall
// back to 3.
TEST(BakeParams, MaxLives) {
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {std::nullopt, 3},          {"{\"maxLives\":250}", 99}, {"{\"maxLives\":-4}", 0},
      {"{\"maxLives\":2.9}", 2},  {"{\"maxLives\":\"5\"}", 3}, {"not json", 3},
      {"[1]", 3},                 {"{\"maxLives\":0}", 0},     {"{\"maxLives\":1e300}", 99},
      {"{}", 3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(max_lives(text), want) << text.value_or("(none)");
  EXPECT_EQ(parse_params(std::string("{\"a\":1}")), (json{{"a", 1}}));
  // Valid JSON that is not an object counts as no parameters, so callers can look up keys without
  // testing the type.
  EXPECT_EQ(parse_params(std::string("3")), json::object());
}

// Absent and blank text mean no exit configuration, and the ideographic space U+3000 counts as
// blank. An empty object or array is different: it gives a configuration with nothing set.
TEST(BakeExits, StoredTexts) {
  EXPECT_EQ(parse_exit_ext(std::nullopt, "L", "end"), std::nullopt);
  EXPECT_EQ(parse_exit_ext(std::string(" \t\n\u3000"), "L", "end"), std::nullopt);
  EXPECT_EQ(parse_exit_ext(std::string("{}"), "L", "end"), artifact::ExitExt{});
  EXPECT_EQ(parse_exit_ext(std::string(" [] "), "L", "end"), artifact::ExitExt{});
  // An empty reset object still yields a mask, with its third flag on by default. The empty sfx
  // stays an empty string and does not turn into an absent one, and the unknown key screen_event
  // is ignored even with a wrong type.
  auto full = parse_exit_ext(std::string(R"({"reset":{},"sfx":"","screen_event":1,"screenEvent":{"key":"k"}})"),
                             "L", "win");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reset, (artifact::ResetMask{false, false, true}));
  EXPECT_EQ(full->sfx, "");
  EXPECT_EQ(full->screen_event, (artifact::ScreenEvent{"k", std::nullopt}));
  // Covers null, trailing text, a trailing comma, a repeated key, wrong value types, a screenEvent
  // without its key, and a bare number.
  for (const char* bad : {"null", "{} x", "{\"clip\":1,}", "{\"clip\":\"a\",\"clip\":\"b\"}",
                          "{\"reset\":{\"lights\":1}}", "{\"screenEvent\":{\"text\":\"t\"}}", "7"}) {
    try {
      parse_exit_ext(std::string(bad), "第二关", "lose");
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "关卡「第二关」的 lose 出口配置解析失败") << bad;
      // The outer message names only the level and the exit; the position in the text has to
      // survive in the cause, for type errors as well as syntax errors.
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_NE(e.chain_text().find("line 1 column"), std::string::npos) << e.chain_text();
    }
  }
}

// A 1 by 1 level filled by hand, since the assembly step only has to carry these values along and
// needs no real bake.
BakedLevel baked(const std::string& id, const std::string& name) {
  BakedLevel b;
  b.id = id;
  b.name = name;
  b.frames = {{1, 2, 3}};
  b.object_index_frames = {{1}};
  b.part_index_frames = {{0}};
  b.objects = {artifact::ArtifactObject{1, "SAFE", 0, std::nullopt, 1.0f, 1}};
  b.sounds = {artifact::ArtifactSound{0, 1, "r", 0, 1.0f}};
  b.warnings = {"w"};
  return b;
}

TEST(BakeAssembly, JoinsRowsById) {
  store::Canvas t = store::new_canvas("t", "T", "grid", 1, 1, "DIRECT");
  t.level_type = "TRANSITION";
  store::Canvas n = store::new_canvas("n", "N", "grid", 1, 1, "DIRECT");
  // An empty level type counts as NORMAL in the result.
  n.level_type = "";
  n.game_mode = "score";
  // Not valid JSON on purpose: the assembly passes the game parameters on as plain text, while the
  // exit texts are parsed.
  n.game_params = "{bad";
  n.next_level_id = "";
  n.next_ext = "{\"clip\":\"big\"}";
  n.on_lose_ext = "  ";
  store::Canvas lower = store::new_canvas("l", "l", "grid", 1, 1, "DIRECT");
  // The leading space makes this a different type from TRANSITION. It is passed on unchanged and
  // gets no slot, although the level name would suit a transition.
  lower.level_type = " TRANSITION";
  const std::vector<store::Canvas> rows = {t, n, lower};
  // The levels stand in another order than the rows, and "x" has no row, so a join by position
  // would give wrong results. The output follows this order.
  const std::vector<BakedLevel> levels = {baked("n", "N"), baked("t", " 大关转场 "), baked("x", "X"),
                                          baked("l", "转场3")};
  auto out = build_artifact_levels(levels, rows);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].level_type, "NORMAL");
  EXPECT_EQ(out[0].slot, std::nullopt);
  EXPECT_EQ(out[0].game_params, "{bad");
  EXPECT_EQ(out[0].next_level_id, "");
  EXPECT_EQ(out[0].next_ext, (artifact::ExitExt{std::nullopt, "big", std::nullopt, std::nullopt}));
  EXPECT_EQ(out[0].on_lose_ext, std::nullopt);
  EXPECT_EQ(out[0].frames, levels[0].frames);
  EXPECT_EQ(out[0].objects, levels[0].objects);
  EXPECT_EQ(out[0].sounds, levels[0].sounds);
  EXPECT_EQ(out[1].level_type, "TRANSITION");
  // The slot comes from the level's name, whose surrounding spaces do not matter.
  EXPECT_EQ(out[1].slot, "big");
  // A level without a row is kept, with the type NORMAL and no game mode.
  EXPECT_EQ(out[2].level_type, "NORMAL");
  EXPECT_EQ(out[2].game_mode, std::nullopt);
  EXPECT_EQ(out[3].level_type, " TRANSITION");
  EXPECT_EQ(out[3].slot, std::nullopt);
  EXPECT_TRUE(build_artifact_levels(std::vector<BakedLevel>{}, rows).empty());

  // Hands over a temporary copy, so levels stays whole for the failing call below; both ways of
  // passing must give equal results.
  auto moved = build_artifact_levels(std::vector<BakedLevel>(levels), rows);
  EXPECT_EQ(moved, out);

  std::vector<store::Canvas> bad = rows;
  // Row 1 is the canvas "n". One unreadable exit text fails the whole assembly, and the message
  // uses the level's name.
  bad[1].on_win_ext = "{\"sfx\":3}";
  try {
    build_artifact_levels(levels, bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "关卡「N」的 win 出口配置解析失败");
  }
}

// Each test gets a fresh fixture, and with it an empty database in a directory of its own.
class BakeProject : public ::testing::Test {
protected:
  void SetUp() override { db = store::open(dir / "p.db"); }
  // Stores a 3 by 2 canvas. Without frames only the canvas row exists, which stands for a level
  // nobody has drawn yet.
  void level(const std::string& id, const std::string& name, std::int32_t ord, const std::string& type,
             const std::optional<std::string>& frames) {
    store::Canvas c = store::new_canvas(id, name, "grid", 3, 2, "DIRECT");
    c.ord = ord;
    c.level_type = type;
    store::upsert_canvas(*db, c);
    if (frames) store::save_frames(*db, id, *frames);
  }
  // One object at (0, 0), either an element or an asset depending on ref_kind.
  std::string model(const std::string& element, const std::string& ref_kind = "element") {
    json o{{"id", "o"}, {"x", 0}, {"y", 0}, {"ref", {{"kind", ref_kind}, {"id", element}}}};
    json doc{{"totalFrames", 2},
             {"layers", json::array({{{"id", "L"}}})},
             {"tracks", json::array({{{"layerId", "L"}, {"keyframes", json::array({key(0, json::array({o}))})}}})}};
    return doc.dump();
  }
  store::testing::TempDir dir;
  // Declared after dir so that it is destroyed first: the database is let go before the directory
  // object that holds its file.
  store::PoolPtr db;
};

// Levels come out by ord, and "a" goes before "b" at the same ord although it is stored later. A
// level without frames is skipped, and the transition appears only when the second argument is
// true.
TEST_F(BakeProject, OrderSkipsAndTables) {
  store::Element e;
  e.id = "el";
  e.name = "el";
  e.capability_type = "TRAP";
  // The spaces are trimmed during the bake, which reports "s1"; a sound id of spaces alone counts
  // as no sound.
  e.sound_resource_id = " s1 ";
  e.sound_gain = 0.5f;
  store::upsert_element(*db, e);
  store::Element quiet = e;
  quiet.id = "q";
  quiet.name = "q";
  quiet.sound_resource_id = "   ";
  store::upsert_element(*db, quiet);
  store::upsert_asset(*db, "r1", "A", "symbol", 1, 1, R"({"id":"A","w":1,"h":1,"parts":[{"elementId":"el","dx":0,"dy":0}]})", "project");
  // Same id inside the JSON as r1 but another row. Its part is moved by dx 1, so the second cell
  // turns red if this row is used and the first cell if r1 is.
  store::upsert_asset(*db, "r2", "A2", "symbol", 1, 1, R"({"id":"A","w":1,"h":1,"parts":[{"elementId":"q","dx":1,"dy":0}]})", "project");
  // An asset that cannot be read must not stop the bake; unreadable frame data does, as the
  // Failures test shows.
  store::upsert_asset(*db, "r3", "bad", "symbol", 1, 1, "not json", "project");
  level("c", "c", 2, "NORMAL", model("el"));
  level("b", "b", 1, "NORMAL", model("A", "asset"));
  level("a", "a", 1, "NORMAL", model("q"));
  level("t", "t", 0, "TRANSITION", model("el"));
  level("none", "none", 0, "NORMAL", std::nullopt);

  auto out = bake_project(*db, false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[1].id, "b");
  EXPECT_EQ(out[2].id, "c");
  ASSERT_EQ(out[0].objects.size(), 1u);
  EXPECT_EQ(out[0].objects[0].sound_resource_id, std::nullopt);  // only spaces
  EXPECT_EQ(out[2].objects[0].sound_resource_id, "s1");
  EXPECT_EQ(out[2].objects[0].sound_gain, 0.5f);
  // The later asset row with id A is used: its part sits at x 1.
  EXPECT_EQ(out[1].frames[0], (artifact::ByteList{0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Adds only the transition "t"; "none" stays out because it has no frame data.
  EXPECT_EQ(bake_project(*db, true).size(), 4u);

  auto artifact_levels = build_artifact_levels(std::move(out), store::list_canvases(*db));
  EXPECT_EQ(artifact_levels.size(), 3u);
}

// A project whose only level is a transition has something to bake when transitions are included,
// and is an error when they are not.
TEST_F(BakeProject, Failures) {
  level("t", "t", 0, "TRANSITION", model("el"));
  EXPECT_EQ(bake_project(*db, true).size(), 1u);
  try {
    bake_project(*db, false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "工程里没有可烘焙的关卡（没有任何帧数据）");
  }
  // One level with unreadable frames fails the whole call, even though "t" can still be baked.
  level("bad", "bad", 5, "NORMAL", std::string("{not json"));
  try {
    bake_project(*db, true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "关卡 bad 的帧数据解析失败");
    EXPECT_NE(e.cause(), nullptr);
  }
}

}  // namespace
}  // namespace tavik::bake_db
