#include "editor/http/budget.hpp"
#include "editor/http/client.hpp"
#include "editor/http/head.hpp"
#include "editor/http/server.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavik::http;
using namespace std::chrono_literals;

TEST(HttpHead, ReadsEveryHeadOneWay) {
  struct Case {
    std::string head;
    const char* method;
    const char* target;
    std::uint64_t length;
    bool chunked;
  };
  const Case cases[] = {
      {"POST /api/input?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "POST", "/api/input?x=1", 5, false},
      {"POST /a HTTP/1.0\r\nCONTENT-LENGTH:12\r\n\r\n", "POST", "/a", 12, false},
      {"POST / HTTP/1.1\r\nContent-Length: 007\r\n\r\n", "POST", "/", 7, false},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST", "/", 18446744073709551615ull, false},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "POST", "/mcp", 0, true},
      // The lists of several Transfer-Encoding headers count together.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", "POST", "/", 0, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunkedx\r\n\r\n", "POST", "/", 0, false},
      {"get /b.txt HTTP/1.1\r\n\r\n", "get", "/b.txt", 0, false},
      {"GET \xff/x HTTP/1.1\r\n\r\n", "GET", "\xef\xbf\xbd/x", 0, false},
      // Without its end, as given to the parser by hand.
      {"GET / HTTP/1.1\r\nHost: a\r\n", "GET", "/", 0, false},
  };
  for (const auto& c : cases) {
    ParsedHead p = parse_head(c.head);
    ASSERT_TRUE(p) << c.head << ": " << p.fault;
    EXPECT_EQ(p.head.method, c.method) << c.head;
    EXPECT_EQ(p.head.target, c.target) << c.head;
    EXPECT_EQ(p.head.content_length, c.length) << c.head;
    EXPECT_EQ(p.head.chunked, c.chunked) << c.head;
  }
  ParsedHead p = parse_head("GET /x?y HTTP/1.1\r\nhost:  localhost:9 \t\r\nX-Text: \t a\xff b \r\n\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.head.path(), "/x");
  ASSERT_TRUE(p.head.header("HOST"));
  EXPECT_EQ(*p.head.header("HOST"), "localhost:9");
  EXPECT_EQ(*p.head.header("x-text"), "a\xef\xbf\xbd b");
  EXPECT_FALSE(p.head.header("origin"));
}

TEST(HttpHead, RefusesWhatItCannotReadOneWay) {
  const std::string line = "malformed request line", header = "malformed header line",
                    length = "malformed Content-Length", lone = "malformed request head: lone CR or LF";
  struct Case {
    std::string head, fault;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: 1e9\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", length},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", "duplicate Content-Length header"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHOST: evil.example:1\r\n\r\n", "duplicate Host header"},
      {"GET / HTTP/1.1\r\nOrigin: http://localhost\r\norigin: http://evil.example\r\n\r\n", "duplicate Origin header"},
      // Lone line breaks: a whole head, and one inside a header line that
      // would otherwise hide the header after it.
      {"POST  /a   HTTP/1.1\nContent-Length:12\n\n", lone},
      {"GET / HTTP/1.1\r\nX-A: a\nOrigin: http://evil.example\r\n\r\n", lone},
      {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", lone},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", header},
      {"GET / HTTP/1.1\r\n Host: folded\r\n\r\n", header},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", header},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", header},
      {std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), header},
      {"GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", header},
      {"\r\n\r\n", line},
      {"GET\r\n\r\n", line},
      {"GET /\r\n\r\n", line},
      {"GET  / HTTP/1.1\r\n\r\n", line},
      {"GET / HTTP/1.1 \r\n\r\n", line},
      {"GET / HTTP/2.0\r\n\r\n", line},
      {"GET / http/1.1\r\n\r\n", line},
      {"G(T / HTTP/1.1\r\n\r\n", line},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), line},
  };
  for (const auto& c : cases) {
    ParsedHead p = parse_head(c.head);
    EXPECT_FALSE(p) << c.head;
    EXPECT_EQ(p.fault, c.fault) << c.head;
  }
}

