#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "editor/mcp/rpc.hpp"
#include "editor/mcp/test_support.hpp"

namespace tavik::stage_mcp {
namespace {

using nlohmann::json;
using testing::Harness;

std::string answer(McpServerState& s, std::string_view body) {
  auto a = answer_text(s, body);
  return a ? a->joined() : "(none)";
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
      {"[]", R"({"error":{"code":-32600,"message":"空的批量：一批至少要有一条消息"},"id":null,"jsonrpc":"2.0"})"},
      {"\xEF\xBB\xBF[]", R"({"error":{"code":-32600,"message":"空的批量：一批至少要有一条消息"},"id":null,"jsonrpc":"2.0"})"},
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
  // After a byte-order mark too, as in a batch.
  EXPECT_EQ(answer(*h.state, "\xEF\xBB\xBF{\"id\":2.00,\"method\":\"ping\"}"), R"({"id":2.00,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer(*h.state, "\xEF\xBB\xBF[{\"id\":123456789012345678901234567890,\"method\":\"ping\"}]"),
            R"([{"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}}])");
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

std::string repeated(std::string_view message, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += message;
  }
  return out + "]";
}

// A batch holds at most kMaxBatch messages and a body at most kMaxValues
// values: past either, the whole request is refused, naming the bound,
// before any of it runs or is built; text that is no JSON stays a parse error.
TEST(McpRpc, BatchAndBodyBoundsRefuseTheWholeRequest) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  Harness h;
  *h.editor = (tmp / "proj").string();
  const std::string write =
      R"({"id":"w","method":"tools/call","params":{"name":"stage_write_file","arguments":{"path":"src/w.ts","text":"x"}}})";
  const std::string batch_prefix = "一次批量最多 128 条消息，这一批有 ";
  std::string deep_id = R"({"id":[)";
  for (int i = 0; i < 300000; ++i) deep_id += i ? ",0" : "0";
  deep_id += R"(],"method":"ping"})";
  struct Case {
    const char* what;
    std::string body;
    std::int64_t code;    // 0: answered
    std::string message;  // the error's message
  } cases[] = {
      {"128 messages", repeated(R"({"id":1,"method":"ping"})", 128), 0, ""},
      {"129 messages", repeated(R"({"id":1,"method":"ping"})", 129), -32600,
       batch_prefix + "129 条：分几次发送（这一批一条也没有执行）"},
      {"a write among 129", repeated(R"({"id":1,"method":"ping"})", 128).insert(1, write + ","), -32600,
       batch_prefix + "129 条：分几次发送（这一批一条也没有执行）"},
      {"a million zeros", repeated("0", 1000000), -32600,
       batch_prefix + "1000000 条：分几次发送（这一批一条也没有执行）"},
      // The parser passes over a byte-order mark; the bounds count what follows it.
      {"a byte-order mark before 129", "\xEF\xBB\xBF" + repeated(R"({"id":1,"method":"ping"})", 128).insert(1, write + ","),
       -32600, batch_prefix + "129 条：分几次发送（这一批一条也没有执行）"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + repeated(R"({"id":1,"method":"ping"})", 129), -32700, ""},
      {"a byte-order mark before 128", "\xEF\xBB\xBF" + repeated(R"({"id":1,"method":"ping"})", 128), 0, ""},
      {"300,000 values in one message", deep_id, -32600, "请求太大：JSON 值超过 262144 个（这个请求没有执行）"},
      {"long text that is no JSON", repeated("0", 1000).substr(1), -32700, ""},
      {"a long batch cut short", repeated("0", 1000).substr(0, 1500), -32700, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = answer_body(*h.state, c.body);
    ASSERT_TRUE(a);
    if (c.code == 0) {
      ASSERT_TRUE(a->is_array());
      EXPECT_EQ(a->size(), 128u);
      EXPECT_EQ(a->back(), json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
      continue;
    }
    ASSERT_TRUE(a->is_object()) << a->dump().substr(0, 200);
    EXPECT_TRUE((*a)["id"].is_null());
    EXPECT_EQ((*a)["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ((*a)["error"]["message"], c.message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "proj" / "src" / "w.ts"));
}

// The answers to one body stay within kMaxAnswerBytes: a file read at the
// read limit answers whole, however its bytes are escaped; in a batch of
// such reads those that fit are answered, the one that does not fit gets an
// error naming the bound, and the messages after it do not run.
TEST(McpRpc, AnswersPastTheBoundAreRefusedAndTheRestDoNotRun) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  // Control bytes take the most room once escaped twice: 7 bytes each.
  const std::string control(512 * 1024, '\x01');
  testing::put(tmp / "proj" / "src" / "ctl.txt", control);
  Harness h;
  *h.editor = (tmp / "proj").string();
  const std::string read =
      R"({"id":1,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/ctl.txt"}}})";
  const std::string write =
      R"({"id":"w","method":"tools/call","params":{"name":"stage_write_file","arguments":{"path":"src/w.ts","text":"x"}}})";

  auto one = answer_text(*h.state, read);
  ASSERT_TRUE(one);
  EXPECT_GT(one->size(), 7u * control.size());
  const json single = json::parse(one->joined());
  EXPECT_EQ(json::parse(single["result"]["content"][0]["text"].get<std::string>())["data"]["text"], control);

  const std::size_t fits = kMaxAnswerBytes / (one->size() + 1);  // with "[" and the commas
  ASSERT_LT(fits, 11u);
  std::string batch = repeated(read, 12);
  batch.insert(batch.size() - 1, "," + write + R"(,{"method":"notifications/initialized"},{"id":9,"method":"ping"})");
  auto many = answer_text(*h.state, batch);
  ASSERT_TRUE(many);
  EXPECT_LE(many->size(), kMaxAnswerBytes + 4096);
  const json answers = json::parse(many->joined());
  ASSERT_EQ(answers.size(), 14u);
  std::size_t fit = 0;
  while (fit < answers.size() && answers[fit].contains("result")) ++fit;
  // As many reads at the limit as the bound holds.
  EXPECT_EQ(fit, fits);
  ASSERT_LT(fit, 12u);
  EXPECT_EQ(answers[fit]["error"]["message"],
            "回答超过上限 32 MiB：这条消息执行了，但它的回答放不下，没有送回；分几次发送，或少取一些（stage_read_file 可用 maxBytes）");
  for (std::size_t i = fit + 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["error"]["code"], -32600);
    EXPECT_EQ(answers[i]["error"]["message"], "回答超过上限 32 MiB：这一批前面的回答已经占满，这条消息没有执行；分几次发送");
  }
  EXPECT_EQ(answers[12]["id"], "w");
  EXPECT_EQ(answers[13]["id"], 9);
  EXPECT_FALSE(std::filesystem::exists(tmp / "proj" / "src" / "w.ts"));
}

