/*
 * Runs real shell commands through run_child and checks exit code, captured output, time limit and
 * start failures. Commands that start work in a fresh temporary folder, which two tests then hand
 * to none_left_in to ask for leftover processes.
 */
#include "editor/stage/process.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using namespace std::chrono_literals;

TEST(RunChild, ExitCodesAndBothOutputs) {
  testing::TempDir dir;
  struct Case {
    std::string script;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string out;
    std::string err;
  };
  // The cat ends at once because standard input is /dev/null. A child killed by a signal gives -1
  // here, not the 137 (128 + 9) that Child holds.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      {R"(printf '%s|' "$TAVIK_RUN_X"; pwd; cat)", {{"TAVIK_RUN_X", "a b"}}, 0, "a b|" + dir.path().string() + "\n", ""},
      {"kill -KILL $$", {}, -1, "", ""},
      // More than a pipe holds on both streams at once.
      {"head -c 300000 /dev/zero | tr '\\0' a & head -c 300000 /dev/zero | tr '\\0' b >&2; wait", {}, 0,
       std::string(300000, 'a'), std::string(300000, 'b')},
  };
  for (const auto& c : cases) {
    const ChildResult r = run_child(ChildSpec{{"sh", "-c", c.script}, c.env, dir.path()}, 120s);
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
}

// The shell and both sleeps share one process group, so the signal to the group ends all three.
TEST(RunChild, TheTimeLimitEndsTheWholeGroup) {
  testing::TempDir dir;
  const ChildResult r = run_child(ChildSpec{{"sh", "-c", "sleep 300 & sleep 300"}, {}, dir.path()}, 500ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(testing::none_left_in(dir.path()));
}

// The sleep gives up both pipes, so reading ends with the shell; otherwise run_child would wait
// for the 120 s limit.
TEST(RunChild, WhatTheChildLeftBehindEndsWithIt) {
  testing::TempDir dir;
  const ChildResult r =
      run_child(ChildSpec{{"sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo started"}, {}, dir.path()}, 120s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_TRUE(testing::none_left_in(dir.path()));
}

// A missing program, a missing folder and an empty argv each throw.
TEST(RunChild, StartFailuresThrow) {
  testing::TempDir dir;
  EXPECT_THROW(run_child(ChildSpec{{(dir / "missing").string()}, {}, {}}, 10s), Error);
  EXPECT_THROW(run_child(ChildSpec{{"sh", "-c", "true"}, {}, dir / "no-such-folder"}, 10s), Error);
  EXPECT_THROW(run_child(ChildSpec{}, 10s), Error);
}

}  // namespace
}  // namespace tavik::stage_project
