#pragma once
// The MCP server's transport: single HTTP/1.1 POST requests to "/mcp" on
// 127.0.0.1, one request per connection, answered with the fixed heads below
// and closed. Built on the editor's shared HTTP layer, which also refuses a
// foreign Host and every request that carries an Origin (403: the server
// serves programs, not pages, and grants no cross-origin access), caps bodies
// (8 MiB, else 413) and heads (64 KiB, else 414 or 431) and connections, and
// drops clients that do not finish their request. A call runs only once its
// answer has a place among the answers that wait for their clients (else
// 503).
// An answer is written in pieces and let go as it is sent; what a client
// has not read yet is sent by the server's writing thread, so it holds no
// worker, and its bytes come from the servers' answer budget; a client that
// has not read all of it within its time (McpServerState::answer_send_limit)
// is dropped.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "editor/http/server.hpp"
#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

inline constexpr std::size_t kMaxHead = 65536;
inline constexpr std::size_t kMaxBody = 8u << 20;
// The time one request (one tool call) may hold its place under the
// connection cap; a deep check runs the type checker and the linter.
inline constexpr int kCallTimeoutMs = 10 * 60 * 1000;

// The head (status line, Content-Type, Content-Length, "Connection: close"),
// then the body when the head was written. Returns whether both were written.
bool write_response(http::Connection& c, int status, std::string_view reason, std::string_view content_type,
                    std::string_view body);

// Answers one request: POST /mcp with JSON-RPC, else (OPTIONS included) 405.
void handle_request(McpServerState& state, const http::Request& request, http::Connection& c);

// Binds 127.0.0.1:port and serves with `state`; the error text of a failed
// bind otherwise.
std::variant<std::shared_ptr<http::Server>, std::string> start_server(std::shared_ptr<McpServerState> state,
                                                                     std::uint16_t port);

// The editor's server: starts it, stores the bound port into MCP_PORT and
// raises MCP_RUNNING, and writes the ready line to `log`; on a failed bind
// writes the failure line and leaves both values alone. The server then runs
// for the rest of the process. Returns whether it runs.
bool serve(std::shared_ptr<AppHost> app, ProjectProvider current_project, std::uint16_t port, std::ostream& log);

}  // namespace tavik::stage_mcp
