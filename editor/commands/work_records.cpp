// Work records of stage projects (work.json), their covers, the project card
// summary and the recent-works list. The work is done by editor/stage.
#include <nlohmann/json.hpp>

#include "editor/commands/handlers.hpp"
#include "editor/stage/work.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

Reply qvx_work_read(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::value(sp::work_read(dir));
}

Reply qvx_work_write(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto work = args.get<std::string>("work");
  return Reply::value(sp::work_write(dir, work));
}

Reply qvx_work_summary(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::value(sp::work_summary(dir));
}

Reply qvx_work_cover(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::string(sp::work_cover(dir));
}

Reply qvx_work_rename(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto name = args.get<std::string>("name");
  auto sync = args.get<std::optional<bool>>("syncProject");
  return Reply::value(sp::work_rename(dir, name, sync.value_or(false)));
}

Reply qvx_set_work_cover(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto source = args.get<std::optional<std::string>>("source");
  return Reply::string(sp::set_work_cover(dir, source));
}

Reply qvx_recent_export(Args& args) {
  auto list = args.get<std::string>("list");
  sp::recent_export(list);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
