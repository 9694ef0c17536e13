#include <gtest/gtest.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "editor/http/budget.hpp"
#include "editor/http/client.hpp"
#include "editor/mcp/server.hpp"
#include "editor/mcp/test_support.hpp"
#include "editor/publish/stage_publish.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"

namespace tavik::stage_mcp {
namespace {

using testing::Harness;

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

class McpServer : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = start_server(h.state, 0);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<http::Server>>(started)) << std::get<std::string>(started);
    server = std::get<std::shared_ptr<http::Server>>(started);
    port = server->port();
    host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  void TearDown() override {
    server->stop();
    EXPECT_TRUE(server->wait(std::chrono::seconds(30)));
  }
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  std::string post_with_length(std::string_view length) {
    return "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: " + std::string(length) +
           "\r\n\r\n{\"method\":\"ping\"}";
  }
  Harness h;
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::string host;
};

TEST_F(McpServer, ExactAnswers) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  const std::string init_answer =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"qvx-stage-mcp","version":"1.0.16"}}})";
  const std::string parse_error_prefix = R"({"error":{"code":-32700,"message":"JSON 解析失败：)";
  std::string zeros_129 = "[0";
  for (int i = 1; i < 129; ++i) zeros_129 += ",0";
  zeros_129 += "]";
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // whole answer, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {"initialize", post("/mcp", init), response("200 OK", kJson, init_answer)},
      {"options without an origin", "OPTIONS /mcp HTTP/1.1\r\n" + host + "\r\n",
       response("405 Method Not Allowed", kText, "POST /mcp only")},
      {"get", "GET /mcp HTTP/1.1\r\n" + host + "\r\n", response("405 Method Not Allowed", kText, "POST /mcp only")},
      {"lower-case post", "post /mcp HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
       response("405 Method Not Allowed", kText, "POST /mcp only")},
      {"trailing slash", post("/mcp/", init), response("405 Method Not Allowed", kText, "POST /mcp only")},
      {"query string", post("/mcp?x=1", init), response("200 OK", kJson, init_answer)},
      {"notification", post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       response("202 Accepted", kText, "")},
      {"empty batch", post("/mcp", "[]"),
       response("200 OK", kJson,
                R"({"error":{"code":-32600,"message":"空的批量：一批至少要有一条消息"},"id":null,"jsonrpc":"2.0"})")},
      {"byte-order mark", post("/mcp", "\xEF\xBB\xBF[{\"id\":2.00,\"method\":\"ping\"}]"),
       response("200 OK", kJson, R"([{"id":2.00,"jsonrpc":"2.0","result":{}}])")},
      {"batch", post("/mcp", R"([{"id":7,"method":"ping"},{"method":"notifications/initialized"}])"),
       response("200 OK", kJson, R"([{"id":7,"jsonrpc":"2.0","result":{}}])")},
      {"header names in any case",
       "POST /mcp HTTP/1.1\r\n" + host + "CONTENT-LENGTH: 17\r\n\r\n{\"method\":\"ping\"}",
       response("200 OK", kJson, R"({"id":null,"jsonrpc":"2.0","result":{}})")},
      {"chunked with an extension",
       "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, Chunked\r\n\r\n" +
           "1a;name=v\r\n{\"id\":3,\"method\":\"ping\"}  \r\n0\r\n\r\n",
       response("200 OK", kJson, R"({"id":3,"jsonrpc":"2.0","result":{}})")},

      {"foreign host", "POST /mcp HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                           "\r\nContent-Length: 2\r\n\r\n{}",
       response("403 Forbidden", kText, "forbidden")},
      {"body too large", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 8388609\r\n\r\n",
       response("413 Payload Too Large", kText, "request body too large")},
      {"chunk too large", "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       response("413 Payload Too Large", kText, "request body too large")},

      // Heads and bodies that do not read are answered at once (the client
      // keeps its side open), as the preview server answers them.
      {"length no number", "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: ten\r\n\r\n{\"method\":\"ping\"}",
       response("400 Bad Request", kText, "malformed Content-Length")},
      {"negative length", post_with_length("-1"), response("400 Bad Request", kText, "malformed Content-Length")},
      {"length with exponent", post_with_length("1e9"), response("400 Bad Request", kText, "malformed Content-Length")},
      {"length of 20 digits", post_with_length("99999999999999999999"),
       response("400 Bad Request", kText, "malformed Content-Length")},
      {"length listed twice", post_with_length("17, 17"), response("400 Bad Request", kText, "malformed Content-Length")},
      {"two lengths", post("/mcp", "{\"method\":\"ping\"}", "Content-Length: 17\r\n"),
       response("400 Bad Request", kText, "duplicate Content-Length header")},
      {"two hosts", post("/mcp", "{}", "Host: evil.example:1\r\n"), response("400 Bad Request", kText, "duplicate Host header")},
      {"lone LF ends", "POST /mcp HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\nContent-Length: 2\n\n{}",
       response("400 Bad Request", kText, "malformed request head: lone CR or LF")},
      {"origin hidden behind a lone LF", post("/mcp", "{}", "X-A: a\nOrigin: http://evil.example\r\n"),
       response("400 Bad Request", kText, "malformed request head: lone CR or LF")},
      {"malformed chunked body", "POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\n{}",
       response("400 Bad Request", kText, "malformed chunked body")},
      // Ids as the client wrote them.
      {"ids past 64 bits", post("/mcp", R"([{"id":123456789012345678901234567890,"method":"ping"},{"id":18446744073709551616,"method":"ping"},{"id":-0,"method":"ping"}])"),
       response("200 OK", kJson, R"([{"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}},{"id":18446744073709551616,"jsonrpc":"2.0","result":{}},{"id":-0,"jsonrpc":"2.0","result":{}}])")},
      {"batch too long", post("/mcp", zeros_129),
       response("200 OK", kJson,
                R"({"error":{"code":-32600,"message":"一次批量最多 128 条消息，这一批有 129 条：分几次发送（这一批一条也没有执行）"},"id":null,"jsonrpc":"2.0"})")},
  };
  for (const auto& c : cases) {
    std::string got = http::round_trip(port, c.request);
    if (c.prefix) EXPECT_TRUE(got.starts_with(c.answer)) << c.what << "\n" << got;
    else EXPECT_EQ(got, c.answer) << c.what;
  }
  // The empty body, and text after a NUL byte: -32700 with a null id.
  for (std::string req : {"POST /mcp HTTP/1.1\r\n" + host + "\r\n",
                          post("/mcp", std::string("{\"method\":\"ping\"}\0[", 19))}) {
    std::string got = http::round_trip(port, req);
    auto body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.starts_with(parse_error_prefix)) << got;
    EXPECT_TRUE(body.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << got;
  }
}

