// The editor's publish commands on the current engine project.
#include "editor/publish/publish.hpp"

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/artifact/content_pack.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

namespace tavik::lib {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string lower_ext(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return text::to_lower(ext);
}

std::string pack_ext(const fs::path& file, std::string_view mime) {
  std::string ext = lower_ext(file);
  if (!ext.empty()) return ext;
  if (mime == "audio/mpeg" || mime == "audio/mp3") return "mp3";
  if (mime == "audio/wav" || mime == "audio/x-wav" || mime == "audio/wave") return "wav";
  if (mime == "audio/ogg") return "ogg";
  return "bin";
}

}  // namespace

// ---- publish ----

std::vector<artifact::ArtifactResource> resources_from_text(std::string_view json_text) {
  json::Reader r(json_text);
  auto out = artifact::read_resources(r);
  r.finish();
  return out;
}

namespace {

// Every publish and every deletion of a version of an engine project holds
// the project's edit lock while it runs, as `qvx publish` does: one of
// another program (another editor, qvx publishing or compiling) refuses it,
// naming the holder, before anything is read or written. The lock this
// editor holds for its own unsaved edits is its own: the work goes on under
// it (and takes its turn with the editor's other publishes and deletions
// under the project's versions lock).
// A lock that cannot be written on a full disk names the disk of the
// project's database.
void take_publish_lock(std::optional<cmd::EditLock>& lock, store::Pool& pool, const fs::path& project_dir,
                       std::string_view kind, std::string_view action) {
  static std::atomic<std::uint64_t> runs{0};
  std::optional<std::string> live;
  try {
    live = store::live_lock_owner(store::lock_state(pool));
  } catch (const Error&) {
  }
  if (live && *live == cmd::editor_lock_owner()) return;
  try {
    lock.emplace(pool, cmd::instance_id(fmt::format("{}-{}", kind, ++runs)), false, action, false);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::disk_full) throw;
    throw Error(fmt::format("这次{}没有执行：工程库「{}」所在的磁盘满了，编辑锁写不进去：什么也没有改动；"
                            "在这块磁盘上腾出空间再试",
                            action, project::path_text(project_dir / "data.sqlite")));
  }
}

}  // namespace

publish_cmd::PublishResult publish_version(store::Pool& pool, const PublishProject& project,
                                           publish_cmd::PublishRequest request) {
  std::optional<cmd::EditLock> lock;
  take_publish_lock(lock, pool, project.dir, "publish", "发布");
  publish_cmd::PublishPlace place;
  place.project_dir = project.dir;
  place.site_json = project.site_json;
  place.screen_root = project.screen_root;
  place.writer = "editor";
  return publish_cmd::publish_version(pool, place, std::move(request));
}

// ---- list_publish_versions ----

std::string iso_created_at(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || t.find('T') != std::string::npos) return t;
  for (char& c : t)
    if (c == ' ') c = 'T';
  return t + "Z";
}

ordered_json publish_version_dto(const store::PublishVersion& row) {
  ordered_json j;
  j["id"] = row.id;
  j["version"] = row.version;
  j["artifact_path"] = row.artifact_path;
  j["bytes"] = row.bytes;
  j["tile_count"] = row.tile_count;
  j["universe_count"] = row.universe_count;
  j["level_count"] = row.level_count;
  j["created_at"] = iso_created_at(row.created_at);
  return j;
}

ordered_json list_publish_versions(store::Pool& pool, const std::string& profile_id,
                                   std::optional<std::uint32_t> limit, const fs::path& project_dir) {
  if (!project_dir.empty()) publish_cmd::repair_published(pool, project_dir, profile_id, "列出版本");
  ordered_json out = ordered_json::array();
  // The store gives at least one row; a limit of 0 asks for none.
  if (limit && *limit == 0) return out;
  for (const auto& row : store::list_publish_versions(pool, profile_id, limit.value_or(20)))
    out.push_back(publish_version_dto(row));
  return out;
}

// ---- delete_publish_version ----

