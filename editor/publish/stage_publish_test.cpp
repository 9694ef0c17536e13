#include "editor/publish/stage_publish.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "testing/child_process.hpp"
#include "testing/hostile.hpp"
#include "common/sys.hpp"
#include "editor/publish/stage_versions.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

namespace tavik::stage_project {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

void static_project(const std::filesystem::path& p) {
  put(p / "index.html",
      "<html><head><link rel=\"stylesheet\" href=\"./style.css\"></head>"
      "<body><img src=\"assets/a.png\"><script type=\"module\" src=\"./main.js\"></script></body></html>");
  put(p / "style.css", "body{background:url(assets/b/c.png)}");
  put(p / "main.js", "const u = new URL('assets/a.png', import.meta.url);");
  put(p / "assets/a.png", "PNG-A");
  put(p / "assets/b/c.png", "PNG-C");
  put(p / "project.json", R"({"name":"灯光秀","screens":[1,2],"durationSec":30})");
  put(p / "node_modules/x/index.js", "x");
  put(p / "sub/.git/config", "x");
  put(p / "sub/.qvx/x.json", "{}");
}

json read(const std::filesystem::path& p) { return json::parse(slurp(p)); }

// A static project with 1.0.0 published, and what that version shows.
struct FirstVersion {
  std::string pointer;  // the current-version pointer's text
  std::string page;     // 1.0.0's index.html

  // 1.0.0 and the pointer are as they were, and no other version is listed.
  void expect_kept(const std::filesystem::path& p) const {
    EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), page);
    EXPECT_TRUE(std::filesystem::exists(p / "publish/1.0.0/content-manifest.json"));
    EXPECT_EQ(slurp(current_json_path(p)), pointer);
    ASSERT_EQ(publish_versions(p.string()).size(), 1u);
  }
};

void publish_first(const std::filesystem::path& p, FirstVersion& out) {
  static_project(p);
  ASSERT_TRUE(publish_work(p.string(), "1.0.0").ok);
  out.pointer = slurp(current_json_path(p));
  out.page = slurp(p / "publish/1.0.0/index.html");
}

TEST(StagePublish, StaticProjectPublishesAVersionFolder) {
  TempDir dir;
  const auto& p = dir.path();
  static_project(p);
  auto r = publish_work(p.string(), " 1.2.3 ");
  ASSERT_TRUE(r.ok) << r.log;
  auto out = p / "publish/1.2.3";
  EXPECT_EQ(r.out_dir, display_path(out));
  // What the folder holds: index.html, style.css, main.js, project.json,
  // two assets, work.json and content-manifest.json.
  EXPECT_EQ(r.file_count, 8u);
  EXPECT_EQ(r.file_count, count_files(p / "publish/1.2.3"));
  EXPECT_EQ(publish_versions(p.string()).at(0).file_count, r.file_count);
  EXPECT_TRUE(r.issues.empty());
  EXPECT_FALSE(std::filesystem::exists(out / "node_modules"));
  EXPECT_FALSE(std::filesystem::exists(out / "sub/.git"));
  EXPECT_FALSE(std::filesystem::exists(out / "sub/.qvx"));
  EXPECT_EQ(current_version(p), "1.2.3");

  auto manifest = read(out / "content-manifest.json");
  EXPECT_EQ(manifest["version"], "1.2.3");
  ASSERT_EQ(manifest["assets"].size(), 2u);
  for (const auto& a : manifest["assets"]) {
    std::string bytes = slurp(out / a["rel"].get<std::string>());
    EXPECT_EQ(a["size"], bytes.size());
    EXPECT_EQ(a["sha256"], hash::sha256_hex(bytes));
  }
  EXPECT_EQ(manifest["assets"][0]["rel"], "assets/a.png");
  EXPECT_EQ(manifest["prefabs"], json::array());

  auto work = read(out / "work.json");
  EXPECT_EQ(work["name"], "灯光秀");
  EXPECT_EQ(work["screens"], 2);
  EXPECT_EQ(work["durationSec"], 30);
  EXPECT_EQ(work["design"], json::array({1920, 1080}));
  EXPECT_EQ(work["version"], "1.2.3");
  EXPECT_EQ(work["dependencies"]["sdk"], "builtin");
  EXPECT_EQ(work["id"], read(p / "work.json")["id"]);

  std::string page = slurp(out / "index.html");
  EXPECT_NE(page.find("<style>\nbody{background:url(assets/b/c.png)}\n</style>"), std::string::npos);
  EXPECT_NE(page.find("(new URL(\"./main.js\", document.baseURI).href)"), std::string::npos);
  EXPECT_NE(r.log.find("没有 package.json 的 build 脚本 → 按静态工程打包\n"), std::string::npos);
  EXPECT_NE(r.log.find("引用体检：0 error / 0 warn\n"), std::string::npos);
  EXPECT_NE(r.log.find("内容清单：content-manifest.json（2 个素材带 sha256）\n完成：8 个文件\n产物目录："),
            std::string::npos);

  // Publishing again replaces the folder: a stale file goes.
  put(out / "stale.txt", "old");
  ASSERT_TRUE(publish_work(p.string(), "1.2.3").ok);
  EXPECT_FALSE(std::filesystem::exists(out / "stale.txt"));
  EXPECT_EQ(publish_versions(p.string()).size(), 1u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(p / "publish")) ++entries;
  EXPECT_EQ(entries, 2u);  // 1.2.3 and current.json: no temporary or old folder left
}

