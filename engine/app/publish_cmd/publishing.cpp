// Publishing one version: the artifact assembled from the content, written
// beside its places, then recorded and put in place together.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "engine/engine/publish/publish.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/screens.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every publish of this process that reaches its row takes the next number.
std::atomic<std::uint64_t> g_sequence{1};

std::string work_kind(store::Pool& pool) {
  auto kind = meta_or_none(pool, "work_kind");
  if (!kind || text::trim(*kind).empty()) return "interactive";
  return *kind;
}

std::uint64_t universe_count(std::string_view ranges) {
  std::uint64_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = ranges.find(';', start);
    const std::string_view part = ranges.substr(start, semi == std::string_view::npos ? std::string_view::npos
                                                                                         : semi - start);
    if (!text::trim(part).empty()) ++n;
    if (semi == std::string_view::npos) return n;
    start = semi + 1;
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json(items[i]).dump();
  }
  return out + "]";
}

// Screen pages into the artifact (only with a screen folder).
void add_screens(artifact::Artifact& a, store::Pool& pool, const PublishPlace& place,
                 std::vector<std::string>& warnings) {
  if (!place.screen_root) return;
  screens::ScreenSizes sizes;
  if (place.site_json) {
    if (auto site = fsx::try_read_file(*place.site_json)) sizes = screens::parse_screens(*site);
  }
  screens::Collected got = screens::collect_screen_pages(*place.screen_root, sizes);
  const json manifest = screens::screens_manifest(got.screens);
  if (auto old_text = meta_or_none(pool, "screens_manifest")) {
    json old = tavik::json::parse_generic(*old_text);
    if (!old.is_discarded()) {
      auto report = screens_change_report(old, manifest);
      if (!report.empty()) log::info(kTag, fmt::format("屏幕页有改动：{}", log_text(fmt::to_string(fmt::join(report, "；")))));
    }
  }
  if (!got.screens.empty()) {
    std::vector<std::string> ids;
    for (const auto& s : got.screens) ids.push_back(log_text(s.id));
    log::info(kTag, fmt::format("屏幕页面 {} 块（{}），已打进产物", got.screens.size(), fmt::join(ids, " / ")));
    a.screens = std::move(got.screens);
  }
  for (auto& w : got.warnings) {
    log::warn(kTag, w);
    warnings.push_back(std::move(w));
  }
}

// The judged objects ("ELIMINATE", "TRAP") over all levels.
std::uint64_t judged_objects(const std::vector<artifact::ArtifactLevel>& levels) {
  std::uint64_t n = 0;
  for (const auto& l : levels)
    for (const auto& o : l.objects)
      if (o.cap && (*o.cap == "ELIMINATE" || *o.cap == "TRAP")) ++n;
  return n;
}

}  // namespace

