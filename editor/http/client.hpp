#pragma once
// A raw loopback TCP client for tests and benchmarks of the local servers:
// sends bytes as given and reads what comes back.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::http {

class RawClient {
public:
  // Connects to 127.0.0.1:port; throws Error when it cannot.
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);
  // Reads until the peer closes or the time runs out; returns all bytes read
  // so far (also those read by earlier calls to read_until).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the bytes read so far contain `needle` at or after `from`
  // (true) or the peer closes or the time runs out (false).
  bool read_until(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  std::size_t from = 0);
  const std::string& received() const { return got_; }
  bool closed() const { return closed_; }
  void close();

private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// One exchange: connect, send `request`, read until the server closes.
std::string round_trip(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tavik::http
