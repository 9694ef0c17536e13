// The venue's screens, their window grid and the arrangement of the windows.
#include "editor/playback/screens.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "editor/playback/state.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::playback {
namespace {

using nlohmann::json;

// Names follow position (s1, s2, ...), so lists of equal length have equal names whatever their
// sizes. The arrangement compares names alone, so only a change of count makes it place windows
// again.
std::vector<StageScreen> screens_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes) {
  std::vector<StageScreen> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    StageScreen s;
    s.name = "s" + std::to_string(i + 1);
    s.width = sizes[i].first;
    s.height = sizes[i].second;
    out.push_back(s);
  }
  return out;
}

// Mixes entries that must be dropped (empty, blank or missing name, "enabled" false, a bare
// number) with ones that must survive with defaults or wrapped values.
TEST(StageScreens, ReadsEnabledEntriesWithDefaults) {
  auto list = parse_stage_screens(R"({"screens":[
    {"name":"主屏","width":1280,"height":720,"stageX":-5,"stageY":4294967297,"stageW":10,"stageH":20},
    {"name":"","width":1},
    {"name":"  \t ","width":1},
    {"width":1},
    {"name":"off","enabled":false},
    {"name":"on","enabled":"no","width":-3,"height":2.5,"stageX":1.5,"stageW":-1},
    {"name":"big","width":4294967297},
    7
  ]})");
  // Only 主屏, "on" and "big" are left of the eight entries, in list order.
  ASSERT_EQ(list.size(), 3u);
  // The stageY of 4294967297 is 2^32 + 1, so its low 32 bits give 1, while -5 passes unchanged.
  EXPECT_EQ(list[0], (StageScreen{"主屏", 1280, 720, -5, 1, 10, 20}));
  // A value of the wrong kind gives the default; "enabled" that is not a boolean counts as enabled.
  EXPECT_EQ(list[1], (StageScreen{"on", 1920, 1080, 16, 16, 480, 270}));
  EXPECT_EQ(list[2].width, 1u);  // low 32 bits
}

// Covers each early return: text that does not parse, a document that is not an object, "screens"
// missing, and "screens" that is not an array.
TEST(StageScreens, NoScreensForBadDocuments) {
  for (const char* text : {"", "not json", "[]", R"({"screens":{}})", R"({"other":[]})", "null"})
    EXPECT_TRUE(parse_stage_screens(text).empty()) << text;
}

TEST(StageScreens, ReadsSiteJsonOfTheAppDataFolder) {
  lib::testing::WorkspaceEnv env;
  EXPECT_TRUE(stage_screens().empty());  // no file
  // The folder is made first so that the write has somewhere to land.
  std::filesystem::create_directories(env.app_dir());
  fsx::atomic_write(lib::site_json_path(), R"({"screens":[{"name":"a"},{"name":"b","enabled":false},{"name":"c"}]})");
  auto list = stage_screens();
  ASSERT_EQ(list.size(), 2u);
  // The disabled "b" leaves no hole: "c" moves up to index 1 and would take slot 2.
  EXPECT_EQ(list[1].name, "c");
}

// One input and the whole grid expected for it; places are in screen order, and percent is that of
// the smallest screen.
struct GridCase {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  WorkArea area;
  std::size_t columns, rows;
  std::vector<WindowPlace> places;
  double percent;
  bool too_small;
};

