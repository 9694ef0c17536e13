#pragma once
// A raw loopback TCP client for tests and benchmarks of the local servers:
// sends bytes as given and reads what comes back.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tavik::http {

class RawClient {
public:
  // Connects to 127.0.0.1:port; throws Error when it cannot. With
  // `receive_buffer` (bytes) its receive buffer is set that small before it
  // connects, so that the window the server sees stays small and the server
  // keeps what this client has not read.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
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
  // Ends the sending side: the server sees the end of the request.
  void finish_sending();
  void close();

private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// Clients that never finish their request: `count` connections, each
// sending `head` one byte every `interval` and then "a" bytes for ever; a
// connection the server closes is opened again at once.
class SlowClients {
public:
  SlowClients(std::uint16_t port, std::size_t count, std::string head, std::chrono::milliseconds interval);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;
  // Connections opened so far.
  std::size_t opened() const { return opened_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// The receive buffer of a client that is to read slowly or not at all.
inline constexpr int kSmallReceiveBuffer = 4096;

// Clients that do not read: `count` connections with a small receive
// buffer (kSmallReceiveBuffer), each sending `request` whole and then reading its answer one byte
// every `interval`, so the server keeps what it has not sent yet.
class SlowReaders {
public:
  SlowReaders(std::uint16_t port, std::size_t count, std::string request, std::chrono::milliseconds interval);
  ~SlowReaders();
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;
  // Connections that have sent their request whole.
  std::size_t sent() const { return sent_.load(); }

private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Whether `done` comes to hold within `within` (asked every 20 ms).
bool holds_within(std::chrono::milliseconds within, const std::function<bool()>& done);

// One exchange: connect, send `request`, read until the server closes.
std::string round_trip(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tavik::http