TEST(StagePublish, BlockedRepublishKeepsThePublishedVersion) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(p / "index.html", "<img src=\"/assets/a.png\">");
  put(p / ".codebuddy/skills/tavik-content/skill.json", R"({"version":"99.0.0"})");
  for (const char* version : {"1.0.0", "1.0.1"}) {
    SCOPED_TRACE(version);
    auto r = publish_work(p.string(), version);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.file_count, 0u);
    const auto blocked = p / "publish" / (std::string(".blocked-") + version);
    EXPECT_EQ(r.out_dir, display_path(blocked));
    ASSERT_EQ(r.issues.size(), 2u);
    EXPECT_EQ(to_json(r.issues[0]).dump(),
              R"({"level":"error","code":"absolute-path","detail":"index.html 里的 /assets/a.png：以 / 开头，发布后会被解析到站点根，通常直接 404","file":"index.html"})");
    EXPECT_EQ(r.issues[1].code, "skill-outdated");
    EXPECT_EQ(r.issues[1].level, "warn");
    EXPECT_NE(r.log.find("引用体检：1 error / 1 warn\n[ERROR] absolute-path  index.html  index.html 里的 /assets/a.png"),
              std::string::npos);
    EXPECT_NE(r.log.find("\n[WARN ] skill-outdated  .codebuddy/skills/tavik-content/skill.json  工程内技能 99.0.0，内置 "),
              std::string::npos);
    EXPECT_TRUE(r.log.ends_with("发布被阻止：先按上面的清单修引用（没通过的产物放在 " + r.out_dir +
                                " 便于核对，已发布的版本没有改动）"))
        << r.log;
    // The blocked build is there to look at, but is no version.
    EXPECT_EQ(slurp(blocked / "index.html"), "<img src=\"/assets/a.png\">");
    EXPECT_FALSE(std::filesystem::exists(blocked / "content-manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(p / "publish/1.0.1"));
    ASSERT_NO_FATAL_FAILURE(first.expect_kept(p));
  }

  // Once fixed, a good publish of any version removes every blocked build.
  put(p / "index.html", "<img src=\"assets/a.png\">");
  ASSERT_TRUE(publish_work(p.string(), "1.0.2").ok);
  EXPECT_FALSE(std::filesystem::exists(p / "publish/.blocked-1.0.0"));
  EXPECT_FALSE(std::filesystem::exists(p / "publish/.blocked-1.0.1"));
  ASSERT_TRUE(publish_work(p.string(), "1.0.0").ok);
  EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), "<img src=\"assets/a.png\">");
}

