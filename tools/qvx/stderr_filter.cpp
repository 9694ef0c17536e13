// Standard error of the qvx tool without the chatter of the libraries it
// loads (decoders, audio system), which write to the process's stderr
// directly.
#include "tools/qvx/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace tavik::qvx {

namespace {

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The filter in use, and what guards its ending.
std::mutex g_active_mu;
StderrFilter* g_active = nullptr;

void pump(int in, int out) {
  std::string pending;
  char buf[4096];
  auto flush_line = [&](std::string_view line) {
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!is_library_chatter(body)) write_all(out, line.data(), line.size());
  };
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      flush_line(std::string_view(pending).substr(start, nl + 1 - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) flush_line(pending);
  ::close(in);
}

}  // namespace

StderrFilter::StderrFilter() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(fds[1], 2) < 0) {
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  thread_ = new std::thread(pump, fds[0], saved_);
  std::lock_guard lk(g_active_mu);
  g_active = this;
}

void StderrFilter::finish() {
  if (saved_ < 0) return;
  std::cerr.flush();
  std::fflush(stderr);
  ::dup2(saved_, 2);  // closes the pipe's last write end: the pump ends
  auto* t = static_cast<std::thread*>(thread_);
  t->join();
  delete t;
  thread_ = nullptr;
  ::close(saved_);
  saved_ = -1;
}

void StderrFilter::finish_active() {
  std::lock_guard lk(g_active_mu);
  if (g_active) g_active->finish();
}

StderrFilter::~StderrFilter() {
  std::lock_guard lk(g_active_mu);
  if (g_active == this) g_active = nullptr;
  finish();
}

}  // namespace tavik::qvx
