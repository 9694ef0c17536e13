#pragma once
// Calls through the command table for tests: the answer of a call that must
// succeed, the error text of one that must fail. Test fixtures derive from
// Calls to use them unqualified.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>

#include "editor/commands/dispatch.hpp"

namespace tavik::commands::testing {

class Calls {
public:
  // The body is JSON text or a JSON value; none is "{}".
  static Answer run(std::string_view name) { return call(name, "{}"); }
  template <class B>
  static Answer run(std::string_view name, const B& body) {
    if constexpr (std::is_array_v<B> || std::is_pointer_v<B> || std::is_same_v<B, std::string> ||
                  std::is_same_v<B, std::string_view>)
      return call(name, std::string_view(body));
    else return call(name, Body::json_value(body));
  }
  static Answer run(std::string_view name, const nlohmann::json& body) { return call(name, Body::json_value(body)); }

  // The answer's JSON value; a failed call is reported and gives a discarded value.
  static nlohmann::json ok(std::string_view name) { return value_of(name, run(name)); }
  template <class B>
  static nlohmann::json ok(std::string_view name, const B& body) {
    return value_of(name, run(name, body));
  }
  static nlohmann::json ok(std::string_view name, const nlohmann::json& body) { return value_of(name, run(name, body)); }

  // The reply text as sent (to check key order); a failed call is reported.
  static std::string raw(std::string_view name, const nlohmann::json& body) {
    Answer a = run(name, body);
    EXPECT_EQ(a.kind, Answer::Kind::Json) << name << " failed: " << a.data;
    return a.data;
  }

  // The error text of a call that must fail.
  static std::string fails(std::string_view name) { return error_of(name, run(name)); }
  template <class B>
  static std::string fails(std::string_view name, const B& body) {
    return error_of(name, run(name, body));
  }
  static std::string fails(std::string_view name, const nlohmann::json& body) { return error_of(name, run(name, body)); }

private:
  static nlohmann::json value_of(std::string_view name, const Answer& a) {
    if (a.kind != Answer::Kind::Json) {
      ADD_FAILURE() << name << " failed: " << a.data;
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(a.data);
  }
  static std::string error_of(std::string_view name, const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::Error) << name << " answered " << a.data;
    return a.data;
  }
};

}  // namespace tavik::commands::testing
