/*
 * Decides what each step is worth and when a level ends, keeping all progress in the caller's
 * RuleState and reading parameters afresh from JSON on each call. init comes first; then on_hit
 * and on_step change score, misses and lives, and check, called once per frame, tests for win and
 * timeout. on_hit can end the level itself, which the next check then reports. The rest lists the
 * rules and turns their parameter descriptions into JSON.
 */
#include "engine/engine/compile/rule.hpp"

#include "common/json_generic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik::compile {

namespace {

// Anything but an object counts as having no parameters, so callers fall back to their defaults.
// The pointer leads into params and must not outlive it.
const nlohmann::json* lookup(const GameParams& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &*it;
}

// Keeps the low 32 bits: 4294967297 becomes 1.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Adds as unsigned because signed overflow is undefined in C++. 2147483647 plus 2147483647 gives
// -2.
std::int32_t add_wrap(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Only a JSON true counts; the number 1 reads as false.
bool trap_disappear(const GameParams& params) {
  const auto* v = lookup(params, "trapDisappear");
  return v && v->is_boolean() && v->get<bool>();
}

// Read as a double and not through param_int, which would cut 0.1 to 0.
double move_reward(const GameParams& params) {
  const auto* v = lookup(params, "moveReward");
  if (!v || !v->is_number()) return 0.1;
  return v->get<double>();
}

ParamSpec number(const char* key, const char* label, nlohmann::json def, const char* hint) {
  return ParamSpec{key, label, ParamKind{ParamKind::Type::Number, {}}, std::move(def), hint};
}

}  // namespace

std::int64_t param_int(const GameParams& params, std::string_view name, std::int64_t def) {
  const auto* v = lookup(params, name);
  if (!v || !v->is_number()) return def;
  // is_number_integer also holds for unsigned values, so these are excluded here and range-checked
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::numeric_limits<std::int64_t>::max();
  }
  double d = std::trunc(v->get<double>());
  // NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, since the largest int64 has no exact double. The lower bound is exact,
  // hence >= here and < below. Casting a value outside this range would be undefined.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string param_str(const GameParams& params, std::string_view name, std::string_view def) {
  const auto* v = lookup(params, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(def);
}

std::string end_reason_text(const std::optional<EndReason>& reason, std::int32_t target) {
  if (!reason) return "进行中";
  switch (*reason) {
    case EndReason::TimeUp: return "时间到";
    case EndReason::TargetReached: return "达成目标分 " + std::to_string(target);
    case EndReason::Cleared: return "消灭格已清空";
    case EndReason::Stopped: return "已停止";
    case EndReason::LivesOut: return "命数用尽";
  }
  return {};
}

// The defaults repeat the fallbacks used by init, on_hit, check and move_reward, such as -30 for
// trapScore. Change both together, or the form shows a value the game does not use.
std::vector<ParamSpec> ScoreRule::schema() const {
  std::vector<ParamSpec> s;
  s.push_back(number("timeLimit", "时限（秒）", 0, "0 = 不限时；到点自动结算"));
  s.push_back(number("eliminateScore", "消灭格得分", 10, "踩中消灭格加多少分"));
  s.push_back(number("trapScore", "陷阱格扣分", -30, "踩中陷阱扣多少分（填负数）"));
  s.push_back(number("safeScore", "安全格得分", 0, "踩中绿格加多少分（默认 0 = 不给；填负数也能扣）"));
  s.push_back(ParamSpec{"trapDisappear", "陷阱踩到清空", ParamKind{ParamKind::Type::Bool, {}}, false,
                        "勾上 = 踩中后陷阱消失；默认不勾，陷阱留在场上可反复扣分"});
  s.push_back(number("winBonus", "成功奖励分", 100, "判成功时一次性加的分（0 = 不给奖励）"));
  s.push_back(number("moveReward", "运动奖励（每踩一下）", 0.1,
                     "每踩一下加多少分，可填小数；攒够 1 分才计入总分，0 = 不给"));
  s.push_back(ParamSpec{"winCondition", "成功条件",
                        ParamKind{ParamKind::Type::Enum, {"score", "clearAll", "scoreAndClear", "scoreOrClear"}},
                        "score",
                        "score=达到目标分；clearAll=消灭格全踩完；scoreAndClear=两者都要；scoreOrClear=任一满足"});
  s.push_back(number("targetScore", "成功条件：目标分", 0, "0 = 不设目标分（此时选 score 就永远不会成功）"));
  s.push_back(ParamSpec{"failMode", "失败条件：超时", ParamKind{ParamKind::Type::Enum, {"timeout", "never"}},
                        "timeout", "timeout = 时间到没达到目标分算失败；never = 只有成功、不会失败"});
  s.push_back(number("loseOnMissCount", "失败条件：踩错次数", 0, "踩陷阱满 N 次当场判失败；0 = 不看踩错次数"));
  s.push_back(number("maxLives", "命数（条）", 3, "踩陷阱扣 1 条，扣完当场判失败；0 = 不显示命数、不按命数判负"));
  return s;
}

// Prepares the lives and the number of objects to clear, leaving score, misses and end as they
// are, so a fresh count needs a fresh state. The clamp to 0..99 comes before the narrowing cast.
void ScoreRule::init(RuleState& state, const GameParams& params, std::uint32_t clearable) const {
  state.clearable = clearable;
  auto m = static_cast<std::int32_t>(std::clamp<std::int64_t>(param_int(params, "maxLives", 3), 0, 99));
  state.max_lives = m;
  // Lives carried in from earlier play survive when they lie in 1..max: 2 of 3 stays 2, while 0 or
  // 5 becomes 3.
  if (state.lives <= 0 || state.lives > m) state.lives = m;
}

// Applies one step on an object. The capability must match exactly, and any other text changes
// nothing and returns an empty outcome. Steps after the end still score.
HitOutcome ScoreRule::on_hit(RuleState& state, const GameParams& params, std::string_view capability,
                             std::uint32_t /*frame_rate*/) const {
  HitOutcome out;
  if (capability == "ELIMINATE") {
    std::int64_t d = param_int(params, "eliminateScore", 10);
    state.score = add_wrap(state.score, d);
    state.hits += 1;
    state.cleared += 1;
    out.delta = wrap32(d);
    out.vanish = true;
  } else if (capability == "TRAP") {
    std::int64_t d = param_int(params, "trapScore", -30);
    state.score = add_wrap(state.score, d);
    state.misses += 1;
    // With max_lives 0 lives are switched off, and traps cost points only unless loseOnMissCount
    // is set.
    if (state.max_lives > 0 && state.lives > 0) {
      state.lives -= 1;
      if (state.lives == 0) {
        state.end = EndReason::LivesOut;
        state.outcome = 2;
      }
    }
    std::int64_t n = param_int(params, "loseOnMissCount", 0);
    // Runs after the lives test, so Stopped replaces LivesOut when one trap triggers both.
    if (n > 0 && n <= static_cast<std::int64_t>(state.misses)) {
      state.end = EndReason::Stopped;
      state.outcome = 2;
    }
    out.delta = wrap32(d);
    out.vanish = trap_disappear(params);
  } else if (capability == "SAFE") {
    std::int64_t d = param_int(params, "safeScore", 0);
    state.score = add_wrap(state.score, d);
    out.delta = wrap32(d);
    out.vanish = false;
  }
  return out;
}

// Counts its own calls as frames, so calling it more than once per frame would make the time limit
// run out early. It returns true from the moment the level has ended.
bool ScoreRule::check(RuleState& state, const GameParams& params, std::uint32_t frame_rate) const {
  state.frames += 1;
  if (state.end) return true;
  std::int64_t t = param_int(params, "targetScore", 0);
  // A target of 0 or less means none, so the score condition can't be met.
  bool score_ok = t > 0 && static_cast<std::int64_t>(state.score) >= t;
  bool clear_ok = state.clearable >= 1 && state.cleared >= state.clearable;
  std::string c = param_str(params, "winCondition", "score");
  bool win;
  if (c == "clearAll") win = clear_ok;
  else if (c == "scoreAndClear") win = score_ok && clear_ok;
  else if (c == "scoreOrClear") win = score_ok || clear_ok;
  else win = score_ok;
  if (win) {
    state.score = add_wrap(state.score, param_int(params, "winBonus", 100));
    // The reason follows score_ok and not the win condition: clearAll with the target also met
    // reports TargetReached. The bonus is added after the test and can't cause the win.
    state.end = score_ok ? EndReason::TargetReached : EndReason::Cleared;
    state.target = wrap32(t);
    state.outcome = 1;
    return true;
  }
  std::int64_t limit = param_int(params, "timeLimit", 0);
  if (limit <= 0) return false;
  // Ten seconds at 30 frames end on call 300, as 299 / 30 is still below 10. A rate of 0 counts as
  // 1 to avoid dividing by zero.
  double elapsed = static_cast<double>(state.frames) / static_cast<double>(std::max<std::uint32_t>(frame_rate, 1));
  if (elapsed >= static_cast<double>(limit)) {
    state.end = EndReason::TimeUp;
    // Running out of time loses only when a target was set and failMode allows it; otherwise the
    // level just ends with outcome 0.
    state.outcome = (param_str(params, "failMode", "timeout") != "never" && t > 0) ? 2 : 0;
    return true;
  }
  return false;
}

// Collects fractions of a point in move_acc and pays out whole ones. At 2.5 per step the first
// step pays 2 and keeps 0.5, and the second pays 3.
std::int32_t ScoreRule::on_step(RuleState& state, const GameParams& params, std::uint32_t steps) const {
  if (steps == 0) return 0;
  double r = move_reward(params);
  // Written as a negation so that NaN is turned away too.
  if (!(r > 0)) return 0;
  state.move_acc += static_cast<double>(steps) * r;
  // Ten additions of 0.1 come to slightly less than 1 in binary, so without the small margin the
  // tenth step would pay nothing.
  double w = std::floor(state.move_acc + 1e-9);
  if (!(w >= 1)) return 0;
  std::int32_t n = w >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(w);
  state.move_acc -= w;
  state.score = add_wrap(state.score, n);
  return n;
}

std::string ScoreRule::end_text(const RuleState& state) const {
  return end_reason_text(state.end, state.target) + "：得分 " + std::to_string(state.score) + "（命中 " +
         std::to_string(state.hits) + " / 失误 " + std::to_string(state.misses) + "）";
}

// Built on the first call and kept until the program ends, so the pointers stay valid. A new rule
// must be added to this list to be found.
const std::vector<const GameRule*>& game_rules() {
  static const ScoreRule score;
  static const std::vector<const GameRule*> rules{&score};
  return rules;
}

const GameRule* find_rule(const std::optional<std::string>& mode) {
  if (!mode) return nullptr;
  for (const GameRule* r : game_rules())
    if (r->mode() == *mode) return r;
  return nullptr;
}

nlohmann::ordered_json param_spec_json(const ParamSpec& spec) {
  nlohmann::ordered_json kind = nlohmann::ordered_json::object();
  switch (spec.kind.type) {
    case ParamKind::Type::Number: kind["type"] = "number"; break;
    case ParamKind::Type::Bool: kind["type"] = "bool"; break;
    case ParamKind::Type::Enum:
      kind["type"] = "enum";
      kind["values"] = spec.kind.values;
      break;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = spec.key;
  j["label"] = spec.label;
  j["kind"] = std::move(kind);
  // The default is a plain json value while the result is ordered, so it is converted by writing
  // it out and parsing it again.
  j["default"] = tavik::json::parse_generic_ordered(spec.default_value.dump(), tavik::json::kMaxWriteDepth);
  j["hint"] = spec.hint;
  return j;
}

nlohmann::ordered_json rules_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const GameRule* r : game_rules()) {
    nlohmann::ordered_json dto = nlohmann::ordered_json::object();
    dto["mode"] = r->mode();
    dto["label"] = r->label();
    auto schema = nlohmann::ordered_json::array();
    for (const auto& p : r->schema()) schema.push_back(param_spec_json(p));
    dto["schema"] = std::move(schema);
    out.push_back(std::move(dto));
  }
  return out;
}

}  // namespace tavik::compile
