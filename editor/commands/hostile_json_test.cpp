// Deeply nested JSON from outside (project files, application-data files,
// database rows, request bodies) through the commands, the MCP tools and the
// preview server: every reading place answers as it does for unreadable JSON
// and the process stays up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/http/client.hpp"
#include "editor/mcp/test_support.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/preview/test_support.hpp"
#include "editor/preview/vite.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using stage_project::testing::put;
using stage_project::testing::slurp;

// n opening brackets, then n closing ones.
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }
// 200 KB of nesting: far beyond any stack.
const std::string& hostile() {
  // Built on the first call and handed out by reference, so the rows that plant it and the
  // .mcp.json row that compares a file against it share one string. The length is 100,000 opening
  // and 100,000 closing brackets, 200,000 bytes.
  static const std::string text = nested(100000);
  return text;
}

// The stage project lives in its own folder `stage` under the test root, apart from the project
// that ProjectTest opens. Rows about stage files plant into that folder, while the asset rows use
// the database of the base fixture.
class HostileJson : public testing::ProjectTest {
protected:
  // The loop in the test already stops both kinds of preview after a row. This repeats it for a
  // row that left the loop by an exception, and does so before the base fixture is torn down, so
  // no server still works on the folder.
  void TearDown() override {
    stage_project::stop_all_previews();
    stage_project::stop_static_preview();
    ProjectTest::TearDown();
  }
  fs::path stage() const { return env_.root() / "stage"; }
  std::string stage_dir() const { return stage().string(); }
  // The default name 深 is what the two work.json rows expect back: the unreadable record is
  // replaced by one that takes its name from project.json. Changing it here means changing those
  // expected answers.
  void make_stage(const std::string& project = R"({"schemaVersion":1,"name":"深"})") {
    put(stage() / "project.json", project);
    put(stage() / "stage.json", R"({"screens":[],"version":1})");
  }
  // Only the stage folder is resolved, so it has to exist, while `rel` is appended as it stands.
  // The messages carry the resolved path, which differs from stage() when the test root is itself
  // reached through a link.
  std::string canon(const fs::path& rel) const { return (fs::canonical(stage()) / rel).string(); }

  // Starts the static preview of the stage project; its port.
  std::uint16_t preview() { return stage_project::start_static_preview(stage()); }
};

