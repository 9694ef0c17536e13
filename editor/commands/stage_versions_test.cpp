// Published versions of a stage project through the command table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "editor/commands/stage_test_util.hpp"
#include "editor/publish/stage_publish.hpp"
#include "editor/publish/stage_versions.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class StageVersionCommands : public testing::StageTest {
protected:
  void SetUp() override {
    make_project();
    put(proj() / "publish" / "1.0.0" / "index.html", "one");
    put(proj() / "publish" / "1.1.0" / "index.html", "two");
    put(proj() / "publish" / "1.1.0" / "js" / "a.js", "a");
    fs::create_directories(proj() / "publish" / ".tmp");
    put(proj() / "publish" / "current.json", R"({"version":"1.1.0","at":5})");
    stamp_versions();
  }
  // 1.1.0 is ten seconds newer than 1.0.0.
  void stamp_versions() {
    const auto t = fs::last_write_time(proj() / "publish" / "1.0.0");
    fs::last_write_time(proj() / "publish" / "1.1.0", t + std::chrono::seconds(10));
  }
  fs::path current() const { return proj() / "publish" / "current.json"; }
};

TEST_F(StageVersionCommands, ListNewestFirstWithoutFilesAndDotFolders) {
  const std::string reply = raw("qvx_publish_versions", {{"dir", dir()}});
  const auto list = nlohmann::ordered_json::parse(reply);
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : list[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "at", "fileCount", "current"}));
  EXPECT_EQ(list[0]["version"], "1.1.0");
  EXPECT_EQ(list[0]["fileCount"], 2);
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[1]["version"], "1.0.0");
  EXPECT_EQ(list[1]["current"], false);
  EXPECT_EQ(list[0]["at"].get<std::uint64_t>() - list[1]["at"].get<std::uint64_t>(), 10000u);

  fs::remove_all(proj() / "publish");
  EXPECT_EQ(raw("qvx_publish_versions", {{"dir", dir()}}), "[]");
}

TEST_F(StageVersionCommands, LinkedFoldersAreNoVersionsAndCountNoFiles) {
  // A link among the versions is not listed (rollback and delete refuse it,
  // naming the link),
  // and links inside a version add nothing to its file count.
  put(proj() / "elsewhere" / "x.txt", "x");
  put(proj() / "elsewhere" / "y.txt", "y");
  fs::create_directory_symlink(proj() / "elsewhere", proj() / "publish" / "9.9.9");
  fs::create_directory_symlink(proj() / "elsewhere", proj() / "publish" / "1.1.0" / "more");
  fs::create_symlink(proj() / "elsewhere" / "x.txt", proj() / "publish" / "1.1.0" / "x.txt");
  // The links made 1.1.0 new again: it is put back after 1.0.0 by its time,
  // not by the clock's grain.
  stamp_versions();
  const auto list = Json::parse(raw("qvx_publish_versions", {{"dir", dir()}}));
  std::vector<std::string> versions;
  for (const auto& v : list) versions.push_back(v["version"]);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.1.0", "1.0.0"}));
  EXPECT_EQ(list[0]["fileCount"], 2);
  EXPECT_EQ(fails("qvx_publish_rollback", Json{{"dir", dir()}, {"version", "9.9.9"}}),
            "路径越界：「publish/9.9.9」是链接，工程里的文件夹不经由链接读写");
}

TEST_F(StageVersionCommands, RollbackAndDelete) {
  EXPECT_TRUE(ok("qvx_publish_rollback", {{"dir", dir()}, {"version", "1.0.0"}}).is_null());
  EXPECT_EQ(Json::parse(slurp(current()))["version"], "1.0.0");
  EXPECT_TRUE(fs::exists(proj() / "publish" / "1.1.0" / "index.html"));

  // Deleting another version leaves the pointer; deleting the current one removes it.
  const std::string pointer = slurp(current());
  EXPECT_TRUE(ok("qvx_publish_delete", {{"dir", dir()}, {"version", "1.1.0"}}).is_null());
  EXPECT_FALSE(fs::exists(proj() / "publish" / "1.1.0"));
  EXPECT_EQ(slurp(current()), pointer);
  EXPECT_TRUE(ok("qvx_publish_delete", {{"dir", dir()}, {"version", "1.0.0"}}).is_null());
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(raw("qvx_publish_versions", {{"dir", dir()}}), "[]");
}

