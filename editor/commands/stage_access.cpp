// The code panel of a stage project: read and write one file, the change
// stamp and the project check. The work is done by editor/stage.
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/stage/code_files.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/lint.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

Reply qvx_file_read(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto rel = args.get<std::string>("rel");
  return Reply::json_text(json::dump(sp::to_json(sp::read_code_file(dir, rel))));
}

Reply qvx_file_write(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto rel = args.get<std::string>("rel");
  auto text = args.get<std::string>("text");
  sp::write_code_file(dir, rel, text);
  return Reply::null();
}

Reply qvx_project_stamp(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::json_text(json::dump(sp::to_json(sp::project_stamp(dir))));
}

Reply qvx_validate(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto deep = args.get<std::optional<bool>>("deep");
  // A folder that is not there fails the command, as in every stage command;
  // the check itself would answer it as a failed row.
  sp::resolve_stage_project_dir(dir);
  return Reply::json_text(json::dump(sp::to_json(sp::lint_project(dir, deep.value_or(false)))));
}

}  // namespace tavik::commands::handlers
