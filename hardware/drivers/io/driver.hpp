#pragma once
// The driver thread of one serial I/O device: it alone owns the port, takes
// commands from its mailbox, reads the port in short slices, turns input
// reports into input changes on a broadcast channel and publishes a status
// snapshot for the host.
#include "hardware/device-core/runtime.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavik::driver {

using io::IoError;
using io::IoResult;

// The byte transport of one device.
class SerialTransport {
public:
  virtual ~SerialTransport() = default;
  // Writes every byte; "读写失败：{}" on failure.
  virtual IoResult<> write_all(std::span<const std::uint8_t> bytes) = 0;
  // One read of at most `capacity` bytes waiting at most `timeout_ms` (0 is
  // taken as 1); a time-out gives 0 bytes.
  virtual IoResult<std::size_t> read_timeout(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) = 0;
  // Discards what waits in both directions; failures are ignored.
  virtual void clear_buffers() = 0;
};

// One input report before change filtering.
struct InputReading {
  std::uint64_t t_ms = 0;
  std::uint8_t module = 1;
  std::uint8_t port = 0;
  bool level = false;  // true = active
  bool operator==(const InputReading&) const = default;
};

using Clock = std::chrono::steady_clock;

// The state of one device, owned by its driver thread.
struct SerialCtrlDriver {
  std::vector<std::uint8_t> frame_buffer;
  std::deque<InputReading> pending;
  std::uint8_t module_id = 0;
  std::optional<std::string> last_error;
  std::array<std::optional<Clock::time_point>, 32> pulse_deadlines{};
  std::array<bool, 32> inputs{};
  std::array<bool, 32> outputs{};
  std::unique_ptr<SerialTransport> transport;
  std::uint64_t last_event_ms = 0;
};

struct DriverContext {
  runtime::CommandReceiver commands;
  SerialCtrlDriver driver;
  std::string device_id;
  std::string fingerprint;
  runtime::BroadcastSender<runtime::IoInputEvent> events;
  std::shared_ptr<runtime::SharedStatus> status;
};

// The thread body; returns after handling a Stop.
void run(DriverContext ctx);

// Sends one output command and records it; nothing changes on failure.
IoResult<> set_output(SerialCtrlDriver& d, std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms);
// Switches off every output recorded on (ports 1..32 rising). An output whose
// write failed stays recorded on, since the module still holds it. The error
// is that of the last failed write.
IoResult<> all_off(SerialCtrlDriver& d);
runtime::IoStatus snapshot(const SerialCtrlDriver& d);
// The pending readings, then the input reports of this module in `received`.
std::vector<InputReading> drain_inputs(SerialCtrlDriver& d, std::span<const std::uint8_t> received);

// Whole milliseconds since 1970 by the system clock; 0 at or before 1970.
std::uint64_t now_ms();

}  // namespace tavik::driver
