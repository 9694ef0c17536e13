// Screen pages, screen slots and reloads, screen state, the rule list, and
// the development tile simulator, through the command table.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/tile_sim.hpp"
#include "editor/playback/windows.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests call commands by name and check replies at two levels: ok and fails give the parsed
// value or the error message, while run exposes the raw text where key order matters.
// ScreenCommands gives each test a project without screen pages and puts back the process-wide
// window hooks and page root afterwards. SimCommands builds on it with a small shell script in
// place of the simulator's Python, so real processes are started, logged and stopped. Since those
// processes run on their own, the simulator tests poll files and process state with a time limit
// instead of expecting results at once.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed when the statement ends and the next command sees all its bytes.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class ScreenCommands : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    pages = dir() / "屏幕";
    // Tests count on seeing only the folders they make themselves. Removing a folder that does not
    // exist is not an error.
    fs::remove_all(pages);
  }
  void TearDown() override {
    // The hooks installed by tests capture local counters by reference, so they must be gone
    // before another test can trigger them. The root override is process-wide too.
    playback::set_screen_window_hooks({});
    playback::set_screen_root_override(std::nullopt);
    ProjectTest::TearDown();
  }
  // Replaces the venue file that the enabled screens are read from; the app folder has to exist
  // before the write.
  void site(const std::string& text) {
    fs::create_directories(env_.app_dir());
    fsx::atomic_write(lib::site_json_path(), text);
  }
  fs::path pages;
};

// Covers the default choice, trimming, exact matching and the page root override.
TEST_F(ScreenCommands, PageUrlChoosesByNameOrFirstInByteOrder) {
  EXPECT_EQ(ok("screen_page_url"), nullptr);  // no pages folder
  // Created out of order on purpose. In byte order "A" (0x41) comes before "a" (0x61), and 主屏
  // comes last because its UTF-8 starts with 0xE4.
  for (const char* name : {"b", "a", "A", "主屏"}) write(pages / name / "index.html", "x");
  fs::create_directories(pages / "empty");
  write(pages / "file.html", "not a folder");
  EXPECT_EQ(ok("screen_page_url"), "vrk-screen://localhost/A/index.html");
  EXPECT_EQ(ok("screen_page_url", Json{{"screen", "  "}}), "vrk-screen://localhost/A/index.html");
  // Each UTF-8 byte is escaped separately: two characters of three bytes give six escapes.
  EXPECT_EQ(ok("screen_page_url", Json{{"screen", " 主屏 "}}),
            "vrk-screen://localhost/%E4%B8%BB%E5%B1%8F/index.html");
  EXPECT_EQ(ok("screen_page_url", Json{{"screen", "B"}}), nullptr);          // case-sensitive
  EXPECT_EQ(ok("screen_page_url", Json{{"screen", "empty"}}), nullptr);      // no index.html, no other tried
  EXPECT_EQ(ok("screen_page_url", Json{{"screen", "file.html"}}), nullptr);  // not a folder
  // While an artifact plays, its unpacked pages are the ones addressed.
  write(env_.root() / "unpacked" / "屏幕" / "0" / "index.html", "y");
  playback::set_screen_root_override(env_.root() / "unpacked");
  EXPECT_EQ(ok("screen_page_url"), "vrk-screen://localhost/0/index.html");
}

