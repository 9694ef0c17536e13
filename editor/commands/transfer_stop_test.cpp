// Exports, imports and adoptions stopped by a signal (Ctrl-C, SIGTERM, a
// closed terminal) at a chosen step, or killed there: nothing half made is
// left, and the same run then succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/transfer/package.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/projects.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/project/adopt.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/store.hpp"
#include "testing/child_process.hpp"

namespace tavik::commands::transfer_stop_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every entry of `dir` (hidden ones too), by name; the log and index
// files SQLite keeps beside a project's database while it is read are left
// out.
std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n != "data.sqlite-wal" && n != "data.sqlite-shm") out.insert(n);
  }
  return out;
}

// Whether `path` holds a name a run stages under.
bool staged_name_in(std::string_view path) { return path.find(".tmp-") != std::string_view::npos; }

// The editor's command `command` with `body` (JSON text), in a child
// process whose signal arrives at a step of an export or an import (the
// transfer's own steps, or a file of the package's database copied) or of
// an adoption. Its answer is "ok" or "error: {message}".
const test_child::Role kStoppedCommand("transfer-stop.command", [](const test_child::Params& a) -> int {
  const auto set_hook = [](stop_test::StepHook hook) {
    lib::set_transfer_step_hook(hook);
    store::set_copy_step_hook(hook);
    project::set_adopt_step_hook(hook);
  };
  stop_test::editor_work(a, set_hook, [&]() -> std::string {
    const Answer r = testing::Calls::run(a.at("command"), Json::parse(a.at("body")));
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

stop_test::Interrupted run_stopped(int sig, const std::string& step, const std::string& command, const Json& body) {
  return stop_test::run_interrupted(sig, step, "transfer-stop.command", {{"command", command}, {"body", body.dump()}});
}

class StoppedTransfers : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    before_ = fs::current_path();
    cwd_ = env_.root() / "cwd";
    fs::create_directories(cwd_);
    fs::current_path(cwd_);
    // Enough rows that the copies take more than one step of SQLite's.
    auto pool = lib::project_library();
    for (int i = 0; i < 40; ++i) {
      auto c = store::new_canvas("s" + std::to_string(i), "关" + std::to_string(i), "grid", 7, 7, "DIRECT");
      c.ord = i;
      store::upsert_canvas(*pool, c);
    }
  }
  void TearDown() override { fs::current_path(before_); }

  std::size_t library_elements() { return store::list_elements_with_scope(*lib::resource_library()).size(); }

  fs::path before_, cwd_;
};

// An export stopped at each of its steps before its package is whole and in
// place removes what it made (the package staged beside the target, the
// folders made above it) and says so; the process ends with 128 + the
// signal, and the same export then succeeds. A stop once the package is in
// place comes too late: the export answers its folder.
TEST_F(StoppedTransfers, AnExportStoppedAtEachStepLeavesNothingAndCanBeRunAgain) {
  struct Case {
    const char* step;
    int sig;
  } cases[] = {{"export-made", SIGINT}, {"export-copied", SIGTERM}, {"export-written", SIGHUP}};
  const fs::path target = cwd_ / "out" / "deeper" / "P.vrkproj";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto r = run_stopped(c.sig, c.step, "export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig) << r.said;
    EXPECT_EQ(r.said, "error: 导出被中断：收到停止信号，没有导出 " + target.string() +
                          "；这次做出的东西已删掉，可以再导出一次");
    EXPECT_EQ(entry_names(cwd_), (std::set<std::string>{})) << "what it made stays";
  }
  EXPECT_EQ(ok("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}}), target.string());
  EXPECT_EQ(entry_names(target), (std::set<std::string>{"data.sqlite", "library.json", "project.json", "site.json"}));
  EXPECT_EQ(entry_names(target.parent_path()), (std::set<std::string>{"P.vrkproj"}));
}

// An import stopped at each step before it is committed (the new project
// made, its database copied file by file, checked, put under its name,
// opened) removes the project it was making, leaves the current project
// and the personal library as they were, says so and ends with 128 + the
// signal; the same import then succeeds. Once its project is current, it
// finishes.
TEST_F(StoppedTransfers, AnImportStoppedAtEachStepLeavesNothingAndCanBeRunAgain) {
  const fs::path pkg = cwd_ / "pkg.vrkproj";
  ok("export_project", Json{{"target", pkg.string()}, {"assetsJson", "[]"}});
  // The package as a writer left it: its database with a log beside it, so
  // the copy takes more than one file.
  {
    auto pool = store::open(pkg / "data.sqlite");
    store::set_meta(*pool, "marker", "in the log");
    sqlite3* keep = nullptr;
    ASSERT_EQ(sqlite3_open((pkg / "data.sqlite").c_str(), &keep), SQLITE_OK);
    sqlite3_exec(keep, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    pool.reset();
    // Copied while the log is still there: the package's files as they
    // stood.
    const fs::path copy = cwd_ / "pkg2.vrkproj";
    fs::create_directories(copy);
    for (const auto& e : fs::directory_iterator(pkg))
      if (!text::ends_with(e.path().filename().string(), "-shm")) fs::copy_file(e.path(), copy / e.path().filename());
    sqlite3_close(keep);
  }
  const fs::path src = cwd_ / "pkg2.vrkproj";
  fs::create_directories(cwd_ / "projects");
  const auto current = lib::current_project();
  const std::size_t elements = library_elements();
  struct Case {
    const char* step;
    int sig;
    bool done;
  } cases[] = {
      {"import-made", SIGINT, false},  {"data.sqlite", SIGTERM, false},  {"import-copied", SIGHUP, false},
      {"import-opened", SIGINT, false}, {"import-current", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::set<std::string> before = entry_names(cwd_ / "projects");
    const auto r = run_stopped(c.sig, c.step, "import_project", Json{{"src", src.string()}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.done ? 0 : 128 + c.sig) << r.said;
    if (c.done) {
      EXPECT_EQ(r.said, "ok");
      EXPECT_NE(lib::current_project(), current);
      lib::set_current_project(current.path, current.name);
      continue;
    }
    EXPECT_EQ(r.said, "error: 导入被中断：收到停止信号，没有导入 " + (src / "data.sqlite").string() +
                          "；这次做出的东西已删掉，当前工程和个人库没有改动，可以再导入一次");
    EXPECT_EQ(entry_names(cwd_ / "projects"), before);
    EXPECT_EQ(lib::current_project(), current);
    EXPECT_EQ(library_elements(), elements);
  }
  const Json reply = ok("import_project", Json{{"src", src.string()}});
  auto imported = store::open(reply["info"]["path"].get<std::string>());
  EXPECT_EQ(store::get_meta(*imported, "marker"), "in the log");
}

// An export or an import killed (SIGKILL, no clean-up) while its copy is
// being made leaves what it staged, under a name of its own with its
// process id: nothing at the target, no project listed, no package listed.
// The next run removes it and succeeds; a staged name of a process that
// still runs, and the user's own folders, stay.
TEST_F(StoppedTransfers, WhatAKilledExportOrImportStagedIsRemovedByTheNextRun) {
  const fs::path target = cwd_ / "exports" / "K.vrkproj";
  auto r = run_stopped(SIGKILL, "export-copied", "export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(entry_names(cwd_ / "exports").size(), 1u);
  EXPECT_TRUE(fsx::is_atomic_temp_name(*entry_names(cwd_ / "exports").begin()));

  const fs::path pkg = cwd_ / "pkg.vrkproj";
  ok("export_project", Json{{"target", pkg.string()}, {"assetsJson", "[]"}});
  const auto current = lib::current_project();
  r = run_stopped(SIGKILL, "import-copied", "import_project", Json{{"src", pkg.string()}});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  const std::set<std::string> staged = entry_names(cwd_ / "projects");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(fs::exists(cwd_ / "projects" / *staged.begin() / "data.sqlite"));
  EXPECT_EQ(lib::current_project(), current);
  // Neither is taken for a project or a package meanwhile.
  for (const auto& p : lib::list_projects()) EXPECT_FALSE(staged_name_in(p.dir)) << p.dir;
  for (const auto& p : lib::list_project_packages()) EXPECT_FALSE(staged_name_in(p.path)) << p.path;

  // What is not a dead run's own stays.
  const std::string alive = fsx::atomic_temp_name("X", static_cast<long>(::getppid()));
  for (const auto& kept : {alive, std::string(".mine.tmp-old"), std::string("mine")}) {
    fs::create_directories(cwd_ / "projects" / kept);
    std::ofstream(cwd_ / "projects" / kept / "data.sqlite") << "mine";
    fs::create_directories(cwd_ / "exports" / kept);
  }
  EXPECT_EQ(ok("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}}), target.string());
  EXPECT_EQ(entry_names(cwd_ / "exports"), (std::set<std::string>{"K.vrkproj", ".mine.tmp-old", alive, "mine"}));
  const Json reply = ok("import_project", Json{{"src", pkg.string()}});
  const std::string made = fs::path(reply["info"]["path"].get<std::string>()).parent_path().filename().string();
  EXPECT_EQ(entry_names(cwd_ / "projects"), (std::set<std::string>{made, ".mine.tmp-old", alive, "mine"}));
}

// An adoption stopped while its backup is written, or with the backup whole
// but not yet in place, leaves no backup (and no staged one), no
// project.json and no index entry, and says so; the next adoption makes
// the backup whole. Once the backup is in place and the database opened, it
// finishes. A killed one's staged backup goes with the next adoption.
TEST_F(StoppedTransfers, AnAdoptionStoppedInItsBackupLeavesNoBackupAndTheNextMakesIt) {
  const fs::path dir = env_.root() / "adopted";
  fs::create_directories(dir);
  {
    auto pool = store::open(dir / "data.sqlite");
    for (int i = 0; i < 60; ++i) {
      auto c = store::new_canvas("a" + std::to_string(i), "关" + std::to_string(i), "grid", 7, 7, "DIRECT");
      c.ord = i;
      store::upsert_canvas(*pool, c);
    }
  }
  const std::set<std::string> before = entry_names(dir);
  const fs::path backup = dir / "data.sqlite.before-adopt.bak";
  struct Case {
    const char* step;
    int sig;
  } cases[] = {{"adopt-backup", SIGINT}, {"adopt-backed-up", SIGTERM}, {"adopt-backed-up", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto r = run_stopped(c.sig, c.step, "adopt_project", Json{{"dir", dir.string()}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig) << r.said;
    EXPECT_EQ(r.said, "error: 接入被中断：收到停止信号，没有接入 " + dir.string() +
                          "；这次开始写的备份已删掉，工程库没有改动");
    EXPECT_EQ(entry_names(dir), before);
    EXPECT_TRUE(project::load_index().empty());
  }
  auto r = run_stopped(SIGKILL, "adopt-backed-up", "adopt_project", Json{{"dir", dir.string()}});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(entry_names(dir).size(), before.size() + 1) << "the staged backup";

  r = run_stopped(SIGHUP, "adopt-opened", "adopt_project", Json{{"dir", dir.string()}});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.said;
  EXPECT_EQ(r.said, "ok");
  std::set<std::string> after = entry_names(dir);
  EXPECT_TRUE(after.count("data.sqlite.before-adopt.bak"));
  for (const auto& n : after) EXPECT_FALSE(staged_name_in(n)) << n;
  auto pool = store::open(backup);
  EXPECT_EQ(store::list_canvases(*pool).size(), 60u);
  EXPECT_EQ(project::load_index().size(), 1u);
}

}  // namespace
}  // namespace tavik::commands::transfer_stop_test
