// An adoption's backup: made whole before it counts, what a stopped or
// killed adoption leaves, and a backup found there that does not read whole.
#include "engine/engine/project/adopt.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "testing/heard_log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tavik::adopt_backup_test {

namespace fs = std::filesystem;
using project::testing::AppDataScope;
using project::testing::TempDir;

constexpr const char* kBackup = "data.sqlite.before-adopt.bak";

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A project folder whose database holds `levels` levels.
fs::path project_with_levels(const TempDir& t, int levels) {
  const fs::path dir = t / "Proj";
  fs::create_directories(dir);
  auto pool = store::open(dir / "data.sqlite");
  for (int i = 0; i < levels; ++i) {
    auto c = store::new_canvas("l" + std::to_string(i), "关" + std::to_string(i), "grid", 7, 7, "DIRECT");
    c.ord = i;
    store::upsert_canvas(*pool, c);
  }
  return dir;
}

// The database file and its rollback journal as a run killed in the middle
// of a write transaction leaves them: pages of the transaction already in
// the file, the journal beside it hot. With `committed_before` the file
// held a committed table first (the journal rolls back to it), else it was
// empty (the journal rolls it back to nothing, as a backup stopped while
// it was written). Copied to `to` and `to`-journal.
void killed_mid_write(const fs::path& scratch, bool committed_before, const fs::path& to) {
  fs::create_directories(scratch);
  const fs::path db_path = scratch / "w.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA journal_mode=DELETE");
  if (committed_before) exec(db, "CREATE TABLE kept(x); INSERT INTO kept VALUES (1)");
  exec(db, "PRAGMA cache_size=2");
  exec(db, "BEGIN; CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
           "INSERT INTO t SELECT randomblob(900) FROM n");
  ASSERT_TRUE(fs::exists(scratch / "w.sqlite-journal"));
  fs::copy_file(db_path, to, fs::copy_options::overwrite_existing);
  fs::copy_file(scratch / "w.sqlite-journal", fs::path(to.string() + "-journal"), fs::copy_options::overwrite_existing);
  exec(db, "ROLLBACK");
  sqlite3_close(db);
}

