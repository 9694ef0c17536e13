// Opening, schema, upgrades, maintenance, meta, revision, edit lock, stage
// row, levels and frame models.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::TempDir;
using Cols = std::vector<std::string>;

TEST(StoreOpen, FreshFileHasEveryTableInColumnOrder) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  const std::vector<std::pair<std::string, Cols>> expect = {
      {"devices",
       {"id", "name", "model", "channels_per_unit", "dmx_outputs", "dmx_inputs", "max_units_per_output",
        "tile_count", "port", "judge_window_frames", "protocol", "dmx", "pixel_order", "ip", "physical_spec",
        "kind", "tx_ip", "rx_ip", "universe_base", "numbering_rule", "ports", "boxes", "screens", "created_at",
        "updated_at", "scope"}},
      {"canvases",
       {"id", "name", "mode", "width", "height", "coord_mode", "layout", "ord", "level_type", "game_mode",
        "game_params", "next_level_id", "on_win_level_id", "on_lose_level_id", "next_ext", "on_win_ext",
        "on_lose_ext", "created_at", "updated_at"}},
      {"publish_profiles",
       {"id", "name", "canvas_id", "device_id", "layout", "universe_ranges", "channel_base",
        "step_channel_base", "tx_target_ip", "tx_port", "rx_listen_ip", "rx_port", "topology_mode",
        "numbering_rule", "created_at", "updated_at"}},
      {"elements",
       {"id", "name", "category", "width", "height", "points", "color_mode", "functional_index", "rgb",
        "capability_type", "sound_resource_id", "sound_gain", "created_at", "updated_at", "scope"}},
      {"instances",
       {"id", "object_id", "canvas_id", "element_id", "pos_x", "pos_y", "color_mode", "functional_index", "rgb",
        "visible", "created_at", "updated_at"}},
      {"object_levels", {"object_id", "canvas_id"}},
      {"canvas_frames", {"canvas_id", "payload", "updated_at"}},
      {"assets", {"id", "name", "kind", "width", "height", "payload", "scope", "created_at", "updated_at"}},
      {"project_stage", {"id", "payload", "updated_at"}},
      {"project_meta", {"id", "payload", "updated_at"}},
      {"publish_versions",
       {"id", "profile_id", "version", "artifact_path", "bytes", "tile_count", "universe_count", "level_count",
        "note", "created_at", "sha256"}},
      {"resources", {"id", "hash", "kind", "name", "mime", "ext", "size", "duration_ms", "created_at"}},
  };
  for (auto& [table, cols] : expect) EXPECT_EQ(table_columns(*pool, table), cols) << table;
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM sqlite_master WHERE type='table'"), "12");
  EXPECT_EQ(scalar(*pool,
                   "SELECT group_concat(name, ',') AS v FROM (SELECT name FROM sqlite_master WHERE type='index' "
                   "AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_instances_canvas,idx_object_levels_canvas,idx_publish_versions_profile,idx_publish_versions_version");
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(name, ',') AS v FROM pragma_index_info('idx_publish_versions_profile')"),
            "profile_id,created_at");
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(name, ',') AS v FROM pragma_index_info('idx_publish_versions_version')"),
            "profile_id,version");
  EXPECT_EQ(scalar(*pool, "SELECT \"unique\" AS v FROM pragma_index_list('publish_versions') "
                          "WHERE name = 'idx_publish_versions_version'"),
            "1");
  {
    auto c = pool->acquire();
    auto st = c->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text("journal_mode"), "wal");
    auto fk = c->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.integer("foreign_keys"), 1);
    auto sy = c->prepare("PRAGMA synchronous");
    ASSERT_TRUE(sy.step());
    EXPECT_EQ(sy.integer("synchronous"), 1);  // NORMAL
  }
  EXPECT_EQ(table_columns(*pool, "no_such_table"), Cols{});
  EXPECT_EQ(user_version(*pool), 0);
}

TEST(StoreOpen, DefaultsOfFreshRows) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  exec(*pool, "INSERT INTO devices(id,name,model) VALUES('d','n','m')");
  auto c = pool->acquire();
  auto st = c->prepare("SELECT * FROM devices");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer("channels_per_unit"), 3);
  EXPECT_EQ(st.integer("max_units_per_output"), 128);
  EXPECT_EQ(st.integer("port"), 6000);
  EXPECT_EQ(st.integer("judge_window_frames"), 6);
  EXPECT_EQ(st.text("protocol"), "ARTNET");
  EXPECT_EQ(st.text("kind"), "hardware");
  EXPECT_EQ(st.text("numbering_rule"), "continuous");
  EXPECT_EQ(st.text("scope"), "user");
  EXPECT_EQ(st.text("created_at")->size(), 19u);
}

TEST(StoreOpen, ReopenChangesNothing) {
  TempDir d;
  { auto pool = open(d / "data.sqlite"); }
  auto pool = open(d / "data.sqlite");
  EXPECT_EQ(table_columns(*pool, "devices").size(), 26u);
  EXPECT_EQ(table_columns(*pool, "elements").size(), 15u);
  EXPECT_EQ(table_columns(*pool, "canvases").size(), 19u);
}

TEST(StoreOpen, MissingFolderFailsAndCreatesNothing) {
  TempDir d;
  EXPECT_THROW(open(d / "nope" / "data.sqlite"), Error);
  EXPECT_FALSE(std::filesystem::exists(d / "nope"));
}

TEST(StoreOpen, NotADatabaseFails) {
  TempDir d;
  std::ofstream(d / "x.sqlite") << std::string(4096, 'x');
  try {
    open(d / "x.sqlite");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

TEST(StoreOpen, ADatabaseOrLogFileWithASecondLinkIsRefusedAndNothingElsewhereChanges) {
  namespace fs = std::filesystem;
  for (const std::string side : {"", "-wal", "-shm"}) {
    SCOPED_TRACE("data.sqlite" + side);
    TempDir d;
    fs::create_directories(d / "p");
    const fs::path db = d / "p" / "data.sqlite";
    {
      auto pool = open(db);
      exec(*pool, "INSERT INTO project_meta(id, payload) VALUES('k', 'v')");
    }
    // The second name lies outside the project folder.
    const fs::path elsewhere = d / "elsewhere";
    if (side.empty()) {
      fs::create_hard_link(db, elsewhere);
    } else {
      fsx::atomic_write(elsewhere, "OUTSIDE-BYTES");
      fs::create_hard_link(elsewhere, db.string() + side);
    }
    const std::string before = fsx::read_file(elsewhere);
    try {
      open(db);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("data.sqlite" + side), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("硬链接"), std::string::npos) << e.message();
    }
    // A copy through the backup is refused the same way.
    EXPECT_THROW(backup_file(db, d / "copy.sqlite"), Error);
    EXPECT_FALSE(fs::exists(d / "copy.sqlite"));
    EXPECT_EQ(fsx::read_file(elsewhere), before);
    // With the second name gone the database opens as it was.
    fs::remove(side.empty() ? elsewhere : fs::path(db.string() + side));
    auto pool = open(db);
    EXPECT_EQ(get_meta(*pool, "k"), "v");
  }
}

TEST(StoreOpen, AnOpenFailureNamesNoFileRefusedBefore) {
  namespace fs = std::filesystem;
  TempDir d;
  const fs::path db = d / "data.sqlite";
  {
    auto pool = open(db);
    exec(*pool, "INSERT INTO project_meta(id, payload) VALUES('k', 'v')");
  }
  fsx::atomic_write(d / "elsewhere", "OUTSIDE-BYTES");
  fs::create_hard_link(d / "elsewhere", db.string() + "-shm");
  const fs::path missing = d / "nope" / "x.sqlite";
  // Each open of a file that is not there, right after a refused copy whose
  // closing met the index file's second name again (a copy reads its source
  // from the folder it opens first: one that is there).
  const std::function<void()> opens[] = {
      [&] { backup_file(d / "x.sqlite", d / "copy.sqlite"); },
      [&] { clear_lock_in_copy(missing); },
      [&] { Connection c(missing); },
  };
  for (const auto& open_missing : opens) {
    try {
      clear_lock_in_copy(db);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("data.sqlite-shm"), std::string::npos) << e.message();
    }
    try {
      open_missing();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "unable to open database file");
    }
  }
}