// Pages of every origin are refused, loopback ones (a preview page, a dev
// server page) included, and so is a browser's preflight; nothing grants
// cross-origin access.
TEST_F(McpServer, RequestsWithAnOriginAreRefused) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  *h.editor = (tmp / "proj").string();
  const std::filesystem::path written = tmp / "proj" / "src" / "pwned.ts";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stage_write_file","arguments":{"path":"src/pwned.ts","text":"x"}}})";
  const std::string forbidden = response("403 Forbidden", kText, "forbidden");
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const char* const origins[] = {"https://evil.example", "http://localhost:5173", "http://127.0.0.1:4173",
                                 "http://[::1]:8080", "null", "tavik://app", "", "HTTP://LOCALHOST"};
  for (const char* origin : origins) {
    const std::string header = "Origin: " + std::string(origin) + "\r\n";
    EXPECT_EQ(http::round_trip(port, post("/mcp", call, header)), forbidden) << origin;
    EXPECT_EQ(http::round_trip(port, post("/mcp", call, "oRiGiN: " + std::string(origin) + "\r\n")), forbidden)
        << origin;
  }
  EXPECT_EQ(http::round_trip(port, post("/mcp", call, "Origin: " + own + "\r\n")), forbidden);
  // A preflight as a browser sends it.
  EXPECT_EQ(http::round_trip(port, "OPTIONS /mcp HTTP/1.1\r\n" + host + "Origin: http://localhost:5173\r\n"
                                   "Access-Control-Request-Method: POST\r\n"
                                   "Access-Control-Request-Headers: content-type\r\n\r\n"),
            forbidden);
  // A chunked body is refused before it is read.
  EXPECT_EQ(http::round_trip(port, "POST /mcp HTTP/1.1\r\n" + host +
                                       "Origin: http://localhost:1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
            forbidden);
  // No refused call reached the tool.
  EXPECT_FALSE(std::filesystem::exists(written));
  // The same call without an Origin is served, without any Access-Control header.
  const std::string served = http::round_trip(port, post("/mcp", call));
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\n")) << served;
  EXPECT_EQ(served.find("Access-Control"), std::string::npos) << served;
  EXPECT_EQ(testing::slurp(written), "x");
}

