// Stage project folders as a whole: open, create, save, copy, browse, assets,
// `.qvx` manifests and the SDK copy. The work is done by editor/stage; opening
// also prepares the editor's files and starts the preview.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_generic.hpp"
#include "common/log.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/preview/vite.hpp"
#include "editor/publish/stage_versions.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/project_files.hpp"
#include "editor/stage/setup.hpp"
#include "editor/stage/templates.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

Reply qvx_project_open(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto opened = sp::read_opened_project(dir);
  try {
    sp::prepare_environment(opened.root, opened.name);
  } catch (const std::exception& e) {
    // The editor's files are refreshed again on the next open.
    log::warn("stage", fmt::format("更新工程里编辑器的文件失败（忽略）：{}", error_text(e)));
  }
  const auto preview = sp::start_preview(opened.root);
  nlohmann::ordered_json r;
  r["dir"] = opened.display;
  r["baseUrl"] = preview.base_url;
  r["project"] = json::parse_generic_ordered(json::dump(opened.project), json::kMaxWriteDepth);
  r["stage"] = json::parse_generic_ordered(json::dump(opened.stage), json::kMaxWriteDepth);
  r["hasStage"] = opened.has_stage;
  r["mode"] = preview.mode;
  r["hint"] = preview.hint ? nlohmann::ordered_json(*preview.hint) : nlohmann::ordered_json(nullptr);
  return Reply::json_text(json::dump(r));
}

Reply qvx_project_create(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto template_name = args.get<std::string>("template");
  sp::create_project(dir, template_name);
  return Reply::null();
}

Reply qvx_project_save(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto project = args.get<std::string>("project");
  auto stage = args.get<std::string>("stage");
  sp::save_project(dir, project, stage);
  return Reply::null();
}

Reply qvx_project_save_as(Args& args) {
  auto from = args.get<std::string>("from");
  auto to = args.get<std::string>("to");
  // A stop signal stops the copy before its next entry, or once it is whole
  // before it is committed; what it made is removed and the answer says so.
  // A copy that is committed is kept.
  cmd::StopGate gate("另存被中断：收到停止信号", nullptr);
  fsx::MadeLeft left;
  try {
    sp::save_project_as(from, to, [&] { gate.check(); }, [&] { gate.commit([] {}); }, &left);
  } catch (const std::exception&) {
    if (!cmd::stop_asked()) throw;
    if (!left.own.empty())
      throw Error(fmt::format("另存被中断：收到停止信号，没有另存；这次在「{}」里做出的东西没能删干净（{}）：请手动删掉它；{}"
                              "原工程没有改动",
                              to, left.own, left.not_own().empty() ? "" : left.not_own() + "；"));
    throw Error(fmt::format("另存被中断：收到停止信号，没有另存；这次在「{}」里做出的东西已删掉{}，原工程没有改动", to,
                            left.not_own().empty() ? "" : "（" + left.not_own() + "）"));
  }
  return Reply::null();
}

Reply qvx_project_tree(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto rel = args.get<std::string>("rel");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : sp::list_tree(dir, rel)) list.push_back(sp::to_json(e));
  return Reply::json_text(json::dump(list));
}

Reply qvx_project_import_asset(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto src = args.get<std::string>("src");
  return Reply::string(sp::import_asset(dir, src));
}

Reply qvx_project_delete_asset(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto rel = args.get<std::string>("rel");
  sp::delete_asset(dir, rel);
  return Reply::null();
}

Reply qvx_asset_hashes(Args& args) {
  auto dir = args.get<std::string>("dir");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& h : sp::asset_hashes(dir)) list.push_back(sp::to_json(h));
  return Reply::json_text(json::dump(list));
}

Reply qvx_content_write(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto rel = args.get<std::string>("rel");
  auto text = args.get<std::string>("text");
  sp::content_write(dir, rel, text);
  return Reply::null();
}

Reply qvx_project_sync_sdk(Args& args) {
  auto dir = args.get<std::string>("dir");
  sp::sync_sdk(dir);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