TEST_F(ScreenCommands, EnsurePageMakesTheFolderAndWritesThePageOnce) {
  // Checks three things at once: the name is trimmed, the reply is the folder name, and width 0
  // becomes 1 in the page.
  EXPECT_EQ(ok("ensure_screen_page", Json{{"name", "  左屏 "}, {"width", 0}, {"height", 1080}}), "左屏");
  const fs::path page = pages / "左屏" / "index.html";
  EXPECT_EQ(text_of(page), project::screen_page_html("左屏", 1, 1080));
  // The second call asks for 800x600, yet the page must keep the first call's 1x1080, so a user's
  // edited page is never overwritten.
  EXPECT_EQ(ok("ensure_screen_page", Json{{"name", "左屏"}, {"width", 800}, {"height", 600}}), "左屏");
  EXPECT_EQ(text_of(page), project::screen_page_html("左屏", 1, 1080));

  EXPECT_EQ(ok("ensure_screen_page", Json{{"name", "a b:c"}, {"width", 1}, {"height", 1}}), "a-b_c");
  // A name of dots alone would not be a usable folder name; the safe form falls back to 屏幕, giving
  // a folder of that name inside the pages folder.
  EXPECT_EQ(ok("ensure_screen_page", Json{{"name", "..."}, {"width", 1}, {"height", 1}}), "屏幕");
  EXPECT_TRUE(fs::is_regular_file(pages / "屏幕" / "index.html"));
  EXPECT_EQ(fails("ensure_screen_page", Json{{"name", " \t"}, {"width", 1}, {"height", 1}}), "屏名为空");
  // A negative width is refused while the arguments are read, before any folder is made.
  EXPECT_NE(fails("ensure_screen_page", Json{{"name", "x"}, {"width", -1}, {"height", 1}}).find("invalid args `width`"),
            std::string::npos);

  // A file standing where the folder should go.
  write(pages / "blocked", "x");
  auto msg = fails("ensure_screen_page", Json{{"name", "blocked"}, {"width", 1}, {"height", 1}});
  // rfind with position 0 is a "starts with" test. The system's own reason follows the colon and
  // is left out of the comparison.
  EXPECT_EQ(msg.rfind("创建屏幕目录失败 " + (pages / "blocked").string() + "：", 0), 0u) << msg;
}

// The command ends in an error for every name; only the message differs between a blank and a real
// one.
TEST_F(ScreenCommands, OpenScreenPageNeverSucceeds) {
  EXPECT_EQ(fails("open_screen_page", Json{{"screen", " "}}), "屏名为空");
  EXPECT_EQ(fails("open_screen_page", Json{{"screen", "主屏"}}),
            "本地只读服务没起来（检查端口占用，或设置里的 mcpPort）");
}

TEST_F(ScreenCommands, ScreenAtCountsEnabledScreensFromOne) {
  EXPECT_EQ(ok("screen_at", Json{{"slot", 1}}), nullptr);  // no venue file
  // The disabled screen and the one with a blank name take no slot, so 左 is slot 1 and 右 is slot
  // 2. 右 gives no size and gets 1920x1080.
  site(R"({"screens":[{"name":"off","enabled":false},{"name":"左","width":800,"height":600},{"name":"  "},{"name":"右"}]})");
  // Compared as raw text, which also pins the key order.
  Answer a = run("screen_at", Json{{"slot", 0}});
  EXPECT_EQ(a.data, R"({"height":600,"name":"左","slot":0,"width":800})");
  EXPECT_EQ(ok("screen_at", Json{{"slot", 1}})["name"], "左");
  EXPECT_EQ(ok("screen_at", Json{{"slot", 2}}), (Json{{"height", 1080}, {"name", "右"}, {"slot", 2}, {"width", 1920}}));
  EXPECT_EQ(ok("screen_at", Json{{"slot", 3}}), nullptr);
}

// Of the five reload calls only three may reach the windows: the default call, the unforced one
// after a file changed, and the one with force null.
TEST_F(ScreenCommands, ReloadHonoursForceAndThePagesFingerprint) {
  int reloads = 0;
  // The second hook stands in for reloading the windows; the number it returns comes back as
  // "screens".
  playback::set_screen_window_hooks({nullptr, [&] {
                                       ++reloads;
                                       return 2;
                                     }});
  write(pages / "a" / "index.html", "1");
  // Sets the baseline, so the unforced call below finds nothing changed.
  lib::refresh_screens_fingerprint();
  EXPECT_EQ(run("reload_screen").data, R"({"reloaded":true,"screens":2})");
  EXPECT_EQ(run("reload_screen", Json{{"force", false}}).data, R"({"reloaded":false,"screens":0})");
  EXPECT_EQ(reloads, 1);
  write(pages / "a" / "extra.js", "changed");
  EXPECT_EQ(run("reload_screen", Json{{"force", false}}).data, R"({"reloaded":true,"screens":2})");
  // The reload just before stored the new fingerprint, so the same change does not reload twice.
  EXPECT_EQ(run("reload_screen", Json{{"force", false}}).data, R"({"reloaded":false,"screens":0})");
  EXPECT_EQ(run("reload_screen", Json{{"force", nullptr}}).data, R"({"reloaded":true,"screens":2})");
  EXPECT_EQ(reloads, 3);
}

