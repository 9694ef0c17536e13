#pragma once
// A small HTTP/1.1 server on POSIX sockets for the editor's local services.
// It binds 127.0.0.1 and reads requests on one thread: a poll over the
// listener and every connection whose request is still arriving, so a slow
// client costs a buffer, never a thread. A request that has fully arrived
// (head and body) is served on a thread of its own: one request, one answer,
// then the socket is closed. Callers write their own response bytes, so
// every answer's head is exactly theirs.
//
// What the socket does not take of an answer at once is left, once its
// handler has returned, to one writing thread: a poll over every connection
// whose client has not read its answer yet, sending as each one reads. So a
// client that does not read holds neither a thread nor a place under the
// request cap. The bytes such answers keep in memory come from the answer
// budget (budget.hpp); files are sent from disk as the client reads.
//
// Guards: a head that does not read (see head.hpp) and a body that is
// malformed or ends early get 400; a request whose Host is not this
// server's loopback address and port, or whose Origin is present and
// neither a loopback origin nor one of the allowed origins (or present at
// all, for a server that serves programs and no pages), is refused with 403;
// bodies above the cap (announced by Content-Length or by a chunk's size)
// get 413; requests above the cap of requests served at once get 503. A
// head past its bound is dropped, or, where the server says so, answered 414
// (its request line) or 431 (its header lines). A client whose head has not
// arrived within the head time-out, or whose request has not within the
// request time-out, is dropped without an answer; connections still sending
// their request have a bound of their own (the oldest is dropped for a new
// one), as have the bytes they hold. So have the connections whose answers
// wait for their clients, each holding at most its share of the answer
// budget while others hold some of it: one that takes nothing of its answer
// for the write time-out, or has not taken all of it by its answer's own
// time limit, is dropped. An answer takes its place under that bound before
// its first byte is written, and what it will keep of the budget too where
// its handler says how much (Connection::reserve): an answer that finds no
// place or no room is answered 503 before any byte of it, so an answer
// once begun is never cut short by the server's own bounds. An eighth of the
// places are kept for small answers (an error, an API's JSON), so clients
// that never read large answers cannot lock others out.
// A handler that runs longer than its time limit gives up its place under
// the cap (and, where asked, its connection is shut down), so a call that
// blocks cannot lock every later request out. Long answers such as event
// streams leave the request cap for a cap of their own.
#include "editor/http/budget.hpp"
#include "editor/http/head.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavik::fsx {
class Fd;
}

namespace tavik::http {

class BudgetHold;

// One accepted connection. Closed when destroyed, or, while its answer is
// not all sent, handed to the server's writing thread.
class Connection {
public:
  struct Answer;  // what is left to send
  // Called once the connection is done with, with its socket and what is
  // left of its answer (null when nothing is): closes the socket, or sends
  // the rest first (in the place the answer took).
  using End = std::function<void(int fd, std::unique_ptr<Answer> rest)>;
  // What a served request's connection asks of its server.
  struct Served {
    std::function<bool()> begin_stream;  // see begin_stream()
    // A place among the answers that wait for their clients, held until the
    // connection ends (or is shut down past its handler's time limit); false
    // when none is free for it (a small answer, of at most kSmallAnswer bytes
    // from memory, may take the places kept for such answers).
    std::function<bool(bool small)> take_place;
    // Writes the server's 503 for an answer that finds no place or no room,
    // with `why` as its text.
    std::function<void(Connection&, std::string_view why)> refuse;
    End end;
  };