TEST_F(McpServer, ChunkedBodyInPieces) {
  http::RawClient c(port);
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"));
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + std::string(data) + "\r\n";
  };
  const std::string first = chunk(R"([{"id")"), second = chunk(R"(:1,"method":"ping"}])");
  ASSERT_TRUE(c.send(first.substr(0, 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.send(first.substr(4) + second));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.send("0\r\n\r\n"));
  EXPECT_EQ(c.read_all(), response("200 OK", kJson, R"([{"id":1,"jsonrpc":"2.0","result":{}}])"));
}

// A client that asks for a large answer and does not read it is dropped
// once the answer's time is up, and the answer is let go with it: it does
// not hold its memory until the call's own time limit.
TEST_F(McpServer, AClientThatDoesNotReadIsDroppedWithItsAnswer) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  testing::put(tmp / "proj" / "src" / "ctl.txt", std::string(512 * 1024, '\x01'));
  *h.editor = (tmp / "proj").string();
  h.state->answer_send_limit = std::chrono::seconds(1);
  std::string batch = "[";
  for (int i = 0; i < 8; ++i)
    batch += std::string(i ? "," : "") +
             R"({"id":1,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/ctl.txt"}}})";
  batch += "]";
  const std::size_t before = http::answer_bytes_held();
  http::reset_answer_peak();
  http::RawClient c(port, http::kSmallReceiveBuffer);
  ASSERT_TRUE(c.send(post("/mcp", batch)));
  // About 3.7 MB of answer a read (all eight fit one answer when nothing
  // else waits, one when something does), far more than the client's small
  // window takes; nothing is read. The answer, held in the budget, waits for
  // its client (a second), then is let go: within the minute this allows,
  // far below the call's time limit.
  EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return http::answer_bytes_peak() > before + (3u << 20) && server->active_connections() == 0 &&
           server->writing_connections() == 0 && http::answer_bytes_held() == before;
  })) << http::answer_bytes_peak() << " " << server->writing_connections();
  // What the client gets now is cut short of the announced length.
  const std::string got = c.read_all(std::chrono::seconds(30));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  const auto length_at = got.find("Content-Length: ") + 16;
  const std::size_t length = std::stoul(got.substr(length_at, got.find("\r\n", length_at) - length_at));
  EXPECT_GT(length, 3u << 20);
  EXPECT_LT(got.size() - (got.find("\r\n\r\n") + 4), length);
}

// Eight clients that ask for two large reads each and never read their
// answers hold one share of the answer budget each (the first, while none
// other waits, both reads), not the whole of it: another client's large
// read beside them is answered whole.
TEST_F(McpServer, ClientsThatNeverReadLeaveOthersRoomForLargeAnswers) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  const std::string control(512 * 1024, '\x01');
  testing::put(tmp / "proj" / "src" / "ctl.txt", control);
  *h.editor = (tmp / "proj").string();
  const std::string read =
      R"({"id":1,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/ctl.txt"}}})";
  const std::string batch = "[" + read + "," + read + "]";
  const std::size_t before = http::answer_bytes_held();
  std::vector<std::unique_ptr<http::RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<http::RawClient>(port, http::kSmallReceiveBuffer));
    ASSERT_TRUE(idle.back()->send(post("/mcp", batch)));
  }
  ASSERT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return server->writing_connections() == 8 && server->active_connections() == 0;
  })) << server->writing_connections();
  EXPECT_LE(http::answer_bytes_held(), before + 9 * http::kAnswerShare);
  const std::string got = http::round_trip(port, post("/mcp", read), std::chrono::seconds(60));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  const nlohmann::json answer = nlohmann::json::parse(got.substr(got.find("\r\n\r\n") + 4));
  ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
  EXPECT_EQ(nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>())["data"]["text"], control);
  idle.clear();
  EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return server->writing_connections() == 0 && http::answer_bytes_held() == before;
  }));
}