TEST(StagePublish, StaticPackSkipsExactNamesAndShipsOnlyTheSdkItself) {
  TempDir dir;
  const auto& p = dir.path();
  static_project(p);
  put(p / "deep/Publish/y.txt", "kept");
  put(p / "deep/publish/z.txt", "left out");
  put(p / "deep/Node_Modules/n.txt", "kept");
  auto r = publish_work(p.string(), "1.0.0");
  ASSERT_TRUE(r.ok) << r.log;
  const auto out = p / "publish/1.0.0";
  EXPECT_EQ(slurp(out / "deep/Publish/y.txt"), "kept");
  EXPECT_EQ(slurp(out / "deep/Node_Modules/n.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(out / "deep/publish"));

  // A page that uses the SDK gets its package and sources, not its tests
  // or build files.
  const auto sdk = sdk_dir();
  if (!sdk) GTEST_SKIP() << "no SDK folder";
  put(p / "index.html", "<script type=\"module\" src=\"/sdk/src/index.ts\"></script>");
  r = publish_work(p.string(), "1.0.1");
  ASSERT_NE(r.log.find("$ 复制 SDK → 产物/sdk"), std::string::npos) << r.log;
  const auto shipped = p / "publish/1.0.1/sdk";
  EXPECT_TRUE(std::filesystem::is_regular_file(shipped / "package.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(shipped / "src/index.ts"));
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(shipped)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"package.json", "src"}));
}

TEST(StagePublish, VersionTextIsOnePlainName) {
  TempDir dir;
  static_project(dir.path());
  put(dir / "publish/keep.txt", "k");
  for (const char* bad : {"", "  ", "1 0", ".", "..", "a/b", "a\\b", "../x"}) {
    SCOPED_TRACE(bad);
    try {
      publish_work(dir.path().string(), bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "版本号只能包含字母、数字、点、横线、下划线");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "publish/keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "index.html"));
}

TEST(StagePublish, FailingBuildKeepsThePublishedVersion) {
  TempDir dir;
  const auto& p = dir.path();
  put(p / "publish/2.0.0/index.html", "good");
  put(p / "package.json", R"({"name":"x","scripts":{"build":"node -e \"console.log('building');process.exit(3)\""}})");
  auto r = publish_work(p.string(), "2.0.0");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out_dir, "");
  EXPECT_NE(r.log.find("$ npm run build（"), std::string::npos);
  EXPECT_NE(r.log.find("\nbuilding\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("构建失败（退出码 "), std::string::npos) << r.log;
  EXPECT_EQ(slurp(p / "publish/2.0.0/index.html"), "good");

  // A build that leaves no dist/ keeps the old version too.
  put(p / "package.json", R"({"name":"x","scripts":{"build":"node -e \"\""}})");
  r = publish_work(p.string(), "2.0.0");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out_dir, "");
  EXPECT_TRUE(r.log.ends_with("构建成功但没有 dist/ 目录"));
  EXPECT_EQ(slurp(p / "publish/2.0.0/index.html"), "good");
  EXPECT_EQ(publish_versions(p.string()).size(), 1u);  // no temporary folder left

  // A number under "build" packs statically.
  put(p / "package.json", R"({"scripts":{"build":3}})");
  put(p / "index.html", "<p>static</p>");
  r = publish_work(p.string(), "2.0.0");
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(slurp(p / "publish/2.0.0/index.html"), "<p>static</p>");
}

// ---- Full disks, interrupts and kills ----

struct DiskFull {
  DiskFull(std::string step) {
    set_publish_step_hook([step = std::move(step)](std::string_view at) {
      if (at == step) throw Error("No space left on device");
    });
  }
  ~DiskFull() { set_publish_step_hook({}); }
};

std::vector<std::string> hidden_in(const std::filesystem::path& publish) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(publish)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

// A publish run by a child process that is killed (ends with 9) when it
// reaches its step.
const test_child::Role kPublishKilledChild("stage-publish.killed", [](const test_child::Params& a) {
  set_publish_step_hook([step = a.at("step")](std::string_view at) {
    if (at == step) ::_exit(9);
  });
  try {
    publish_work(a.at("dir"), a.at("version"));
  } catch (...) {
  }
  return 0;  // the step was not reached
});

// Runs a publish in a child process killed at `step`; the child's wait
// status.
int publish_killed_at(const std::filesystem::path& p, const std::string& version, const std::string& step) {
  const pid_t child = test_child::start("stage-publish.killed", {{"dir", p.string()}, {"version", version}, {"step", step}});
  return child < 0 ? -1 : test_child::wait(child);
}

TEST(StagePublish, AVersionThatCannotBeWrittenWholeFailsAndChangesNothing) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(p / "index.html", "<p>new</p>");
  put(p / "assets/big.bin", std::string(4096, 'x'));
  struct Case {
    const char* version;
    const char* step;
    const char* line;
  } cases[] = {
      {"1.1.1", "work.json", "写 work.json 失败：No space left on device"},
      {"1.1.1", "content-manifest.json", "写内容清单失败：No space left on device"},
      {"1.1.1", "current.json", "写当前版本指针失败：No space left on device"},
      {"1.0.0", "work.json", "写 work.json 失败：No space left on device"},
      {"1.0.0", "current.json", "写当前版本指针失败：No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.step);
    DiskFull full(c.step);
    auto r = publish_work(p.string(), c.version);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out_dir, "");
    EXPECT_EQ(r.file_count, 0u);
    EXPECT_NE(r.log.find(std::string(c.line) + "\n发布失败："), std::string::npos) << r.log;
    // The half-built version is gone; the published one and the pointer stay.
    EXPECT_FALSE(std::filesystem::exists(p / "publish/1.1.1"));
    EXPECT_TRUE(hidden_in(p / "publish").empty());
    ASSERT_NO_FATAL_FAILURE(first.expect_kept(p));
  }
  auto r = publish_work(p.string(), "1.1.1");
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(current_version(p), "1.1.1");
}