// A file from before the upgrade columns existed.
void make_old_file(const std::filesystem::path& p) {
  Connection c(p);
  c.exec(R"(
    CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, model TEXT NOT NULL,
      channels_per_unit INTEGER NOT NULL DEFAULT 3, dmx_outputs INTEGER NOT NULL DEFAULT 1,
      dmx_inputs INTEGER NOT NULL DEFAULT 1, max_units_per_output INTEGER NOT NULL DEFAULT 128,
      protocol TEXT NOT NULL DEFAULT 'ARTNET', dmx TEXT, pixel_order TEXT, ip TEXT, physical_spec TEXT,
      created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE canvases (id TEXT PRIMARY KEY, name TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'grid',
      width INTEGER NOT NULL, height INTEGER NOT NULL, coord_mode TEXT NOT NULL DEFAULT 'DIRECT',
      created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE elements (id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL DEFAULT 'BASIC',
      width INTEGER NOT NULL DEFAULT 1, height INTEGER NOT NULL DEFAULT 1, points TEXT NOT NULL DEFAULT '[]',
      color_mode TEXT NOT NULL DEFAULT 'FUNCTIONAL', functional_index INTEGER, rgb TEXT, capability_type TEXT,
      created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE publish_versions (id TEXT PRIMARY KEY, profile_id TEXT NOT NULL, version TEXT NOT NULL,
      artifact_path TEXT NOT NULL, bytes INTEGER NOT NULL DEFAULT 0, tile_count INTEGER NOT NULL DEFAULT 0,
      universe_count INTEGER NOT NULL DEFAULT 0, level_count INTEGER NOT NULL DEFAULT 0, note TEXT,
      created_at TEXT NOT NULL DEFAULT (datetime('now')));
    INSERT INTO devices(id,name,model) VALUES('d1','old','M');
    INSERT INTO publish_versions(id,profile_id,version,artifact_path,bytes) VALUES('v1','p','1.0.0','a',9);
    INSERT INTO canvases(id,name,width,height) VALUES('c1','L',7,7);
    INSERT INTO elements(id,name) VALUES('e1','E');
  )");
}

TEST(StoreOpen, OldFileGainsColumnsInUpgradeOrder) {
  TempDir d;
  make_old_file(d / "old.sqlite");
  auto pool = open(d / "old.sqlite");
  Cols dev = table_columns(*pool, "devices");
  Cols tail(dev.begin() + 14, dev.end());
  EXPECT_EQ(tail, (Cols{"scope", "kind", "tx_ip", "rx_ip", "universe_base", "numbering_rule", "ports", "boxes",
                        "tile_count", "port", "judge_window_frames", "screens"}));
  EXPECT_EQ(dev[12], "created_at");
  EXPECT_EQ(dev[13], "updated_at");
  Cols cv = table_columns(*pool, "canvases");
  EXPECT_EQ(Cols(cv.begin() + 8, cv.end()),
            (Cols{"ord", "level_type", "game_mode", "game_params", "next_level_id", "on_win_level_id",
                  "on_lose_level_id", "next_ext", "on_win_ext", "on_lose_ext", "layout"}));
  Cols el = table_columns(*pool, "elements");
  EXPECT_EQ(Cols(el.begin() + 12, el.end()), (Cols{"scope", "sound_resource_id", "sound_gain"}));
  EXPECT_EQ(table_columns(*pool, "publish_versions").back(), "sha256");

  // Existing rows read the defaults through the typed reads.
  auto dv = get_device(*pool, "d1");
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->kind, "hardware");
  EXPECT_EQ(dv->port, 6000u);
  EXPECT_EQ(dv->judge_window_frames, 6u);
  EXPECT_EQ(dv->tile_count, 0u);
  EXPECT_EQ(dv->numbering_rule, "continuous");
  EXPECT_FALSE(dv->tx_ip || dv->rx_ip || dv->ports || dv->boxes || dv->screens);
  EXPECT_EQ(device_scope(*pool, "d1"), "user");
  auto c1 = get_canvas(*pool, "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->ord, 0);
  EXPECT_EQ(c1->level_type, "NORMAL");
  EXPECT_EQ(c1->layout, "row-major");
  EXPECT_FALSE(c1->game_mode || c1->next_ext);
  auto els = list_elements(*pool);
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(els[0].sound_gain, 1.0f);
  EXPECT_FALSE(els[0].sound_resource_id);
  // A version of an earlier build has no digest of its archive.
  auto pv = get_publish_version_by_id(*pool, "v1");
  ASSERT_TRUE(pv);
  EXPECT_EQ(pv->bytes, 9);
  EXPECT_EQ(pv->sha256, std::nullopt);

  // The missing tables were created whole.
  EXPECT_EQ(table_columns(*pool, "resources").size(), 9u);
}

TEST(StoreOpen, TwoOpensOfAnOldFileAtOnceBothSucceed) {
  for (int round = 0; round < 5; ++round) {
    TempDir d;
    make_old_file(d / "old.sqlite");
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] {
        try {
          auto p = open(d / "old.sqlite");
          ++ok;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 4);
    auto pool = open(d / "old.sqlite");
    EXPECT_EQ(table_columns(*pool, "devices").size(), 26u);
  }
}

// A file of an earlier build with versions recorded twice opens: the rows
// of one version are merged into the one written last, and the unique index
// refuses a new duplicate.
TEST(StoreOpen, AFileWithAVersionRecordedTwiceOpensWithOneRowPerVersion) {
  TempDir d;
  const auto path = d / "data.sqlite";
  {
    auto pool = open(path);
    exec(*pool, "DROP INDEX idx_publish_versions_version");
    exec(*pool,
         "INSERT INTO publish_versions(id, profile_id, version, artifact_path) VALUES "
         "('a', 'p', '1.0.4', 'x'), ('b', 'p', '1.0.4', 'y'), ('c', 'q', '1.0.4', 'z'), ('d', 'p', '1.0.5', 'w')");
  }
  auto pool = open(path);
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(id, ',') AS v FROM (SELECT id FROM publish_versions ORDER BY id)"),
            "b,c,d");
  PublishVersion again;
  again.id = "e";
  again.profile_id = "p";
  again.version = "1.0.5";
  again.artifact_path = "v";
  EXPECT_THROW(insert_publish_version(*pool, again), Error);
  again.profile_id = "r";
  insert_publish_version(*pool, again);
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM publish_versions"), "4");
}

// What a database cannot be opened for is named: a full disk, a file that is
// no regular file; SQLite's own check tells a damaged file from these.
TEST(StoreOpen, AFullDiskAndAFifoAreNamedAndOnlyADamagedFileCountsAsDamaged) {
  namespace fs = std::filesystem;
  TempDir d;
  const fs::path db = d / "data.sqlite";
  {
    auto pool = open(db);
    exec(*pool, "INSERT INTO project_meta(id, payload) VALUES('k', 'v')");
  }
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string message_part;
    bool damaged;
  };
  const std::string kept = fsx::read_file(db);
  const std::vector<Case> cases = {
      {"full disk", [] { inject_write_failure(ENOSPC); }, [] { inject_write_failure(0); }, "磁盘满了", false},
      {"fifo",
       [&] {
         fs::rename(db, d / "kept.sqlite");
         ASSERT_EQ(::mkfifo(db.c_str(), 0644), 0);
       },
       [&] {
         fs::remove(db);
         fs::rename(d / "kept.sqlite", db);
       },
       "不是普通文件", false},
      {"not a database",
       [&] {
         fs::rename(db, d / "kept.sqlite");
         std::ofstream(db) << std::string(8192, 'x');
       },
       [&] {
         fs::remove(db);
         fs::rename(d / "kept.sqlite", db);
       },
       "not a database", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side);
    c.make();
    try {
      open(db);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
    }
    EXPECT_EQ(damaged(db), c.damaged);
    c.undo();
    auto pool = open(db);
    EXPECT_EQ(get_meta(*pool, "k"), "v");
    EXPECT_FALSE(damaged(db));
  }
}