std::optional<std::vector<std::string>> compatible_products(store::Pool& pool) {
  auto text = meta_or_none(pool, "compatible_products");
  if (!text) return std::nullopt;
  json v = tavik::json::parse_generic(*text);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

void check_has_levels(const PublishRequest& request) {
  if (request.levels && !request.levels->empty()) return;
  if (request.bake_in_engine)
    throw Error("没有可发布的关卡：工程烘焙出 0 关（关卡正本还没编译进工程库？先 compile 再发布）；已发布的产物没有改动");
  throw Error("没有可发布的关卡：这次发布的内容里 0 关，这样的版本在现场什么也不会放；已发布的产物没有改动");
}

// ---- Publishing ----

PublishResult publish_version(store::Pool& pool, const PublishPlace& place, PublishRequest request) {
  const std::string profile_id = request.profile_id;
  check_publish_names(profile_id, request.version);
  check_delivery_folder(place.project_dir, profile_id);
  // A grid the light output cannot carry is refused before anything is baked.
  if (auto profile = store::get_profile(pool, profile_id))
    check_profile_grid(pool, *profile);

  if (request.bake_in_engine) use_baked_levels(request, engine_levels(pool));
  check_has_levels(request);

  // From the reading of the versions on, this publish has its turn: a
  // deletion of the profile's versions (or another publish in this process)
  // waits until it has ended, and reads the versions it left.
  const fsx::ProjectLock turn = versions_turn(place.project_dir, "发布");
  const std::optional<store::PublishVersion> newest = store::latest_publish_version(pool, profile_id);
  const std::optional<std::string> requested = request.version;
  // Chosen here to name the staged files and to go into the artifact;
  // chosen again, and recorded, in one transaction below.
  const std::string version =
      choose_version(pool, profile_id, requested, newest, archived_versions(place.project_dir, profile_id));
  try {
    store::set_meta(pool, "publish_base:" + profile_id, version_base(version));
  } catch (const Error&) {
  }

  publish::ProfileContent content;
  static_cast<publish::BakedContent&>(content) = std::move(request);
  if (place.site_json) content.site_text = fsx::try_read_file(*place.site_json);
  content.compatible_products = compatible_products(pool);
  artifact::Artifact a = publish::assemble_profile_artifact(pool, profile_id, std::move(content)).first;
  a.version = version;

  const std::string kind = work_kind(pool);
  const bool play_only = artifact::is_playback_kind(kind);
  a.judge = play_only ? artifact::JudgeMode::Playback : artifact::JudgeMode::Score;
  log::info(kTag, fmt::format("作品类型：{} → 判定模式：{}", log_text(kind), artifact::judge_label(a.judge)));

  a.clips = request.clips ? std::move(*request.clips) : std::vector<artifact::ArtifactLevel>{};
  if (!a.clips.empty()) {
    std::vector<std::string> entries;
    for (const auto& c : a.clips) entries.push_back(fmt::format("{}={}帧", c.slot.value_or(""), c.frames.size()));
    log::info(kTag, fmt::format("随包转场片段 {} 个：{}", a.clips.size(), quoted_list(entries)));
  }

  std::vector<std::string> warnings;
  if (play_only) {
    if (const auto n = judged_objects(a.levels); n > 0)
      warnings.push_back(fmt::format("作品类型是「只播放」（待机/展示/特效），但关卡里有 {} 个判定元件（蓝/红）："
                                     "它们只会当灯色，不会消除、不会扣分",
                                     n));
  }
  add_screens(a, pool, place, warnings);

  // Both names are checked plain names; the folders are opened from the
  // project by descriptor, and every write, rename and removal below is
  // made in them.
  const Folders folders = *open_folders(place.project_dir, profile_id, true);
  const fsx::Dir& archives = *folders.archives;
  const fsx::Dir& delivery_folder = *folders.delivery;
  const std::string archive_name = version + ".vrka";
  const std::string copy_name = "artifact_" + profile_id + ".vrka";
  const fs::path archive = archives.path() / archive_name;
  const fs::path delivery = delivery_folder.path() / copy_name;
  // A folder standing where a file goes is named before anything is written.
  refuse_in_the_way(archives, archive_name, "归档产物");
  refuse_in_the_way(delivery_folder, copy_name, "交付副本");

  // What runs stopped by a kill left is put right before this one writes.
  repair_logged([&] { repair_in(pool, delivery_folder, archives, profile_id); });

  // The archive and the delivery copy are written beside their places and
  // take them only together with the version row.
  const long me = static_cast<long>(::getpid());
  const std::string staged_archive = staged_name(archive_name, me);
  const std::string staged = staged_name(copy_name, me);
  // Temporary files of runs that died are cleared; a stop by Ctrl-C or
  // SIGTERM ends this run at its next check, and only then are its own files
  // removed.
  PublishTemps temps(folders.delivery, folders.archives, staged_archive, staged);

  std::string body = artifact::artifact_json(a);
  temps.check();
  // Each written a megabyte at a time, a stop asked between pieces: a large
  // artifact is never waited for whole.
  const auto check = [&temps] { temps.check(); };
  try {
    fsx::write_at_checked(archives, staged_archive, body, check);
  } catch (const Error& e) {
    temps.check();
    throw Error(fmt::format("归档产物写入失败: {}：{}", text_of(archive), e.message()));
  }
  reach("archive-staged");
  temps.check();
  try {
    fsx::write_at_checked(delivery_folder, staged, body, check);
  } catch (const Error& e) {
    temps.check();
    throw Error(fmt::format("交付副本写入失败: {}：{}", text_of(delivery), e.message()));
  }
  reach("delivery-staged");
  temps.check();

  const std::uint64_t bytes = body.size();
  // The archive is trusted later by this digest of what was written, never
  // by its size alone.
  const std::string digest = hash::sha256_hex(body);
  body = std::string();
  store::PublishVersion row;
  row.id = fmt::format("pv_{}_{}", lib::unix_now_ms(), g_sequence.fetch_add(1));
  row.profile_id = profile_id;
  row.version = version;
  row.artifact_path = text_of(archive);
  row.bytes = static_cast<std::int64_t>(bytes);
  row.tile_count = static_cast<std::uint32_t>(a.precomputed.size());
  const std::uint64_t universes = universe_count(a.universe_ranges);
  row.universe_count = static_cast<std::uint32_t>(universes);
  row.level_count = static_cast<std::uint32_t>(a.levels.size());
  row.note = request.note;
  row.sha256 = digest;
  // An interrupt waits for the row and both renames, and none of them
  // begins once a stop was asked; a failure undoes them.
  temps.settle([&] {
    // The version is chosen again with every row and archive in view and its
    // row inserted in one write transaction (BEGIN IMMEDIATE), under the
    // unique index of (profile, version): a publish that got past the
    // project's lock cannot record a version another one holds.
    try {
      store::transaction(pool, [&] {
        const std::string now = choose_version(pool, profile_id, requested,
                                               store::latest_publish_version(pool, profile_id),
                                               archived_versions(archives));
        if (now != version) {
          // Taken by another publish, or the versions changed otherwise
          // (a deletion meanwhile makes another number the next one).
          if (store::get_publish_version(pool, profile_id, version) || archived_versions(archives).count(version))
            throw Error(ErrorKind::version_changed, fmt::format(
                "版本 {} 在这次发布写产物时已被另一个发布用掉：这次发布没有执行；已发布的产物没有改动", version));
          throw Error(ErrorKind::version_changed, fmt::format("版本 {} 没有发布：这次发布运行时版本有了变化（另有版本被删除或发布），"
                                  "现在的下一版是 {}：这次发布没有执行；已发布的产物没有改动，再发布一次即可",
                                  version, now));
        }
        store::insert_publish_version(pool, row);
      });
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::version_changed) throw;
      if (e.kind() == ErrorKind::database_busy)
        throw cmd::held_by_another_program(pool.path(), "发布",
                                           "这个版本没有发布；已发布的产物没有改动");
      throw Error(fmt::format("发布记录写入失败: {}", e.message()));
    }
    reach("recorded");
    auto place_file = [&](const fsx::Dir& dir, const std::string& from, const std::string& to) {
      if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) == 0) return 0;
      return errno;
    };
    int e = place_file(archives, staged_archive, archive_name);
    std::string failed = text_of(archive);
    if (e == 0) {
      reach("placed");
      e = place_file(delivery_folder, staged, copy_name);
      failed = text_of(delivery);
      if (e != 0) unlink_in(archives, archive_name);
    }
    if (e != 0) {
      try {
        store::delete_publish_version(pool, row.id);
      } catch (const Error&) {
      }
      throw Error(fmt::format("发布失败：产物放不到「{}」：{}；已发布的产物没有改动", failed, error_words(e)));
    }
  });

  try {
    store::set_meta(pool, "screens_manifest", screens::screens_manifest(a.screens).dump());
  } catch (const Error&) {
  }
  log::info(kTag, fmt::format("版本 {} 已生成：归档 {}（{} KB，{} 关 / {} 个 universe）", version, logged(archive),
                              bytes / 1024, a.levels.size(), universes));
  try {
    store::bump_revision(pool, place.writer);
  } catch (const Error&) {
  }

  PublishResult r;
  r.version = version;
  if (newest) r.previous_version = newest->version;
  r.artifact_path = text_of(delivery);
  r.archive_path = text_of(archive);
  r.tile_count = row.tile_count;
  r.universe_count = universes;
  r.level_count = a.levels.size();
  r.bytes = bytes;
  r.warnings = std::move(warnings);
  return r;
}

