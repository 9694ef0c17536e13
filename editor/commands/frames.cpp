// Frame models: the editor's timeline document of a level, stored unread.
// Saving raises the project revision with last writer "editor".
#include "editor/commands/handlers.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

Reply load_frames(Args& args) {
  auto canvas_id = args.get<std::string>("canvasId");
  auto pool = lib::project_library();
  auto payload = store::load_frames(*pool, canvas_id);
  return payload ? Reply::string(*payload) : Reply::null();
}

Reply save_frames(Args& args) {
  auto canvas_id = args.get<std::string>("canvasId");
  auto payload = args.get<std::string>("payload");
  auto pool = lib::project_library();
  store::save_frames(*pool, canvas_id, payload);
  lib::mark_edited(*pool);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