TEST(StoreMaintenance, UserVersionRoundTrips) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  set_user_version(*pool, 7);
  EXPECT_EQ(user_version(*pool), 7);
  set_user_version(*pool, -3);
  EXPECT_EQ(user_version(*pool), -3);
}

TEST(StoreMaintenance, NowLocalHasSqliteForm) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  auto t = now_local(*pool);
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
}

TEST(StoreMaintenance, VacuumIntoFoldersQuotesAndExistingTargets) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  set_meta(*pool, "k", "v");
  auto target = d / "snap" / "deep" / "it's.sqlite";
  vacuum_into(*pool, target);
  ASSERT_TRUE(std::filesystem::exists(target));
  {
    auto copy = open(target);
    EXPECT_EQ(get_meta(*copy, "k"), "v");
  }
  // A target that exists is refused and stays as it was: an earlier copy,
  // or any other file.
  auto before = std::filesystem::file_size(target);
  try {
    vacuum_into(*pool, target);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("output file already exists"), std::string::npos) << e.what();
  }
  EXPECT_EQ(std::filesystem::file_size(target), before);
  auto existing = d / "existing.txt";
  std::ofstream(existing) << "keep";
  EXPECT_THROW(vacuum_into(*pool, existing), Error);
  EXPECT_EQ(fsx::read_file(existing), "keep");
  // A target text that would end a quoted literal stays a file name.
  auto tricky = d / "x'; DROP TABLE project_meta; --.sqlite";
  vacuum_into(*pool, tricky);
  EXPECT_TRUE(std::filesystem::exists(tricky));
  EXPECT_EQ(get_meta(*pool, "k"), "v");
}

// The check that reads a copy back whole stops where a stop meets it: within
// SQLite's walk of the copy's pages (a stop asked at its 40th read ends it
// well before its last), not only before it begins; the copy written, it is
// the caller's to remove. Without a stop the same check reads every page and
// passes.
TEST(StoreCopy, TheCheckOfACopyStopsWhereAStopMeetsIt) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  {
    auto c = pool->acquire();
    c->exec("CREATE TABLE filler(x)");
    c->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO filler SELECT randomblob(600) FROM n");
  }
  // Reads of the check, counted from the moment it begins.
  std::atomic<int> reads{0};
  std::atomic<bool> checking{false};
  set_read_hook([&] {
    if (checking) ++reads;
  });
  const auto copy_into = [&](const std::string& name, const std::function<bool()>& stop) {
    reads = 0;
    checking = false;
    vacuum_into(*pool, d / name, stop, [&] { checking = true; });
  };
  copy_into("whole.sqlite", [] { return false; });
  const int whole = reads.load();
  ASSERT_GT(whole, 400);  // the copy's pages, read one by one

  // The stop, asked at the 40th read, is held there until the check has
  // been told (the watcher of the check asked it since).
  std::atomic<bool> asked{false}, told{false};
  set_read_hook([&] {
    if (!checking || ++reads != 40) return;
    asked = true;
    for (int i = 0; i < 30000 && !told; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::string failed;
  try {
    copy_into("stopped.sqlite", [&] { return asked && (told = true); });
  } catch (const Error& e) {
    failed = e.message();
  }
  set_read_hook({});
  EXPECT_TRUE(told);
  EXPECT_NE(failed.find("interrupt"), std::string::npos) << failed;
  EXPECT_LT(reads.load(), whole / 2);
  EXPECT_TRUE(std::filesystem::is_regular_file(d / "stopped.sqlite"));

  // A stop asked before the check begins: nothing of the copy is read.
  reads = 0;
  EXPECT_THROW(check_copy(d / "whole.sqlite", [] { return true; }), Error);
  EXPECT_EQ(copy_damage(d / "whole.sqlite", [] { return false; }), std::nullopt);
}

// Runs `sql` on a connection of SQLite's own (another program).
void run_raw(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << why;
}

// Another program sets the marker of `db` to `value`, written into the
// database file itself.
void write_marker(const std::filesystem::path& db, const std::string& value) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  run_raw(h, "UPDATE project_meta SET payload = '" + value + "' WHERE id = 'marker'");
  sqlite3_close(h);
}

// `db` as a writer stopped before its commit leaves it: the pages it wrote
// out in the database file, the pages they replaced in a hot journal.
void stop_before_commit(const std::filesystem::path& db) {
  namespace fs = std::filesystem;
  const fs::path journal = db.string() + "-journal", held = db.string() + ".held";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  run_raw(h, "PRAGMA journal_mode = delete");
  run_raw(h, "PRAGMA cache_size = 2");
  run_raw(h, "BEGIN");
  run_raw(h, "UPDATE project_meta SET payload = 'HALFWRITTEN' WHERE id = 'marker'");
  run_raw(h, "CREATE TABLE big(x)");
  run_raw(h, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO big SELECT hex(randomblob(300)) FROM n");
  fs::copy_file(db, held, fs::copy_options::overwrite_existing);
  fs::copy_file(journal, held.string() + "-journal", fs::copy_options::overwrite_existing);
  run_raw(h, "ROLLBACK");
  sqlite3_close(h);
  fs::rename(held, db);
  fs::rename(held.string() + "-journal", journal);
}

// A byte copy of a database that is not open elsewhere (the dry run's copy)
// holds what SQLite reads from it at one moment, and is checked: a hot
// journal is rolled back in the copy, a file written while it is copied is
// copied again (and read through SQLite when it never stops changing), a
// damaged database is named, and a journal that names another file (which
// rolling it back would read and remove) is never rolled back.
TEST(StoreCopy, AByteCopyHoldsOneMomentOfWhatSQLiteReadsAndIsChecked) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> shape;
    std::function<void(const fs::path& db, int attempt)> meanwhile;  // after the database file is copied
    std::string marker;   // the copy's; empty: refused
    std::string refusal;  // the start of the refusal
  };
  TempDir d;
  const fs::path victim = d / "victim.txt";
  const std::vector<Case> cases = {
      {"a hot journal", stop_before_commit, {}, "committed", ""},
      {"written once while copied", {},
       [](const fs::path& db, int attempt) {
         if (attempt == 0) write_marker(db, "written");
       },
       "written", ""},
      {"written at every try", {}, [](const fs::path& db, int attempt) { write_marker(db, "write " + std::to_string(attempt)); },
       "write 2", ""},
      {"damaged", [](const fs::path& db) { testing::damage_in_place(db); }, {}, "", "复制出的工程库没通过检查："},
      {"a journal that names another file",
       [&](const fs::path& db) {
         stop_before_commit(db);
         testing::append_other_file_record(db.string() + "-journal", victim.string());
       },
       {}, "", "复制出的工程库没通过检查：它的回滚日志 data.sqlite-journal 指向另一个文件"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsx::atomic_write(victim, "keep me");
    const fs::path from = d / ("from-" + std::to_string(n)), to = d / ("to-" + std::to_string(n++));
    fs::create_directories(from);
    fs::create_directories(to);
    const fs::path db = from / "data.sqlite";
    {
      auto pool = open(db);
      set_meta(*pool, "marker", "committed");
    }
    if (c.shape) c.shape(db);
    int attempt = 0;
    set_copy_step_hook([&](std::string_view file) {
      if (file == "data.sqlite" && c.meanwhile) c.meanwhile(db, attempt++);
    });
    std::string refused;
    try {
      copy_as_it_stands(fsx::open_root(from), "data.sqlite", to / "data.sqlite");
    } catch (const Error& e) {
      refused = e.message();
    }
    set_copy_step_hook({});
    EXPECT_EQ(fsx::read_file(victim), "keep me");
    if (c.marker.empty()) {
      EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << refused;
      continue;
    }
    ASSERT_EQ(refused, "");
    EXPECT_EQ(copy_damage(to / "data.sqlite"), std::nullopt);
    auto pool = open(to / "data.sqlite");
    EXPECT_EQ(get_meta(*pool, "marker"), c.marker);
    EXPECT_TRUE(table_columns(*pool, "big").empty());
  }
}

// A pool opened on a file of a folder held (HeldFolderFiles) keeps the hold:
// the connections it opens later, on another thread, and their closes (which
// remove the log and index files) reach that folder after it was exchanged
// for a link to another project, whose database stays as it was.
TEST(StoreHeld, APoolOpenedInAHeldFolderReachesOnlyThatFolderLater) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "made");
  fs::create_directories(d / "other");
  set_meta(*open(d / "other" / "data.sqlite"), "k", "other");
  const std::string other_before = fsx::read_file(d / "other" / "data.sqlite");
  PoolPtr pool;
  {
    const fsx::Dir made = fsx::open_root(d / "made");
    HeldFolderFiles held(made.fd(), "data.sqlite");
    pool = open(d / "made" / "data.sqlite");
  }
  fs::rename(d / "made", d / "moved");
  fs::create_directory_symlink(d / "other", d / "made");
  std::thread([&] {
    // Every connection busy: the write opens a new one.
    std::vector<Pool::Lease> busy;
    for (int i = 0; i < 3; ++i) busy.push_back(pool->acquire());
    set_meta(*pool, "k", "made");
  }).join();
  EXPECT_GE(pool->open_connections(), 4u);
  pool.reset();
  EXPECT_EQ(fsx::read_file(d / "other" / "data.sqlite"), other_before);
  EXPECT_FALSE(fs::exists(d / "other" / "data.sqlite-wal"));
  EXPECT_FALSE(fs::exists(d / "moved" / "data.sqlite-wal"));
  EXPECT_EQ(get_meta(*open(d / "moved" / "data.sqlite"), "k"), "made");
  EXPECT_EQ(get_meta(*open(d / "other" / "data.sqlite"), "k"), "other");
}

