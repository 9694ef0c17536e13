#pragma once
// JSON-RPC 2.0 for a tools-only MCP server: initialize, ping, tools/list and
// tools/call; notifications get no answer; tool failures are tool results.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "qvx-stage-mcp";

nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string message);

// The hint a failed tool's payload carries, by exact tool name.
std::string_view tool_hint(std::string_view tool);

// The answer to one message, or nothing for a notification.
std::optional<nlohmann::json> dispatch(McpServerState& state, const nlohmann::json& message);

// The answer to a request body: a parse error, the answer to one message or
// the array of a batch's answers; nothing when there is nothing to answer.
std::optional<nlohmann::json> answer_body(McpServerState& state, std::string_view body);

// Compact JSON text, UTF-8 kept as it is, object keys sorted; the id of an
// answer from answer_body as the client wrote it.
std::string to_text(const nlohmann::json& value);

}  // namespace tavik::stage_mcp
