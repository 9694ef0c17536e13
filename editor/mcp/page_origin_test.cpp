// A page served by the editor's own preview server, opened in a real
// browser, tries to drive the MCP server the way an attacking page would.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "editor/mcp/server.hpp"
#include "editor/mcp/test_support.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/stage/process.hpp"

namespace tavik::stage_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every way a page can send a request: a call needing a preflight, simple
// requests (read or opaque) and a beacon. Each result says whether the page
// could read an answer; the whole list comes back through /api/output.
constexpr const char* kAttackPage = R"(<!doctype html><html><head><title>attack</title></head><body><script>
const mcp = new URLSearchParams(location.search).get('mcp');
const call = (name, args) => JSON.stringify({jsonrpc: '2.0', id: 1, method: 'tools/call', params: {name, arguments: args}});
const write = call('stage_write_file', {path: 'src/pwned.ts', text: 'owned'});
const tries = [
  ['json', {method: 'POST', headers: {'content-type': 'application/json'}, body: call('stage_status', {})}],
  ['text', {method: 'POST', headers: {'content-type': 'text/plain'}, body: write}],
  ['no-cors', {method: 'POST', mode: 'no-cors', headers: {'content-type': 'text/plain'}, body: write}],
  ['control', {method: 'POST', mode: 'no-cors', body: call('stage_preview_control', {action: 'close'})}],
  ['options', {method: 'OPTIONS'}],
];
(async () => {
  const out = {};
  for (const [name, init] of tries) {
    try {
      const r = await fetch(mcp, init);
      out[name] = r.type === 'opaque' ? 'opaque' : 'read ' + r.status + ' ' + (await r.text()).slice(0, 200);
    } catch (e) {
      out[name] = 'blocked';
    }
  }
  out.beacon = navigator.sendBeacon(mcp, write) ? 'queued' : 'refused';
  await fetch('/api/output', {method: 'POST', body: JSON.stringify({attack: out})});
})();
</script></body></html>)";

TEST(McpPageOrigin, APageOfThePreviewServerGetsNoAnswerAndChangesNothing) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  auto host = std::make_shared<testing::FakeHost>();
  testing::Harness h(host);
  testing::TempDir tmp;
  testing::make_project(tmp / "target");
  *h.editor = (tmp / "target").string();
  testing::put(tmp / "site" / "attack.html", kAttackPage);

  auto started = start_server(h.state, 0);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<http::Server>>(started));
  auto server = std::get<std::shared_ptr<http::Server>>(started);
  const std::string mcp = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  const auto preview = stage_project::start_static_preview(tmp / "site");
  const std::uint64_t before = stage_project::preview_event_counter();

  testing::TempDir profile;
  stage_project::Child chrome = stage_project::Child::spawn(
      stage_project::ChildSpec{{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.path().string(),
                                "--remote-debugging-port=0",
                                "http://127.0.0.1:" + std::to_string(preview) + "/attack.html?mcp=" + mcp},
                               {},
                               {}},
      stage_project::Streams{stage_project::Redirect::null(), stage_project::Redirect::null(),
                             stage_project::Redirect::null()});
  json report;
  for (int i = 0; i < 2400 && report.is_null(); ++i) {
    for (const auto& e : stage_project::preview_events_after(before)) {
      const std::string prefix = "event: output\ndata: ";
      if (!e.text.starts_with(prefix)) continue;
      json v = json::parse(e.text.substr(prefix.size()), nullptr, false);
      if (v.is_object() && v.contains("attack")) report = v["attack"];
    }
    if (report.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stage_project::kill_process_tree(chrome);
  stage_project::stop_static_preview();
  ASSERT_TRUE(report.is_object()) << "the page did not report";

  // The browser saw no readable answer for any request.
  for (const char* name : {"json", "text", "options"}) EXPECT_EQ(report[name], "blocked") << name << ": " << report;
  for (const char* name : {"no-cors", "control"}) EXPECT_EQ(report[name], "opaque") << name << ": " << report;
  // Requests it could send without reading the answer changed nothing: no
  // file written, no event sent to the editor's page (the beacon is sent in
  // the background: refused if it arrived before the server stopped).
  server->stop();
  EXPECT_TRUE(server->wait(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(tmp / "target" / "src" / "pwned.ts"));
  std::lock_guard lock(host->mu);
  EXPECT_TRUE(host->events.empty());
}

}  // namespace
}  // namespace tavik::stage_mcp