// How many tables SQLite, opening `path` (a copy of it, so the file looked
// at is never changed), finds in it.
long long tables_read(const fs::path& path, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path copy = scratch / "read.sqlite";
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::remove(copy.string() + "-journal", ec);
  if (fs::exists(path.string() + "-journal"))
    fs::copy_file(path.string() + "-journal", copy.string() + "-journal", fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The log and index files SQLite keeps beside the project's database
    // while it is read.
    const std::string n = e.path().filename().string();
    if (n != "data.sqlite-wal" && n != "data.sqlite-shm") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process id that no longer runs on this computer.
long unused_pid() {
  for (long pid = 4000000; pid > 1000; --pid)
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
  return -1;
}

// A backup found at the backup's name: one an older adoption stopped while
// it wrote it (its journal rolls it back to an empty file), and an empty
// database, are made again, whole, and answered; one that reads whole is
// the user's and kept byte for byte; one SQLite finds damaged, or whose
// journal would roll it back to something else, refuses the adoption,
// naming it, and nothing in the folder changes.
TEST(AdoptBackup, ABackupThatDoesNotReadWholeIsMadeAgainAndOneThatDoesIsKept) {
  enum class Then { remade, kept, refused };
  struct Case {
    const char* name;
    std::function<void(const fs::path& backup, const fs::path& scratch)> place;
    Then then;
    const char* refusal;  // part of the refusal
  };
  const Case cases[] = {
      {"stopped while written: a hot journal back to nothing",
       [](const fs::path& b, const fs::path& s) { killed_mid_write(s, false, b); }, Then::remade, ""},
      {"an empty file", [](const fs::path& b, const fs::path&) { std::ofstream(b, std::ios::binary); }, Then::remade,
       ""},
      {"a whole database of the user's",
       [](const fs::path& b, const fs::path&) {
         auto pool = store::open(b);
         store::set_meta(*pool, "marker", "mine");
         store::wal_checkpoint(*pool);
       },
       Then::kept, ""},
      {"no database", [](const fs::path& b, const fs::path&) { std::ofstream(b, std::ios::binary) << "older"; },
       Then::refused, "工程库备份读不完整，没有接入工程："},
      {"a hot journal back to a committed table",
       [](const fs::path& b, const fs::path& s) { killed_mid_write(s, true, b); }, Then::refused,
       "旁边有没收尾的回滚日志 data.sqlite.before-adopt.bak-journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDataScope app;
    TempDir t;
    const fs::path dir = project_with_levels(t, 3);
    const fs::path backup = dir / kBackup;
    c.place(backup, t / "scratch");
    // Only what SQLite leaves while nobody has it open.
    std::error_code ec;
    fs::remove(dir / "data.sqlite-shm", ec);
    fs::remove(backup.string() + "-shm", ec);
    fs::remove(backup.string() + "-wal", ec);
    const std::vector<std::string> before = names_in(dir);
    const std::string backup_bytes = bytes_of(backup);
    try {
      const project::AdoptOutcome out = project::adopt_project(dir);
      ASSERT_NE(c.then, Then::refused);
      if (c.then == Then::kept) {
        EXPECT_EQ(out.backup, std::nullopt);
        EXPECT_EQ(bytes_of(backup), backup_bytes);
        continue;
      }
      EXPECT_EQ(out.backup, backup.string());
      EXPECT_FALSE(fs::exists(backup.string() + "-journal"));
      auto pool = store::open(backup);
      EXPECT_EQ(store::list_canvases(*pool).size(), 3u);
    } catch (const Error& e) {
      ASSERT_EQ(c.then, Then::refused) << e.message();
      EXPECT_EQ(e.message().rfind(std::string("工程库备份读不完整，没有接入工程：") + backup.string(), 0), 0u)
          << e.message();
      EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
      EXPECT_EQ(names_in(dir), before);
      EXPECT_EQ(bytes_of(backup), backup_bytes);
      EXPECT_TRUE(project::load_index().empty());
    }
  }
}

// The fixture of the stopped backup is what an older stopped adoption
// left: SQLite opening it rolls it back to a database without a table.
TEST(AdoptBackup, TheStoppedBackupFixtureReadsAsAnEmptyDatabase) {
  TempDir t;
  const fs::path b = t / "b.sqlite";
  killed_mid_write(t / "scratch", false, b);
  EXPECT_GT(fs::file_size(b), 0u);
  EXPECT_EQ(tables_read(b, t / "read"), 0);
}

// A stop at each step before the backup is in place: the adoption fails
// with the stop's failure, nothing it began stays (no staged backup, no
// backup, no project.json, no index entry) and the database is as it was;
// the next adoption then makes the backup whole.
TEST(AdoptBackup, AStopBeforeTheBackupIsInPlaceLeavesNothingAndTheNextAdoptionSucceeds) {
  struct Case {
    const char* name;
    int stop_at_check;  // the check that throws (1-based); 0: none
    bool during_copy;   // the stop is asked while the backup is written
  } cases[] = {
      {"before anything", 1, false},
      {"before the backup", 2, false},
      {"while the backup is written", 0, true},
      {"with the backup whole, not yet in place", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDataScope app;
    TempDir t;
    const fs::path dir = project_with_levels(t, 30);
    std::error_code ec;
    fs::remove(dir / "data.sqlite-shm", ec);
    const std::vector<std::string> before = names_in(dir);
    const std::string db_bytes = bytes_of(dir / "data.sqlite");
    bool asked = false;
    int checks = 0;
    project::AdoptStops stops;
    stops.check = [&] {
      if (asked || ++checks == c.stop_at_check) {
        asked = true;
        throw Error("stopped");
      }
    };
    stops.asked = [&] {
      if (c.during_copy) asked = true;
      return asked;
    };
    bool committed = false;
    stops.commit = [&](const std::function<void()>& step) {
      if (asked) throw Error("stopped");
      step();
      committed = true;
    };
    try {
      project::adopt_project(dir, stops);
      ADD_FAILURE() << "adopted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "stopped");
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(bytes_of(dir / "data.sqlite"), db_bytes);
    EXPECT_TRUE(project::load_index().empty());

    const project::AdoptOutcome out = project::adopt_project(dir);
    EXPECT_EQ(out.backup, (dir / kBackup).string());
    auto pool = store::open(dir / kBackup);
    EXPECT_EQ(store::list_canvases(*pool).size(), 30u);
  }
}

// What a killed adoption staged (its backup under a name of its own with
// its process id, the journal beside it) is removed by the next adoption;
// a staged name of a process that still runs, and a file of the user's
// that only looks alike, stay.
TEST(AdoptBackup, WhatAKilledAdoptionStagedIsRemovedByTheNextOne) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = project_with_levels(t, 2);
  const long dead = unused_pid();
  ASSERT_GT(dead, 0);
  const std::string staged = fsx::atomic_temp_name(kBackup, dead);
  const std::string alive = fsx::atomic_temp_name(kBackup, static_cast<long>(::getppid()));
  const std::string users = ".data.sqlite.before-adopt.bak.tmp-mine";
  for (const std::string& n : {staged, staged + "-journal", alive, users})
    std::ofstream(dir / n, std::ios::binary) << "half";
  const project::AdoptOutcome out = project::adopt_project(dir);
  EXPECT_EQ(out.backup, (dir / kBackup).string());
  EXPECT_FALSE(fs::exists(dir / staged));
  EXPECT_FALSE(fs::exists(dir / (staged + "-journal")));
  EXPECT_TRUE(fs::exists(dir / alive));
  EXPECT_TRUE(fs::exists(dir / users));
}

// A stop that comes once the backup is in place and the database opened
// is too late: the adoption goes on to its end.
TEST(AdoptBackup, AStopAfterTheCommitIsTooLate) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = project_with_levels(t, 2);
  bool committed = false;
  project::AdoptStops stops;
  stops.check = [&] {
    if (committed) throw Error("stopped");
  };
  stops.asked = [&] { return committed; };
  stops.commit = [&](const std::function<void()>& step) {
    step();
    committed = true;
  };
  const project::AdoptOutcome out = project::adopt_project(dir, stops);
  EXPECT_EQ(out.backup, (dir / kBackup).string());
  EXPECT_TRUE(out.wrote_project_json);
  EXPECT_EQ(project::load_index().size(), 1u);
}

// Every entry of `dir` and below it, with the bytes of each file: what a
// folder holds, to tell that nothing in it changed.
std::string digest_of(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  for (const auto& p : all) out += p.string() + "\n" + (fs::is_regular_file(fs::symlink_status(p)) ? bytes_of(p) : "") + "\n";
  return out;
}

// The folder adopted exchanged for another project as its backup begins (a
// link to that project, or that project's own folder moved in its place):
// the backup beside the adopted project holds the adopted project's
// database, read through the folder held since the adoption looked at it,
// and nothing is written beside the other project's database (no backup, no
// log or index file of SQLite's).
TEST(AdoptBackup, TheBackupIsReadFromTheFolderHeldWhateverStandsAtItsPath) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to another project" : "another project's folder");
    AppDataScope app;
    TempDir t;
    const fs::path dir = project_with_levels(t, 3);
    const fs::path other = t / "Other";
    fs::create_directories(other);
    {
      auto pool = store::open(other / "data.sqlite");
      for (int i = 0; i < 7; ++i) store::upsert_canvas(*pool, store::new_canvas("o" + std::to_string(i), "他", "grid", 5, 5, "DIRECT"));
    }
    const std::string before = digest_of(other);
    const fs::path aside = t / "aside";
    project::set_adopt_step_hook([&](std::string_view step) {
      if (step != "adopt-backup") return;
      if (link) {
        fs::create_directory_symlink(other, aside);
        ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0);
      } else {
        ASSERT_EQ(std::rename(dir.c_str(), aside.c_str()), 0);
        ASSERT_EQ(std::rename(other.c_str(), dir.c_str()), 0);
      }
    });
    try {
      (void)project::adopt_project(dir);
    } catch (const Error&) {
      // Whatever it answers, what it copied is what matters here.
    }
    project::set_adopt_step_hook({});
    // The adopted project, moved aside by the exchange, holds its own
    // database's backup.
    ASSERT_TRUE(fs::exists(aside / kBackup));
    EXPECT_EQ(store::list_canvases(*store::open(aside / kBackup)).size(), 3u);
    // The other project is as it was, wherever it stands.
    const fs::path other_now = link ? other : dir;
    std::string now = digest_of(other_now);
    if (!link) {
      // Named where it stands now.
      std::string expected = before;
      for (std::size_t at; (at = expected.find(other.string())) != std::string::npos;)
        expected.replace(at, other.string().size(), dir.string());
      EXPECT_EQ(now, expected);
    } else {
      EXPECT_EQ(now, before);
    }
  }
}


