#include "editor/http/client.hpp"
#include "editor/http/head.hpp"
#include "editor/http/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace tavik::http;
using namespace std::chrono_literals;

TEST(HttpHead, LenientAndStrictReadTheSameHeadTheirOwnWay) {
  struct Case {
    const char* head;
    HeadStyle style;
    const char* method;
    const char* target;
    std::uint64_t length;
    bool chunked;
  };
  const Case cases[] = {
      {"POST /api/input?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HeadStyle::Lenient, "POST", "/api/input?x=1", 5, false},
      {"POST  /a   HTTP/1.1\nCONTENT-LENGTH:+12\n\n", HeadStyle::Lenient, "POST", "/a", 12, false},
      // A blank before the colon: the name is not "content-length".
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", HeadStyle::Lenient, "POST", "/", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", HeadStyle::Strict, "POST", "/", 5, false},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", HeadStyle::Lenient, "POST", "/", 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 7\r\n\r\n", HeadStyle::Strict, "POST", "/", 7, false},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadStyle::Strict, "POST", "/", 0, false},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", HeadStyle::Strict, "POST", "/mcp", 0, true},
      {"\r\n\r\n", HeadStyle::Lenient, "GET", "/", 0, false},
      {"\r\n\r\n", HeadStyle::Strict, "", "", 0, false},
      {"GET\r\n\r\n", HeadStyle::Strict, "GET", "", 0, false},
      {"GET \xff/x HTTP/1.1\r\n\r\n", HeadStyle::Lenient, "GET", "\xef\xbf\xbd/x", 0, false},
  };
  for (const auto& c : cases) {
    Head h = parse_head(c.head, c.style);
    EXPECT_EQ(h.method, c.method) << c.head;
    EXPECT_EQ(h.target, c.target) << c.head;
    EXPECT_EQ(h.content_length, c.length) << c.head;
    EXPECT_EQ(h.chunked, c.chunked) << c.head;
  }
  Head h = parse_head("GET /x?y HTTP/1.1\r\nHost: 127.0.0.1:80\r\nhost:  localhost:9 \r\n\r\n", HeadStyle::Lenient);
  EXPECT_EQ(h.path(), "/x");
  ASSERT_TRUE(h.header("HOST"));
  EXPECT_EQ(*h.header("HOST"), "localhost:9");
  EXPECT_FALSE(h.header("origin"));
}

