#pragma once
// Test support: a pseudo-terminal pair standing in for a SerialCtrl I/O
// module. The host side opens path(); this side answers the module-ID query
// and records every byte the host writes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavik::testing {

class PtyModule {
public:
  using Bytes = std::vector<std::uint8_t>;

  // answer_id: the module id to answer with (none: stay silent); before:
  // bytes sent just ahead of the reply (input reports during the wait).
  explicit PtyModule(std::optional<std::uint8_t> answer_id = 1, Bytes before = {})
      : answer_id_(answer_id), before_(std::move(before)) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~PtyModule() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  PtyModule(const PtyModule&) = delete;
  PtyModule& operator=(const PtyModule&) = delete;

  const std::string& path() const { return path_; }

  void send(const Bytes& b) {
    std::lock_guard lk(write_m_);
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(master_, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Bytes received() {
    std::lock_guard lk(m_);
    return received_;
  }
  // Waits (bounded) until at least n bytes came from the host.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return received_.size() >= n; });
  }
  int queries() {
    std::lock_guard lk(m_);
    return queries_;
  }

private:
  void loop() {
    static const Bytes query{0xFF, 0xFA, 0x06, 0x00, 0x00, 0x00};
    std::size_t scanned = 0;
    std::uint8_t buf[512];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      bool answer = false;
      {
        std::lock_guard lk(m_);
        received_.insert(received_.end(), buf, buf + n);
        for (;;) {
          auto it = std::search(received_.begin() + static_cast<std::ptrdiff_t>(scanned), received_.end(),
                                query.begin(), query.end());
          if (it == received_.end()) break;
          scanned = static_cast<std::size_t>(it - received_.begin()) + query.size();
          ++queries_;
          answer = answer_id_.has_value();
        }
      }
      cv_.notify_all();
      if (answer) {
        Bytes reply = before_;
        for (std::uint8_t b : Bytes{0xFF, 0xFA, 0x06, *answer_id_, 0x00, 0x00}) reply.push_back(b);
        send(reply);
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  std::optional<std::uint8_t> answer_id_;
  Bytes before_;
  std::atomic<bool> stop_{false};
  std::mutex m_, write_m_;
  std::condition_variable cv_;
  Bytes received_;
  int queries_ = 0;
  std::thread thread_;
};

}  // namespace tavik::testing
