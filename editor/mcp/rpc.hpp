#pragma once
// JSON-RPC 2.0 for a tools-only MCP server: initialize, ping, tools/list and
// tools/call; notifications get no answer; tool failures are tool results.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/http/budget.hpp"
#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "qvx-stage-mcp";

nlohmann::json rpc_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json rpc_error(const nlohmann::json& id, std::int64_t code, std::string message);

// The hint a failed tool's payload carries, by exact tool name.
std::string_view tool_hint(std::string_view tool);

// Bounds of one request, far above anything a real client sends (clients
// send one message at a time, or a handful): so that a small request cannot
// make the editor build answers of hundreds of megabytes.
// A batch holds at most this many messages; a longer one is refused whole.
inline constexpr std::size_t kMaxBatch = 128;
// A body holds at most this many JSON values (a request of a real client
// holds tens); past it the request is refused before anything is built.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;
// The answers to one body are at most this many bytes: a read of a file at
// the read limit answers a few MiB at most, and a content list of a large
// project tens of them. The messages of a batch whose answers do not fit get
// an error instead (-32600), naming what works for them. An answer held for
// its client takes no more than one connection's share of the answer budget
// while other answers hold some of it (a few MiB), and up to this bound
// (with room for its head) when none does.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;
static_assert(kMaxAnswerBytes + http::kSmallAnswer <= http::kAnswerAlone);

// The JSON text of an answer, in blocks of at most 64 KiB, to be sent one
// after the other (and let go as they are sent): built block by block, an
// answer takes no more memory than its bytes. Each block is taken from the
// servers' answer budget before it is written (`hold` holds them); a
// message whose answer finds no room there (the budget full, or past the
// connection's share while others wait) gets an error instead (-32000), and
// in a batch the messages after it do not run, as past kMaxAnswerBytes.
struct AnswerText {
  std::vector<std::string> parts;
  http::BudgetHold hold;
  std::size_t size() const;
  std::string joined() const;
};

// The body as the answer reads it: without the byte-order mark (EF BB BF)
// the JSON parser passes over at its start, so that the bounds and the ids
// as written apply to what is parsed.
std::string_view after_byte_order_mark(std::string_view body);

// The answer to one message, or nothing for a notification.
std::optional<nlohmann::json> dispatch(McpServerState& state, const nlohmann::json& message);

// The answer to a request body: a parse error, the answer to one message or
// the array of a batch's answers; nothing when there is nothing to answer.
// Each answer is written once, straight into its text (a tool's payload
// included); a body past the bounds above gets an error (-32600) naming the
// bound, and so does an empty batch.
std::optional<AnswerText> answer_text(McpServerState& state, std::string_view body);
// The same answer as a JSON value (a numeric id as the parser reads it).
std::optional<nlohmann::json> answer_body(McpServerState& state, std::string_view body);

// Compact JSON text, UTF-8 kept as it is, object keys sorted.
std::string to_text(const nlohmann::json& value);

}  // namespace tavik::stage_mcp
