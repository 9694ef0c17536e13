// Fuzzes the MCP server's JSON-RPC handling of a request body: parsing,
// batches, notifications, initialize, tools/list and the argument reading of
// the tools that touch no files (bodies that would call other tools are only
// parsed, so the fuzzer never writes or publishes anything). Every answer
// must be JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "editor/mcp/rpc.hpp"
#include "editor/mcp/server.hpp"
#include "editor/mcp/state.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

bool calls_other_tools(const nlohmann::json& m) {
  if (!m.is_object()) return false;
  auto method = m.find("method");
  if (method == m.end() || *method != "tools/call") return false;
  auto params = m.find("params");
  if (params == m.end() || !params->is_object()) return false;
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return false;
  return *name != "stage_inject" && *name != "stage_preview_control";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No body longer than the server takes.
  std::string_view body = tavik::fuzz::json_input(data, size);
  body = body.substr(0, tavik::stage_mcp::kMaxBody);
  static tavik::stage_mcp::McpServerState state;  // no host, no project
  // Only a body that may call a tool is looked at first; one past the bounds
  // runs nothing (and is not built here either). The bounds count the body
  // after a byte-order mark, as the answer does.
  const auto shape = tavik::json::text_size(tavik::stage_mcp::after_byte_order_mark(body));
  const bool within = shape.values <= tavik::stage_mcp::kMaxValues &&
                      !(shape.array && shape.items > tavik::stage_mcp::kMaxBatch);
  auto parsed = within && body.find("tools/call") != std::string_view::npos
                    ? tavik::json::parse_generic(body)
                    : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!parsed.is_discarded()) {
    if (calls_other_tools(parsed)) return 0;
    if (parsed.is_array())
      for (const auto& m : parsed)
        if (calls_other_tools(m)) return 0;
  }
  // Every answer, written piece by piece, is one JSON text within its bound.
  if (auto answer = tavik::stage_mcp::answer_text(state, body)) {
    if (answer->size() > tavik::stage_mcp::kMaxAnswerBytes + body.size() + 1024 * tavik::stage_mcp::kMaxBatch)
      __builtin_trap();
    // Read back where that costs little next to the answer itself.
    if (answer->size() <= (std::size_t{1} << 20) &&
        tavik::json::parse_generic(answer->joined(), tavik::json::kMaxWriteDepth).is_discarded())
      __builtin_trap();
  }
  return 0;
}
