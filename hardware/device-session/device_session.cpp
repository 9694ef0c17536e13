/*
 * Keeps at most one device session in a process-wide slot and runs the front-end commands against
 * it. Opening closes the previous session, opens the device and starts two detached threads: an
 * input change passes from the driver's channel through the relay to the session channel, and from
 * there through the forwarder to the front-end sink. The set, all-off and state commands lock the
 * slot first and the device table second, and that order must be kept. Closing stops the drivers;
 * once the relay's sender and the session's own are both gone, the session channel closes and the
 * forwarder ends.
 */
#include "hardware/device-session/device_session.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace tavik {

namespace {

using runtime::BroadcastReceiver;
using runtime::BroadcastSender;
using runtime::IoInputEvent;

struct IoTestSession {
  std::string id;
  std::shared_ptr<io::DeviceTable> devices;
  // A second sender of the session channel beside the relay's, so the channel stays open until the
  // session is dropped, even if the relay has already ended.
  BroadcastSender<IoInputEvent> events;
};

// `m` guards `session`. A command holds it until the driver has replied, so a close cannot take
// the devices away in the middle of a request.
struct SessionSlot {
  std::mutex m;
  std::optional<IoTestSession> session;
};

// The process-wide slot of the I/O test session (never destroyed, so no
// driver thread is stopped during process exit).
SessionSlot& test_session() {
  static SessionSlot* slot = new SessionSlot;
  return *slot;
}

// ------------------------------------------------------- argument reading

[[noreturn]] void arg_error(const char* cmd, const char* key, const std::string& reason) {
  throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason));
}

// A non-object and a missing key both give null, so `required` reports either as a missing key.
// The result points into `args` and must not outlive it.
const nlohmann::json* arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <class T>
T convert(const char* cmd, const char* key, const nlohmann::json& v) {
  // A JSON target is passed through unread, which is why `device` accepts a string or null as well
  // as an object.
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else {
    try {
      return json::from_value<T>(v);
    } catch (const json::ReadError& e) {
      arg_error(cmd, key, e.bare());
    }
  }
}

template <class T>
T required(const nlohmann::json& args, const char* cmd, const char* key) {
  const auto* v = arg(args, key);
  if (!v) arg_error(cmd, key, fmt::format("command {} missing required key {}", cmd, key));
  return convert<T>(cmd, key, *v);
}

// A missing key and an explicit null both mean no value, but a value of the wrong type still
// throws: ttlMs -1 is an error, not "no limit".
template <class T>
std::optional<T> optional(const nlohmann::json& args, const char* cmd, const char* key) {
  const auto* v = arg(args, key);
  if (!v || v->is_null()) return std::nullopt;
  return convert<T>(cmd, key, *v);
}

// --------------------------------------------------------------- helpers

std::string text_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Starts a plain thread that nothing joins.
void start_detached(const char* name, std::function<void()> body) {
  try {
    sys::Thread t(name, sys::kDefaultStack, std::move(body));
    t.detach();
  } catch (const std::exception&) {
    // A thread that cannot be started is not reported.
  }
}

}  // namespace

// ----------------------------------------------------------- io / driver

namespace io {

void driver_log_sink(const std::string& line) { log::err(line); }

// The session is moved out under the slot lock and stopped after it is released, because stopping
// a busy driver can take over a second. A second caller meanwhile finds the slot empty and
// returns.
void close_device() {
  std::unique_ptr<IoTestSession> session;
  {
    std::lock_guard lk(test_session().m);
    if (!test_session().session) return;
    session = std::make_unique<IoTestSession>(std::move(*test_session().session));
    // Moving from the value leaves the optional engaged, so without this reset the slot would
    // still count as open, with a null table.
    test_session().session.reset();
  }
  {
    std::lock_guard lk(session->devices->m);
    // A driver switches its recorded outputs off when it handles Stop. Waiting for its thread here
    // normally frees the port before a following open tries it.
    for (auto& d : session->devices->devices) runtime::stop_worker(d.worker);
    session->devices->devices.clear();
  }
  session.reset();  // its id, its share of the table and its event sender
}

}  // namespace io

namespace driver {

nlohmann::json status_json(io::DeviceTable& table) {
  std::shared_ptr<runtime::SharedStatus> status;
  {
    std::lock_guard lk(table.m);
    if (table.devices.empty()) return nullptr;
    // Only the pointer is taken under the table lock; the status is copied later under its own
    // lock, so the two are not held together.
    status = table.devices.front().worker.status();
  }
  if (!status) return runtime::status_json(runtime::IoStatus{});
  return runtime::status_json(status->copy());
}

}  // namespace driver

namespace serialctrl {

void relay_events(BroadcastReceiver<IoInputEvent> from, BroadcastSender<IoInputEvent> to) {
  for (;;) {
    auto r = from.recv();
    if (!r.value) return;  // closed, or fell behind
    if (!to.send(std::move(*r.value))) return;
  }
}

}  // namespace serialctrl

// --------------------------------------------------------------- session