TEST(HttpHead, ScannerFindsTheEndOrALoneLineBreakAsBytesArrive) {
  struct Case {
    std::string bytes;
    HeadScanner::State state;
    std::size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody\n", HeadScanner::State::Done, 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadScanner::State::More, 0},
      {"GET / HTTP/1.1\r\n\r", HeadScanner::State::More, 0},
      // Refused at once, without waiting for an end that never comes.
      {"GET / HTTP/1.1\nHost: a", HeadScanner::State::Bad, 0},
      {"GET / HTTP/1.1\r\nX: a\rb", HeadScanner::State::Bad, 0},
      {"\n", HeadScanner::State::Bad, 0},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      HeadScanner s;
      for (std::size_t at = step; at < c.bytes.size() + step; at += step)
        s.scan(std::string_view(c.bytes).substr(0, std::min(at, c.bytes.size())));
      EXPECT_EQ(s.state(), c.state) << c.bytes << " " << step;
      if (c.state == HeadScanner::State::Done) {
        EXPECT_EQ(s.end(), c.end) << c.bytes;
      }
    }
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

  // Malformed bodies are known as soon as the byte that shows it arrives.
  struct Bad {
    std::string enc;
    ChunkedDecoder::State state;
  };
  const Bad more_or_bad[] = {
      {"5\nhello\r\n0\r\n\r\n", ChunkedDecoder::State::Bad},
      {"5\r\nhelloXY0\r\n\r\n", ChunkedDecoder::State::Bad},
      {"5\r\nhello\r0\r\n", ChunkedDecoder::State::Bad},
      {"5\rx", ChunkedDecoder::State::Bad},
      {"+5\r\nhello\r\n", ChunkedDecoder::State::Bad},
      {" 5\r\nhello\r\n", ChunkedDecoder::State::Bad},
      {"5 x\r\nhello\r\n", ChunkedDecoder::State::Bad},
      {"\r\n", ChunkedDecoder::State::Bad},
      {"zz\r\n", ChunkedDecoder::State::Bad},
      {"ffffffffffffffffff\r\n", ChunkedDecoder::State::Bad},
      {"1;" + std::string(ChunkedDecoder::kMaxChunkLine, 'x'), ChunkedDecoder::State::Bad},
      {"1;a\x01\r\n", ChunkedDecoder::State::Bad},
      {"5 ;a=b\r\nhello\r\n0\r\n", ChunkedDecoder::State::Done},
      {"5;ext=\"q\"\r\nhello\r\n", ChunkedDecoder::State::More},
      {"5\r\nhel", ChunkedDecoder::State::More},
      {"5;ext\r", ChunkedDecoder::State::More},
  };
  for (const auto& c : more_or_bad) {
    ChunkedDecoder d;
    EXPECT_EQ(d.feed(c.enc), c.state) << c.enc.substr(0, 40);
  }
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

std::string bad_request(std::string_view why) {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + std::string(why);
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
  // The client keeps its side open: an answer shows the server did not wait.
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
      // Heads that do not read are answered at once, whatever follows.
      {req(p, "Content-Length: abc\r\n", "abc"), bad_request("malformed Content-Length")},
      {req(p, "Content-Length: -1\r\n"), bad_request("malformed Content-Length")},
      {req(p, "Content-Length: 1e9\r\n"), bad_request("malformed Content-Length")},
      {req(p, "Content-Length: 99999999999999999999\r\n"), bad_request("malformed Content-Length")},
      {req(p, "Content-Length: 5, 5\r\n", "hello"), bad_request("malformed Content-Length")},
      {req(p, "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), bad_request("duplicate Content-Length header")},
      {req(p, "Host: evil.example:1\r\n"), bad_request("duplicate Host header")},
      {req(p, "Origin: tavik://app\r\nOrigin: http://evil.example\r\n"), bad_request("duplicate Origin header")},
      {"POST /e HTTP/1.1\nHost: " + host + "\nContent-Length: 3\n\nabc", bad_request("malformed request head: lone CR or LF")},
      {req(p, "X-A: a\nOrigin: http://evil.example\r\n"), bad_request("malformed request head: lone CR or LF")},
      {req(p, "Content-Length : 3\r\n", "abc"), bad_request("malformed header line")},
      {req(p, "", "", "POST /e x"), bad_request("malformed request line")},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(p, c.request), c.answer) << c.request;

  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, ChunkedBodiesWhenEnabled) {
  Options o;
  o.accept_chunked = true;
  o.max_body = 64;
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
  // A chunk announced past the cap is refused at once, as a Content-Length
  // past it is, the client still sending.
  const std::string too_large =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
      "Connection: close\r\n\r\nrequest body too large";
  for (const char* enc : {"ffffffffffffffff\r\n", "ffffffffffffffff", "41;x\r\n", "3\r\nabc\r\n3e\r\nab"}) {
    RawClient huge(p);
    huge.send(req(p, "Transfer-Encoding: chunked\r\n", enc));
    EXPECT_EQ(huge.read_all(), too_large) << enc;
  }
  EXPECT_EQ(round_trip(p, req(p, "Content-Length: 65\r\n")), too_large);
  // A malformed body is answered as soon as it shows, the client still sending.
  for (const char* enc : {"3\nabc\r\n", "3\r\nabcd\r\n", "x\r\n"}) {
    RawClient bad(p);
    bad.send(req(p, "Transfer-Encoding: chunked\r\n", enc));
    EXPECT_EQ(bad.read_all(), bad_request("malformed chunked body")) << enc;
  }
  // A body that ends before it is complete.
  for (const auto& [head, body] : {std::pair{"Transfer-Encoding: chunked\r\n", "3\r\nab"}, std::pair{"Content-Length: 5\r\n", "abc"}}) {
    RawClient cut(p);
    cut.send(req(p, head, body));
    cut.finish_sending();
    EXPECT_EQ(cut.read_all(), bad_request("incomplete request body")) << head;
  }
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, LargeChunkedBodyInSmallWrites) {
  Options o;
  o.accept_chunked = true;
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
  o.max_writing = 1;
  o.handler_timeout_ms = 100;
  o.close_on_handler_timeout = true;
  Router router;
  // The blocked call has taken the one place an answer may wait in.
  router
      .on("POST", "/block",
          [gate](const Request&, Connection& c) {
            c.reserve();
            gate->wait();
          })
      .otherwise(echo);
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient blocked(p);
  blocked.send(req(p, "", "", "POST /block"));
  // The blocked call's connection is shut down without an answer and its
  // places are free again, although its handler still runs.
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
  o.head_timeout_ms = 600;
  o.request_timeout_ms = 1200;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  // A head past the limit without its end: closed without an answer.
  EXPECT_EQ(round_trip(p, "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a')), "");
  // A client that trickles its head is dropped when the head time runs out,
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

TEST(HttpServer, CapsRequestsServedAtOnce) {
  auto gate = std::make_shared<Gate>();
  Options o;
  o.max_connections = 2;
  Router router;
  router
      .on("POST", "/block",
          [gate](const Request& r, Connection& c) {
            gate->wait();
            echo(r, c);
          })
      .otherwise(echo);
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient a(p), b(p);
  a.send(req(p, "", "", "POST /block"));
  b.send(req(p, "", "", "POST /block"));
  ASSERT_TRUE(eventually([&] { return srv->active_connections() == 2; }));
  // Connections still sending their heads take no place.
  RawClient idle1(p), idle2(p);
  idle1.send("GET");
  idle2.send("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return srv->waiting_connections() == 2; }));
  EXPECT_EQ(srv->active_connections(), 2u);
  RawClient c(p);
  c.send(req(p, ""));
  EXPECT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_EQ(c.received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << c.received();
  gate->release();
  EXPECT_EQ(a.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nPOST /block ");
  EXPECT_EQ(b.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nPOST /block ");
  EXPECT_TRUE(eventually([&] { return srv->active_connections() == 0; }));
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

// More slow clients than the server serves requests at once, dropped when
// their head time runs out and coming back at once: every other request is
// still answered.
TEST(HttpServer, SlowClientsDoNotShutOthersOut) {
  Options o;
  o.head_timeout_ms = 1000;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  ASSERT_EQ(o.max_connections, 64u);
  SlowClients slow(p, 80, "POST /e HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nX-Slow: ", 200ms);
  ASSERT_TRUE(eventually([&] { return srv->waiting_connections() > 64; }));
  EXPECT_EQ(srv->active_connections(), 0u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(round_trip(p, req(p, "Content-Length: 4\r\n", "ping"), 10s),
              "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nPOST /e ping")
        << i;
    std::this_thread::sleep_for(300ms);
  }
  // They were dropped and came back meanwhile.
  EXPECT_TRUE(eventually([&] { return slow.opened() > 80; }));
  EXPECT_EQ(round_trip(p, req(p, "Content-Length: 4\r\n", "ping"), 10s),
            "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nPOST /e ping");
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

TEST(HttpServer, WaitingConnectionsHaveABound) {
  Options o;
  o.max_waiting = 4;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  RawClient oldest(p);
  oldest.send("G");
  ASSERT_TRUE(eventually([&] { return srv->waiting_connections() == 1; }));
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<RawClient>(p));
    others.back()->send("G");
  }
  ASSERT_TRUE(eventually([&] { return srv->waiting_connections() == 4; }));
  // A new request makes room by dropping the oldest waiting connection.
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  EXPECT_EQ(oldest.read_all(), "");
  EXPECT_TRUE(oldest.closed());
  EXPECT_FALSE(others[0]->read_until("HTTP", 200ms));
  EXPECT_FALSE(others[0]->closed());
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

// Past the bound on waiting bodies, small requests are still read and the
// large ones take turns, so each of them completes.
TEST(HttpServer, LargeBodiesPastTheirBoundTakeTurns) {
  Options o;
  o.max_waiting_bytes = 256 * 1024;
  o.max_body = 1u << 20;
  auto srv = start(o, [](const Request& r, Connection& c) {
    const std::string n = std::to_string(r.body.size()) + " " + std::to_string(r.body.find_first_not_of(r.body[0]));
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size()) + "\r\n\r\n" + n);
  });
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  auto answer = [](std::string n) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size()) + "\r\n\r\n" + n; };
  const std::string none = " " + std::to_string(std::string::npos);
  const std::string whole = answer("1048576" + none);
  RawClient a(p), b(p);
  ASSERT_TRUE(a.send(req(p, "Content-Length: 1048576\r\n", std::string(600 * 1024, 'a'))));
  std::thread send_b([&] { b.send(req(p, "Content-Length: 1048576\r\n", std::string(1u << 20, 'b'))); });
  EXPECT_EQ(round_trip(p, req(p, "Content-Length: 4\r\n", "pong"), 10s), answer("4 1"));
  ASSERT_TRUE(a.send(std::string((1u << 20) - 600 * 1024, 'a')));
  send_b.join();
  EXPECT_EQ(a.read_all(), whole);
  EXPECT_EQ(b.read_all(), whole);
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

namespace {

// Answers `GET /big` with `size` bytes of "x" (counting them in `served`)
// and anything else as echo does.
Router big_answers(std::size_t size, std::shared_ptr<std::atomic<int>> served = nullptr) {
  Router router;
  router
      .on("GET", "/big",
          [size, served](const Request&, Connection& c) {
            c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
            c.write(std::string(size, 'x'));
            if (served) ++*served;
          })
      .otherwise(echo);
  return router;
}

std::string big_answer(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
}

}  // namespace

// A client that does not read its answer holds no place under the request
// cap: what its socket does not take is sent by the writing thread, kept in
// the answer budget, and let go once sent.
TEST(HttpServer, AnswersLeftToClientsThatDoNotReadHoldNoPlace) {
  Options o;
  o.max_connections = 1;
  // Four times what the system's socket buffers may take of it.
  const std::size_t size = 16u << 20;
  o.answer_share = size + kSmallAnswer;  // within its connection's share
  auto srv = start(o, big_answers(size));
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  const std::size_t before = answer_bytes_held();
  RawClient slow(p);
  slow.send(req(p, "", "", "GET /big"));
  ASSERT_TRUE(eventually([&] { return srv->writing_connections() == 1 && srv->active_connections() == 0; }));
  // Far more than the sockets take waits in the budget, and the one place
  // there is serves others.
  EXPECT_GT(answer_bytes_held(), before + size / 2);
  EXPECT_LE(answer_bytes_held(), before + size);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  // Read now, the answer comes whole and in order, and its bytes are let go.
  EXPECT_EQ(slow.read_all(), big_answer(size));
  EXPECT_TRUE(eventually([&] { return srv->writing_connections() == 0 && answer_bytes_held() == before; }));
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

std::string refused(std::string_view why) {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + std::string(why);
}

// Answers that wait for their clients have bounds: an answer that finds as
// many waiting as may is refused before its first byte (the waiting ones go
// on), and one whose client takes nothing for the write time-out is dropped.
TEST(HttpServer, AnswersPastTheirBoundsAreRefusedOrDropped) {
  const std::size_t size = 8u << 20;
  const std::size_t before = answer_bytes_held();
  {
    Options o;
    o.max_writing = 1;
    o.write_timeout_ms = 0;
    o.answer_share = size + kSmallAnswer;
    auto srv = start(o, big_answers(size));
    ASSERT_TRUE(srv);
    const auto p = srv->port();
    RawClient first(p), second(p);
    first.send(req(p, "", "", "GET /big"));
    ASSERT_TRUE(eventually([&] { return srv->writing_connections() == 1; }));
    second.send(req(p, "", "", "GET /big"));
    EXPECT_EQ(second.read_all(), refused("too many answers waiting"));
    EXPECT_TRUE(second.closed());
    EXPECT_EQ(srv->writing_connections(), 1u);
    EXPECT_EQ(first.read_all(), big_answer(size));
    // The place is free again.
    EXPECT_TRUE(eventually([&] { return srv->writing_connections() == 0; }));
    EXPECT_EQ(round_trip(p, req(p, "", "", "GET /big")), big_answer(size));
    srv->stop();
    EXPECT_TRUE(srv->wait(10s));
  }
  {
    Options o;
    o.write_timeout_ms = 300;
    o.answer_share = size + kSmallAnswer;
    auto served = std::make_shared<std::atomic<int>>(0);
    auto srv = start(o, big_answers(size, served));
    ASSERT_TRUE(srv);
    const auto p = srv->port();
    RawClient idle(p);
    idle.send(req(p, "", "", "GET /big"));
    ASSERT_TRUE(eventually([&] {
      return *served == 1 && srv->active_connections() == 0 && srv->writing_connections() == 0 &&
             answer_bytes_held() == before;
    }));
    const std::string cut = idle.read_all();
    EXPECT_TRUE(idle.closed());
    EXPECT_LT(cut.size(), size);
    srv->stop();
    EXPECT_TRUE(srv->wait(10s));
  }
}

// Clients that never read large answers (files) fill the places kept for
// large answers only: the last eighth stays for small answers, so every
// other client still gets its small answer, while a further large one is
// refused before its first byte; the waiting answers go on whole.
TEST(HttpServer, ClientsThatNeverReadLeaveRoomForSmallAnswers) {
  const std::size_t size = 16u << 20;
  char name[] = "/tmp/tavik-http-file-XXXXXX";
  const int made = ::mkstemp(name);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::ftruncate(made, static_cast<off_t>(size)), 0);
  ::close(made);
  const std::string path = name;
  Options o;
  o.max_writing = 8;
  o.write_timeout_ms = 0;
  ASSERT_EQ(kept_for_small_answers(o.max_writing), 1u);
  Router router;
  router
      .on("GET", "/file",
          [path, size](const Request&, Connection& c) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return c.drop();
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            if (c.reserve(head.size(), fd) && c.write(head)) c.send_file(fd, 0, size);
            ::close(fd);
          })
      .otherwise(echo);
  auto srv = start(o, router);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<RawClient>(p, kSmallReceiveBuffer));
    idle.back()->send(req(p, "", "", "GET /file"));
    ASSERT_TRUE(eventually([&] { return srv->writing_connections() == idle.size(); })) << i;
  }
  RawClient large(p, kSmallReceiveBuffer);
  large.send(req(p, "", "", "GET /file"));
  EXPECT_EQ(large.read_all(), refused("too many answers waiting"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  EXPECT_EQ(srv->writing_connections(), 7u);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  for (auto& c : idle) {
    const std::string got = c->read_all(120s);
    EXPECT_EQ(got.size(), head.size() + size);
    EXPECT_EQ(got.rfind(head, 0), 0u);
  }
  EXPECT_TRUE(eventually([&] { return srv->writing_connections() == 0; }));
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
  ::unlink(path.c_str());
}

// One connection's answer holds no more than its share of the answer budget
// while other answers hold some of it: past its share it is refused then,
// before its first byte, and given whole when nothing else waits, up to
// kAnswerAlone; past that it is refused whatever waits.
TEST(HttpServer, OneConnectionHoldsNoMoreThanItsShareOfTheBudget) {
  ASSERT_TRUE(eventually([] { return answer_bytes_held() == 0; })) << "nothing else may hold the budget";
  Options o;
  o.write_timeout_ms = 0;
  // Far more than the system's socket buffers take of an answer, so that
  // most of one within it waits in the budget.
  o.answer_share = (12u << 20) + kSmallAnswer;
  // Answers "GET /n?<size>" with <size> bytes, reserved before their first.
  auto srv = start(o, [](const Request& r, Connection& c) {
    const std::size_t size = std::stoull(r.head.target.substr(r.head.target.find('?') + 1));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    if (!c.reserve(head.size() + size)) return;
    if (c.write(head)) c.write(std::string(size, 'x'));
  });
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  const auto ask = [p](std::size_t size) { return req(p, "", "", "GET /n?" + std::to_string(size)); };
  // Whether `got` is `want`, showing the start of what came when it is not.
  const auto is = [](const std::string& got, const std::string& want) {
    return got == want ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << got.size() << " bytes: " << got.substr(0, 120);
  };
  const std::size_t within = o.answer_share - kSmallAnswer, past = 2 * within;
  ASSERT_LT(past, kAnswerAlone);
  // Nothing else waits: an answer past the share is given whole, one past
  // kAnswerAlone is refused.
  EXPECT_TRUE(is(round_trip(p, ask(past)), big_answer(past)));
  EXPECT_TRUE(is(round_trip(p, ask(kAnswerAlone)), refused("no room for this answer now")));
  EXPECT_TRUE(eventually([&] { return answer_bytes_held() == 0; }));
  // A client that does not read holds its answer, within its share.
  RawClient idle(p, kSmallReceiveBuffer);
  idle.send(ask(within));
  ASSERT_TRUE(eventually([&] { return srv->writing_connections() == 1 && answer_bytes_held() > within / 2; }));
  EXPECT_LE(answer_bytes_held(), o.answer_share);
  // Beside it an answer past the share is refused before its first byte; one
  // within it is given whole.
  EXPECT_TRUE(is(round_trip(p, ask(past)), refused("no room for this answer now")));
  EXPECT_TRUE(is(round_trip(p, ask(within)), big_answer(within)));
  EXPECT_TRUE(is(idle.read_all(), big_answer(within)));
  EXPECT_TRUE(eventually([&] { return srv->writing_connections() == 0 && answer_bytes_held() == 0; }));
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

// A failure on the server's reading or writing thread, or on the thread that
// serves one request (an allocation that fails there), drops the one
// connection it met; the server goes on serving the others.
TEST(HttpServer, AFailureWhileReadingOrSendingDropsThatConnectionOnly) {
  const std::size_t before = answer_bytes_held();
  const std::size_t size = 8u << 20;
  Options o;
  o.write_timeout_ms = 0;
  o.answer_share = size + kSmallAnswer;
  auto srv = start(o, big_answers(size));
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  {
    tavik::http::testing::fail_next_read();
    RawClient met(p);
    met.send(req(p, ""));
    EXPECT_EQ(met.read_all(), "");
    EXPECT_TRUE(met.closed());
  }
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  {
    RawClient met(p);
    met.send(req(p, "", "", "GET /big"));
    ASSERT_TRUE(eventually([&] { return srv->writing_connections() == 1; }));
    tavik::http::testing::fail_next_send();
    const std::string cut = met.read_all();
    EXPECT_TRUE(met.closed());
    EXPECT_LT(cut.size(), size);
  }
  EXPECT_TRUE(eventually([&] { return srv->writing_connections() == 0 && answer_bytes_held() == before; }));
  EXPECT_EQ(round_trip(p, req(p, "", "", "GET /big")), big_answer(size));
  {
    // The thread that serves a request fails as it starts.
    tavik::http::testing::fail_next_serve();
    RawClient met(p);
    met.send(req(p, ""));
    EXPECT_EQ(met.read_all(), "");
    EXPECT_TRUE(met.closed());
  }
  EXPECT_TRUE(eventually([&] { return srv->active_connections() == 0; }));
  EXPECT_EQ(round_trip(p, req(p, "")), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nPOST /e ");
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
}

// A failure on a server thread is logged even when the line itself cannot
// be had (the memory ran out): it is written from a buffer of its own.
TEST(HttpServer, AFailureIsLoggedWhenItsLineFindsNoMemory) {
  std::string lines;
  bool failed_once = false;
  auto before = tavik::log::set_sink([&](tavik::log::Stream, std::string_view t) {
    if (!failed_once && t.find("出错") != std::string_view::npos) {
      failed_once = true;
      throw std::bad_alloc();
    }
    lines.append(t).append("\n");
  });
  Options o;
  auto srv = start(o, echo);
  ASSERT_TRUE(srv);
  const auto p = srv->port();
  tavik::http::testing::fail_next_serve();
  RawClient met(p);
  met.send(req(p, ""));
  EXPECT_EQ(met.read_all(), "");
  EXPECT_TRUE(eventually([&] { return srv->active_connections() == 0; }));
  srv->stop();
  EXPECT_TRUE(srv->wait(10s));
  tavik::log::set_sink(std::move(before));
  EXPECT_TRUE(failed_once);
  EXPECT_NE(lines.find("[http] ⚠ 处理请求的线程出错，已断开这个连接：std::bad_alloc"), std::string::npos) << lines;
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
