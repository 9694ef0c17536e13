#include "editor/mcp/server.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "editor/mcp/rpc.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::stage_mcp {

namespace {
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";

// No cross-origin grant: the server answers programs, never pages.
std::string response_head(int status, std::string_view reason, std::string_view content_type, std::size_t length) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                     reason, content_type, length);
}

// The 200 answer: the head, then the parts one after the other, each let go
// once it is sent (those the client has not taken yet are sent by the
// server's writing thread, with their hold on the answer budget). A client
// that has not taken all of it within `limit` is dropped, so one that does
// not read holds no answer for long.
bool write_json_answer(http::Connection& c, AnswerText answer, std::chrono::milliseconds limit) {
  c.answer_within(limit);
  if (!c.write(response_head(200, "OK", kJson, answer.size()))) return false;
  for (auto& part : answer.parts)
    if (!c.write(std::move(part), answer.hold)) return false;
  return true;
}

}  // namespace

bool write_response(http::Connection& c, int status, std::string_view reason, std::string_view content_type,
                    std::string_view body) {
  if (!c.write(response_head(status, reason, content_type, body.size()))) return false;
  return c.write(body);
}

void handle_request(McpServerState& state, const http::Request& request, http::Connection& c) {
  if (request.method() != "POST" || request.path() != "/mcp") {
    write_response(c, 405, "Method Not Allowed", kText, "POST /mcp only");
    return;
  }
  // Whether the answer can go is settled before the call runs: its place
  // among the answers that wait for their clients and the bytes of its head
  // (its body's blocks are taken as it is built). With none free the server
  // answers 503 and the call does not run.
  if (!c.reserve(response_head(200, "OK", kJson, std::numeric_limits<std::size_t>::max()).size())) return;
  // A tool stopped by an interrupt still answers before the process ends.
  cmd::AnswerHold hold;
  auto answer = answer_text(state, request.body);
  if (!answer) {
    write_response(c, 202, "Accepted", kText, "");
    return;
  }
  write_json_answer(c, std::move(*answer), state.answer_send_limit);
}

std::variant<std::shared_ptr<http::Server>, std::string> start_server(std::shared_ptr<McpServerState> state,
                                                                     std::uint16_t port) {
  http::Options o;
  o.port = port;
  o.backlog = 128;
  o.max_head = kMaxHead;
  // A head past it is answered (414 or 431), as a body past its cap is.
  o.answer_long_head = true;
  o.max_body = kMaxBody;
  o.accept_chunked = true;
  // AI tools' clients send no Origin; a request that carries one comes from
  // a page (of any origin, loopback ones too) and is refused.
  o.refuse_any_origin = true;
  o.read_timeout_ms = 5000;
  // A tool call that blocks (a special file, a hung child) gives up its place
  // after its time limit and its connection is shut down, so it cannot lock
  // later calls out.
  o.handler_timeout_ms = kCallTimeoutMs;
  o.close_on_handler_timeout = true;
  o.thread_name = "qvx-stage-mcp";
  o.error_writer = [](http::Connection& c, int status, std::string_view reason, std::string_view body) {
    write_response(c, status, reason, kText, body);
  };
  auto started = http::Server::start(std::move(o), [state](const http::Request& r, http::Connection& c) {
    handle_request(*state, r, c);
  });
  if (auto* err = std::get_if<http::StartError>(&started)) return err->text;
  return std::get<std::shared_ptr<http::Server>>(started);
}

bool serve(std::shared_ptr<AppHost> app, ProjectProvider current_project, std::uint16_t port, std::ostream& log) {
  auto state = std::make_shared<McpServerState>();
  state->app = std::move(app);
  state->current_project = std::move(current_project);
  auto started = start_server(state, port);
  if (auto* err = std::get_if<std::string>(&started)) {
    log << fmt::format("[stage-mcp] 未启动（127.0.0.1:{}）：{}；端口被占用？关掉另一个编辑器窗口，或用环境变量 QVX_STAGE_MCP_PORT 换一个端口（1024–65535）再启动编辑器",
                       port, *err)
        << std::endl;
    return false;
  }
  auto server = std::get<std::shared_ptr<http::Server>>(started);
  MCP_PORT.exchange(server->port());
  MCP_RUNNING.exchange(true);
  log << fmt::format("[stage-mcp] Tavik MCP 已就绪：http://127.0.0.1:{}/mcp", server->port()) << std::endl;
  // Runs for the rest of the process.
  static std::mutex mu;
  static std::vector<std::shared_ptr<http::Server>> servers;
  std::lock_guard lock(mu);
  servers.push_back(std::move(server));
  return true;
}

}  // namespace tavik::stage_mcp
