// Stage publish, quit, close guard and the recovery copy.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sys.hpp"
#include "editor/commands/dispatch.hpp"
#include "editor/commands/shell_hooks.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/preview/vite.hpp"
#include "editor/stage/env.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;
using namespace testing;

// Sends one command with its arguments as a JSON object. A refusal's message arrives in the
// answer's data just as a result does, so the cases compare data for both.
Answer run(std::string_view name, const json& args) { return call(name, Body::json_value(args)); }

// Each case gets its own project folder. Both documents travel as strings of JSON text, not as
// nested objects, because the autosave handler parses them itself.
class Recovery : public ::testing::Test {
protected:
  // The default project puts name before devices, so a file that starts with devices shows that
  // the keys were sorted.
  json args(const char* project = R"({"name":"作品","devices":[1,2]})", const char* stage = R"({"screens":[]})") {
    return {{"dir", t_.path().string()}, {"project", project}, {"stage", stage}};
  }
  fs::path file() const { return t_ / ".qvx" / "autosave.json"; }
  std::string recovery() { return run("qvx_project_recovery", {{"dir", t_.path().string()}}).data; }
  TempDir t_;
};

TEST_F(Recovery, SaveReadAndClear) {
  EXPECT_EQ(recovery(), "null");
  // The handler reads the clock between these two readings. The bounds are inclusive because all
  // three may fall in the same millisecond.
  const auto before = lib::unix_now_ms();
  EXPECT_EQ(run("qvx_project_autosave", args()).data, "null");
  const auto after = lib::unix_now_ms();
  auto got = json::parse(recovery());
  EXPECT_EQ(got["project"], json::parse(R"({"name":"作品","devices":[1,2]})"));
  EXPECT_EQ(got["stage"], json::parse(R"({"screens":[]})"));
  EXPECT_GE(got["savedAt"].get<std::uint64_t>(), before);
  EXPECT_LE(got["savedAt"].get<std::uint64_t>(), after);
  // Two-space indentation, keys sorted; no temporary file left.
  EXPECT_EQ(slurp(file()).rfind("{\n  \"project\": {\n    \"devices\": [", 0), 0u) << slurp(file());
  EXPECT_FALSE(fs::exists(t_ / ".qvx" / "autosave.json.tmp"));

  EXPECT_EQ(run("qvx_project_clear_recovery", {{"dir", t_.path().string()}}).data, "null");
  EXPECT_FALSE(fs::exists(file()));
  // A second clear finds no entry in .qvx and answers null before it gets to the unlink.
  EXPECT_EQ(run("qvx_project_clear_recovery", {{"dir", t_.path().string()}}).data, "null");
  EXPECT_EQ(recovery(), "null");
}

// Both texts are parsed before .qvx is opened or the file is written, so a bad one leaves the
// earlier copy byte for byte.
TEST_F(Recovery, BadDocumentsLeaveTheEarlierCopy) {
  ASSERT_EQ(run("qvx_project_autosave", args()).data, "null");
  const std::string kept = slurp(file());
  // The project is parsed first, so its error is the one reported.
  Answer a = run("qvx_project_autosave", args("{\"name\":"));
  EXPECT_EQ(a.data.rfind("project 不合法：", 0), 0u) << a.data;
  // A valid project lets parsing go on to the stage, whose text breaks off after the comma.
  Answer b = run("qvx_project_autosave", args("{}", "[1,"));
  EXPECT_EQ(b.data.rfind("stage 不合法：", 0), 0u) << b.data;
  EXPECT_EQ(slurp(file()), kept);
}

TEST_F(Recovery, UnreadableCopiesGiveNull) {
  put(file(), "{not json");
  EXPECT_EQ(recovery(), "null");
  // The brackets balance, so the syntax is sound and the depth alone is what gets refused.
  put(file(), std::string(200, '[') + std::string(200, ']'));  // nested too deep
  EXPECT_EQ(recovery(), "null");
  put(file(), R"({"savedAt":1})");
  // The limit is 64 << 20 = 67108864 bytes; this is one byte more, the smallest size that is
  // refused.
  fs::resize_file(file(), (std::uintmax_t{64} << 20) + 1);  // sparse, larger than any copy of ours
  EXPECT_EQ(recovery(), "null");
  // The file has to go first, as a folder can't be made under a name it holds.
  fs::remove(file());
  fs::create_directories(file());  // a folder is no copy
  EXPECT_EQ(recovery(), "null");
  // Clearing acts on a file or a link only; for a folder it answers null and leaves it in place.
  EXPECT_EQ(run("qvx_project_clear_recovery", {{"dir", t_.path().string()}}).data, "null");
}

