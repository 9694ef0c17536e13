// Preview, runtime and dependency commands through the command table. The
// install loops themselves are tested with stand-in npm programs in
// editor/preview; here the command paths that need no Node.js.
#include <gtest/gtest.h>

#include "editor/commands/stage_test_util.hpp"
#include "editor/preview/vite.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Sends preview, runtime and dependency commands by name to a project from make_project, which the
// tests leave without package.json and vite.config. raw keeps the reply text so that key order can
// be checked, ok gives parsed JSON and fails the error text. Running previews are shared state
// outside the fixture, so TearDown stops them; otherwise a server left by one test could show up
// in the next one's qvx_preview_info.
class PreviewCommands : public testing::StageTest {
protected:
  void SetUp() override { make_project(); }
  void TearDown() override { stage_project::stop_all_previews(); }
};

TEST_F(PreviewCommands, RestartStartsTheStaticPreviewOnLoopback) {
  put(proj() / "index.html", "<html><body></body></html>");
  const std::string reply = raw("qvx_preview_restart", {{"dir", dir()}});
  // ordered_json keeps the keys as they stand in the reply text; the plain Json type would sort
  // them and hide a changed order.
  const auto r = nlohmann::ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"baseUrl", "mode", "hint"}));
  EXPECT_EQ(r["mode"], "static");
  EXPECT_TRUE(std::string(r["baseUrl"]).starts_with("http://127.0.0.1:"));
  const Json info = ok("qvx_preview_info", Json::object());
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["mode"], "static");
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(info["port"].get<int>()), r["baseUrl"]);

  stage_project::stop_all_previews();
  // The whole object is compared, so a mode or port left over from the stopped preview would fail
  // here.
  EXPECT_EQ(ok("qvx_preview_info", Json::object()), Json({{"running", false}}));
  EXPECT_TRUE(fails("qvx_preview_restart", {{"dir", (env_.root() / "none").string()}}).starts_with("目录不存在："));
}

TEST_F(PreviewCommands, EnsureWithoutViteConfigSkipsAndRestartsTheLog) {
  put(proj() / ".qvx" / "deps.log", "old line\n");
  const std::string reply = raw("qvx_project_deps_ensure", {{"dir", dir()}});
  // Compared as text to pin the key order and the 0.0. The reply's log is empty although deps.log
  // gets a new line, which the checks below read.
  EXPECT_EQ(reply, R"({"ok":true,"mode":"skip","seconds":0.0,"message":"这个工程不需要依赖（没有 vite.config.*）","log":""})");
  const std::string log = slurp(proj() / ".qvx" / "deps.log");
  EXPECT_TRUE(log.starts_with("[deps] ")) << log;
  EXPECT_EQ(log.find("old line"), std::string::npos);
  EXPECT_EQ(ok("qvx_project_deps_log", {{"dir", dir()}}), log);
}

TEST_F(PreviewCommands, StatusReadsInstalledAtOnlyFromAValidRecord) {
  // Json() is null: a negative number, a string and broken JSON all leave the status command
  // working, with no install time.
  const std::pair<const char*, Json> cases[] = {
      {R"({"installedAt": 1700000000000})", Json(1700000000000ull)},
      {R"({"installedAt": -1})", Json()},
      {R"({"installedAt": "1"})", Json()},
      {"{broken", Json()},
  };
  for (const auto& [record, expected] : cases) {
    put(proj() / ".qvx" / "deps.json", record);
    const Json s = ok("qvx_project_deps_status", {{"dir", dir()}});
    EXPECT_EQ(s["installedAt"], expected) << record;
    EXPECT_EQ(s["needsDeps"], false);
    EXPECT_EQ(s["hasNodeModules"], false);
  }
  // The loop's last record, "{broken", is still on disk, so installedAt has to be present as a key
  // even when it is null.
  const std::string reply = raw("qvx_project_deps_status", {{"dir", dir()}});
  const auto r = nlohmann::ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "needsDeps", "viteVersion", "lockfileHash", "starter",
                                            "hasNodeModules", "installedAt"}));
}

TEST_F(PreviewCommands, NpmInstallWithoutPackageJsonIsAnError) {
  EXPECT_EQ(fails("qvx_project_npm_install", {{"dir", dir()}}), "工程没有 package.json，不需要安装依赖");
  // The refusal must come before an install log is created.
  EXPECT_FALSE(fs::exists(proj() / ".qvx" / "install.log"));
}

TEST_F(PreviewCommands, CancelWithNothingRunningAndRuntimeInfo) {
  EXPECT_EQ(ok("qvx_install_cancel", Json::object()), Json({{"cancelled", false}}));
  const Json rt = ok("qvx_runtime_info", Json::object());
  ASSERT_TRUE(rt.contains("runtime"));
  // Only the presence of the keys is checked, as their values depend on the machine running the
  // test.
  for (const char* key : {"cache", "node", "npm", "source", "version"}) EXPECT_TRUE(rt["runtime"].contains(key)) << key;
}

}  // namespace
}  // namespace tavik::commands
