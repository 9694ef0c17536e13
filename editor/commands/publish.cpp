// Content packs and artifact publishing of the current engine project:
// publish a version, list and delete versions, export a version as a content
// pack. The operations are those of editor/publish; the bodies take the
// arguments and hand in the current project.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "common/error.hpp"
#include "common/text.hpp"

#include "editor/commands/handlers.hpp"
#include "editor/publish/publish.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace {

// An optional argument read by a record reader of the artifact.
template <class F>
auto record_arg(Args& args, std::string_view key, F read) -> std::optional<decltype(read(std::string_view()))> {
  auto raw = args.get<std::optional<json::RawJson>>(key);
  if (!raw) return std::nullopt;
  try {
    return read(raw->text);
  } catch (const json::ReadError& e) {
    throw ArgError(Args::error_text(key, args.command(), e.bare()));
  }
}

lib::PublishProject current_project() {
  lib::PublishProject p;
  p.dir = lib::require_current_project_dir();
  p.media_dir = lib::resource_dir();
  // Screen pages are served from the project folder.
  p.screen_root = lib::current_project_dir();
  p.site_json = std::filesystem::path(lib::site_json_path());
  return p;
}

std::string text_of(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Reply publish(Args& args) {
  publish_cmd::PublishRequest r;
  r.profile_id = args.get<std::string>("profileId");
  r.frames = args.get<std::optional<std::vector<artifact::ByteList>>>("frames");
  r.object_index_frames = args.get<std::optional<std::vector<artifact::ByteList>>>("objectIndexFrames");
  r.objects = record_arg(args, "objects", artifact::read_objects_text);
  r.levels = record_arg(args, "levels", artifact::read_levels_text);
  r.binding_hash = args.get<std::optional<std::string>>("bindingHash");
  r.resources = record_arg(args, "resources", lib::resources_from_text);
  r.version = args.get<std::optional<std::string>>("version");
  r.clips = record_arg(args, "clips", artifact::read_levels_text);
  // The front end names the bake flag "bakeInEngine"; "bakeInBackend" is its
  // other spelling.
  auto bake = args.get<std::optional<bool>>("bakeInEngine");
  if (!bake) bake = args.get<std::optional<bool>>("bakeInBackend");
  r.bake_in_engine = bake.value_or(false);

  auto pool = lib::project_library();
  const auto project = current_project();
  return Reply::json_text(text_of(publish_cmd::publish_result_json(lib::publish_version(*pool, project, std::move(r)))));
}

Reply list_publish_versions(Args& args) {
  auto profile_id = args.get<std::string>("profileId");
  auto limit = args.get<std::optional<std::uint32_t>>("limit");
  auto pool = lib::project_library();
  return Reply::json_text(
      text_of(lib::list_publish_versions(*pool, profile_id, limit, lib::current_project_dir().value_or(std::filesystem::path()))));
}

Reply delete_publish_version(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  return Reply::value(lib::delete_publish_version(*pool, current_project(), id));
}

Reply export_content_pack(Args& args) {
  lib::ContentPackArgs a;
  a.profile_id = args.get<std::string>("profileId");
  a.version = args.get<std::optional<std::string>>("version");
  a.target_dir = args.get<std::string>("targetDir");
  a.play_id = args.get<std::optional<std::string>>("playId");
  a.title = args.get<std::optional<std::string>>("title");
  a.poster = args.get<std::optional<std::string>>("poster");
  a.promo = args.get<std::optional<std::string>>("promo");
  auto pool = lib::project_library();
  // A stop signal stops the export before its next file, or within a large
  // one (the file being written is not kept), before the manifest: the
  // manifest is as it was and the answer says so. Once the manifest is
  // being written the export finishes.
  cmd::StopGate gate("导出内容包被中断：收到停止信号", nullptr);
  content_pack::PackSteps steps;
  steps.check = [&gate] { gate.check(); };
  steps.commit = [&gate](const std::function<void()>& step) { gate.commit(step); };
  const lib::PublishProject project = current_project();
  try {
    gate.check();
    return Reply::json_text(text_of(lib::content_pack_json(lib::export_content_pack(*pool, project, a, steps))));
  } catch (const Error& e) {
    if (!cmd::stop_asked() || e.message() != "导出内容包被中断：收到停止信号") throw;
    const std::string target(text::trim(a.target_dir));
    throw Error(fmt::format("导出内容包被中断：收到停止信号，玩法没有加进内容包 {}：清单没有改动，已写完的文件留在包里，"
                            "正在写的那个没有留下",
                            target.empty() ? text::to_valid_utf8_lossy(
                                                 (publish_cmd::delivery_dir(project.dir) / "content").native())
                                           : target));
  }
}

}  // namespace tavik::commands::handlers
