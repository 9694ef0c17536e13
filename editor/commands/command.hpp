#pragma once
// What a command body works with: its arguments (Args) and its reply (Reply).
// Bodies take every argument first, in the order of their parameter list, and
// only then touch anything; a failure throws tavik::Error with the message the
// front end shows.
//
//   Reply handlers::delete_device(Args& a) {
//     auto id = a.get<std::string>("id");                        // required
//     auto rx = a.get<std::optional<std::string>>("rxIp");       // optional
//     ...
//     return Reply::null();
//   }
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "editor/commands/dispatch.hpp"

namespace tavik::commands {

// An argument that could not be taken; its message is the whole
// "invalid args `{key}` for command `{name}`: {reason}" text.
class ArgError : public Error {
public:
  using Error::Error;
};

// The arguments of one call.
class Args {
public:
  // `body` must outlive the Args.
  Args(std::string_view command, const Body& body);

  std::string_view command() const { return command_; }

  // The argument `key` as T. A std::optional<X> is optional (absent and
  // null give none); every other type is required. Throws ArgError.
  template <class T>
  T get(std::string_view key);

  // Reason texts of the argument errors.
  static std::string bytes_reason(std::string_view command, std::string_view key);
  static std::string missing_reason(std::string_view command, std::string_view key);
  static std::string error_text(std::string_view key, std::string_view command, std::string_view reason);

  // True for the keys that name a file or folder ("dir", "path", …).
  static bool is_path_key(std::string_view key);

private:
  // A path argument holding a NUL would name another file than the one
  // given (the system cuts the name there): it is refused.
  void refuse_nul(std::string_view key, std::string_view value) const;
  // The JSON text of the value of `key`, or nullopt when absent.
  std::optional<std::string_view> value_text(std::string_view key);
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
  void scan();

  std::string_view command_;
  const Body& body_;
  bool scanned_ = false;
  std::optional<std::string> scan_error_;  // the body is not valid JSON
  std::vector<std::pair<std::string, std::string_view>> members_;
};

// ---- conversion of one argument value ----

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

// Number of elements of the array that starts at the reader's position
// (the reader itself does not move).
std::size_t array_length(const json::Reader& r);

template <class T>
struct ArgValue {
  static void read(json::Reader& r, T& out) {
    if constexpr (json::HasSchema<T>) {
      // A record in array form must not hold more values than it has fields.
      if (r.peek() == json::Kind::Array) {
        const auto& info = json::detail::RecordInfo<T>::get();
        const std::size_t n = array_length(r);
        if (n > info.fields.size()) r.invalid_length(n, info.shape.seq_expected);
      }
    }
    json::read_value(r, out);
  }
};

template <class X>
struct ArgValue<std::optional<X>> {
  static void read(json::Reader& r, std::optional<X>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    X v{};
    ArgValue<X>::read(r, v);
    out = std::move(v);
  }
};

template <class X>
struct ArgValue<std::vector<X>> {
  static void read(json::Reader& r, std::vector<X>& out) {
    out.clear();
    if (r.peek() != json::Kind::Array) r.invalid_type("a sequence");
    r.begin_array();
    while (r.next_element()) {
      out.emplace_back();
      ArgValue<X>::read(r, out.back());
    }
  }
};

template <class A, class B>
struct ArgValue<std::pair<A, B>> {
  static void read(json::Reader& r, std::pair<A, B>& out) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (r.peek() != json::Kind::Array) r.invalid_type(kExpected);
    const std::size_t n = array_length(r);
    if (n != 2) r.invalid_length(n, kExpected);
    r.begin_array();
    r.next_element();
    ArgValue<A>::read(r, out.first);
    r.next_element();
    ArgValue<B>::read(r, out.second);
    r.end_array();
  }
};

}  // namespace detail

template <class T>
T Args::get(std::string_view key) {
  if (body_.kind == Body::Kind::Bytes) fail(key, bytes_reason(command_, key));
  auto text = value_text(key);
  if (!text) {
    if constexpr (detail::IsOptional<T>::value) return std::nullopt;
    else fail(key, missing_reason(command_, key));
  }
  try {
    json::Reader r(*text);
    T out{};
    detail::ArgValue<T>::read(r, out);
    if constexpr (std::is_same_v<T, std::string>) refuse_nul(key, out);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (out) refuse_nul(key, *out);
    }
    return out;
  } catch (const json::ReadError& e) {
    fail(key, e.bare());
  }
}

// ---- replies ----

// The outcome of a command body that succeeded.
struct Reply {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string data;

  // `null`: the command succeeded without a value.
  static Reply null() { return {Kind::Json, "null"}; }
  // A value already written as JSON text (typed records in declared order).
  static Reply json_text(std::string text) { return {Kind::Json, std::move(text)}; }
  // A generic value (object keys in sorted order).
  static Reply value(const nlohmann::json& v);
  // A JSON string.
  static Reply string(std::string_view s);
  static Reply boolean(bool b) { return {Kind::Json, b ? "true" : "false"}; }
  // A list of texts.
  static Reply strings(const std::vector<std::string>& list);
  // Raw bytes, sent without JSON encoding.
  static Reply bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

}  // namespace tavik::commands
