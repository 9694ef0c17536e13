// Engine projects: creating and opening one (it becomes the current project),
// the folder for new projects, the project list, adoption, forgetting an
// index entry and refreshing a project's level skill.
#include <optional>
#include <string>

#include <fmt/format.h>

#include <functional>

#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/app/cmd/stop.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/projects.hpp"

namespace tavik::commands::handlers {

Reply new_project(Args& args) {
  lib::NewProjectArgs a;
  a.dir = args.get<std::optional<std::string>>("dir");
  a.name = args.get<std::string>("name");
  a.grid_w = args.get<std::optional<std::uint32_t>>("gridW");
  a.grid_h = args.get<std::optional<std::uint32_t>>("gridH");
  a.kind = args.get<std::optional<std::string>>("kind");
  a.layout = args.get<std::optional<std::string>>("layout");
  a.device_id = args.get<std::optional<std::string>>("deviceId");
  return Reply::json_text(lib::serialize_project_info(lib::new_project(a)));
}

Reply open_project(Args& args) {
  auto path = args.get<std::string>("path");
  return Reply::json_text(lib::serialize_project_info(lib::open_project(path)));
}

Reply project_root_dir(Args& args) {
  return Reply::string(text::to_valid_utf8_lossy(lib::project_root_dir().native()));
}

Reply list_projects(Args& args) { return Reply::json_text(lib::project_entries_json(lib::list_projects())); }

Reply sync_project_skill(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto force = args.get<std::optional<bool>>("force");
  return Reply::json_text(lib::skill_sync_json(lib::sync_project_skill(dir, force.value_or(false))));
}

// A stop signal stops an adoption at its next step before its database is
// opened: the backup it began is removed, and it answers that it stopped.
// Once the backup is in place and the database opened it goes on to its
// end.
Reply adopt_project(Args& args) {
  auto dir = args.get<std::string>("dir");
  cmd::StopGate gate("接入被中断：收到停止信号", nullptr);
  project::AdoptStops stops;
  stops.check = [&gate] { gate.check(); };
  stops.asked = [] { return cmd::stop_asked(); };
  stops.commit = [&gate](const std::function<void()>& step) { gate.commit(step); };
  try {
    return Reply::json_text(project::adopt_outcome_json(lib::adopt_project(dir, stops)));
  } catch (const Error& e) {
    if (!cmd::stop_asked() || e.message() != "接入被中断：收到停止信号") throw;
    throw Error(fmt::format("接入被中断：收到停止信号，没有接入 {}；这次开始写的备份已删掉，工程库没有改动",
                            std::string(text::trim(dir))));
  }
}

Reply forget_project(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::boolean(lib::forget_project(dir));
}

}  // namespace tavik::commands::handlers