// A message whose answer alone passes the bound is told what works for its
// tool: a content list has no way to be read in parts, and is not told to
// use maxBytes (a read past the bound in a batch is: see above).
TEST(McpRpc, AnswersPastTheBoundNameWhatWorksForTheirTool) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  // 20,000 assets whose names are mostly control bytes (7 bytes each once
  // escaped twice): a content list of about 36 MB.
  testing::empty_files(tmp / "proj" / "assets", 20000,
                       [](std::size_t i) { return std::to_string(10000 + i) + std::string(245, '\x01'); });
  Harness h;
  *h.editor = (tmp / "proj").string();
  auto list = answer_body(*h.state, R"({"id":4,"method":"tools/call","params":{"name":"stage_list_content"}})");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["id"], 4);
  EXPECT_EQ((*list)["error"]["code"], -32600);
  const std::string message = (*list)["error"]["message"];
  EXPECT_EQ(message,
            "回答超过上限 32 MiB：这条消息执行了，但它的回答放不下，没有送回；stage_list_content 没有分段读取的参数，"
            "这个工程的内容清单太大，给不出；stage_status 可看各项的数量");
  EXPECT_EQ(message.find("maxBytes"), std::string::npos);
}

// The answers in memory of both servers share one budget: once others hold
// it, a small answer still finds room, a large one gets an error naming the
// budget instead, and in a batch the messages after it do not run.
TEST(McpRpc, AnswersPastTheBudgetAreRefusedAndTheRestDoNotRun) {
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  testing::put(tmp / "proj" / "src" / "big.txt", std::string(512 * 1024, 'b'));
  Harness h;
  *h.editor = (tmp / "proj").string();
  const std::string read =
      R"({"id":3,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":"src/big.txt"}}})";
  const std::string write =
      R"({"id":"w","method":"tools/call","params":{"name":"stage_write_file","arguments":{"path":"src/w.ts","text":"x"}}})";
  const std::string ran = "回答暂时放不下：正在发送的回答已占满 64 MiB 内存，这条消息执行了，但它的回答没有送回；稍后再发";
  const std::string not_run = "回答暂时放不下：正在发送的回答已占满 64 MiB 内存，这条消息没有执行；稍后再发";
  const std::size_t before = http::answer_bytes_held();
  {
    // Others hold all the budget large answers may use.
    http::BudgetHold others;
    ASSERT_TRUE(others.take(http::kAnswerBudget - http::kSmallAnswerRoom - before));
    EXPECT_FALSE(others.take(1));
    EXPECT_EQ(answer(*h.state, R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    auto one = answer_body(*h.state, read);
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["id"], 3);
    EXPECT_EQ((*one)["error"]["code"], -32000);
    EXPECT_EQ((*one)["error"]["message"], ran);
    auto batch = answer_body(*h.state, "[" + std::string(R"({"id":1,"method":"ping"})") + "," + read + "," + write +
                                           R"(,{"method":"notifications/initialized"},{"id":9,"method":"ping"}])");
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 4u) << batch->dump();
    EXPECT_EQ((*batch)[0], json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ((*batch)[1]["error"]["message"], ran);
    EXPECT_EQ((*batch)[2]["id"], "w");
    EXPECT_EQ((*batch)[2]["error"]["message"], not_run);
    EXPECT_EQ((*batch)[3]["id"], 9);
    EXPECT_EQ((*batch)[3]["error"]["message"], not_run);
    EXPECT_FALSE(std::filesystem::exists(tmp / "proj" / "src" / "w.ts"));
    // What the refused answers took is back.
    EXPECT_EQ(http::answer_bytes_held(), before + others.bytes());
  }
  // With the budget free again the same read is answered whole.
  auto whole = answer_body(*h.state, read);
  ASSERT_TRUE(whole);
  EXPECT_EQ(json::parse((*whole)["result"]["content"][0]["text"].get<std::string>())["data"]["text"],
            std::string(512 * 1024, 'b'));
  EXPECT_EQ(http::answer_bytes_held(), before);
}

