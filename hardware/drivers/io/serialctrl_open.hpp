#pragma once
// Serial I/O devices from a project's device list: which objects are serial
// I/O devices, their configuration, and opening them (port resolution, the
// module-ID exchange, the driver thread).
#include "hardware/device-core/runtime.hpp"
#include "hardware/drivers/io/serial_port.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavik::io {

// One device to open.
struct DeviceEntry {
  std::string id;
  std::string fingerprint;  // "driver|protocol|portMatch|port|module"
  nlohmann::json config;    // the whole device object
};

// The serial I/O devices of the array, in its order; other elements and
// elements without a text `id` are left out.
std::vector<DeviceEntry> device_entries(const nlohmann::json& devices);

struct VelqoIoTransport {
  std::string kind;
  std::string port;
  std::optional<std::string> port_match;
  std::uint32_t baud = 9600;
};

struct VelqoIoConfig {
  std::string id;
  std::string protocol;
  std::vector<std::uint8_t> modules;
  VelqoIoTransport transport;
  nlohmann::json options;
};

// Reads the configuration; an unreadable one is the Protocol error
// "设备配置：{reason}".
IoResult<VelqoIoConfig> read_config(const nlohmann::json& config);

}  // namespace tavik::io

namespace tavik::serialctrl {

// Takes one log line; safe to share between threads.
using LogSink = std::function<void(const std::string&)>;

struct OpenDevice {
  runtime::DeviceWorker worker;
  std::string id;
  std::string fingerprint;
  std::uint8_t module_id = 0;
};

struct OpenResult {
  std::vector<OpenDevice> devices;
  // Sees every input change of the opened devices; closes when the last of
  // their driver threads has ended.
  runtime::BroadcastReceiver<runtime::IoInputEvent> events;
};

// Opens each entry in order. A device that fails is logged and left out; the
// call itself never fails.
OpenResult open_devices(const std::vector<io::DeviceEntry>& entries, const LogSink& log);

// The key under which a device's port counts as taken within one call.
std::string port_key(const nlohmann::json& device, const std::string& fingerprint);

// The port to open: the first candidate whose name, description or VID:PID
// (lower-cased) contains the trimmed, lower-cased portMatch; else `port`.
std::string resolve_port(const std::string& port, const std::optional<std::string>& port_match,
                         const std::function<std::vector<driver::PortCandidate>()>& list);

// The kind of a refused open from the system's text: NoPermission, PortBusy
// or OpenFailed, carrying "{name}: {text}".
io::IoError classify_open_failure(const std::string& name, const std::string& text);

}  // namespace tavik::serialctrl
