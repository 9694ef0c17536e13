/*
 * Drives a local server over loopback sockets, either as one plain client or as a crowd of slow
 * ones. RawClient owns a single socket and gathers what arrives in got_, which read_until searches
 * and read_all returns. SlowClients and SlowReaders each run a background thread that alone
 * touches their sockets. Their destructors set stop_ and join, so the sockets are closed before
 * the object goes away.
 */
#include "editor/http/client.hpp"

#include "common/error.hpp"
#include "editor/http/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavik::http {

namespace {

// A connection to 127.0.0.1:port, its receive buffer set to `receive_buffer`
// bytes first when given; -1 (errno set) when it cannot be made.
int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, and the RawClient constructor builds its message from it, so
    // the connect error is carried across.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, int receive_buffer) : fd_(connect_loopback(port, receive_buffer)) {
  if (fd_ < 0) throw Error(std::strerror(errno));
}

RawClient::~RawClient() { close(); }

void RawClient::finish_sending() {
  // Shuts the sending half alone, so the answer can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) { return send_all(fd_, bytes); }

bool RawClient::read_until(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from) {
  // Fixed once, so neither trickling bytes nor interrupted polls stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before closed_, so bytes already received can still match after the peer has gone. An
    // empty needle never matches, which is how read_all keeps reading to the end.
    if (!needle.empty() && got_.size() >= from && got_.find(needle, from) != std::string::npos) return true;
    if (closed_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error counts as closed just like an end of stream; the next pass then returns
      // false.
      closed_ = true;
      continue;
    }
    got_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RawClient::read_all(std::chrono::milliseconds timeout) {
  read_until({}, timeout);
  return got_;
}

SlowClients::SlowClients(std::uint16_t port, std::size_t count, std::string head, std::chrono::milliseconds interval) {
  thread_ = std::thread([this, port, count, head = std::move(head), interval] {
    struct Slow {
      int fd = -1;
      std::size_t sent = 0;
    };
    std::vector<Slow> slow(count);
    while (!stop_.load()) {
      for (auto& s : slow) {
        if (s.fd >= 0) {
          char b;
          const ssize_t n = ::recv(s.fd, &b, 1, MSG_DONTWAIT);
          // Only EAGAIN or EWOULDBLOCK keeps the connection. An end of stream, another error or
          // even one byte of answer counts as the server being done with it.
          const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
          const char next = s.sent < head.size() ? head[s.sent] : 'a';
          if (gone || ::send(s.fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            ::close(s.fd);
            s.fd = -1;
          } else {
            ++s.sent;
          }
        }
        // Also entered right after the close above, so a replacement opens in the same round. A
        // failed connect leaves -1 and is tried again next round.
        if (s.fd < 0) {
          s.fd = connect_loopback(port);
          s.sent = 0;
          if (s.fd >= 0) opened_.fetch_add(1);
        }
      }
      // Sleeps in slices of at most 10 ms so that stop_ is noticed soon: an interval of 25 ms
      // becomes 10, 10 and 5.
      for (auto left = interval; left.count() > 0 && !stop_.load(); left -= std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    for (auto& s : slow)
      if (s.fd >= 0) ::close(s.fd);
  });
}

SlowClients::~SlowClients() {
  stop_.store(true);
  thread_.join();
}

SlowReaders::SlowReaders(std::uint16_t port, std::size_t count, std::string request, std::chrono::milliseconds interval) {
  thread_ = std::thread([this, port, count, request = std::move(request), interval] {
    std::vector<int> fds;
    for (std::size_t i = 0; i < count && !stop_.load(); ++i) {
      // Set before connecting, so the window the server sees stays small.
      const int fd = connect_loopback(port, kSmallReceiveBuffer);
      // A failed connection is skipped, not retried, so sent() can stay below count.
      if (fd < 0) continue;
      if (!send_all(fd, request)) {
        ::close(fd);
        continue;
      }
      fds.push_back(fd);
      sent_.fetch_add(1);
    }
    while (!stop_.load()) {
      for (int& fd : fds) {
        if (fd < 0) continue;
        char b;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ::close(fd);
          // Unlike in SlowClients, a closed connection is not opened again; -1 makes later rounds
          // and the final cleanup pass over it.
          fd = -1;
        }
      }
      for (auto left = interval; left.count() > 0 && !stop_.load(); left -= std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
}

SlowReaders::~SlowReaders() {
  stop_.store(true);
  thread_.join();
}

bool holds_within(std::chrono::milliseconds within, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    // Asks once more when time is up, so a condition that came true during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string round_trip(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  RawClient c(port);
  c.send(request);
  return c.read_all(timeout);
}

}  // namespace tavik::http
