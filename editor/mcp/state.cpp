/*
 * Keeps the MCP server's port and running flag in process-wide atomics, turns an environment value
 * into a usable port, and builds the JSON that describes the server and its tools. The address is
 * composed from the port at each call, so a changed port shows in the next result. A value that
 * names no usable port leads to the default, and a separate note tells the user so. tool_names and
 * server_info both draw on tools_list, which makes it the one place where a tool is defined.
 */
#include "editor/mcp/state.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace tavik::stage_mcp {

// Starts at the default. configured_mcp_port only returns a port, so the caller has to store it
// here for mcp_url to use it.
std::atomic<std::uint16_t> MCP_PORT{kDefaultPort};
std::atomic<bool> MCP_RUNNING{false};

namespace {
std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
}  // namespace

std::string mcp_url() { return url_of(MCP_PORT.load()); }

namespace {
// The port a set value names: an optional "+" and decimal digits giving
// 1024..65535; none for anything else.
std::optional<std::uint16_t> usable_port(std::string_view s) {
  // One sign at most: "++8080" fails at the second plus, and a lone "+" is empty after this and
  // gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so v never exceeds 655359 and a long digit string cannot
    // overflow. "70000" is refused at its fifth digit.
    if (v > 65535) return std::nullopt;
  }
  // 1023 is refused and 1024 is the lowest port accepted. With the upper bound already checked,
  // the cast below loses nothing.
  if (v <= 1023) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

std::uint16_t mcp_port_from(const char* value) {
  if (!value) return kDefaultPort;
  return usable_port(value).value_or(kDefaultPort);
}

// Null and empty mean that nothing was set, so the default is used without a note. "80" is a set
// value out of range and gets one.
std::optional<std::string> mcp_port_fallback_note(const char* value) {
  if (!value || !*value || usable_port(value)) return std::nullopt;
  return "[stage-mcp] 环境变量 QVX_STAGE_MCP_PORT=" + std::string(value) + " 不是 1024–65535 的端口，改用默认端口 " +
         std::to_string(kDefaultPort);
}

std::uint16_t configured_mcp_port() { return mcp_port_from(std::getenv("QVX_STAGE_MCP_PORT")); }

namespace {

using json = nlohmann::json;

json prop(std::string_view type, std::string_view description = {}) {
  json p{{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

json tool(std::string_view name, std::string_view description, json properties,
          std::vector<std::string> required = {}) {
  // A null `properties` becomes an empty object, so the schema has an object there even for a tool
  // without parameters. `required` is left out when empty.
  json schema{{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// Names in `required` are plain strings and must match the property keys exactly. The tests also
// expect each tool name in backticks in references/mcp.md.
json tools_list() {
  json tools = json::array();
  tools.push_back(tool("stage_open_project", "切换Tavik MCP 会话的工程（不传则跟随编辑器当前工程）",
                       {{"path", prop("string", "工程目录绝对路径")}}, {"path"}));
  tools.push_back(tool("stage_status", "读工程状态：屏幕、舞台对象、设备、素材、元件、预览服务", json::object()));
  tools.push_back(tool("stage_list_content",
                       "读机器可读内容清单（.qvx/content.json 的 prefabs/assets）+ src/scenes 文件", json::object()));
  tools.push_back(tool("stage_read_file", "读工程内文本文件（相对工程根）",
                       {{"path", prop("string", "如 src/main.ts")},
                        {"maxBytes", prop("number", "最多读多少字节（上限 512KB）")}},
                       {"path"}));
  tools.push_back(tool("stage_write_file", "写工程内文本文件（src/**、project.json、stage.json）；JSON 会先校验",
                       {{"path", prop("string")}, {"text", prop("string")}}, {"path", "text"}));
  tools.push_back(tool("stage_validate", "工程校验：project/stage/素材 lint + tsc/eslint（等价编辑器发布预检）",
                       {{"deep", prop("boolean", "true = 跑 tsc/eslint（更慢）")}}));
  tools.push_back(tool("stage_publish", "发布工程到 publish/<版本>/（素材 sha256 + prefab 清单）",
                       {{"version", prop("string", "默认 1.0.0")}}));
  tools.push_back(tool("stage_preview_info", "预览服务信息（静态/Vite、端口、根目录、SDK 路径）", json::object()));
  json action = prop("string");
  action["enum"] = {"open", "close", "reload", "pause", "play"};
  tools.push_back(tool("stage_preview_control", "控制编辑器「运行」tab：open / close / reload / pause / play",
                       {{"action", action}}, {"action"}));
  json phase = prop("string");
  // Two strings still make an array: nlohmann::json builds an object from a braced list only when
  // each element is itself a pair that starts with a string.
  phase["enum"] = {"down", "up"};
  tools.push_back(tool("stage_inject", "向「运行」tab 注入输入事件（设备通道 / 坐标 / 玩家）",
                       {{"device", prop("string", "设备 id，如 trampoline-1.1")},
                        {"channel", prop("string", "通道，如 in1")},
                        {"capability", prop("string", "默认 edge")},
                        {"value", json::object()},
                        {"phase", phase},
                        {"x", prop("number")},
                        {"y", prop("number")},
                        {"who", prop("string")}},
                       {"device", "channel"}));
  tools.push_back(tool("stage_screenshot", "截当前编辑器窗口为 BMP（AI 自测用）",
                       {{"path", prop("string", "可选；默认写到系统临时目录")}}));
  return tools;
}

std::vector<std::string> tool_names() {
  std::vector<std::string> names;
  for (const auto& t : tools_list()) names.push_back(t.at("name").get<std::string>());
  return names;
}

nlohmann::ordered_json server_info() {
  // Loaded once, so `url` and `port` agree even if another thread changes the port meanwhile.
  const std::uint16_t port = MCP_PORT.load();
  nlohmann::ordered_json v;
  v["url"] = url_of(port);
  v["port"] = port;
  v["running"] = MCP_RUNNING.load();
  std::vector<std::string> tools;
  // If building the list throws, `tools` stays empty and the address, port and running state are
  // still reported.
  try {
    tools = tool_names();
  } catch (...) {
  }
  v["tools"] = std::move(tools);
  return v;
}

}  // namespace tavik::stage_mcp