// A writer of the pointer killed mid-write leaves its temporary file; the
// listing, the rollback and the next publish remove those of processes no
// longer alive, and leave those of live ones.
TEST(StagePublish, PointerTemporariesOfDeadWritersGo) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  const auto dead = p / "publish" / fsx::atomic_temp_name("current.json", stop_test::dead_pid());
  const auto live = p / "publish" / ".current.json.tmp-1-0-0badf00d";  // process 1 runs
  put(live, "{");
  const std::vector<std::pair<const char*, std::function<void()>>> runs = {
      {"list", [&] { publish_versions(p.string()); }},
      {"rollback", [&] { publish_rollback(p.string(), "1.0.0"); }},
      {"publish", [&] { ASSERT_TRUE(publish_work(p.string(), "1.0.1").ok); }},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    put(dead, "{\"vers");
    run();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
  }
}

// The pack never takes a writer's temporary file, live or left by a dead
// writer, and counts only what it shipped; a name that only looks like one
// is the user's and goes in.
TEST(StagePublish, WritersTemporaryFilesStayOutOfTheVersion) {
  TempDir dir;
  const auto& p = dir.path();
  static_project(p);
  const std::string dead = std::to_string(stop_test::dead_pid());
  put(p / "src/main.js", "export const x = 1;");
  put(p / ("src/.main.js.tmp-" + dead + "-3-0badf00d"), "export const x =");  // half written
  put(p / ("src/.main.js.tmp-" + std::to_string(::getpid()) + "-0-deadbeef"), "export");
  put(p / ("assets/.a.png.tmp-" + dead + "-0-12345678"), "PN");
  put(p / ("assets/.b.png.tmp-" + fsx::temp_host_tag() + "-" + dead + "-1-12345678"), "PN");  // of this computer
  put(p / "src/.main.js.tmp-notes", "kept");
  const auto r = publish_work(p.string(), "1.0.0");
  ASSERT_TRUE(r.ok) << r.log;
  const auto out = p / "publish/1.0.0";
  std::vector<std::string> src;
  for (const auto& e : std::filesystem::directory_iterator(out / "src")) src.push_back(e.path().filename().string());
  std::sort(src.begin(), src.end());
  EXPECT_EQ(src, (std::vector<std::string>{".main.js.tmp-notes", "main.js"}));
  EXPECT_EQ(read(out / "content-manifest.json")["assets"].size(), 2u);
  EXPECT_EQ(r.file_count, 8u + 2);
  EXPECT_EQ(r.file_count, count_files(out));
}

// A file written while the pack reads it (in place, or replaced by the
// atomic writer after it was listed) fails the publish, naming it, instead
// of going in half written or being left out; the published version and the
// pointer stay.
TEST(StagePublish, AFileWrittenDuringThePackFailsThePublish) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  const std::vector<std::pair<const char*, std::function<void()>>> writers = {
      {"in place", [&] { put(p / "main.js", "const u = 2; // grown while the pack ran"); }},
      {"replaced", [&] {
         put(p / "main.js.next", "const u = 3; // the writer's whole new file");
         std::filesystem::rename(p / "main.js.next", p / "main.js");
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    put(p / "main.js", "const u = 1;");
    // The hook runs before each entry of the pack is opened: once index.html
    // is in the version, the entry about to be opened is main.js.
    const auto filling = p / "publish" / (".new-1.0.1-" + std::to_string(::getpid()));
    bool written = false;
    set_publish_step_hook([&](std::string_view at) {
      if (at != "copying" || written || !std::filesystem::exists(filling / "index.html")) return;
      write();
      written = true;
    });
    const std::string message = error_of([&] { publish_work(p.string(), "1.0.1"); });
    set_publish_step_hook({});
    EXPECT_TRUE(written);
    EXPECT_NE(message.find("main.js 失败：文件在复制时被改动了"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(p / "publish/1.0.1"));
    EXPECT_TRUE(hidden_in(p / "publish").empty());
    ASSERT_NO_FATAL_FAILURE(first.expect_kept(p));
  }
}

// The deletion of 1.0.1 run by another process: when `wait` is "go", once
// it has said it is ready (on `done`) and is told to (on `go`); else telling
// the parent (on `done`) when it has taken the version away, and then giving
// the parent's publish time to run.
const test_child::Role kDeleteChild("stage-publish.delete", [](const test_child::Params& a) {
  const int go = test_child::fd(a, "go"), done = test_child::fd(a, "done");
  char b = 0;
  if (a.at("wait") == "go" && (::write(done, "r", 1) != 1 || ::read(go, &b, 1) != 1)) return 3;
  if (a.at("wait") != "go") {
    set_versions_step_hook([done](std::string_view at) {
      if (at != "pointer") return;
      if (::write(done, "h", 1) != 1) ::_exit(4);
      ::usleep(300 * 1000);  // the parent's publish runs meanwhile, if it can
    });
  }
  try {
    publish_delete(a.at("dir"), "1.0.1");
  } catch (...) {
    return 1;
  }
  return 0;
});
// A link put into the version while it is made (here once it has been
// checked) leads out of it: the version is not published, naming the link.
TEST(StagePublish, AVersionHoldingALinkOutIsNotPublished) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(dir / "outside" / "secret.txt", "OUTSIDE");
  bool planted = false;
  set_publish_step_hook([&](std::string_view at) {
    if (at != "checked" || planted) return;
    for (const auto& e : std::filesystem::directory_iterator(p / "publish")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".new-", 0) == 0 && e.is_directory()) {
        std::filesystem::create_symlink(dir / "outside" / "secret.txt", e.path() / "assets" / "evil.png");
        planted = true;
      }
    }
  });
  const PublishResult r = publish_work(p.string(), "1.0.1");
  set_publish_step_hook({});
  EXPECT_TRUE(planted);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("发布失败：产物里的「assets/evil.png」是链接，指向产物外面；这个版本没有发布"), std::string::npos)
      << r.log;
  EXPECT_FALSE(std::filesystem::exists(p / "publish/1.0.1"));
  EXPECT_TRUE(hidden_in(p / "publish").empty());
  ASSERT_NO_FATAL_FAILURE(first.expect_kept(p));
}

