#pragma once
// The host side of a device driver thread: the commands it takes, the status
// it publishes, the input changes it reports, and the worker handle through
// which the host sends commands, waits for replies and stops the thread.
#include "common/sys.hpp"
#include "hardware/device-core/channel.hpp"
#include "hardware/device-core/io_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tavik::runtime {

using io::IoError;
using io::IoResult;

enum class IoState { Offline, Online, Degraded, Failed };

// "offline", "online", "degraded", "failed"
const char* io_state_text(IoState s);

// A snapshot of one device for the host.
struct IoStatus {
  IoState state = IoState::Offline;
  std::optional<std::uint8_t> module_id;
  std::array<bool, 32> inputs{};
  std::array<bool, 32> outputs{};
  std::optional<std::string> last_error;
  std::uint64_t last_event_ms = 0;
};

// {"inputs", "lastError", "lastEventMs", "moduleId", "outputs", "state"}
nlohmann::json status_json(const IoStatus& s);

// The status a driver thread shares with its host, replaced whole.
struct SharedStatus {
  std::mutex m;
  IoStatus status;
  IoStatus copy() {
    std::lock_guard lk(m);
    return status;
  }
};

// One input change of a device.
struct IoInputEvent {
  std::string device;       // the device id
  std::string fingerprint;  // the device's configuration fingerprint
  std::string key;          // "{module}.in{port}"
  std::uint64_t t_ms = 0;
  bool level = false;       // true = active
};

using Reply = IoResult<>;
using ReplySender = OneshotSender<Reply>;

struct SetCommand {
  std::uint8_t module = 0;
  std::uint8_t port = 0;
  bool on = false;
  std::uint64_t ttl_ms = 0;  // 0 = no time limit
  ReplySender reply;
};
struct AllOffCommand {
  ReplySender reply;
};
struct StopCommand {};
using IoCommand = std::variant<SetCommand, AllOffCommand, StopCommand>;

using CommandSender = MailboxSender<IoCommand>;
using CommandReceiver = MailboxReceiver<IoCommand>;

// Told to a driver thread that is being given up on: any I/O it is blocked in
// returns at once with a failure, so the thread ends and releases its port.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The host's handle of one driver thread. Destroying it stops the thread
// (stop_worker).
class DeviceWorker {
public:
  DeviceWorker();
  // Starts `body` on a new plain thread (default stack, no name).
  DeviceWorker(CommandSender commands, std::shared_ptr<SharedStatus> status, CancelFlag cancel,
               std::function<void()> body);
  DeviceWorker(DeviceWorker&&) noexcept;
  DeviceWorker& operator=(DeviceWorker&&) noexcept;
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;
  ~DeviceWorker();

  CommandSender& commands() { return commands_; }
  const std::shared_ptr<SharedStatus>& status() const { return status_; }
  // True once the thread body has returned (and dropped everything it owned).
  bool finished() const;

private:
  friend void stop_worker(DeviceWorker& worker);
  struct Handle;
  CommandSender commands_;
  std::shared_ptr<SharedStatus> status_;
  CancelFlag cancel_;
  std::unique_ptr<Handle> handle_;
};

// Waits at most 800 ms for the reply; none when it did not come in time or
// the driver dropped the reply channel unanswered.
std::optional<Reply> wait_reply(OneshotReceiver<Reply>& rx);

// Sends Stop and waits up to 1 s for the thread to end, then joins it. A
// thread still busy then is cancelled (its blocked I/O fails at once) and
// waited for once more; only a thread that ignores the cancel is left to end
// on its own.
void stop_worker(DeviceWorker& worker);

// Sends Set or AllOff and waits for the reply: "设备离线：驱动线程已停止" when
// the thread has ended, "超时" when no reply came within 800 ms.
IoResult<> request_set(DeviceWorker& worker, std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms);
IoResult<> request_all_off(DeviceWorker& worker);

}  // namespace tavik::runtime
