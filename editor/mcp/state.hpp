#pragma once
// The MCP server's process-wide values, its shared state and its tool table.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::stage_mcp {

inline constexpr std::uint16_t kDefaultPort = 2175;

// The MCP port from QVX_STAGE_MCP_PORT's value (null: unset): kDefaultPort
// unless it is an optional "+" and decimal digits giving 1024..65535.
std::uint16_t mcp_port_from(const char* value);
// The one line to log when a value is set but not a usable port (the
// default port is used instead); none for an unset or empty variable and a
// usable port.
std::optional<std::string> mcp_port_fallback_note(const char* value);
// The port the environment's QVX_STAGE_MCP_PORT gives now, by the rule above:
// the port of the editor's server and of the settings written for AI tools.
std::uint16_t configured_mcp_port();

// The port shown to the user (the configured one, then the bound one) and
// whether the server listens. Written with exchanges, read with loads.
extern std::atomic<std::uint16_t> MCP_PORT;
extern std::atomic<bool> MCP_RUNNING;

// "http://127.0.0.1:<MCP_PORT>/mcp".
std::string mcp_url();

// What the editor shows of the server, in this order: "url", "port",
// "running", "tools" (MCP_PORT is read once, so the address and the port
// agree; an empty tool list when the names cannot be had).
nlohmann::ordered_json server_info();

// A captured screen area: width × height pixels of 4 bytes each, rows from
// the top, each pixel blue, green, red and a fourth byte.
struct Capture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string pixels;
};

// What the tools need of the application: events to the front end and a
// picture of the main window. Both throw tavik::Error with the text to show.
class AppHost {
public:
  virtual ~AppHost() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Capture capture_main_window() = 0;
  // What keeps `event` from reaching a page that acts on it (no main window,
  // or its page does not listen for the event), as the text to show; none
  // when a page listens.
  virtual std::optional<std::string> missing_listener(std::string_view event) = 0;
};

// The folder of the stage project open in the editor, or nothing.
using ProjectProvider = std::function<std::optional<std::string>()>;

struct McpSession {
  std::optional<std::string> project;
  std::optional<std::string> editor_project_seen;
};

struct McpServerState {
  std::shared_ptr<AppHost> app;  // null: no application host (test harness)
  ProjectProvider current_project;
  // How long `stage_preview_control open` waits for the preview to run.
  std::chrono::milliseconds preview_wait{std::chrono::seconds(60)};
  // How long a client may take to read one answer (a few MiB at most take
  // milliseconds); one that has not taken it by then is dropped and the
  // answer let go.
  std::chrono::milliseconds answer_send_limit{std::chrono::seconds(30)};
  std::mutex session_mu;
  McpSession session;
};

// The eleven tools with their descriptions and argument schemas, in order.
nlohmann::json tools_list();
// Their names, in the same order.
std::vector<std::string> tool_names();

}  // namespace tavik::stage_mcp