// Two adoptions of one folder at once: the second says at once that it
// waits for the other (naming its process) and waits its turn; it then
// finds that one's backup whole and keeps it. One backup, one index entry,
// nothing staged left.
TEST(AdoptBackup, ASecondAdoptionOfTheSameFolderWaitsForTheFirstAndSaysSo) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = project_with_levels(t, 4);
  std::promise<void> reached, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> held{false};
  project::set_adopt_step_hook([&](std::string_view step) {
    if (step != "adopt-backed-up" || held.exchange(true)) return;
    reached.set_value();
    go.wait();
  });
  std::optional<project::AdoptOutcome> first;
  std::thread one([&] { first = project::adopt_project(dir); });
  reached.get_future().wait();
  const heard::HeardLog heard;
  auto second = std::async(std::launch::async, [&] { return project::adopt_project(dir); });
  const std::string note = "另一个接入（进程 " + std::to_string(::getpid()) + "）正在接入 " + dir.string() +
                           "：这次接入等它做完再开始";
  EXPECT_TRUE(heard.heard_soon(note)) << heard();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  go_on.set_value();
  one.join();
  const project::AdoptOutcome later = second.get();
  project::set_adopt_step_hook({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->backup, (dir / kBackup).string());
  EXPECT_EQ(later.backup, std::nullopt);
  EXPECT_EQ(project::load_index().size(), 1u);
  EXPECT_EQ(store::list_canvases(*store::open(dir / kBackup)).size(), 4u);
  for (const auto& n : names_in(dir)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  const std::string all = heard();
  EXPECT_EQ(all.find(note, all.find(note) + 1), std::string::npos) << "said once";
}

}  // namespace tavik::adopt_backup_test
