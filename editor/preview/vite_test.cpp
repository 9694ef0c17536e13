#include "editor/preview/vite.hpp"

#include "editor/preview/deps.hpp"
#include "editor/preview/process.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/preview/test_support.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/templates.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tavik::stage_project;
using namespace tavik::stage_project::testing;
using namespace std::chrono_literals;
using tavik::http::round_trip;
namespace fs = std::filesystem;

namespace {

// A launcher that runs a stand-in script with the port as its argument.
ViteLauncher fake(const fs::path& sh, std::chrono::seconds limit = 40s) {
  ViteLauncher l;
  // The path is captured by value, because the launcher is used after this function has returned.
  // The script sees the port as $1.
  l.command = [sh](std::uint16_t port) { return ChildSpec{{sh.string(), std::to_string(port)}, {}, {}}; };
  l.limit = limit;
  return l;
}

// Just enough to pass the check before a Vite start: a configuration file and an empty
// node_modules/vite folder. The scripts live in a second folder, so what they write stays out of
// the project.
struct ViteProject {
  TempDir dir, bin;
  ViteProject() {
    put(dir / "vite.config.ts", "export default {}");
    fs::create_directories(dir / "node_modules" / "vite");
  }
};

std::string repeated_text(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

void stop_everything() {
  // Copied before the stop, which empties the slot; without the copy there would be no server left
  // to wait for. It is empty when Vite was running.
  auto s = static_preview();
  stop_all_previews();
  if (s) {
    EXPECT_TRUE(s->server->wait(20s));
  }
}

}  // namespace

TEST(PreviewStart, StaticWhenViteCannotRun) {
  TempDir plain;
  // The launcher is not used here, since the project has no Vite configuration; that is why the
  // hint is null.
  auto r = start_preview(plain.path(), fake("/bin/false"));
  EXPECT_EQ(to_json(r).dump(), R"({"baseUrl":"http://127.0.0.1:)" + std::to_string(static_preview()->port) +
                                   R"(","mode":"static","hint":null})");
  EXPECT_EQ(preview_info(), (nlohmann::json{{"mode", "static"},
                                            {"port", static_preview()->port},
                                            {"root", plain.path().string()},
                                            {"running", true},
                                            {"sdk", sdk_dir() ? nlohmann::json(sdk_dir()->string()) : nlohmann::json()}}));

  // Now there is a configuration but still no node_modules/vite, so the mode stays static and the
  // hint asks for an install.
  put(plain / "vite.config.ts", "export default {}");
  r = start_preview(plain.path(), fake("/bin/false"));
  EXPECT_EQ(r.mode, "static");
  EXPECT_EQ(r.hint, "这是 Vite/TS 工程：静态预览跑不了 TypeScript，需要先安装依赖（npm install）再启用 Vite 预览");
  stop_everything();
  EXPECT_EQ(preview_info().dump(), R"({"running":false})");
}

TEST(PreviewStart, APortConflictCostsOneTryOfThree) {
  ViteProject p;
  // Each run adds a line to a file beside the script, so the runs can be counted. The printed text
  // contains "Port", which is what makes the start try again.
  auto sh = script(p.bin / "vite.sh", "echo try >> \"$(dirname \"$0\")/tries\"\necho \"Port $1 is in use\"\nexit 1");
  auto r = start_preview(p.dir.path(), fake(sh));
  EXPECT_EQ(slurp(p.bin / "tries"), "try\ntry\ntry\n");
  EXPECT_EQ(r.mode, "static");
  ASSERT_TRUE(r.hint);
  EXPECT_EQ(r.hint->rfind("Vite 启动失败：Port ", 0), 0u) << *r.hint;
  // The line feed from the script's echo is still in the hint: the log tail is trimmed only to
  // test whether it is empty.
  EXPECT_TRUE(r.hint->ends_with(" is in use\n（已退回静态预览）")) << *r.hint;
  stop_everything();
}

