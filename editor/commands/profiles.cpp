// Publish profiles of the current project: list, read, save and delete. The
// revision is not raised.
#include <fmt/format.h>

#include "editor/commands/handlers.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

// Lists, reads, replaces and deletes publish profiles in the library that project_library returns
// for the current project. Reads answer JSON text built by serialize_profile_dto, writes answer
// null. The list is joined by hand in the order the store gives, so no profiles yield "[]" and a
// comma goes before each one but the first.
Reply load_profiles(Args& args) {
  auto pool = lib::project_library();
  std::string out = "[";
  bool first = true;
  for (const auto& p : store::list_profiles(*pool)) {
    if (!first) out += ',';
    first = false;
    out += lib::serialize_profile_dto(p);
  }
  out += ']';
  return Reply::json_text(std::move(out));
}

Reply get_profile(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  auto p = store::get_profile(*pool, id);
  if (!p) throw Error(fmt::format("发布配置不存在: {}", id));
  return Reply::json_text(lib::serialize_profile_dto(*p));
}

// All arguments are read before the library is opened, so a missing key, such as rxPort, ends the
// command with nothing written. An existing id has its profile replaced as a whole, not merged.
Reply save_profile(Args& args) {
  store::PublishProfile p;
  p.id = args.get<std::string>("id");
  p.name = args.get<std::string>("name");
  p.canvas_id = args.get<std::string>("canvasId");
  p.device_id = args.get<std::string>("deviceId");
  p.layout = args.get<std::string>("layout");
  p.universe_ranges = args.get<std::string>("universeRanges");
  p.channel_base = args.get<std::uint32_t>("channelBase");
  p.step_channel_base = args.get<std::uint32_t>("stepChannelBase");
  p.tx_target_ip = args.get<std::string>("txTargetIp");
  p.tx_port = args.get<std::uint32_t>("txPort");
  p.rx_listen_ip = args.get<std::string>("rxListenIp");
  p.rx_port = args.get<std::uint32_t>("rxPort");
  p.topology_mode = args.get<std::string>("topologyMode");
  p.numbering_rule = args.get<std::string>("numberingRule");
  auto pool = lib::project_library();
  store::upsert_profile(*pool, p);
  return Reply::null();
}

// An unknown id also answers null. Rows in publish_versions that name the deleted profile stay.
Reply delete_profile(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  store::delete_profile(*pool, id);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
