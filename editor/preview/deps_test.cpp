/*
 * Runs dependency setup against throwaway project, starter and tool folders, with shell scripts
 * standing in for node and npm so that outcomes, output and timing are under the test's control. A
 * test usually shapes a Fixture by removing the starter or runtime or swapping the npm script,
 * calls into `deps`, then checks both the returned record and the files left in the project. The
 * first tests follow the order inside `ensure`: skip, already, copy, npm, failed. Later ones cover
 * cancellation, turn-taking between threads, the plain install, the runtime record and log tails.
 * Messages and log text are compared literally, so rewording them in the implementation means
 * changing them here too.
 */
#include "editor/preview/deps.hpp"

#include "common/error.hpp"
#include "common/hash.hpp"
#include "editor/preview/process.hpp"
#include "editor/preview/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace tavik;
using namespace tavik::stage_project::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A complete node_modules as the ready test wants it.
void fill_modules(const fs::path& nm) {
  put(nm / "vite" / "package.json", R"({"name":"vite","version":"5.4.21"})");
  put(nm / "typescript" / "bin" / "tsc", "#!/usr/bin/env node\n");
  put(nm / "@esbuild" / deps::esbuild_rel(), "bin");
  put(nm / ".package-lock.json", "{}");
  put(nm / "typescript" / "lib" / "x.js", "1");
  put(nm / ".vite" / "deps" / "cache.js", "cached");
  fs::create_directories(nm / ".bin");
  fs::create_symlink("../typescript/bin/tsc", nm / ".bin" / "tsc");
}

// Starts in the state where a copy can succeed: a Vite project with no lock and no node_modules, a
// complete starter and a working runtime. Tests take pieces away from there.
struct Fixture {
  TempDir project, starter, bin;
  deps::Env env;
  Fixture() {
    put(project / "vite.config.ts", "export default {}");
    put(project / "package.json", "{}");
    fill_modules(starter / "node_modules");
    put(starter / "package-lock.json", "{\"lockfileVersion\":3}");
    env.starter = starter.path();
    env.runtime = stage_project::NodeRuntime{bin / "node", bin / "npm", "system"};
    // This output is what must come back as `nodeVersion` in deps.json and as the version in the
    // runtime record.
    script(bin / "node", "echo v20.1.0");
    npm("exit 0");
    // Far below the default 300 ms, so tests that wait for a child finish quickly.
    env.poll = 20ms;
  }
  // The stand-in npm run by the installation, in the project folder.
  void npm(std::string_view body) {
    script(bin / "npm", body);
    fs::path p = bin / "npm";
    // The path is captured by value because the function outlives this call. The script is
    // rewritten in place, so a later `npm(...)` on the same fixture changes what the next run
    // does. Arguments follow the program path, which lets a script print them with `$*`.
    env.npm = [p](const std::vector<std::string>& args) {
      stage_project::ChildSpec s;
      s.argv = {p.string()};
      s.argv.insert(s.argv.end(), args.begin(), args.end());
      return s;
    };
  }
};

}  // namespace

TEST(Deps, WithoutViteConfigNothingIsNeeded) {
  Fixture f;
  fs::remove(f.project / "vite.config.ts");
  auto r = deps::ensure(f.project.path(), f.env);
  EXPECT_EQ(deps::to_json(r).dump(),
            R"({"ok":true,"mode":"skip","seconds":0.0,"message":"这个工程不需要依赖（没有 vite.config.*）","log":""})");
  // Ready although no node_modules exists: without a Vite config there is nothing to check.
  EXPECT_TRUE(deps::deps_ready(f.project.path()));
  // `rfind(..., 0)` can match only at position 0, so this tests that the log starts with the
  // prefix.
  EXPECT_EQ(slurp(deps::deps_log_path(f.project.path())).rfind("[deps] ", 0), 0u);
}