  // Writes straight to the socket (as blocking as it is).
  Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop);
  // A served request's connection (non-blocking): writes what the socket
  // takes at once and keeps the rest for `served.end`.
  Connection(int fd, std::shared_ptr<const std::atomic<bool>> stop, Served served);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Before the answer's first byte: takes its place among the answers that
  // may wait for their clients, `bytes` of the answer budget for what the
  // answer will write from memory (write(std::string_view) draws on them
  // first), and, with `file`, a duplicate of that descriptor for the parts
  // send_file() sends of it (it stands for `file` while the handler keeps
  // that open). When one of them is not to be had, the server answers 503
  // itself and the answer goes no further (false; nothing of it was written).
  // Called later, it takes more bytes and a file, false when they are not
  // to be had. The first write takes the place by itself, so that an answer
  // is refused, if at all, before its first byte. Streams need none of it.
  bool reserve(std::size_t bytes = 0, int file = -1);
  // Writes all bytes: those the socket does not take at once are kept,
  // taken from what was reserved, else from the answer budget. False once
  // the answer cannot go on (the peer went away, a time-out, no room in the
  // budget, a refused reservation).
  bool write(std::string_view bytes);
  // The same for bytes whose memory `charged` holds in the answer budget:
  // as much of that hold as the bytes' capacity goes with them.
  bool write(std::string&& bytes, BudgetHold& charged);
  // Sends `length` bytes of the open regular file `file` from `offset`,
  // read from disk as the client takes them (the descriptor is duplicated).
  // A file that ends sooner ends the answer short: the connection then
  // closes, so the client sees an incomplete body.
  bool send_file(int file, std::uint64_t offset, std::uint64_t length);
  // The client must have taken the whole answer within `limit` from now, or
  // it is dropped.
  void answer_within(std::chrono::milliseconds limit);
  // Ends the answer here: nothing more of it is sent.
  void drop();
  // True once the server has been told to stop (long answers such as event
  // streams end then).
  bool stopping() const { return stop_ && stop_->load(); }
  int fd() const { return fd_; }
  // Turns this answer into a long-lived stream, written by its handler's own
  // thread: it leaves the request cap and its time limit for the stream cap.
  // False when the stream cap is full (the caller answers that itself) or
  // bytes written before wait to be sent.
  bool begin_stream();

private:
  // Takes the answer's place (see Served::take_place), or refuses it (503).
  bool place(bool small);
  bool keep(std::string bytes, std::size_t sent, BudgetHold hold);
  // The server's 503 in place of this answer, saying `why`; false.
  bool refuse(std::string_view why);
  // `done`, remembering a failure: the answer goes no further.
  bool ok(bool done) {
    failed_ = failed_ || !done;
    return done;
  }
  int fd_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  Served served_;  // no `end`: writes go straight to the socket
  std::unique_ptr<Answer> rest_;
  bool streaming_ = false;
  bool failed_ = false;
  bool placed_ = false;    // holds a place among the answers that wait
  bool started_ = false;   // a byte of the answer has been written
  bool refusing_ = false;  // the server's 503 is being written
  BudgetHold reserved_;    // bytes reserved and not yet kept
  std::shared_ptr<const fsx::Fd> file_;  // the reserved duplicate of `file_of_`
  int file_of_ = -1;
};

struct Request {
  Head head;
  std::string body;
  const std::string& method() const { return head.method; }
  // The target cut at its first "?".
  std::string_view path() const { return head.path(); }
};

using Handler = std::function<void(const Request&, Connection&)>;
// Writes an answer the server gives by itself (400, 403, 413, 414, 431, 503).
using ErrorWriter = std::function<void(Connection&, int status, std::string_view reason, std::string_view body)>;

// The answer given when no ErrorWriter is set: a plain text with
// Content-Length and "Connection: close".
void write_plain_error(Connection& c, int status, std::string_view reason, std::string_view body);

// A request body up to this many bytes is always read, whatever the other
// waiting requests hold.
inline constexpr std::size_t kSmallRequest = 64 * 1024;

// Of `max_writing` places among the answers that wait for their clients,
// those kept for small answers: an eighth.
constexpr std::size_t kept_for_small_answers(std::size_t max_writing) { return max_writing / 8; }

