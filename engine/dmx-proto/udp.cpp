/*
 * Turns literal IP text into socket addresses and back, and wraps one datagram socket that closes
 * itself. The parsers check the text, then pack it through make_v4 or make_v6, which also set the
 * length that bind and sendto later hand to the system. Comparison and the loopback test first
 * reduce an IPv4-mapped IPv6 address to plain IPv4, so both spellings count as one host. Failures
 * while binding, configuring or sending throw with the system's message, whereas recv_from reports
 * its outcome as a status.
 */
#include "engine/dmx-proto/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.hpp"

namespace tavik::udp {
namespace {

Error sys_error(std::string_view what) {
  // Copied before the string is built, because allocation and strerror may change errno.
  int e = errno;
  std::string msg(what);
  msg += "：";
  msg += std::strerror(e);
  msg += " (os error " + std::to_string(e) + ")";
  return Error(std::move(msg));
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep v at or below 99999, so it cannot overflow; "65536" gets through here
  // and falls at the range check below.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Strict dotted quad: four decimal parts 0..255, no leading zeros.
bool parse_v4(std::string_view s, in_addr& out) {
  std::uint8_t b[4];
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
      // Runs before ++i, so i - start counts the digits already taken: "256" fails at its third
      // digit and "0001" at its fourth.
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i == start) return false;
    if (i - start > 1 && s[start] == '0') return false;
    b[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  // The parts were stored in written order, which already is network byte order, so no htonl is
  // needed.
  std::memcpy(&out.s_addr, b, 4);
  return true;
}

bool parse_v6(std::string_view s, in6_addr& out) {
  if (s.empty() || s.size() > 45) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), &out) == 1;
}

Address make_v4(const in_addr& ip, std::uint16_t port) {
  Address a;
  auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
  sa->sin_family = AF_INET;
  sa->sin_addr = ip;
  sa->sin_port = htons(port);
  // The length must be that of the family's own structure, not of the larger sockaddr_storage.
  a.length = sizeof(sockaddr_in);
  return a;
}

Address make_v6(const in6_addr& ip, std::uint16_t port) {
  Address a;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sa->sin6_family = AF_INET6;
  sa->sin6_addr = ip;
  sa->sin6_port = htons(port);
  a.length = sizeof(sockaddr_in6);
  return a;
}

// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address.
std::optional<in_addr> as_v4(const Address& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
  if (a.family() == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      in_addr v4;
      // A mapped address is ::ffff:a.b.c.d, so the last four of its sixteen bytes are the IPv4
      // address in network order.
      std::memcpy(&v4.s_addr, ip.s6_addr + 12, 4);
      return v4;
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t Address::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string Address::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Address::text() const {
  if (family() == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

// An IPv4 address and its IPv4-mapped IPv6 form with equal ports count as the same, since same_ip
// looks past that difference in family.
bool Address::same(const Address& other) const { return same_ip(*this, other) && port() == other.port(); }

std::optional<Address> parse_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    in6_addr ip;
    // For "[::1]:6454" close is 4, so the port text starts at 6 and the address is the three
    // characters from 1.
    auto port = parse_port(text.substr(close + 2));
    if (!port || !parse_v6(text.substr(1, close - 1), ip)) return std::nullopt;
    return make_v6(ip, *port);
  }
  // Unbracketed IPv6 is refused: "::1:80" splits at the last colon and "::1" then fails as a
  // dotted quad.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  in_addr ip;
  auto port = parse_port(text.substr(colon + 1));
  if (!port || !parse_v4(text.substr(0, colon), ip)) return std::nullopt;
  return make_v4(ip, *port);
}

std::optional<Address> parse_ip(std::string_view text) {
  in_addr v4;
  if (parse_v4(text, v4)) return make_v4(v4, 0);
  in6_addr v6;
  if (parse_v6(text, v6)) return make_v6(v6, 0);
  return std::nullopt;
}

bool is_loopback(const Address& a) {
  if (auto v4 = as_v4(a)) return (ntohl(v4->s_addr) >> 24) == 127;
  if (a.family() == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
  return false;
}

bool same_ip(const Address& a, const Address& b) {
  auto a4 = as_v4(a), b4 = as_v4(b);
  if (a4 || b4) return a4 && b4 && a4->s_addr == b4->s_addr;
  // Two addresses without a family are unequal, so a default Address does not even match itself.
  if (a.family() != AF_INET6 || b.family() != AF_INET6) return false;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

Socket::~Socket() { close(); }
Socket::Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptor and end up holding -1.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close, or the destructor after one, do nothing instead of closing a number
  // the system may have reused.
  fd_ = -1;
}

Socket Socket::bind(const Address& local) {
  int fd = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sys_error("创建 UDP 套接字失败");
  // Takes ownership before binding, so the throw below also closes the descriptor.
  Socket s(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
    throw sys_error("绑定 " + local.text() + " 失败");
  return s;
}

Socket Socket::bind_any(int family) {
  if (family == AF_INET6) return bind(make_v6(in6addr_any, 0));
  in_addr any;
  any.s_addr = htonl(INADDR_ANY);
  return bind(make_v4(any, 0));
}

void Socket::set_recv_timeout(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // 1500 ms becomes 1 s and 500000 µs; a zero timeout means waiting without limit.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw sys_error("设置接收超时失败");
}

Address Socket::local_address() const {
  Address a;
  // In and out value: the room available on entry, the real address size on return.
  a.length = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0)
    throw sys_error("读取本机地址失败");
  return a;
}

void Socket::send_to(const Address& to, const void* data, std::size_t n) {
  ssize_t r = ::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  if (r < 0) throw sys_error("发送到 " + to.text() + " 失败");
}

RecvStatus Socket::recv_from(void* buf, std::size_t cap, std::size_t& got, Address& from) {
  got = 0;
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = &from.storage;
  msg.msg_namelen = sizeof from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t r = ::recvmsg(fd_, &msg, 0);
  if (r < 0) {
    // An interrupting signal also counts as TimedOut, so that status can arrive before the set
    // time has passed.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return RecvStatus::TimedOut;
    return RecvStatus::Error;
  }
  from.length = msg.msg_namelen;
  // got stays 0 here although buf already holds the first cap bytes; from is filled in.
  if (msg.msg_flags & MSG_TRUNC) return RecvStatus::Truncated;
  got = static_cast<std::size_t>(r);
  return RecvStatus::Ok;
}

}  // namespace tavik::udp
