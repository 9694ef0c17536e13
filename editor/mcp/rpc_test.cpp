#include <gtest/gtest.h>

#include "editor/mcp/rpc.hpp"
#include "editor/mcp/test_support.hpp"

namespace tavik::stage_mcp {
namespace {

using nlohmann::json;
using testing::Harness;

std::string answer(McpServerState& s, std::string_view body) {
  auto a = answer_body(s, body);
  return a ? to_text(*a) : "(none)";
}

TEST(McpRpc, AnswersAsTheClientExpects) {
  Harness h;
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-03-26","serverInfo":{"name":"qvx-stage-mcp","version":"1.0.16"}}})"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":7}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"qvx-stage-mcp","version":"1.0.16"}}})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"notifications/initialized"})", "(none)"},
      {R"({"method":"notifications/cancelled","params":{}})", "(none)"},
      {R"({"id":3,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"不认识的方法：resources/list（本服务只提供 tools）"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"不认识的方法：prompts/list（本服务只提供 tools）"},"id":4,"jsonrpc":"2.0"})"},
      {"42", R"({"error":{"code":-32601,"message":"不认识的方法：（本服务只提供 tools）"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", "(none)"},
      {R"([{"method":"notifications/initialized"}])", "(none)"},
      {R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":2,"method":"ping"}])",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
      {R"({"id":5,"method":"tools/call"})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"不认识的 tool：\",\"hint\":\"按 tool 的 inputSchema 传参\",\"ok\":false,\"tool\":\"\"}","type":"text"}],"isError":true}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"Stage_status"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"不认识的 tool：Stage_status\",\"hint\":\"按 tool 的 inputSchema 传参\",\"ok\":false,\"tool\":\"Stage_status\"}","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(*h.state, c.body), c.answer) << c.body;
}

// A numeric id comes back as the client wrote it, also where a parsed
// number would be written otherwise; the last of two ids counts.
TEST(McpRpc, IdsComeBackAsWritten) {
  Harness h;
  for (std::string id : {"123456789012345678901234567890", "18446744073709551616", "18446744073709551615",
                         "-9223372036854775809", "-0", "1e2", "1.50", "7", "\"a\"", "null"}) {
    EXPECT_EQ(answer(*h.state, R"({"method":"ping","id":)" + id + "}"), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answer(*h.state, R"({"id":)" + id + R"(,"method":"nope"})"),
              R"({"error":{"code":-32601,"message":"不认识的方法：nope（本服务只提供 tools）"},"id":)" + id +
                  R"(,"jsonrpc":"2.0"})")
        << id;
  }
  EXPECT_EQ(answer(*h.state, R"({"id":1e2,"method":"ping","id" : 2E1 })"), R"({"id":2E1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer(*h.state, R"({"id":1e2,"method":"ping","id":"s"})"), R"({"id":"s","jsonrpc":"2.0","result":{}})");
  // In a batch each answer takes its own message's id, notifications and
  // non-objects included in the count.
  EXPECT_EQ(answer(*h.state, R"([{"id":1.0,"method":"notifications/x"},7,{"id":3.0,"method":"ping"},{"method":"ping","id":40000000000000000000}])"),
            R"([{"error":{"code":-32601,"message":"不认识的方法：（本服务只提供 tools）"},"id":null,"jsonrpc":"2.0"},)"
            R"({"id":3.0,"jsonrpc":"2.0","result":{}},{"id":40000000000000000000,"jsonrpc":"2.0","result":{}}])");
}

TEST(McpRpc, ParseErrorsHaveNullIdAndTheReadersText) {
  Harness h;
  for (const char* body : {"", "{", "{\"id\":1,", "nul", "[1,]"}) {
    auto a = answer_body(*h.state, body);
    ASSERT_TRUE(a) << body;
    EXPECT_TRUE((*a)["id"].is_null());
    EXPECT_EQ((*a)["error"]["code"], -32700);
    EXPECT_TRUE((*a)["error"]["message"].get<std::string>().starts_with("JSON 解析失败：")) << (*a).dump();
  }
  // Text after a NUL byte is not left out.
  for (std::string body : {std::string(R"({"id":1,"method":"ping"})") + std::string(1, '\0') + "x", std::string("\0", 1)}) {
    auto a = answer_body(*h.state, body);
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)["id"].is_null());
    EXPECT_EQ((*a)["error"]["code"], -32700);
  }
  // Nesting beyond what any message needs is refused before parsing.
  auto deep = answer_body(*h.state, std::string(100000, '['));
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)["error"]["code"], -32700);
}

