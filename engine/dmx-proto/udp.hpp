#pragma once
// Small UDP layer for the Art-Net sender and the step receiver: literal
// socket addresses ("IPv4:port" or "[IPv6]:port", no name resolution) and a
// datagram socket that closes itself.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::udp {

// An IPv4 or IPv6 socket address.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // The IP address alone ("127.0.0.1", "::1").
  std::string ip_text() const;
  // "127.0.0.1:6454", "[::1]:6454".
  std::string text() const;
  // Same family, IP and port.
  bool same(const Address& other) const;
};

// A literal socket address; none for anything else (no port, a host name).
std::optional<Address> parse_address(std::string_view text);
// A literal IP address without a port ("192.0.2.1", "::1"); the port is 0.
std::optional<Address> parse_ip(std::string_view text);
// Whether the IP address is a loopback address (127.0.0.0/8, ::1, or an
// IPv4-mapped loopback).
bool is_loopback(const Address& a);
// Whether two addresses carry the same IP (ports not compared; an
// IPv4-mapped IPv6 address equals its IPv4 address).
bool same_ip(const Address& a, const Address& b);

// Outcome of one receive.
enum class RecvStatus { Ok, TimedOut, Truncated, Error };

class Socket {
public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A datagram socket bound to `local`. Throws Error with the system message.
  static Socket bind(const Address& local);
  // A datagram socket bound to the any address of `family` with a port chosen
  // by the system.
  static Socket bind_any(int family);

  bool valid() const { return fd_ >= 0; }
  // Throws Error with the system message.
  void set_recv_timeout(std::chrono::milliseconds t);
  // The locally bound address. Throws Error with the system message.
  Address local_address() const;
  // Sends one datagram. Throws Error with the system message.
  void send_to(const Address& to, const void* data, std::size_t n);
  // Receives one datagram into buf; a datagram longer than `cap` is reported
  // as Truncated (its bytes are not handed out).
  RecvStatus recv_from(void* buf, std::size_t cap, std::size_t& got, Address& from);
  void close();

private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavik::udp
