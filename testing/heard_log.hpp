#pragma once
// The lines logged while it lives, readable from the test's thread while a
// run on another thread is still logging: `heard()` is all of them so far.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"

namespace tavik::heard {

class HeardLog {
public:
  HeardLog()
      : prev_(log::set_sink([this](log::Stream, std::string_view line) {
          std::lock_guard lk(mu_);
          said_.append(line).push_back('\n');
        })) {}
  ~HeardLog() { log::set_sink(std::move(prev_)); }
  HeardLog(const HeardLog&) = delete;
  HeardLog& operator=(const HeardLog&) = delete;
  std::string operator()() const {
    std::lock_guard lk(mu_);
    return said_;
  }
  // Whether `text` is heard within a minute, looking every 10 ms.
  bool heard_soon(std::string_view text) const {
    for (int i = 0; i < 6000; ++i) {
      if ((*this)().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  mutable std::mutex mu_;
  std::string said_;
  log::Sink prev_;
};

}  // namespace tavik::heard