TEST(HttpHead, ChunkedBodies) {
  struct Case {
    std::string enc;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n", "abcde"},
      {"1a;x\r\n" + std::string(26, 'z') + "\r\n0\r\n", std::string(26, 'z')},
      {"5\r\nhel", std::nullopt},
      {"5\r\nhello", std::nullopt},
      {"5\r\nhello\r\n", std::nullopt},
      {"zz\r\n", std::nullopt},
      {"ffffffffffffffffff\r\n", std::nullopt},
      {"ffffffffffffffff\r\nab\r\n", std::nullopt},
      {"0\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunked(c.enc), c.body) << c.enc;
}

TEST(HttpHead, ChunkedDecoderLooksAtEachByteOnceWhateverTheReads) {
  // 1 MiB in chunks of 4 KiB, fed in reads of 1, 100 and 8192 bytes.
  std::string body, enc;
  for (int i = 0; i < 256; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    body += chunk;
    enc += "1000;n=" + std::to_string(i) + "\r\n" + chunk + "\r\n";
  }
  enc += "0\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{100}, std::size_t{8192}}) {
    SCOPED_TRACE(step);
    ChunkedDecoder d;
    for (std::size_t at = 0; at < enc.size(); at += step) {
      // Not done before the last chunk's size line has come in.
      if (at + step < enc.size() - 2) {
        EXPECT_EQ(d.state(), ChunkedDecoder::State::More) << at;
      }
      d.feed(std::string_view(enc).substr(at, step));
    }
    ASSERT_EQ(d.state(), ChunkedDecoder::State::Done);
    EXPECT_LE(d.work(), enc.size());
    EXPECT_EQ(d.take_body(), body);
  }
  // A size line split across reads, right between "\r" and "\n".
  ChunkedDecoder d;
  d.feed("3\r");
  d.feed("\nab");
  d.feed("c\r\n0\r");
  EXPECT_EQ(d.feed("\n"), ChunkedDecoder::State::Done);
  EXPECT_EQ(d.take_body(), "abc");
  ChunkedDecoder bad;
  EXPECT_EQ(bad.feed("zz\r\nmore"), ChunkedDecoder::State::Bad);
}

TEST(HttpGuards, HostAndOrigin) {
  EXPECT_TRUE(is_own_host("127.0.0.1:4000", 4000));
  EXPECT_TRUE(is_own_host("LOCALHOST:4000", 4000));
  EXPECT_FALSE(is_own_host("127.0.0.1:4001", 4000));
  EXPECT_FALSE(is_own_host("evil.example:4000", 4000));
  EXPECT_FALSE(is_own_host("127.0.0.1", 4000));
  EXPECT_FALSE(is_own_host("", 4000));

  const std::vector<std::string> own = {"tavik://app"};
  for (const char* ok : {"http://127.0.0.1:5173", "http://localhost", "https://localhost:1", "http://[::1]:80",
                         "http://127.9.9.9:1", "TAVIK://APP", "HTTP://LOCALHOST:3000"})
    EXPECT_TRUE(is_allowed_origin(ok, own)) << ok;
  for (const char* bad : {"null", "http://evil.example", "http://127.0.0.1.evil.example", "http://localhost.evil:80",
                          "http://localhost:", "http://128.0.0.1", "file://", "http://localhost:80x",
                          "http://[::2]", "tavik://app2", ""})
    EXPECT_FALSE(is_allowed_origin(bad, own)) << bad;
}

namespace {

std::shared_ptr<Server> start(Options o, Handler h) {
  auto r = Server::start(std::move(o), std::move(h));
  if (auto* e = std::get_if<StartError>(&r)) {
    ADD_FAILURE() << e->text;
    return nullptr;
  }
  return std::get<std::shared_ptr<Server>>(r);
}

void echo(const Request& r, Connection& c) {
  std::string body = r.method() + " " + std::string(r.path()) + " " + r.body;
  c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string req(std::uint16_t port, std::string head_rest, std::string body = "", std::string first = "POST /e") {
  return first + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + head_rest + "\r\n" + body;
}

}  // namespace

TEST(HttpServer, ServesRoutesAndRefusesWhatItMust) {
  Options o;
  o.max_body = 16;
  o.allowed_origins = {"tavik://app"};
  Router router;
  router.on("POST", "/e", echo).otherwise([](const Request& r, Connection& c) {
    c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  const std::string host = "127.0.0.1:" + std::to_string(p);
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
      "forbidden";
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {req(p, "Content-Length: 3\r\n", "abcTRAILING"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPOST /e abc"},
      {req(p, "Content-Length: 3\r\nOrigin: http://localhost:5173\r\n", "abc"),
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPOST /e abc"},
      {req(p, "Origin: tavik://app\r\n", "", "POST /e?q=1"), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e "},
      {req(p, "", "", "GET /other"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {req(p, "Origin: http://evil.example\r\n"), forbidden},
      {req(p, "Origin: null\r\n"), forbidden},
      {"POST /e HTTP/1.1\r\nHost: evil.example:" + std::to_string(p) + "\r\n\r\n", forbidden},
      {"POST /e HTTP/1.1\r\n\r\n", forbidden},
      {"POST /e HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", forbidden},
      {req(p, "Content-Length: 17\r\n", std::string(17, 'x')),
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
       "Connection: close\r\n\r\nrequest body too large"},
      // Chunked bodies are not read unless enabled.
      {req(p, "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e "},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(p, c.request), c.answer) << c.request;

  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, ChunkedBodiesWhenEnabled) {
  Options o;
  o.accept_chunked = true;
  o.max_body = 64;
  o.style = HeadStyle::Strict;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient c(p);
  c.send(req(p, "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n"));
  std::this_thread::sleep_for(100ms);
  c.send("2;x\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nPOST /e abcde");
  std::string big = "50\r\n" + std::string(80, 'x') + "\r\n0\r\n\r\n";
  EXPECT_NE(round_trip(p, req(p, "Transfer-Encoding: chunked\r\n", big)).find("413 Payload Too Large"), std::string::npos);
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, LargeChunkedBodyInSmallWrites) {
  Options o;
  o.accept_chunked = true;
  o.style = HeadStyle::Strict;
  auto srv = start(o, [](const Request& r, Connection& c) {
    const std::string n = std::to_string(r.body.size()) + " " + std::to_string(r.body.find_first_not_of('q'));
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size()) + "\r\n\r\n" + n);
  });
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient c(p);
  c.send(req(p, "Transfer-Encoding: chunked\r\n"));
  const std::string chunk = "400\r\n" + std::string(1024, 'q') + "\r\n";
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(c.send(chunk));
  c.send("0\r\n\r\n");
  const std::string answer = c.read_all();
  EXPECT_NE(answer.find("\r\n\r\n1048576 " + std::to_string(std::string::npos)), std::string::npos) << answer;
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

namespace {

// A handler that holds its request until let go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace

TEST(HttpServer, ABlockedHandlerLeavesTheCapAfterItsTimeLimit) {
  auto gate = std::make_shared<Gate>();
  Options o;
  o.max_connections = 1;
  o.handler_timeout_ms = 100;
  o.close_on_handler_timeout = true;
  Router router;
  router.on("POST", "/block", [gate](const Request&, Connection&) { gate->wait(); }).otherwise(echo);
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient blocked(p);
  blocked.send(req(p, "", "", "POST /block"));
  // The blocked call's connection is shut down without an answer and its
  // place is free again, although its handler still runs.
  EXPECT_EQ(blocked.read_all(), "");
  EXPECT_TRUE(eventually([&] { return srv->active_connections() == 0; }));
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  gate->release();
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, StreamsHaveACapOfTheirOwn) {
  auto gate = std::make_shared<Gate>();
  Options o;
  o.max_connections = 1;
  o.max_streams = 1;
  Router router;
  router
      .on("GET", "/stream",
          [gate](const Request&, Connection& c) {
            if (!c.begin_stream()) {
              c.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
              return;
            }
            c.write("HTTP/1.1 200 OK\r\n\r\nopen\n");
            gate->wait();
          })
      .otherwise(echo);
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient stream(p);
  stream.send(req(p, "", "", "GET /stream"));
  ASSERT_TRUE(stream.read_until("open\n"));
  EXPECT_EQ(srv->open_streams(), 1u);
  EXPECT_TRUE(eventually([&] { return srv->active_connections() == 0; }));
  // Requests are still served beside the open stream; a second stream is
  // refused by its handler.
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  EXPECT_EQ(round_trip(p, req(p, "", "", "GET /stream")).rfind("HTTP/1.1 503", 0), 0u);
  gate->release();
  EXPECT_TRUE(eventually([&] { return srv->open_streams() == 0; }));
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, DropsOversizedHeadsSlowClientsAndShortBodies) {
  Options o;
  o.max_head = 1024;
  o.request_timeout_ms = 600;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  // A head past the limit without its end: closed without an answer.
  EXPECT_EQ(round_trip(p, "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a')), "");
  // A client that trickles its head is dropped when the request time runs out,
  // although each byte arrives well within the receive time-out.
  {
    RawClient c(p);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20 && !c.closed(); ++i) {
      c.send("G");
      c.read_until("\n", 100ms);
    }
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.received(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // A body shorter than announced, then the client waits: dropped, no answer.
  EXPECT_EQ(round_trip(p, req(p, "Content-Length: 10\r\n", "abc"), 5s), "");
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, CapsConcurrentConnections) {
  Options o;
  o.max_connections = 2;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient a(p), b(p);
  a.send("GET");
  b.send("GET");
  for (int i = 0; i < 200 && srv->active_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv->active_connections(), 2u);
  RawClient c(p);
  EXPECT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_EQ(c.received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  a.close();
  b.close();
  for (int i = 0; i < 500 && srv->active_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, StopEndsAcceptLoopAndFreesThePort) {
  auto srv = start(Options{}, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  srv->stop();
  ASSERT_TRUE(srv->wait(10s));
  Options again;
  again.port = p;
  auto second = start(again, echo);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), p);
  second->stop();
  EXPECT_TRUE(second->wait(10s));
}

namespace {

// True when a connection of local port `port` on 127.0.0.1 waits out its
// close (TIME-WAIT) in the system's table.
bool time_wait_on(std::uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return false;
  char line[512];
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned idx = 0;
    char local[64] = {}, remote[64] = {};
    unsigned state = 0;
    if (std::sscanf(line, " %u: %63s %63s %x", &idx, local, remote, &state) == 4 && std::string(local) == want &&
        state == 0x06)
      found = true;
  }
  std::fclose(f);
  return found;
}

}  // namespace

// A server restarted right after it answered a connection gets its port
// again, though that connection still waits out its close; a server that
// really runs there still keeps the port to itself.
TEST(HttpServer, ARestartRightAfterAnAnswerGetsItsPortAgain) {
  auto srv = start(Options{}, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  // The server closes first, so its side of the connection waits out the close.
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  srv->stop();
  ASSERT_TRUE(srv->wait(10s));
  ASSERT_TRUE(time_wait_on(p));
  Options again;
  again.port = p;
  auto second = Server::start(again, echo);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Server>>(second)) << std::get<StartError>(second).text;
  auto& running = std::get<std::shared_ptr<Server>>(second);
  EXPECT_EQ(running->port(), p);
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  // A second server on the port of a running one is refused.
  auto third = Server::start(again, echo);
  ASSERT_TRUE(std::holds_alternative<StartError>(third));
  EXPECT_EQ(std::get<StartError>(third).text, std::strerror(EADDRINUSE));
  running->stop();
  EXPECT_TRUE(running->wait(10s));
}
