// The Node side of a stage project: the preview and its restart, the Node
// runtime, npm installs, the dependency state, log and cancel. The work is
// done by editor/preview.
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/preview/deps.hpp"
#include "editor/preview/process.hpp"
#include "editor/preview/vite.hpp"
#include "editor/stage/files.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

namespace {

Reply ordered(const nlohmann::ordered_json& v) { return Reply::json_text(json::dump(v)); }

}  // namespace

Reply qvx_preview_info(Args&) { return Reply::value(sp::preview_info()); }

Reply qvx_preview_restart(Args& args) {
  auto dir = args.get<std::string>("dir");
  return ordered(sp::to_json(sp::start_preview(sp::resolve_stage_project_dir(dir))));
}

Reply qvx_runtime_info(Args&) { return Reply::value(deps::runtime_info(deps::machine_env())); }

Reply qvx_project_npm_install(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto root = sp::resolve_stage_project_dir(dir);
  return ordered(deps::to_json(deps::npm_install(root, deps::machine_env())));
}

Reply qvx_project_deps_status(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto root = sp::resolve_stage_project_dir(dir);
  return ordered(deps::to_json(deps::status(root, deps::machine_env())));
}

// Runs on a worker thread, so that qvx_install_cancel can reach the install
// while it runs.
Reply qvx_project_deps_ensure(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto root = sp::resolve_stage_project_dir(dir);
  return ordered(deps::to_json(deps::ensure(root, deps::machine_env())));
}

Reply qvx_project_deps_log(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::string(deps::deps_log(sp::resolve_stage_project_dir(dir)));
}

Reply qvx_install_cancel(Args&) { return Reply::value(sp::install_cancel()); }

}  // namespace tavik::commands::handlers