// A tool's answer written straight into its text reads exactly as the
// payload's own text inside the result would: the same bytes for names and
// ids of every kind of character (seeded).
TEST(McpRpc, ToolAnswersAreTheTextOfTheirPayload) {
  Harness h;
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {"\"", "\\", "\n", "\t", "\b", "\f", "\r", std::string(1, '\x01'),
                                           std::string(1, '\x1f'), "\x7f", "a", "/", "中", "\xf0\x9f\x92\xa1", "\\u0041",
                                           " ", "{}", "[", "é"};
  for (int round = 0; round < 300; ++round) {
    std::string name;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) name += pieces[rng() % pieces.size()];
    const json id = rng() % 2 ? json(name) : json(static_cast<std::int64_t>(rng()) - (1ll << 31));
    const json message{{"id", id}, {"method", "tools/call"}, {"params", {{"name", name}}}};
    auto got = answer_text(*h.state, message.dump());
    ASSERT_TRUE(got);
    const json payload{{"ok", false},
                       {"tool", name},
                       {"error", "不认识的 tool：" + name},
                       {"hint", "按 tool 的 inputSchema 传参"}};
    const json expected{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"result",
                         {{"content", json::array({json{{"type", "text"}, {"text", to_text(payload)}}})},
                          {"isError", true}}}};
    ASSERT_EQ(got->joined(), to_text(expected)) << message.dump();
  }
}

}  // namespace
}  // namespace tavik::stage_mcp
