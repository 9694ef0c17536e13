// Starts the real tavik-editor program: a second start beside a running one,
// and (under xvfb-run) a whole run through page, bridge, close and quit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "editor/shell/start.hpp"

extern char** environ;

namespace tavik::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kEditor = fs::path(TAVIK_BINARY_DIR) / "editor" / "shell" / "tavik-editor";

struct Run {
  int exit_code = -1;  // -1: killed after the time-out
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv in folder `dir` in its own process group with the environment
// changed by `env` (an empty value removes the variable); kills the group
// after `timeout`.
Run run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& dir, std::chrono::seconds timeout) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  auto out = dir / "stdout.txt", err = dir / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The editor's default project lies in its working folder.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &at, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  Run r;
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.out = slurp(out);
      r.err = slurp(err);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Whatever the program left behind in its group (the web processes) goes too.
  ::kill(-pid, SIGKILL);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "appdata");
  }
  ~TempDir() { fs::remove_all(path); }
};

bool have(const char* program) {
  const char* p = std::getenv("PATH");
  std::stringstream s(p ? p : "");
  std::string dir;
  while (std::getline(s, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(ShellProgram, SecondStartTellsAndExitsZero) {
  TempDir t("tavik-second");
  auto app_data = t.path / "appdata" / "Orvane";
  fs::create_directories(app_data);
  InstanceGuard first(app_data);  // this test plays the running editor
  ASSERT_EQ(first.state(), InstanceGuard::State::Held);
  auto r = run({kEditor.string(), "--cdp=9222"},
               {{"APPDATA", (t.path / "appdata").string()}, {"DISPLAY", ""},
                {"WAYLAND_DISPLAY", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}},
               t.path, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The option is handled before the guard.
  EXPECT_EQ(r.out, "[dev] WebView2 CDP: --remote-debugging-port=9222\n");
  EXPECT_NE(r.err.find(std::string(kAlreadyRunning)), std::string::npos) << r.err;
}

// The lines of the self-test page that must come out exactly ("[selftest] op
// name value"): each granted area called through window.__tavik.invoke.
std::vector<std::string> expected_operation_lines(const std::string& home) {
  const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  return {
      R"(app.name "Orvane")",
      R"(app.version "1.0.16")",
      R"(app.identifier "com.qmdr.orvane.editor")",
      "app.shell_version true",
      R"(app.bundle_type "run")",
      "app.multiple true",
      "app.listener true",
      // emit to all, then to the window itself; the line separators survive
      R"(event.got [{"n":1,"z)" + ls + R"(":"a)" + ps + R"("},{"n":2}])",
      R"(window.all ["main"])",
      R"(window.title "自测 标题")",
      "window.decorated false",
      "window.resizable true",
      "window.visible true",
      "window.scale 1",
      "window.theme true",
      R"(window.primary {"height":800,"width":1280})",
      R"(window.current {"height":800,"width":1280})",
      "window.monitors 1",
      R"(window.at_point {"x":0,"y":0})",
      "window.no_point null",
      "window.cursor true",
      "window.inner_size true",
      "window.flags [false,false,true,true]",
      // maximised and restored, read back from the window's own state
      "window.maximized true",
      "window.maximized_size true",
      "window.restored true",
      R"(webview.all ["main"])",
      R"(webview.position {"x":0,"y":0})",
      "webview.size true",
      "webview.created true",
      R"(webview.second_title "第二")",
      "webview.closed true",
      // a page of the app whose query holds a web address; a foreign page; no label
      "webview.query_page true",
      R"(webview.foreign "新窗口只能显示编辑器自己的页面：https://example.com/?tavik://app/")",
      R"(webview.empty_label "窗口标签不能为空")",
      // calls the shell cannot read settle as errors
      R"(call.deep "调用读不出来：nesting too deep")",
      "call.surrogate true",
      "path.home true",
      R"(path.app_config ")" + home + R"(/.config/com.qmdr.orvane.editor/a.json")",
      R"(path.join "a/c/d")",
      R"(path.normalize "/a/b/d")",
      R"(path.resolve "/x/z")",
      R"(path.dirname "/a/b")",
      R"(path.extname ".gz")",
      R"(path.basename "c")",
      "path.is_absolute [true,false]",
      R"(path.unknown "找不到这个文件夹：nowhere")",
      R"(image.size {"height":1,"width":2})",
      // bytes reach the page as bytes
      "image.rgba [true,[255,0,0,255,0,0,255,128]]",
      R"(image.file_size {"height":2,"width":3})",
      "image.file_pixel [10,20,30,255]",
      R"(image.bytes_size {"height":3,"width":4})",
      "image.bytes_pixel [0,255,0,255]",
      "image.bad true",
      R"(menu.items ["file:Submenu","help:MenuItem"])",
      R"(menu.text "附加项")",
      "menu.enabled false",
      R"(menu.get "help")",
      R"(menu.events ["help","open"])",
      R"(menu.after_remove ["file","help"])",
      R"(menu.default ["window"])",
      R"(tray.new "selftest")",
      "tray.found true",
      "tray.removed null",
      "link.cancelled true",
      R"(link.open_refused "Command plugin:shell|open not allowed by ACL")",
      "refused.count 33",
      "refused.wrong []",
      R"(dialog.open ")" + home + R"(/文件/选择.txt")",
      R"(dialog.multiple [")" + home + R"(/文件/第二.txt",")" + home + R"(/文件/选择.txt"])",
      "dialog.cancel null",
      "window.minimized true",
      "window.unminimized true",
      // the page's title bar dragged by 120×80 with the pointer
      "window.moved [120,80]",
      R"(drops [["enter",{"paths":[")" + home + R"(/拖入.txt"],"position":{"x":30,"y":40}}],)"
      R"(["over",{"position":{"x":31,"y":41}}],["leave",null],)"
      R"(["enter",{"paths":[")" + home + R"(/拖入.txt",")" + home + R"(/b c.png"],"position":{"x":50,"y":60}}],)"
      R"(["over",{"position":{"x":51,"y":61}}],)"
      R"(["drop",{"paths":[")" + home + R"(/拖入.txt",")" + home + R"(/b c.png"],"position":{"x":51,"y":61}}]])",
      // a file dragged with the X pointer from another window: taken by the
      // shell's drag handlers, never a drop of the page's own
      R"(real_drop.kinds ["enter","over","drop"])",
      R"(real_drop.paths [")" + home + R"(/文件/选择.txt"])",
      "real_drop.page_saw_none true",
      // a drag asked for after the press was released moves nothing
      R"(window.drag_released "没有按住鼠标左键，不能拖动窗口")",
      // the page reaches the running preview server
      "preview.fetch true",
      "preview.violations []",
      // an answer dropped for newer ones says so when it is fetched
      R"(bytes.dropped [410,"等待页面取走的回答太多（最多 64 个、共 64 MiB），这个回答已被丢弃；请重新调用"])",
      // a resource of 6 GiB is refused by its size, unread; a 30 MB call
      // unread; an 8 MB call is answered; a 30 MB message posted past the
      // bridge script leaves the window answering
      R"(big.resource.answer ["error","回答的数据太大：6442450944 字节，一次回答最多 16 MiB"])",
      R"(big.resource.window "ok")",
      R"(big.call.answer ["error","调用的数据太大：N 字节，一次调用最多 16 MiB"])",
      R"(big.call.window "ok")",
      R"(big.allowed.answer ["ok","Orvane"])",
      R"(big.allowed.window "ok")",
      R"(big.allowed.first "window")",
      R"(big.posted.window "ok")",
  };
}

TEST(ShellProgram, RunsUnderXvfbWithEveryShellOperationThenCloseMinimisesQuitExitsZero) {
  if (!have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  if (!have("openbox")) GTEST_SKIP() << "openbox is not installed (the window manager of the test desktop)";
  TempDir t("tavik-smoke");
  auto shots = fs::path(TAVIK_BINARY_DIR) / "artifacts";
  fs::create_directories(shots);
  // Named by this run, so that two runs from one build folder keep their own.
  auto shot = shots / ("tavik-editor-" + std::to_string(::getpid()) + ".png");
  fs::remove(shot);
  // A desktop with a window manager (minimise and maximise need one) and no
  // tray host.
  auto r = run({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c",
                "openbox --sm-disable >/dev/null 2>&1 & sleep 1; exec \"$0\"", kEditor.string()},
               {{"APPDATA", (t.path / "appdata").string()},
                {"TAVIK_EDITOR_SELFTEST", shot.string()},
                {"QVX_STAGE_MCP_PORT", "3175"},
                {"HOME", t.path.string()},
                {"TMPDIR", t.path.string()},
                {"XDG_CONFIG_HOME", ""},
                {"XDG_DATA_HOME", ""},
                {"XDG_CACHE_HOME", ""},
                {"XDG_RUNTIME_DIR", ""},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
               t.path, std::chrono::seconds(400));
  SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
  EXPECT_EQ(r.exit_code, 0);
  // The page's engine decides the key order of what it prints.
  const auto info = r.out.find("[selftest] qvx_app_info {");
  ASSERT_NE(info, std::string::npos);
  const std::string line = r.out.substr(info, r.out.find('\n', info) - info);
  EXPECT_NE(line.find(R"("identifier":"com.qmdr.orvane.editor")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("skillVersion":"1.9.0")"), std::string::npos) << line;
  // The game window: made at its minimum size, reused (page and title change,
  // size kept), and made again scaled to 0.92 of the 1280x800 screen.
  EXPECT_NE(r.out.find("[selftest] game window null 320x240 A\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] game window null 320x240 B\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] game window null 1177x662 C\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(shot)) << "screenshot kept at " << shot;
  // The placeholder page's title bar, with the X pointer: it drags the
  // undecorated window, and its buttons maximise and restore, minimise and
  // close it (no tray host here: the close minimises).
  EXPECT_NE(r.out.find("[selftest] placeholder moved 120 80\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] placeholder maximised yes restored yes\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] placeholder minimised yes\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] placeholder close: visible=yes minimised=yes\n"), std::string::npos);

  // Every area through the bridge.
  const std::string home = t.path.string();
  for (const auto& l : expected_operation_lines(home))
    EXPECT_NE(r.out.find("[selftest] op " + l + "\n"), std::string::npos) << l;
  EXPECT_EQ(r.out.find("[selftest] op failed"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] op image.closed \"没有这个资源："), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] menubar 文件 帮助 附加项(off)\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] menubar after release: gone\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] op menu.popup null\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] popup shown 1 文件 帮助 附加项\n"), std::string::npos);
  for (const char* d : {"1", "2", "3"})
    EXPECT_NE(r.out.find(std::string("[selftest] dialog ") + d + " shown=yes\n"), std::string::npos) << d;
  // No tray host here (a program owns the X tray selection but takes no
  // icon in): the close minimises the window, which stays shown.
  EXPECT_NE(r.out.find("[selftest] after close: visible=yes minimised=yes tray=no\n"), std::string::npos);
  EXPECT_NE(r.out.find("[selftest] quit"), std::string::npos);

  // No page call held the window: the refusals came at once once the page
  // had made the calls (the 30 MB call's part in the page is the bridge's
  // writing and size check of it, timed against the page doing the same at
  // that moment, so that a busy machine is not taken for a slow check), the
  // window answered meanwhile, and its thread never stopped for long
  // (reading the 6 GiB file there took minutes, the 30 MB message seconds).
  // The 8 MB call was answered after a window call made after it: it was
  // read off the window's thread.
  auto timed_ms = [&](const std::string& timed) -> long {
    const auto at = r.out.find("[selftest] " + timed + " ");
    if (at == std::string::npos) {
      ADD_FAILURE() << timed << " not reported";
      return 0;
    }
    return std::stol(r.out.substr(at + std::string("[selftest] ").size() + timed.size() + 1));
  };
  for (const std::string call : {"big.resource", "big.call"}) {
    const long ms = timed_ms("op " + call + ".ms"), page = timed_ms("op " + call + ".page_ms");
    std::printf("[ timed ] %s: %ld ms, the page's part %ld ms\n", call.c_str(), ms, page);
    EXPECT_LT(ms - page, 2000) << call;
  }
  const long own = timed_ms("op big.call.own_ms");
  std::printf("[ timed ] the page writing and reading 30 MB itself: %ld ms\n", own);
  EXPECT_LT(timed_ms("op big.call.page_ms"), 3 * own + 1000);
  for (const char* timed : {"op big.resource.window_ms", "op big.call.window_ms", "window thread longest pause"}) {
    const long ms = timed_ms(timed);
    std::printf("[ timed ] %s: %ld ms\n", timed, ms);
    EXPECT_LT(ms, 2000) << timed;
  }
  // No tray icon file outlives the editor (the page made a tray with an
  // icon), nor the folder of them.
  const auto temp = t.path / ("tavik-" + std::to_string(::getuid()));
  EXPECT_TRUE(fs::is_directory(temp));
  std::error_code ec;
  for (auto it = fs::directory_iterator(temp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("tray-")) << it->path();
}

TEST(ShellProgram, ScreenWindowsOpenAtTheirGridPlacesWithTheirPages) {
  if (!have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  TempDir t("tavik-screens");
  const auto app = t.path / "appdata" / "Orvane";
  fs::create_directories(app);
  const auto proj = t.path / "proj";
  std::ofstream(app / "current_project.json")
      << R"({"name":"p","path":")" << (proj / "data.sqlite").string() << R"("})";
  std::ofstream(app / "site.json") << R"({"screens":[{"name":"左 屏"},{"name":"b"},{"name":"off","enabled":false},)"
                                   << R"({"name":"c"},{"name":"d"}]})";
  for (const char* folder : {"左-屏", "b", "c", "d"}) {
    fs::create_directories(proj / "屏幕" / folder);
    std::ofstream(proj / "屏幕" / folder / "index.html")
        << "<!doctype html><title>page " << folder << "</title><p>" << folder;
  }
  const auto probe = fs::path(TAVIK_BINARY_DIR) / "editor" / "shell" / "tavik_screens_probe";
  auto r = run({"xvfb-run", "-a", "-s", "-screen 0 1920x1040x24", probe.string()},
               {{"APPDATA", (t.path / "appdata").string()},
                {"HOME", t.path.string()},
                {"XDG_RUNTIME_DIR", ""},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
               t.path, std::chrono::seconds(300));
  SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
  EXPECT_EQ(r.exit_code, 0);
  // Four 1920×1080 screens on a 1920×1040 work area: a 2×2 grid of 799×450 windows.
  EXPECT_NE(r.out.find("[screen] 排布 4 块屏：2×2 网格，单块约 18.0%，内容 1920×1080\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] screen_1 157 66 799 450 page 左-屏\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] screen_2 964 66 799 450 page b\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] screen_3 157 524 799 450 page c\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] screen_4 964 524 799 450 page d\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] reload 4\n"), std::string::npos);
  EXPECT_NE(r.out.find("[screen] screen_1 关闭请求已转为隐藏（窗口保留）\n"), std::string::npos);
  EXPECT_NE(r.out.find("[probe] screen_1 visible=no\n"), std::string::npos);
  // The pages came through the scheme.
  EXPECT_NE(r.err.find("[screen] 200 " + (proj / "屏幕" / "b" / "index.html").string()), std::string::npos);
}

// Trays of a page on a desktop without a tray host, with no session bus and
// with one: the indicator library shows an icon of its own for each tray.
// Trays changed while it does, removed, made again under the same id, gone
// before the library answered, and left for the end never crash the editor.
TEST(ShellProgram, TraysWithoutATrayHostChangeGoComeBackAndEndWithoutACrash) {
  if (!have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  const auto probe = fs::path(TAVIK_BINARY_DIR) / "editor" / "shell" / "tavik_tray_probe";
  struct Desktop {
    const char* name;
    std::vector<std::string> start;  // what starts the probe inside the X server
  };
  const Desktop desktops[] = {
      {"no session bus", {}},
      {"a session bus without a tray host", {"dbus-run-session", "--"}},
  };
  for (const auto& d : desktops) {
    SCOPED_TRACE(d.name);
    if (!d.start.empty() && !have(d.start[0].c_str())) {
      ADD_FAILURE() << d.start[0] << " is not installed (Debian package dbus)";
      continue;
    }
    TempDir t("tavik-tray");
    std::vector<std::string> argv = {"xvfb-run", "-a", "-s", "-screen 0 800x600x24"};
    argv.insert(argv.end(), d.start.begin(), d.start.end());
    argv.push_back(probe.string());
    auto r = run(argv,
                 {{"HOME", t.path.string()},
                  {"TMPDIR", t.path.string()},
                  {"XDG_RUNTIME_DIR", ""},
                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                  {"NO_AT_BRIDGE", "1"},
                  {"ASAN_OPTIONS", "detect_leaks=0"}},
                 t.path, std::chrono::seconds(300));
    SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    EXPECT_EQ(r.exit_code, 0);
    const std::string not_a_name = R"({"error":"托盘图标的临时文件夹只能是编辑器临时目录里的一个文件夹名：)";
    const std::vector<std::string> expected = {
        R"([probe] new "probe")", "[probe] own icon 托盘一 yes",
        // an icon changed again and again leaves one file, in this run's own
        // folder, then in the one the page named there
        "[probe] icon files 1 tray-*:1", "[probe] folder ../elsewhere " + not_a_name + R"(../elsewhere"})",
        "[probe] folder /tmp/elsewhere " + not_a_name + R"(/tmp/elsewhere"})",
        "[probe] folder a/b " + not_a_name + R"(a/b"})", "[probe] folder .. " + not_a_name + R"(.."})",
        "[probe] icon files 1 图标:1",
        // the menus shown before are gone
        "[probe] menus alive after 10000 changes 1 1", "[probe] removed null", R"([probe] again "probe")",
        "[probe] own icon 托盘二 yes", "[probe] icon files at the end 0", "[probe] end"};
    for (const auto& line : expected)
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line;
    // No other operation failed.
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (!l.starts_with("[probe] folder ")) {
        EXPECT_EQ(l.find("error"), std::string::npos) << l;
      }
    EXPECT_EQ(r.err.find("CRITICAL"), std::string::npos);
    // No icon file, and no folder of them, outlives the program.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(t.path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      EXPECT_NE(it->path().extension(), ".png") << it->path();
    EXPECT_EQ(fs::directory_iterator(t.path / ("tavik-" + std::to_string(::getuid()))), fs::directory_iterator());
  }
}

// A tray's icon files are removed when a signal stops the program, as the
// editor is stopped.
TEST(ShellProgram, TrayIconFilesGoWhenTheProgramIsStopped) {
  if (!have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  const auto probe = fs::path(TAVIK_BINARY_DIR) / "editor" / "shell" / "tavik_tray_probe";
  TempDir t("tavik-tray-stop");
  auto r = run({"xvfb-run", "-a", "-s", "-screen 0 800x600x24", probe.string()},
               {{"HOME", t.path.string()},
                {"TMPDIR", t.path.string()},
                {"TAVIK_PROBE_TERM", "1"},
                {"XDG_RUNTIME_DIR", ""},
                {"DBUS_SESSION_BUS_ADDRESS", ""},
                {"NO_AT_BRIDGE", "1"},
                {"ASAN_OPTIONS", "detect_leaks=0"}},
               t.path, std::chrono::seconds(300));
  SCOPED_TRACE("stdout:\n" + r.out + "\nstderr:\n" + r.err);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  EXPECT_NE(r.out.find("[probe] icon files 1 tray-*:1\n"), std::string::npos);
  EXPECT_EQ(r.out.find("[probe] end"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(t.path / ("tavik-" + std::to_string(::getuid()))), fs::directory_iterator());
}

// The program keeps its copies of C++ library functions (inline functions and
// templates, std::shared_ptr's among them) to itself. Exported, they take the
// place of the web engine's copies in the engine's own calls, and run on the
// engine's objects, which have no run-time type information: the sanitized
// program stopped when the engine released a script context.
TEST(ShellProgram, ExportsNoCxxFunctionsForTheWebEngineToBindTo) {
  if (!have("nm")) GTEST_SKIP() << "nm is not installed (Debian package binutils)";
  TempDir t("tavik-exports");
  auto r = run({"nm", "-D", "--defined-only", kEditor.string()}, {}, t.path, std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, names;
  int functions = 0, symbols = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    ++symbols;
    if ((type == "T" || type == "W" || type == "i") && name.starts_with("_Z")) {
      if (++functions <= 20) names += name + "\n";
    }
  }
  EXPECT_GT(symbols, 0) << r.out;  // main at least: the listing was read
  EXPECT_EQ(functions, 0) << names;
}

}  // namespace
}  // namespace tavik::shell
