#pragma once
// Published versions of a stage project: one folder per version inside
// `publish`, the current-version pointer `publish/current.json`, and the
// file listing and SHA-256 digests of the content manifest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::stage_project {

struct PublishVersionInfo {
  std::string version;
  std::uint64_t at = 0;  // folder's last-write time, ms since 1970
  std::uint64_t file_count = 0;
  bool current = false;
};
nlohmann::ordered_json to_json(const PublishVersionInfo& info);

struct AssetHash {
  std::string rel;
  std::uint64_t size = 0;
  std::string sha256;
};
nlohmann::ordered_json to_json(const AssetHash& hash);

// True when `version` is one plain folder name of letters, digits, ".", "-"
// and "_" (and not "." or "..").
bool is_version_name(std::string_view version);

std::filesystem::path current_json_path(const std::filesystem::path& project);
// Writes the pointer (atomically) or, without a version, removes it.
// Throws Error: the writer's text / "清理当前版本指针失败：{}".
void set_current_version(const std::filesystem::path& project, const std::optional<std::string>& version);

// Appends (relative name, full path) for every file below `folder` through
// the common walk: regular files, and links to regular files that stay
// inside `within` (empty: the folder's parent); folder links are not
// entered, FIFOs and devices are left out; names beginning with "." are
// left out at every level. In walk order.
void collect_files(const std::filesystem::path& folder, const std::string& prefix,
                   std::vector<std::pair<std::string, std::filesystem::path>>& out,
                   const std::filesystem::path& within = {});

// Lower-case hex digest, streamed; only a regular file is read (no wait on a
// FIFO or device). Throws Error "读不到 {}：{}" / the read error.
std::string sha256_file(const std::filesystem::path& path);

// Digests of every file under `folder` (as collect_files finds them) with the
// prefix "assets", sorted by relative name; empty when `folder` is not a
// folder or lies outside `within` (empty: the folder's parent).
std::vector<AssetHash> asset_hashes_of(const std::filesystem::path& folder,
                                       const std::filesystem::path& within = {});

// The front-end operations. Each checks the project folder first.
std::vector<PublishVersionInfo> publish_versions(std::string_view project_dir);
void publish_rollback(std::string_view project_dir, std::string_view version);  // "版本不存在：{}"
void publish_delete(std::string_view project_dir, std::string_view version);    // "版本不存在：{}" / "删除版本失败：{}"
std::vector<AssetHash> asset_hashes(std::string_view project_dir);

}  // namespace tavik::stage_project
