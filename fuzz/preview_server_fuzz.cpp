// The static preview server on a scratch project: the input, split at NUL
// bytes, gives a request target that the file mapping resolves (with the
// agent injected into HTML pages), the body of "/api/input", "/api/output"
// and "/api/view", an HTML page that is served and injected, and the
// project.json whose devices the event stream's ready message lists.
// links: tavik_editor_preview
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "editor/preview/static_server.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = tavik::stage_project;

// Sends one request and reads until the server closes (or, for a stream,
// until its ready message); returns what was read.
std::string exchange(std::uint16_t port, const std::string& request, std::string_view until = {}) {
  std::string got;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return got;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[8192];
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) break;
      if (!tavik::fuzz::readable(fd, 30000)) std::abort();  // the server must answer
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::string req(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {}) {
  std::string r(method);
  r += ' ';
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\n\r\n";
  r += body;
  return r;
}

struct Preview {
  fs::path root;
  std::uint16_t port = 0;
  std::shared_ptr<tavik::http::Server> server;
};

const Preview& preview() {
  static const Preview p = [] {
    // Quiet: "/api/output" writes a console line per request.
    tavik::log::set_sink([](tavik::log::Stream, std::string_view) {});
    Preview out;
    out.root = tavik::fuzz::scratch_dir() / "site";
    tavik::fuzz::put_file(out.root / "index.html", "<html><body>x</body></html>");
    tavik::fuzz::put_file(out.root / "a" / "index.html", "<p>a</p>");
    tavik::fuzz::put_file(out.root / "a" / "b.js", "export const b = 1;");
    tavik::fuzz::put_file(out.root / "src" / "main.ts", "const x: number = 1;");
    tavik::fuzz::put_file(tavik::fuzz::scratch_dir() / "outside.txt", "outside");
    std::error_code ec;
    fs::create_symlink(tavik::fuzz::scratch_dir() / "outside.txt", out.root / "out.txt", ec);
    out.port = sp::start_static_preview(out.root);
    out.server = sp::static_preview()->server;
    return out;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Preview& p = preview();
  const auto parts = tavik::fuzz::parts_of(tavik::fuzz::json_input(data, size), 4);
  (void)sp::percent_decode(parts[0]);
  (void)sp::inject_preview_agent(parts[2]);
  std::string target(parts[0]);
  for (char& c : target)
    if (c == ' ' || c == '\r' || c == '\n') c = '_';
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  exchange(p.port, req(p.port, "GET", target));
  exchange(p.port, req(p.port, "HEAD", target));
  for (const char* api : {"/api/input", "/api/output", "/api/view", "/api/device/input"})
    exchange(p.port, req(p.port, "POST", api, parts[1]));
  tavik::fuzz::put_file(p.root / "page.html", parts[2]);
  // The page comes back as stored with the agent inserted, and HEAD gives
  // the same head without the body.
  const std::string page = exchange(p.port, req(p.port, "GET", "/page.html"));
  const std::string page_head = exchange(p.port, req(p.port, "HEAD", "/page.html"));
  const std::string want = sp::inject_preview_agent(parts[2]);
  if (page != sp::preview_head("200 OK", "text/html; charset=utf-8", want.size()) + want) std::abort();
  if (page_head != sp::preview_head("200 OK", "text/html; charset=utf-8", want.size())) std::abort();
  if (!parts[3].empty()) {
    tavik::fuzz::put_file(p.root / "project.json", parts[3]);
    exchange(p.port, req(p.port, "GET", "/api/events"), "event: ready\n");
  }
  tavik::fuzz::settle([&] { return p.server->active_connections() + p.server->open_streams() == 0; });
  return 0;
}
