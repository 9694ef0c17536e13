// Self-update commands: the update state, the check and install tasks, the
// skipped version and the endpoint override; and the stage player's newest
// release. The work is done by editor/update.
#include <optional>
#include <string>

#include "editor/commands/handlers.hpp"
#include "editor/update/update.hpp"

namespace tavik::commands::handlers {

Reply app_update_state(Args&) { return Reply::value(update::state_view()); }

Reply app_update_check(Args& args) {
  const auto force = args.get<std::optional<bool>>("force");
  return Reply::value(update::check(force.value_or(false)));
}

Reply app_update_install(Args&) { return Reply::value(update::install()); }

Reply app_update_skip(Args& args) {
  const auto version = args.get<std::optional<std::string>>("version");
  return Reply::value(update::skip(version));
}

Reply app_update_set_endpoint(Args& args) {
  const auto endpoint = args.get<std::optional<std::string>>("endpoint");
  return Reply::value(update::set_endpoint(endpoint));
}

Reply qvx_player_latest(Args&) { return Reply::value(update::player_latest()); }

}  // namespace tavik::commands::handlers