struct Options {
  std::uint16_t port = 0;  // 0: chosen by the system
  int backlog = 128;
  std::size_t max_head = 128 * 1024;     // a head longer without its end is dropped
  // Or answered: 414 when its request line passes max_head, else 431.
  bool answer_long_head = false;
  std::size_t max_body = 8u << 20;       // larger bodies get 413
  bool accept_chunked = false;           // else only Content-Length bodies
  int read_timeout_ms = 5000;            // a request silent this long is dropped
  int head_timeout_ms = 10000;           // the whole head
  int write_timeout_ms = 30000;          // an answer whose client takes nothing this long is dropped; 0: never
  int request_timeout_ms = 30000;        // the whole request (head and body)
  std::size_t max_connections = 64;      // requests served at once; more get 503
  // Connections still sending their request: a new one beyond the bound
  // drops the oldest. Past `max_waiting_bytes` of bodies buffered by all of
  // them together, only bodies still under kSmallRequest bytes and the
  // oldest larger one are read on (the others wait, their time running).
  std::size_t max_waiting = 256;
  std::size_t max_waiting_bytes = 64u << 20;
  std::size_t max_streams = 64;          // streams open at once (beside the requests)
  // Connections whose answers wait for their clients to read them, together
  // with the answers being written by their handlers; an answer that finds
  // the bound full is answered 503 before its first byte.
  // The last kept_for_small_answers(max_writing) of these places are kept
  // for small answers (at most kSmallAnswer bytes, none from a file; an
  // answer is small by what it reserves, or by its first write).
  std::size_t max_writing = 256;
  // What one connection's answer may hold of the answer budget (budget.hpp);
  // 0: bounded by the budget alone.
  std::size_t answer_share = kAnswerShare;
  int handler_timeout_ms = 0;            // a handler running longer leaves the cap; 0: no limit
  bool close_on_handler_timeout = false; // and its connection is shut down
  bool check_host = true;
  bool check_origin = true;
  std::vector<std::string> allowed_origins;  // besides loopback origins
  // Every request that carries an Origin is refused: a server for programs
  // (which send none) answers no page of any origin, loopback ones included.
  bool refuse_any_origin = false;
  int accept_poll_ms = 40;
  std::string thread_name = "http";
  ErrorWriter error_writer;  // empty: write_plain_error
};

enum class StartStep { Bind, NonBlocking, Address };
struct StartError {
  StartStep step;
  std::string text;  // the system's error text
};

class Server {
public:
  // Binds, starts the accept thread and returns the running server.
  static std::variant<std::shared_ptr<Server>, StartError> start(Options options, Handler handler);
  // Raises the stop flag (does not wait).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Raises the stop flag: the accept loop ends within one poll, long answers
  // notice it; answers being sent are completed (within their time limits).
  // Does not wait.
  void stop();
  // Waits until the accept loop has ended and no connection is being
  // served or sent its answer (handlers released for their time limit
  // before the stop are not waited for); false when the time ran out.
  bool wait(std::chrono::milliseconds timeout) const;
  // Requests counted against the connection cap, and open streams.
  std::size_t active_connections() const;
  std::size_t open_streams() const;
  // Connections whose request is still arriving.
  std::size_t waiting_connections() const;
  // Connections whose answers wait for their clients to read them.
  std::size_t writing_connections() const;

  struct State;

private:
  explicit Server(std::shared_ptr<State> s, std::uint16_t port) : state_(std::move(s)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

// Routes by exact method and exact path (the target cut at "?"); requests
// no route takes go to the fall-back.
class Router {
public:
  Router& on(std::string method, std::string path, Handler h);
  Router& otherwise(Handler h);
  void operator()(const Request& r, Connection& c) const;

private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

namespace testing {
// The next read of a request that is arriving (the next send of an answer
// that waits for its client) fails as an allocation failure there would:
// that connection is dropped, the server goes on.
void fail_next_read();
void fail_next_send();
// The thread that serves the next request fails as an allocation failure at
// its start would: that connection is dropped, the server goes on.
void fail_next_serve();
}  // namespace testing

// "127.0.0.1:<port>" or "localhost:<port>" (ASCII case ignored).
bool is_own_host(std::string_view host, std::uint16_t port);
// "http(s)://" followed by 127.x.x.x, "localhost" or "[::1]", with an
// optional port; or one of `allowed` (ASCII case ignored).
bool is_allowed_origin(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace tavik::http