nlohmann::json delete_publish_version(store::Pool& pool, const PublishProject& project, const std::string& id) {
  std::optional<cmd::EditLock> lock;
  take_publish_lock(lock, pool, project.dir, "publish-delete", "删除版本");
  return publish_cmd::delete_result_json(publish_cmd::delete_version(pool, project.dir, id));
}

// ---- export_content_pack ----

std::pair<std::string, std::string> pack_image(const fs::path& path, std::string_view label) {
  std::string ext = text::is_valid_utf8(path.extension().string()) ? lower_ext(path) : "";
  if (ext.empty()) ext = "jpg";
  std::optional<std::string> bytes;
  std::uint64_t size = 0;
  try {
    bytes = fsx::read_file_at_most(path, kMaxPackImageBytes, size);
  } catch (const Error& e) {
    throw Error(fmt::format("读取 {} 失败：{}", label, e.message()));
  }
  if (!bytes) throw Error(fmt::format("读取 {} 失败：{}", label, fsx::too_large_refusal(path, size, kMaxPackImageBytes)));
  return {fmt::format("{}.{}", label, ext), std::move(*bytes)};
}

ContentPackDto export_content_pack(store::Pool& pool, const PublishProject& project, const ContentPackArgs& args,
                                   const content_pack::PackSteps& steps) {
  fs::path target = project::u8path(text::trim(args.target_dir));
  if (target.empty()) target = publish_cmd::delivery_dir(project.dir) / "content";

  // A linked 交付产物 (or profile folder) is refused naming the link, before
  // anything is read or written.
  publish_cmd::check_delivery_folder(project.dir, args.profile_id);
  publish_cmd::repair_published(pool, project.dir, args.profile_id, "导出内容包");
  const auto newest = store::latest_publish_version(pool, args.profile_id);
  std::string version;
  if (args.version && !text::trim(*args.version).empty()) {
    const auto read = publish_cmd::read_version(*args.version);
    if (!read) throw Error(publish_cmd::version_refusal(*args.version));
    version = *read;
  } else if (newest) {
    version = newest->version;
  } else {
    throw Error("这个作品还没发布过：先点「发布」生成产物");
  }
  // Only a recorded version is exported, as play plays only those.
  const auto row = store::get_publish_version(pool, args.profile_id, version);
  if (!row) throw Error(fmt::format("版本 {} 不存在（可能已被删除），请刷新版本列表", version));
  // The archive of a version is looked for only at its checked place in
  // 交付产物; a name that cannot be a file there names no archive. It is
  // read by descriptor from the project, never through a link (a link is
  // named), and an archive that is not the file its row recorded is refused
  // before it is read.
  const auto file = publish_cmd::archive_path(project.dir, args.profile_id, version);
  std::optional<std::string> read;
  if (file) read = publish_cmd::read_archive(project.dir, *row);
  if (!read) {
    const std::string shown =
        file ? project::path_text(*file)
             : fmt::format("{}/{}/{}.vrka", project::path_text(publish_cmd::delivery_dir(project.dir)),
                           text::to_valid_utf8_lossy(args.profile_id), text::to_valid_utf8_lossy(version));
    throw Error(fmt::format("归档产物不存在：{}（先发布这个版本）", shown));
  }
  std::string package = std::move(*read);
  artifact::Artifact art;
  try {
    art = artifact::read_artifact(package);
  } catch (const Error& e) {
    // Read whole, yet no artifact: the file is damaged.
    throw Error(fmt::format("读取产物失败：版本 {} 的归档 {} 已损坏，读不出完整的产物（{}）", version,
                            project::path_text(*file), e.message()));
  }
  std::vector<std::string> warnings;
  // A version of an earlier build whose archive the delivery copy does not
  // vouch for (the two differ, or the copy was written from the archive):
  // packed from the archive, and said so.
  if (auto why = publish_cmd::unvouched_archive(pool, project.dir, *row))
    warnings.push_back(fmt::format("{}：内容包用的是归档", *why));

  std::string play_id = args.play_id ? trimmed(*args.play_id) : "";
  if (play_id.empty()) play_id = args.profile_id;
  if (!content_pack::is_valid_asset_id(play_id))
    throw Error(fmt::format("玩法目录名不能用：{}（别带路径分隔符）", play_id));
  std::string name = args.title ? trimmed(*args.title) : "";
  if (name.empty()) name = play_id;

  struct Media {
    std::string id, ext, bytes;
  };
  std::vector<Media> media;
  for (const auto& r : art.resources) {
    if (!content_pack::is_valid_asset_id(r.id)) {
      warnings.push_back(fmt::format("素材 id 不合法，已跳过：{}", r.id));
      continue;
    }
    // Read once by descriptor from the media folder: a link there (also one
    // swapped in meanwhile) fails the export, naming it. A sound is never
    // larger than an import takes in: a file past that bound is not read.
    std::optional<fs::path> stored;
    std::optional<std::string> read;
    std::uint64_t size = 0;
    constexpr auto kMax = static_cast<std::size_t>(resource::kMaxAudioImportBytes);
    try {
      stored = resource::resource_path(pool, project.media_dir, r.id);
      read = resource::read_stored(pool, project.media_dir, r.id, kMax, size);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::outside_project) throw;
      if (stored) throw Error(fmt::format("读素材失败：{}", e.message()));
    }
    if (stored && !read && size > kMax) {
      warnings.push_back(fmt::format("素材 {} 没有放进内容包（产物内嵌仍可用）：{}", r.id,
                                     fsx::too_large_refusal(*stored, size, kMax)));
      continue;
    }
    if (!stored || !read) {
      warnings.push_back(fmt::format("素材 {} 在资源库里找不到，已跳过（产物内嵌仍可用）", r.id));
      continue;
    }
    std::string bytes = std::move(*read);
    media.push_back(Media{r.id, pack_ext(*stored, r.mime), std::move(bytes)});
  }

  std::optional<std::pair<std::string, std::string>> poster, promo;
  if (args.poster && !text::trim(*args.poster).empty())
    poster = pack_image(project::u8path(text::trim(*args.poster)), "poster");
  if (args.promo && !text::trim(*args.promo).empty())
    promo = pack_image(project::u8path(text::trim(*args.promo)), "promo");

  content_pack::ContentPackRequest req;
  req.artifact_bytes = package;
  req.play_id = play_id;
  req.name = name;
  req.version = version;
  for (const auto& m : media) req.media.push_back(content_pack::PackMediaFile{m.id, m.ext, m.bytes});
  if (poster) req.poster = content_pack::PackImage{poster->first, poster->second};
  if (promo) req.promo = content_pack::PackImage{promo->first, promo->second};
  // A pack inside the project (by its written or its resolved path) is
  // reached from it by descriptor; one the user put elsewhere is a folder
  // outside any project.
  const content_pack::ContentPackReport report = content_pack::write_content_pack(target, art, req, project.dir, steps);

  ContentPackDto dto;
  dto.dir = project::path_text(target);
  dto.version = version;
  dto.play_id = play_id;
  for (const auto& f : report.files) dto.files.push_back(project::path_text(target / project::u8path(f)));
  dto.bytes = report.bytes;
  dto.warnings = std::move(warnings);
  dto.warnings.insert(dto.warnings.end(), report.warnings.begin(), report.warnings.end());
  log::out(fmt::format("[export_pack] {} v{} → {}（{} 个文件，{} KB，{} 条告警）", play_id, version, dto.dir,
                       dto.files.size(), dto.bytes / 1024, dto.warnings.size()));
  return dto;
}

ordered_json content_pack_json(const ContentPackDto& dto) {
  ordered_json j;
  j["dir"] = dto.dir;
  j["version"] = dto.version;
  j["play_id"] = dto.play_id;
  j["files"] = dto.files;
  j["bytes"] = dto.bytes;
  j["warnings"] = dto.warnings;
  return j;
}

}  // namespace tavik::lib
