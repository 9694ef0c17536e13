/*
 * Checks the reading of asset payloads, the payload built for a component, the colour forms and
 * the cells drawn for a placed object. The drawing tests read small JSON assets, place them with
 * object_at and compare what draw_asset returns part by part, in the order of the parts. An asset
 * map goes along so that a part can name another asset. The last test calls AssetShape directly
 * and holds its rounding against a plain reference function.
 */
#include "engine/engine/compile/asset.hpp"

#include "common/error.hpp"
#include "common/json_write.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tavik::compile {
namespace {

using Rgb3 = std::array<std::uint8_t, 3>;

TEST(AssetPayload, ReadingDefaultsAndFailures) {
  Asset a = read_asset("{}");
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(a.w, 0.0);
  EXPECT_TRUE(a.parts.empty());
  EXPECT_FALSE(a.origin_x);
  Asset b = read_asset(R"({"id": "A", "name": "n", "kind": "symbol", "params": [], "originX": null,
      "parts": [{"elementId": "el_trap"}]})");
  ASSERT_EQ(b.parts.size(), 1u);
  EXPECT_EQ(b.parts[0].dx, 0.0);
  EXPECT_FALSE(b.parts[0].rgb);
  EXPECT_FALSE(b.parts[0].param_values);
  EXPECT_FALSE(b.origin_x);
  // A plain number such as dx refuses null, while the optional originX above took null as none.
  EXPECT_THROW(read_asset(R"({"parts": [{"dx": null}]})"), Error);
  EXPECT_THROW(read_asset(R"({"parts": [{"functionalIndex": 1.5}]})"), Error);
  EXPECT_THROW(read_asset(R"({"parts": null})"), Error);
  EXPECT_THROW(read_asset(R"({"id": "a", "id": "b"})"), Error);
  try {
    read_asset(R"({"parts": [3]})");
    FAIL();
  } catch (const Error& e) {
    // Column 12 points at the 3 itself, after the eleven characters that open the object and the
    // array.
    EXPECT_STREQ(e.what(), "invalid type: integer `3`, expected struct SymbolPart at line 1 column 12");
  }
}

TEST(AssetPayload, RoundTripOfCompilerPayload) {
  AssetSpec spec;
  spec.name = "星";
  spec.parts = {{"TRAP", 0, 0}, {"SAFE", 1, 0}, {"ELIMINATE", 0, 1}};
  spec.width = 2;
  spec.height = 2;
  BuiltinIds ids{"el_builtin_eliminate", "el_builtin_trap", "el_builtin_safe"};
  std::string text = tavik::json::dump(component_payload(spec, ids));
  // Pins the exact bytes: keys in byte order, and each part carrying its nulls and empty
  // paramValues. The origin 0.5 is the midpoint of columns 0 and 1 in a component two cells wide.
  EXPECT_EQ(text,
            R"({"h":2,"id":"A_mdu661f","kind":"symbol","name":"星","originX":0.5,"originY":0.5,"params":[],"parts":[)"
            R"({"colorMode":"INHERIT","dx":0,"dy":0,"elementId":"el_builtin_trap","functionalIndex":null,"paramValues":{},"rgb":null},)"
            R"({"colorMode":"INHERIT","dx":1,"dy":0,"elementId":"el_builtin_safe","functionalIndex":null,"paramValues":{},"rgb":null},)"
            R"({"colorMode":"INHERIT","dx":0,"dy":1,"elementId":"el_builtin_eliminate","functionalIndex":null,"paramValues":{},"rgb":null}],"w":2})");
  Asset back = read_asset(text);
  EXPECT_EQ(back.id, "A_mdu661f");
  EXPECT_EQ(back.w, 2.0);
  ASSERT_EQ(back.parts.size(), 3u);
  EXPECT_EQ(back.parts[1].element_id, "el_builtin_safe");
  EXPECT_EQ(back.parts[2].dy, 1.0);
  EXPECT_EQ(*back.origin_y, 0.5);
  EXPECT_TRUE(back.parts[0].param_values->empty());
  // An element name outside the three known ones falls back to the safe id.
  auto other = object_params_json({{0, 0, "BLUE"}}, ids);
  EXPECT_EQ(other[0]["elementId"], "el_builtin_safe");
}

