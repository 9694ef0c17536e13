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
  std::size_t waiting = 0;  // connections whose request is still arriving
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

// ---- reading requests ----

namespace {

// A connection whose request is still arriving, owned by the reading thread.
struct Waiting {
  enum class Phase { Head, Body, Chunked, Closing };
  int fd = -1;
  Phase phase = Phase::Head;
  Clock::time_point accepted{}, last_data{};
  Clock::time_point closing_until{};
  std::string buf;  // Head: the bytes so far; Body: the body so far
  HeadScanner scanner;
  Head head;
  std::uint64_t want = 0;  // Body: the announced length
  ChunkedDecoder decoder;
  std::uint64_t received = 0;  // Chunked: the encoded body bytes; Closing: bytes thrown away
  std::size_t held = 0;        // this request's body bytes counted in Reader::held_
};

// How long a connection may go on sending after an answer that refused its
// request, so that it reads that answer before the socket is closed.
constexpr auto kClosingTime = std::chrono::seconds(2);
// Bytes received on one connection in one round of the poll.
constexpr std::size_t kReadPerRound = 256 * 1024;
// New connections taken in one round of the poll.
constexpr int kAcceptsPerRound = 64;

class Reader {
public:
  Reader(std::shared_ptr<Server::State> st, int listen_fd, std::uint16_t port)
      : st_(std::move(st)), o_(st_->options), listen_fd_(listen_fd), port_(port) {}

  void run() {
    std::vector<pollfd> polled;
    std::vector<std::list<Waiting>::iterator> of;
    while (!st_->stop->load()) {
      st_->expire_handlers();
      find_first_large();
      drop_expired(Clock::now());
      find_first_large();
      polled.clear();
      of.clear();
      polled.push_back(pollfd{listen_fd_, POLLIN, 0});
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (!may_read(*it)) continue;
        polled.push_back(pollfd{it->fd, POLLIN, 0});
        of.push_back(it);
      }
      int r = ::poll(polled.data(), polled.size(), o_.accept_poll_ms);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      for (std::size_t i = 1; i < polled.size(); ++i)
        if (polled[i].revents) read_from(of[i - 1]);
      if ((polled[0].revents & POLLIN) && !accept_new()) break;
    }
    ::close(listen_fd_);
    while (!waiting_.empty()) drop(waiting_.begin());
    std::lock_guard lk(st_->mu);
    st_->accepting = false;
    st_->cv.notify_all();
  }

private:
  using It = std::list<Waiting>::iterator;

  // Bodies past kSmallRequest are read while the waiting bodies together
  // hold less than the bound; beyond it only the oldest of them is, so that
  // one always completes and gives its bytes up.
  bool may_read(const Waiting& w) const {
    const bool body = w.phase == Waiting::Phase::Body || w.phase == Waiting::Phase::Chunked;
    return !body || w.held < kSmallRequest || held_ < o_.max_waiting_bytes || &w == first_large_;
  }

  void find_first_large() {
    first_large_ = nullptr;
    for (const auto& w : waiting_)
      if ((w.phase == Waiting::Phase::Body || w.phase == Waiting::Phase::Chunked) && w.held >= kSmallRequest) {
        first_large_ = &w;
        return;
      }
  }

  void count(Waiting& w, std::size_t now_held) {
    held_ = held_ - w.held + now_held;
    w.held = now_held;
  }

  void drop(It it) {
    if (&*it == first_large_) first_large_ = nullptr;
    count(*it, 0);
    ::close(it->fd);
    waiting_.erase(it);
    publish_count();
  }

  void publish_count() {
    std::lock_guard lk(st_->mu);
    st_->waiting = waiting_.size();
  }