TEST(McpRpc, ToolTableInOrderWithItsSchemas) {
  const std::vector<std::string> names = {
      "stage_open_project", "stage_status",     "stage_list_content", "stage_read_file",
      "stage_write_file",   "stage_validate",   "stage_publish",      "stage_preview_info",
      "stage_preview_control", "stage_inject",  "stage_screenshot"};
  EXPECT_EQ(tool_names(), names);
  Harness h;
  auto a = answer_body(*h.state, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(a);
  const json& tools = (*a)["result"]["tools"];
  ASSERT_EQ(tools.size(), 11u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(tools[i]["name"], names[i]);
  EXPECT_EQ(to_text(tools[4]["inputSchema"]),
            R"({"properties":{"path":{"type":"string"},"text":{"type":"string"}},"required":["path","text"],"type":"object"})");
  EXPECT_EQ(tools[9]["inputSchema"]["required"], json({"device", "channel"}));
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["value"], json::object());
  EXPECT_FALSE(tools[9]["inputSchema"]["properties"]["capability"].contains("enum"));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["action"]["enum"], json({"open", "close", "reload", "pause", "play"}));
  EXPECT_EQ(to_text(tools[1]["inputSchema"]), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(to_text(tools[0]), R"({"description":"切换Tavik MCP 会话的工程（不传则跟随编辑器当前工程）","inputSchema":{"properties":{"path":{"description":"工程目录绝对路径","type":"string"}},"required":["path"],"type":"object"},"name":"stage_open_project"})");
}

TEST(McpRpc, FailedToolsCarryTheirHint) {
  Harness h;  // no editor project, no host
  struct Case {
    const char* tool;
    const char* hint;
  } cases[] = {
      {"stage_open_project", "传工程目录绝对路径；也可以先在编辑器里打开工程，让 MCP 跟随"},
      {"stage_status", "先在编辑器里打开工程，或调 stage_open_project 传工程目录"},
      {"stage_list_content", "按 tool 的 inputSchema 传参"},
      {"stage_read_file", "path 用相对工程根（src/main.ts）；只读写文本"},
      {"stage_write_file", "path 用相对工程根（src/main.ts）；只读写文本"},
      {"stage_validate", "先让 npm install 完成；deep=true 才跑完整 tsc/eslint"},
      {"stage_publish", "先跑 stage_validate 清零 error；版本号只允许字母数字 . - _"},
      {"stage_preview_control", "必须编辑器开着且有工程；action 为 open/close/reload/pause/play"},
      {"stage_inject", "device/channel 用「运行」tab 里显示的通道；先打开工程并切到运行 tab"},
      {"stage_screenshot", "截的是当前编辑器窗口；AI 自测时先 stage_preview_control open"},
  };
  for (const auto& c : cases) {
    auto o = h.tool(c.tool);
    EXPECT_TRUE(o.is_error) << c.tool;
    EXPECT_EQ(o.payload["hint"], c.hint) << c.tool;
    EXPECT_EQ(o.payload["tool"], c.tool);
  }
  // Without a project every project tool names the missing project first,
  // even with its own arguments missing.
  EXPECT_EQ(h.error("stage_read_file"), "还没有工程：先在编辑器里打开一个工程，或调 stage_open_project");
}

}  // namespace
}  // namespace tavik::stage_mcp