TEST(ScreenGridTest, Table) {
  const WorkArea wa{0, 0, 1920, 1040};
  const std::pair<std::uint32_t, std::uint32_t> hd{1920, 1080};
  // At scale 0.41633 a cell is 799.36 × 449.64 and the 2×2 grid 1606.72 × 907.28. Centring puts
  // its corner at 156.64, 66.36, rounded to 157, 66; the next column starts at 156.64 + 807.36 =
  // 964 and the next row at 66.36 + 457.64 = 524.
  const WindowPlace c1{157, 66, 799, 450}, c2{964, 66, 799, 450}, c3{157, 524, 799, 450}, c4{964, 524, 799, 450};
  const std::vector<GridCase> cases = {
      {{hd}, wa, 1, 1, {{560, 295, 799, 450}}, 18.0, false},
      {{hd, hd}, wa, 1, 2, {{560, 66, 799, 450}, {560, 524, 799, 450}}, 18.0, false},
      {{hd, hd, hd}, wa, 2, 2, {c1, c2, c3}, 18.0, false},
      {{hd, hd, hd, hd}, wa, 2, 2, {c1, c2, c3, c4}, 18.0, false},
      {{hd, hd, hd, hd, hd},
       wa,
       3,
       2,
       {{58, 181, 596, 335}, {662, 181, 596, 335}, {1266, 181, 596, 335}, {58, 524, 596, 335}, {662, 524, 596, 335}},
       10.0,
       true},
      {{hd, hd, hd, hd, hd, hd},
       wa,
       3,
       2,
       {{58, 181, 596, 335},
        {662, 181, 596, 335},
        {1266, 181, 596, 335},
        {58, 524, 596, 335},
        {662, 524, 596, 335},
        {1266, 524, 596, 335}},
       10.0,
       true},
      // Different sizes share the largest cell; narrower windows are centred, tops aligned.
      {{hd, {1080, 1920}, {800, 600}},
       {100, 50, 1920, 1040},
       3,
       1,
       {{158, 272, 596, 335}, {892, 272, 335, 596}, {1540, 272, 248, 186}},
       2.3,
       true},
      // A width of 0 counts as 1; windows are never smaller than 160 × 90.
      {{{0, 1080}, hd}, wa, 2, 1, {{507, 267, 160, 505}, {964, 267, 898, 505}}, 0.0, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    auto g = compute_screen_grid(screens_of(c.sizes), c.area);
    EXPECT_EQ(g.columns, c.columns);
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.places, c.places);
    // The table holds percentages to one decimal, so the tolerance is half of the last digit: the
    // five-screen case is really about 10.02.
    EXPECT_NEAR(g.percent, c.percent, 0.05);
    EXPECT_EQ(g.too_small, c.too_small);
  }
}

// Windows of the shell, recorded.
class FakeWindows : public ScreenWindowOps {
public:
  // Tests reset this to play a machine without a monitor.
  std::optional<WorkArea> area = WorkArea{0, 0, 1920, 1040};
  std::map<std::string, bool> windows;  // label -> visible
  // Every place, send and hide in the order made, as text, so tests can check order as well as
  // content; the queries work_area and exists are not recorded.
  std::vector<std::string> calls;

  std::optional<WorkArea> work_area() override { return area; }
  // A hidden window still exists, since hide only changes the flag and keeps the label.
  bool exists(const std::string& label) override { return windows.count(label) > 0; }
  void place(const std::string& label, const WindowPlace& p) override {
    calls.push_back("place " + label + " " + std::to_string(p.x) + "," + std::to_string(p.y) + " " +
                    std::to_string(p.width) + "x" + std::to_string(p.height));
  }
  void send(const std::string& label, std::string_view name, const json& payload) override {
    // The JSON library sorts object keys by default, so the dumped text is stable: height, name,
    // slot, width.
    calls.push_back("send " + label + " " + std::string(name) + " " + payload.dump());
  }
  void hide(const std::string& label) override {
    windows[label] = false;
    calls.push_back("hide " + label);
  }
};

class Arrange : public ::testing::Test {
protected:
  // The remembered names outlive a test, being process-wide. Left in place, they could make the
  // next test's first arrangement look unchanged and place nothing.
  void SetUp() override { reset_laid_out_screens(); }
  void TearDown() override { reset_laid_out_screens(); }
  // Returns the log of this call alone, while fake.calls keeps growing until a test clears it.
  std::string arrange(const std::vector<StageScreen>& list) {
    std::ostringstream log;
    arrange_screen_windows(list, fake, log);
    return log.str();
  }
  FakeWindows fake;
};

TEST_F(Arrange, PlacesThenTellsSlotsAndSecondCallMovesNothing) {
  for (int i = 1; i <= 4; ++i) fake.windows[screen_label(i)] = true;
  auto list = screens_of({{1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}});
  auto log = arrange(list);
  EXPECT_EQ(log, "[screen] 排布 4 块屏：2×2 网格，单块约 18.0%，内容 1920×1080\n");
  // Four places, then four sends; with four screens there is no unused slot to hide.
  ASSERT_EQ(fake.calls.size(), 8u);
  EXPECT_EQ(fake.calls[0], "place screen_1 157,66 799x450");
  EXPECT_EQ(fake.calls[3], "place screen_4 964,524 799x450");
  EXPECT_EQ(fake.calls[4], R"(send screen_1 screen-slot {"height":1080,"name":"s1","slot":1,"width":1920})");
  EXPECT_EQ(laid_out_screens(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));

  fake.calls.clear();
  EXPECT_EQ(arrange(list), "");  // unchanged: windows stay where the user put them
  ASSERT_EQ(fake.calls.size(), 4u);
  // The prefix is found at position 0, so every call is a send and none a place or hide.
  for (const auto& c : fake.calls) EXPECT_EQ(c.rfind("send ", 0), 0u) << c;
}