TEST(PreviewStart, FailuresBecomeTheHintOfTheStaticFallBack) {
  struct Case {
    const char* script;
    std::chrono::seconds limit;
    std::string hint;
  };
  // The first script leaves a background process, so the whole tree has to be ended. In the
  // second, octal 344 and 270 are the first two bytes of a three-byte character, which become a
  // single U+FFFD. The third writes 2000 characters of three bytes each, 6000 bytes, of which the
  // last 1600 characters, 4800 bytes, are kept.
  const Case cases[] = {
      // Never listens, writes nothing: ended after the time limit.
      {"sleep 300 &\nwait", 2s, "Vite 启动超时（看 .qvx/vite.log）（已退回静态预览）"},
      // Exits with a message; a tail cut inside a character is replaced, never an error.
      {"printf 'boom \\344\\270'\nexit 1", 40s, "Vite 启动失败：boom \xEF\xBF\xBD（已退回静态预览）"},
      // A long tail is its last 1600 characters, none of them cut.
      {"i=0; while [ $i -lt 2000 ]; do printf '这'; i=$((i+1)); done\nexit 1", 40s,
       "Vite 启动失败：" + repeated_text("这", 1600) + "（已退回静态预览）"},
  };
  for (const auto& c : cases) {
    ViteProject p;
    auto sh = script(p.bin / "vite.sh", c.script);
    auto r = start_preview(p.dir.path(), fake(sh, c.limit));
    EXPECT_EQ(r.mode, "static");
    EXPECT_EQ(r.hint, c.hint);
    // Checked before the stop below, so it is the failed start itself that must have cleaned up
    // its processes.
    EXPECT_TRUE(none_left_in(p.bin.path()));
    stop_everything();
  }
  ViteProject p;
  // The program does not exist, so the spawn itself fails and gives a different message from a
  // child that started and then ended.
  ViteLauncher missing = fake(p.bin / "no-such-program");
  auto r = start_preview(p.dir.path(), missing);
  ASSERT_TRUE(r.hint);
  EXPECT_EQ(r.hint->rfind("启动 Vite 失败：", 0), 0u) << *r.hint;
  stop_everything();
}

TEST(PreviewStart, AListeningServerIsKeptUntilStopped) {
  if (!node_runtime()) GTEST_SKIP() << "no Node.js on PATH";
  ViteProject p;
  // A stand-in development server: a loopback listener on the given port.
  ViteLauncher l;
  l.command = [](std::uint16_t port) {
    // With -e there is no script file, so the port is argv[1] and not argv[2].
    return ChildSpec{{"node", "-e", "require('net').createServer().listen(Number(process.argv[1]), '127.0.0.1')",
                      std::to_string(port)},
                     {},
                     {}};
  };
  auto r = start_preview(p.dir.path(), l);
  ASSERT_EQ(r.mode, "vite") << r.hint.value_or("");
  EXPECT_FALSE(r.hint);
  // The last colon in the address stands before the port.
  const auto port = static_cast<std::uint16_t>(std::stoi(r.base_url.substr(r.base_url.rfind(':') + 1)));
  EXPECT_TRUE(tcp_probe(port));
  // The two previews exclude each other: a Vite start leaves the static slot empty.
  EXPECT_FALSE(static_preview().has_value());
  auto info = preview_info();
  EXPECT_EQ(info["mode"], "vite");
  EXPECT_EQ(info["port"], port);
  EXPECT_EQ(info["root"], p.dir.path().string());
  stop_all_previews();
  EXPECT_EQ(preview_info().dump(), R"({"running":false})");
  EXPECT_TRUE(none_left_in(p.dir.path()));
  // The port must be closed again, which shows that the listener itself is gone and not only its
  // entry in the slot.
  EXPECT_FALSE(tcp_probe(port));
}

// ---- with the real starter packages (installed by scripts/setup) ----

namespace {

// Tells two outcomes apart: a text in "why" means something is not installed and the test is
// skipped, while an empty "why" with "ready" false means the setup failed and so does the test.
struct RealProject {
  TempDir root;
  fs::path dir;
  bool ready = false;
  std::string why;
  RealProject() {
    if (!starter_dir()) {
      why = "the starter's node_modules is not installed (scripts/setup)";
      return;
    }
    if (!node_runtime()) {
      why = "no Node.js on PATH";
      return;
    }
    // A folder name outside ASCII, so the whole way through npm and Vite is tried with such a
    // path.
    dir = root / "舞台工程";
    create_project(dir.string(), "vite-ts");
    auto r = tavik::deps::ensure(dir, tavik::deps::machine_env());
    EXPECT_EQ(r.mode, "copy") << r.log;
    ready = r.ok;
  }
};

}  // namespace