TEST_F(StageVersionCommands, HostileVersionsTouchNothing) {
  // Folders a crafted version text could reach from inside `publish`.
  put(proj() / "src" / "main.ts", "m");
  put(env_.root() / "victim" / "keep.txt", "k");
  fs::create_directory_symlink(env_.root() / "victim", proj() / "publish" / "linked");
  const std::string pointer = slurp(current());
  const std::string hostile[] = {"",         ".",        "..",     "../src", "..\\src", "1.0.0/../../src", "/tmp",
                                 "1.0.0/",   "a/b",      "linked", "2.0.0",  "-",       std::string("1.0.0\0x", 7)};
  for (const auto& version : hostile) {
    for (const char* command : {"qvx_publish_rollback", "qvx_publish_delete"}) {
      // A link is named as one.
      const std::string refused = version == "linked"
                                      ? "路径越界：「publish/linked」是链接，工程里的文件夹不经由链接读写"
                                      : "版本不存在：" + version;
      EXPECT_EQ(fails(command, {{"dir", dir()}, {"version", version}}), refused) << command << " " << version;
    }
  }
  EXPECT_EQ(slurp(current()), pointer);
  EXPECT_TRUE(fs::exists(proj() / "src" / "main.ts"));
  EXPECT_TRUE(fs::exists(env_.root() / "victim" / "keep.txt"));
  EXPECT_TRUE(fs::exists(proj() / "publish" / "1.0.0" / "index.html"));
  EXPECT_TRUE(fs::exists(proj() / "project.json"));
}


// A command of the table run by a child process whose signal arrives when
// its work reaches `step`; the responder writes the answer to `answer_fd`
// after a pause.
const test_child::Role kInterruptedCommandChild("stage-versions.command", [](const test_child::Params& a) -> int {
  cmd::handle_interrupts();
  static bool fired = false;
  auto hook = [step = a.at("step"), sig = std::stoi(a.at("sig"))](std::string_view at) {
    if (at != step) return;
    fired = true;
    ::raise(sig);
    while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  stage_project::set_publish_step_hook(hook);
  stage_project::set_versions_step_hook(hook);
  const int answer_fd = test_child::fd(a, "answer_fd");
  invoke(a.at("command"), Body::json(Json{{"dir", a.at("dir")}, {"version", a.at("version")}}.dump()), [&](Answer ans) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(answer_fd, ans.data.data(), ans.data.size());
  });
  if (!fired) return 0;  // the step was not reached
  for (;;) ::pause();    // the interrupt ends the process
});

// A command stopped by SIGINT or SIGTERM hands its answer on before the
// process ends, and so does one the interrupt waited for; the caller takes
// its time with it (the responder writes it on after a pause).
TEST_F(StageVersionCommands, AnInterruptedCommandStillAnswers) {
  put(proj() / "index.html", "<p>x</p>");
  struct Case {
    const char* command;
    const char* version;
    const char* step;
    int sig;
    const char* answer;  // its beginning
  } cases[] = {
      {"qvx_publish", "2.0.0", "filled", SIGINT, "发布被中断：收到停止信号"},
      {"qvx_publish_rollback", "1.0.0", "current.json", SIGTERM, "null"},
      {"qvx_publish_delete", "1.0.0", "delete", SIGTERM, "删除被中断：收到停止信号，版本 1.0.0 没有删除"},
      {"qvx_publish_delete", "1.0.0", "hidden", SIGINT, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.step);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = test_child::start("stage-versions.command",
                                          {{"command", c.command},
                                           {"dir", dir()},
                                           {"version", c.version},
                                           {"step", c.step},
                                           {"sig", std::to_string(c.sig)},
                                           {"answer_fd", std::to_string(fds[1])}},
                                          {fds[1]});
    ::close(fds[1]);
    const std::string said = test_child::read_all(fds[0]);
    const int status = test_child::wait(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Work the interrupt found done (its answer null) ends the process with 0.
    EXPECT_EQ(WEXITSTATUS(status), std::string_view(c.answer) == "null" ? 0 : 128 + c.sig);
    EXPECT_EQ(said.rfind(c.answer, 0), 0u) << said;
  }
  EXPECT_FALSE(fs::exists(proj() / "publish" / "2.0.0"));
  EXPECT_FALSE(fs::exists(proj() / "publish" / "1.0.0"));
  EXPECT_TRUE(fs::exists(proj() / "publish" / "1.1.0" / "index.html"));
}

}  // namespace
}  // namespace tavik::commands
