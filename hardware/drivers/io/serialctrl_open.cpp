/*
 * Turns a JSON device list into running serial drivers. device_entries picks the serial entries
 * and gives each a fingerprint; open_devices then takes them in order, reads the configuration,
 * finds and opens the port, asks for the module ID and starts a worker thread. A failed step is
 * logged and skips that entry, so one bad device does not keep the others from opening. The
 * drivers send into one shared event channel, whose receiver is returned together with the
 * devices.
 */
#include "hardware/drivers/io/serialctrl_open.hpp"

#include "hardware/drivers/io/driver.hpp"
#include "hardware/drivers/io/serialctrl.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <chrono>

// Ties JSON keys to struct members, for example "portMatch" to port_match. The specialization has
// to be declared before read_config uses from_value.
template <>
struct tavik::json::Schema<tavik::io::VelqoIoTransport> {
  using T = tavik::io::VelqoIoTransport;
  static constexpr const char* name = "struct VelqoIoTransport";
  static auto fields() {
    return json::fields(json::req("kind", &T::kind), json::def("port", &T::port),
                        json::opt("portMatch", &T::port_match), json::def("baud", &T::baud));
  }
};

template <>
struct tavik::json::Schema<tavik::io::VelqoIoConfig> {
  using T = tavik::io::VelqoIoConfig;
  static constexpr const char* name = "struct VelqoIoConfig";
  static auto fields() {
    return json::fields(json::req("id", &T::id), json::def("protocol", &T::protocol),
                        json::def("modules", &T::modules), json::req("transport", &T::transport),
                        json::def("options", &T::options));
  }
};