  void drop_expired(Clock::time_point now) {
    const auto ms = [](int v) { return std::chrono::milliseconds(v); };
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto next = std::next(it);
      Waiting& w = *it;
      // Silence counts only while this side reads.
      if (!may_read(w)) w.last_data = now;
      bool late;
      if (w.phase == Waiting::Phase::Closing) late = now >= w.closing_until;
      else {
        const int whole = w.phase == Waiting::Phase::Head ? std::min(o_.head_timeout_ms, o_.request_timeout_ms)
                                                          : o_.request_timeout_ms;
        late = now - w.accepted >= ms(whole) || now - w.last_data >= ms(o_.read_timeout_ms);
      }
      if (late) drop(it);
      it = next;
    }
  }

  // False when the listener failed for good.
  bool accept_new() {
    for (int n = 0; n < kAcceptsPerRound; ++n) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the oldest waiting connection makes room.
          if (!waiting_.empty()) drop(waiting_.begin());
          else std::this_thread::sleep_for(std::chrono::milliseconds(o_.accept_poll_ms));
          return true;
        }
        return false;
      }
      if (waiting_.size() >= std::max<std::size_t>(o_.max_waiting, 1)) drop(waiting_.begin());
      Waiting w;
      w.fd = fd;
      w.accepted = w.last_data = Clock::now();
      waiting_.push_back(std::move(w));
      publish_count();
    }
    return true;
  }

  void read_from(It it) {
    Waiting& w = *it;
    static thread_local char chunk[64 * 1024];
    for (std::size_t got = 0; got < kReadPerRound;) {
      ssize_t n;
      do {
        n = ::recv(w.fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return ended(it, n == 0);
      got += static_cast<std::size_t>(n);
      w.last_data = Clock::now();
      if (!take(it, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
      if (!may_read(w)) return;
    }
  }

  // The peer closed its side (or the connection failed).
  void ended(It it, bool closed) {
    const bool in_body = it->phase == Waiting::Phase::Body || it->phase == Waiting::Phase::Chunked;
    if (closed && in_body) return refuse(it, 400, "Bad Request", "incomplete request body");
    drop(it);
  }

  // Takes received bytes; false when the connection left the waiting
  // list or no longer takes bytes.
  bool take(It it, std::string_view bytes) {
    Waiting& w = *it;
    switch (w.phase) {
      case Waiting::Phase::Closing:
        w.received += bytes.size();
        if (w.received > o_.max_body + o_.max_head) {
          drop(it);
          return false;
        }
        return true;
      case Waiting::Phase::Head: {
        w.buf.append(bytes);
        const auto state = w.scanner.scan(w.buf);
        if (state == HeadScanner::State::Bad) {
          refuse(it, 400, "Bad Request", "malformed request head: lone CR or LF");
          return false;
        }
        if (state == HeadScanner::State::More) {
          if (w.buf.size() > o_.max_head) {
            drop(it);
            return false;
          }
          return true;
        }
        if (w.scanner.end() > o_.max_head) {
          drop(it);
          return false;
        }
        return head_arrived(it);
      }
      case Waiting::Phase::Body:
        w.buf.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), w.want - w.buf.size()))));
        count(w, w.buf.size());
        if (w.buf.size() < w.want) return true;
        ready(it, std::move(w.buf));
        return false;
      case Waiting::Phase::Chunked:
        return chunk_bytes(it, bytes);
    }
    return false;
  }

  bool head_arrived(It it) {
    Waiting& w = *it;
    ParsedHead parsed = parse_head(std::string_view(w.buf).substr(0, w.scanner.end()));
    if (!parsed) {
      refuse(it, 400, "Bad Request", parsed.fault);
      return false;
    }
    if (o_.check_host) {
      auto host = parsed.head.header("host");
      if (!host || !is_own_host(*host, port_)) {
        refuse(it, 403, "Forbidden", "forbidden");
        return false;
      }
    }
    if (o_.check_origin || o_.refuse_any_origin) {
      auto origin = parsed.head.header("origin");
      if (origin && (o_.refuse_any_origin || !is_allowed_origin(*origin, o_.allowed_origins))) {
        refuse(it, 403, "Forbidden", "forbidden");
        return false;
      }
    }
    const std::string rest = w.buf.substr(w.scanner.end());
    w.head = std::move(parsed.head);
    w.buf = std::string();
    if (o_.accept_chunked && w.head.chunked) {
      w.phase = Waiting::Phase::Chunked;
      return chunk_bytes(it, rest);
    }
    if (w.head.content_length > o_.max_body) {
      refuse(it, 413, "Payload Too Large", "request body too large");
      return false;
    }
    w.want = w.head.content_length;
    w.phase = Waiting::Phase::Body;
    return take(it, rest);
  }

  bool chunk_bytes(It it, std::string_view bytes) {
    Waiting& w = *it;
    w.received += bytes.size();
    if (w.received > o_.max_body) {
      refuse(it, 413, "Payload Too Large", "request body too large");
      return false;
    }
    const auto state = w.decoder.feed(bytes);
    count(w, static_cast<std::size_t>(w.received));
    if (state == ChunkedDecoder::State::Bad) {
      refuse(it, 400, "Bad Request", "malformed chunked body");
      return false;
    }
    if (state == ChunkedDecoder::State::More) return true;
    ready(it, w.decoder.take_body());
    return false;
  }

  // Answers from here and lets the client send on for a moment, reading
  // what it sends, so that it sees the answer before the socket closes.
  void refuse(It it, int status, std::string_view reason, std::string_view body) {
    Waiting& w = *it;
    {
      Connection c(::dup(w.fd), st_->stop);
      st_->write_error(c, status, reason, body);
    }
    ::shutdown(w.fd, SHUT_WR);
    w.phase = Waiting::Phase::Closing;
    w.closing_until = Clock::now() + kClosingTime;
    w.received = 0;
    w.buf = std::string();
    w.head = Head{};
    w.decoder = ChunkedDecoder{};
    count(w, 0);
  }

  // A request that has fully arrived: served on a thread of its own, or
  // answered 503 when the cap is full.
  void ready(It it, std::string body) {
    Waiting& w = *it;
    auto req = std::make_shared<Request>();
    req->head = std::move(w.head);
    req->body = std::move(body);
    std::list<ConnectionSlot>::iterator slot;
    {
      std::lock_guard lk(st_->mu);
      if (st_->active >= o_.max_connections) slot = st_->slots.end();
      else {
        ++st_->active;
        slot = st_->slots.insert(st_->slots.end(), ConnectionSlot{});
        slot->fd = w.fd;
      }
    }
    if (slot == st_->slots.end()) return refuse(it, 503, "Service Unavailable", "too many connections");
    const int fd = w.fd;
    count(w, 0);
    if (&w == first_large_) first_large_ = nullptr;
    waiting_.erase(it);
    publish_count();
    // The handler writes with blocking sends under the write time-out.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    set_timeout(fd, SO_RCVTIMEO, o_.read_timeout_ms);
    if (o_.write_timeout_ms > 0) set_timeout(fd, SO_SNDTIMEO, o_.write_timeout_ms);
    auto st = st_;
    try {
      sys::Thread t(o_.thread_name, sys::kDefaultStack, [st, fd, slot, req] {
        {
          Connection conn(fd, st->stop, [st, slot] { return st->begin_stream(slot); });
          try {
            st->handler_starts(slot);
            st->handler(*req, conn);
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
      st_->finished_one(slot);
    }
  }

  std::shared_ptr<Server::State> st_;
  const Options& o_;
  int listen_fd_;
  std::uint16_t port_;
  std::list<Waiting> waiting_;  // oldest first
  std::size_t held_ = 0;        // body bytes the waiting requests hold together
  const Waiting* first_large_ = nullptr;
};

void accept_loop(std::shared_ptr<Server::State> st, int listen_fd, std::uint16_t port) {
  Reader(std::move(st), listen_fd, port).run();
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

std::size_t Server::waiting_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting;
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
