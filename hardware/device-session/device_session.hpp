#pragma once
// The I/O test connection: one serial I/O device opened from the front end
// and kept as the process's test session, its input changes forwarded as
// "qvx://io-input" events, and the five qvx_io_* commands.
//
// Each command takes the JSON object of its arguments and returns its JSON
// result; a failure is thrown as Error with the text for the front end.
#include "hardware/device-core/runtime.hpp"
#include "hardware/drivers/io/serialctrl_open.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavik::device_session {

// Delivers one named event with its payload to the front end.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// device (any JSON value, required) → {"id", "moduleId", "ok", "port", "status"}
nlohmann::json qvx_io_open(const nlohmann::json& args, EventSink emit);
// () → null
nlohmann::json qvx_io_close(const nlohmann::json& args);
// () → {"open": false} or {"id", "open": true, "status"}
nlohmann::json qvx_io_state(const nlohmann::json& args);
// module (u8), port (u8), on (bool), ttlMs (optional u64) → null
nlohmann::json qvx_io_set(const nlohmann::json& args);
// () → null
nlohmann::json qvx_io_all_off(const nlohmann::json& args);

// The "qvx://io-input" payload of one input change.
nlohmann::json io_input_payload(const runtime::IoInputEvent& e);

// The front-end thread: emits every event of the session channel until it
// closes or the thread falls more than 512 events behind.
void forward_inputs(EventSink emit, runtime::BroadcastReceiver<runtime::IoInputEvent> rx);

}  // namespace tavik::device_session

namespace tavik::io {

// The open devices of a session.
struct DeviceTable {
  std::mutex m;
  std::vector<serialctrl::OpenDevice> devices;
};

// Takes the session out of its slot and stops its devices.
void close_device();

// Writes the line and a line break to standard error.
void driver_log_sink(const std::string& line);

}  // namespace tavik::io

namespace tavik::serialctrl {

// The relay thread: passes each event of an open call's channel on to the
// session channel until either side closes.
void relay_events(runtime::BroadcastReceiver<runtime::IoInputEvent> from,
                  runtime::BroadcastSender<runtime::IoInputEvent> to);

}  // namespace tavik::serialctrl

namespace tavik::driver {

// The status of the table's first device, or null for an empty table.
nlohmann::json status_json(io::DeviceTable& table);

}  // namespace tavik::driver
