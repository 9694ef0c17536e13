// Published versions of a stage project: list, make current, delete. Version
// names are plain folder names inside `publish` (checked by editor/publish).
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/publish/stage_versions.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

Reply qvx_publish_versions(Args& args) {
  auto dir = args.get<std::string>("dir");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : sp::publish_versions(dir)) list.push_back(sp::to_json(v));
  return Reply::json_text(json::dump(list));
}

Reply qvx_publish_rollback(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto version = args.get<std::string>("version");
  sp::publish_rollback(dir, version);
  return Reply::null();
}

Reply qvx_publish_delete(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto version = args.get<std::string>("version");
  sp::publish_delete(dir, version);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
