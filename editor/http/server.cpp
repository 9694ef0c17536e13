#include "editor/http/server.hpp"

#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "editor/http/budget.hpp"
#include "editor/http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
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

std::atomic<bool> g_fail_read{false};
std::atomic<bool> g_fail_send{false};
std::atomic<bool> g_fail_serve{false};

// A failure on a server's reading or writing thread (an allocation that
// failed): said on the console; the thread drops the connection it met and
// goes on. Saying it may fail too, and is then left out.
void note_failure(const std::string& tag, std::string_view what, const std::exception& e) noexcept {
  try {
    log::warn(tag, std::string(what) + "：" + e.what());
    return;
  } catch (...) {
  }
  // No memory for the line (what failed was most likely an allocation):
  // it is put together in a buffer of its own and written as it is.
  char buf[1024];
  std::size_t n = 0;
  const auto put = [&](std::string_view piece) {
    const std::size_t k = std::min(piece.size(), sizeof buf - n);
    std::memcpy(buf + n, piece.data(), k);
    n += k;
  };
  put("[");
  put(tag);
  put("] ⚠ ");
  put(what);
  put("：");
  put(e.what());
  try {
    log::write(log::Stream::Err, std::string_view(buf, n));
  } catch (...) {
  }
}

}  // namespace

namespace testing {
void fail_next_read() { g_fail_read = true; }
void fail_next_send() { g_fail_send = true; }
void fail_next_serve() { g_fail_serve = true; }
}  // namespace testing

// What is left to send of an answer: parts in order, each bytes kept in
// memory (with their hold on the answer budget) or a range of a file.
struct Connection::Answer {
  struct Part {
    std::string bytes;
    std::size_t sent = 0;
    BudgetHold hold;
    std::shared_ptr<const fsx::Fd> file;  // when set: the file's bytes from `offset`, `left` of them
    std::uint64_t offset = 0, left = 0;
  };
  std::deque<Part> parts;
  std::optional<Clock::time_point> deadline;  // the whole answer's time limit
};

// The place of one served connection, guarded by the server's lock.
struct ConnectionSlot {
  int fd = -1;
  bool handling = false;  // the handler runs (its time limit applies)
  Clock::time_point handler_start{};
  bool released = false;  // no longer counted against the request cap
  bool stream = false;    // counted against the stream cap instead
  bool placed = false;    // holds a place among the answers that wait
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
  // Answers handlers left unsent, for the writing thread, and how many
  // connections it sends to (those included); and the places among them
  // taken by answers whose handlers still write them.
  std::vector<std::pair<int, std::unique_ptr<Connection::Answer>>> handed_over;
  std::size_t writing = 0;
  std::size_t placed = 0;
  bool writer_ended = false;
  int wake_fd = -1;  // wakes the writing thread for a handed answer

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // A place among the answers that wait for their clients, for the answer
  // of `it` about to be written; false when they are as many as may be.
  // The last of them are kept for small answers (kept_for_small_answers),
  // so that clients that never read large answers leave room for others.
  bool take_place(std::list<ConnectionSlot>::iterator it, bool small) {
    std::lock_guard lk(mu);
    if (it->placed) return true;
    const std::size_t bound = std::max<std::size_t>(options.max_writing, 1);
    const std::size_t open_to = small ? bound : bound - kept_for_small_answers(bound);
    if (writer_ended || writing + placed >= open_to) return false;
    it->placed = true;
    ++placed;
    return true;
  }