// A backup that fails on a full disk leaves nothing beside its target (no
// journal either), and what stood there before stays.
TEST(StoreCopy, ABackupThatFailsLeavesNothingItBegan) {
  namespace fs = std::filesystem;
  TempDir d;
  const fs::path db = d / "p" / "data.sqlite";
  fs::create_directories(d / "p");
  set_meta(*open(db), "k", std::string(64 * 1024, 'v'));
  fs::create_directories(d / "to");
  const fsx::Dir to = fsx::open_root(d / "to");
  fsx::write_at(to, "copy.bak-wal", "kept");
  const fsx::Dir from = fsx::open_root(d / "p");
  inject_write_failure(ENOSPC);
  try {
    backup_file(from, "data.sqlite", to, "copy.bak");
    ADD_FAILURE() << "copied";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::disk_full) << e.message();
  }
  inject_write_failure(0);
  EXPECT_EQ(fsx::names_at(to), std::vector<std::string>{"copy.bak-wal"});
  EXPECT_EQ(fsx::read_file(d / "to" / "copy.bak-wal"), "kept");
  fs::remove(d / "to" / "copy.bak-wal");
  backup_file(from, "data.sqlite", to, "copy.bak");
  EXPECT_EQ(get_meta(*open(d / "to" / "copy.bak"), "k"), std::string(64 * 1024, 'v'));
}

// A copy of a database whose one row is large (a level's frames, 12 MiB)
// asks for a stop between steps of a few pages, however large the row: a
// stop asked once two megabytes of the copy are written ends it well before
// the row is whole, and nothing of the copy stays (a backup) or the partial
// target is left to its caller (the pool's copy). Without a stop both
// copies are whole, asked many times on the way.
TEST(StoreCopy, ACopyOfALargeRowStopsWithinIt) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "p");
  const fs::path db = d / "p" / "data.sqlite";
  auto pool = open(db);
  const std::string frames(12u << 20, 'f');
  upsert_canvas(*pool, new_canvas("level", "关", "grid", 7, 7, "DIRECT"));
  save_frames(*pool, "level", frames);
  fs::create_directories(d / "to");
  const fsx::Dir from = fsx::open_root(d / "p");
  const fsx::Dir to = fsx::open_root(d / "to");
  struct Case {
    const char* name;
    std::function<void(const std::string& target, const std::function<bool()>& stop)> copy;
    bool removes_its_copy;
  } cases[] = {
      {"backup", [&](const std::string& n, const auto& stop) { backup_file(from, "data.sqlite", to, n, stop); }, true},
      {"pool", [&](const std::string& n, const auto& stop) { vacuum_into(*pool, d / "to" / n, stop); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    c.copy(std::string(c.name) + "-whole", [&] {
      ++asked;
      return false;
    });
    EXPECT_GE(asked, 20);
    EXPECT_EQ(load_frames(*open(d / "to" / (std::string(c.name) + "-whole")), "level"), frames);

    std::uintmax_t written_at_stop = 0;
    const std::string target = std::string(c.name) + "-stopped";
    try {
      c.copy(target, [&] {
        written_at_stop = fs::file_size(d / "to" / target);
        return written_at_stop >= (2u << 20);
      });
      ADD_FAILURE() << "copied whole";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("interrupt"), std::string::npos) << e.message();
    }
    EXPECT_GE(written_at_stop, 2u << 20);
    EXPECT_LT(written_at_stop, 6u << 20);
    if (c.removes_its_copy) {
      EXPECT_FALSE(fs::exists(d / "to" / target));
      EXPECT_FALSE(fs::exists(d / "to" / (target + "-journal")));
    }
  }
}

// A byte copy of a database's files (an import's, the dry run's) asks for a
// stop after each megabyte, also while it compares the copy with the
// source: a stop ends it within a large file.
TEST(StoreCopy, AByteCopyStopsWithinALargeFile) {
  namespace fs = std::filesystem;
  TempDir d;
  fs::create_directories(d / "from");
  fs::create_directories(d / "to");
  std::string bytes(12u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096 + 1);
  fsx::atomic_write(d / "from" / "x.sqlite", bytes);
  const fsx::Dir from = fsx::open_root(d / "from");
  const fsx::Dir to = fsx::open_root(d / "to");
  // Asked twelve times while the 12 MiB are copied, once after each of the
  // three files, then again while the copy is compared.
  for (const int stop_at : {3, 20}) {  // while copying; while comparing
    SCOPED_TRACE(stop_at);
    FilesCopy c;
    c.from = &from;
    c.name = "x.sqlite";
    c.to = &to;
    c.to_name = "copy-" + std::to_string(stop_at);
    int asked = 0;
    c.stop = [&] { return ++asked >= stop_at; };
    try {
      (void)copy_files_at_one_moment(c);
      ADD_FAILURE() << "copied whole";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("interrupt"), std::string::npos) << e.message();
    }
    EXPECT_GE(asked, stop_at);
    EXPECT_LE(asked, stop_at + 1);  // the stop is met at once, never after the whole file
  }
}

