#pragma once
// The serial ports of the machine as the front end lists them: {port, name,
// deviceId, vid, pid} per port, sorted by port.
#include <nlohmann/json.hpp>
#include <vector>

#include "hardware/drivers/io/serial_port.hpp"

namespace tavik::commands {

// `deviceId` is the USB "VID:PID" pair (empty for other ports); `vid` and
// `pid` its two halves.
nlohmann::ordered_json serial_port_list(std::vector<driver::PortCandidate> ports);

}  // namespace tavik::commands
