#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

std::atomic<std::uint16_t> MCP_PORT{kDefaultPort};
std::atomic<bool> MCP_RUNNING{false};

std::string mcp_url() { return "http://127.0.0.1:" + std::to_string(MCP_PORT.load()) + "/mcp"; }

}  // namespace tavik::stage_mcp