TEST(StoreMaintenance, CheckpointTruncatesTheLog) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  for (int i = 0; i < 50; ++i) set_meta(*pool, "k" + std::to_string(i), std::string(500, 'x'));
  ASSERT_GT(std::filesystem::file_size(d / "a.sqlite-wal"), 0u);
  wal_checkpoint(*pool);
  EXPECT_EQ(std::filesystem::file_size(d / "a.sqlite-wal"), 0u);
}

TEST(StorePool, AtMostEightConnectionsAndATimeOut) {
  TempDir d;
  auto path = d / "a.sqlite";
  open(path);
  Pool::Limits lim;
  lim.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = Pool::create(path, lim);
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(pool->open_connections(), 8u);
  EXPECT_THROW(pool->acquire(), Error);
  held.pop_back();
  auto again = pool->acquire();  // the freed one
  EXPECT_EQ(pool->open_connections(), 8u);
}

TEST(StorePool, IdleConnectionsAreClosed) {
  TempDir d;
  auto path = d / "a.sqlite";
  open(path);
  Pool::Limits lim;
  lim.idle_timeout = std::chrono::milliseconds(50);
  auto pool = Pool::create(path, lim);
  {
    auto a = pool->acquire(), b = pool->acquire();
    EXPECT_EQ(pool->open_connections(), 2u);  // held: never idle
  }
  // Idle from here: closed once their idle time has passed, however late the
  // closing comes on a busy machine (the minute bounds a hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (pool->open_connections() > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool->open_connections(), 0u);
  {
    auto a = pool->acquire();  // reopens on demand
    EXPECT_EQ(pool->open_connections(), 1u);
  }
}

// ---- meta, revision, lock, stage ----

TEST(StoreMeta, GetSetAndEmptyValue) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  EXPECT_EQ(get_meta(*pool, "x"), std::nullopt);
  set_meta(*pool, "x", "");
  EXPECT_EQ(get_meta(*pool, "x"), "");
  exec(*pool, "UPDATE project_meta SET updated_at='2000-01-01 00:00:00'");
  set_meta(*pool, "x", "2");
  EXPECT_EQ(get_meta(*pool, "x"), "2");
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM project_meta"), "1");
  EXPECT_NE(scalar(*pool, "SELECT updated_at AS v FROM project_meta"), "2000-01-01 00:00:00");
}

TEST(StoreRevision, ParseCases) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {" 41 ", 41},
      {"+7", 7},
      {"-3", 0},
      {"3a", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"  ", 0},
      {"++1", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {"\t12\n", 12},
      {"007", 7},
  };
  for (auto& c : cases) EXPECT_EQ(parse_revision(c.text), c.want) << '"' << c.text << '"';
}

TEST(StoreRevision, BumpFromFreshAndFromStoredTexts) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  EXPECT_EQ(revision(*pool), 0u);
  EXPECT_EQ(bump_revision(*pool, "editor"), 1u);
  EXPECT_EQ(get_meta(*pool, "revision"), "1");
  EXPECT_EQ(get_meta(*pool, "last_writer"), "editor");
  set_meta(*pool, "revision", " 41 ");
  EXPECT_EQ(bump_revision(*pool, "qvx"), 42u);
  EXPECT_EQ(get_meta(*pool, "last_writer"), "qvx");
  set_meta(*pool, "revision", "-3");
  EXPECT_EQ(revision(*pool), 0u);
  EXPECT_EQ(bump_revision(*pool, "editor"), 1u);
  EXPECT_EQ(get_meta(*pool, "revision"), "1");
}

TEST(StoreRevision, ConcurrentBumpsFromTwoPoolsLoseNothing) {
  TempDir d;
  auto path = d / "a.sqlite";
  auto p1 = open(path);
  auto p2 = open(path);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      Pool& p = (t % 2) ? *p1 : *p2;
      for (int i = 0; i < kEach; ++i) bump_revision(p, t % 2 ? "editor" : "qvx");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(revision(*p1), static_cast<std::uint64_t>(kThreads * kEach));
}

// Another process bumping the revision of the database `db` `bumps` times.
const test_child::Role kBumpChild("store.bump", [](const test_child::Params& a) {
  try {
    auto p = open(a.at("db"));
    for (int i = 0, n = std::stoi(a.at("bumps")); i < n; ++i) bump_revision(*p, "kid");
  } catch (...) {
    return 1;
  }
  return 0;
});

TEST(StoreRevision, ConcurrentBumpsFromTwoProcessesLoseNothing) {
  TempDir d;
  auto path = d / "a.sqlite";
  open(path);
  constexpr int kEach = 40;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = test_child::start("store.bump", {{"db", path.string()}, {"bumps", std::to_string(kEach)}});
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    const int status = test_child::wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto p = open(path);
  EXPECT_EQ(revision(*p), 2u * kEach);
}

TEST(StoreLock, ReadingsAtGivenTimes) {
  const std::uint64_t now = 1'700'000'000;
  auto at = [&](std::optional<std::string> owner, std::optional<std::string> hb) {
    return lock_state_from(owner, hb, now);
  };
  auto fresh = at(std::nullopt, std::nullopt);
  EXPECT_EQ(fresh, (LockState{std::nullopt, 0, INT64_MAX, false}));
  auto held = at("pc-a", std::to_string(now - 300));
  EXPECT_EQ(held.age_secs, 300);
  EXPECT_FALSE(held.stale);
  EXPECT_EQ(live_lock_owner(held), "pc-a");
  auto stale = at("pc-a", std::to_string(now - 301));
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(live_lock_owner(stale), std::nullopt);
  EXPECT_TRUE(at("pc-a", std::nullopt).stale);
  EXPECT_TRUE(at("pc-a", "abc").stale);
  EXPECT_TRUE(at("pc-a", "-5").stale);
  auto future = at("pc-a", std::to_string(now + 60));
  EXPECT_EQ(future.age_secs, 0);
  EXPECT_FALSE(future.stale);
  EXPECT_EQ(at("   ", std::to_string(now)).owner, std::nullopt);
  EXPECT_EQ(at(" pc ", std::to_string(now)).owner, " pc ");  // stored untrimmed
  EXPECT_EQ(at("pc", " +" + std::to_string(now) + " ").heartbeat, static_cast<std::int64_t>(now));
  EXPECT_EQ(parse_heartbeat("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_heartbeat("9223372036854775808"), 0);
}

TEST(StoreLock, TakeTouchRelease) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  auto s0 = lock_state(*pool);
  EXPECT_EQ(s0, (LockState{std::nullopt, 0, INT64_MAX, false}));
  set_editor_lock(*pool, "me", true);
  auto s1 = lock_state(*pool);
  EXPECT_EQ(s1.owner, "me");
  EXPECT_FALSE(s1.stale);
  EXPECT_EQ(get_meta(*pool, "lock_owner"), "me");
  EXPECT_TRUE(touch_editor_lock(*pool, "me"));
  EXPECT_FALSE(touch_editor_lock(*pool, "me "));
  EXPECT_FALSE(touch_editor_lock(*pool, "other"));
  set_editor_lock(*pool, "me", true);  // the holder may take again
  set_editor_lock(*pool, "someone-else", false);  // release clears whoever holds it
  EXPECT_EQ(editor_lock(*pool), std::nullopt);
  EXPECT_EQ(get_meta(*pool, "lock_heartbeat"), "");
  EXPECT_EQ(lock_state(*pool), (LockState{std::nullopt, 0, INT64_MAX, false}));
  EXPECT_FALSE(touch_editor_lock(*pool, "me"));
}

TEST(StoreLock, BlankOwnerTouchWritesNothing) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  set_meta(*pool, "editor_lock", "   ");
  EXPECT_EQ(editor_lock(*pool), std::nullopt);
  EXPECT_FALSE(touch_editor_lock(*pool, "   "));
  EXPECT_EQ(get_meta(*pool, "lock_heartbeat"), std::nullopt);
}

