// The local servers' request loop on raw connection bytes: the input is sent
// over loopback to two servers (one without chunked bodies and one with them
// that answers heads past their bound, as the preview and MCP servers run),
// with their Host and Origin checks on. "{port}" in the input becomes the
// server's port, so that a request can pass the Host check. The write side is then shut so
// that an unfinished request ends at once.
// links: tavik_editor_http
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "editor/http/server.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

using namespace tavik::http;

void answer(const Request& r, Connection& c) {
  const std::string body = r.method() + " " + std::string(r.path()) + " " + std::to_string(r.body.size());
  c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::shared_ptr<Server> start_one(bool chunked) {
  Options o;
  o.accept_chunked = chunked;
  o.max_head = 65536;
  // As the MCP server runs: a head past its bound is answered.
  o.answer_long_head = chunked;
  o.max_body = 1u << 20;
  o.request_timeout_ms = 2000;
  o.read_timeout_ms = 2000;
  o.handler_timeout_ms = 2000;
  o.allowed_origins = {"tavik://app"};
  o.accept_poll_ms = 5;
  auto r = Server::start(std::move(o), answer);
  if (!std::holds_alternative<std::shared_ptr<Server>>(r)) std::abort();
  return std::get<std::shared_ptr<Server>>(r);
}

void exchange(std::uint16_t port, std::string_view input) {
  std::string bytes(input);
  const std::string p = std::to_string(port);
  for (auto at = bytes.find("{port}"); at != std::string::npos; at = bytes.find("{port}", at + p.size()))
    bytes.replace(at, 6, p);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      if (!tavik::fuzz::readable(fd, 20000)) std::abort();  // the server must answer or close
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto plain = start_one(false);
  static const auto chunked = start_one(true);
  const std::string_view in = tavik::fuzz::text_of(data, size);
  exchange(plain->port(), in);
  exchange(chunked->port(), in);
  tavik::fuzz::settle([] {
    return plain->active_connections() + plain->open_streams() + plain->waiting_connections() +
               chunked->active_connections() + chunked->open_streams() + chunked->waiting_connections() ==
           0;
  });
  return 0;
}