TEST(AssetPayload, ColourForms) {
  struct Case {
    const char* json;
    std::optional<Rgb3> rgb;
  };
  // Integers are clamped one by one, so 300 and -5 become 255 and 0, but a fraction or a wrong
  // count refuses the whole colour. The text form puts up with missing brackets, spaces and a plus
  // sign.
  const Case cases[] = {
      {"[300, -5, 12]", Rgb3{255, 0, 12}},
      {R"("[10, 20, 30]")", Rgb3{10, 20, 30}},
      {R"(" 1,2 , +3 ")", Rgb3{1, 2, 3}},
      {"[1, 2]", std::nullopt},
      {"[1.5, 2, 3]", std::nullopt},
      {R"("#ff0000")", std::nullopt},
      {R"("1,2")", std::nullopt},
      {"null", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rgb(nlohmann::json::parse(c.json)), c.rgb) << c.json;
}

SceneObject object_at(double x, double y) {
  SceneObject o;
  o.id = "o";
  o.x = x;
  o.y = y;
  return o;
}

TEST(AssetPayload, DrawingPositions) {
  Asset a = read_asset(R"({"id": "A", "w": 3, "h": 1, "parts": [{"elementId": "e1", "dx": 0}, {"elementId": "e2",
      "dx": 1.7}, {"elementId": "e3", "dx": 2}]})");
  std::map<std::string, Asset> known{{"A", a}};
  auto plain = draw_asset(a, known, object_at(2.5, -0.5), nullptr);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].x, 3);   // 2.5 rounds away from zero
  EXPECT_EQ(plain[0].y, -1);
  EXPECT_EQ(plain[1].x, 4);   // 1.7 cut toward zero
  EXPECT_EQ(plain[2].number, 2);
  SceneObject turned = object_at(5, 5);
  turned.rotation = 90;
  auto r = draw_asset(a, known, turned, nullptr);
  // Pivot (1, 0): the row of three turns into a column through the pivot.
  EXPECT_EQ(r[0].x, 6);
  // The first part lies at (-1, 0) from the pivot; a quarter turn makes that (0, -1), and adding
  // the pivot (1, 0) and the object's (5, 5) gives (6, 4).
  EXPECT_EQ(r[0].y, 4);
  EXPECT_EQ(r[2].x, 6);
  EXPECT_EQ(r[2].y, 6);
}

TEST(AssetPayload, DrawingColours) {
  Asset a = read_asset(R"({"id": "A", "parts": [
      {"elementId": "e", "rgb": [1, 2, 3], "paramKey": "c", "paramValues": {"c": "#00FF00"}},
      {"elementId": "e", "functionalIndex": 4},
      {"elementId": "e", "paramKey": "c", "paramValues": {"c": " ##0a0B0c "}},
      {"elementId": "e", "paramKey": "c", "paramValues": {"c": "red"}, "rgb": "9,9,9"},
      {"elementId": "e", "paramKey": "c", "paramValues": {"c": 2.5}, "functionalIndex": 1}]})");
  std::map<std::string, Asset> known;
  auto d = draw_asset(a, known, object_at(0, 0), nullptr);
  EXPECT_EQ(d[0].rgb, (Rgb3{0, 255, 0}));
  EXPECT_EQ(d[1].functional_index, 4);
  // Surrounding spaces and repeated hash signs are dropped, and the hex digits may be of either
  // case: 0a, 0B, 0c are 10, 11, 12.
  EXPECT_EQ(d[2].rgb, (Rgb3{10, 11, 12}));
  // A parameter value that gives no colour or index still displaces the part's own: neither the
  // rgb 9,9,9 nor, below, the index 1 comes back.
  EXPECT_FALSE(d[3].rgb);
  EXPECT_FALSE(d[4].functional_index);

  // Metadata replaces the parts' own parameter values. The integer 3 becomes a functional index
  // and leaves the rgb of the first part standing.
  InstanceMetaInfo meta;
  meta.param_values = std::map<std::string, nlohmann::json>{{"c", 3}};
  auto m = draw_asset(a, known, object_at(0, 0), &meta);
  EXPECT_EQ(m[0].functional_index, 3);
  EXPECT_EQ(m[0].rgb, (Rgb3{1, 2, 3}));

  SceneObject explicit_obj = object_at(0, 0);
  explicit_obj.color_mode = "EXPLICIT";
  explicit_obj.rgb = nlohmann::json::array({7, 8, 9});
  for (const auto& p : draw_asset(a, known, explicit_obj, &meta)) {
    EXPECT_EQ(p.rgb, (Rgb3{7, 8, 9}));
    EXPECT_FALSE(p.functional_index);
  }
  SceneObject functional = object_at(0, 0);
  functional.color_mode = "FUNCTIONAL";
  functional.functional_index = 6;
  for (const auto& p : draw_asset(a, known, functional, nullptr)) {
    EXPECT_EQ(p.functional_index, 6);
    EXPECT_FALSE(p.rgb);
  }
  // EXPLICIT without an rgb has nothing to impose, so the part's own index 4 shows through.
  SceneObject no_colour = object_at(0, 0);
  no_colour.color_mode = "EXPLICIT";
  EXPECT_EQ(draw_asset(a, known, no_colour, nullptr)[1].functional_index, 4);
}