namespace tavik::io {

namespace {

using text::ascii_lower;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A string of nothing but blanks gives an empty one, which the callers use to test for a blank
// setting.
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Gives null both for a missing key and for a value that is not an object, so callers can probe
// any JSON without exceptions. The pointer refers into obj and must not outlive it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts as missing.
std::string text_or(const nlohmann::json& obj, const char* key, const std::string& fallback) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Only the value is lowered, so the names must be given in lower case.
bool text_is(const nlohmann::json* v, std::initializer_list<const char*> names) {
  if (!v || !v->is_string()) return false;
  const std::string s = ascii_lower(v->get<std::string>());
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// Entries without a text id are left out, and a value that is not an array gives an empty list.
std::vector<DeviceEntry> device_entries(const nlohmann::json& devices) {
  std::vector<DeviceEntry> out;
  if (!devices.is_array()) return out;
  for (const auto& el : devices) {
    const auto* id = member(el, "id");
    if (!id || !id->is_string()) continue;
    const auto* protocol = member(el, "protocol");
    const auto* transport = member(el, "transport");
    const nlohmann::json* kind = transport ? member(*transport, "kind") : nullptr;
    // A text protocol decides alone. Driver and transport kind are consulted only when there is
    // none, so an entry with another protocol is skipped even if its driver says "serial".
    bool serial = protocol && protocol->is_string()
                      ? text_is(protocol, {"serialctrl", "serial"})
                      : text_is(member(el, "driver"), {"velqo-io", "serial"}) || text_is(kind, {"serial"});
    if (!serial) continue;
    unsigned module = 1;
    if (const auto* mods = member(el, "modules"); mods && mods->is_array() && !mods->empty()) {
      const auto& first = (*mods)[0];
      // Non-negative numbers may be stored as signed or unsigned, so both are accepted. A negative
      // or non-integer first element leaves module at 1; larger numbers keep their low 8 bits, so
      // 257 gives 1.
      if (first.is_number_unsigned() || (first.is_number_integer() && first.get<std::int64_t>() >= 0))
        module = static_cast<unsigned>(first.get<std::uint64_t>() & 0xFF);
    }
    const std::string port_match = transport ? text_or(*transport, "portMatch", "") : "";
    const std::string port = transport ? text_or(*transport, "port", "") : "";
    // Missing fields enter with their defaults, so leaving one out or writing the default gives
    // the same text, such as "velqo-io|SerialCtrl||/dev/x|1".
    std::string fingerprint = fmt::format("{}|{}|{}|{}|{}", text_or(el, "driver", "velqo-io"),
                                          text_or(el, "protocol", "SerialCtrl"), port_match, port, module);
    out.push_back(DeviceEntry{id->get<std::string>(), std::move(fingerprint), el});
  }
  return out;
}

// Turns the reader's exception into an error value, so open_devices can log it and go on.
IoResult<VelqoIoConfig> read_config(const nlohmann::json& config) {
  try {
    return json::from_value<VelqoIoConfig>(config);
  } catch (const json::ReadError& e) {
    return IoError(IoErrorKind::Protocol, "设备配置：" + e.bare());
  }
}

}  // namespace tavik::io

namespace tavik::serialctrl {

using io::IoError;
using io::IoErrorKind;

// Tells whether two entries mean the same line, judged by the configuration before any port is
// looked up: a non-empty portMatch first, then the port, then the fingerprint. The prefixes keep
// the kinds from colliding.
std::string port_key(const nlohmann::json& device, const std::string& fingerprint) {
  const nlohmann::json* transport = io::member(device, "transport");
  if (transport) {
    const auto* match = io::member(*transport, "portMatch");
    if (match && match->is_string() && !match->get<std::string>().empty())
      return "match:" + match->get<std::string>();
  }
  std::string key = transport ? io::text_or(*transport, "port", "") : "";
  if (key.empty()) key = "fp:" + fingerprint;
  return key;
}

// The first listed port whose name, description or ID pair contains the keyword wins, ignoring
// case; " 1a86 " finds "1A86:7523". Without a match the configured port is returned, which may be
// empty. The ports are listed only when there is a keyword.
std::string resolve_port(const std::string& port, const std::optional<std::string>& port_match,
                         const std::function<std::vector<driver::PortCandidate>()>& list) {
  if (!port_match) return port;
  const std::string keyword = io::ascii_lower(io::trim(*port_match));
  if (keyword.empty()) return port;
  for (const auto& c : list()) {
    if (io::ascii_lower(c.name).find(keyword) != std::string::npos ||
        io::ascii_lower(c.description).find(keyword) != std::string::npos ||
        io::ascii_lower(c.vid_pid).find(keyword) != std::string::npos)
      return c.name;
  }
  return port;
}

// Sorts a failure by its message text, since the open reports nothing else. Permission is tested
// first, and text that fits no group, such as a missing file, becomes OpenFailed.
IoError classify_open_failure(const std::string& name, const std::string& text) {
  const std::string lower = io::ascii_lower(text);
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  const std::string detail = name + ": " + text;
  if (has("permission denied") || has("access is denied")) return IoError(IoErrorKind::NoPermission, detail);
  if (has("busy") || has("in use") || has("cannot open") || has("另一个程序"))
    return IoError(IoErrorKind::PortBusy, detail);
  return IoError(IoErrorKind::OpenFailed, detail);
}

namespace {

// Waits up to 500 ms for the module-ID reply. Input reports seen meanwhile
// are queued for the driver.
io::IoResult<std::uint8_t> await_module_id(driver::SerialTransport& port, std::vector<std::uint8_t>& buffer,
                                       std::deque<driver::InputReading>& pending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return IoError(IoErrorKind::NoModuleId);
    // Short reads bring the loop back to the deadline check, so a silent module delays the result
    // by little more than the 500 ms.
    auto n = port.read_timeout(buf.data(), buf.size(), 20);
    if (!n) return n.error();
    if (n.value() == 0) continue;
    std::optional<std::uint8_t> id;
    // The whole chunk is worked through before the ID is returned, so input reports that follow
    // the reply in the same read are queued too. Bytes of an unfinished frame stay in buffer.
    for (const auto& frame : parse_frames(buffer, std::span(buf.data(), n.value()))) {
      if (const auto* m = std::get_if<ModuleIdFrame>(&frame)) {
        id = m->module_id;
      } else {
        const auto& in = std::get<InputFrame>(frame);
        // Recorded under module 1 without comparing the frame's module byte, because the ID may
        // not be known yet.
        pending.push_back(driver::InputReading{driver::now_ms(), 1, in.port, in.active});
      }
    }
    if (id) {
      // A module that answers 0 has no id: output commands could not be sent.
      if (*id == 0) return IoError(IoErrorKind::NoModuleId);
      return *id;
    }
  }
}

}  // namespace

OpenResult open_devices(const std::vector<io::DeviceEntry>& entries, const LogSink& log) {
  auto [events_tx, events_rx] = runtime::broadcast<runtime::IoInputEvent>(512);
  // Holds the keys of devices that did open. After a failed entry, a later one with the same key
  // still gets its try.
  std::vector<std::string> opened_keys;
  OpenResult result;

  for (const auto& entry : entries) {
    const std::string& id = entry.id;
    const std::string key = port_key(entry.config, entry.fingerprint);
    if (std::find(opened_keys.begin(), opened_keys.end(), key) != opened_keys.end()) {
      log(fmt::format("[device] {} 与已开设备同口（{}），跳过", id, key));
      continue;
    }
    auto config_invalid = [&](const IoError& e) { log(fmt::format("[device] {} 配置无效：{}", id, e.display())); };

    auto cfg = io::read_config(entry.config);
    if (!cfg) {
      config_invalid(cfg.error());
      continue;
    }
    const auto& config = cfg.value();
    // A blank protocol means SerialCtrl.
    std::string protocol = io::trim(config.protocol).empty() ? std::string("SerialCtrl") : config.protocol;
    const std::string proto_lower = io::ascii_lower(protocol);
    if (proto_lower != "serialctrl" && proto_lower != "serial") {
      config_invalid(IoError(IoErrorKind::Unsupported, "第一批只支持 SerialCtrl，收到 " + config.protocol));
      continue;
    }
    const auto& t = config.transport;
    if (io::trim(t.port).empty() && io::trim(t.port_match.value_or("")).empty()) {
      config_invalid(IoError(IoErrorKind::OpenFailed, "串口和匹配关键词至少填一个"));
      continue;
    }

    const std::string name = resolve_port(t.port, t.port_match, [] { return driver::list_ports(); });
    auto open_failed = [&](const IoError& e) { log(fmt::format("[device] {} 打开 {} 失败：{}", id, name, e.display())); };
    // Still needed after the check above: with a keyword alone and no matching port, the name
    // comes back empty.
    if (io::trim(name).empty()) {
      open_failed(IoError(IoErrorKind::OpenFailed, "串口名为空"));
      continue;
    }
    // One flag shared by the port and its worker, so that setting it also ends a write blocked on
    // a full line.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto opened = driver::SerialPort::open(name, t.baud, cancel);
    if (!opened.port) {
      open_failed(classify_open_failure(name, opened.error));
      continue;
    }
    (void)opened.port->raise_control_lines();

    auto id_failed = [&](const IoError& e) { log(fmt::format("[device] {} 读模块 ID 失败：{}", id, e.display())); };
    // Leaving the iteration from here on destroys the port object, which closes the line and gives
    // up the lock.
    if (auto w = opened.port->write_all(MODULE_ID_QUERY); !w) {
      id_failed(w.error());
      continue;
    }
    std::vector<std::uint8_t> buffer;
    std::deque<driver::InputReading> pending;
    auto module_id = await_module_id(*opened.port, buffer, pending);
    if (!module_id) {
      id_failed(module_id.error());
      continue;
    }

    driver::SerialCtrlDriver drv;
    // The driver inherits the leftover bytes, so a frame half received during the ID query is
    // completed by its next read.
    drv.frame_buffer = std::move(buffer);
    drv.pending = std::move(pending);
    drv.module_id = module_id.value();
    drv.transport = std::move(opened.port);
    auto status = std::make_shared<runtime::SharedStatus>();
    // Filled before the worker starts, while no other thread can see it, so the first status read
    // already shows the device. It must also come before drv is moved away below.
    status->status = driver::snapshot(drv);
    auto [cmd_tx, cmd_rx] = runtime::mailbox<runtime::IoCommand>();
    auto ctx = std::make_shared<driver::DriverContext>(driver::DriverContext{
        std::move(cmd_rx), std::move(drv), entry.id, entry.fingerprint, events_tx, status});
    // The context sits behind a shared_ptr so that the lambda can be copied; run() moves its
    // contents out, so it can be called once.
    runtime::DeviceWorker worker(std::move(cmd_tx), status, cancel, [ctx] { driver::run(std::move(*ctx)); });
    log(fmt::format("[device] {} 已连接 {}，模块 ID 0x{:02X}", id, name, module_id.value()));

    opened_keys.push_back(key);
    result.devices.push_back(OpenDevice{std::move(worker), entry.id, entry.fingerprint, module_id.value()});
  }
  // The local sender ends with this function, leaving the drivers' copies to feed the receiver.
  result.events = std::move(events_rx);
  return result;
}

}  // namespace tavik::serialctrl
