// I/O test commands: the serial I/O device of a stage project opened as the
// process's test session (hardware/device-session), its input changes sent
// to the front end as "qvx://io-input" through the event sink.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "editor/commands/handlers.hpp"
#include "editor/events/sink.hpp"
#include "hardware/device-session/device_session.hpp"

namespace tavik::commands::handlers {

Reply qvx_io_open(Args& args) {
  auto device = args.get<nlohmann::json>("device");
  auto emit = [](const std::string& name, const nlohmann::json& payload) { events::emit(name, payload); };
  return Reply::value(device_session::qvx_io_open({{"device", std::move(device)}}, emit));
}

Reply qvx_io_close(Args&) { return Reply::value(device_session::qvx_io_close(nlohmann::json::object())); }

Reply qvx_io_state(Args&) { return Reply::value(device_session::qvx_io_state(nlohmann::json::object())); }

Reply qvx_io_set(Args& args) {
  const auto module = args.get<std::uint8_t>("module");
  const auto port = args.get<std::uint8_t>("port");
  const auto on = args.get<bool>("on");
  const auto ttl = args.get<std::optional<std::uint64_t>>("ttlMs");
  nlohmann::json a = {{"module", module}, {"port", port}, {"on", on}, {"ttlMs", ttl.value_or(0)}};
  return Reply::value(device_session::qvx_io_set(a));
}

Reply qvx_io_all_off(Args&) { return Reply::value(device_session::qvx_io_all_off(nlohmann::json::object())); }

}  // namespace tavik::commands::handlers
