/*
 * Pins down, with GoogleTest, how raw level records become lowered specs: the spelling of
 * elements, layer keys and patterns first, then whole levels, exits, frame events and audio. A
 * typical test fills a RawLevel in memory, passes it to lower_level and compares the resulting
 * LevelSpec, its warnings or the error text. Small builders make the recurring rules and layers,
 * and tables of cases drive the bulky checks, with a fresh level per case so that no state carries
 * over. Messages, list orders and default numbers are compared exactly, so a change to wording,
 * ordering or a default in the lowering has to be matched here.
 */
#include "engine/engine/compile/lower.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tavik::compile {
namespace {

// Gives the whole error chain as one string, outer message and cause joined by "：", so a table can
// compare it with a literal. A level that lowers without error yields "(no error)", which then
// shows up in the failed comparison. Only Error is caught; another exception type would escape to
// the test framework.
std::string lower_error(RawLevel raw, const std::string& name = "L1") {
  try {
    lower_level(name, std::move(raw));
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "(no error)";
}

// An empty `at` leaves the field unset instead of storing an empty list. rule("SAFE") is therefore
// a rule with neither coordinates nor pattern, which the lowering treats as pattern "all": it
// fills the grid if there is one and is an error if there is none.
RawObject rule(std::optional<std::string> element, std::vector<CellXY> at = {}) {
  RawObject o;
  o.element = std::move(element);
  if (!at.empty()) o.at = std::move(at);
  return o;
}

// Without an id the lowering generates one from the name, "L_md_" plus the layer key, so
// layer("底") ends up as "L_md_底".
RawLayer layer(std::string name, std::optional<std::string> id = std::nullopt) {
  RawLayer l;
  l.name = std::move(name);
  l.id = std::move(id);
  return l;
}

// Element names are matched after trimming and upper-casing, in English or Chinese, which is why
// the error quotes " static " as STATIC. Decorations are recognised by is_decoration, not by
// parse_element, so a caller has to test for them first.
TEST(CompileNames, ParseElement) {
  EXPECT_EQ(parse_element(" blue "), "ELIMINATE");
  EXPECT_EQ(parse_element("蓝"), "ELIMINATE");
  EXPECT_EQ(parse_element("Red"), "TRAP");
  EXPECT_EQ(parse_element("绿"), "SAFE");
  try {
    parse_element(" static ");
    // FAIL() records the failure and returns from the test; it does not throw, so the catch below
    // cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "element「STATIC」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；要画无能力的彩色装饰格，"
              "写 { \"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }");
  }
  EXPECT_TRUE(is_decoration(" deco"));
  EXPECT_TRUE(is_decoration("装饰格"));
  EXPECT_FALSE(is_decoration("TRAP"));
  EXPECT_EQ(static_element_id({150, 161, 141}), "STATIC:150,161,141");
}

// Blanks, the ideographic space U+3000 included, become "_", while letters, Chinese characters,
// "-" and "_" stay and marks such as "!" are dropped. A name with nothing left falls back to
// "layer", so a key is not empty.
TEST(CompileNames, LayerKey) {
  EXPECT_EQ(layer_key("装饰"), "装饰");
  EXPECT_EQ(layer_key("a b"), "a_b");
  EXPECT_EQ(layer_key("a\u3000b-c_d!"), "a_b-c_d");
  EXPECT_EQ(layer_key("!!?"), "layer");
  EXPECT_EQ(md_cell_id("L_md_装饰", 3, 4), "i_md_L_md_装饰_3_4");
}

TEST(CompileNames, ExpandPattern) {
  using V = std::vector<CellXY>;
  // The order is part of the contract: row by row, with x running fastest. Placement order later
  // decides the order of cells and of the coordinates listed in warnings.
  EXPECT_EQ(expand_pattern("all", 3, 2), (V{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(expand_pattern("checkerboard", 3, 2), (V{{0, 0}, {2, 0}, {1, 1}}));
  EXPECT_EQ(expand_pattern("border", 2, 2).size(), 4u);
  // A 4 × 3 grid has 12 cells, of which only (1,1) and (2,1) are inside, leaving 10. On 2 × 2 each
  // cell touches an edge.
  EXPECT_EQ(expand_pattern("border", 4, 3).size(), 10u);
  // The diagonal ends with the shorter side, so 3 × 5 gives three cells.
  EXPECT_EQ(expand_pattern("diagonal", 3, 5), (V{{0, 0}, {1, 1}, {2, 2}}));
  // Pattern names must match exactly; unlike element names they are neither trimmed nor
  // case-folded.
  for (const char* bad : {"All", " all"}) {
    try {
      expand_pattern(bad, 3, 3);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("pattern「") + bad +
                                 "」不支持（可用：all/checkerboard/border/diagonal）");
    }
  }
  // A huge grid is refused before anything is allocated.
  EXPECT_THROW(expand_pattern("all", 4294967295u, 4294967295u), Error);
  // The limit applies to the grid's area, not to the number of cells returned: 1025 × 1024 is
  // 1049600, above 1048576, although its diagonal would hold just 1024 cells. The area must be
  // computed in 64 bits, since 4294967295 squared wraps to 1 in 32 bits and would pass.
  EXPECT_THROW(expand_pattern("diagonal", 1025, 1024), Error);
  EXPECT_EQ(expand_pattern("diagonal", 1024, 1024).size(), 1024u);
}

TEST(CompileNames, PatternsHoldTheCellsTheirRuleNames) {
  // What each pattern takes, cell by cell, on grids of every small shape.
  const std::vector<std::pair<const char*, std::function<bool(std::uint32_t, std::uint32_t, std::uint32_t,
                                                               std::uint32_t)>>>
      patterns = {
          {"all", [](auto, auto, auto, auto) { return true; }},
          {"checkerboard", [](std::uint32_t x, std::uint32_t y, auto, auto) { return (x + y) % 2 == 0; }},
          {"border",
           [](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
             // Both sides start at 1 in the loops below, so w - 1 and h - 1 cannot wrap. On a grid
             // one cell wide or high this takes the whole grid.
             return x == 0 || y == 0 || x == w - 1 || y == h - 1;
           }},
          {"diagonal", [](std::uint32_t x, std::uint32_t y, auto, auto) { return x == y; }},
      };
  // The expected list is built row by row, so the comparison covers order as well as membership.
  // Shapes from 1 × 1 to 5 × 5 include the single rows and columns where patterns degenerate.
  for (const auto& [name, takes] : patterns) {
    for (std::uint32_t w = 1; w <= 5; ++w) {
      for (std::uint32_t h = 1; h <= 5; ++h) {
        std::vector<CellXY> expected;
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x)
            if (takes(x, y, w, h)) expected.push_back({x, y});
        EXPECT_EQ(expand_pattern(name, w, h), expected) << name << ' ' << w << 'x' << h;
      }
    }
  }
}

// Placements outside the grid (refused later, by the level's checks) are
// remembered beside the grid's own cells, before and after the grid fills.
TEST(CompileLower, PlacementsOutsideTheGridAreKeptApart) {
  RawLevel raw;
  raw.grid = CellXY{3, 3};
  auto far = rule("TRAP", {{9, 9}, {1, 1}, {4294967295u, 0}});
  // The middle rule fills the 3 × 3 grid and so replaces (1,1). The last one replaces (9,9) and
  // (2,2) but adds (0,7), which nobody had placed before.
  raw.objects = {far, rule("SAFE"), rule("blue", {{9, 9}, {2, 2}, {0, 7}})};
  const LevelSpec spec = lower_level("a", raw);
  // A cell keeps the place in the list where it was first put and takes the element written last.
  // (9,9) thus stays first although it became ELIMINATE two rules later, and (1,1) stays second as
  // SAFE.
  std::vector<CellSpec> expected = {{9, 9, "ELIMINATE"}, {1, 1, "SAFE"}, {4294967295u, 0, "TRAP"}};
  // The fill appends the eight cells that were still free; (1,1) already had its place. (2,2) is
  // appended here as SAFE and changed in place by the last rule.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      if (!(x == 1 && y == 1)) expected.push_back({x, y, x == 2 && y == 2 ? "ELIMINATE" : "SAFE"});
  expected.push_back({0, 7, "ELIMINATE"});
  EXPECT_EQ(spec.cells, expected);
  ASSERT_EQ(spec.warnings.size(), 1u);
  // Replacements are listed in the order they happened, in and outside the grid alike: (1,1) by
  // the fill, then (9,9) and (2,2).
  EXPECT_EQ(spec.warnings[0], "3 个格子被后写的规则覆盖（(1,1) (9,9) (2,2)）");
}

// On a declared layer an object is known by its id, else by the id its cell
// gives ("i_md_" + layer key + "_x_y"): an explicit id that spells a cell's
// id is that cell's object, any other spelling is not.
TEST(CompileLower, ExplicitIdsThatSpellACellIdNameThatCell) {
  struct Case {
    const char* what;
    // No id means that the object is known by the id of its cell.
    std::vector<std::pair<std::optional<std::string>, CellXY>> placements;  // on layer "a b" (key "a_b")
    std::string dropped;                                                   // the warning's list, "" for none
  };
  // Each placement is made on "a b", then the same on "别的" (whose cells
  // have other ids): the warning lists the dropped ones in that order.
  const std::vector<Case> cases = {
      {"the id of a placed cell", {{std::nullopt, {1, 1}}, {"i_md_a_b_1_1", {2, 2}}}, "(2,2)"},
      {"a cell placed after its id", {{"i_md_a_b_1_1", {2, 2}}, {std::nullopt, {1, 1}}}, "(1,1)"},
      {"a cell placed twice", {{std::nullopt, {1, 1}}, {std::nullopt, {1, 1}}}, "(1,1) (1,1)"},
      {"one id twice", {{"x", {0, 0}}, {"x", {1, 0}}}, "(1,0) (1,0)"},
      {"leading zero", {{std::nullopt, {1, 1}}, {"i_md_a_b_01_1", {2, 2}}}, ""},
      {"another layer's key", {{std::nullopt, {1, 1}}, {"i_md_a_c_1_1", {2, 2}}}, ""},
      {"trailing text", {{std::nullopt, {1, 1}}, {"i_md_a_b_1_1_", {2, 2}}}, ""},
      {"past 32 bits", {{std::nullopt, {0, 1}}, {"i_md_a_b_4294967296_1", {2, 2}}}, ""},
      {"the largest cell", {{std::nullopt, {4294967295u, 0}}, {"i_md_a_b_4294967295_0", {2, 2}}}, "(2,2)"},
      {"the other layer's cell id", {{std::nullopt, {1, 1}}, {"i_md_L_md_别的_1_1", {2, 2}}}, "(2,2)"},
  };
  for (const auto& c : cases) {
    RawLevel raw;
    raw.grid = CellXY{3, 3};
    raw.layers = {layer("层", "a b"), layer("别的")};
    for (const auto& [id, at] : c.placements) {
      auto r = rule("TRAP", {at});
      r.layer = "a b";
      r.id = id;
      // push_back stores a copy, so the same rule can be pointed at the second layer afterwards.
      // The first layer is addressed by its id, the second by its name.
      raw.objects.push_back(r);
      r.layer = "别的";
      raw.objects.push_back(r);
    }
    const LevelSpec spec = lower_level("a", raw);
    std::string dropped;
    // Other warnings are passed over. The list sits in the last pair of full-width brackets, and
    // each bracket takes three bytes in UTF-8, hence the 3 here and in the cut below.
    for (const auto& w : spec.warnings)
      if (w.find("处摆放被忽略") != std::string::npos) dropped = w.substr(w.rfind("（") + 3);
    // The check for an empty string keeps size() - 3 from wrapping when nothing was dropped.
    if (!dropped.empty()) dropped.resize(dropped.size() - 3);  // "）"
    const std::string& expected = c.dropped;
    EXPECT_EQ(dropped, expected) << c.what;
  }
}

TEST(CompileLower, ErrorMessages) {
  struct Case {
    const char* what;
    // Starts from a default RawLevel and sets only what provokes the error, so the message can be
    // traced to one cause.
    std::function<void(RawLevel&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"layer without name",
       [](RawLevel& r) {
         // An audio layer may go without a name, but it still counts in the position: the blank
         // layer is reported as the third.
         RawLayer audio = layer("");
         audio.kind = " audio ";
         r.layers = {audio, layer("a"), layer("  ")};
       },
       "关卡「L1」第 3 个图层缺少 name"},
      {"layer names differing in blanks only",
       [](RawLevel& r) { r.layers = {layer("a"), layer(" a ")}; },
       "关卡「L1」图层名重复：「a」"},
      {"explicit id equal to a generated one",
       [](RawLevel& r) { r.layers = {layer("背景"), layer("x", "L_md_背景")}; },
       "关卡「L1」图层 id 重复：「L_md_背景」"},
      {"rule without layer in explicit mode",
       [](RawLevel& r) {
         r.layers = {layer("a")};
         r.objects = {rule("TRAP", {{1, 1}})};
       },
       "关卡「L1」写了 `layers`（显式图层模式），objects 每条都必须写 `layer`"},
      {"rule on an unknown layer",
       [](RawLevel& r) {
         r.layers = {layer("a"), layer("b")};
         auto o = rule("TRAP", {{1, 1}});
         // The reference is trimmed before the lookup, so the message quotes "c" without blanks.
         o.layer = " c ";
         r.objects = {o};
       },
       "关卡「L1」引用了不存在的图层「c」（当前图层：a / b）"},
      {"component with pattern",
       [](RawLevel& r) {
         RawObject o;
         o.asset = " 小怪 ";
         o.pattern = "all";
         r.objects = {o};
       },
       "关卡「L1」的组合元件「小怪」不支持 pattern，请用 at 逐个坐标写"},
      {"component without at",
       [](RawLevel& r) {
         RawObject o;
         o.asset = "小怪";
         r.objects = {o};
       },
       "关卡「L1」的组合元件「小怪」必须写 at（如 \"at\": [[3,3]]）"},
      {"rule without element or asset",
       [](RawLevel& r) {
         RawObject o;
         // A blank asset counts as no asset, so this rule names nothing to place.
         o.asset = "  ";
         r.objects = {o};
       },
       "关卡「L1」的摆放规则缺少 element（或 asset）"},
      {"decoration without rgb", [](RawLevel& r) { r.objects = {rule("STATIC", {{0, 0}})}; },
       "关卡「L1」的装饰格（STATIC）必须写 rgb，如 \"rgb\": [150, 161, 141]"},
      {"decoration without at or pattern",
       [](RawLevel& r) {
         auto o = rule("装饰");
         o.rgb = Rgb{1, 2, 3};
         r.objects = {o};
       },
       "关卡「L1」的装饰格（STATIC）必须写 at 或 pattern"},
      {"unsupported element", [](RawLevel& r) { r.objects = {rule(" coin ", {{0, 0}})}; },
       "关卡「L1」的 element「COIN」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；要画无能力的彩色装饰格，写 { "
       "\"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }"},
      {"blank element goes to the ability check",
       [](RawLevel& r) { r.objects = {rule(" ", {{0, 0}})}; },
       "关卡「L1」的 element「」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；要画无能力的彩色装饰格，写 { "
       "\"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }"},
      {"pattern without grid (defaulted)", [](RawLevel& r) { r.objects = {rule("TRAP")}; },
       "关卡「L1」用了 pattern「all」，但没写 grid（图案需要知道尺寸）"},
      {"pattern on a grid with a zero side",
       [](RawLevel& r) {
         // A grid with a zero side holds no cells and is reported in the same way as a missing
         // grid.
         r.grid = CellXY{5, 0};
         auto o = rule("TRAP");
         o.pattern = "border";
         r.objects = {o};
       },
       "关卡「L1」用了 pattern「border」，但没写 grid（图案需要知道尺寸）"},
      {"unknown pattern",
       [](RawLevel& r) {
         r.grid = CellXY{3, 3};
         auto o = rule("TRAP");
         o.pattern = "All";
         r.objects = {o};
       },
       "关卡「L1」的 pattern「All」不支持（可用：all/checkerboard/border/diagonal）"},
      {"animation naming neither element nor layer",
       [](RawLevel& r) {
         RawAnim a;
         // A blank element counts as absent, which leaves the animation without a target.
         a.element = " ";
         r.animations = {a};
       },
       "关卡「L1」的动画缺少 element 或 layer（二选一）"},
      {"animation layer in automatic mode",
       [](RawLevel& r) {
         RawAnim a;
         a.layer = "x";
         r.animations = {a};
       },
       "关卡「L1」引用了不存在的图层「x」（当前图层：无）"},
      {"animation from > to",
       [](RawLevel& r) {
         RawAnim a;
         a.element = "TRAP";
         a.from = 10;
         a.to = 5;
         r.animations = {a};
       },
       "关卡「L1」动画 from(10) > to(5)"},
      {"animation step 0",
       [](RawLevel& r) {
         RawAnim a;
         a.element = "TRAP";
         a.step = 0;
         r.animations = {a};
       },
       "关卡「L1」动画 step 不能是 0"},
      {"unsupported type", [](RawLevel& r) { r.level_type = " loop "; },
       "关卡「L1」的 type「LOOP」不支持：只能是 normal / transition"},
      {"decoration in frames.set",
       [](RawLevel& r) {
         RawFrames f;
         f.set = {RawFrameSet{7, {{1, 1, "装饰格"}}}};
         r.frames = f;
       },
       "关卡「L1」第 7 帧的 frames.set 不支持装饰格（STATIC）：装饰色请写进 objects 段（装饰格不做逐帧变化）"},
      {"id too long", [](RawLevel& r) { r.id = std::string(65, 'a'); },
       "关卡「L1」的 id：id 太长（上限 64 字符）：" + std::string(65, 'a')},
      {"id with a dot", [](RawLevel& r) { r.id = " a.b "; },
       "关卡「L1」的 id：id 只能用字母/数字/下划线/连字符：a.b"},
      {"clip without resource or file",
       [](RawLevel& r) {
         RawAudio a;
         a.resource = "bgm";
         RawAudio b;
         // Blank and empty strings both count as absent. Clips are numbered from 1 in the message,
         // so this one is the second.
         b.resource = " ";
         b.file = "";
         r.audio = std::vector<RawAudio>{a, b};
       },
       "关卡「L1」audio 第 2 段没写素材：`resource`（素材名或 res_ 开头的 id）和 `file`（相对工程目录的路径）至少写一个"},
      {"two clips on one track and frame",
       [](RawLevel& r) {
         RawAudio a, b, c;
         a.resource = "x";
         b.resource = "y";
         b.at = 3;
         c.resource = "z";
         // Trimmed, this is the track a clip gets when it names none. Clips a and c therefore meet
         // on it at frame 0, the default start, while b at frame 3 is no conflict.
         c.layer = " 音频 ";
         r.audio = std::vector<RawAudio>{a, b, c};
       },
       "关卡「L1」音频轨「音频」第 0 帧有两段音频：同一轨道同一帧只能有一段（要并排就换个帧号，或分成两条 layer）"},
      {"frame cells without layers",
       [](RawLevel& r) {
         RawFrames f;
         f.cells = {RawCell{}};
         r.frames = f;
       },
       "关卡「L1」用了 frames.cells，但没有写 `layers`（cells 必须挂在显式图层上）"},
      {"frame cell without layer",
       [](RawLevel& r) {
         r.layers = {layer("a")};
         RawFrames f;
         RawCell c;
         c.frame = 12;
         f.cells = {c};
         r.frames = f;
       },
       "关卡「L1」第 12 帧的 cells 缺少 layer"},
      {"frame cell without y",
       [](RawLevel& r) {
         r.layers = {layer("a")};
         RawFrames f;
         RawCell c;
         c.frame = 4;
         c.layer = "a";
         // One coordinate alone is not enough; there is no default for the other.
         c.x = 1;
         f.cells = {c};
         r.frames = f;
       },
       "关卡「L1」第 4 帧的 cells 缺少 x / y"},
      {"frame cell STATIC without rgb",
       [](RawLevel& r) {
         r.layers = {layer("a")};
         RawFrames f;
         RawCell c;
         c.frame = 4;
         c.layer = "a";
         c.x = 1;
         c.y = 1;
         c.ref = "static";
         f.cells = {c};
         r.frames = f;
       },
       "关卡「L1」第 4 帧的 cells 写了 STATIC，但没给 rgb"},
      // Frame numbers are bounded: a level lasts at most 4 hours at 30 fps.
      {"totalFrames above the limit", [](RawLevel& r) { r.total_frames = 432001; },
       "关卡「L1」的 totalFrames 432001 超过上限 432000（关卡最长 4 小时，按每秒 30 帧计）"},
      {"animation to at the limit",
       [](RawLevel& r) {
         RawAnim a;
         a.element = "TRAP";
         // `from` stays 0, so the order of the two ends is fine and only the upper bound is
         // broken.
         a.to = 4294967295u;
         r.animations = {a};
       },
       "关卡「L1」动画 to(4294967295) 超过上限：帧号必须小于 432000（关卡最长 4 小时，按每秒 30 帧计）"},
      {"event frame above the limit",
       [](RawLevel& r) {
         RawFrames f;
         // The frame number is checked even though the event lists no cells. 432000 itself is
         // already refused, because the last valid frame is 431999.
         f.toggle = {RawFrameCells{432000, {}}};
         r.frames = f;
       },
       "关卡「L1」frames.toggle 的 at(432000) 超过上限：帧号必须小于 432000（关卡最长 4 小时，按每秒 30 帧计）"},
      {"clip start at the limit",
       [](RawLevel& r) {
         RawAudio a;
         a.resource = "bgm";
         a.at = 432000;
         r.audio = std::vector<RawAudio>{a};
       },
       "关卡「L1」audio 第 1 段的 at(432000) 超过上限：帧号必须小于 432000（关卡最长 4 小时，按每秒 30 帧计）"},
      {"keyframe above the limit",
       [](RawLevel& r) {
         r.layers = {layer("a")};
         RawFrames f;
         RawCell c;
         // Layer and coordinates are filled in so that the frame number is the only thing wrong
         // with the cell.
         c.frame = 4000000000u;
         c.layer = "a";
         c.x = 0;
         c.y = 0;
         f.cells = {c};
         r.frames = f;
       },
       "关卡「L1」frames.cells 的 frame(4000000000) 超过上限：帧号必须小于 432000（关卡最长 4 小时，按每秒 30 帧计）"},
      // The flow speed becomes a palette position (speed × frame): it must stay finite.
      {"flow speed far too fast", [](RawLevel& r) { r.flow = RawFlow{1e308}; },
       "关卡「L1」的 flow.speed 1e+308 超出范围：每帧最多走 1000000 个调色板颜色"},
      {"flow speed just above the limit", [](RawLevel& r) { r.flow = RawFlow{1000000.5}; },
       "关卡「L1」的 flow.speed 1000000.5 超出范围：每帧最多走 1000000 个调色板颜色"},
      {"flow speed not finite", [](RawLevel& r) { r.flow = RawFlow{std::numeric_limits<double>::infinity()}; },
       "关卡「L1」的 flow.speed inf 超出范围：每帧最多走 1000000 个调色板颜色"},
  };
  for (const auto& c : cases) {
    RawLevel raw;
    c.setup(raw);
    EXPECT_EQ(lower_error(raw), c.message) << c.what;
  }
}

TEST(CompileLower, FlowSpeedWithinBoundsIsKept) {
  // At the limit, zero and negative speeds (the palette's own pace) are kept as written.
  for (double speed : {1000000.0, 0.5, 0.0, -3.0, -1e308}) {
    RawLevel raw;
    raw.flow = RawFlow{speed};
    EXPECT_EQ(lower_level("L1", raw).flow_speed, speed);
  }
  RawLevel raw;
  // A flow without a speed gives 0.0, which differs from a level without flow, where flow_speed
  // stays unset.
  raw.flow = RawFlow{};
  EXPECT_EQ(lower_level("L1", raw).flow_speed, 0.0);
}

TEST(CompileLower, EmptyBlockGivesDefaults) {
  const LevelSpec spec = lower_level("空", RawLevel{});
  EXPECT_EQ(spec.name, "空");
  EXPECT_EQ(spec.level_type, "NORMAL");
  EXPECT_FALSE(spec.id);
  EXPECT_FALSE(spec.audio);
  EXPECT_FALSE(spec.flow_speed);
  EXPECT_TRUE(spec.warnings.empty());
  // nlohmann::json keeps object keys sorted, so the expected text lists them alphabetically,
  // whatever order the lowering sets them in.
  EXPECT_EQ(spec.params.dump(),
            R"({"eliminateScore":100,"failMode":"timeout","loseOnMissCount":3,"maxLives":3,)"
            R"("moveReward":0.1,"safeScore":0,"targetScore":0,"timeLimit":0,"trapDisappear":false,)"
            R"("trapScore":-50,"winBonus":100,"winCondition":"clearAll"})");
}

TEST(CompileLower, GameParamsLivesFallback) {
  RawLevel a;
  a.rule = RawRule{};
  a.rule->lives = 5;
  // `lives` stands in for the miss limit only while lose_on_miss_count is unset; once that is set
  // to 2 below, the 5 no longer matters.
  EXPECT_EQ(lower_level("a", a).params["loseOnMissCount"], 5);
  a.rule->lose_on_miss_count = 2;
  EXPECT_EQ(lower_level("a", a).params["loseOnMissCount"], 2);
  a.rule->win_condition = " score ";  // copied as written
  EXPECT_EQ(lower_level("a", a).params["winCondition"], " score ");
}

TEST(CompileLower, AutomaticLayersOverwriteWarning) {
  RawLevel raw;
  raw.grid = CellXY{3, 2};
  // The first rule fills all six cells and the second replaces each of them, (1,0) twice. The last
  // coordinate, (2,0), is the seventh replacement and falls off the warning's list.
  raw.objects = {rule("SAFE"), rule("TRAP", {{1, 0}, {0, 1}, {1, 0}, {2, 1}, {0, 0}, {1, 1}, {2, 0}})};
  const LevelSpec spec = lower_level("a", raw);
  ASSERT_EQ(spec.cells.size(), 6u);
  EXPECT_EQ(spec.cells[0], (CellSpec{0, 0, "TRAP"}));
  EXPECT_EQ(spec.cells[1], (CellSpec{1, 0, "TRAP"}));
  // Separate objects are kept only when the level declares layers; otherwise the cells alone carry
  // the result.
  EXPECT_TRUE(spec.objects.empty());
  ASSERT_EQ(spec.warnings.size(), 1u);
  // Seven re-placements (the repeated (1,0) counts twice); six are listed.
  EXPECT_EQ(spec.warnings[0], "7 个格子被后写的规则覆盖（(1,0) (0,1) (1,0) (2,1) (0,0) (1,1)）");
}

TEST(CompileLower, ExplicitLayersKeepEveryObject) {
  RawLevel raw;
  raw.grid = CellXY{2, 2};
  raw.layers = {layer("底"), layer("顶", "top")};
  auto a = rule("TRAP", {{1, 1}});
  a.layer = "底";
  a.id = "t1";
  auto b = rule("blue", {{1, 1}});
  // Refers to the layer by id, while rule c uses its name "顶"; both resolve to "top".
  b.layer = "top";
  b.id = "b1";
  auto c = rule("SAFE");
  c.layer = "顶";
  // Not carried over: the first object of this pattern rule is expected without an id. One id
  // shared by all cells of a pattern would make them the same object.
  c.id = "ignored";
  c.pattern = "diagonal";
  // A component becomes an object with the element "asset:小怪" and an entry in `assets`. It does
  // not write a cell, so (1,1) keeps its SAFE and the component adds nothing to the overwrite
  // count.
  RawObject comp;
  comp.asset = "小怪";
  comp.at = std::vector<CellXY>{{1, 1}};
  comp.layer = "底";
  comp.params = nlohmann::json{{"hp", 3}};
  raw.objects = {a, b, c, comp};
  const LevelSpec spec = lower_level("a", raw);
  EXPECT_EQ(spec.layers, (std::vector<LayerSpec>{{"L_md_底", "底", true, false}, {"top", "顶", true, false}}));
  // Different layers at one position: no warning, the later element wins.
  // The pattern rule places (1,1) again on "top": that one counts.
  ASSERT_EQ(spec.warnings.size(), 1u);
  EXPECT_EQ(spec.warnings[0], "1 个格子被后写的规则覆盖（(1,1)）");
  // (1,1) was placed first by rule a and keeps that place, while its element went from TRAP
  // through ELIMINATE to SAFE. (0,0) came later with the diagonal.
  EXPECT_EQ(spec.cells, (std::vector<CellSpec>{{1, 1, "SAFE"}, {0, 0, "SAFE"}}));
  // One each from a, b and the component, and two from the diagonal. At (1,1) on "top" both "b1"
  // and the pattern's object survive, because an explicit id differs from the cell's own.
  ASSERT_EQ(spec.objects.size(), 5u);
  EXPECT_EQ(spec.objects[0], (ObjectSpec{"L_md_底", "TRAP", "t1", std::nullopt, 1, 1}));
  EXPECT_EQ(spec.objects[1], (ObjectSpec{"top", "ELIMINATE", "b1", std::nullopt, 1, 1}));
  EXPECT_EQ(spec.objects[2], (ObjectSpec{"top", "SAFE", std::nullopt, std::nullopt, 0, 0}));
  EXPECT_EQ(spec.objects[4], (ObjectSpec{"L_md_底", "asset:小怪", std::nullopt,
                                         nlohmann::json{{"hp", 3}}, 1, 1}));
  EXPECT_EQ(spec.assets, (std::vector<AssetPlacement>{{"小怪", 1, 1}}));
}

// Only layers of another kind than audio switch the level to explicit mode. With audio alone, a
// rule without `layer` is accepted and no objects are recorded.
TEST(CompileLower, AudioOnlyLayersStayAutomatic) {
  RawLevel raw;
  RawLayer audio = layer("背景");
  audio.kind = "  audio ";
  raw.layers = {audio};
  raw.objects = {rule("TRAP", {{0, 0}})};
  const LevelSpec spec = lower_level("a", raw);
  EXPECT_TRUE(spec.layers.empty());
  EXPECT_TRUE(spec.objects.empty());
  EXPECT_EQ(spec.cells.size(), 1u);
}

TEST(CompileLower, TypeSlotAndWarnings) {
  RawLevel raw;
  raw.level_type = " transition";
  raw.slot = " 大关转场 ";
  raw.exit = RawExit{};
  raw.exit->win = RawExitCfg{};  // sets nothing: no warning from exits
  // A blank target counts as none, so the exit block is present but has no effect.
  raw.exit->win->to = " ";
  raw.rule = RawRule{};
  raw.rule->max_lives = 2;  // maxLives alone: no warning
  LevelSpec spec = lower_level("t", raw);
  EXPECT_EQ(spec.level_type, "TRANSITION");
  EXPECT_EQ(spec.slot, "big");
  EXPECT_TRUE(spec.warnings.empty());

  raw.exit->win->to = "@loop";
  raw.rule->mode = "score";
  spec = lower_level("t", raw);
  EXPECT_EQ(spec.warnings,
            (std::vector<std::string>{"这是转场片段：不参与关卡链，出口配置不会执行（出口要配在普通关卡上）",
                                      "转场片段不做判定，rule 会被忽略"}));

  // The exit and the rule mode are still set from above. On a normal level the rule is legitimate,
  // so just the exit that leads back to the level itself is warned about.
  raw.level_type = "普通";
  raw.exit->win->to = " t ";  // its own name
  spec = lower_level("t", raw);
  EXPECT_EQ(spec.level_type, "NORMAL");
  ASSERT_EQ(spec.warnings.size(), 1u);
  EXPECT_EQ(spec.warnings[0],
            "「成功」出口指向本关（@loop / 自己）：清完会反复判成功（屏幕事件刷屏、奖励分重复加）。"
            "成功请用 @next / @stop；要「循环继续踩」用「失败」或「播完」出口");
  raw.level_type = "转场片段";
  EXPECT_EQ(lower_level("t", raw).level_type, "TRANSITION");
}

// 64 characters is the last accepted length, a blank id counts as none, and Chinese characters are
// refused here although layer keys keep them.
TEST(CompileLower, LevelId) {
  RawLevel raw;
  raw.id = std::string(64, 'z');
  EXPECT_EQ(lower_level("a", raw).id, std::string(64, 'z'));
  raw.id = "  ";
  EXPECT_FALSE(lower_level("a", raw).id);
  raw.id = "lv-1_A";
  EXPECT_EQ(lower_level("a", raw).id, "lv-1_A");
  raw.id = "关卡";
  try {
    lower_level("a", raw);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "关卡「a」的 id");
    // Must be fatal, since the next line dereferences the cause.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "id 只能用字母/数字/下划线/连字符：关卡");
  }
}

TEST(CompileExits, ResetDefaultsPerKind) {
  RawExitCfg with_reset;
  // A reset block that sets nothing takes its values from the exit kind: losing resets lights,
  // score and lives, winning only the lives, and reaching the end nothing. The mask lists them in
  // that order.
  with_reset.reset = RawReset{};
  EXPECT_EQ(lower_exit(with_reset, ExitKind::Lose)->ext.reset, (ResetMask{true, true, true}));
  EXPECT_EQ(lower_exit(with_reset, ExitKind::End)->ext.reset, (ResetMask{false, false, false}));
  EXPECT_EQ(lower_exit(with_reset, ExitKind::Win)->ext.reset, (ResetMask{false, false, true}));
  // An explicit false beats the default of the kind.
  with_reset.reset->lives = false;
  EXPECT_EQ(lower_exit(with_reset, ExitKind::Win)->ext.reset, (ResetMask{false, false, false}));

  RawExitCfg to_only;
  // Without a reset block there is no mask at all, not even for Lose. The extras are then empty
  // and exit_ext_json returns nothing instead of an empty object.
  to_only.to = "  @next ";
  auto cfg = lower_exit(to_only, ExitKind::Lose);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->to, "@next");
  EXPECT_FALSE(cfg->ext.reset);
  EXPECT_FALSE(exit_ext_json(cfg->ext));

