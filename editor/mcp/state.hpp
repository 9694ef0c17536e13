#pragma once
// The MCP server's process-wide values.
#include <atomic>
#include <cstdint>
#include <string>

namespace tavik::stage_mcp {

inline constexpr std::uint16_t kDefaultPort = 2175;

// The port shown to the user (the configured one, then the bound one) and
// whether the server listens. Written with exchanges, read with loads.
extern std::atomic<std::uint16_t> MCP_PORT;
extern std::atomic<bool> MCP_RUNNING;

// "http://127.0.0.1:<MCP_PORT>/mcp".
std::string mcp_url();

}  // namespace tavik::stage_mcp