  // The end of a served connection: its place under the request cap is
  // given back, and then the socket closed, or the rest of its answer handed
  // to the writing thread in the place the answer took before its first
  // byte (only an answer that holds one leaves a rest). The place under the
  // cap goes first, so that a client that has its answer finds it free for
  // its next request.
  void connection_ends(std::list<ConnectionSlot>::iterator it, int fd, std::unique_ptr<Connection::Answer> rest) {
    bool handed = false;
    {
      std::lock_guard lk(mu);
      const bool had_place = it->placed;
      if (had_place) --placed;
      if (rest && had_place && !writer_ended) {
        try {
          handed_over.emplace_back(fd, std::move(rest));
          ++writing;
          handed = true;
        } catch (const std::bad_alloc& e) {
          // Not taken: the answer is dropped.
          note_failure(options.thread_name, "发回答时出错，已断开这个连接", e);
        }
      }
      if (it->stream) --streams;
      else if (!it->released) --active;
      slots.erase(it);
      cv.notify_all();
    }
    if (!handed) {
      ::close(fd);
      return;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void finished_one(std::list<ConnectionSlot>::iterator it) {
    std::lock_guard lk(mu);
    if (it->placed) --placed;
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
      if (options.close_on_handler_timeout) {
        ::shutdown(s.fd, SHUT_RDWR);
        // Its answer can go nowhere now: its place is free for others.
        if (s.placed) {
          s.placed = false;
          --placed;
        }
      }
      cv.notify_all();
    }
  }
  void write_error(Connection& c, int status, std::string_view reason, std::string_view body) const {
    if (options.error_writer) options.error_writer(c, status, reason, body);
    else write_plain_error(c, status, reason, body);
  }
};

// ---- Connection ----

namespace {

// Sends what the socket takes now, without waiting: the bytes sent, or
// nothing on an error.
std::optional<std::size_t> send_now(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return std::nullopt;
  }
  return sent;
}

// The texts of the 503 that takes the place of an answer: no place among the
// answers that wait for their clients, or no room for its bytes (the budget,
// the connection's share while others wait, a descriptor for its file).
constexpr std::string_view kNoPlace = "too many answers waiting";
constexpr std::string_view kNoRoom = "no room for this answer now";

// The block a file is read in where it cannot be sent straight from the
// system's cache.
constexpr std::size_t kFileBlock = 64 * 1024;

// sendfile has no MSG_NOSIGNAL: while it runs, SIGPIPE is held back on this
// thread, and one it raised is taken back, so a client that went away ends
// the call with EPIPE, not the process.
ssize_t sendfile_quietly(int fd, int file, off_t* at, std::size_t want) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const ssize_t n = ::sendfile(fd, file, at, want);
  const int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    const timespec none{};
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = e;
  return n;
}

