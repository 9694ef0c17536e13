#pragma once
// Typed reading of single JSON values with the reader's fixed reason texts:
// "invalid type: {found}, expected {what}", "invalid value: integer `{n}`,
// expected {what}". Each reader returns the value, or the reason.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace tavik::json_field {

// Why a value was refused.
struct Refused {
  std::string reason;
};

template <class T>
using Read = std::variant<T, Refused>;

// How a found value is described: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& v);

Read<std::string> text(const nlohmann::json& v);
Read<bool> boolean(const nlohmann::json& v);
Read<std::uint8_t> u8(const nlohmann::json& v);
Read<std::uint32_t> u32(const nlohmann::json& v);
Read<std::uint64_t> u64(const nlohmann::json& v);

// "invalid type: {describe(v)}, expected {expected}"
std::string invalid_type(const nlohmann::json& v, const std::string& expected);

}  // namespace tavik::json_field