TEST(AssetPayload, Nesting) {
  Asset inner = read_asset(R"({"id": "I", "parts": [{"elementId": "e", "dx": 1, "paramKey": "k",
      "paramValues": {"k": 1, "j": 2}}]})");
  Asset outer = read_asset(R"({"id": "O", "parts": [{"elementId": "I", "dx": 2, "dy": 3, "paramKey": "c",
      "paramValues": {"c": 5}}, {"elementId": "plain"}]})");
  std::map<std::string, Asset> known{{"I", inner}, {"O", outer}};
  auto d = draw_asset(outer, known, object_at(0, 0), nullptr);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].x, 3);
  EXPECT_EQ(d[0].y, 3);
  EXPECT_EQ(d[0].functional_index, 5);  // outer key "c" replaced "k"
  EXPECT_EQ(d[1].element_id, "plain");

  // An asset that names itself must still end. Each level adds one cell one column further right,
  // at x 0 to 5, and the reference beyond the fifth nested level draws nothing.
  Asset self = read_asset(R"({"id": "S", "parts": [{"elementId": "cell"}, {"elementId": "S", "dx": 1}]})");
  std::map<std::string, Asset> selfk{{"S", self}};
  auto s = draw_asset(self, selfk, object_at(0, 0), nullptr);
  ASSERT_EQ(s.size(), 6u);  // the asset itself and five nested levels
  EXPECT_EQ(s.back().x, 5);
}

// Scaled and turned parts land on the nearest cell, halves away from zero,
// held to 64 bits: as std::round would have it, over awkward and random
// values (a part one cell right of a pivot on (0, 0), scaled by z).
TEST(AssetPayload, ScaledPartsRoundLikeRound) {
  const Asset a = read_asset(R"({"id": "A", "w": 1, "h": 1, "parts": [{"elementId": "e", "dx": 1}]})");
  const AssetShape shape(a, {{"A", a}});
  // Limits are tested before the cast because converting a double outside the 64-bit range is
  // undefined. The bound 9.2e18 lies just under 2^63, so 9.1e18 is cast and 9.3e18 is held to the
  // maximum.
  const auto want = [](double z) -> std::int64_t {
    if (std::isnan(z)) return 0;
    const double r = std::round(z);
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
  };
  // two52 is 2^52, from which on doubles have no fraction. 0.49999999999999994 is the largest
  // double below 0.5: adding 0.5 and taking the floor would wrongly give 1.
  const double two52 = 4503599627370496.0, inf = std::numeric_limits<double>::infinity();
  std::vector<double> zs = {0.5, -0.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994, 1.5000000000000002,
                            two52 - 0.5, -(two52 - 0.5), two52, two52 + 2, -two52 - 2, 9.1e18, 9.3e18, -9.3e18,
                            1e300, -1e300, inf, -inf, std::nan(""), -0.0, 1e-300};
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const double z = std::uniform_real_distribution<double>(-1e4, 1e4)(rng);
    // Even turns are put on an exact half, where the direction of rounding shows.
    zs.push_back(i % 2 ? z : std::floor(z) + 0.5);
  }
  std::vector<std::array<std::int64_t, 2>> out;
  for (double z : zs) {
    // out is reused from call to call, so place has to replace its contents rather than append;
    // the size check would catch it.
    shape.place(0, z, 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], want(z)) << z;
  }
}

}  // namespace
}  // namespace tavik::compile