// Sends up to `want` bytes of `file` from `offset` to the non-blocking
// socket `fd`, as many as it takes now: the bytes sent, 0 when the file
// ended before, or -1 with errno.
ssize_t send_file_now(int fd, int file, std::uint64_t offset, std::size_t want) {
  off_t at = static_cast<off_t>(offset);
  const ssize_t n = sendfile_quietly(fd, file, &at, want);
  if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
  // A file the system cannot send by itself is read a block at a time.
  static thread_local char block[kFileBlock];
  const ssize_t r = ::pread(file, block, std::min(want, sizeof block), static_cast<off_t>(offset));
  if (r <= 0) return r;
  return ::send(fd, block, static_cast<std::size_t>(r), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sends `length` bytes of `file` from `offset` with blocking sends.
bool send_file_blocking(int fd, int file, std::uint64_t offset, std::uint64_t length) {
  const auto buf = std::make_unique<char[]>(kFileBlock);
  for (std::uint64_t sent = 0; sent < length;) {
    const ssize_t n = ::pread(file, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, length - sent)),
                              static_cast<off_t>(offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!send_all(fd, std::string_view(buf.get(), static_cast<std::size_t>(n)))) return false;
    sent += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

Connection::Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop) : fd_(fd), stop_(std::move(stop)) {}
Connection::Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop, Served served)
    : fd_(fd), stop_(std::move(stop)), served_(std::move(served)) {}

Connection::~Connection() {
  if (fd_ < 0) return;
  if (served_.end) {
    if (failed_ || streaming_ || (rest_ && rest_->parts.empty())) rest_.reset();
    served_.end(fd_, std::move(rest_));
    return;
  }
  ::close(fd_);
}

bool Connection::place(bool small) {
  if (placed_) return true;
  if (!served_.take_place || !served_.take_place(small)) return refuse(kNoPlace);
  placed_ = true;
  return true;
}

bool Connection::reserve(std::size_t bytes, int file) {
  if (failed_) return false;
  if (!served_.end || streaming_ || refusing_) return true;
  if (!place(file < 0 && bytes <= kSmallAnswer)) return false;
  if (!reserved_.take(bytes)) return started_ ? false : refuse(kNoRoom);
  if (file >= 0 && file != file_of_) {
    fsx::Fd own(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!own) return started_ ? false : refuse(kNoRoom);
    file_ = std::make_shared<const fsx::Fd>(std::move(own));
    file_of_ = file;
  }
  return true;
}

bool Connection::refuse(std::string_view why) {
  refusing_ = true;
  if (served_.refuse) served_.refuse(*this, why);
  refusing_ = false;
  failed_ = true;
  return false;
}

bool Connection::keep(std::string bytes, std::size_t sent, BudgetHold hold) {
  if (!rest_) rest_ = std::make_unique<Answer>();
  if (sent >= bytes.size()) return true;
  Answer::Part part;
  part.bytes = std::move(bytes);
  part.sent = sent;
  part.hold = std::move(hold);
  rest_->parts.push_back(std::move(part));
  return true;
}

bool Connection::write(std::string_view bytes) {
  if (failed_) return false;
  if (!served_.end || streaming_) return ok(send_all(fd_, bytes));
  // The server's own short refusal, on a socket that has sent nothing yet:
  // what it does not take at once is let go.
  if (refusing_) return send_now(fd_, bytes).has_value();
  if (!place(bytes.size() <= kSmallAnswer) || !reserve()) return false;
  started_ = true;
  if (!rest_ || rest_->parts.empty()) {
    const auto sent = send_now(fd_, bytes);
    if (!sent) return ok(false);
    bytes.remove_prefix(*sent);
    if (bytes.empty()) return true;
  }
  BudgetHold hold = reserved_.split(bytes.size());
  if (hold.bytes() < bytes.size() && !hold.take(bytes.size() - hold.bytes())) return ok(false);
  return keep(std::string(bytes), 0, std::move(hold));
}

bool Connection::write(std::string&& bytes, BudgetHold& charged) {
  std::string own = std::move(bytes);
  BudgetHold hold = charged.split(own.capacity());
  if (failed_) return false;
  if (!served_.end || streaming_) return ok(send_all(fd_, own));
  if (refusing_) return send_now(fd_, own).has_value();
  if (!place(own.size() <= kSmallAnswer) || !reserve()) return false;
  started_ = true;
  std::size_t sent = 0;
  if (!rest_ || rest_->parts.empty()) {
    const auto now = send_now(fd_, own);
    if (!now) return ok(false);
    if (*now == own.size()) return true;
    sent = *now;
  }
  if (hold.bytes() < own.capacity() && !hold.take(own.capacity() - hold.bytes())) return ok(false);
  return keep(std::move(own), sent, std::move(hold));
}

bool Connection::send_file(int file, std::uint64_t offset, std::uint64_t length) {
  if (failed_) return false;
  if (length == 0) return true;
  if (!served_.end || streaming_) return ok(send_file_blocking(fd_, file, offset, length));
  if (refusing_ || !place(false) || !reserve()) return false;
  started_ = true;
  while (length > 0 && (!rest_ || rest_->parts.empty())) {
    const ssize_t n = send_file_now(fd_, file, offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return ok(false);  // an error, or the file ended short
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return true;
  // The parts of one file share one duplicate of it: the one reserved before
  // the answer began, or one made now.
  if (!file_ || file_of_ != file) {
    fsx::Fd own(::fcntl(file, F_DUPFD_CLOEXEC, 0));
    if (!own) return ok(false);
    file_ = std::make_shared<const fsx::Fd>(std::move(own));
    file_of_ = file;
  }
  if (!rest_) rest_ = std::make_unique<Answer>();
  Answer::Part part;
  part.file = file_;
  part.offset = offset;
  part.left = length;
  rest_->parts.push_back(std::move(part));
  return true;
}

void Connection::drop() { failed_ = true; }

void Connection::answer_within(std::chrono::milliseconds limit) {
  if (!rest_) rest_ = std::make_unique<Answer>();
  rest_->deadline = Clock::now() + limit;
}

bool Connection::begin_stream() {
  if (rest_ && !rest_->parts.empty()) return false;
  if (served_.begin_stream && !served_.begin_stream()) return false;
  streaming_ = true;
  // Written by its handler's thread: blocking sends under the write time-out.
  const int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  return true;
}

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

// Serves one request that has fully arrived, on its own thread. Whatever
// fails on the way (an allocation, the handler) drops that connection and
// gives its place back, never ends the process.
void serve_one(const std::shared_ptr<Server::State>& st, int fd, std::list<ConnectionSlot>::iterator slot,
               const Request& req) noexcept {
  bool handed = false;  // from here the connection owns the socket and the slot
  const auto let_go = [&] {
    if (handed) return;
    ::close(fd);
    st->finished_one(slot);
  };
  try {
    if (g_fail_serve.exchange(false)) throw std::bad_alloc();
    // What this connection's answer holds in memory counts in a share of
    // the answer budget of its own.
    std::optional<ConnectionShare> share;
    if (st->options.answer_share > 0) share.emplace(st->options.answer_share);
    Connection::Served served{
        [st, slot] { return st->begin_stream(slot); },
        [st, slot](bool small) { return st->take_place(slot, small); },
        [st](Connection& c, std::string_view why) { st->write_error(c, 503, "Service Unavailable", why); },
        [st, slot](int fd, std::unique_ptr<Connection::Answer> rest) {
          st->connection_ends(slot, fd, std::move(rest));
        }};
    Connection conn(fd, st->stop, std::move(served));
    handed = true;
    try {
      st->handler_starts(slot);
      st->handler(req, conn);
    } catch (const std::exception& e) {
      // A handler failure drops the connection, logged.
      note_failure(st->options.thread_name, "处理请求时出错，已断开这个连接", e);
      conn.drop();
    } catch (...) {
      conn.drop();
    }
    st->handler_ends(slot);
  } catch (const std::exception& e) {
    note_failure(st->options.thread_name, "处理请求的线程出错，已断开这个连接", e);
    let_go();
  } catch (...) {
    let_go();
  }
}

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
      try {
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
          if (polled[i].revents) serve(of[i - 1]);
        if ((polled[0].revents & POLLIN) && !accept_new()) break;
      } catch (const std::exception& e) {
        // Not one connection's (the poll's own lists): the loop goes on
        // after a pause.
        note_failure(o_.thread_name, "读请求的线程出错，稍后接着读", e);
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.accept_poll_ms));
      }
    }
    ::close(listen_fd_);
    while (!waiting_.empty()) drop(waiting_.begin());
    std::lock_guard lk(st_->mu);
    st_->accepting = false;
    st_->cv.notify_all();
  }

