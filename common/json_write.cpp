/*
 * Builds JSON text from numbers, strings, nlohmann values and streamed records by appending to a
 * std::string. Floating-point output goes through decompose, which yields shortest digits and a
 * point position; plain and exponent_form lay those out, and the calling form function decides
 * which is used. Generic values recurse through append_value, append_pretty or append_master,
 * which share append_string and the depth check. Writer keeps a stack of open containers to place
 * commas and hands its size to append_value, so a nested value counts its depth from the
 * document's root.
 */
#include "common/json_write.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_generic.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tavik::json {

namespace {

// Shortest round-trip decimal digits of a finite, non-zero value:
// value = 0.DIGITS * 10^kk.
struct Decimal {
  bool neg = false;
  std::string digits;
  int kk = 0;
};

// NaN, infinity and zero must be handled before the call: the scan below relies on an 'e' being
// present, which "nan" and "inf" lack. With no precision given, std::to_chars emits the fewest
// digits that read back to the same F.
template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.neg = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  int ex = std::atoi(std::string(s.substr(i + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has the point after the first digit, Decimal before it, hence the + 1:
  // 1.2345e-07 becomes digits 12345 with kk = -6.
  d.kk = ex + 1;
  return d;
}

// Plain decimal without exponent, no ".0".
std::string plain(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // kk says where the point falls. Left of the digits, zeros fill the gap: 0.00001 has digits 1
  // and kk = -4, giving "0.", "0000", "1". At or past their end, zeros pad the integer: 1e15 has
  // kk = 16 and gets 15 zeros. Otherwise the digits are split: 123456 with kk = 3 gives 123.456.
  if (d.kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.kk), '0');
    out += d.digits;
  } else if (d.kk >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.kk - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.kk));
  }
  return out;
}

// Undoes the + 1 of decompose, so digits 15 with kk = 21 give 1.5e20. A single digit gets no
// point, and the exponent has no plus sign or padding.
std::string exponent_form(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.kk - 1);
  return out;
}

template <class F>
std::string debug_form(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Decimal d = decompose(v);
  F a = std::fabs(v);
  // The bounds are cast to F to compare in the value's own precision. 0.0001f widened to double
  // lies just below 1e-4 and would switch to exponent form; as float it equals the bound and stays
  // plain.
  if (a < F(1e-4) || a >= F(1e16)) return exponent_form(d);
  std::string s = plain(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <class F>
std::string display_form(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return plain(decompose(v));
}

// The JSON number form: shortest digits, decimal point or exponent.
template <class F>
std::string json_form(F v, int max_kk, int min_kk) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Decimal d = decompose(v);
  if (d.kk > max_kk || d.kk <= min_kk) return exponent_form(d);
  std::string out = plain(d);
  // A whole number gets its decimal point.
  if (d.kk >= static_cast<int>(d.digits.size())) out += ".0";
  return out;
}

template <class J>
void append_value(std::string& out, const J& v, int depth = 0);

template <class J>
void append_pretty(std::string& out, const J& v, int indent);

// Generic values are written by recursion: a value nested deeper than any
// reader accepts is refused before the stack can run out.
void check_depth(int depth) {
  if (depth > kMaxWriteDepth) throw Error(kTooDeepToWrite);
}

}  // namespace

std::string format_f32(float v) { return debug_form(v); }
std::string format_f64(double v) { return debug_form(v); }
std::string format_f64_display(double v) { return display_form(v); }
std::string format_f32_display(float v) { return display_form(v); }
// The bounds apply to kk, one more than the decimal exponent: 1e15 has kk = 16 and stays plain,
// 1e16 does not; 0.00001 has kk = -4 and stays plain, 1e-6 with kk = -5 does not.
std::string number_f64(double v) { return json_form(v, 16, -5); }
std::string number_f32(float v) { return json_form(v, 13, -6); }

void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and be escaped.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