TEST_F(HostileJson, EveryReadingPlaceRefusesOrSkipsDeepText) {
  const std::string too_deep = " 不是合法 JSON：nesting too deep";
  struct Case {
    const char* name;
    std::function<void()> plant;
    // What the reading place answered, in a few words.
    std::function<std::string()> run;
    // A function and not a string, because canon() needs the stage folder, which exists only once
    // `plant` has run. It may be evaluated before or after `run`, as the order of the two macro
    // arguments is not fixed, so it must not depend on what `run` does.
    std::function<std::string()> expected;
  };
  stage_mcp::testing::Harness mcp;
  const Case cases[] = {
      {"project.json design, qvx_project_open",
       [&] { make_stage(R"({"schemaVersion":1,"design":)" + hostile() + "}"); },
       [&] { return fails("qvx_project_open", {{"dir", stage_dir()}}); },
       [&] { return canon("project.json") + too_deep; }},
      {"project.json design at the reader's limit still opens",
       // 126 levels inside the document's object: 127 in all.
       [&] { make_stage(R"({"schemaVersion":1,"design":)" + nested(126) + "}"); },
       [&] {
         const Json r = ok("qvx_project_open", {{"dir", stage_dir()}});
         return r["project"]["screens"][0]["design"].dump();
       },
       [&] { return nested(126); }},
      {"project.json, MCP stage_open_project",
       [&] { make_stage(R"({"schemaVersion":1,"design":)" + hostile() + "}"); },
       [&] { return mcp.error("stage_open_project", {{"path", stage_dir()}}); },
       [&] { return canon("project.json") + too_deep; }},
      {"site.json, qvx_site_read", [&] { make_stage(), put(stage() / "site.json", hostile()); },
       [&] { return fails("qvx_site_read", {{"dir", stage_dir()}}); },
       [&] { return canon("site.json") + too_deep; }},
      {"device modules in project.json, qvx_device_channels (no devices)",
       [&] { make_stage(R"({"schemaVersion":1,"devices":[{"id":"d","modules":)" + hostile() + "}]}"); },
       [&] { return run("qvx_device_channels", Json{{"dir", stage_dir()}}).data; },
       [&] { return std::string("{}"); }},
      {"work.json, qvx_work_read (an unreadable record is made anew)",
       [&] { make_stage(), put(stage() / "work.json", hostile()); },
       [&] {
         // rfind with position 0 yields 0 when the id begins with "w-" and npos, a huge number,
         // otherwise. One string such as "深 0" thus checks both the name and the prefix.
         const Json w = ok("qvx_work_read", {{"dir", stage_dir()}});
         return w["name"].get<std::string>() + " " + std::to_string(w["id"].get<std::string>().rfind("w-", 0));
       },
       [&] { return std::string("深 0"); }},
      {"work.json, qvx_publish", [&] { make_stage(), put(stage() / "work.json", hostile()); },
       [&] {
         const Json r = ok("qvx_publish", {{"dir", stage_dir()}, {"version", "1.0.0"}});
         const Json published = Json::parse(slurp(stage() / "publish" / "1.0.0" / "work.json"));
         return r["ok"].dump() + " " + published["name"].get<std::string>();
       },
       [&] { return std::string("true 深"); }},
      {".qvx/content.json, MCP stage_list_content",
       [&] { make_stage(), put(stage() / ".qvx" / "content.json", hostile()); },
       [&] {
         // stage_list_content is given no path, so the project has to be opened first through the
         // same harness.
         mcp.data("stage_open_project", {{"path", stage_dir()}});
         return mcp.data("stage_list_content")["manifest"]["exists"].dump();
       },
       [&] { return std::string("false"); }},
      {".mcp.json, qvx_skill_sync (skipped, left as it is)",
       [&] { make_stage(), put(stage() / ".mcp.json", hostile()); },
       [&] {
         ok("qvx_skill_sync", {{"dir", stage_dir()}});
         return std::to_string(slurp(stage() / ".mcp.json") == hostile());
       },
       [&] { return std::string("1"); }},
      {"ai-tool.json, qvx_ai_tool_get (the default tool)", [&] { put(env_.app_dir() / "ai-tool.json", hostile()); },
       [&] { return ok("qvx_ai_tool_get")["config"].dump(); },
       [&] { return std::string(R"({"command":"","id":"codebuddy"})"); }},
      {"asset row payload, list_assets (row skipped)",
       [&] {
         // The good row is what makes the skip visible: were the whole list refused, or emptied
         // because of one bad row, "fine" would be missing from the answer.
         store::upsert_asset(db(), "deep", "n", "group", 1, 1, "{\"id\":\"deep\",\"v\":" + hostile() + "}", "project");
         store::upsert_asset(db(), "fine", "n", "group", 1, 1, R"({"id":"fine"})", "project");
       },
       [&] { return run("list_assets").data; },
       [&] { return std::string(R"([{"id":"fine"}])"); }},
      {"device-input name in project.json, preview /api/events (no inputs)",
       [&] {
         make_stage(R"({"schemaVersion":1,"devices":[{"id":"pad","inputs":[{"channel":"a","name":)" + hostile() +
                    "}]}]}");
       },
       [&] {
         // An event stream does not end by itself, so reading stops at the first "}" followed by a
         // blank line. The HTTP header ends in CRLF pairs and cannot match that. Everything before
         // "event: " is then cut off.
         const auto port = preview();
         http::RawClient events(port);
         events.send(stage_project::testing::http_req(port, "GET /api/events"));
         events.read_until("}\n\n");
         const std::string got = events.received();
         return got.substr(got.find("event: "));
       },
       [&] { return std::string("event: ready\ndata: {\"inputs\":{}}\n\n"); }},
      {"preview POST /api/input of 20,000 brackets", [&] { make_stage(); },
       [&] {
         const auto port = preview();
         return http::round_trip(port, stage_project::testing::http_req(port, "POST /api/input", "", nested(20000)));
       },
       [&] {
         return stage_project::testing::preview_answer("400 Bad Request", "text/plain; charset=utf-8", "invalid json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(c.run(), c.expected());
    // Servers are stopped before their folder goes. Only the stage folder is cleared between rows:
    // ai-tool.json and the asset rows stay, and a row that planted no stage folder leaves nothing
    // to remove here.
    stage_project::stop_all_previews();
    stage_project::stop_static_preview();
    std::error_code ec;
    fs::remove_all(stage(), ec);
  }
}

}  // namespace
}  // namespace tavik::commands