nlohmann::ordered_json publish_result_json(const PublishResult& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["previous_version"] = r.previous_version ? nlohmann::ordered_json(*r.previous_version) : nlohmann::ordered_json(nullptr);
  j["artifact_path"] = r.artifact_path;
  j["archive_path"] = r.archive_path;
  j["tile_count"] = r.tile_count;
  j["universe_count"] = r.universe_count;
  j["level_count"] = r.level_count;
  j["bytes"] = r.bytes;
  j["warnings"] = r.warnings;
  return j;
}

std::vector<std::string> screens_change_report(const json& old_manifest, const json& new_manifest) {
  std::set<std::string> ids;
  for (const json* m : {&old_manifest, &new_manifest})
    if (m->is_object())
      for (const auto& item : m->items()) ids.insert(item.key());
  const json empty = json::object();
  auto entry = [&](const json& m, const std::string& id) -> const json& {
    if (!m.is_object()) return empty;
    auto it = m.find(id);
    return it != m.end() && it->is_object() ? *it : empty;
  };
  std::vector<std::string> out;
  for (const auto& id : ids) {  // std::set<std::string>: byte order
    const json& o = entry(old_manifest, id);
    const json& n = entry(new_manifest, id);
    std::uint64_t changed = 0, added = 0, removed = 0;
    for (const auto& [file, value] : n.items()) {
      auto it = o.find(file);
      if (it == o.end()) ++added;
      else if (*it != value) ++changed;
    }
    for (const auto& item : o.items())
      if (!n.contains(item.key())) ++removed;
    if (changed + added + removed > 0)
      out.push_back(fmt::format("{}（改 {} / 增 {} / 删 {}）", id, changed, added, removed));
  }
  return out;
}

}  // namespace tavik::publish_cmd