TEST(Deps, CopiesFromTheStarterTakingItsLockAndRecordsDepsJson) {
  Fixture f;
  const fs::path p = f.project.path();
  EXPECT_FALSE(deps::deps_ready(p));
  auto r = deps::ensure(p, f.env);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_EQ(r.mode, "copy");
  EXPECT_EQ(r.message, "已从内置预装依赖就绪（未联网）");
  EXPECT_EQ(r.log, "[preview] 已停掉当前预览，避免占用 node_modules\n[copy] 从预装依赖复制（" +
                       f.starter.path().string() + "）\n[copy] 复制 6 个文件");
  // .vite is left out; the .bin link stays a relative link.
  EXPECT_FALSE(fs::exists(p / "node_modules" / ".vite"));
  EXPECT_TRUE(fs::is_symlink(p / "node_modules" / ".bin" / "tsc"));
  EXPECT_EQ(fs::read_symlink(p / "node_modules" / ".bin" / "tsc"), "../typescript/bin/tsc");
  // The project began without a lock, so it now holds the starter's, byte for byte.
  EXPECT_EQ(slurp(p / "package-lock.json"), "{\"lockfileVersion\":3}");

  auto j = nlohmann::json::parse(slurp(p / ".qvx" / "deps.json"));
  const std::string lock = hash::sha256_hex("{\"lockfileVersion\":3}").substr(0, 16);
  EXPECT_EQ(j["lockfileHash"], lock);
  EXPECT_EQ(j["nodeVersion"], "v20.1.0");
  EXPECT_EQ(j["viteVersion"], "5.4.21");
  EXPECT_EQ(j["schemaVersion"], 1);
  EXPECT_TRUE(j["installedAt"].is_number_unsigned());
  // The newline and two spaces before the key pin the indented layout, which parsing alone would
  // not notice.
  EXPECT_NE(slurp(p / ".qvx" / "deps.json").find("\n  \"installedAt\""), std::string::npos);
  EXPECT_NE(slurp(deps::deps_log_path(p)).find("[copy] 校验通过，依赖已就绪\n"), std::string::npos);

  auto s = deps::to_json(deps::status(p, f.env));
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["lockfileHash"], lock);
  // Status reports the recorded install time, not the time of the query.
  EXPECT_EQ(s["installedAt"], j["installedAt"]);

  // Ready now: "already", and one changed byte of the lock makes it not ready.
  EXPECT_EQ(deps::ensure(p, f.env).mode, "already");
  // Turning 3 into 4 changes the file's hash, which no longer equals the `lockfileHash` recorded
  // by the copy, though node_modules is untouched.
  put(p / "package-lock.json", "{\"lockfileVersion\":4}");
  EXPECT_FALSE(deps::deps_ready(p));
  EXPECT_EQ(deps::to_json(deps::status(p, f.env))["ok"], false);
}

TEST(Deps, AMismatchedLockSkipsTheCopyAndRunsNpm) {
  Fixture f;
  const fs::path p = f.project.path();
  // Differs from the starter's lock, which rules out the copy even though the starter is complete.
  put(p / "package-lock.json", "{\"other\":1}");
  // A stand-in npm that installs what the ready test looks for.
  f.npm("mkdir -p node_modules/vite node_modules/typescript/bin node_modules/@esbuild/" +
        deps::esbuild_rel().parent_path().string() +
        "\necho '{\"version\":\"9.9.9\"}' > node_modules/vite/package.json"
        "\ntouch node_modules/typescript/bin/tsc node_modules/@esbuild/" + deps::esbuild_rel().string() +
        " node_modules/.package-lock.json\necho \"installed $*\"");
  auto r = deps::ensure(p, f.env);
  EXPECT_TRUE(r.ok) << r.log;
  EXPECT_EQ(r.mode, "npm");
  EXPECT_EQ(r.message, "已安装依赖（联网）");
  EXPECT_EQ(r.log,
            "[preview] 已停掉当前预览，避免占用 node_modules\n[copy] 跳过：工程 lock 与内置预装不一致\n"
            "[npm] npm install 兜底\n[npm] 完成\ninstalled install --no-audit --no-fund\n");
  // The child's output goes to install.log, and the same text ends the returned log after the step
  // lines.
  EXPECT_EQ(slurp(p / ".qvx" / "install.log"), "installed install --no-audit --no-fund\n");
  EXPECT_NE(slurp(deps::deps_log_path(p)).find("[npm] 成功（"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(slurp(p / ".qvx" / "deps.json"))["viteVersion"], "9.9.9");
}

TEST(Deps, FailuresAreAnswersNotErrors) {
  struct Case {
    const char* name;
    bool starter, runtime;
    std::string npm;
    std::string message;
  };
  const Case cases[] = {
      {"no runtime", false, false, "exit 0", "没找到可用的 Node 运行时（内置也没装）"},
      {"npm fails", false, true, "echo boom; exit 1", "依赖安装失败（网络 / 磁盘 / 权限；细节看 .qvx/deps.log）"},
      {"npm installs nothing", false, true, "exit 0", "npm 装完了，但校验没通过（缺 vite/tsc/esbuild）"},
  };
  // Each row gets a fresh fixture, so files and logs from one failure cannot affect the next. In
  // the last row npm exits with 0 and still fails, because the result is judged by checking
  // node_modules afterwards.
  for (const auto& c : cases) {
    Fixture f;
    if (!c.starter) f.env.starter.reset();
    if (!c.runtime) f.env.runtime.reset();
    f.npm(c.npm);
    auto r = deps::ensure(f.project.path(), f.env);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.mode, "failed") << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_NE(r.log.find("[copy] 跳过：安装包内没有预装依赖"), std::string::npos) << c.name;
  }
}

