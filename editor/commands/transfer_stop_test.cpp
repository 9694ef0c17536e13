// Exports, imports and adoptions stopped by a signal (Ctrl-C, SIGTERM, a
// closed terminal) at a chosen step, or killed there: nothing half made is
// left, and the same run then succeeds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "testing/hostile.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/transfer/package.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/projects.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/project/adopt.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/frames.hpp"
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

// The same, the answer followed by " | copy steps: {n}": how many steps of
// SQLite's copy of a database the command had reached when it answered.
std::atomic<int> g_copy_steps{0};
const test_child::Role kCountedCommand("transfer-stop.counted", [](const test_child::Params& a) -> int {
  const auto set_hook = [](stop_test::StepHook hook) {
    const stop_test::StepHook counted = [hook](std::string_view step) {
      if (step == "copy-pages") ++g_copy_steps;
      hook(step);
    };
    lib::set_transfer_step_hook(counted);
    store::set_copy_step_hook(counted);
    project::set_adopt_step_hook(counted);
  };
  stop_test::editor_work(a, set_hook, [&]() -> std::string {
    const Answer r = testing::Calls::run(a.at("command"), Json::parse(a.at("body")));
    return (r.ok() ? "ok" : "error: " + r.data) + " | copy steps: " + std::to_string(g_copy_steps.load());
  });
});

