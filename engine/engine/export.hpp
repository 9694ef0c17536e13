#pragma once
// Level export: writing levels back into master level text. (`export` is a
// keyword, so the namespace carries a trailing underscore.)
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::export_ {

// File stem for a level name: each of " * / : < > ? \ | becomes "_", each
// white-space character "-", then dots are trimmed from both ends; an empty
// result becomes "关卡".
std::string sanitize_file_stem(std::string_view name);

// One master section: "## 第 N 关 · name", an empty line, and the level
// object in a fenced json block laid out one member per line.
std::string format_level_section(std::uint32_t ordinal, std::string_view name,
                                 const nlohmann::json& level);

}  // namespace tavik::export_
