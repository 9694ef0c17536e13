/*
 * Converts single JSON values to C++ types without coercion, returning either the value or a
 * refusal whose reason describes what was found. The integer readers share one template that
 * separates a wrong type from a number out of range.
 */
#include "hardware/device-core/json_field.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tavik::json_field {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: {
      std::string s = v.dump();
      // Keeps a float recognisable as one: digits alone get ".0". The "n" in the set catches
      // "null", which dump writes for NaN and infinity.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, const std::string& expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

Read<std::string> text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Refused{invalid_type(v, "a string")};
}

Read<bool> boolean(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Refused{invalid_type(v, "a boolean")};
}

namespace {
template <class T>
Read<T> unsigned_int(const nlohmann::json& v, const char* name) {
  // Parsed non-negative numbers are stored as unsigned, but a value built from a C++ int is stored
  // as signed, so both are accepted. Testing unsigned first keeps large values out of the signed
  // read.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // For u8, 255 passes and 256 gives "invalid value: integer `256`, expected u8".
    if (n > std::numeric_limits<T>::max())
      return Refused{"invalid value: integer `" + std::to_string(n) + "`, expected " + name};
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {  // negative
    return Refused{"invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + name};
  }
  // Floats land here even when whole: 1.0 is an invalid type, not a number to convert.
  return Refused{invalid_type(v, name)};
}
}  // namespace

Read<std::uint8_t> u8(const nlohmann::json& v) { return unsigned_int<std::uint8_t>(v, "u8"); }
Read<std::uint32_t> u32(const nlohmann::json& v) { return unsigned_int<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> u64(const nlohmann::json& v) { return unsigned_int<std::uint64_t>(v, "u64"); }

}  // namespace tavik::json_field
