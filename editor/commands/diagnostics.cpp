// Housekeeping of the front end (its log, application information, showing a
// path, the run marker) and the repair checks of the current project (media
// files, relinking, the network self-check).
#include <string>

#include <nlohmann/json.hpp>

#include "editor/commands/handlers.hpp"
#include "editor/diagnostics/checks.hpp"
#include "editor/diagnostics/housekeeping.hpp"
#include "editor/workspace/app_data.hpp"

namespace tavik::commands::handlers {

// All three fields are taken before anything is written, so a missing key fails the call without
// leaving a line in the log. An exception from append_log is not caught here; the dispatcher turns
// it into the error answer.
Reply app_log(Args& args) {
  auto level = args.get<std::string>("level");
  auto target = args.get<std::string>("target");
  auto message = args.get<std::string>("message");
  diagnostics::append_log(level, target, message);
  return Reply::null();
}

Reply app_info(Args& args) { return Reply::value(diagnostics::app_info()); }

Reply reveal_path(Args& args) {
  auto path = args.get<std::string>("path");
  diagnostics::reveal_path(path);
  return Reply::null();
}

Reply run_marker_write(Args& args) {
  // Taken as plain JSON, so text, numbers and arrays are accepted as well as objects.
  auto payload = args.get<nlohmann::json>("payload");
  diagnostics::write_run_marker(payload);
  return Reply::null();
}

Reply run_marker_read(Args& args) { return Reply::value(diagnostics::read_run_marker()); }

Reply run_marker_clear(Args& args) {
  // Keeps the marker and flags an object as cleanly ended; run_marker_take is the command that
  // removes the file.
  lib::mark_clean_exit();
  return Reply::null();
}

Reply run_marker_take(Args& args) { return Reply::value(diagnostics::take_run_marker()); }

Reply check_resources(Args& args) { return Reply::value(diagnostics::check_resources()); }

Reply relink_resource(Args& args) {
  auto id = args.get<std::string>("id");
  auto path = args.get<std::string>("path");
  return Reply::value(diagnostics::relink_resource(id, path));
}

Reply net_selfcheck(Args& args) {
  auto profile_id = args.get<std::string>("profileId");
  // Only the profile id comes from the request; the second argument is left at its empty value.
  return Reply::value(diagnostics::net_selfcheck(profile_id, {}));
}

}  // namespace tavik::commands::handlers