// The folder a publish fills, swapped for a link out (its real folder moved
// away) at each step before the exchange, for a new version and for one
// that replaces the published version: the publish is refused naming the
// link, never as a version that could not be written whole; the published
// version and the pointer stay, no link takes the version's name, and
// nothing outside is written.
TEST(StagePublish, AFilledFolderSwappedForALinkIsRefusedNamingIt) {
  const char* steps[] = {"folder",  "copying", "filled",        "work.json", "content-manifest.json",
                         "checked", "links-checked"};
  for (const char* step : steps) {
    for (const bool replaces : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", step, replaces ? ", replacing the published version" : ""));
      TempDir dir;
      const auto p = dir / "proj";
      FirstVersion first;
      if (replaces) publish_first(p, first);
      else static_project(p);
      put(dir / "outside" / "index.html", "OUTSIDE");
      bool swapped = false;
      set_publish_step_hook([&](std::string_view at) {
        if (at != step || swapped) return;
        for (const auto& e : std::filesystem::directory_iterator(p / "publish")) {
          if (e.path().filename().string().rfind(".new-", 0) != 0) continue;
          swapped = true;
          std::filesystem::rename(e.path(), dir / "moved");
          std::filesystem::create_directory_symlink(dir / "outside", e.path());
          break;
        }
      });
      std::string said;
      try {
        const PublishResult r = publish_work(p.string(), "1.0.0");
        EXPECT_FALSE(r.ok);
        said = r.log;
      } catch (const Error& e) {
        said = e.message();
      }
      set_publish_step_hook({});
      ASSERT_TRUE(swapped);
      EXPECT_NE(said.find("链接"), std::string::npos) << said;
      EXPECT_NE(said.find("publish/.new-1.0.0-"), std::string::npos) << said;
      EXPECT_EQ(said.find("没能完整写出"), std::string::npos) << said;
      EXPECT_FALSE(std::filesystem::is_symlink(p / "publish" / "1.0.0"));
      if (replaces) first.expect_kept(p);
      else EXPECT_FALSE(std::filesystem::exists(p / "publish" / "1.0.0"));
      EXPECT_EQ(slurp(dir / "outside" / "index.html"), "OUTSIDE");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "outside"), {}), 1);
    }
  }
}