// A content list past one connection's share (a project with 16,000 assets
// of long names in its folder, about 5 MB of answer) is given whole while no
// other answer waits; while another client's answer waits unread it is refused for now
// (-32000, saying why), never cut short.
TEST_F(McpServer, ALargeListIsGivenWholeWhenNothingElseWaits) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  constexpr std::size_t kAssets = 16000;
  const std::string stem = "-" + std::string(220, 'a') + ".png";
  testing::empty_files(tmp / "proj" / "assets", kAssets, [&](std::size_t i) { return fmt::format("{:05}", i) + stem; });
  testing::put(tmp / "proj" / "src" / "ctl.txt", std::string(512 * 1024, '\x01'));
  *h.editor = (tmp / "proj").string();
  ASSERT_TRUE(http::holds_within(std::chrono::seconds(60), [] { return http::answer_bytes_held() == 0; }))
      << "nothing else may hold the answer budget";
  const std::string list = R"({"id":1,"method":"tools/call","params":{"name":"stage_list_content"}})";
  // The body of a 200 answer given whole (as long as it says).
  const auto body_of = [](const std::string& got) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    const auto length_at = got.find("Content-Length: ") + 16;
    const std::size_t length = std::stoul(got.substr(length_at, got.find("\r\n", length_at) - length_at));
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.size(), length);
    return body;
  };
  {
    const std::string body = body_of(http::round_trip(port, post("/mcp", list), std::chrono::seconds(60)));
    EXPECT_GT(body.size(), http::kAnswerShare);
    std::size_t listed = 0;
    for (auto at = body.find(stem); at != std::string::npos; at = body.find(stem, at + 1)) ++listed;
    EXPECT_EQ(listed, kAssets);
    EXPECT_TRUE(body.ends_with(R"("isError":false}})")) << body.substr(body.size() - std::min<std::size_t>(body.size(), 200));
  }
  ASSERT_TRUE(http::holds_within(std::chrono::seconds(60), [] { return http::answer_bytes_held() == 0; }));

  // Another client asks for three large reads (about 11 MB, given whole as
  // nothing else waits) and does not read them: most of them wait in the
  // budget.
  const std::string read =
      R"({"id":2,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/ctl.txt"}}})";
  auto idle = std::make_unique<http::RawClient>(port, http::kSmallReceiveBuffer);
  ASSERT_TRUE(idle->send(post("/mcp", "[" + read + "," + read + "," + read + "]")));
  ASSERT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return server->writing_connections() == 1 && server->active_connections() == 0 &&
           http::answer_bytes_held() > http::kAnswerShare;
  })) << http::answer_bytes_held();
  const nlohmann::json refused =
      nlohmann::json::parse(body_of(http::round_trip(port, post("/mcp", list), std::chrono::seconds(60))), nullptr, false);
  EXPECT_EQ(refused["id"], 1);
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(refused["error"]["message"],
            "回答暂时放不下：超过 4 MiB 的回答只在没有别的回答等着发送时才给，现在有别的回答在等；"
            "这条消息执行了，但它的回答没有送回；稍后再发");
  // The other client goes away; its answer is let go.
  idle.reset();
  EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return server->writing_connections() == 0 && http::answer_bytes_held() == 0;
  }));
}