  RawExitCfg blank;
  blank.to = " ";
  blank.clip = "";
  EXPECT_FALSE(lower_exit(blank, ExitKind::Win));
  // A screen block counts as a setting even if its key is blank, so the exit exists now, with an
  // empty key and a null text.
  blank.screen = RawScreen{" ", std::nullopt};
  cfg = lower_exit(blank, ExitKind::Win);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(exit_ext_json(cfg->ext), R"({"screenEvent":{"key":"","text":null}})");

  RawExit exit;
  exit.win = to_only;
  const ExitSpec spec = lower_exits(exit);
  EXPECT_FALSE(spec.end);
  EXPECT_TRUE(spec.win);
  EXPECT_FALSE(spec.lose);
}

TEST(CompileExits, ExtrasJson) {
  RawExitCfg win;
  win.clip = " big ";
  // Written and unwritten fields mix: lights is false as given, while score and lives fall back to
  // the Win defaults, false and true.
  win.reset = RawReset{false, std::nullopt, std::nullopt};
  win.screen = RawScreen{"cleared", " "};
  win.sfx = "res_std_tile_wrong";
  const auto cfg = lower_exit(win, ExitKind::Win);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(exit_ext_json(cfg->ext),
            R"({"clip":"big","reset":{"lights":false,"lives":true,"score":false},)"
            R"("screenEvent":{"key":"cleared","text":null},"sfx":"res_std_tile_wrong"})");
}

