/*
 * Drives ScoreRule through short scripts of steps and checks, then compares the state, the
 * returned outcomes and the closing text. start builds a Play from JSON parameters and calls init,
 * and play runs the operations on it, so a test can continue the same Play with a second script.
 * The final test covers the parameter readers, the rule lookup and the JSON form of the schema.
 */
#include "engine/engine/compile/rule.hpp"

#include "common/json_write.hpp"

#include <gtest/gtest.h>

namespace tavik::compile {
namespace {

// Runs a sequence of operations: "E" / "T" / "S" / "X" a step on an
// ELIMINATE / TRAP / SAFE / other object, "c" one check, "s<n>" on_step of n
// steps, "C<n>" n checks. Returns the last check's result.
struct Play {
  RuleState state;
  GameParams params;
  std::uint32_t fps = 30;
  // Stays false for a script without a check, even if a hit has already set the end in state.
  bool ended = false;
  std::vector<HitOutcome> hits;
  std::vector<std::int32_t> steps;
};

// Results are appended to hits and steps, so a second call on the same Play adds to those of the
// first. An operation that fits no branch is skipped without an error.
void play(Play& r, const std::vector<std::string>& ops) {
  ScoreRule rule;
  for (const auto& op : ops) {
    if (op == "E") r.hits.push_back(rule.on_hit(r.state, r.params, "ELIMINATE", r.fps));
    else if (op == "T") r.hits.push_back(rule.on_hit(r.state, r.params, "TRAP", r.fps));
    else if (op == "S") r.hits.push_back(rule.on_hit(r.state, r.params, "SAFE", r.fps));
    else if (op == "X") r.hits.push_back(rule.on_hit(r.state, r.params, "eliminate", r.fps));
    else if (op == "c") r.ended = rule.check(r.state, r.params, r.fps);
    else if (op[0] == 's') r.steps.push_back(rule.on_step(r.state, r.params, std::stoul(op.substr(1))));
    else if (op[0] == 'C')
      for (unsigned long k = std::stoul(op.substr(1)); k > 0; --k) r.ended = rule.check(r.state, r.params, r.fps);
  }
}

// lives is set before init because init decides whether to keep or replace it. The default 0 asks
// for a full set.
Play start(const char* params, std::uint32_t clearable, std::int32_t lives = 0) {
  Play r;
  r.params = nlohmann::json::parse(params);
  r.state.lives = lives;
  ScoreRule().init(r.state, r.params, clearable);
  return r;
}

struct Case {
  const char* name;
  const char* params;
  std::uint32_t clearable;
  std::vector<std::string> ops;
  bool ended;
  std::uint8_t outcome;
  std::int32_t score;
  std::int32_t lives;
  const char* text;
};

// Checks the end state of whole scripts, with the closing text showing reason, score, hits and
// misses in one string.
TEST(ScoreRule, Sequences) {
  // In "target reached" seven hits give 70, the trap takes 30, and the 40 left meets the target,
  // so the bonus makes 140. In "win beats timeout on one frame" the 30th check reaches both the
  // target and the one-second limit, and the win is tested first. In "maxLives clamped low" -2
  // becomes 0, so four traps cost 120 points but end nothing.
  const Case cases[] = {
      {"defaults never end", "{}", 5, {"E", "T", "S", "C100"}, false, 0, -20, 2, "进行中：得分 -20（命中 1 / 失误 1）"},
      {"target reached", R"({"targetScore": 40})", 10, {"E", "E", "E", "E", "E", "E", "E", "T", "c"}, true, 1,
       140, 2, "达成目标分 40：得分 140（命中 7 / 失误 1）"},
      {"lives run out", "{}", 5, {"T", "T", "c", "T", "c"}, true, 2, -90, 0, "命数用尽：得分 -90（命中 0 / 失误 3）"},
      {"miss count with no lives", R"({"maxLives": 0, "loseOnMissCount": 2})", 5, {"T", "c", "T", "c"}, true, 2,
       -60, 0, "已停止：得分 -60（命中 0 / 失误 2）"},
      {"stop wins over lives out", R"({"maxLives": 1, "loseOnMissCount": 1})", 5, {"T", "c"}, true, 2, -30, 0,
       "已停止：得分 -30（命中 0 / 失误 1）"},
      {"timeout loses below target", R"({"targetScore": 100, "timeLimit": 10})", 5, {"C299"}, false, 0, 0, 3,
       "进行中：得分 0（命中 0 / 失误 0）"},
      {"timeout at 300th check", R"({"targetScore": 100, "timeLimit": 10})", 5, {"C300"}, true, 2, 0, 3,
       "时间到：得分 0（命中 0 / 失误 0）"},
      {"timeout never fails", R"({"targetScore": 100, "timeLimit": 10, "failMode": "never"})", 5, {"C300"}, true,
       0, 0, 3, "时间到：得分 0（命中 0 / 失误 0）"},
      {"timeout without target just ends", R"({"timeLimit": 1})", 5, {"C30"}, true, 0, 0, 3,
       "时间到：得分 0（命中 0 / 失误 0）"},
      {"clearAll", R"({"winCondition": "clearAll"})", 2, {"E", "c", "E", "c"}, true, 1, 120, 3,
       "消灭格已清空：得分 120（命中 2 / 失误 0）"},
      {"clearAll with nothing to clear", R"({"winCondition": "clearAll"})", 0, {"C50"}, false, 0, 0, 3,
       "进行中：得分 0（命中 0 / 失误 0）"},
      {"clearAll reports target", R"({"winCondition": "clearAll", "targetScore": 5})", 1, {"E", "c"}, true, 1,
       110, 3, "达成目标分 5：得分 110（命中 1 / 失误 0）"},
      {"scoreAndClear needs both", R"({"winCondition": "scoreAndClear", "targetScore": 10})", 2, {"E", "c"},
       false, 0, 10, 3, "进行中：得分 10（命中 1 / 失误 0）"},
      {"scoreOrClear", R"({"winCondition": "scoreOrClear", "targetScore": 10, "winBonus": 0})", 2, {"E", "c"},
       true, 1, 10, 3, "达成目标分 10：得分 10（命中 1 / 失误 0）"},
      {"unknown condition is score", R"({"winCondition": 5, "targetScore": 10})", 9, {"E", "c"}, true, 1, 110, 3,
       "达成目标分 10：得分 110（命中 1 / 失误 0）"},
      {"win beats timeout on one frame", R"({"targetScore": 10, "timeLimit": 1})", 9, {"C29", "E", "c"}, true, 1,
       110, 3, "达成目标分 10：得分 110（命中 1 / 失误 0）"},
      {"fractions cut, texts default", R"({"eliminateScore": 12.9, "safeScore": "20"})", 9, {"E", "S"}, false, 0,
       12, 3, "进行中：得分 12（命中 1 / 失误 0）"},
      {"maxLives clamped high", R"({"maxLives": 150})", 9, {}, false, 0, 0, 99, "进行中：得分 0（命中 0 / 失误 0）"},
      {"maxLives clamped low", R"({"maxLives": -2})", 9, {"T", "T", "T", "T", "c"}, false, 0, -120, 0,
       "进行中：得分 -120（命中 0 / 失误 4）"},
      {"other capability", "{}", 9, {"X"}, false, 0, 0, 3, "进行中：得分 0（命中 0 / 失误 0）"},
  };
  // Each case starts from a fresh state, and the case name is printed on failure because all of
  // them share these lines.
  for (const auto& c : cases) {
    Play r = start(c.params, c.clearable);
    play(r, c.ops);
    EXPECT_EQ(r.ended, c.ended) << c.name;
    EXPECT_EQ(r.state.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.state.score, c.score) << c.name;
    EXPECT_EQ(r.state.lives, c.lives) << c.name;
    EXPECT_EQ(ScoreRule().end_text(r.state), c.text) << c.name;
  }
}

// Covers the value returned per hit and the 32-bit wrap of both the delta and the running score.
TEST(ScoreRule, HitOutcomesAndWrap) {
  Play r = start(R"({"trapDisappear": 1, "trapScore": 4294967297})", 1);
  play(r, {"T", "E", "S"});
  EXPECT_EQ(r.hits[0], (HitOutcome{1, false}));  // cut to the low 32 bits; 1 is no boolean
  EXPECT_EQ(r.hits[1], (HitOutcome{10, true}));
  EXPECT_EQ(r.hits[2], (HitOutcome{0, false}));
  Play t = start(R"({"trapDisappear": true})", 1);
  play(t, {"T"});
  EXPECT_TRUE(t.hits[0].vanish);
  Play big = start(R"({"eliminateScore": 2147483647})", 9);
  play(big, {"E", "E"});
  // The sum 4294967294 does not fit in 32 signed bits and wraps to -2.
  EXPECT_EQ(big.state.score, -2);
  // Steps after the end still score and can replace the end reason.
  Play after = start(R"({"maxLives": 1, "loseOnMissCount": 3})", 9);
  // The first trap takes the only life and sets LivesOut; the third brings the misses to 3 and
  // replaces it with Stopped.
  play(after, {"T", "c", "T", "T"});
  EXPECT_EQ(*after.state.end, EndReason::Stopped);
  EXPECT_EQ(after.state.misses, 3u);
}

// Two lives of a possible three are kept, while five are more than the maximum of two and are
// reset to it.
TEST(ScoreRule, InitKeepsCarriedLives) {
  Play r = start("{}", 4, 2);
  EXPECT_EQ(r.state.lives, 2);
  EXPECT_EQ(r.state.max_lives, 3);
  EXPECT_EQ(r.state.clearable, 4u);
  Play over = start(R"({"maxLives": 2})", 4, 5);
  EXPECT_EQ(over.state.lives, 2);
}

TEST(ScoreRule, MoveReward) {
  Play r = start("{}", 1);
  std::vector<std::string> ten(10, "s1");
  play(r, ten);
  // The default reward is 0.1, so nine steps pay nothing and the tenth pays a whole point. This
  // fails if the rounding margin in on_step is removed.
  EXPECT_EQ(r.steps, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(r.state.score, 1);
  Play f = start(R"({"moveReward": 2.5})", 1);
  play(f, {"s1", "s1", "s0"});
  // The half point left by the first step lifts the second from 2 to 3. Zero steps return 0.
  EXPECT_EQ(f.steps, (std::vector<std::int32_t>{2, 3, 0}));
  for (const char* p : {R"({"moveReward": 0})", R"({"moveReward": -1})"}) {
    Play z = start(p, 1);
    play(z, {"s5", "s100"});
    EXPECT_EQ(z.state.score, 0);
    // A reward of zero or less returns before anything is added, so move_acc is exactly 0 and no
    // negative amount builds up.
    EXPECT_EQ(z.state.move_acc, 0.0);
  }
}

TEST(ScoreRule, ZeroFrameRateCountsAsOne) {
  Play r = start(R"({"timeLimit": 3})", 1);
  // Set after start, as init takes no frame rate. At one frame per second a limit of 3 needs three
  // checks, so two are not enough.
  r.fps = 0;
  play(r, {"C2"});
  EXPECT_FALSE(r.ended);
  play(r, {"c"});
  EXPECT_TRUE(r.ended);
}

// Covers number conversion, the lookup by mode and the exact JSON handed out for the schema.
TEST(GameRule, ParamsRegistryAndSchema) {
  nlohmann::json p = nlohmann::json::parse(R"({"a": 1.9, "b": -1.9, "c": 1e30, "d": 18446744073709551615,
      "e": "x", "f": true})");
  EXPECT_EQ(param_int(p, "a", 7), 1);
  // Cutting goes toward zero, so -1.9 gives -1 and not -2.
  EXPECT_EQ(param_int(p, "b", 7), -1);
  EXPECT_EQ(param_int(p, "c", 7), INT64_MAX);
  // The largest unsigned 64-bit value is read as an integer and saturates without passing through
  // a double.
  EXPECT_EQ(param_int(p, "d", 7), INT64_MAX);
  EXPECT_EQ(param_int(p, "e", 7), 7);
  // A JSON boolean is not a number, so the default comes back.
  EXPECT_EQ(param_int(p, "f", 7), 7);
  EXPECT_EQ(param_int(p, "zz", 7), 7);
  EXPECT_EQ(param_str(p, "e", "d"), "x");
  EXPECT_EQ(param_str(p, "a", "d"), "d");
  EXPECT_EQ(find_rule(std::string("score"))->label(), "计分");
  // The mode is compared with case, so "Score" finds nothing.
  EXPECT_EQ(find_rule(std::string("Score")), nullptr);
  EXPECT_EQ(find_rule(std::nullopt), nullptr);

  auto rules = rules_json();
  ASSERT_EQ(rules.size(), 1u);
  const auto& schema = rules[0]["schema"];
  ASSERT_EQ(schema.size(), 12u);
  // Compares the full text, which fixes the key order and shows that 0.1 survives the conversion
  // of the default unchanged.
  EXPECT_EQ(tavik::json::dump(schema[6]),
            R"({"key":"moveReward","label":"运动奖励（每踩一下）","kind":{"type":"number"},"default":0.1,)"
            R"("hint":"每踩一下加多少分，可填小数；攒够 1 分才计入总分，0 = 不给"})");
  EXPECT_EQ(tavik::json::dump(schema[9]["kind"]), R"({"type":"enum","values":["timeout","never"]})");
  EXPECT_EQ(tavik::json::dump(schema[4]["default"]), "false");
  EXPECT_EQ(tavik::json::dump(schema[2]["default"]), "-30");
  std::string keys;
  for (const auto& s : schema) keys += s["key"].get<std::string>() + ",";
  // Pins the order of the parameters. The index checks above depend on it, so a parameter inserted
  // in schema() shifts them as well.
  EXPECT_EQ(keys,
            "timeLimit,eliminateScore,trapScore,safeScore,trapDisappear,winBonus,moveReward,winCondition,"
            "targetScore,failMode,loseOnMissCount,maxLives,");
  // Plain json sorts its keys and would put "label" first; "mode" in front shows that insertion
  // order is kept.
  EXPECT_EQ(rules[0].begin().key(), "mode");
}

}  // namespace
}  // namespace tavik::compile