// A folder of the version exchanged with a link out over and over while the
// share page is made and the version checked: nothing outside is read into
// it, and the version is refused, naming the link or the exchange.
TEST(StagePublish, AVersionFolderSwappedForALinkOutNeverBringsTheOutsideIn) {
  TempDir dir;
  const auto p = dir / "proj";
  put(p / "index.html", "<script type=\"module\" src=\"js/app.js\"></script><link rel=\"stylesheet\" href=\"js/s.css\">");
  put(p / "js" / "app.js", "own();");
  put(p / "js" / "s.css", "p{}");
  put(dir / "outside" / "app.js", "OUTSIDE();");
  put(dir / "outside" / "s.css", "OUTSIDE{}");
  std::unique_ptr<hostile::ExchangeLoop> loop;
  set_publish_step_hook([&](std::string_view at) {
    if (at != "work.json" || loop) return;
    for (const auto& e : std::filesystem::directory_iterator(p / "publish")) {
      if (e.path().filename().string().rfind(".new-", 0) != 0) continue;
      std::filesystem::create_directory_symlink(dir / "outside", e.path() / "swap");
      loop = std::make_unique<hostile::ExchangeLoop>(e.path() / "js", e.path() / "swap", 2000000);
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string version = "1.0." + std::to_string(i);
    const PublishResult r = publish_work(p.string(), version);
    ASSERT_TRUE(loop) << "run " << i;
    loop.reset();
    ASSERT_FALSE(r.ok) << r.log;  // the exchange ran while the version was checked
    EXPECT_TRUE(r.log.find("是链接") != std::string::npos || r.log.find("在检查时被换过") != std::string::npos)
        << r.log;
    EXPECT_FALSE(std::filesystem::exists(p / "publish" / version));
    // What was made and refused never holds an outside byte either.
    for (const auto& e : std::filesystem::recursive_directory_iterator(p / "publish")) {
      if (e.is_regular_file()) {
        ASSERT_EQ(slurp(e.path()).find("OUTSIDE"), std::string::npos) << e.path();
      }
    }
  }
  set_publish_step_hook({});
}

// A file or folder of the version exchanged with a link out once the
// finished version was checked for links, just before it is exchanged in,
// or once it is in place and looked at, just before the pointer is written
// (for a new version, and for one that replaces the published version):
// the version is looked at again, the exchange (and the pointer) undone, the
// publish fails naming the link, and the published version, the pointer
// and the outside stay as they were. A roll-back to a version holding such
// a link is refused too.
TEST(StagePublish, ALinkSwappedInAfterTheCheckIsFoundInPlaceAndTheExchangeUndone) {
  struct Case {
    const char* swapped;  // below the version
    bool folder;
    const char* version;
    const char* step;  // links-checked: in the folder being filled; current.json: in place
  };
  const Case cases[] = {
      {"src/main.js", false, "1.0.1", "links-checked"}, {"src", true, "1.0.1", "links-checked"},
      {"src/main.js", false, "1.0.0", "links-checked"}, {"src", true, "1.0.0", "links-checked"},
      {"src/main.js", false, "1.0.1", "current.json"},  {"src", true, "1.0.1", "current.json"},
      {"src/main.js", false, "1.0.0", "current.json"},  {"src", true, "1.0.0", "current.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.swapped) + " in " + c.version + " at " + c.step);
    TempDir dir;
    const auto p = dir / "proj";
    put(p / "index.html", "<script type=\"module\" src=\"src/main.js\"></script>");
    put(p / "src" / "main.js", "own();");
    ASSERT_TRUE(publish_work(p.string(), "1.0.0").ok);
    const FirstVersion first{slurp(current_json_path(p)), slurp(p / "publish/1.0.0/index.html")};
    const std::string shipped = slurp(p / "publish/1.0.0/src/main.js");
    put(dir / "outside" / "main.js", "OUTSIDE();");
    const std::string outside = hostile::tree_digest(dir / "outside");
    put(p / "src" / "main.js", "again();");
    bool swapped = false;
    set_publish_step_hook([&](std::string_view at) {
      if (at != c.step || swapped) return;
      const bool in_place = std::string_view(c.step) == "current.json";
      for (const auto& e : std::filesystem::directory_iterator(p / "publish")) {
        const std::string name = e.path().filename().string();
        if (in_place ? name != c.version : name.rfind(".new-", 0) != 0) continue;
        const auto link = e.path() / "swap";
        if (c.folder) std::filesystem::create_directory_symlink(dir / "outside", link);
        else std::filesystem::create_symlink(dir / "outside" / "main.js", link);
        const auto here = e.path() / c.swapped;
        swapped = ::syscall(SYS_renameat2, AT_FDCWD, here.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
      }
    });
    const PublishResult r = publish_work(p.string(), c.version);
    set_publish_step_hook({});
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(r.ok) << r.log;
    EXPECT_NE(r.log.find(fmt::format("发布失败：产物里的「{}」是链接，指向产物外面；这个版本没有发布", c.swapped)),
              std::string::npos)
        << r.log;
    EXPECT_EQ(std::filesystem::exists(p / "publish/1.0.1"), false);
    EXPECT_EQ(slurp(p / "publish/1.0.0/src/main.js"), shipped);
    EXPECT_TRUE(hidden_in(p / "publish").empty());
    ASSERT_NO_FATAL_FAILURE(first.expect_kept(p));
    EXPECT_EQ(hostile::tree_digest(dir / "outside"), outside);

    // The same link put into the published version by hand: no roll-back
    // makes it current.
    const auto in_version = p / "publish/1.0.0" / c.swapped;
    std::filesystem::remove_all(in_version);
    if (c.folder) std::filesystem::create_directory_symlink(dir / "outside", in_version);
    else std::filesystem::create_symlink(dir / "outside" / "main.js", in_version);
    EXPECT_EQ(error_of([&] { publish_rollback(p.string(), "1.0.0"); }),
              fmt::format("回滚失败：产物里的「{}」是链接，指向产物外面；当前版本指针没有改动", c.swapped));
    EXPECT_EQ(slurp(current_json_path(p)), first.pointer);
  }
}

// Two publishes of one version at once in one editor (two windows, an MCP
// client): the one that began first publishes, the other is refused, naming
// the version, and nothing of either is left behind; once the first is done
// the version publishes again.
TEST(StagePublish, TwoPublishesOfOneVersionAtOnceInOneProcess) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(p / "index.html", "<p>2</p>");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, second_done = false;
  // The first publish to make its folder waits there until the second has
  // come back; later ones pass.
  set_publish_step_hook([&](std::string_view at) {
    if (at != "folder") return;
    std::unique_lock lock(mu);
    if (inside) return;
    inside = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return second_done; });
  });
  PublishResult a;
  std::string a_error;
  std::thread t([&] {
    try {
      a = publish_work(p.string(), "2.0.0");
    } catch (const Error& e) {
      a_error = e.message();
    }
  });
  bool reached = false;
  {
    std::unique_lock lock(mu);
    reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; });
  }
  const std::string refused = reached ? error_of([&] { publish_work(p.string(), " 2.0.0"); }) : "";
  {
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  }
  t.join();
  set_publish_step_hook({});
  ASSERT_TRUE(reached) << a_error;
  EXPECT_EQ(refused, "版本 2.0.0 正在发布：这个工程的同一版本已有一次发布在进行，等它结束后再发布");
  EXPECT_TRUE(a.ok) << a_error << a.log;
  EXPECT_EQ(slurp(p / "publish/2.0.0/index.html"), "<p>2</p>");
  EXPECT_TRUE(hidden_in(p / "publish").empty());
  // In turn: the same version once more.
  put(p / "index.html", "<p>3</p>");
  const auto again = publish_work(p.string(), "2.0.0");
  EXPECT_TRUE(again.ok) << again.log;
  EXPECT_EQ(slurp(p / "publish/2.0.0/index.html"), "<p>3</p>");

  // Eight at once, of one version: each one publishes or is refused as
  // above, one at least publishes, and no folder of any is left.
  put(p / "index.html", "<p>4</p>");
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    runs.emplace_back([&, i] {
      try {
        const auto r = publish_work(p.string(), "4.0.0");
        outcomes[i] = r.ok ? "ok" : r.log;
      } catch (const Error& e) {
        outcomes[i] = e.message();
      }
    });
  for (auto& r : runs) r.join();
  std::size_t published = 0;
  for (const auto& o : outcomes) {
    if (o == "ok") ++published;
    else EXPECT_EQ(o, "版本 4.0.0 正在发布：这个工程的同一版本已有一次发布在进行，等它结束后再发布");
  }
  EXPECT_GE(published, 1u);
  EXPECT_EQ(slurp(p / "publish/4.0.0/index.html"), "<p>4</p>");
  EXPECT_TRUE(hidden_in(p / "publish").empty());
  EXPECT_EQ(read(current_json_path(p))["version"], "4.0.0");
}

