// The edit lock: the editor takes it when the user starts editing, releases
// it after saving and keeps it alive with a heartbeat. The owner id is the
// one qvx compile also uses for the editor ("editor:{computer}:{pid}"), and
// the store refuses to take a live lock of another owner.
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

Reply set_editor_lock(Args& args) {
  auto on = args.get<bool>("on");
  auto pool = lib::project_library();
  store::set_editor_lock(*pool, cmd::editor_lock_owner(), on);
  std::uint64_t revision = 0;
  try {
    revision = store::bump_revision(*pool, lib::kEditorWriter);
  } catch (const std::exception&) {
    // The lock is written; the reply then carries revision 0.
  }
  json::Writer w;
  Record(w).boolean("ok", true).u64("revision", revision).end();
  return Reply::json_text(w.take());
}

Reply touch_editor_lock(Args& args) {
  auto pool = lib::project_library();
  return Reply::boolean(store::touch_editor_lock(*pool, cmd::editor_lock_owner()));
}

}  // namespace tavik::commands::handlers
