/*
 * Turns the body of one command call into arguments found by key, and builds the JSON text of
 * replies. The first lookup scans the body once and keeps, for each top-level key, a view of its
 * value's text; Args::get then parses that text into the type asked for. The views point into the
 * body's own data. A missing key, a malformed body or a value that does not fit leaves through
 * fail as an ArgError naming the key and the command.
 */
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/command.hpp"

namespace tavik::commands {

Args::Args(std::string_view command, const Body& body) : command_(command), body_(body) {}

std::string Args::bytes_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string Args::missing_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string Args::error_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void Args::fail(std::string_view key, std::string_view reason) const {
  throw ArgError(error_text(key, command_, reason));
}

bool Args::is_path_key(std::string_view key) {
  // ("rel" is checked as a relative path where it is used: "路径不合法".)
  static constexpr std::string_view kPathKeys[] = {"dir",  "path",   "targetDir", "from",  "to",
                                                   "src", "source", "target",    "poster"};
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys);
}

void Args::refuse_nul(std::string_view key, std::string_view value) const {
  // A NUL is refused under a path key such as "path" but passes under a key such as "name".
  if (value.find('\0') != std::string_view::npos && is_path_key(key))
    fail(key, "file name contained an unexpected NUL byte");
}

// Reads the body once: the top-level members of an object body with the text
// of each value (a repeated key keeps its last value). A body that is not an
// object has no members.
void Args::scan() {
  // Set before parsing, so a malformed body is parsed only once and later lookups use the kept
  // error.
  scanned_ = true;
  std::string_view text = body_.data;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // empty: null
  try {
    json::Reader r(text);
    if (r.peek() != json::Kind::Object) {
      // A body such as an array is still read through, so a syntax error in it is reported instead
      // of passing for a body without members.
      r.skip();
      r.finish();
      return;
    }
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
      std::string k(key);
      r.peek();  // past the colon and white space
      // The offset is now at the value's first character, and after skip just past its last: for
      // {"a": 12} the view is "12".
      const std::size_t start = r.offset();
      r.skip();
      std::string_view value = text.substr(start, r.offset() - start);
      bool replaced = false;
      // {"a":1,"a":2} leaves a single member whose text is "2".
      for (auto& m : members_)
        if (m.first == k) {
          m.second = value;
          replaced = true;
        }
      if (!replaced) members_.emplace_back(std::move(k), value);
    }
    r.finish();
  } catch (const json::ReadError& e) {
    members_.clear();
    scan_error_ = e.bare();
  }
}

std::optional<std::string_view> Args::value_text(std::string_view key) {
  if (!scanned_) scan();
  // Tested before the members, so even an optional argument fails when the body is malformed.
  if (scan_error_) fail(key, *scan_error_);
  for (const auto& m : members_)
    if (m.first == key) return m.second;
  return std::nullopt;
}

namespace detail {

std::size_t array_length(const json::Reader& r) {
  json::Reader copy = r;
  std::size_t n = 0;
  copy.begin_array();
  while (copy.next_element()) {
    copy.skip();
    ++n;
  }
  return n;
}

}  // namespace detail

Reply Reply::value(const nlohmann::json& v) {
  try {
    return {Kind::Json, json::dump(v)};
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("JSON error: {}", e.what()));
  }
}

Reply Reply::string(std::string_view s) { return {Kind::Json, json::quote(s)}; }

Reply Reply::strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, list[i]);
  }
  out += ']';
  return {Kind::Json, std::move(out)};
}

}  // namespace tavik::commands