// An npm that cannot be started fails the install as an answer, and the log
// names why the start failed; an npm that ran and failed has no such line.
TEST(Deps, AnNpmThatCannotStartIsNamedInTheLog) {
  Fixture f;
  f.env.starter.reset();
  const fs::path missing = f.bin / "no-npm";
  f.env.npm = [missing](const std::vector<std::string>& args) {
    stage_project::ChildSpec s;
    s.argv = {missing.string()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    return s;
  };
  auto r = deps::ensure(f.project.path(), f.env);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "依赖安装失败（网络 / 磁盘 / 权限；细节看 .qvx/deps.log）");
  EXPECT_NE(r.log.find("\n启动 npm install 失败：No such file or directory"), std::string::npos) << r.log;
  EXPECT_NE(slurp(deps::deps_log_path(f.project.path())).find("[npm] 启动失败：No such file or directory\n"),
            std::string::npos);

  // The contrasting case: this npm starts and exits with 1, so the start-failure line must be
  // absent.
  Fixture ran;
  ran.env.starter.reset();
  ran.npm("echo boom; exit 1");
  EXPECT_FALSE(deps::ensure(ran.project.path(), ran.env).ok);
  EXPECT_EQ(slurp(deps::deps_log_path(ran.project.path())).find("[npm] 启动失败"), std::string::npos);
}

TEST(Deps, CancelEndsAWaitingInstall) {
  Fixture f;
  f.env.starter.reset();
  // The shell waits on a background child, so the install is a small process tree and stays busy
  // until it is cancelled.
  f.npm("sleep 300 &\nwait");
  deps::EnsureResult r;
  std::thread t([&] { r = deps::ensure(f.project.path(), f.env); });
  nlohmann::json answer;
  // The thread may not have started npm yet, and cancelling then answers false, so it is retried
  // for about 10 s (1000 tries, 10 ms apart).
  for (int i = 0; i < 1000; ++i) {
    answer = stage_project::install_cancel();
    if (answer["cancelled"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  // `r` is written by the thread and may be read only after the join.
  t.join();
  EXPECT_EQ(answer["cancelled"], true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "依赖安装失败（网络 / 磁盘 / 权限；细节看 .qvx/deps.log）");
  EXPECT_NE(slurp(deps::deps_log_path(f.project.path())).find("[npm] 失败/超时/已取消（"), std::string::npos);
  // Once the run has ended there is nothing left to cancel.
  EXPECT_EQ(stage_project::install_cancel()["cancelled"], false);
}

TEST(Deps, TwoEnsuresOnOneProjectTakeTurns) {
  Fixture f;
  f.env.starter.reset();
  // A slow stand-in npm that installs what the ready test looks for and
  // counts its runs.
  f.npm("echo run >> runs.txt\nsleep 0.3\nmkdir -p node_modules/vite node_modules/typescript/bin node_modules/@esbuild/" +
        deps::esbuild_rel().parent_path().string() +
        "\necho '{\"version\":\"9.9.9\"}' > node_modules/vite/package.json"
        "\ntouch node_modules/typescript/bin/tsc node_modules/@esbuild/" + deps::esbuild_rel().string() +
        " node_modules/.package-lock.json");
  // The second call names the same folder another way.
  const fs::path spellings[] = {f.project.path(), f.project.path() / "." / ""};
  deps::EnsureResult r[2];
  std::thread a([&] { r[0] = deps::ensure(spellings[0], f.env); });
  std::thread b([&] { r[1] = deps::ensure(spellings[1], f.env); });
  a.join();
  b.join();
  EXPECT_TRUE(r[0].ok) << r[0].log;
  EXPECT_TRUE(r[1].ok) << r[1].log;
  std::vector<std::string> modes{r[0].mode, r[1].mode};
  // Either thread may go first, so the modes are sorted before comparing.
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"already", "npm"}));
  // One line means npm ran once: the call that waited found the dependencies ready.
  EXPECT_EQ(slurp(f.project / "runs.txt"), "run\n");
  EXPECT_TRUE(deps::deps_ready(f.project.path()));
}

