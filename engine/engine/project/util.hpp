#pragma once
// Small helpers shared by the project sources: paths from UTF-8 texts and
// back, text replacement and the lenient whole-number reading of JSON values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/text.hpp"

namespace tavik::project {

// The path of a UTF-8 text.
inline std::filesystem::path u8path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// A path as UTF-8 text for messages (invalid bytes replaced).
inline std::string path_text(const std::filesystem::path& p) { return text::to_valid_utf8_lossy(p.string()); }

using text::replace_all;

// The most of a project.json that is read: it holds a few settings.
inline constexpr std::size_t kMaxProjectJsonBytes = 16u << 20;

// The largest master file read, by the compile (which refuses a larger one)
// and by the save: a level's text is a few kilobytes.
inline constexpr std::size_t kMaxMasterBytes = 4u << 20;

// The read-me of the levels folder, "README.md" in any letter case: never a
// master file.
inline bool is_readme_name(std::string_view name) {
  constexpr std::string_view readme = "readme.md";
  if (name.size() != readme.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != readme[i]) return false;
  }
  return true;
}

// A master file name, the one rule of the compile, the dry run, the save and
// its journal: "md" after the last "." in any letter case (a name whose only
// "." leads has none), but the read-me.
inline bool is_master_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || is_readme_name(name)) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

// A JSON whole number from 0 upwards, kept in its low 32 bits; nullopt for
// anything else.
std::optional<std::uint32_t> whole_u32(const nlohmann::json& v);

}  // namespace tavik::project