// A re-publish and a deletion of one version in two processes take turns:
// whichever holds the versions first finishes, the other follows, and the
// pointer names the version only while its folder is there.
TEST(StagePublish, APublishAndADeletionOfOneVersionTakeTurns) {
  struct Case {
    const char* first;  // the run that is inside its version writes first
    bool published;     // 1.0.1 is there (and current) at the end
  } cases[] = {{"publish", false}, {"delete", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir dir;
    const auto& p = dir.path();
    FirstVersion first;
    ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
    ASSERT_TRUE(publish_work(p.string(), "1.0.1").ok);
    put(p / "index.html", "<p>again</p>");
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const bool publish_first_in = std::string_view(c.first) == "publish";
    // The child runs the other writer: the deletion once told to, or the
    // deletion that tells the parent when it has taken the version away.
    const pid_t child = test_child::start(
        "stage-publish.delete",
        {{"dir", p.string()}, {"wait", publish_first_in ? "go" : ""}, {"go", std::to_string(go[0])},
         {"done", std::to_string(done[1])}},
        {go[0], done[1]});
    ASSERT_GT(child, 0);
    ::close(go[0]);
    ::close(done[1]);
    std::optional<PublishResult> r;
    if (publish_first_in) {
      char ready = 0;
      ASSERT_EQ(::read(done[0], &ready, 1), 1);  // the child waits for the word
      set_publish_step_hook([&](std::string_view at) {
        if (at != "swapped") return;
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        ::usleep(300 * 1000);  // the child's deletion runs meanwhile, if it can
      });
      r = publish_work(p.string(), "1.0.1");
      set_publish_step_hook({});
    } else {
      char b = 0;
      ASSERT_EQ(::read(done[0], &b, 1), 1);
      r = publish_work(p.string(), "1.0.1");
    }
    const int status = test_child::wait(child);
    for (int fd : {go[1], done[0]}) ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(r && r->ok) << (r ? r->log : "");
    EXPECT_EQ(std::filesystem::exists(p / "publish/1.0.1"), c.published);
    if (c.published) {
      EXPECT_EQ(current_version(p), "1.0.1");
      EXPECT_EQ(slurp(p / "publish/1.0.1/index.html"), "<p>again</p>");
    } else {
      EXPECT_EQ(current_version(p), std::nullopt);
    }
    EXPECT_EQ(publish_versions(p.string()).size(), c.published ? 2u : 1u);
    EXPECT_TRUE(hidden_in(p / "publish").empty());
  }
}

// Runs a publish in a child process whose SIGINT or SIGTERM arrives when the
// publish reaches `step`; its answer is "ok", "failed: {log}" or
// "error: {message}".
const test_child::Role kPublishInterruptedChild("stage-publish.interrupted", [](const test_child::Params& a) -> int {
  stop_test::interrupted_work(a, set_publish_step_hook, [&]() -> std::string {
    try {
      const auto r = publish_work(a.at("dir"), a.at("version"));
      return r.ok ? "ok" : "failed: " + r.log;
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  });
});

stop_test::Interrupted publish_interrupted(const std::filesystem::path& p, const std::string& version,
                                           const std::string& step, int sig) {
  return stop_test::run_interrupted(sig, step, "stage-publish.interrupted", {{"dir", p.string()}, {"version", version}});
}

// An interrupt at any step of a publish stops the work first: before the
// swap the run fails and only then is its folder removed, so no half-built
// version is ever published; once the swap has begun the interrupt waits for
// it and the pointer, and the version is whole.
TEST(StagePublish, AnInterruptStopsThePublishBeforeItsFolderGoes) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(p / "index.html", "<p>new</p>");
  for (int i = 0; i < 24; ++i) put(p / "assets" / ("a" + std::to_string(i) + ".png"), "PNG");
  const std::string stopped = "error: 发布被中断：收到停止信号，这个版本没有发布；已发布的版本和当前版本指针没有改动";
  struct Case {
    const char* step;
    int sig;
    bool whole;  // the interrupt came once the version was being put in place
  } cases[] = {
      {"folder", SIGINT, false},       {"copying", SIGTERM, false}, {"filled", SIGINT, false},
      {"work.json", SIGTERM, false},   {"checked", SIGINT, false},  {"content-manifest.json", SIGTERM, false},
      {"swapped", SIGINT, true},       {"current.json", SIGTERM, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string version = "2.0." + std::to_string(n++);
    const stop_test::Interrupted r = publish_interrupted(p, version, c.step, c.sig);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.whole ? 0 : 128 + c.sig);  // too late to stop a whole version
    EXPECT_TRUE(hidden_in(p / "publish").empty());
    if (!c.whole) {
      EXPECT_EQ(r.said, stopped);
      EXPECT_FALSE(std::filesystem::exists(p / "publish" / version));
      EXPECT_EQ(slurp(current_json_path(p)), first.pointer);
      continue;
    }
    EXPECT_EQ(r.said, "ok");
    EXPECT_EQ(current_version(p), version);
    const auto out = p / "publish" / version;
    EXPECT_EQ(slurp(out / "index.html"), "<p>new</p>");
    EXPECT_EQ(read(out / "content-manifest.json")["assets"].size(), 26u);
    // The files of 1.0.0 and the 24 assets.
    EXPECT_EQ(count_files(out), 8u + 24);
  }
  EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), first.page);
}