// The same, the folder the command has just made in `holder` (the one new
// entry there) exchanged for the folder `other` (moved aside to `aside`) at
// the step where the signal then comes.
const test_child::Role kExchangedCommand("transfer-stop.exchanged", [](const test_child::Params& a) -> int {
  const auto set_hook = [&a](stop_test::StepHook hook) {
    const stop_test::StepHook exchanged = [hook, &a](std::string_view step) {
      if (step == a.at("stop_step")) {
        const fs::path holder = a.at("holder");
        for (const auto& e : fs::directory_iterator(holder)) {
          const std::string n = e.path().filename().string();
          if (!fsx::is_atomic_temp_name(n)) continue;
          (void)!::rename(e.path().c_str(), a.at("aside").c_str());
          (void)!::rename(a.at("other").c_str(), e.path().c_str());
          break;
        }
      }
      hook(step);
    };
    lib::set_transfer_step_hook(exchanged);
  };
  stop_test::editor_work(a, set_hook, [&]() -> std::string {
    const Answer r = testing::Calls::run(a.at("command"), Json::parse(a.at("body")));
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

// An export run by another process whose staged folder (in `holder`) is
// exchanged for the folder `other` (moved aside to `aside`) as soon as it is
// made: it refuses, and its process ends, leaving `other` at its staged name.
const test_child::Role kExportExchanged("transfer-exchange.export", [](const test_child::Params& a) -> int {
  lib::set_transfer_step_hook([&a](std::string_view step) {
    if (step != "export-made") return;
    for (const auto& e : fs::directory_iterator(fs::path(a.at("holder")))) {
      if (!fsx::is_atomic_temp_name(e.path().filename().string())) continue;
      (void)!::rename(e.path().c_str(), a.at("aside").c_str());
      (void)!::rename(a.at("other").c_str(), e.path().c_str());
      break;
    }
  });
  const Answer r = testing::Calls::run("export_project", Json{{"target", a.at("target")}, {"assetsJson", "[]"}});
  return r.ok() ? 1 : 0;
});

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

// An export of a project whose one level's frames are large (12 MiB, one
// row), and an adoption of such a project, stopped while SQLite copies the
// database: the copy ends at the step after the signal, however large the
// row (a whole copy takes far more steps), the run answers that it stopped,
// leaves nothing it began, and ends with 128 + the signal.
TEST_F(StoppedTransfers, AStopEndsTheCopyOfALargeLevelWithinIt) {
  const std::string frames(12u << 20, 'f');
  store::save_frames(*lib::project_library(), "s0", frames);
  const fs::path adopted = env_.root() / "adopted";
  fs::create_directories(adopted);
  {
    auto pool = store::open(adopted / "data.sqlite");
    store::upsert_canvas(*pool, store::new_canvas("big", "大", "grid", 7, 7, "DIRECT"));
    store::save_frames(*pool, "big", frames);
  }
  // A whole copy, counted here.
  int whole = 0;
  store::set_copy_step_hook([&](std::string_view step) {
    if (step == "copy-pages") ++whole;
  });
  const fs::path once = cwd_ / "once.vrkproj";
  ok("export_project", Json{{"target", once.string()}, {"assetsJson", "[]"}});
  store::set_copy_step_hook({});
  EXPECT_GE(whole, 20);
  fs::remove_all(once);

  const fs::path target = cwd_ / "out" / "P.vrkproj";
  const std::set<std::string> adopted_before = entry_names(adopted);
  struct Case {
    const char* command;
    Json body;
    int sig;
    std::string said;
  } cases[] = {
      {"export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}}, SIGTERM,
       "error: 导出被中断：收到停止信号，没有导出 " + target.string() + "；这次做出的东西已删掉，可以再导出一次"},
      {"adopt_project", Json{{"dir", adopted.string()}}, SIGINT,
       "error: 接入被中断：收到停止信号，没有接入 " + adopted.string() + "；这次开始写的备份已删掉，工程库没有改动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = stop_test::run_interrupted(
        c.sig, "copy-pages", "transfer-stop.counted",
        {{"command", c.command}, {"body", c.body.dump()}, {"stop_occurrence", "2"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig) << r.said;
    EXPECT_EQ(r.said, c.said + " | copy steps: 2");
  }
  EXPECT_EQ(entry_names(cwd_), (std::set<std::string>{}));
  EXPECT_EQ(entry_names(adopted), adopted_before);
  EXPECT_TRUE(project::load_index().empty());
}

// The next export after an exchange: an export run by another process whose
// staged folder was exchanged for another project's folder refused and
// ended, leaving that project at its staged name (a dead run's name). The
// next export into the same folder leaves that project as it is, names it,
// and exports; what a killed export staged there is still removed.
TEST_F(StoppedTransfers, TheNextExportAfterAnExchangeLeavesTheOtherProjectAtTheStagedName) {
  const fs::path exports = cwd_ / "exports";
  fs::create_directories(exports);
  const fs::path target = exports / "X.vrkproj";
  const fs::path other = env_.root() / "other";
  fs::copy(env_.root() / "proj", other, fs::copy_options::recursive);
  const std::string digest = hostile::tree_digest(other);
  const int status = test_child::wait(test_child::start(
      "transfer-exchange.export", {{"holder", exports.string()},
                                   {"target", target.string()},
                                   {"other", other.string()},
                                   {"aside", (env_.root() / "aside").string()}}));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(entry_names(exports).size(), 1u);
  const std::string staged = *entry_names(exports).begin();
  EXPECT_EQ(hostile::tree_digest(exports / staged), digest);
  // A killed export's leftovers beside it.
  auto killed = run_stopped(SIGKILL, "export-copied", "export_project",
                            Json{{"target", (exports / "K.vrkproj").string()}, {"assetsJson", "[]"}});
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
  ASSERT_EQ(entry_names(exports).size(), 2u);

  log::Capture cap;
  EXPECT_EQ(ok("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}}), target.string());
  EXPECT_EQ(entry_names(exports), (std::set<std::string>{staged, "X.vrkproj"}));
  EXPECT_EQ(hostile::tree_digest(exports / staged), digest) << "the other project changed";
  EXPECT_NE(cap.err().find(exports.string() + " 里的「" + staged + "」（里面有「"), std::string::npos) << cap.err();
}

// An import whose new folder is exchanged for another project's folder and
// then stopped: the other project stays at the staged name, untouched; the
// answer says that what stands there is not the import's and leaves it
// alone, and asks to remove by hand only the import's own folder (moved
// aside by the exchange, emptied).
TEST_F(StoppedTransfers, AStoppedImportAfterAnExchangeAsksToRemoveOnlyItsOwnFolder) {
  const fs::path pkg = cwd_ / "pkg.vrkproj";
  ok("export_project", Json{{"target", pkg.string()}, {"assetsJson", "[]"}});
  const fs::path projects = cwd_ / "projects";
  fs::create_directories(projects);
  const fs::path other = env_.root() / "other";
  fs::copy(env_.root() / "proj", other, fs::copy_options::recursive);
  const std::string digest = hostile::tree_digest(other);
  const fs::path aside = env_.root() / "aside";
  const auto current = lib::current_project();
  const auto r = stop_test::run_interrupted(SIGTERM, "import-copied", "transfer-stop.exchanged",
                                            {{"command", "import_project"},
                                             {"body", Json{{"src", pkg.string()}}.dump()},
                                             {"holder", projects.string()},
                                             {"other", other.string()},
                                             {"aside", aside.string()}});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGTERM) << r.said;
  ASSERT_EQ(entry_names(projects).size(), 1u);
  const std::string staged = *entry_names(projects).begin();
  EXPECT_EQ(hostile::tree_digest(projects / staged), digest);
  EXPECT_TRUE(fs::is_directory(aside));
  EXPECT_TRUE(fs::is_empty(aside));
  EXPECT_EQ(r.said, "error: 导入被中断：收到停止信号，没有导入 " + (pkg / "data.sqlite").string() +
                        "；这次做出的东西没能删干净（这次建的文件夹被挪到了 " + aside.string() +
                        "，里面这次写的东西已删掉，它本身还在）：请手动删掉它；「./projects/" + staged +
                        "」已不是这里建的文件夹，没有删它；当前工程和个人库没有改动");
  EXPECT_EQ(lib::current_project(), current);
}

}  // namespace
}  // namespace tavik::commands::transfer_stop_test
