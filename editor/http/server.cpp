#include "editor/http/server.hpp"

#include "common/sys.hpp"
#include "editor/http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace tavik::http {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void set_timeout(int fd, int opt, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The place of one served connection, guarded by the server's lock.
struct ConnectionSlot {
  int fd = -1;
  bool handling = false;  // the handler runs (its time limit applies)
  Clock::time_point handler_start{};
  bool released = false;  // no longer counted against the request cap
  bool stream = false;    // counted against the stream cap instead
};

struct Server::State {
  Options options;
  Handler handler;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool accepting = true;
  std::size_t active = 0;
  std::size_t streams = 0;
  std::list<ConnectionSlot> slots;

  void finished_one(std::list<ConnectionSlot>::iterator it) {
    std::lock_guard lk(mu);
    if (it->stream) --streams;
    else if (!it->released) --active;
    slots.erase(it);
    cv.notify_all();
  }
  void handler_starts(std::list<ConnectionSlot>::iterator it) {
    std::lock_guard lk(mu);
    it->handling = true;
    it->handler_start = Clock::now();
  }
  // Before the socket is closed, so that its number is never shut down
  // once it may belong to another connection.
  void handler_ends(std::list<ConnectionSlot>::iterator it) {
    std::lock_guard lk(mu);
    it->handling = false;
  }
  bool begin_stream(std::list<ConnectionSlot>::iterator it) {
    std::lock_guard lk(mu);
    if (it->stream) return true;
    if (streams >= options.max_streams) return false;
    it->stream = true;
    ++streams;
    if (!it->released) --active;
    it->released = true;
    cv.notify_all();
    return true;
  }
  // Releases the places of handlers past their time limit.
  void expire_handlers() {
    if (options.handler_timeout_ms <= 0) return;
    const auto limit = std::chrono::milliseconds(options.handler_timeout_ms);
    const auto now = Clock::now();
    std::lock_guard lk(mu);
    for (auto& s : slots) {
      if (!s.handling || s.released || s.stream || now - s.handler_start < limit) continue;
      s.released = true;
      --active;
      if (options.close_on_handler_timeout) ::shutdown(s.fd, SHUT_RDWR);
      cv.notify_all();
    }
  }
  void write_error(Connection& c, int status, std::string_view reason, std::string_view body) const {
    if (options.error_writer) options.error_writer(c, status, reason, body);
    else write_plain_error(c, status, reason, body);
  }
};

// ---- Connection ----

Connection::Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop) : fd_(fd), stop_(std::move(stop)) {}
Connection::Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop, std::function<bool()> begin_stream)
    : fd_(fd), stop_(std::move(stop)), begin_stream_(std::move(begin_stream)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::write(std::string_view bytes) { return send_all(fd_, bytes); }

void write_plain_error(Connection& c, int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  out += body;
  c.write(out);
}

// ---- guards ----

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  return ieq(host, "127.0.0.1" + p) || ieq(host, "localhost" + p);
}

bool is_allowed_origin(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed)
    if (ieq(origin, a)) return true;
  std::string o(origin);
  for (char& c : o) c = lower(c);
  std::string_view rest = o;
  if (rest.rfind("http://", 0) == 0) rest.remove_prefix(7);
  else if (rest.rfind("https://", 0) == 0) rest.remove_prefix(8);
  else return false;
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return false;
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (port.size() > 5) return false;
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  in_addr a{};
  if (host.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// ---- serving one connection ----

namespace {

enum class Read { Data, Closed, Failed };

// One receive of up to 8192 bytes, waiting at most `wait_ms`.
Read receive(int fd, std::string& buf, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, wait_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return Read::Failed;
  char chunk[8192];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Read::Failed;
  if (n == 0) return Read::Closed;
  buf.append(chunk, static_cast<std::size_t>(n));
  return Read::Data;
}

void serve(const std::shared_ptr<Server::State>& st, Connection& conn, std::uint16_t port,
           std::list<ConnectionSlot>::iterator slot) {
  const Options& o = st->options;
  const int fd = conn.fd();
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.request_timeout_ms);
  auto wait_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, o.read_timeout_ms));
  };

  std::string buf;
  std::size_t end = 0;
  while (true) {
    if (auto e = head_end(buf)) {
      end = *e;
      break;
    }
    if (buf.size() > o.max_head) return;
    int w = wait_ms();
    if (w <= 0) return;
    if (receive(fd, buf, w) != Read::Data) return;
  }

  Request req;
  req.head = parse_head(std::string_view(buf).substr(0, end), o.style);

  if (o.check_host) {
    auto host = req.head.header("host");
    if (!host || !is_own_host(*host, port)) {
      st->write_error(conn, 403, "Forbidden", "forbidden");
      return;
    }
  }
  if (o.check_origin || o.refuse_any_origin) {
    auto origin = req.head.header("origin");
    if (origin && (o.refuse_any_origin || !is_allowed_origin(*origin, o.allowed_origins))) {
      st->write_error(conn, 403, "Forbidden", "forbidden");
      return;
    }
  }

  std::string body = buf.substr(end);
  buf.clear();
  if (o.accept_chunked && req.head.chunked) {
    // Each received block is decoded once, as it arrives.
    ChunkedDecoder decoder;
    std::uint64_t received = body.size();
    decoder.feed(body);
    body.clear();
    while (true) {
      if (received > o.max_body) {
        st->write_error(conn, 413, "Payload Too Large", "request body too large");
        return;
      }
      if (decoder.state() == ChunkedDecoder::State::Done) {
        req.body = decoder.take_body();
        break;
      }
      int w = wait_ms();
      if (w <= 0) return;
      std::string block;
      Read r = receive(fd, block, w);
      if (r == Read::Failed) return;
      if (r == Read::Closed) break;  // an unfinished body counts as empty
      received += block.size();
      decoder.feed(block);
    }
  } else {
    const std::uint64_t want = req.head.content_length;
    if (want > o.max_body) {
      st->write_error(conn, 413, "Payload Too Large", "request body too large");
      return;
    }
    while (body.size() < want) {
      int w = wait_ms();
      if (w <= 0) return;
      Read r = receive(fd, body, w);
      if (r == Read::Failed) return;
      if (r == Read::Closed) break;
    }
    if (body.size() > want) body.resize(static_cast<std::size_t>(want));
    req.body = std::move(body);
  }

  st->handler_starts(slot);
  st->handler(req, conn);
}

