#pragma once
// The game rule interface and the score rule: what a step is worth, lives,
// and when a level is won, lost or over. Rules are stateless constants; the
// play state lives in the caller's RuleState.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::compile {

enum class EndReason { TimeUp, TargetReached, Cleared, Stopped, LivesOut };

struct RuleState {
  std::optional<EndReason> end;
  std::int32_t target = 0;
  std::uint64_t frames = 0;
  double move_acc = 0;
  std::int32_t score = 0;
  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
  std::uint32_t clearable = 0;
  std::uint32_t cleared = 0;
  std::int32_t lives = 0;
  std::int32_t max_lives = 0;
  bool initialised = false;
  std::uint8_t outcome = 0;  // 0 none ("end" exit), 1 win, 2 lose
  bool operator==(const RuleState&) const = default;
};

struct HitOutcome {
  std::int32_t delta = 0;
  bool vanish = false;
  bool operator==(const HitOutcome&) const = default;
};

struct ParamKind {
  enum class Type { Number, Bool, Enum };
  Type type = Type::Number;
  std::vector<std::string> values;  // choices of an enum, in display order
};

struct ParamSpec {
  std::string key;
  std::string label;
  ParamKind kind;
  nlohmann::json default_value;
  std::string hint;
};

// Game parameters: a JSON object (empty when a level has none).
using GameParams = nlohmann::json;

class GameRule {
public:
  virtual ~GameRule() = default;
  virtual std::string mode() const = 0;
  virtual std::string label() const = 0;
  virtual std::vector<ParamSpec> schema() const = 0;
  virtual void init(RuleState& state, const GameParams& params, std::uint32_t clearable) const = 0;
  // `capability` is the capability name of the stepped object ("ELIMINATE", ...).
  virtual HitOutcome on_hit(RuleState& state, const GameParams& params, std::string_view capability,
                            std::uint32_t frame_rate) const = 0;
  virtual bool check(RuleState& state, const GameParams& params, std::uint32_t frame_rate) const = 0;
  virtual std::int32_t on_step(RuleState& state, const GameParams& params, std::uint32_t steps) const = 0;
  virtual std::string end_text(const RuleState& state) const = 0;
};

class ScoreRule final : public GameRule {
public:
  std::string mode() const override { return "score"; }
  std::string label() const override { return "计分"; }
  std::vector<ParamSpec> schema() const override;
  void init(RuleState& state, const GameParams& params, std::uint32_t clearable) const override;
  HitOutcome on_hit(RuleState& state, const GameParams& params, std::string_view capability,
                    std::uint32_t frame_rate) const override;
  bool check(RuleState& state, const GameParams& params, std::uint32_t frame_rate) const override;
  std::int32_t on_step(RuleState& state, const GameParams& params, std::uint32_t steps) const override;
  std::string end_text(const RuleState& state) const override;
};

// The registry: the score rule alone.
const std::vector<const GameRule*>& game_rules();
// The rule whose mode equals `mode` byte for byte; null when absent or unknown.
const GameRule* find_rule(const std::optional<std::string>& mode);

// The text of an end reason; "进行中" for none.
std::string end_reason_text(const std::optional<EndReason>& reason, std::int32_t target);

// Integer parameter: absent or not a number → def; an integer in the signed
// 64-bit range → itself; any other number cut toward zero, saturating.
std::int64_t param_int(const GameParams& params, std::string_view name, std::int64_t def);
// Text parameter: the value when it is a JSON string, else def.
std::string param_str(const GameParams& params, std::string_view name, std::string_view def);

// JSON forms for the front end: one ParamSpec, and the `list_rules` array
// of {mode, label, schema}.
nlohmann::ordered_json param_spec_json(const ParamSpec& spec);
nlohmann::ordered_json rules_json();

}  // namespace tavik::compile
