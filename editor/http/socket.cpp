/*
 * Writes a whole buffer to a socket by calling send until nothing is left, either with no time
 * limit or up to a deadline, each time dropping from the view the bytes the kernel took so that a
 * short write goes on from the next one.
 */
#include "editor/http/socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstddef>

namespace tavik::http {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline, bool more) {
  // MSG_DONTWAIT makes a full socket buffer answer EAGAIN even on a blocking descriptor, so the
  // only waiting is in poll, where the deadline bounds it.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Whole milliseconds are counted, so a remainder below 1 ms is already 0 and ends the wait.
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace tavik::http