TEST(PreviewStartReal, ViteServesARealProjectAndQuitEndsItsTree) {
  RealProject p;
  if (!p.why.empty()) GTEST_SKIP() << p.why;
  ASSERT_TRUE(p.ready);
  auto r = start_preview(p.dir);
  ASSERT_EQ(r.mode, "vite") << r.hint.value_or("") << slurp(vite_log_path(p.dir));
  const auto port = static_cast<std::uint16_t>(std::stoi(r.base_url.substr(r.base_url.rfind(':') + 1)));
  // Asks the server to close the connection, so the end of the answer can be seen as the end of
  // the stream.
  const std::string page =
      round_trip(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 300);
  // Vite adds its client script to each page it serves, so this text shows that Vite answered and
  // not a plain file server.
  EXPECT_NE(page.find("/@vite/client"), std::string::npos);
  // Shows that the search does find the running processes; otherwise finding none after the stop
  // would prove nothing.
  EXPECT_FALSE(processes_in(p.dir).empty());
  stop_all_previews();
  EXPECT_TRUE(none_left_in(p.dir));
  EXPECT_FALSE(tcp_probe(port));
}

// Follows one input the whole way: posted to the server, sent through the event stream, received
// by the SDK in the page, posted back as output and found on the event bus.
TEST(PreviewStartReal, ChromiumPageReceivesAnInjectedInputThroughTheSdk) {
  RealProject p;
  if (!p.why.empty()) GTEST_SKIP() << p.why;
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  ASSERT_TRUE(p.ready);
  // A page of the project that uses the SDK's preview bridge: it reports when
  // the event stream is open and echoes every input it receives as output.
  put(p.dir / "src" / "probe.ts", R"(import { createStage } from './lib/sdk/index.js';
const stage = createStage({ bridge: 'http' });
stage.input.on((e) => stage.output.send({ got: e }));
stage.start();
const wait = (): void => {
  if (Object.keys(stage.input.available).length > 0) stage.output.send({ ready: true });
  else setTimeout(wait, 50);
};
wait();
)");
  // The page loads probe.js, which does not exist yet; the bundling step below writes it.
  put(p.dir / "probe.html", "<!doctype html><html><head><title>probe</title></head><body>"
                            "<script type=\"module\" src=\"./probe.js\"></script></body></html>");
  // One declared input is enough to make the page's list of available inputs non-empty, which is
  // its sign that the ready event has arrived.
  put(p.dir / "project.json", R"({"devices":[{"id":"pad","inputs":[{"channel":"a","capabilities":["press"]}]}]})");
  // Bundled with the project's own esbuild, so the static preview can serve it.
  {
    // The source and output paths are relative, so the project folder has to be the working
    // folder.
    ChildSpec spec{{(p.dir / "node_modules" / ".bin" / "esbuild").string(), "src/probe.ts", "--bundle",
                    "--format=esm", "--outfile=probe.js"},
                   {},
                   p.dir};
    auto r = run_child(spec, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  const auto port = start_static_preview(p.dir);
  // Taken before the browser starts, so outputs left on the bus by other tests cannot match.
  const std::uint64_t before = preview_event_counter();
  TempDir profile;
  // A temporary profile keeps the run apart from the user's own browser data, and debugging port 0
  // lets the system choose a free one.
  Child chrome = Child::spawn(
      ChildSpec{{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--user-data-dir=" + profile.path().string(), "--remote-debugging-port=0",
                 "http://127.0.0.1:" + std::to_string(port) + "/probe.html"},
                {},
                {}},
      Streams{Redirect::null(), Redirect::null(), Redirect::null()});

  auto wait_output = [&](const std::string& needle) {
    // 1200 rounds with a pause of 50 ms give the page at least 60 seconds.
    for (int i = 0; i < 1200; ++i) {
      for (const auto& e : preview_events_after(before))
        if (e.text.rfind("event: output\n", 0) == 0 && e.text.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // A stream carries only what is pushed after it opens, so an input posted before the page is
  // ready would be lost.
  ASSERT_TRUE(wait_output(R"({"ready":true})"));
  EXPECT_EQ(round_trip(port, http_req(port, "POST /api/device/input", "", R"({"device":"pad","channel":"a","value":1})")),
            preview_answer("204 No Content", "text/plain; charset=utf-8", ""));
  // The keys are sorted, so channel and device come first; the text stops there because more keys
  // follow.
  EXPECT_TRUE(wait_output(R"({"got":{"channel":"a","device":"pad",)"));
  kill_process_tree(chrome);
  stop_everything();
}