// score and lives belong to the play and are dropped from what a page sends; title and round are
// kept, and a later merge adds to the earlier one. A state that is not an object, such as 5,
// changes nothing.
TEST_F(ScreenCommands, ScreenStateMergesButKeepsPlayValues) {
  // The state outlives a single test, so it is emptied before the merges are checked.
  playback::set_screen_state(Json::object());
  ok("set_screen_state", Json{{"state", {{"score", 9}, {"title", "第一关"}}}});
  EXPECT_EQ(ok("screen_state"), (Json{{"title", "第一关"}}));
  ok("set_screen_state", Json{{"state", 5}});
  ok("set_screen_state", Json{{"state", {{"lives", 1}, {"round", 2}}}});
  EXPECT_EQ(ok("screen_state"), (Json{{"title", "第一关"}, {"round", 2}}));
  EXPECT_NE(fails("set_screen_state").find("invalid args `state`"), std::string::npos);
}

// The state starts empty in every editor process. The check runs in a fresh
// process (the state is process-wide and other tests here have set it); it
// needs no project, so the child leaves nothing behind.
TEST(ScreenState, IsNullBeforeAnythingIsStored) {
  // The "threadsafe" style runs the test binary again for the child, so it does not inherit state
  // set by earlier tests, as a plain fork would.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if the reply is JSON null.
  EXPECT_EXIT(
      {
        const Answer a = call("screen_state");
        std::_Exit(a.kind == Answer::Kind::Json && a.data == "null" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The command and the play host both merge into the stored object; neither
// may write back a copy that misses what the other merged meanwhile.
TEST_F(ScreenCommands, ConcurrentMergesLoseNoMember) {
  playback::set_screen_state(Json::object());
  constexpr int kRounds = 300;
  // The thread plays the host's part through the direct update call while the main thread goes
  // through the command, so both ways into the stored object overlap.
  std::thread host([] {
    for (int i = 0; i < kRounds; ++i)
      playback::update_screen_state([&](Json& stored) { stored["host" + std::to_string(i)] = i; });
  });
  for (int i = 0; i < kRounds; ++i) ok("set_screen_state", Json{{"state", {{"page" + std::to_string(i), i}}}});
  // Both writers must have finished before the state is read and counted.
  host.join();
  const Json state = playback::screen_state();
  // The two sides use separate key names, so nothing may collapse: 300 from each make 600 members.
  ASSERT_EQ(state.size(), 2u * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(state.value("host" + std::to_string(i), -1), i);
    EXPECT_EQ(state.value("page" + std::to_string(i), -1), i);
  }
}

// The first hook stands in for arranging the windows. It must stay uncalled while the only screen
// is disabled and run once when one is enabled.
TEST_F(ScreenCommands, OpenScreenNeedsEnabledScreens) {
  int layouts = 0;
  playback::set_screen_window_hooks({[&] { ++layouts; }, nullptr});
  site(R"({"screens":[{"name":"x","enabled":false}]})");
  EXPECT_EQ(fails("open_screen"), "舞台里还没有启用屏幕：先到「舞台」添加屏幕");
  EXPECT_EQ(layouts, 0);
  site(R"({"screens":[{"name":"x"}]})");
  EXPECT_EQ(ok("open_screen"), nullptr);
  EXPECT_EQ(layouts, 1);
}

// The parsed reply checks the content; the raw prefix checks that mode, label and schema keep this
// order in the text.
TEST_F(ScreenCommands, ListRulesHasTheScoreRule) {
  Json rules = ok("list_rules");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["mode"], "score");
  EXPECT_EQ(rules[0]["label"], "计分");
  EXPECT_EQ(rules[0]["schema"].size(), 12u);
  EXPECT_EQ(run("list_rules").data.rfind(R"([{"mode":"score","label":"计分","schema":[{"key":)", 0), 0u);
}

// Whether the rule exists depends on the machine, so the expected text is built from the reported
// value and only the shape is fixed.
TEST_F(ScreenCommands, FirewallCheckReplyShape) {
  const std::string data = run("firewall_check").data;
  const Json info = Json::parse(data);
  ASSERT_TRUE(info["allowed"].is_boolean());
  EXPECT_EQ(data, std::string(R"({"allowed":)") + (info["allowed"].get<bool>() ? "true" : "false") +
                      R"(,"rule":"Orvane 收踩端口","ports":[6454,6457]})");
}

// ---- the development tile simulator ----

// True once the process is gone (or only a zombie of someone else's).
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only tests whether the process exists. The loop gives it 200
    // tries of 50 ms, about ten seconds.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain ")", so the last one is used.
    // The state letter is two characters on: in "12 (sh) Z 1" the ")" is at index 6 and "Z" at 8.
    // A zombie still answers signal 0, hence this second test.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Lays out a search folder with qp-sim beside it, but leaves qp-sim itself to make_sim, so a test
// can also run without it.
class SimCommands : public ScreenCommands {
protected:
  void SetUp() override {
    ScreenCommands::SetUp();
    base = env_.root() / "src";
    sim = base / "qp-sim";
    fs::create_directories(base / "bin");
    // The search starts in base/bin, so qp-sim is found next to that folder, not inside it.
    playback::set_tile_sim_search_dirs(base / "bin", std::nullopt);
  }
  void TearDown() override {
    // Stopped first, while the folders still exist, so that no "sleep 600" outlives a failed test.
    // call is used because the result does not matter here.
    call("sim_stop");
    playback::clear_tile_sim_search_dirs();
    ScreenCommands::TearDown();
  }
  // Our stand-in for the simulator: logs its arguments, starts a grandchild
  // in the same group and waits (or ends at once).
  void make_sim(bool stays = true) {
    write(sim / "artnet_sim.py", "# stand-in\n");
    const fs::path py = sim / ".venv" / "bin" / "python";
    // "sim-up" is printed last, so a log that contains it already holds the argument and folder
    // lines. $! is the process id of the background sleep, and wait keeps the script alive as long
    // as that runs.
    write(py, std::string("#!/bin/sh\necho \"args: $*\"\necho \"cwd: $(pwd)\"\necho sim-up >&2\n") +
                  (stays ? "sleep 600 &\necho $! > grandchild.txt\nwait\n" : "exit 0\n"));
    fs::permissions(py, fs::perms::owner_all);
  }
  // The log once it has the line starting with `prefix`.
  std::string wait_log(const std::string& needle) {
    for (int i = 0; i < 400; ++i) {
      std::string log = text_of(sim / "tile_sim_run.log");
      if (log.find(needle) != std::string::npos) return log;
      std::this_thread::sleep_for(50ms);
    }
    // After about twenty seconds the log is returned as it stands, so the failing check can show
    // what was written.
    return text_of(sim / "tile_sim_run.log");
  }
  pid_t grandchild() {
    for (int i = 0; i < 400; ++i) {
      std::string t = text_of(sim / "grandchild.txt");
      // The file can be seen before its number is complete; the final newline shows that echo has
      // finished.
      if (!t.empty() && t.back() == '\n') return static_cast<pid_t>(std::stol(t));
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  fs::path base, sim;
};

// Without the folder only starting is an error. Status still answers, and stop succeeds with
// nothing to do.
TEST_F(SimCommands, WithoutTheFolder) {
  EXPECT_EQ(ok("sim_status"), (Json{{"available", false}, {"running", false}, {"pid", 0}}));
  EXPECT_EQ(fails("sim_start", Json{{"config", {{"a", 1}}}, {"autorun", false}}),
            "未找到 qp-sim 目录（模拟器是开发工具，发布版不包含）");
  EXPECT_EQ(ok("sim_stop"), nullptr);
}

TEST_F(SimCommands, StartStatusStopEndTheWholeGroup) {
  make_sim();
  // The script text is only spaces, so autorun has nothing to run and must be left out of the
  // command line as well.
  Json r = ok("sim_start", Json{{"config", {{"universe", 1}, {"ip", "127.0.0.1"}}}, {"scriptText", "   "}, {"autorun", true}});
  ASSERT_TRUE(r.is_object());
  const pid_t pid = r["pid"].get<pid_t>();
  EXPECT_EQ(r["dir"], sim.string());
  EXPECT_EQ(r["log"], (sim / "tile_sim_run.log").string());
  EXPECT_EQ(r["python"], (sim / ".venv" / "bin" / "python").string());
  EXPECT_EQ(text_of(sim / "tile_sim_run.pid"), std::to_string(pid));
  // The config file holds the given value, indented by two spaces.
  EXPECT_EQ(text_of(sim / "tile_sim_config.auto.json"), (Json{{"universe", 1}, {"ip", "127.0.0.1"}}.dump(2)));
  std::string log = wait_log("sim-up");
  // A blank script: no script file, neither --script nor --autorun.
  EXPECT_NE(log.find("args: artnet_sim.py --config " + (sim / "tile_sim_config.auto.json").string() + " --print-ready\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cwd: " + sim.string()), std::string::npos) << log;
  EXPECT_NE(log.find("sim-up"), std::string::npos);  // standard error too
  EXPECT_FALSE(fs::exists(sim / "scripts"));

  // Read while the simulator runs, because the grandchild is the proof that stop ends the whole
  // group and not just the process it started.
  const pid_t gc = grandchild();
  ASSERT_GT(gc, 0);
  EXPECT_EQ(ok("sim_status"), (Json{{"available", true}, {"running", true}, {"pid", pid}}));
  EXPECT_EQ(ok("sim_stop"), nullptr);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(gone(gc));
  EXPECT_FALSE(fs::exists(sim / "tile_sim_run.pid"));
  EXPECT_EQ(ok("sim_status"), (Json{{"available", true}, {"running", false}, {"pid", 0}}));
}

// Checks the command line with a script, and that a second start replaces the running simulator
// without a stop in between.
TEST_F(SimCommands, ScriptAutorunAndASecondStartEndsTheFirst) {
  make_sim();
  Json first = ok("sim_start", Json{{"config", nullptr}, {"scriptText", " blue\n"}, {"autorun", true}});
  const pid_t p1 = first["pid"].get<pid_t>();
  const fs::path script = sim / "scripts" / "_generated_blue.txt";
  // The text is stored untrimmed; trimming serves only to decide whether there is a script.
  EXPECT_EQ(text_of(script), " blue\n");
  EXPECT_EQ(text_of(sim / "tile_sim_config.auto.json"), "null");
  EXPECT_NE(wait_log("sim-up").find("--print-ready --script " + script.string() + " --autorun\n"), std::string::npos);
  const pid_t gc1 = grandchild();
  fs::remove(sim / "grandchild.txt");

  Json second = ok("sim_start", Json{{"config", 3}, {"scriptText", "x"}, {"autorun", false}});
  // The first run's grandchild must end too, or it would be left behind with nothing tracking it.
  EXPECT_TRUE(gone(p1));
  EXPECT_TRUE(gone(gc1));
  const pid_t p2 = second["pid"].get<pid_t>();
  EXPECT_NE(p1, p2);
  std::string log = wait_log("sim-up");
  // The line ends right after the script path, which shows that --autorun is missing.
  EXPECT_NE(log.find("--script " + script.string() + "\n"), std::string::npos) << log;  // no --autorun
  // First and last match are the same, so there is one "args:" line and the first run's output is
  // gone.
  EXPECT_EQ(log.find("args:"), log.rfind("args:"));  // the log starts anew
  EXPECT_EQ(ok("sim_status")["pid"], p2);
}

// Process ids are reused, so a number left in the file may belong to an unrelated process.
// Starting must overwrite the file without acting on it.
TEST_F(SimCommands, APidFileIsNeverSignalled) {
  make_sim();
  // A process of ours that the pid file names: it must survive.
  pid_t bystander = -1;
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(posix_spawnp(&bystander, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  write(sim / "tile_sim_run.pid", std::to_string(bystander));
  Json r = ok("sim_start", Json{{"config", 1}, {"autorun", false}});
  EXPECT_EQ(text_of(sim / "tile_sim_run.pid"), std::to_string(r["pid"].get<pid_t>()));
  ok("sim_stop");
  EXPECT_EQ(::kill(bystander, 0), 0);
  int status = 0;
  // Signal 0 also succeeds for a child that has died but not been waited for. waitpid returning 0
  // rules that out.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still running
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);

  // Passed to kill, -5 would address process group 5, so a negative entry must be ignored in the
  // same way.
  write(sim / "tile_sim_run.pid", "-5");
  r = ok("sim_start", Json{{"config", 1}, {"autorun", false}});
  EXPECT_EQ(text_of(sim / "tile_sim_run.pid"), std::to_string(r["pid"].get<pid_t>()));
}

TEST_F(SimCommands, ExitedChildIsClearedByStatus) {
  make_sim(false);
  Json r = ok("sim_start", Json{{"config", 1}, {"autorun", false}});
  const pid_t pid = r["pid"].get<pid_t>();
  Json st;
  for (int i = 0; i < 400; ++i) {
    st = ok("sim_status");
    if (!st["running"].get<bool>()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(st, (Json{{"available", true}, {"running", false}, {"pid", 0}}));
  // Asking again gives the same answer, so clearing the ended child happens once and has no
  // further effect.
  EXPECT_EQ(ok("sim_status"), st);
  EXPECT_TRUE(gone(pid));
}

TEST_F(SimCommands, FilesStayInsideTheFolder) {
  make_sim();
  const fs::path outside = env_.root() / "outside";
  write(outside / "victim.log", "keep");
  // The log and the scripts folder are both links leading out of qp-sim; neither may be used to
  // write there.
  fs::create_symlink(outside / "victim.log", sim / "tile_sim_run.log");
  fs::create_symlink(outside, sim / "scripts");
  // The linked scripts folder makes the start fail with an error, and nothing appears in the
  // link's target.
  EXPECT_EQ(fails("sim_start", Json{{"config", 1}, {"scriptText", "s"}, {"autorun", false}}),
            "写测试脚本失败: 路径不合法");
  EXPECT_FALSE(fs::exists(outside / "_generated_blue.txt"));
  fs::remove(sim / "scripts");
  ok("sim_start", Json{{"config", 1}, {"autorun", false}});
  // The log link, unlike the scripts folder, does not stop the start: it is replaced by a regular
  // file, and the file it pointed to keeps its content.
  EXPECT_EQ(text_of(outside / "victim.log"), "keep");
  EXPECT_FALSE(fs::is_symlink(sim / "tile_sim_run.log"));
}

TEST_F(SimCommands, FallsBackToPython3OnThePath) {
  // There is no .venv here, which forces the fallback. The script can be empty because the fake
  // python3 never reads it.
  write(sim / "artnet_sim.py", "");
  write(base / "fakebin" / "python3", "#!/bin/sh\necho \"fake python3 $1\"\nexit 0\n");
  fs::permissions(base / "fakebin" / "python3", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned. The fake
  // folder goes in front so that it wins over a real python3.
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((base / "fakebin").string() + ":" + old).c_str(), 1);
  Json r = ok("sim_start", Json{{"config", 1}, {"autorun", false}});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r["python"], "python3");
  // The fake prints its first argument, which shows that the simulator script was passed to it.
  EXPECT_NE(wait_log("fake python3").find("fake python3 artnet_sim.py"), std::string::npos);
}

}  // namespace
}  // namespace tavik::commands
