// Where a publish puts its files: 交付产物, the profile's folder, the
// archive and the delivery copy, and the checks of the names that go into
// them.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include <fmt/format.h>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

namespace detail {

std::string text_of(const fs::path& p) { return project::path_text(p); }
// A path as a log line shows it (log_text).
std::string logged(const fs::path& p) { return log_text(p.string()); }

// A profile id that names a folder and a file: one plain name without "..".
bool plain_profile_id(std::string_view profile_id) {
  return fsx::is_plain_name(profile_id) && profile_id.find("..") == std::string_view::npos;
}

// A version text that names one archive file ("{version}.vrka" a plain name).
bool names_a_file(std::string_view version) {
  return !version.empty() && version.find("..") == std::string_view::npos &&
         fsx::is_plain_name(std::string(version) + ".vrka");
}

std::optional<Folders> open_folders(const fs::path& project_dir, std::string_view profile_id, bool create) {
  Folders f;
  if (create) {
    try {
      f.delivery = std::make_shared<const fsx::Dir>(fsx::open_dir_within(project_dir, delivery_dir(project_dir), true));
      f.archives = std::make_shared<const fsx::Dir>(f.delivery->sub(profile_id, true));
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::outside_project) throw;
      throw Error(fmt::format("创建归档目录失败: {}", e.message()));
    }
    return f;
  }
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (!delivery) return std::nullopt;
  auto archives = delivery->try_sub(profile_id);
  f.delivery = std::make_shared<const fsx::Dir>(std::move(*delivery));
  if (archives) f.archives = std::make_shared<const fsx::Dir>(std::move(*archives));
  return f;
}

// The versions whose archive "{version}.vrka" is a file in the profile's
// folder.
std::set<std::string> archived_versions(const fsx::Dir& archives) {
  std::set<std::string> out;
  for (const auto& name : fsx::names_at(archives)) {
    if (!ends_with(name, ".vrka") || name.front() == '.') continue;
    const std::string version = name.substr(0, name.size() - 5);
    if (read_version(version) == version && is_file_in(archives, name)) out.insert(version);
  }
  return out;
}

// The same for a project whose folders may be missing: none then.
std::set<std::string> archived_versions(const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return {};
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (!delivery) return {};
  auto archives = delivery->try_sub(profile_id);
  return archives ? archived_versions(*archives) : std::set<std::string>{};
}

}  // namespace detail

// ---- Paths ----

fs::path delivery_dir(const fs::path& project_dir) { return project_dir / project::u8path(project::kDeliveryDir); }

void check_profile_id(std::string_view profile_id) {
  if (!plain_profile_id(profile_id))
    throw Error(fmt::format("发布配置 id 不能用作文件名：「{}」（不能为空，不能含 / \\ 或 ..）",
                            text::to_valid_utf8_lossy(profile_id)));
}

void check_publish_names(std::string_view profile_id, const std::optional<std::string>& version) {
  check_profile_id(profile_id);
  check_version(version);
}

void check_version(const std::optional<std::string>& version) {
  if (!version || text::trim(*version).empty()) return;
  if (!read_version(*version)) throw Error(version_refusal(*version));
}

std::optional<fs::path> archive_path(const fs::path& project_dir, std::string_view profile_id,
                                     std::string_view version) {
  if (!plain_profile_id(profile_id) || !names_a_file(version)) return std::nullopt;
  return fsx::join_plain(delivery_dir(project_dir), {profile_id, std::string(version) + ".vrka"});
}

std::optional<fs::path> delivery_copy_path(const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return std::nullopt;
  return delivery_dir(project_dir) / fs::path("artifact_" + std::string(profile_id) + ".vrka");
}

void check_delivery_folder(const fs::path& project_dir, std::optional<std::string_view> profile_id) {
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (delivery && profile_id && fsx::is_plain_name(*profile_id)) delivery->try_sub(*profile_id);
}

}  // namespace tavik::publish_cmd
