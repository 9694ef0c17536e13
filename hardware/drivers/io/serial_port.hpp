#pragma once
// Serial ports on Linux: the termios transport of a device and the listing of
// the ports present (from /sys/class/tty and the udev database).
#include "hardware/device-core/runtime.hpp"
#include "hardware/drivers/io/driver.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavik::driver {

// A port present on the machine.
struct PortCandidate {
  std::string name;         // the path to open, such as /dev/ttyUSB0
  std::string description;  // USB: product, else manufacturer, else name; others: name
  std::string vid_pid;      // USB: "1A86:7523"; others: ":"
  bool operator==(const PortCandidate&) const = default;
};

// The ports present, sorted by name; empty when the listing fails.
std::vector<PortCandidate> list_ports();
// The same over another sysfs root and udev data folder (tests).
std::vector<PortCandidate> list_ports_in(const std::filesystem::path& sysfs_root,
                                         const std::filesystem::path& udev_data_dir);

// An open serial line in raw mode (8 data bits, no parity, one stop bit, no
// flow control), held exclusively: a second open of the same port fails as
// busy, also for root.
class SerialPort final : public SerialTransport {
public:
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  IoResult<> write_all(std::span<const std::uint8_t> bytes) override;
  IoResult<std::size_t> read_timeout(std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) override;
  // Lets the written bytes go out (bounded), then discards both directions.
  void clear_buffers() override;
  // Raises data-terminal-ready, then request-to-send; false when either fails.
  bool raise_control_lines();

  struct Opened {
    std::unique_ptr<SerialPort> port;
    std::string error;  // the system's text when the open failed
  };
  // Opens `name` at `baud`. `cancel`, once set, makes blocked writes fail at once.
  static Opened open(const std::string& name, std::uint32_t baud, runtime::CancelFlag cancel);

private:
  SerialPort(int fd, runtime::CancelFlag cancel) : fd_(fd), cancel_(std::move(cancel)) {}
  bool cancelled() const { return cancel_ && cancel_->load(); }
  int fd_;
  runtime::CancelFlag cancel_;
};

}  // namespace tavik::driver
