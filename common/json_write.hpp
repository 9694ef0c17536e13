#pragma once
// Canonical JSON writing: generic values (compact or pretty, keys of
// nlohmann::json objects in byte order, non-ASCII written unescaped), the
// master-text block layout, a streaming compact writer for typed records in
// their declared field order, and the number texts shared by all of them.
//
//   json::Writer w;
//   w.begin_object();
//   w.key("id");    w.value("lv_c0");
//   w.key("gain");  w.value_f32(1.0f);   // 1.0
//   w.key("params"); w.value(params_json);
//   w.end_object();
//   std::string text = w.take();
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::json {

// Shortest text that reads back as the same value, with ".0" when whole;
// below 1e-4 (not zero) or from 1e16 up in exponent form ("1e-5", "1.5e20").
// Not finite: "NaN", "inf", "-inf".
std::string format_f32(float v);
std::string format_f64(double v);
// Shortest round-trip decimal without exponent and without ".0" for whole
// values (2 gives "2", a half "0.5").
std::string format_f64_display(double v);
std::string format_f32_display(float v);

// Number texts inside JSON documents: shortest round trip, always with a
// decimal point or an exponent (2.0, 0.1, 1e16, 1.5e-7); not finite: null.
std::string number_f64(double v);
std::string number_f32(float v);

// Appends s as a JSON string: only the quotation mark, the backslash and the
// control characters are escaped (\b \t \n \f \r, else \u00xx lower-case).
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Generic values. nlohmann::json keeps object keys in byte order;
// ordered_json keeps them in insertion order.
std::string dump(const nlohmann::json& v);
std::string dump_pretty(const nlohmann::json& v);  // two spaces per level
std::string dump(const nlohmann::ordered_json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);
void append(std::string& out, const nlohmann::json& v);
void append(std::string& out, const nlohmann::ordered_json& v);

// Master-text block layout: a non-empty object one member per line
// ("{", members at 2*(depth+1) spaces as `"key": value`, "}" at 2*depth
// spaces); every other value, arrays included, compact on one line.
std::string master_json(const nlohmann::json& v, unsigned depth = 0);

// Streaming compact writer: commas and colons are placed automatically.
class Writer {
public:
  Writer() { out_.reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(bool b);
  void value(std::int64_t i);
  void value(std::uint64_t u);
  void value(int i) { value(static_cast<std::int64_t>(i)); }
  void value(unsigned u) { value(static_cast<std::uint64_t>(u)); }
  void value(double d);  // number_f64
  void value_f32(float f);
  void null();
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);
  // A value already in JSON form, written as is.
  void raw(std::string_view json_text);
  // A list of bytes as [1,2,3].
  void bytes(const std::vector<std::uint8_t>& b);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element yet
  bool after_key_ = false;
};

}  // namespace tavik::json
