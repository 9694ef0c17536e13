// qvx publish: publishes an engine project as a numbered version of a profile.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <ostream>

namespace tavik::qvx {

namespace fs = std::filesystem;

namespace {

// The publish once the edit lock is held.
int publish_locked(const Args& a, std::ostream& out, const fs::path& folder, store::Pool& db, cmd::EditLock& lock,
                   const std::optional<std::string>& version) {
  const std::vector<store::Canvas> levels = store::list_canvases(db);
  const store::Canvas* level = nullptr;
  for (const auto& c : levels)
    if (c.level_type != "TRANSITION") { level = &c; break; }
  if (!level) throw Error("工程里没有可播放的关卡");
  // A grid the light output cannot carry is refused before the profile is
  // stored or anything is baked.
  const publish_cmd::ProfilePlan plan = publish_cmd::plan_profile(db, *level, a.option("profile"));
  publish_cmd::check_profile_grid(db, plan.profile);
  const store::PublishProfile profile = publish_cmd::apply_profile(db, plan);

  const fs::path media_dir = folder / project::u8path(project::kMediaDir);
  try {
    std_sfx::ensure_std_sfx(db, media_dir);
  } catch (const Error& e) {
    log::ignored("publish", "出厂标准音效补齐失败：" + e.message());
  }
  reach_step("baking");
  publish_cmd::EngineContent content = publish_cmd::bake_content(db, media_dir);

  publish_cmd::PublishRequest req;
  req.profile_id = profile.id;
  req.version = version;
  req.note = a.option("note");
  const std::size_t clips = content.clips.size(), media = content.resources.size();
  publish_cmd::use_baked_levels(req, std::move(content.levels));
  req.clips = std::move(content.clips);
  req.resources = std::move(content.resources);

  publish_cmd::PublishPlace place;
  place.project_dir = folder;
  place.site_json = lib::app_data_dir() / "site.json";
  place.screen_root = folder;
  place.writer = "cli";
  const auto r = publish_cmd::publish_version(db, place, std::move(req));
  // A stop asked once the version was recorded came too late to stop it.
  say_when_too_late(fmt::format("收到停止信号时版本 {} 已经记录，来不及停下：这次发布已完成", r.version));

  // Names and paths are printed as log text: a line break in a folder name
  // cannot begin a line of its own.
  using publish_cmd::log_text;
  out << fmt::format("已发布版本 {}（发布配置 {}）\n", r.version, log_text(profile.id));
  out << "归档：" << log_text(r.archive_path) << "\n";
  out << "交付：" << log_text(r.artifact_path) << "\n";
  out << fmt::format("{} 关 / {} 个转场片段 / {} 个素材 / {} 块灯 / {} 个 universe / {} 字节\n", r.level_count, clips,
                     media, r.tile_count, r.universe_count, r.bytes);
  for (const auto& w : r.warnings) out << "⚠ " << log_text(w) << "\n";
  lock.release();
  return 0;
}

}  // namespace

int cmd_publish(const Args& a, std::ostream& out, std::ostream&) {
  say_when_stopped(std::string(publish_cmd::kPublishStopped));
  check_positional(a, 1, 1, "工程目录", "qvx publish <工程> [--profile 配置id] [--version X.Y.Z] [--note 说明]");
  if (auto refusal = cmd::project_folder_refusal(fs::path(a.positional[0]))) throw Error(*refusal);
  std::error_code ec;
  const fs::path folder = fs::absolute(fs::path(a.positional[0]), ec);
  if (!ec)
    if (auto refusal = cmd::stage_project_refusal(folder, "qvx publish 只发布关卡工程（舞台工程在编辑器里发布）"))
      throw Error(*refusal);
  // Something at data.sqlite that is no database file (a FIFO, a link) is
  // named by the opening below, not taken for a missing project.
  if (ec || !fs::exists(fs::symlink_status(folder / "data.sqlite", ec)))
    throw Error(fmt::format("不是引擎工程目录（没有 data.sqlite）：{}", a.positional[0]));
  const std::optional<std::string> version = a.option("version");
  // A version given on the command line is read like every other one; an
  // empty one is a mistake, not a wish for the default.
  if (version && !publish_cmd::read_version(*version)) throw Error(publish_cmd::version_refusal(*version));
  const std::optional<std::string> profile_id = a.option("profile");
  if (profile_id) publish_cmd::check_profile_id(*profile_id);
  // A linked 交付产物 (or profile folder) is refused before anything is baked.
  publish_cmd::check_delivery_folder(folder, profile_id ? std::optional<std::string_view>(*profile_id) : std::nullopt);

  store::PoolPtr db = cmd::open_project_database(folder / "data.sqlite");
  // Nothing is written for a project that has nothing to bake.
  publish_cmd::check_bakeable(*db);
  // A publish writes into the project (profile, sounds, version record):
  // under the edit lock, like a compile.
  cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "发布", false);
  try {
    return publish_locked(a, out, folder, *db, lock, version);
  } catch (const Error& e) {
    // A write that waited for another program's in vain: the version is not
    // recorded, and nothing else of it stays.
    if (e.kind() != ErrorKind::database_busy) throw;
    throw cmd::held_by_another_program(db->path(), "发布", "这个版本没有发布；已发布的产物没有改动");
  }
}

}  // namespace tavik::qvx