TEST(RecoveryFolder, MissingFolderIsRefusedEverywhere) {
  const std::string dir = "/no/such/作品";
  // One argument set serves all three commands, though recovery and clear read only dir.
  for (const char* name : {"qvx_project_autosave", "qvx_project_recovery", "qvx_project_clear_recovery"})
    EXPECT_EQ(run(name, {{"dir", dir}, {"project", "{}"}, {"stage", "{}"}}).data, "目录不存在：" + dir) << name;
  EXPECT_EQ(run("qvx_publish", {{"dir", dir}, {"version", "1.0.0"}}).data, "目录不存在：" + dir);
}

TEST(CloseGuard, SetAndClearedByTheFrontEnd) {
  EXPECT_EQ(run("qvx_set_close_guard", json::object()).data,
            "invalid args `dirty` for command `qvx_set_close_guard`: command qvx_set_close_guard missing required key "
            "dirty");
  EXPECT_EQ(run("qvx_set_close_guard", {{"dirty", true}}).data, "null");
  EXPECT_TRUE(close_guard().load());
  // Reading a string as a bool fails before the exchange, so the guard keeps its true.
  EXPECT_NE(run("qvx_set_close_guard", {{"dirty", "no"}}).data, "null");
  EXPECT_TRUE(close_guard().load());  // a refused call changes nothing
  // The guard outlives the call, so this also leaves it lowered for later cases.
  EXPECT_EQ(run("qvx_set_close_guard", {{"dirty", false}}).data, "null");
  EXPECT_FALSE(close_guard().load());
}

TEST(Quit, EndsTheDevelopmentServersTreeThenAsksTheShell) {
  if (!stage_project::node_runtime()) GTEST_SKIP() << "no Node.js on PATH";
  TempDir dir;
  put(dir / "vite.config.ts", "export default {}");
  fs::create_directories(dir / "node_modules" / "vite");
  // A stand-in development server with a child of its own.
  stage_project::ViteLauncher l;
  // The shell puts sleep in the background, then exec turns the shell itself into the node server
  // on the given port. That leaves two processes, and ending the server alone would leave sleep
  // behind.
  l.command = [](std::uint16_t port) {
    return stage_project::ChildSpec{
        {"sh", "-c", "sleep 600 & exec node -e \"require('net').createServer().listen(Number(process.argv[1]), '127.0.0.1')\" " + std::to_string(port)},
        {},
        {}};
  };
  auto started = stage_project::start_preview(dir.path(), l);
  ASSERT_EQ(started.mode, "vite") << started.hint.value_or("");
  // Without this, finding no processes at the end would prove nothing.
  ASSERT_GE(processes_in(dir.path()).size(), 2u);

  int quits = 0;
  bool previews_stopped_first = false;
  // The order can be seen only from inside the quit hook: once the command returns, the previews
  // are stopped either way.
  set_shell_hooks({[&] {
                     ++quits;
                     previews_stopped_first = stage_project::preview_info() == json({{"running", false}});
                   },
                   {}});
  EXPECT_EQ(call("qvx_app_quit").data, "null");
  // The hook holds references to this case's locals, so it is taken out before they go.
  set_shell_hooks({});
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(previews_stopped_first);
  EXPECT_TRUE(none_left_in(dir.path()));
}

TEST(StagePublish, AFailedBuildIsAResultNotAnError) {
  if (!stage_project::node_runtime()) GTEST_SKIP() << "no Node.js on PATH";
  TempDir dir;
  ScopedEnv env;
  env.set("npm_config_update_notifier", "false");
  env.set("XDG_DATA_HOME", (dir / ".data").string());
  put(dir / "project.json", R"({"name":"A"})");
  put(dir / "stage.json", "{}");
  put(dir / "index.html", "<html></html>");
  // The script writes to stderr and exits with 2, so the build starts and then fails.
  put(dir / "package.json", R"({"scripts":{"build":"echo broken >&2; exit 2"}})");
  Answer a = run("qvx_publish", {{"dir", dir.path().string()}, {"version", "1.0.0"}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.data;
  auto r = json::parse(a.data);
  // Compared as raw text because the parsed object sorts its keys and would hide the order in
  // which they were written.
  EXPECT_EQ(a.data.rfind(R"({"ok":false,"outDir":"","log":)", 0), 0u) << a.data;
  EXPECT_EQ(r["fileCount"], 0);
  EXPECT_EQ(r["issues"], json::array());
  EXPECT_NE(r["log"].get<std::string>().find("npm run build"), std::string::npos);
}

}  // namespace
}  // namespace tavik::commands
