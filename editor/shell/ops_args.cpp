// The arguments of a shell operation, read by name from the call's JSON
// object, and the call's answer.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cmath>
#include <string>

#include "editor/shell/windows.hpp"

namespace tavik::shell::ops_detail {

using commands::Answer;

// Always throws. Callers such as need rely on this and use the value right after the check without
// a return.
void Args::bad(std::string_view key, std::string_view reason) const {
  throw Error("invalid args `" + std::string(key) + "` for command `plugin:" + std::string(op) +
              "`: " + std::string(reason));
}
// An explicit null counts as absent, so optional arguments take their fallback and required ones
// fail as missing. The pointer refers into j and is valid only as long as that JSON is.
const json* Args::find(std::string_view key) const {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
const json& Args::need(std::string_view key) const {
  const json* v = find(key);
  if (!v) bad(key, "missing field `" + std::string(key) + "`");
  return *v;
}
std::string Args::str(std::string_view key) const {
  const json& v = need(key);
  if (!v.is_string()) bad(key, "expected a string");
  return v.get<std::string>();
}
std::optional<std::string> Args::opt_str(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad(key, "expected a string");
  return v->get<std::string>();
}
bool Args::flag(std::string_view key, bool fallback) const {
  const json* v = find(key);
  if (!v) return fallback;
  if (!v->is_boolean()) bad(key, "expected a boolean");
  return v->get<bool>();
}
double Args::number(std::string_view key) const {
  const json& v = need(key);
  if (!v.is_number()) bad(key, "expected a number");
  return v.get<double>();
}
std::optional<double> Args::opt_number(std::string_view key) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) bad(key, "expected a number");
  return v->get<double>();
}
// Fractions are cut toward zero by to_int: 10.9 gives 10 and -0.5 gives 0.
int Args::pixels(std::string_view key) const { return to_int(key, number(key)); }
std::optional<int> Args::opt_pixels(std::string_view key) const {
  auto v = opt_number(key);
  if (!v) return std::nullopt;
  return to_int(key, *v);
}
// Reads an index and clamps it to end: with end 5, 3 stays 3, 9 becomes 5, and 2.5 or -1 is
// refused.
std::size_t Args::position(std::string_view key, std::size_t end) const {
  const double p = number(key);
  // The negated comparison also refuses NaN, for which p >= 0 is false.
  if (!(p >= 0) || p != std::floor(p)) bad(key, "expected a whole number from 0");
  // Compared as a double before the cast, because casting a value too large for size_t is
  // undefined.
  return p >= static_cast<double>(end) ? end : static_cast<std::size_t>(p);
}
int Args::to_int(std::string_view key, double v) const {
  // The bounds are open and one wider than int, so each value that truncates into range passes:
  // 2147483647.9 gives 2147483647, while 2147483648 is refused. NaN fails both comparisons.
  if (!(v > static_cast<double>(INT_MIN) - 1 && v < static_cast<double>(INT_MAX) + 1))
    bad(key, "expected a number within the screen's range");
  return static_cast<int>(v);
}
std::uint32_t Args::rid(std::string_view key) const {
  const json& v = need(key);
  if (!v.is_number_unsigned()) bad(key, "expected a resource id");
  return v.get<std::uint32_t>();
}
std::vector<std::string> Args::strings(std::string_view key) const {
  const json& v = need(key);
  if (!v.is_array()) bad(key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) bad(key, "expected an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}
std::string Args::bytes(std::string_view key, std::size_t limit) const {
  const json& v = need(key);
  if (!v.is_array()) bad(key, "expected an array of bytes");
  // Tested before the reserve below, so an oversized array costs no second buffer.
  if (v.size() > limit) bad(key, "too many bytes");
  std::string out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Elements must be whole numbers from 0 to 255; one bad element fails the entire argument
    // instead of being cut to a byte.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) bad(key, "expected an array of bytes");
    out.push_back(static_cast<char>(e.get<unsigned>()));
  }
  return out;
}

void Ctx::ok(const json& v) {
  // Set before responding, so that if respond throws, run_operation does not send a second answer.
  answered = true;
  respond(Answer{Answer::Kind::Json, v.dump(-1, ' ', false, json::error_handler_t::replace)});
}
void Ctx::bytes(std::string b) {
  answered = true;
  respond(Answer{Answer::Kind::Bytes, std::move(b)});
}
// Without a "label" argument the operation applies to the window that made the call.
std::string Ctx::label() const { return a.opt_str("label").value_or(caller.label); }
// Never returns null: an unknown label throws, and run_operation turns the error into the call's
// answer.
GtkWindow* Ctx::window() const {
  auto l = label();
  GtkWidget* w = find_window(l);
  if (!w) throw Error("没有这个窗口：" + l);
  return GTK_WINDOW(w);
}

}  // namespace tavik::shell::ops_detail