// 64 clients that each ask for a large answer and read it a byte at a time
// hold neither a worker nor more memory than the answer budget: a probe
// beside them is answered, and the budget's own accounting, which they fill,
// never passes it.
TEST_F(McpServer, SlowReadersHoldNoWorkerAndStayWithinTheBudget) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  testing::put(tmp / "proj" / "src" / "ctl.txt", std::string(512 * 1024, '\x01'));
  *h.editor = (tmp / "proj").string();
  const std::size_t before = http::answer_bytes_held();
  http::reset_answer_peak();
  const std::string read =
      R"({"id":1,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/ctl.txt"}}})";
  {
    // 64 answers of 3.7 MB each, about 230 MB in all: the budget fills (those
    // that find no room get a short error), and every call has been served.
    http::SlowReaders slow(port, 64, post("/mcp", read), std::chrono::milliseconds(100));
    ASSERT_TRUE(http::holds_within(std::chrono::seconds(300), [&] {
      return slow.sent() == 64 && http::answer_bytes_peak() > before + http::kAnswerBudget / 2 &&
             server->active_connections() == 0 && server->waiting_connections() == 0;
    })) << slow.sent() << " " << http::answer_bytes_peak() << " " << server->active_connections();
    // A generous bound: the point is that it is answered, not how fast.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(http::round_trip(port, post("/mcp", R"({"id":1,"method":"ping"})"), std::chrono::seconds(60)),
                response("200 OK", kJson, R"({"id":1,"jsonrpc":"2.0","result":{}})"))
          << i;
    EXPECT_LE(http::answer_bytes_peak(), http::kAnswerBudget);
    std::printf("[memory] 64 slow readers of 3.7 MB answers: budget peak %.1f MB, %zu answers waiting\n",
                static_cast<double>(http::answer_bytes_peak()) / (1 << 20), server->writing_connections());
  }
  // The clients gone, their answers are let go.
  EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] {
    return server->writing_connections() == 0 && http::answer_bytes_held() == before;
  }));
}

TEST_F(McpServer, HeadLimitAndSilentClients) {
  const std::string fields_too_large =
      response("431 Request Header Fields Too Large", kText, "request header fields too large");
  const std::string line_too_long = response("414 URI Too Long", kText, "request line too long");
  {
    // 65,536 bytes without the end of the head: still waiting; one more is
    // answered, the client still sending.
    http::RawClient c(port);
    std::string head = "POST /mcp HTTP/1.1\r\n" + host + "X-Fill: ";
    head += std::string(65536 - head.size(), 'a');
    ASSERT_TRUE(c.send(head));
    EXPECT_FALSE(c.read_until("HTTP", std::chrono::milliseconds(1500)));
    EXPECT_FALSE(c.closed());
    c.send("a");
    EXPECT_EQ(c.read_all(std::chrono::seconds(20)), fields_too_large);
    EXPECT_TRUE(c.closed());
  }
  // A request line past the bound, with or without its end; a whole head
  // past it.
  const std::string long_target = "POST /mcp?" + std::string(70000, 'q');
  const std::string whole_head = post("/mcp", R"({"method":"ping"})", "X-Fill: " + std::string(70000, 'f') + "\r\n");
  struct Case {
    std::string request, answer;
  } cases[] = {
      {long_target, line_too_long},
      {long_target + " HTTP/1.1\r\n" + host + "\r\n", line_too_long},
      {whole_head, fields_too_large},
  };
  for (const auto& c : cases) {
    http::RawClient client(port);
    client.send(c.request);
    EXPECT_EQ(client.read_all(std::chrono::seconds(20)), c.answer) << c.request.substr(0, 40);
  }
  {
    // A client that sends nothing is dropped without an answer.
    http::RawClient c(port);
    EXPECT_EQ(c.read_all(std::chrono::seconds(30)), "");
    EXPECT_TRUE(c.closed());
  }
}