TEST(Deps, PlainInstall) {
  Fixture f;
  const fs::path p = f.project.path();
  f.npm("echo out; echo err >&2; exit 0");
  EXPECT_EQ(deps::to_json(deps::npm_install(p, f.env)).dump(), R"({"ok":true,"log":"依赖安装完成\nout\nerr\n"})");
  f.npm("echo bad; exit 2");
  EXPECT_EQ(deps::to_json(deps::npm_install(p, f.env)).dump(), R"({"ok":false,"log":"依赖安装失败\nbad\n"})");
  f.npm("sleep 300");
  // Cuts the 300 s sleep off after 200 ms; the script prints nothing, so the timeout line is the
  // whole log.
  f.env.install_limit = 200ms;
  EXPECT_EQ(deps::npm_install(p, f.env).log, "依赖安装超时（10 分钟）\n");
  fs::remove(p / "package.json");
  try {
    deps::npm_install(p, f.env);
    // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "工程没有 package.json，不需要安装依赖");
  }
  // Put back so that the missing runtime is the only reason left to refuse.
  put(p / "package.json", "{}");
  f.env.runtime.reset();
  try {
    deps::npm_install(p, f.env);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "本机没找到 npm：请先安装 Node.js");
  }
}

TEST(Deps, RuntimeRecord) {
  Fixture f;
  auto j = deps::runtime_info(f.env);
  EXPECT_EQ(j["runtime"]["source"], "system");
  EXPECT_EQ(j["runtime"]["version"], "v20.1.0");
  EXPECT_EQ(j["runtime"]["node"], (f.bin / "node").string());
  f.env.runtime.reset();
  j = deps::runtime_info(f.env);
  EXPECT_EQ(j["runtime"]["source"], "missing");
  EXPECT_TRUE(j["runtime"]["node"].is_null());
  EXPECT_TRUE(j["runtime"]["version"].is_null());
  // The cache path is reported even when no runtime was found.
  EXPECT_TRUE(j["runtime"]["cache"].get<std::string>().ends_with("Orvane/npm-cache"));
}

TEST(Deps, LogTailsAreCutByCharacters) {
  TempDir t;
  std::string cjk;
  // Each character takes 3 bytes in UTF-8, so the text is 15,000 bytes but 5,000 characters; a
  // limit of 8000 keeps it whole only if characters are counted. With 4000, the first 1,000
  // characters go, which is `substr(3000)` in bytes.
  for (int i = 0; i < 5000; ++i) cjk += "字";
  struct Case {
    std::string content;
    std::size_t chars;
    std::string want;
  };
  const Case cases[] = {
      {cjk, 8000, cjk},                                  // 5,000 characters kept whole
      {cjk, 4000, cjk.substr(3000)},                     // the last 4,000, none broken
      {"ab\xE5\xAD", 2, "b\xEF\xBF\xBD"},                // an invalid end is one replaced character
      {"x", 0, ""},
  };
  for (const auto& c : cases) {
    put(t / "log", c.content);
    EXPECT_EQ(deps::read_log_tail(t / "log", c.chars), c.want) << c.chars;
  }
  // A file that does not exist reads as empty instead of raising an error.
  EXPECT_EQ(deps::read_log_tail(t / "missing", 10), "");
}
