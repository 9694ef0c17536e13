/*
 * Runs a device's driver body on its own thread and gives the host bounded ways to talk to it and
 * end it. Requests go into the worker's mailbox with a one-shot reply sender inside and wait for
 * the answer; stopping sends a command, then raises the cancel flag if needed. A shared end marker
 * tells the host when the body is gone.
 */
#include "hardware/device-core/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>

namespace tavik::runtime {

const char* io_state_text(IoState s) {
  switch (s) {
    case IoState::Offline: return "offline";
    case IoState::Online: return "online";
    case IoState::Degraded: return "degraded";
    case IoState::Failed: return "failed";
  }
  return "offline";
}

// All keys are present in every result; an unset module id or last error becomes null.
nlohmann::json status_json(const IoStatus& s) {
  nlohmann::json j = nlohmann::json::object();
  j["state"] = io_state_text(s.state);
  j["moduleId"] = s.module_id ? nlohmann::json(*s.module_id) : nlohmann::json(nullptr);
  j["inputs"] = s.inputs;
  j["outputs"] = s.outputs;
  j["lastError"] = s.last_error ? nlohmann::json(*s.last_error) : nlohmann::json(nullptr);
  j["lastEventMs"] = s.last_event_ms;
  return j;
}

namespace {
// Allows a wait with a time limit before joining. The thread and the handle share ownership, so
// the marker stays valid for a detached thread that finishes later.
struct ThreadEnd {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lk(m);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return done; });
  }
  bool is_done() {
    std::lock_guard lk(m);
    return done;
  }
};
}  // namespace

struct DeviceWorker::Handle {
  sys::Thread thread;
  std::shared_ptr<ThreadEnd> end;
};

DeviceWorker::DeviceWorker(CommandSender commands, std::shared_ptr<SharedStatus> status, CancelFlag cancel,
                           std::function<void()> body)
    : commands_(std::move(commands)), status_(std::move(status)), cancel_(std::move(cancel)) {
  auto end = std::make_shared<ThreadEnd>();
  handle_ = std::make_unique<Handle>();
  handle_->end = end;
  handle_->thread = sys::Thread("", sys::kDefaultStack, [end, body = std::move(body)]() mutable {
    {
      // Moved into this inner scope so that the body's captures are destroyed before the end is
      // signalled; whoever sees done can rely on them being released.
      auto run = std::move(body);
      try {
        run();
      } catch (...) {
        // An internal fault ends the thread; the host sees it as ended.
      }
    }  // everything the body owned (the port among it) is gone here
    end->set();
  });
}

DeviceWorker::DeviceWorker() = default;
DeviceWorker::DeviceWorker(DeviceWorker&&) noexcept = default;

DeviceWorker& DeviceWorker::operator=(DeviceWorker&& other) noexcept {
  if (this != &other) {
    // The old thread must be stopped before its handle is replaced. This can block for about two
    // seconds.
    stop_worker(*this);
    commands_ = std::move(other.commands_);
    status_ = std::move(other.status_);
    cancel_ = std::move(other.cancel_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

DeviceWorker::~DeviceWorker() { stop_worker(*this); }

bool DeviceWorker::finished() const { return !handle_ || handle_->end->is_done(); }

std::optional<Reply> wait_reply(OneshotReceiver<Reply>& rx) { return rx.recv_for(std::chrono::milliseconds(800)); }

// Can be called again: the handle is moved out the first time, so a later call only tries to send.
// Without a cancel flag there is one wait of 1000 ms, otherwise up to two.
void stop_worker(DeviceWorker& worker) {
  worker.commands_.send(StopCommand{});
  if (!worker.handle_) return;
  std::unique_ptr<DeviceWorker::Handle> h = std::move(worker.handle_);
  bool ended = h->end->wait_for(std::chrono::milliseconds(1000));
  if (!ended && worker.cancel_) {
    worker.cancel_->store(true);
    ended = h->end->wait_for(std::chrono::milliseconds(1000));
  }
  if (ended) {
    // The end is already signalled, so join waits only for the last steps of the thread.
    h->thread.join();
  } else {
    h->thread.detach();
  }
}

namespace {
// An empty reply means that 800 ms passed or that the command was destroyed unanswered; both
// become Timeout. A time-out does not withdraw the command.
IoResult<> request(DeviceWorker& worker, IoCommand cmd, OneshotReceiver<Reply>& rx) {
  if (!worker.commands().send(std::move(cmd))) return IoError(io::IoErrorKind::DeviceOffline, "驱动线程已停止");
  std::optional<Reply> r = wait_reply(rx);
  if (!r) return IoError(io::IoErrorKind::Timeout);
  return std::move(*r);
}
}  // namespace

IoResult<> request_set(DeviceWorker& worker, std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms) {
  // rx lives in this frame, so an answer sent after the return finds no receiver and is dropped.
  auto [tx, rx] = oneshot<Reply>();
  return request(worker, SetCommand{module, port, on, ttl_ms, std::move(tx)}, rx);
}

IoResult<> request_all_off(DeviceWorker& worker) {
  auto [tx, rx] = oneshot<Reply>();
  return request(worker, AllOffCommand{std::move(tx)}, rx);
}

}  // namespace tavik::runtime
