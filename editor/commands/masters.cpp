// Level text synchronisation: compile the changed master files into the
// current project's database, then write every level back into master files.
#include "editor/commands/handlers.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"

namespace tavik::commands::handlers {

namespace {
cmd::MdSyncDto sync_current_project() {
  // The default project (editor.db in the working folder) is no engine
  // project: its folder is wherever the editor was started, and no master
  // text belongs there.
  if (lib::current_project().path == lib::kDefaultProjectPath) throw Error("没有当前工程");
  const auto dir = lib::require_current_project_dir();
  auto pool = lib::project_library();
  return cmd::sync_masters(dir, *pool);
}
}  // namespace

Reply save_to_md(Args& args) { return Reply::json_text(cmd::md_sync_json(sync_current_project())); }

Reply sync_md_now(Args& args) { return Reply::string(cmd::md_sync_text(sync_current_project())); }

}  // namespace tavik::commands::handlers