TEST(StagePublish, StoppedAndKilledRunsLeaveNoCopiesAndNoLostVersion) {
  TempDir dir;
  const auto& p = dir.path();
  FirstVersion first;
  ASSERT_NO_FATAL_FAILURE(publish_first(p, first));
  put(p / "index.html", "<p>new</p>");

  // Killed while filling, and killed once the version is in place but
  // before the pointer: the dead run's copy stays until the next list.
  for (const char* step : {"filled", "swapped"}) {
    SCOPED_TRACE(step);
    const int status = publish_killed_at(p, "1.0.0", step);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(hidden_in(p / "publish").size(), 1u);
    auto list = publish_versions(p.string());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].version, "1.0.0");
    EXPECT_TRUE(hidden_in(p / "publish").empty());
  }
  // The version was exchanged in whole: the name never went missing.
  EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), "<p>new</p>");

  // A version an earlier build moved aside before it was killed is put back
  // by the next list, and rollback finds it again.
  const auto aside = p / "publish/.old-1.0.0-999999999";  // above any process id
  std::filesystem::rename(p / "publish/1.0.0", aside);
  EXPECT_NO_THROW(publish_rollback(p.string(), "1.0.0"));
  EXPECT_EQ(current_version(p), "1.0.0");
  std::filesystem::rename(p / "publish/1.0.0", aside);
  ASSERT_EQ(publish_versions(p.string()).size(), 1u);
  EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), "<p>new</p>");
  EXPECT_TRUE(hidden_in(p / "publish").empty());
}

}  // namespace
}  // namespace tavik::stage_project