TEST(CompileFrames, EventsAudioAndCells) {
  RawLevel raw;
  raw.layers = {layer("装饰")};
  RawFrames f;
  // One set block is split into one event per cell, each carrying the frame number 5.
  f.set = {RawFrameSet{5, {{1, 2, "蓝"}, {3, 4, " red"}}}};
  f.clear = {RawFrameCells{6, {{1, 2}}}};
  RawCell a, b, c;
  // The cells are written with frames 30, 0, 30 and come out ordered by frame: b first, then a and
  // c, which share a frame and keep their written order.
  a.frame = 30;
  a.layer = "装饰";
  a.x = 3;
  a.y = 4;
  // A ref that is no ability element or decoration is taken as a component name and gets the
  // prefix "asset:".
  a.ref = "小怪";
  b.frame = 0;
  // The same layer as the other two cells, addressed by its generated id instead of its name.
  b.layer = "L_md_装饰";
  b.x = 1;
  b.y = 1;
  b.ref = " red ";
  b.id = " hero ";
  c.frame = 30;
  c.layer = "装饰";
  c.x = 0;
  c.y = 0;
  c.ref = "deco";
  c.rgb = Rgb{1, 2, 3};
  c.easing = "linear";
  c.path = std::vector<PointF>{{0.5, 1.5}};
  f.cells = {a, b, c};
  raw.frames = f;
  RawAudio clip;
  clip.resource = "  res_abc ";
  // The path is trimmed and its backslash turned into a slash, giving "sfx/hit.wav".
  clip.file = " sfx\\hit.wav ";
  // Gain is clamped to the range 0 to 1, so this becomes 1.0 and the -0.2 below becomes 0.0.
  clip.gain = 1.5f;
  RawAudio quiet;
  quiet.file = "a.wav";
  quiet.layer = "声";
  quiet.gain = -0.2f;
  quiet.mute = true;
  raw.audio = std::vector<RawAudio>{clip, quiet};

  const LevelSpec spec = lower_level("a", raw);
  EXPECT_EQ(spec.events.set, (std::vector<FrameSetEvent>{{5, 1, 2, "ELIMINATE"}, {5, 3, 4, "TRAP"}}));
  EXPECT_EQ(spec.events.clear, (std::vector<FrameCellEvent>{{6, 1, 2}}));
  EXPECT_TRUE(spec.events.toggle.empty());
  ASSERT_EQ(spec.frame_cells.size(), 3u);
  EXPECT_EQ(spec.frame_cells[0].frame, 0u);
  EXPECT_EQ(spec.frame_cells[0].id, "hero");
  EXPECT_EQ(spec.frame_cells[0].element, "TRAP");
  // No id was written for this cell, so it gets the one derived from layer key and position.
  EXPECT_EQ(spec.frame_cells[1].id, "i_md_L_md_装饰_3_4");
  EXPECT_EQ(spec.frame_cells[1].element, "asset:小怪");
  EXPECT_EQ(spec.frame_cells[2].element, "STATIC:1,2,3");
  EXPECT_EQ(spec.frame_cells[2].easing, "linear");
  EXPECT_EQ(spec.frame_cells[2].layer, "L_md_装饰");
  ASSERT_TRUE(spec.audio);
  ASSERT_EQ(spec.audio->size(), 2u);
  // The written resource goes into `key`. `resource_id` stays empty even for a name starting with
  // "res_", as the lowering does not resolve it.
  EXPECT_EQ((*spec.audio)[0], (AudioClipSpec{"音频", 0, 0, 1.0f, false, "sfx/hit.wav", "", "res_abc"}));
  EXPECT_EQ((*spec.audio)[1], (AudioClipSpec{"声", 0, 0, 0.0f, true, "a.wav", "", ""}));

  // An empty audio list stays present but empty, unlike a level without audio, where the field is
  // unset.
  raw.audio = std::vector<RawAudio>{};
  EXPECT_EQ(lower_level("a", raw).audio, std::vector<AudioClipSpec>{});
}

}  // namespace
}  // namespace tavik::compile

namespace tavik::compile {
namespace {

TEST(CompileLower, LongestLevelIsAccepted) {
  RawLevel raw;
  // The frame count may equal the limit of 432000, while frame numbers count from 0 and so end at
  // 431999. Both are at their highest accepted value here.
  raw.total_frames = kMaxLevelFrames;
  RawAnim a;
  a.element = "TRAP";
  a.from = 0;
  a.to = kMaxLevelFrames - 1;
  // The step is not a frame number and is not held to the frame limit; only 0 is refused.
  a.step = 4294967295u;
  raw.animations = {a};
  RawFrames f;
  f.clear = {RawFrameCells{kMaxLevelFrames - 1, {{0, 0}}}};
  raw.frames = f;
  const LevelSpec spec = lower_level("a", raw);
  EXPECT_EQ(spec.total_frames, kMaxLevelFrames);
  EXPECT_EQ(spec.anims[0].to, kMaxLevelFrames - 1);
  EXPECT_EQ(spec.events.clear[0].frame, kMaxLevelFrames - 1);
}

}  // namespace
}  // namespace tavik::compile
