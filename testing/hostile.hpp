#pragma once
// Test helpers for folders from elsewhere: a digest of a sentinel folder that
// shows whether anything in it was written, removed or relinked, and a loop
// that keeps exchanging a folder with a link (a swap after a check).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/hash.hpp"

namespace tavik::hostile {

// Type, link text and content of everything below `dir` (links never
// followed): equal digests mean nothing there was written or removed.
inline std::string tree_digest(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status();
    std::string v = std::to_string(static_cast<int>(st.type()));
    if (fs::is_symlink(st)) v += fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) v += fsx::read_file(it->path());
    seen[it->path().lexically_relative(dir).string()] = v;
  }
  hash::Sha256 h;
  for (const auto& [k, v] : seen) h.update(k + '\0' + v + '\0');
  return h.hex();
}

// Exchanges `a` and `b` (renameat2 with RENAME_EXCHANGE) over and over, at
// most `rounds` times, until destroyed. The constructor returns once the
// first exchange has been tried, so the race runs even on a busy machine
// that would otherwise schedule the thread only after the code under test.
class ExchangeLoop {
public:
  ExchangeLoop(const std::filesystem::path& a, const std::filesystem::path& b, int rounds) {
    thread_ = std::thread([this, a, b, rounds] {
      for (int i = 0; i < rounds && !stop_.load(); ++i) {
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        if (i == 0) started_ = true;
      }
      started_ = true;
    });
    while (!started_.load()) std::this_thread::yield();
  }
  ~ExchangeLoop() {
    stop_ = true;
    thread_.join();
  }
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::thread thread_;
};

}  // namespace tavik::hostile
