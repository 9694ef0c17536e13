/*
 * Tells engine projects from stage projects by testing one opened folder for marker entries in
 * order, the first match deciding.
 */
#include "common/project_kind.hpp"

#include <optional>

#include "common/dir.hpp"
#include "common/error.hpp"

namespace tavik::fsx {

namespace {

constexpr std::string_view kLevelsFolder = "关卡";

}  // namespace

ProjectKindSeen look_at_project_kind(const std::filesystem::path& folder) {
  std::optional<Dir> root;
  try {
    root = open_root(folder);
  } catch (const Error&) {
    return {};
  }
  // Must stay first: a folder with both data.sqlite and stage.json is an engine project.
  if (kind_at(*root, "data.sqlite") != Kind::none) return {ProjectKind::engine, "有工程库 data.sqlite"};
  if (kind_at(*root, "stage.json") != Kind::none) return {ProjectKind::stage, "有 stage.json"};
  // Needs a real folder, unlike the other marks, where an entry of whatever kind counts.
  if (kind_at(*root, kLevelsFolder) == Kind::folder) return {ProjectKind::engine, "有 关卡/，没有 stage.json"};
  if (kind_at(*root, "project.json") != Kind::none)
    return {ProjectKind::stage, "有 project.json，没有 data.sqlite 也没有 关卡/"};
  return {};
}

ProjectKind project_kind(const std::filesystem::path& folder) { return look_at_project_kind(folder).kind; }

}  // namespace tavik::fsx