TEST(StoreLock, TakeDoesNotOverwriteALiveLockOfAnotherOwner) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  set_editor_lock(*pool, "qvx@pc", true);
  EXPECT_THROW(set_editor_lock(*pool, "editor@pc", true), Error);
  EXPECT_EQ(editor_lock(*pool), "qvx@pc");
  // A stale lock may be taken.
  set_meta(*pool, "lock_heartbeat", std::to_string(lib::unix_now() - 301));
  set_editor_lock(*pool, "editor@pc", true);
  EXPECT_EQ(editor_lock(*pool), "editor@pc");
  // Taking over on request: release, then take.
  set_editor_lock(*pool, "editor@pc", false);
  set_editor_lock(*pool, "qvx@pc", true);
  EXPECT_EQ(editor_lock(*pool), "qvx@pc");
}

// A take replaces only the holder its caller decided about: a run that
// found a dead owner's lock does not wipe the lock another run took from
// that owner meanwhile, and a release clears only its own lock.
TEST(StoreLock, ATakeReplacesOnlyTheHolderItWasGiven) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  set_editor_lock(*pool, "dead", true);
  EXPECT_EQ(take_editor_lock(*pool, "first", std::string("dead")), std::nullopt);
  EXPECT_EQ(editor_lock(*pool), "first");
  const auto kept = take_editor_lock(*pool, "second", std::string("dead"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->owner, "first");
  EXPECT_FALSE(kept->stale);
  EXPECT_EQ(editor_lock(*pool), "first");
  EXPECT_EQ(get_meta(*pool, "lock_owner"), "first");
  // Without a holder to replace, only a free or stale lock is taken.
  EXPECT_TRUE(take_editor_lock(*pool, "second"));
  EXPECT_EQ(take_editor_lock(*pool, "first"), std::nullopt);  // the holder may take again
  EXPECT_FALSE(release_editor_lock(*pool, "second"));
  EXPECT_EQ(editor_lock(*pool), "first");
  set_meta(*pool, "lock_heartbeat", std::to_string(lib::unix_now() - 301));
  EXPECT_EQ(take_editor_lock(*pool, "second"), std::nullopt);
  EXPECT_FALSE(release_editor_lock(*pool, "first"));
  EXPECT_TRUE(release_editor_lock(*pool, "second"));
  EXPECT_EQ(lock_state(*pool), (LockState{std::nullopt, 0, INT64_MAX, false}));
  EXPECT_EQ(get_meta(*pool, "lock_owner"), "");
}

// Each take has a token of its own: a holder that gives back the lock by its
// token leaves alone the lock the same owner took again since (the editor's
// own, after a run under its name), and nothing of the lock outlives a
// release.
TEST(StoreLock, AReleaseByTokenLeavesTheLockTheOwnerTookAgain) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  std::string first, again;
  ASSERT_EQ(take_editor_lock(*pool, "editor:pc:1", std::nullopt, &first), std::nullopt);
  EXPECT_EQ(editor_lock_token(*pool, "editor:pc:1"), first);
  EXPECT_EQ(editor_lock_token(*pool, "editor:pc:2"), std::nullopt);
  ASSERT_EQ(take_editor_lock(*pool, "editor:pc:1", std::nullopt, &again), std::nullopt);  // taken again
  EXPECT_NE(again, first);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(release_editor_lock(*pool, "editor:pc:1", first));
  EXPECT_EQ(editor_lock(*pool), "editor:pc:1");
  EXPECT_FALSE(release_editor_lock(*pool, "editor:pc:2", again));  // another owner's token is no key
  EXPECT_TRUE(release_editor_lock(*pool, "editor:pc:1", again));
  EXPECT_EQ(editor_lock(*pool), std::nullopt);
  EXPECT_EQ(get_meta(*pool, "lock_token"), "");
  // A lock a program without tokens took: given back by its owner alone,
  // never by a token.
  set_meta(*pool, "editor_lock", "cli:pc:3");
  set_meta(*pool, "lock_heartbeat", std::to_string(lib::unix_now()));
  EXPECT_EQ(editor_lock_token(*pool, "cli:pc:3"), "");
  EXPECT_FALSE(release_editor_lock(*pool, "cli:pc:3", first));
  EXPECT_TRUE(release_editor_lock(*pool, "cli:pc:3"));
  // A copy's lock rows, the token among them, are emptied.
  ASSERT_EQ(take_editor_lock(*pool, "cli:pc:4"), std::nullopt);
  const std::filesystem::path copy = d / "copy.sqlite";
  vacuum_into(*pool, copy);
  release_lock_in_copy(copy, "cli:pc:4");
  EXPECT_EQ(get_meta(*open(copy), "lock_token"), "");
  EXPECT_EQ(editor_lock(*open(copy)), std::nullopt);
}

// Another process taking and releasing the lock of the database `db` over
// and over, until the descriptor `stop` reads (the end, once the test closes
// its end of the pipe).
const test_child::Role kLockWriterChild("store.lock-writer", [](const test_child::Params& a) {
  try {
    auto p = open(a.at("db"));
    pollfd stop{test_child::fd(a, "stop"), POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&stop, 1, 0);
      if (ready > 0) return 0;
      if (ready < 0 && errno != EINTR) return 2;
      set_editor_lock(*p, "writer", true);
      set_editor_lock(*p, "writer", false);
    }
  } catch (...) {
    return 1;
  }
});

// Owner and heartbeat are read together: while another process takes and
// releases the lock, a reading never pairs an owner with a missing
// heartbeat. The readings go on until they have seen the lock change hands
// many times between two of them (each change is a take or a release of the
// other process that fell among the readings), or for a minute at most on a
// machine too busy for that.
TEST(StoreLock, AReadingNeverPairsAnOwnerWithAnotherHeartbeat) {
  TempDir d;
  const auto path = d / "a.sqlite";
  auto p = open(path);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  struct Writer {
    int stop_fd;
    pid_t pid;
    int status = -1;
    bool waited = false;
    // Closing the pipe ends the writer's loop.
    void finish() {
      if (stop_fd >= 0) ::close(std::exchange(stop_fd, -1));
      if (!waited && pid > 0) status = test_child::wait(pid);
      waited = true;
    }
    ~Writer() { finish(); }
  } writer{stop[1], test_child::start("store.lock-writer", {{"db", path.string()}, {"stop", std::to_string(stop[0])}},
                                      {stop[0]})};
  ::close(stop[0]);
  ASSERT_GT(writer.pid, 0);
  constexpr int kChanges = 40;
  int torn = 0, held = 0, unheld = 0, changes = 0;
  std::optional<bool> was_held;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (changes < kChanges && std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(writer.pid, &writer.status, WNOHANG) != 0) {
      writer.waited = true;  // the writer ended early: its status says why
      break;
    }
    const LockState st = lock_state(*p);
    const bool now_held = st.owner.has_value();
    ++(now_held ? held : unheld);
    if (was_held && *was_held != now_held) ++changes;
    was_held = now_held;
    if (st.owner && (st.heartbeat <= 0 || st.stale)) ++torn;
  }
  writer.finish();
  EXPECT_TRUE(WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == 0) << writer.status;
  EXPECT_GE(changes, kChanges) << held << " readings with an owner, " << unheld << " without";
  EXPECT_EQ(torn, 0) << "of " << held << " readings with an owner";
}

