// The venue document (site.json in the application-data folder): read and
// write it. load_stage and save_stage are the same commands under other names.
#include "editor/commands/handlers.hpp"
#include "editor/workspace/app_data.hpp"

namespace tavik::commands::handlers {

Reply load_site(Args& args) {
  auto text = lib::load_site();
  return text ? Reply::string(*text) : Reply::null();
}

Reply save_site(Args& args) {
  auto payload = args.get<std::string>("payload");
  lib::save_site(payload);
  return Reply::null();
}

Reply load_stage(Args& args) { return load_site(args); }

Reply save_stage(Args& args) { return save_site(args); }

}  // namespace tavik::commands::handlers
