/*
 * Turns level names and level JSON into the text of a master file, and judges from recorded hashes
 * whether a master still holds the bytes last seen. Heading text passes through heading_name both
 * when a section is formatted and when name_read_back predicts what a parser will get from it, so
 * the two stay in step. The functions keep no state and touch no files; callers pass in the
 * recorded states and the names present.
 */
#include "engine/engine/project/master_text.hpp"

#include "common/hash.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavik::project {

std::string master_state(std::string_view bytes) { return "file:" + hash::sha256_hex(bytes); }

MasterBytes master_bytes_known(const std::map<std::string, std::string>& states, const std::string& name,
                               const std::string& state, const std::set<std::string>& present) {
  // A recorded name settles the answer here: differing bytes mean changed, even if they match
  // another entry.
  if (const auto known = states.find(name); known != states.end())
    return known->second == state ? MasterBytes::as_left : MasterBytes::changed;
  // The `present` test tells a rename from a copy. If a.md is recorded and b.md has its bytes,
  // b.md is as_left only once a.md is gone; while a.md is still there, b.md is unknown.
  for (const auto& [was, bytes] : states)
    if (bytes == state && !present.count(was)) return MasterBytes::as_left;
  return MasterBytes::unknown;
}

std::string first_level_master(std::uint32_t width, std::uint32_t height) {
  const nlohmann::json level = {
      {"grid", {width, height}}, {"id", "cv1"}, {"objects", nlohmann::json::array()}, {"totalFrames", 60}};
  return format_level_section(1, "关卡 1", level);
}

std::string first_level_base(std::uint32_t width, std::uint32_t height) {
  // Doubled braces are fmt's escape for single ones: 16 by 9 gives {"cv1":["made","made:16x9"]}.
  return fmt::format(R"({{"cv1":["made","made:{}x{}"]}})", width, height);
}

std::string sanitize_file_stem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    auto cp = text::next_code_point(name, pos);
    if (!cp) {
      // Bytes that do not decode are kept as they are, unlike in heading_name, which writes a
      // space for them.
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
  // Dots go last, so "..a b.." becomes "a-b", while "..." ends up empty and takes the fallback
  // name.
  std::string_view s = text::trim(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return "关卡";
  return std::string(s);
}

namespace {

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string name_read_back(std::uint32_t ordinal, std::string_view name) {
  static constexpr std::string_view kDot = "\u00B7";
  const std::string line = fmt::format("第 {} 关 · {}", ordinal, heading_name(name));
  const std::string_view title = text::trim(line);
  // The heading itself puts a dot before the name, so this find succeeds even for an empty name.
  // "a·b" reads back as "a"; "·x" leaves an empty piece, so the whole title is returned.
  std::string_view rest = title.substr(title.find(kDot) + kDot.size());
  rest = text::trim(rest.substr(0, rest.find(kDot)));
  return std::string(rest.empty() ? title : rest);
}

std::string heading_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    auto cp = text::next_code_point(name, pos);
    if (!cp || is_control(*cp)) out += ' ';
    else out.append(name.substr(start, pos - start));
  }
  return out;
}

bool has_control_character(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = text::next_code_point(name, pos);
    if (!cp || is_control(*cp)) return true;
  }
  return false;
}

std::string format_level_section(std::uint32_t ordinal, std::string_view name,
                                 const nlohmann::json& level) {
  std::string out = fmt::format("## 第 {} 关 · {}\n\n```json\n", ordinal, heading_name(name));
  out += json::master_json(level, 0);
  out += "\n```\n";
  return out;
}

}  // namespace tavik::project
