// Deleting a version: its archive, its row, and the delivery copy rolled
// back to the newest remaining version.
#include "engine/app/publish/internal.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Deleting ----

DeleteResult delete_version(store::Pool& pool, const fs::path& project_dir, const std::string& id) {
  const auto row = store::get_publish_version_by_id(pool, id);
  if (!row) throw Error(fmt::format("版本记录不存在: {}", id));

  // The archive is the file this system writes for the row's profile and
  // version, at its name in the profile's folder opened by descriptor; a
  // row naming anything else touches no file.
  const std::string archive_name = row->version + ".vrka";
  const bool plain = plain_profile_id(row->profile_id) && names_a_file(row->version);
  std::optional<Folders> folders;
  if (plain) {
    folders = open_folders(project_dir, row->profile_id, false);
    // Interrupted publishes are put right first, so the versions a listing
    // shows are the ones deleted from.
    if (folders && folders->archives)
      repair_logged([&] { repair_in(pool, *folders->delivery, *folders->archives, row->profile_id); });
  } else {
    log::warn(kTag, fmt::format("版本 {} 的归档路径不在「{}」里，文件未动", log_text(row->version),
                                std::string(project::kDeliveryDir)));
  }
  const fs::path archive = folders && folders->archives ? folders->archives->path() / archive_name
                                                       : delivery_dir(project_dir) / row->profile_id / archive_name;
  // The newest version left once this one is gone.
  auto remaining = [&]() -> std::optional<store::PublishVersion> {
    for (auto& v : store::list_publish_versions(pool, row->profile_id, 2))
      if (v.id != id) return std::move(v);
    return std::nullopt;
  };

  // Step 1: the archive is moved aside to a staged name of this run, which
  // the repair of a later run puts back while the row exists and removes
  // once it is gone: a deletion stopped at any step leaves the version
  // whole or gone.
  const fsx::Dir* archives = folders && folders->archives ? folders->archives.get() : nullptr;
  const std::string hidden = staged_name(archive_name, static_cast<long>(::getpid()));
  std::optional<LiveStaged> live;
  bool moved = false;
  if (archives) {
    const fsx::Kind k = fsx::kind_at(*archives, archive_name);
    if (k == fsx::Kind::folder)
      throw Error(fmt::format("删除归档产物失败: 「{}」是一个文件夹，不是归档产物：没有删除", text_of(archive)));
    if (k != fsx::Kind::none) {
      live.emplace(archives->path() / hidden);
      if (::renameat(archives->fd(), archive_name.c_str(), archives->fd(), hidden.c_str()) == 0)
        moved = true;
      else if (errno != ENOENT)
        throw Error(fmt::format("删除归档产物失败: {}", error_words(errno)));
    }
  }
  auto put_back = [&] {
    if (moved) ::renameat(archives->fd(), hidden.c_str(), archives->fd(), archive_name.c_str());
  };
  reach("delete-hidden");

  // Step 2: the delivery copy becomes the newest remaining archive (or goes
  // when none remains); step 3: the row goes.
  std::optional<store::PublishVersion> latest;
  try {
    latest = remaining();
    if (folders) {
      const fsx::Dir& delivery = *folders->delivery;
      const std::string copy_name = "artifact_" + row->profile_id + ".vrka";
      if (latest) {
        Fd source{archives && names_a_file(latest->version) ? open_file_in(*archives, latest->version + ".vrka") : -1};
        if (source.fd >= 0) {
          try {
            refuse_in_the_way(delivery, copy_name, "交付副本");
            copy_in_blocks(source.fd, delivery, copy_name);
          } catch (const Error& e) {
            throw Error(fmt::format("回退当前产物失败: {}", e.message()));
          }
        } else {
          log::out(fmt::format("[publish] ⚠ 回退失败：最新版 {} 的归档文件不存在", log_text(latest->version)));
        }
      } else {
        unlink_in(delivery, copy_name);
      }
    }
    reach("delete-copied");
    store::delete_publish_version(pool, id);
  } catch (...) {
    // The version stays whole: its archive back at its name, and the
    // delivery copy made its archive again when it is the newest.
    put_back();
    if (folders && archives)
      repair_logged([&] { repair_in(pool, *folders->delivery, *archives, row->profile_id); });
    throw;
  }
  reach("delete-recorded");
  // Step 4: the archive moved aside goes.
  if (moved) unlink_in(*archives, hidden);

  log::info(kTag, fmt::format("已删除版本 {}（含文件 {}）→ 当前最新 {}", log_text(row->version),
                              plain ? logged(archive) : log_text(row->artifact_path),
                              latest ? log_text(latest->version) : std::string("(无)")));
  DeleteResult r;
  r.deleted = row->version;
  if (latest) r.latest = latest->version;
  return r;
}

json delete_result_json(const DeleteResult& r) {
  return json{{"deleted", r.deleted}, {"latest", r.latest ? json(*r.latest) : json(nullptr)}};
}

}  // namespace tavik::publish_cmd