// Clients that never finish their heads hold no place a ready call needs.
TEST_F(McpServer, SlowClientsDoNotShutOthersOut) {
  http::SlowClients slow(port, 80, "POST /mcp HTTP/1.1\r\n" + host + "X-Slow: ", std::chrono::milliseconds(200));
  for (int i = 0; i < 200 && server->waiting_connections() <= 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(server->waiting_connections(), 64u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http::round_trip(port, post("/mcp", R"({"id":1,"method":"ping"})"), std::chrono::seconds(10)),
              response("200 OK", kJson, R"({"id":1,"jsonrpc":"2.0","result":{}})"))
        << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

TEST(McpServe, PortTakenLeavesTheConfiguredAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);

  const auto saved = MCP_PORT.exchange(taken);
  const bool was_running = MCP_RUNNING.load();
  std::ostringstream log;
  EXPECT_FALSE(serve(nullptr, [] { return std::nullopt; }, taken, log));
  EXPECT_EQ(log.str(), "[stage-mcp] 未启动（127.0.0.1:" + std::to_string(taken) +
                           "）：Address already in use；端口被占用？关掉另一个编辑器窗口，或用环境变量 QVX_STAGE_MCP_PORT 换一个端口（1024–65535）再启动编辑器\n");
  EXPECT_EQ(MCP_RUNNING.load(), was_running);
  EXPECT_EQ(mcp_url(), "http://127.0.0.1:" + std::to_string(taken) + "/mcp");
  MCP_PORT.exchange(saved);
  ::close(fd);
}


std::string mcp_post(std::uint16_t port, std::string_view body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// An editor restarted right after a tool call (its side of that connection
// still waiting out its close) gets its MCP port again.
TEST(McpServe, ARestartRightAfterAToolCallGetsThePortAgain) {
  Harness h;
  auto first = start_server(h.state, 0);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<http::Server>>(first)) << std::get<std::string>(first);
  auto server = std::get<std::shared_ptr<http::Server>>(first);
  const std::uint16_t port = server->port();
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  EXPECT_EQ(http::round_trip(port, mcp_post(port, list)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  server->stop();
  ASSERT_TRUE(server->wait(std::chrono::seconds(30)));
  auto again = start_server(h.state, port);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<http::Server>>(again)) << std::get<std::string>(again);
  server = std::get<std::shared_ptr<http::Server>>(again);
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(http::round_trip(port, mcp_post(port, list)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  server->stop();
  EXPECT_TRUE(server->wait(std::chrono::seconds(30)));
}

// An editor's MCP server on the stage project `stage`, in a process whose
// publish meets SIGINT once its folder is filled; writes its port to
// `port_fd`.
const test_child::Role kInterruptedPublishServer("mcp.interrupted-publish", [](const test_child::Params& a) -> int {
  cmd::handle_interrupts();
  stage_project::set_publish_step_hook([](std::string_view at) {
    if (at != "filled") return;
    ::raise(SIGINT);
    while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  Harness h;
  *h.editor = a.at("stage");
  auto started = start_server(h.state, 0);
  if (!std::holds_alternative<std::shared_ptr<http::Server>>(started)) return 2;
  const std::uint16_t port = std::get<std::shared_ptr<http::Server>>(started)->port();
  (void)!::write(test_child::fd(a, "port_fd"), &port, sizeof port);
  for (;;) ::pause();  // the interrupt ends the process
});

// A publish that SIGINT stops answers its tool call before the process
// ends: the interrupt waits for the answer once the work has stopped.
TEST(McpServe, AnInterruptedPublishStillAnswersTheCall) {
  testing::TempDir dir;
  const auto stage = dir.path() / "stage";
  testing::make_project(stage);
  testing::put(stage / "index.html", "<p>x</p>");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child =
      test_child::start("mcp.interrupted-publish", {{"stage", stage.string()}, {"port_fd", std::to_string(fds[1])}}, {fds[1]});
  ::close(fds[1]);
  std::uint16_t port = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &port, sizeof port);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  std::string got;
  if (n == sizeof port) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"stage_publish","arguments":{"version":"2.0.0"}}})";
    got = http::round_trip(port, mcp_post(port, call));
  }
  const int status = test_child::wait(child);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof port));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("发布被中断：收到停止信号，这个版本没有发布"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("isError":true)"), std::string::npos) << got;
  EXPECT_FALSE(std::filesystem::exists(stage / "publish/2.0.0"));
}

}  // namespace
}  // namespace tavik::stage_mcp
