// The official MCP TypeScript client (installed by scripts/setup into
// editor/mcp/sdk_client) against our server over streamable HTTP.
#include <gtest/gtest.h>

#include "editor/mcp/server.hpp"
#include "editor/mcp/test_support.hpp"
#include "editor/stage/process.hpp"

namespace tavik::stage_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the node client as a child process against a server living in this process, then compares
// the JSON the client prints with the expected replies, the files on disk and the events the fake
// host recorded.
TEST(McpSdkClient, ConnectsListsOpensReadsAndWrites) {
  const fs::path client_dir = fs::path(TAVIK_SOURCE_DIR) / "editor" / "mcp" / "sdk_client";
  ASSERT_TRUE(fs::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup --deps-only to install the MCP client";
  auto host = std::make_shared<testing::FakeHost>();
  testing::Harness h(host);  // no editor project
  testing::TempDir tmp;
  testing::make_project(tmp / "proj");
  testing::put(tmp / "secret.ts", "secret");
  // Port 0 lets the system choose a free port; server->port() below gives the real one for the
  // URL.
  auto started = start_server(h.state, 0);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<http::Server>>(started));
  auto server = std::get<std::shared_ptr<http::Server>>(started);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";

  stage_project::ChildSpec spec;
  spec.argv = {"node", (client_dir / "client.mjs").string(), url, (tmp / "proj").string()};
  spec.cwd = client_dir;
  auto r = stage_project::run_child(spec, std::chrono::minutes(3));
  // Stopped before the exit code is asserted, since a failing ASSERT returns at once and would
  // skip the shutdown.
  server->stop();
  EXPECT_TRUE(server->wait(std::chrono::seconds(30)));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The client's whole standard output must be one JSON document; any stray print there makes the
  // parse throw.
  const json out = json::parse(r.out);
  EXPECT_EQ(out["server"], json({{"name", "qvx-stage-mcp"}, {"version", "1.0.16"}}));
  EXPECT_EQ(out["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
  // Compared as vectors, so the order of the tools counts as well as their names.
  EXPECT_EQ(out["tools"].get<std::vector<std::string>>(), tool_names());
  EXPECT_FALSE(out["open"]["isError"].get<bool>()) << out["open"];
  EXPECT_EQ(out["open"]["payload"]["data"]["name"], "舞台");
  EXPECT_EQ(out["status"]["payload"]["data"], out["open"]["payload"]["data"]);
  EXPECT_EQ(out["read"]["payload"]["data"]["text"], "console.log('hi');\n");
  // The count is in UTF-8 bytes, not characters: the text written has 20 characters, but 值 takes
  // three bytes, which makes 22.
  EXPECT_EQ(out["write"]["payload"], json::parse(R"({"ok":true,"tool":"stage_write_file","data":{"bytes":22,
      "note":"已写盘。编辑器界面有自己的内存状态：请让用户重新打开工程/刷新后再继续改同一文件，避免两边互相覆盖。",
      "path":"src/from-sdk.ts"}})"));
  EXPECT_EQ(testing::slurp(tmp / "proj" / "src" / "from-sdk.ts"), "export const 值 = 1;\n");
  EXPECT_TRUE(out["badRead"]["isError"].get<bool>());
  EXPECT_EQ(out["badRead"]["payload"]["error"], "路径不合法");
  // Every tool is reached: each answers as itself, and all but the input
  // (no preview runs here) succeed.
  for (const auto& name : tool_names()) {
    const json& r = out["every"][name];
    EXPECT_EQ(r["payload"]["tool"], name) << r;
    EXPECT_EQ(r["isError"].get<bool>(), name == "stage_inject") << name << ": " << r;
  }
  EXPECT_EQ(out["every"]["stage_inject"]["payload"]["error"],
            "预览没有在运行（stage_preview_info 的 running 为 false），注入没有对象：先 stage_preview_control open");
  // The replies alone do not prove the work was done, so the published folder and the bitmap are
  // looked up on disk.
  EXPECT_TRUE(fs::is_directory(tmp / "proj" / "publish" / "1.0.1"));
  EXPECT_TRUE(fs::exists(tmp / "proj" / ".qvx" / "shot.bmp"));
  // The host's mutex guards the event list and stays held to the end of the test. All the client's
  // calls together must have left exactly one event.
  std::lock_guard lock(host->mu);
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].first, "qvx://preview-control");
}

}  // namespace
}  // namespace tavik::stage_mcp