TEST_F(Arrange, FewerScreensHideUnusedSlotsUpToFour) {
  for (int i = 1; i <= 5; ++i) fake.windows[screen_label(i)] = true;
  // Four screens use slots 1 to 4, so nothing is hidden yet; this sets the state that the
  // two-screen call must change.
  arrange(screens_of({{1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}}));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(fake.windows[screen_label(i)]);
  fake.calls.clear();
  auto two = screens_of({{1920, 1080}, {1280, 720}});
  arrange(two);
  EXPECT_FALSE(fake.windows["screen_3"]);
  EXPECT_FALSE(fake.windows["screen_4"]);
  EXPECT_TRUE(fake.windows["screen_5"]);  // past slot 4 nothing is hidden
  EXPECT_EQ(fake.calls[0].rfind("place screen_1", 0), 0u);  // the names changed: placed again
}

TEST_F(Arrange, MissingWindowsAndMonitorAreSkipped) {
  // Only the second window exists, so slot 1 gets no message and slot 2 keeps its number.
  fake.windows["screen_2"] = true;
  fake.area.reset();
  auto log = arrange(screens_of({{1920, 1080}, {0, 1080}}));
  // Both log lines belong to the placing step, which is skipped without a work area.
  EXPECT_EQ(log, "");
  // No monitor: nothing placed, but the slot is told (the width as given) and the names kept.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0], R"(send screen_2 screen-slot {"height":1080,"name":"s2","slot":2,"width":0})");
  EXPECT_TRUE(laid_out_screens().has_value());
}

// Five screens go into three columns at scale 0.31, so each takes about 10% of the area, below the
// 16.7% that one sixth asks for. The warning comes before the usual layout line.
TEST_F(Arrange, WarnsWhenScreensGetLessThanASixth) {
  for (int i = 1; i <= 6; ++i) fake.windows[screen_label(i)] = true;
  auto log = arrange(screens_of({{1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}}));
  EXPECT_EQ(log,
            "[screen] 工作区放不下「每块 1/6」：当前单块 10.0%（5 块屏，3×2 网格）\n"
            "[screen] 排布 5 块屏：3×2 网格，单块约 10.0%，内容 1920×1080\n");
}

TEST_F(Arrange, NoScreensLogsAndTouchesNothing) {
  fake.windows["screen_1"] = true;
  EXPECT_EQ(arrange({}), "[screen] 舞台里没有启用屏幕，跳过\n");
  EXPECT_TRUE(fake.calls.empty());
  // An empty list must not be remembered as an arrangement, or "none yet" could no longer be told
  // from "no screens".
  EXPECT_FALSE(laid_out_screens().has_value());
}

TEST(ScreenStateMerge, Table) {
  struct Case {
    const char* stored;
    const char* update;
    const char* expected;
  };
  // In turn: null stored counts as an empty object, the four reserved keys are left out, an update
  // that is not an object changes nothing, and neither does any update to a stored array.
  const Case cases[] = {
      {"null", R"({"score":5,"title":"x"})", R"({"title":"x"})"},
      {R"({"a":1,"b":2})", R"({"b":3,"delta":1,"lives":2,"maxLives":3,"c":[1]})", R"({"a":1,"b":3,"c":[1]})"},
      {R"({"a":1})", "7", R"({"a":1})"},
      {R"({"a":1})", "[1,2]", R"({"a":1})"},
      {"null", "7", "{}"},
      {"[1]", R"({"a":1})", "[1]"},
  };
  // Compared as parsed values, so the order of keys in the table's text does not matter.
  for (const auto& c : cases)
    EXPECT_EQ(merged_screen_state(json::parse(c.stored), json::parse(c.update)), json::parse(c.expected))
        << c.stored << " + " << c.update;
}

TEST(ScreenRoot, OverrideWinsOverTheCurrentProject) {
  lib::testing::WorkspaceEnv env;
  env.use_project("p");
  EXPECT_EQ(screen_root(), env.root() / "p");
  set_screen_root_override(env.root() / "unpacked");
  EXPECT_EQ(screen_root(), env.root() / "unpacked");
  // Clearing the override must bring the project's folder back, which shows that the root is
  // worked out on each call and not kept.
  set_screen_root_override(std::nullopt);
  EXPECT_EQ(screen_root(), env.root() / "p");
}

}  // namespace
}  // namespace tavik::playback