TEST(StoreStage, LoadAndSave) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  EXPECT_EQ(load_stage(*pool), std::nullopt);
  save_stage(*pool, "{\"a\":1}");
  save_stage(*pool, "{\"b\":2}");
  EXPECT_EQ(load_stage(*pool), "{\"b\":2}");
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(id) AS v FROM project_stage"), "main");
}

// ---- levels and frame models ----

TEST(StoreCanvas, NewCanvasDefaults) {
  auto c = new_canvas("cv1", "关卡 1", "grid", 7, 7, "DIRECT");
  EXPECT_EQ(c.layout, "row-major");
  EXPECT_EQ(c.ord, 0);
  EXPECT_EQ(c.level_type, "NORMAL");
  EXPECT_FALSE(c.game_mode || c.game_params || c.next_level_id || c.on_win_level_id || c.on_lose_level_id ||
               c.next_ext || c.on_win_ext || c.on_lose_ext);
}

TEST(StoreCanvas, ListOrderAndRoundTrip) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  EXPECT_TRUE(list_canvases(*pool).empty());
  EXPECT_EQ(get_canvas(*pool, "x"), std::nullopt);
  auto mk = [](const char* id, const char* name, int ord) {
    auto c = new_canvas(id, name, "grid", 7, 7, "DIRECT");
    c.ord = ord;
    return c;
  };
  upsert_canvas(*pool, mk("1", "b", 1));
  upsert_canvas(*pool, mk("2", "c", 0));
  upsert_canvas(*pool, mk("3", "a", 0));
  auto all = list_canvases(*pool);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "a");
  EXPECT_EQ(all[1].name, "c");
  EXPECT_EQ(all[2].name, "b");

  auto full = mk("full", "F", -4);
  full.game_mode = "race";
  full.game_params = "{}";
  full.next_level_id = "1";
  full.on_win_level_id = "2";
  full.on_lose_level_id = "3";
  full.next_ext = "{\"a\":1}";
  full.on_win_ext = "w";
  full.on_lose_ext = "l";
  full.level_type = "TRANSITION";
  full.layout = "column-major";
  upsert_canvas(*pool, full);
  EXPECT_EQ(get_canvas(*pool, "full"), full);
}

TEST(StoreCanvas, LayoutSubstitutionAndRewriteKeepsCreatedAt) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  auto c = new_canvas("c", "n", "grid", 7, 7, "DIRECT");
  c.layout = "";
  c.game_mode = "x";
  upsert_canvas(*pool, c);
  EXPECT_EQ(get_canvas(*pool, "c")->layout, "row-major");
  exec(*pool, "UPDATE canvases SET created_at='2000-01-01 00:00:00', updated_at='2000-01-01 00:00:00'");
  c.layout = "  ";
  c.game_mode.reset();
  upsert_canvas(*pool, c);
  auto got = get_canvas(*pool, "c");
  EXPECT_EQ(got->layout, "  ");
  EXPECT_EQ(got->game_mode, std::nullopt);
  EXPECT_EQ(scalar(*pool, "SELECT created_at AS v FROM canvases"), "2000-01-01 00:00:00");
  EXPECT_NE(scalar(*pool, "SELECT updated_at AS v FROM canvases"), "2000-01-01 00:00:00");
}

TEST(StoreCanvas, UnreadableValuesDecodeToDefaults) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  exec(*pool,
       "INSERT INTO canvases(id,name,width,height,layout,ord) VALUES('c','n','wide',4294967297,x'00',-1)");
  auto c = get_canvas(*pool, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 16u);
  EXPECT_EQ(c->height, 1u);  // low 32 bits
  EXPECT_EQ(c->layout, "row-major");
  EXPECT_EQ(c->ord, -1);
  EXPECT_EQ(c->name, "n");
}

TEST(StoreCanvas, Reorder) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  upsert_canvas(*pool, new_canvas("a", "a", "grid", 7, 7, "DIRECT"));
  upsert_canvas(*pool, new_canvas("b", "b", "grid", 7, 7, "DIRECT"));
  std::int64_t i = 0;
  for (const char* id : {"b", "ghost", "a"}) set_canvas_ord(*pool, id, i++);
  EXPECT_EQ(get_canvas(*pool, "b")->ord, 0);
  EXPECT_EQ(get_canvas(*pool, "a")->ord, 2);
  EXPECT_EQ(list_canvases(*pool)[0].id, "b");
}

// A deleted level takes its links along: those showing objects on it (the
// other level's object answered) and those of its own objects; a level
// written anew keeps them.
TEST(StoreCanvas, DeleteRemovesFramesObjectsAndTheLinksOfTheLevel) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  for (const char* id : {"L", "M"}) upsert_canvas(*pool, new_canvas(id, id, "grid", 7, 7, "DIRECT"));
  save_frames(*pool, "L", "{}");
  exec(*pool, "INSERT INTO elements(id,name) VALUES('e','E')");
  exec(*pool,
       "INSERT INTO instances(id,object_id,canvas_id,element_id,pos_x,pos_y) VALUES"
       "('i1','o1','L','e',0,0),('i2','o2','L','e',1,1),('m1','o3','M','e',2,3)");
  exec(*pool,
       "INSERT INTO object_levels VALUES('i1','M'),('x','L'),('m1','L'),('i2','L'),('m1','M'),('y','M')");
  clear_canvas_within(*pool, "L");
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM object_levels"), "6");
  upsert_canvas(*pool, new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  exec(*pool, "INSERT INTO instances(id,object_id,canvas_id,element_id,pos_x,pos_y) VALUES('i1','o1','L','e',0,0)");
  const auto shown = delete_canvas(*pool, "L");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].object_id, "m1");
  ASSERT_TRUE(shown[0].object);
  EXPECT_EQ(shown[0].object->canvas_id, "M");
  EXPECT_EQ(shown[0].object->pos_y, 3u);
  EXPECT_EQ(get_canvas(*pool, "L"), std::nullopt);
  EXPECT_EQ(load_frames(*pool, "L"), std::nullopt);
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(id) AS v FROM instances"), "m1");
  // The links of other objects to other levels stay.
  EXPECT_EQ(scalar(*pool, "SELECT group_concat(link) AS v FROM (SELECT object_id || '>' || canvas_id AS link FROM "
                          "object_levels ORDER BY rowid)"),
            "m1>M,y>M");
  EXPECT_TRUE(delete_canvas(*pool, "L").empty());  // again: nothing to do
}

TEST(StoreCanvas, FailedDeleteLeavesEverything) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  upsert_canvas(*pool, new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  save_frames(*pool, "L", "{\"keep\":1}");
  // Another table naming the level through a declared reference makes the
  // last statement fail; the frame model must not be gone.
  exec(*pool, "CREATE TABLE pins (canvas_id TEXT REFERENCES canvases(id)); INSERT INTO pins VALUES('L')");
  exec(*pool, "INSERT INTO object_levels VALUES('x','L')");
  EXPECT_THROW(delete_canvas(*pool, "L"), Error);
  EXPECT_EQ(load_frames(*pool, "L"), "{\"keep\":1}");
  EXPECT_TRUE(get_canvas(*pool, "L"));
  EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM object_levels"), "1");
}