private:
  using It = std::list<Waiting>::iterator;

  // Reads what a waiting connection sent; a failure on the way (an
  // allocation) drops that connection, and the others go on. Whatever
  // fails does so while the connection still waits (a request is handed
  // on only by steps that cannot fail).
  void serve(It it) {
    try {
      read_from(it);
    } catch (const std::exception& e) {
      note_failure(o_.thread_name, "读请求时出错，已断开这个连接", e);
      drop(it);
    }
  }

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
      try {
        waiting_.push_back(std::move(w));
      } catch (...) {
        ::close(fd);
        throw;
      }
      publish_count();
    }
    return true;
  }

  void read_from(It it) {
    if (g_fail_read.exchange(false)) throw std::bad_alloc();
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
          if (w.buf.size() > o_.max_head) return head_too_long(it);
          return true;
        }
        if (w.scanner.end() > o_.max_head) return head_too_long(it);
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

  // A head past max_head: dropped, or where the server answers it, 414 when
  // its request line alone passes the bound, else 431. False (the
  // connection no longer takes bytes).
  bool head_too_long(It it) {
    if (!o_.answer_long_head) {
      drop(it);
      return false;
    }
    const std::size_t line_end = it->buf.find("\r\n");
    if (line_end == std::string::npos || line_end > o_.max_head)
      refuse(it, 414, "URI Too Long", "request line too long");
    else
      refuse(it, 431, "Request Header Fields Too Large", "request header fields too large");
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
    // A chunk announced larger than the body may be is refused at once, as
    // a Content-Length that is.
    if (w.decoder.announced() > o_.max_body) {
      refuse(it, 413, "Payload Too Large", "request body too large");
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
        slot = st_->slots.insert(st_->slots.end(), ConnectionSlot{});
        ++st_->active;
        slot->fd = w.fd;
      }
    }
    if (slot == st_->slots.end()) return refuse(it, 503, "Service Unavailable", "too many connections");
    const int fd = w.fd;
    count(w, 0);
    if (&w == first_large_) first_large_ = nullptr;
    waiting_.erase(it);
    publish_count();
    // The handler writes what the socket takes at once; a stream, with
    // blocking sends under the write time-out.
    set_timeout(fd, SO_RCVTIMEO, o_.read_timeout_ms);
    if (o_.write_timeout_ms > 0) set_timeout(fd, SO_SNDTIMEO, o_.write_timeout_ms);
    auto st = st_;
    try {
      sys::Thread t(o_.thread_name, sys::kDefaultStack, [st, fd, slot, req] { serve_one(st, fd, slot, *req); });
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

// ---- sending answers ----

// Bytes sent to one connection in one round of the poll.
constexpr std::size_t kWritePerRound = 256 * 1024;

// Sends the answers handlers left unsent, each as its client takes it, on
// one thread: a poll over their connections. It ends once the server has
// stopped, no handler runs and every answer is sent or dropped.
class Sender {
public:
  explicit Sender(std::shared_ptr<Server::State> st) : st_(std::move(st)), o_(st_->options) {}

  void run() {
    std::vector<pollfd> polled;
    while (take_handed()) {
      try {
        drop_late(Clock::now());
        polled.clear();
        polled.push_back(pollfd{st_->wake_fd, POLLIN, 0});
        for (const auto& o : out_) polled.push_back(pollfd{o.fd, POLLOUT, 0});
        const int r = ::poll(polled.data(), polled.size(), o_.accept_poll_ms);
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(o_.accept_poll_ms));
        if (r <= 0) continue;
        if (polled[0].revents) {
          std::uint64_t n;
          (void)!::read(st_->wake_fd, &n, sizeof n);
        }
        auto it = out_.begin();
        for (std::size_t i = 1; i < polled.size(); ++i) {
          const auto next = std::next(it);
          if (polled[i].revents) serve(it);
          it = next;
        }
      } catch (const std::exception& e) {
        // Not one connection's (the poll's list): the loop goes on after a
        // pause.
        note_failure(o_.thread_name, "发回答的线程出错，稍后接着发", e);
        std::this_thread::sleep_for(std::chrono::milliseconds(o_.accept_poll_ms));
      }
    }
  }

private:
  struct Out {
    int fd = -1;
    std::unique_ptr<Connection::Answer> answer;
    Clock::time_point last_progress{};
  };
  using It = std::list<Out>::iterator;

  // Takes the answers handed over; false once the thread may end.
  bool take_handed() {
    std::vector<std::pair<int, std::unique_ptr<Connection::Answer>>> got;
    {
      std::lock_guard lk(st_->mu);
      got.swap(st_->handed_over);
      if (got.empty() && out_.empty() && st_->stop->load() && !st_->accepting && st_->slots.empty()) {
        st_->writer_ended = true;
        st_->cv.notify_all();
        return false;
      }
    }
    const auto now = Clock::now();
    for (auto& [fd, answer] : got) {
      try {
        out_.push_back(Out{fd, std::move(answer), now});
      } catch (const std::exception& e) {
        // Not taken on: that answer is dropped with its connection.
        note_failure(o_.thread_name, "发回答时出错，已断开这个连接", e);
        ::close(fd);
        count_out();
      }
    }
    return true;
  }

  // Sends what a connection's client takes now; a failure on the way drops
  // that connection, and the others go on.
  void serve(It it) {
    try {
      send_some(it);
    } catch (const std::exception& e) {
      note_failure(o_.thread_name, "发回答时出错，已断开这个连接", e);
      finish(it);
    }
  }

  // Drops the answers past their time limit, and those whose client took
  // nothing for the write time-out.
  void drop_late(Clock::time_point now) {
    for (auto it = out_.begin(); it != out_.end();) {
      const auto next = std::next(it);
      const auto& deadline = it->answer->deadline;
      if ((deadline && now >= *deadline) ||
          (o_.write_timeout_ms > 0 && now - it->last_progress >= std::chrono::milliseconds(o_.write_timeout_ms)))
        finish(it);
      it = next;
    }
  }

  // Closes the connection; its answer, sent or not, is let go.
  void finish(It it) {
    ::close(it->fd);
    out_.erase(it);
    count_out();
  }

  // One connection fewer waits on this thread.
  void count_out() {
    std::lock_guard lk(st_->mu);
    --st_->writing;
    st_->cv.notify_all();
  }

  void send_some(It it) {
    if (g_fail_send.exchange(false)) throw std::bad_alloc();
    Out& o = *it;
    auto& parts = o.answer->parts;
    for (std::size_t round = 0; round < kWritePerRound && !parts.empty();) {
      auto& p = parts.front();
      ssize_t n;
      if (p.file) {
        n = send_file_now(o.fd, p.file->get(), p.offset,
                          static_cast<std::size_t>(std::min<std::uint64_t>(p.left, kWritePerRound - round)));
        if (n == 0) return finish(it);  // the file ended short
      } else {
        n = ::send(o.fd, p.bytes.data() + p.sent, std::min(p.bytes.size() - p.sent, kWritePerRound - round),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return finish(it);
      }
      const auto sent = static_cast<std::size_t>(n);
      round += sent;
      o.last_progress = Clock::now();
      if (p.file) {
        p.offset += sent;
        p.left -= sent;
        if (p.left == 0) parts.pop_front();
      } else if ((p.sent += sent) == p.bytes.size()) {
        parts.pop_front();
      }
    }
    if (parts.empty()) finish(it);
  }

  std::shared_ptr<Server::State> st_;
  const Options& o_;
  std::list<Out> out_;
};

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
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) {
    int e = errno;
    ::close(fd);
    return StartError{StartStep::NonBlocking, errno_text(e)};
  }
  try {
    // The writing thread first: the accept loop hands it answers.
    sys::Thread w(st->options.thread_name.substr(0, 13) + "-w", sys::kDefaultStack, [st] { Sender(st).run(); });
    w.detach();
  } catch (const std::exception& e) {
    ::close(fd);
    return StartError{StartStep::Bind, e.what()};
  }
  try {
    sys::Thread t(st->options.thread_name, sys::kDefaultStack, [st, fd, port] { accept_loop(st, fd, port); });
    t.detach();
  } catch (const std::exception& e) {
    ::close(fd);
    // The writing thread ends with nothing to send.
    std::lock_guard lk(st->mu);
    st->accepting = false;
    st->stop->store(true);
    return StartError{StartStep::Bind, e.what()};
  }
  return std::shared_ptr<Server>(new Server(std::move(st), port));
}

Server::~Server() { stop(); }

void Server::stop() { state_->stop->store(true); }

bool Server::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout,
                             [&] {
                               return !state_->accepting && state_->active == 0 && state_->streams == 0 &&
                                      state_->writing == 0;
                             });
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

std::size_t Server::writing_connections() const {
  std::lock_guard lk(state_->mu);
  return state_->writing;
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
