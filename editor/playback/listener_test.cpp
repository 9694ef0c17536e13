// The player listener: the events a front end receives for each report, the
// frame-event limits and the screen state it keeps.
#include "editor/playback/listener.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "editor/events/sink.hpp"
#include "editor/playback/state.hpp"

namespace tavik::playback {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // The installed function points at this object, so it must leave the slot before the object
  // dies.
  ~ManualClock() { set_listener_clock({}); }
  void install() {
    // Captures the object and not the time, so a listener that copied this function still sees
    // later changes of now.
    set_listener_clock([this] { return now; });
  }
};

// Needs at least one cell, since the number goes into the first byte; there it survives only up to
// 255.
player::event::Frame frame_of(std::size_t cells, std::uint64_t n) {
  player::event::Frame f;
  f.pixels.assign(cells * 3, 0);
  f.pixels[0] = static_cast<std::uint8_t>(n);
  f.frame = n;
  f.level_frame = n;
  return f;
}

// Frame n arrives at n times the step. With 256 cells and 20 ms, the preview limit of 33 ms lets
// through 0, 40, 80 and 120 ms, which are frames 0, 2, 4 and 6; the 100 ms limit lets through
// frames 0 and 5.
TEST(PlaybackListener, FrameEventsAreLimitedByGridSize) {
  struct Case {
    std::size_t cells;
    std::chrono::milliseconds step;
    std::vector<std::uint64_t> previews;  // frames whose preview is sent
    std::vector<std::uint64_t> screens;   // frames whose screen-frame is sent
  };
  // 16 × 16 = 256 cells: one preview per 33 ms; 17 × 16 = 272: per 100 ms.
  const std::vector<Case> cases = {
      {256, 33ms, {0, 1, 2, 3, 4, 5, 6}, {0, 4}},
      {256, 20ms, {0, 2, 4, 6}, {0, 5}},
      {272, 33ms, {0, 4}, {0, 4}},
      {272, 50ms, {0, 2, 4, 6}, {0, 2, 4, 6}},
  };
  for (const auto& c : cases) {
    // Clock, sink and listener are new for each case, so no earlier send time carries over. The
    // clock must be installed before the listener is constructed, because the constructor copies
    // it.
    ManualClock clock;
    clock.install();
    auto rec = std::make_shared<events::RecordingSink>();
    events::ScopedSink scoped(rec);
    EventListener l;
    for (std::uint64_t n = 0; n < 7; ++n) {
      l.on_event(frame_of(c.cells, n));
      // Moved on after the report, so frame 0 arrives at time zero; it passes both limits because
      // nothing has been sent yet.
      clock.now += c.step;
    }
    std::vector<std::uint64_t> previews, screens;
    for (const auto& e : rec->events()) {
      const json p = json::parse(e.payload);
      if (e.name == "screen-frame") screens.push_back(p["frame"]);
      if (e.name == "preview-frame") {
        // Stops the test on a wrong size, since the lines below index into the array.
        ASSERT_EQ(p.size(), c.cells);
        previews.push_back(p[0][0]);  // the frame number is in the first pixel
        EXPECT_EQ(p[1], json::parse("[0,0,0]"));
      }
    }
    // At a step of 33 ms, frame 3 arrives at 99 ms, just short of the limit, so frame 4 at 132 ms
    // is the next one sent.
    EXPECT_EQ(screens, c.screens) << c.cells << " cells, step " << c.step.count();
    EXPECT_EQ(previews, c.previews) << c.cells << " cells, step " << c.step.count();
  }
}

