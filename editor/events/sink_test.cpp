/*
 * Checks that events reach a sink only while it is installed, and in order, and that concurrent
 * emitters lose none.
 */
#include "editor/events/sink.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace tavik::events {
namespace {

TEST(EventSink, DroppedWithoutSinkAndRecordedInOrderWithOne) {
  emit("play-finished", nlohmann::json::object());  // no sink: nothing happens
  auto rec = std::make_shared<RecordingSink>();
  {
    ScopedSink scope(rec);
    emit("level-change", {{"level", 2}});
    // nullptr converts to a JSON null, whose compact text is the "null" expected below.
    emit("play-finished", nullptr);
  }
  emit("screen-reload", nullptr);  // sink removed with the scope
  auto ev = rec->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "level-change");
  EXPECT_EQ(ev[0].payload, R"({"level":2})");
  EXPECT_EQ(ev[1].payload, "null");
  EXPECT_EQ(rec->named("play-finished").size(), 1u);
}

TEST(EventSink, ManyThreadsLoseNothing) {
  auto rec = std::make_shared<RecordingSink>();
  ScopedSink scope(rec);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([] {
      for (int i = 0; i < 250; ++i) emit("step-event", i);
    });
  // Joining first means each append has finished before the count: 4 threads of 250 events give
  // 1000.
  for (auto& t : ts) t.join();
  EXPECT_EQ(rec->events().size(), 1000u);
}

}  // namespace
}  // namespace tavik::events