void accept_loop(std::shared_ptr<Server::State> st, int listen_fd, std::uint16_t port) {
  const Options& o = st->options;
  while (!st->stop->load()) {
    st->expire_handlers();
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{listen_fd, POLLIN, 0};
        ::poll(&p, 1, o.accept_poll_ms);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(o.accept_poll_ms));
        continue;
      }
      break;
    }
    // Accepted sockets do not inherit O_NONBLOCK on Linux; make sure.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    set_timeout(fd, SO_RCVTIMEO, o.read_timeout_ms);
    if (o.write_timeout_ms > 0) set_timeout(fd, SO_SNDTIMEO, o.write_timeout_ms);

    std::list<ConnectionSlot>::iterator slot;
    {
      std::unique_lock lk(st->mu);
      if (st->active >= o.max_connections) {
        lk.unlock();
        set_timeout(fd, SO_SNDTIMEO, 1000);
        Connection c(fd, st->stop);
        st->write_error(c, 503, "Service Unavailable", "too many connections");
        continue;
      }
      ++st->active;
      slot = st->slots.insert(st->slots.end(), ConnectionSlot{});
      slot->fd = fd;
    }
    try {
      sys::Thread t(o.thread_name, sys::kDefaultStack, [st, fd, port, slot] {
        {
          Connection conn(fd, st->stop, [st, slot] { return st->begin_stream(slot); });
          try {
            serve(st, conn, port, slot);
          } catch (...) {
            // A handler failure drops the connection.
          }
          st->handler_ends(slot);
        }
        st->finished_one(slot);
      });
      t.detach();
    } catch (...) {
      ::close(fd);
      st->finished_one(slot);
    }
  }
  ::close(listen_fd);
  std::lock_guard lk(st->mu);
  st->accepting = false;
  st->cv.notify_all();
}

}  // namespace

// ---- Server ----

std::variant<std::shared_ptr<Server>, StartError> Server::start(Options options, Handler handler) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return StartError{StartStep::Bind, errno_text(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection this port served before a restart may still wait out its
  // close (TIME-WAIT); the port is taken again all the same. A listener
  // that is really running still refuses the bind.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, options.backlog) != 0) {
    int e = errno;
    ::close(fd);
    return StartError{StartStep::Bind, errno_text(e)};
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return StartError{StartStep::NonBlocking, errno_text(e)};
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int e = errno;
    ::close(fd);
    return StartError{StartStep::Address, errno_text(e)};
  }
  const std::uint16_t port = ntohs(bound.sin_port);

  auto st = std::make_shared<State>();
  st->options = std::move(options);
  st->handler = std::move(handler);
  try {
    sys::Thread t(st->options.thread_name, sys::kDefaultStack, [st, fd, port] { accept_loop(st, fd, port); });
    t.detach();
  } catch (const std::exception& e) {
    ::close(fd);
    return StartError{StartStep::Bind, e.what()};
  }
  return std::shared_ptr<Server>(new Server(std::move(st), port));
}

Server::~Server() { stop(); }

void Server::stop() { state_->stop->store(true); }

bool Server::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout,
                             [&] { return !state_->accepting && state_->active == 0 && state_->streams == 0; });
}

std::size_t Server::active_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->active;
}

std::size_t Server::open_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->streams;
}

// ---- Router ----

Router& Router::on(std::string method, std::string path, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(h)});
  return *this;
}

Router& Router::otherwise(Handler h) {
  fallback_ = std::move(h);
  return *this;
}

void Router::operator()(const Request& r, Connection& c) const {
  for (const auto& route : routes_)
    if (route.method == r.method() && route.path == r.path()) return route.handler(r, c);
  if (fallback_) fallback_(r, c);
}

}  // namespace tavik::http
