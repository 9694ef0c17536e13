/*
 * Builds text for the export: a file stem from a free-form name, and the heading with fenced JSON
 * block that carries one level. Both functions only build strings and share no state.
 */
#include "engine/engine/export.hpp"

#include "common/json_write.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavik::export_ {

// Replaces characters one for one, so `a/b c` becomes `a_b-c`; two names that differ only in
// replaced characters share a stem.
std::string sanitize_file_stem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    auto cp = text::next_code_point(name, pos);
    // Undecodable bytes are copied unchanged; pos must still advance here, or the loop would not
    // end.
    if (!cp) {
      out.append(name.substr(start, pos - start));
      continue;
    }
    switch (*cp) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        out += '_';
        break;
      default:
        if (text::is_white_space(*cp)) out += '-';
        else out.append(name.substr(start, pos - start));
    }
  }
  std::string_view s = text::trim(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  // A name such as `...` has nothing left after the dots go.
  if (s.empty()) return "关卡";
  return std::string(s);
}

std::string format_level_section(std::uint32_t ordinal, std::string_view name,
                                 const nlohmann::json& level) {
  std::string out = fmt::format("## 第 {} 关 · {}\n\n```json\n", ordinal, name);
  out += json::master_json(level, 0);
  out += "\n```\n";
  return out;
}

}  // namespace tavik::export_