// The table checks how one step changes different stored states; the sequence after it then goes
// on from the state the last case left behind.
TEST(PlaybackListener, StepsAndLevelChangesUpdateTheScreenState) {
  ManualClock clock;
  clock.install();
  auto rec = std::make_shared<events::RecordingSink>();
  events::ScopedSink scoped(rec);
  // Collects the log lines for the checks at the end of the test.
  log::Capture quiet;

  struct Case {
    const char* name;
    json stored;
    json after_step;  // after a step with delta 5, lives 2 of 3
  };
  const std::vector<Case> cases = {
      {"stored score", json{{"score", 10}, {"level", "A"}},
       json{{"score", 15}, {"delta", 5}, {"level", "A"}, {"playing", true}, {"lives", 2}, {"maxLives", 3}}},
      {"empty store", json::object(),
       json{{"score", 5}, {"delta", 5}, {"playing", true}, {"lives", 2}, {"maxLives", 3}}},
      {"score not an integer", json{{"score", "lots"}},
       json{{"score", 5}, {"delta", 5}, {"playing", true}, {"lives", 2}, {"maxLives", 3}}},
      {"null stored", json(),
       json{{"score", 5}, {"delta", 5}, {"playing", true}, {"lives", 2}, {"maxLives", 3}}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of two events below covers this step alone.
    rec->clear();
    set_screen_state(c.stored);
    EventListener l;
    player::event::Step step;
    step.frame = 9;
    step.delta = 5;
    step.lives = 2;
    step.max_lives = 3;
    step.vanished = {"s1p0"};
    // part and part_count are not set here, so the 0 and 1 in the expected payload are the
    // defaults of the type.
    player::HitCell hit;
    hit.x = 1;
    hit.y = 2;
    hit.slot = 1;
    hit.score = 5;
    hit.delta = 5;
    hit.vanish = true;
    hit.cap = "ELIMINATE";
    step.hits = {hit};
    l.on_event(step);
    // Compared as JSON values, so the order of the keys does not matter.
    EXPECT_EQ(screen_state(), c.after_step) << c.name;
    const auto events = rec->events();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].name, "step-event");
    EXPECT_EQ(json::parse(events[0].payload),
              json::parse(R"([9, 5, ["s1p0"], 2, 3, [{"x": 1, "y": 2, "slot": 1, "part": 0, "partCount": 1,
                              "cap": "ELIMINATE", "score": 5, "delta": 5, "vanish": true}]])"));
    EXPECT_EQ(events[1].name, "screen-state");
    EXPECT_EQ(json::parse(events[1].payload), c.after_step);
  }

  // A level change keeps the delta and names the level; the screen event
  // carries the level's position.
  rec->clear();
  // The stored state is still that of the last case, with score 5 and delta 5; that is where the
  // delta in the expected state comes from.
  EventListener l;
  // The name comes before the index in this type, while the payload puts the index first.
  l.on_event(player::event::LevelChange{"第二关", 1, 40, 3, 3});
  l.on_event(player::event::Screen{"cleared", std::nullopt, 1, 40});
  l.on_event(player::event::Screen{"toast", std::string("好"), 1, 40});
  l.on_event(player::event::Finished{120, 40});
  const auto events = rec->events();
  // Four reports give four events: the level change sends two, each screen report one, and the end
  // of the play none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "level-change");
  EXPECT_EQ(json::parse(events[0].payload), json::parse(R"([1, "第二关", 40, 3, 3])"));
  EXPECT_EQ(json::parse(events[1].payload),
            json({{"score", 40}, {"delta", 5}, {"level", "第二关"}, {"playing", true}, {"lives", 3}, {"maxLives", 3}}));
  EXPECT_EQ(events[2].name, "screen-event");
  EXPECT_EQ(json::parse(events[2].payload), json::parse(R"({"key": "cleared", "level": 1, "score": 40, "text": null})"));
  EXPECT_EQ(json::parse(events[3].payload), json::parse(R"({"key": "toast", "level": 1, "score": 40, "text": "好"})"));
  // The line break in the searched text proves that nothing follows the key when the report has no
  // text.
  EXPECT_NE(quiet.out().find("[play] 屏幕事件 cleared\n"), std::string::npos) << quiet.out();
  EXPECT_NE(quiet.out().find("[play] 屏幕事件 toast · 好\n"), std::string::npos);
  EXPECT_NE(quiet.out().find("[play] 内核结束：120 帧 / 40 分"), std::string::npos);
}

}  // namespace
}  // namespace tavik::playback