namespace device_session {

// An event with key "1.in3" and level true becomes channel "1.in3", phase "down" and value 1. The
// fingerprint is not passed on.
nlohmann::json io_input_payload(const IoInputEvent& e) {
  nlohmann::json p = nlohmann::json::object();
  p["capability"] = "edge";
  p["channel"] = e.key;
  p["device"] = e.device;
  p["phase"] = e.level ? "down" : "up";
  p["t"] = e.t_ms;
  p["value"] = e.level ? 1 : 0;
  return p;
}

void forward_inputs(EventSink emit, BroadcastReceiver<IoInputEvent> rx) {
  for (;;) {
    auto r = rx.recv();
    if (!r.value) return;  // closed, or fell more than 512 events behind
    try {
      // With an empty sink the events are still received and discarded, so the thread lives until
      // the channel closes.
      if (emit) emit("qvx://io-input", io_input_payload(*r.value));
    } catch (...) {
      // A failed emit is ignored.
    }
  }
}

nlohmann::json qvx_io_open(const nlohmann::json& args, EventSink emit) {
  // Read before anything is closed, so a call without `device` throws and leaves the current
  // session running.
  const auto device = required<nlohmann::json>(args, "qvx_io_open", "device");
  // The old session must release its port first, or opening the same port again would compete with
  // its driver.
  io::close_device();

  std::string id = device.is_object() && device.contains("id") && device["id"].is_string()
                       ? device["id"].get<std::string>()
                       : std::string("dev-1");
  // Used only for the result; the device is opened from its entries.
  std::string port = device.is_object() && device.contains("transport") ? text_at(device["transport"], "port") : "";

  auto entries = io::device_entries(nlohmann::json::array({device}));
  auto opened = serialctrl::open_devices(entries, io::driver_log_sink);
  auto table = std::make_shared<io::DeviceTable>();
  table->devices = std::move(opened.devices);

  // The receiver exists before the relay starts, so events passed on before the forwarder runs
  // wait in the channel, up to 512 of them.
  auto [session_tx, forward_rx] = runtime::broadcast<IoInputEvent>(512);
  {
    // std::function needs a copyable callable, so the channel ends travel in shared holders and
    // are moved out once the thread runs.
    auto from = std::make_shared<BroadcastReceiver<IoInputEvent>>(std::move(opened.events));
    auto to = std::make_shared<BroadcastSender<IoInputEvent>>(session_tx);
    start_detached("io-relay", [from, to] {
      auto tx = std::move(*to);
      serialctrl::relay_events(std::move(*from), std::move(tx));
    });
  }
  {
    auto rx = std::make_shared<BroadcastReceiver<IoInputEvent>>(std::move(forward_rx));
    start_detached("io-input", [rx, emit = std::move(emit)]() mutable {
      // Moved into a local so that the sink is released when the thread ends.
      auto sink = std::move(emit);
      forward_inputs(std::move(sink), std::move(*rx));
    });
  }

  nlohmann::json module_id = nullptr;
  {
    std::lock_guard lk(table->m);
    if (!table->devices.empty()) module_id = table->devices.front().module_id;
  }
  nlohmann::json status = driver::status_json(*table);
  // A device that did not open, or did not give its module id, is a failed
  // connection test.
  const bool ok = !module_id.is_null();

  {
    std::optional<IoTestSession> old;
    {
      std::lock_guard lk(test_session().m);
      old.swap(test_session().session);
      // Stored even when nothing opened: the state command then reports an open session with a
      // null status, and a set fails with an unknown device.
      test_session().session = IoTestSession{id, table, std::move(session_tx)};
    }
    // `old` is normally empty (closed above); it is dropped outside the lock.
  }

  nlohmann::json result = nlohmann::json::object();
  result["id"] = id;
  result["moduleId"] = module_id;
  result["ok"] = ok;
  result["port"] = port;
  result["status"] = status;
  return result;
}

nlohmann::json qvx_io_close(const nlohmann::json&) {
  io::close_device();
  return nullptr;
}

nlohmann::json qvx_io_state(const nlohmann::json&) {
  std::lock_guard lk(test_session().m);
  const auto& s = test_session().session;
  if (!s) return nlohmann::json{{"open", false}};
  nlohmann::json result = nlohmann::json::object();
  result["id"] = s->id;
  result["open"] = true;
  // Still under the slot lock, so a concurrent close cannot move the session away while its table
  // is read.
  result["status"] = driver::status_json(*s->devices);
  return result;
}

namespace {
[[noreturn]] void fail(const io::IoError& e) { throw e.to_error(); }
constexpr const char* kNoSession = "没有打开的设备，请先点「连接测试」";
}  // namespace

nlohmann::json qvx_io_set(const nlohmann::json& args) {
  const char* cmd = "qvx_io_set";
  // Arguments are read before the slot is locked, so a malformed one is reported even when no
  // session is open.
  const auto module = required<std::uint8_t>(args, cmd, "module");
  const auto port = required<std::uint8_t>(args, cmd, "port");
  const auto on = required<bool>(args, cmd, "on");
  const auto ttl = optional<std::uint64_t>(args, cmd, "ttlMs");

  std::lock_guard slot_lock(test_session().m);
  auto& s = test_session().session;
  if (!s) throw Error(kNoSession);
  if (port < 1 || port > 32) throw Error(fmt::format("端口超出 1..32：{}.out{}", module, port));
  std::lock_guard table_lock(s->devices->m);
  auto& devices = s->devices->devices;
  // The table is empty after a failed open, so the search finds nothing and the error names the
  // session's id.
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == s->id; });
  if (it == devices.end()) fail(io::IoError(io::IoErrorKind::NoSuchDevice, s->id));
  // Blocks for up to 800 ms with both locks held, so other commands wait meanwhile. A missing
  // ttlMs is sent as 0, meaning no time limit.
  if (auto r = runtime::request_set(it->worker, module, port, on, ttl.value_or(0)); !r) fail(r.error());
  return nullptr;
}

nlohmann::json qvx_io_all_off(const nlohmann::json&) {
  std::lock_guard slot_lock(test_session().m);
  auto& s = test_session().session;
  if (!s) throw Error(kNoSession);
  std::lock_guard table_lock(s->devices->m);
  // An empty table sends nothing, and the command still returns null.
  for (auto& d : s->devices->devices)
    if (auto r = runtime::request_all_off(d.worker); !r) fail(r.error());
  return nullptr;
}

}  // namespace device_session
}  // namespace tavik