namespace {

template <class J>
void append_scalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: out += number_f64(v.template get<double>()); break;
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    default: break;
  }
}

template <class J>
void append_value(std::string& out, const J& v, int depth) {
  // The container itself counts as a level, even when empty, and is checked before any of it is
  // written. Scalars add no level.
  if (v.is_object() || v.is_array()) check_depth(depth + 1);
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_string(out, it.key());
      out += ':';
      append_value(out, it.value(), depth + 1);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      append_value(out, e, depth + 1);
    }
    out += ']';
  } else {
    append_scalar(out, v);
  }
}

// indent is the column of v's closing bracket, and at two spaces per level indent / 2 is the
// depth. Empty containers and scalars go to append_value, so {} and [] stay on one line.
template <class J>
void append_pretty(std::string& out, const J& v, int indent) {
  if (v.is_object() || v.is_array()) check_depth(indent / 2 + 1);
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      append_string(out, it.key());
      out += ": ";
      append_pretty(out, it.value(), indent + 2);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      append_pretty(out, e, indent + 2);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += ']';
  } else {
    append_value(out, v, indent / 2);
  }
}

// Only non-empty objects recurse here. An array goes to append_value with everything inside it, so
// an object within an array is compact too. A non-zero starting depth shifts the indentation and
// also uses up part of the nesting limit.
void append_master(std::string& out, const nlohmann::json& v, unsigned depth) {
  if (!v.is_object() || v.empty()) {
    append_value(out, v, static_cast<int>(depth));
    return;
  }
  check_depth(static_cast<int>(depth) + 1);
  out += "{\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(2 * static_cast<std::size_t>(depth) + 2, ' ');
    append_string(out, it.key());
    out += ": ";
    append_master(out, it.value(), depth + 1);
  }
  out += '\n';
  out.append(2 * static_cast<std::size_t>(depth), ' ');
  out += '}';
}

}  // namespace

std::string dump(const nlohmann::json& v) {
  std::string out;
  append_value(out, v);
  return out;
}
std::string dump_pretty(const nlohmann::json& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}
std::string dump(const nlohmann::ordered_json& v) {
  std::string out;
  append_value(out, v);
  return out;
}
std::string dump_pretty(const nlohmann::ordered_json& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}
void append(std::string& out, const nlohmann::json& v) { append_value(out, v); }
void append(std::string& out, const nlohmann::ordered_json& v) { append_value(out, v); }

std::string master_json(const nlohmann::json& v, unsigned depth) {
  std::string out;
  append_master(out, v, depth);
  return out;
}

// ---------------------------------------------------------------- Writer

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

// before_value must precede the push: the comma belongs to the enclosing container, whose entry
// has to be on top at that moment.
void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}
// Needs an open container, as pop_back on an empty first_ is undefined.
void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}
void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}
void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
}
void Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s);
}
void Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::value(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}
void Writer::value(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}
void Writer::value(double d) {
  before_value();
  out_ += number_f64(d);
}
// Takes float without widening: 0.1f writes 0.1 here, but 0.10000000149011612 through
// value(double).
void Writer::value_f32(float f) {
  before_value();
  out_ += number_f32(f);
}
void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::value(const nlohmann::json& v) {
  before_value();
  append_value(out_, v, static_cast<int>(first_.size()));
}
void Writer::value(const nlohmann::ordered_json& v) {
  before_value();
  append_value(out_, v, static_cast<int>(first_.size()));
}
// json_text must be one complete JSON value; it is not parsed, and only the comma before it is
// handled.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}
void Writer::bytes(const std::vector<std::uint8_t>& b) {
  before_value();
  out_ += '[';
  // A byte needs at most three digits (255). to_chars writes no terminator, so the length comes
  // from r.ptr.
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out_ += ',';
    auto r = std::to_chars(buf, buf + 4, static_cast<unsigned>(b[i]));
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  out_ += ']';
}

}  // namespace tavik::json