TEST(StoreCanvas, FramesNeedALevel) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  EXPECT_THROW(save_frames(*pool, "L", "{}"), Error);
  EXPECT_EQ(load_frames(*pool, "L"), std::nullopt);
  upsert_canvas(*pool, new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  save_frames(*pool, "L", "{\"a\":1}");
  save_frames(*pool, "L", "{\"a\":2}");
  EXPECT_EQ(load_frames(*pool, "L"), "{\"a\":2}");
}

// A document large enough that the connection's cache is written out and
// kept small while it is stored: inside a transaction the earlier writes,
// the document and the cache size all come out as if nothing special
// happened, and a rollback still takes everything back.
TEST(StoreCanvas, LargeFramesInsideATransaction) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  upsert_canvas(*pool, new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  std::string doc = "{\"keyframes\":\"";
  doc.append(std::size_t{33} << 20, 'x');
  doc += "\"}";
  auto cache_size = [&] { return scalar(*pool, "SELECT cache_size AS v FROM pragma_cache_size"); };
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "rolled back" : "committed");
    auto body = [&] {
      for (int i = 0; i < 2000; ++i) set_meta(*pool, "k" + std::to_string(i), std::string(100, 'v'));
      const std::string before = cache_size();
      save_frames(*pool, "L", doc);
      EXPECT_EQ(cache_size(), before);
      set_meta(*pool, "after", "1");
      if (fail) throw Error("stop");
    };
    if (fail) EXPECT_THROW(transaction(*pool, body, 16), Error);
    else transaction(*pool, body, 16);
    EXPECT_EQ(get_meta(*pool, "k1999").has_value(), !fail);
    EXPECT_EQ(get_meta(*pool, "after").has_value(), !fail);
    const auto stored = load_frames(*pool, "L");
    EXPECT_EQ(stored.has_value(), !fail);
    if (stored) {
      EXPECT_TRUE(*stored == doc);
    }
  }
  // Alone it is its own statement.
  doc.back() = ']';
  save_frames(*pool, "L", doc);
  EXPECT_TRUE(load_frames(*pool, "L") == doc);
}

// The room of a frame model is what SQLite takes in the row, to the byte:
// with its length limit set low, a model of exactly that many bytes is
// stored (whole or in pieces), and one byte more is refused by SQLite itself,
// and by the piecewise writer before it writes anything. Ids and sizes on
// both sides of a change in the width of the row's header.
TEST(StoreCanvas, FramesRoomIsWhatTheRowHolds) {
  struct LimitBack {
    ~LimitBack() { set_length_limit_for_tests(0); }
  } back;
  for (const std::int64_t limit : {4000, 8250, 20000}) {
    for (const std::string& id : {std::string("L"), std::string(60, 'i')}) {
      SCOPED_TRACE(std::to_string(limit) + " / " + std::to_string(id.size()));
      TempDir d;
      set_length_limit_for_tests(limit);
      auto pool = open(d / "a.sqlite");
      set_length_limit_for_tests(0);
      upsert_canvas(*pool, new_canvas(id, "L", "grid", 7, 7, "DIRECT"));
      const std::uint64_t room = frames_room(*pool, id);
      ASSERT_GT(room, 0u);
      ASSERT_LT(room, static_cast<std::uint64_t>(limit));
      const std::string doc(room, 'x');
      save_frames(*pool, id, doc);
      EXPECT_EQ(load_frames(*pool, id)->size(), room);
      EXPECT_THROW(save_frames(*pool, id, doc + "y"), Error);
      {
        FramesWriter w(*pool, id, room);
        w.write(std::string(room, 'p'));
        w.finish();
      }
      EXPECT_TRUE(load_frames(*pool, id) == std::string(room, 'p'));
      try {
        FramesWriter w(*pool, id, room + 1);
        ADD_FAILURE() << "a model past the room was taken";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "关卡 " + id + " 的帧数据有 " + std::to_string(room + 1) + " 字节，超过数据库一项能存的 " +
                                   std::to_string(room) + " 字节");
      }
      EXPECT_TRUE(load_frames(*pool, id) == std::string(room, 'p'));
    }
  }
  TempDir d;
  auto pool = open(d / "a.sqlite");
  // SQLite's own limit: the id, the time stamp and eight bytes of header.
  EXPECT_EQ(frames_room(*pool, "lv_c0"), 1000000000u - 5 - 19 - 8);
}

// Frame models read in pieces, one level after another on one handle: the
// bytes of each, a level without one, and a value that is no text.
TEST(StoreCanvas, FramesReadInPieces) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  std::string big;
  for (int i = 0; big.size() < (5u << 19); ++i) big += std::to_string(i) + "关";
  const std::vector<std::pair<std::string, std::optional<std::string>>> levels = {
      {"a", big}, {"b", std::nullopt}, {"c", ""}, {"d", "{\"x\":1}"}};
  for (const auto& [id, doc] : levels) {
    upsert_canvas(*pool, new_canvas(id, id, "grid", 7, 7, "DIRECT"));
    if (doc) save_frames(*pool, id, *doc);
  }
  upsert_canvas(*pool, new_canvas("e", "e", "grid", 7, 7, "DIRECT"));
  exec(*pool, "INSERT INTO canvas_frames(canvas_id, payload) VALUES('e', X'7B7D')");
  FramesReader reader(*pool);
  for (int round = 0; round < 2; ++round)
    for (const auto& [id, doc] : levels) {
      SCOPED_TRACE(id);
      const auto stored = reader.open(id);
      ASSERT_EQ(stored, doc ? FramesReader::Stored::text : FramesReader::Stored::none);
      if (!doc) continue;
      EXPECT_EQ(reader.size(), doc->size());
      std::string got;
      std::size_t pieces = 0;
      reader.read([&](std::string_view piece) {
        EXPECT_LE(piece.size(), 1u << 20);
        got.append(piece);
        ++pieces;
      });
      EXPECT_TRUE(got == *doc);
      EXPECT_EQ(pieces, (doc->size() + (1u << 20) - 1) >> 20);
    }
  EXPECT_EQ(reader.open("e"), FramesReader::Stored::other);
  EXPECT_EQ(reader.open("a"), FramesReader::Stored::text);
  EXPECT_EQ(reader.size(), big.size());
}

TEST(StoreSchema, ForeignKeysAndUniqueness) {
  TempDir d;
  auto pool = open(d / "a.sqlite");
  exec(*pool, "INSERT INTO canvases(id,name,width,height) VALUES('L','L',1,1)");
  EXPECT_THROW(exec(*pool, "INSERT INTO instances(id,object_id,canvas_id,element_id,pos_x,pos_y) "
                           "VALUES('i','o','L','nope',0,0)"),
               Error);
  exec(*pool, "INSERT INTO resources(id,hash,kind,name,size) VALUES('r1','h','audio','a',1)");
  EXPECT_THROW(exec(*pool, "INSERT INTO resources(id,hash,kind,name,size) VALUES('r2','h','audio','a',1)"), Error);
  exec(*pool, "INSERT INTO object_levels VALUES('o','L')");
  EXPECT_THROW(exec(*pool, "INSERT INTO object_levels VALUES('o','L')"), Error);
}

}  // namespace
}  // namespace tavik::store
