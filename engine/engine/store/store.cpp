// Opening and upgrading a database file, maintenance, meta values, the
// revision counter, the stage row and levels. The edit lock is in lock.cpp,
// frame models in frames.cpp.
#include "engine/engine/store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "engine/engine/store/internal.hpp"
#include "engine/engine/store/query.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::store {

namespace {

// Fifteen statements; every one is guarded, so running it on an existing
// file changes nothing that is there.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  model TEXT NOT NULL,
  channels_per_unit INTEGER NOT NULL DEFAULT 3,
  dmx_outputs INTEGER NOT NULL DEFAULT 1,
  dmx_inputs INTEGER NOT NULL DEFAULT 1,
  max_units_per_output INTEGER NOT NULL DEFAULT 128,
  tile_count INTEGER NOT NULL DEFAULT 0,
  port INTEGER NOT NULL DEFAULT 6000,
  judge_window_frames INTEGER NOT NULL DEFAULT 6,
  protocol TEXT NOT NULL DEFAULT 'ARTNET',
  dmx TEXT,
  pixel_order TEXT,
  ip TEXT,
  physical_spec TEXT,
  kind TEXT NOT NULL DEFAULT 'hardware',
  tx_ip TEXT,
  rx_ip TEXT,
  universe_base INTEGER NOT NULL DEFAULT 0,
  numbering_rule TEXT NOT NULL DEFAULT 'continuous',
  ports TEXT,
  boxes TEXT,
  screens TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS canvases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'grid',
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  coord_mode TEXT NOT NULL DEFAULT 'DIRECT',
  layout TEXT NOT NULL DEFAULT 'row-major',
  ord INTEGER NOT NULL DEFAULT 0,
  level_type TEXT NOT NULL DEFAULT 'NORMAL',
  game_mode TEXT,
  game_params TEXT,
  next_level_id TEXT,
  on_win_level_id TEXT,
  on_lose_level_id TEXT,
  next_ext TEXT,
  on_win_ext TEXT,
  on_lose_ext TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS publish_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  canvas_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  layout TEXT NOT NULL DEFAULT 'row-major',
  universe_ranges TEXT NOT NULL DEFAULT '',
  channel_base INTEGER NOT NULL DEFAULT 1,
  step_channel_base INTEGER NOT NULL DEFAULT 1,
  tx_target_ip TEXT NOT NULL DEFAULT '127.0.0.1',
  tx_port INTEGER NOT NULL DEFAULT 6454,
  rx_listen_ip TEXT NOT NULL DEFAULT '0.0.0.0',
  rx_port INTEGER NOT NULL DEFAULT 6454,
  topology_mode TEXT NOT NULL DEFAULT 'star',
  numbering_rule TEXT NOT NULL DEFAULT 'continuous',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS elements (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT 'BASIC',
  width INTEGER NOT NULL DEFAULT 1,
  height INTEGER NOT NULL DEFAULT 1,
  points TEXT NOT NULL DEFAULT '[]',
  color_mode TEXT NOT NULL DEFAULT 'FUNCTIONAL',
  functional_index INTEGER,
  rgb TEXT,
  capability_type TEXT,
  sound_resource_id TEXT,
  sound_gain REAL NOT NULL DEFAULT 1.0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS instances (
  id TEXT PRIMARY KEY,
  object_id TEXT NOT NULL,
  canvas_id TEXT NOT NULL REFERENCES canvases(id),
  element_id TEXT NOT NULL REFERENCES elements(id),
  pos_x INTEGER NOT NULL,
  pos_y INTEGER NOT NULL,
  color_mode TEXT NOT NULL DEFAULT 'INHERIT',
  functional_index INTEGER,
  rgb TEXT,
  visible INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_instances_canvas ON instances(canvas_id);
CREATE TABLE IF NOT EXISTS object_levels (
  object_id TEXT NOT NULL,
  canvas_id TEXT NOT NULL,
  PRIMARY KEY (object_id, canvas_id)
);
CREATE INDEX IF NOT EXISTS idx_object_levels_canvas ON object_levels(canvas_id);
CREATE TABLE IF NOT EXISTS canvas_frames (
  canvas_id TEXT PRIMARY KEY REFERENCES canvases(id),
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'symbol',
  width INTEGER NOT NULL DEFAULT 1,
  height INTEGER NOT NULL DEFAULT 1,
  payload TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS project_stage (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS project_meta (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS publish_versions (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  version TEXT NOT NULL,
  artifact_path TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  tile_count INTEGER NOT NULL DEFAULT 0,
  universe_count INTEGER NOT NULL DEFAULT 0,
  level_count INTEGER NOT NULL DEFAULT 0,
  note TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_publish_versions_profile ON publish_versions(profile_id, created_at);
CREATE TABLE IF NOT EXISTS resources (
  id TEXT PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  mime TEXT,
  ext TEXT,
  size INTEGER NOT NULL,
  duration_ms INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// The name looked up in the table and the one statement that adds it. Both must name the same
// column: with a mismatch the column would look missing at each open, and the second run of the
// ALTER would fail on a duplicate column.
struct Upgrade {
  const char* column;
  const char* sql;
};
// Columns of one table that are added together, in one transaction, so a failing ALTER undoes the
// others of its group. A table may have several groups.
struct UpgradeGroup {
  const char* table;
  std::vector<Upgrade> rows;
};

// Built at the first call and kept for the process; open() works through it from top to bottom.
// New files need it too: kSchema has no scope column for elements or devices and no sha256 for
// publish_versions, so these come from here alone. A NOT NULL column needs a DEFAULT here, as
// SQLite has to fill the rows already present.
const std::vector<UpgradeGroup>& upgrade_list() {
  static const std::vector<UpgradeGroup> list = {
      {"elements", {{"scope", "ALTER TABLE elements ADD COLUMN scope TEXT NOT NULL DEFAULT 'user'"}}},
      {"elements",
       {{"sound_resource_id", "ALTER TABLE elements ADD COLUMN sound_resource_id TEXT"},
        {"sound_gain", "ALTER TABLE elements ADD COLUMN sound_gain REAL NOT NULL DEFAULT 1.0"}}},
      {"devices", {{"scope", "ALTER TABLE devices ADD COLUMN scope TEXT NOT NULL DEFAULT 'user'"}}},
      {"devices",
       {{"kind", "ALTER TABLE devices ADD COLUMN kind TEXT NOT NULL DEFAULT 'hardware'"},
        {"tx_ip", "ALTER TABLE devices ADD COLUMN tx_ip TEXT"},
        {"rx_ip", "ALTER TABLE devices ADD COLUMN rx_ip TEXT"},
        {"universe_base", "ALTER TABLE devices ADD COLUMN universe_base INTEGER NOT NULL DEFAULT 0"},
        {"numbering_rule", "ALTER TABLE devices ADD COLUMN numbering_rule TEXT NOT NULL DEFAULT 'continuous'"},
        {"ports", "ALTER TABLE devices ADD COLUMN ports TEXT"},
        {"boxes", "ALTER TABLE devices ADD COLUMN boxes TEXT"},
        {"tile_count", "ALTER TABLE devices ADD COLUMN tile_count INTEGER NOT NULL DEFAULT 0"},
        {"port", "ALTER TABLE devices ADD COLUMN port INTEGER NOT NULL DEFAULT 6000"},
        {"judge_window_frames", "ALTER TABLE devices ADD COLUMN judge_window_frames INTEGER NOT NULL DEFAULT 6"},
        {"screens", "ALTER TABLE devices ADD COLUMN screens TEXT"}}},
      {"canvases",
       {{"ord", "ALTER TABLE canvases ADD COLUMN ord INTEGER NOT NULL DEFAULT 0"},
        {"level_type", "ALTER TABLE canvases ADD COLUMN level_type TEXT NOT NULL DEFAULT 'NORMAL'"},
        {"game_mode", "ALTER TABLE canvases ADD COLUMN game_mode TEXT"},
        {"game_params", "ALTER TABLE canvases ADD COLUMN game_params TEXT"},
        {"next_level_id", "ALTER TABLE canvases ADD COLUMN next_level_id TEXT"},
        {"on_win_level_id", "ALTER TABLE canvases ADD COLUMN on_win_level_id TEXT"},
        {"on_lose_level_id", "ALTER TABLE canvases ADD COLUMN on_lose_level_id TEXT"},
        {"next_ext", "ALTER TABLE canvases ADD COLUMN next_ext TEXT"},
        {"on_win_ext", "ALTER TABLE canvases ADD COLUMN on_win_ext TEXT"},
        {"on_lose_ext", "ALTER TABLE canvases ADD COLUMN on_lose_ext TEXT"},
        {"layout", "ALTER TABLE canvases ADD COLUMN layout TEXT NOT NULL DEFAULT 'row-major'"}}},
      {"publish_versions", {{"sha256", "ALTER TABLE publish_versions ADD COLUMN sha256 TEXT"}}},
  };
  return list;
}

std::vector<std::string> columns_on(Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.req_text("name"));
  return out;
}

// The comparison is exact, case included, while SQLite ignores case in column names; the names in
// upgrade_list must be spelled as the table has them.
bool contains(const std::vector<std::string>& v, const char* name) {
  for (auto& s : v)
    if (s == name) return true;
  return false;
}

// Adds the missing columns of one group. The check is made again inside a
// write transaction, so two processes upgrading the same file at once both
// succeed: the second finds the columns the first has just added.
void upgrade_group(Connection& c, const UpgradeGroup& g) {
  // This first look takes no write lock, so opening a file that is already up to date does not
  // queue behind a writer.
  auto cols = columns_on(c, g.table);
  bool missing = false;
  for (auto& u : g.rows)
    if (!contains(cols, u.column)) missing = true;
  if (!missing) return;
  c.immediate([&] {
    // Read afresh, since `cols` dates from before the write lock was obtained.
    auto now = columns_on(c, g.table);
    for (auto& u : g.rows)
      if (!contains(now, u.column)) c.exec(u.sql);
  });
}

// The presence of an index with this name is the sole sign that the merge in unique_versions has
// been done. Under another name the merge would run once more and a second index would be built.
constexpr const char* kUniqueVersions = "idx_publish_versions_version";

// One row, and so a true step(), means the index exists.
bool has_index(Connection& c, const char* name) {
  auto st = c.prepare("SELECT 1 AS v FROM sqlite_master WHERE type = 'index' AND name = ?");
  st.bind(1, name);
  return st.step();
}

// One row per profile and version, under a unique index. A file of an
// earlier build may hold a version recorded twice (two publishes at once):
// its rows are merged into the one written last, the row of the publish
// whose archive took the name last. Made inside a write transaction, so two
// processes opening the file at once both succeed.
void unique_versions(Connection& c) {
  // The usual case for a file opened before: no transaction is started.
  if (has_index(c, kUniqueVersions)) return;
  c.immediate([&] {
    if (has_index(c, kUniqueVersions)) return;
    // The duplicates must go before the index is made, as CREATE UNIQUE INDEX fails on them. With
    // rowids 3 and 7 holding the same profile and version and 9 another, the subquery yields 7 and
    // 9, so row 3 is deleted.
    c.exec(
        "DELETE FROM publish_versions WHERE rowid NOT IN "
        "(SELECT max(rowid) FROM publish_versions GROUP BY profile_id, version)");
    // Both columns are NOT NULL, so no row escapes the index through a NULL, which SQLite treats
    // as distinct from other NULLs.
    c.exec(std::string("CREATE UNIQUE INDEX IF NOT EXISTS ") + kUniqueVersions +
           " ON publish_versions(profile_id, version)");
  });
}

// ASCII digits only, whatever the locale. Empty text is refused, so the parsers below need not
// treat it separately.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The 17 columns shared by the reads and the upsert. Their order fixes the bind numbers in
// upsert_canvas, so a column added here needs a placeholder, a bind and an update clause there;
// canvas_from_row reads by name and does not depend on the order.
constexpr const char* kCanvasCols =
    "id,name,mode,width,height,coord_mode,layout,ord,level_type,game_mode,game_params,"
    "next_level_id,on_win_level_id,on_lose_level_id,next_ext,on_win_ext,on_lose_ext";

}  // namespace

// ---- Opening and maintenance ----

PoolPtr open(const std::filesystem::path& path) {
  // The order matters: the tables must exist before columns can be added to them, and before the
  // unique index is built. The inner block ends the lease, so the connection is back with the pool
  // when the caller gets it.
  auto pool = Pool::create(path);
  {
    auto c = pool->acquire();
    // On an existing file this adds missing tables and indexes, but never a column to a table
    // already there; that is left to the upgrade list.
    c->exec(kSchema);
    for (auto& g : upgrade_list()) upgrade_group(*c, g);
    unique_versions(*c);
  }
  return pool;
}

// Empty when the file has no such table.
std::vector<std::string> table_columns(Pool& pool, const std::string& table) {
  auto c = pool.acquire();
  return columns_on(*c, table);
}

std::int64_t user_version(Pool& pool) {
  auto c = pool.acquire();
  auto st = c->prepare("PRAGMA user_version");
  if (!st.step()) return 0;
  return st.req_int("user_version");
}

// SQLite keeps this number as a signed 32-bit field in the file header, so callers have to stay
// within that range.
void set_user_version(Pool& pool, std::int64_t value) {
  auto c = pool.acquire();
  // A pragma takes no bound parameter; the value is an integer printed here.
  c->exec("PRAGMA user_version = " + std::to_string(value));
}

// Has the same layout as the created_at and updated_at defaults, but in local time where those are
// UTC, so the two cannot be compared directly. A SELECT without a table gives exactly one row,
// which is why the result of step() is not looked at.
std::string now_local(Pool& pool) {
  auto c = pool.acquire();
  auto st = c->prepare("SELECT datetime('now','localtime') AS now");
  st.step();
  return st.req_text("now");
}

void transaction(Pool& pool, const std::function<void()>& body) { pool.transaction(body); }

// The empty `commit` means a plain COMMIT.
void transaction(Pool& pool, const std::function<void()>& body, std::uint32_t cache_mib) {
  transaction(pool, body, cache_mib, {});
}

void transaction(Pool& pool, const std::function<void()>& body, std::uint32_t cache_mib,
                 const std::function<void(const std::function<void()>&)>& commit) {
  // Zero leaves the cache size as it is.
  if (cache_mib == 0) {
    pool.transaction(body, commit);
    return;
  }
  pool.transaction(
      [&] {
        // The cache size belongs to one connection, so it has to be set on the one that `body`
        // will also get from acquire() on this thread.
        auto c = pool.acquire();  // the transaction's own connection
        RestoreCacheSize restore{*c, c->cache_size()};
        // A negative size counts KiB; pages beyond the limit are let go when it
        // is set back.
        c->exec("PRAGMA cache_size = " + std::to_string(-std::int64_t{cache_mib} * 1024));
        body();
      },
      commit);
}

// What the progress handler needs while it is installed. It lives on the heap because SQLite keeps
// its bare address.
struct StopStatements::Held {
  Pool::Lease lease;
  std::function<bool()> stop;
};

// Inside a transaction on this thread the lease is the transaction's connection, so the store
// calls made there can be stopped. Outside one it is a connection kept out of the pool, which
// other store calls do not get.
StopStatements::StopStatements(Pool& pool, std::function<bool()> stop)
    : held_(new Held{pool.acquire(), std::move(stop)}) {
  // SQLite calls this about every 256 virtual machine instructions, on the thread running the
  // statement; a result other than 0 ends that statement with SQLITE_INTERRUPT. So `stop` should
  // be quick, must not use this connection and must not throw through SQLite's C code. A
  // connection has one such handler, and setting another replaces it.
  sqlite3_progress_handler(
      held_->lease->raw(), 256, [](void* h) { return static_cast<Held*>(h)->stop() ? 1 : 0; }, held_.get());
}

// The handler is removed before the members go; otherwise the connection would return to the pool
// still pointing at a destroyed Held.
StopStatements::~StopStatements() { sqlite3_progress_handler(held_->lease->raw(), 0, nullptr, nullptr); }

// Shared by the owner and the watcher thread: `mu` guards `done`, and `cv` wakes the watcher early
// when `done` is set.
struct InterruptWhenAsked::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watcher;
};

// The thread keeps a reference to the caller's `stop` and the bare `db`, so both must outlive this
// object. `stop` is called on the watcher thread, not the one running the statement.
InterruptWhenAsked::InterruptWhenAsked(sqlite3* db, const std::function<bool()>& stop) {
  // Without a stop function no thread is started, and the destructor finds no state to end.
  if (!stop) return;
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.watcher = std::thread([&s, db, &stop] {
    std::unique_lock lk(s.mu);
    // wait_for returns the value of `done`: false after 20 ms, which leads to another question,
    // and true once the owner has finished, which ends the thread. A stop is therefore noticed
    // within about 20 ms plus the time `stop` itself takes.
    while (!s.cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return s.done; })) {
      // `stop` is unknown code and may be slow, so it runs without the lock; `done` may change
      // meanwhile and is tested again below.
      lk.unlock();
      const bool asked = stop();
      lk.lock();
      // Only while the statement may still run: once it is over nothing is
      // interrupted (a connection with no statement running forgets it).
      if (asked && !s.done) {
        // Called with the lock held, so the destructor cannot get past setting `done`, and its
        // owner cannot go on to close `db`, until this returns. One interrupt is enough, and the
        // thread ends.
        sqlite3_interrupt(db);
        return;
      }
    }
  });
}

InterruptWhenAsked::~InterruptWhenAsked() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    // Set under the lock, so the change cannot fall between the watcher's test of `done` and its
    // wait, where the wake-up would be lost.
    state_->done = true;
  }
  state_->cv.notify_all();
  // Waits for a `stop` call still under way, as the watcher uses the state, `stop` and `db` until
  // it ends.
  state_->watcher.join();
}

void wal_checkpoint(Pool& pool) { query::run(pool, "PRAGMA wal_checkpoint(TRUNCATE)", {}); }

void vacuum_into(Pool& pool, const std::filesystem::path& target) { vacuum_into(pool, target, {}); }

void vacuum_into(Pool& pool, const std::filesystem::path& target, const std::function<bool()>& stop,
                 const std::function<void()>& checking) {
  if (target.has_parent_path()) {
    // Taking the error code keeps a failure here from throwing; the copy is attempted either way.
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
  }
  auto c = pool.acquire();
  // Written from one read of the source, a few pages a step, a stop asked
  // between steps (however large one row is); read back whole before it
  // counts, a stop asked within that check too.
  copy_pages(c->raw(), pool.path(), target, stop);
  // Tells the caller that copying is over and the check begins; not reached when the copy throws.
  if (checking) checking();
  check_copy(target, stop);
}

// ---- Meta values ----

std::optional<std::string> meta_on(Connection& c, const std::string& key) {
  // Works on a given connection so that bump_revision can read within its own transaction. A
  // missing key gives nullopt, while a payload that is not readable text throws.
  auto st = c.reuse("SELECT payload FROM project_meta WHERE id = ?");
  st->bind(1, key);
  if (!st->step()) return std::nullopt;
  return st->req_text("payload");
}

// Inserts or overwrites in one statement, so there is no gap between looking for the key and
// writing it.
void set_meta_on(Connection& c, const std::string& key, const std::string& value) {
  auto st = c.reuse(
      "INSERT INTO project_meta(id,payload) VALUES(?,?) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now')");
  st->bind(1, key).bind(2, value);
  st->run();
}

std::optional<std::string> get_meta(Pool& pool, const std::string& key) {
  auto c = pool.acquire();
  return meta_on(*c, key);
}

void set_meta(Pool& pool, const std::string& key, const std::string& value) {
  auto c = pool.acquire();
  set_meta_on(*c, key, value);
}

// Accepts surrounding white space and one leading plus sign. Anything else that is not a number in
// range counts as 0, the same as no revision: "+12" gives 12, while "-3", "1 2" and "" give 0.
std::uint64_t parse_revision(std::string_view s) {
  s = text::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. With v at
    // 1844674407370955161 a next digit 5 passes and gives UINT64_MAX; for 6 the limit drops to
    // 1844674407370955160 and the result is 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Follows the rules of parse_revision, but signed: "-5" gives -5, and text that is no number or
// out of range gives 0.
std::int64_t parse_heartbeat(std::string_view s) {
  s = text::trim(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return 0;
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t v = 0;
  for (char ch : s) {
    std::int64_t d = ch - '0';
    // Division rounds towards zero. With v at -922337203685477580 a next digit 8 passes and
    // reaches INT64_MIN; for 9 the limit is -922337203685477579, so v lies below it and the result
    // is 0.
    if (v < (INT64_MIN + d) / 10) return 0;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign has no positive int64 form, and negating INT64_MIN
    // would be undefined.
    if (v == INT64_MIN) return 0;
    return -v;
  }
  return v;
}

// 0 stands for a file without a revision; the first bump makes it 1.
std::uint64_t revision(Pool& pool) {
  auto v = get_meta(pool, "revision");
  return v ? parse_revision(*v) : 0;
}

// Returns the new number. Within a transaction the caller already has open, this is only a
// savepoint, so the number holds only once the outer transaction commits.
std::uint64_t bump_revision(Pool& pool, const std::string& writer) {
  auto c = pool.acquire();
  std::uint64_t next = 0;
  // One write transaction: concurrent writers (also other processes) queue
  // behind it, so no increment is lost and no reader sees half of it.
  c->immediate([&] {
    // Read after the write lock is held: two writers reading before it could both see 5 and both
    // store 6.
    auto v = meta_on(*c, "revision");
    next = (v ? parse_revision(*v) : 0) + 1;
    set_meta_on(*c, "revision", std::to_string(next));
    // Stored in the same transaction, so the writer's name belongs to the revision beside it.
    set_meta_on(*c, "last_writer", writer);
  });
  return next;
}

// The stage is a single row under the fixed id 'main'; nullopt until save_stage has written it.
std::optional<std::string> load_stage(Pool& pool) {
  return query::first(pool, "SELECT payload FROM project_stage WHERE id='main'", {},
                      [](const Statement& r) { return r.req_text("payload"); });
}

// Replaces the whole payload and leaves the revision alone; a caller who wants the change counted
// calls bump_revision.
void save_stage(Pool& pool, const std::string& payload) {
  auto c = pool.acquire();
  auto st = c->reuse(
      "INSERT INTO project_stage(id,payload) VALUES('main',?) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now')");
  st->bind(1, payload);
  st->run();
}

// ---- Levels ----

Canvas new_canvas(std::string id, std::string name, std::string mode, std::uint32_t width,
                  std::uint32_t height, std::string coord_mode) {
  // Nothing is written to the database. The fields not set here, such as ord and the links to
  // other levels, keep the initial values of Canvas.
  Canvas c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.mode = std::move(mode);
  c.width = width;
  c.height = height;
  c.coord_mode = std::move(coord_mode);
  return c;
}

// Reads leniently: a NULL or a value of the wrong type becomes the default instead of an error, so
// one odd row does not make list_canvases fail. A width stored as text, for example, reads as 16.
Canvas canvas_from_row(const Statement& r) {
  Canvas c;  // decoding defaults
  c.id = r.text("id").value_or("");
  c.name = r.text("name").value_or("");
  c.mode = r.text("mode").value_or("grid");
  c.width = static_cast<std::uint32_t>(r.integer("width").value_or(16));
  c.height = static_cast<std::uint32_t>(r.integer("height").value_or(32));
  c.coord_mode = r.text("coord_mode").value_or("DIRECT");
  c.layout = r.text("layout").value_or("row-major");
  // Keeps the low 32 bits and reads them as signed: -1 stays -1, and 4294967297 becomes 1.
  c.ord = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.integer("ord").value_or(0)));
  c.level_type = r.text("level_type").value_or("NORMAL");
  // From here on absent is a meaningful value, so no default is filled in.
  c.game_mode = r.text("game_mode");
  c.game_params = r.text("game_params");
  c.next_level_id = r.text("next_level_id");
  c.on_win_level_id = r.text("on_win_level_id");
  c.on_lose_level_id = r.text("on_lose_level_id");
  c.next_ext = r.text("next_ext");
  c.on_win_ext = r.text("on_win_ext");
  c.on_lose_ext = r.text("on_lose_ext");
  return c;
}

// Levels with equal ord, such as several left at the default 0, come in order of name.
std::vector<Canvas> list_canvases(Pool& pool) {
  return query::collect(pool, std::string("SELECT ") + kCanvasCols + " FROM canvases ORDER BY ord, name", {},
                        canvas_from_row);
}

std::optional<Canvas> get_canvas(Pool& pool, const std::string& id) {
  return query::first(pool, std::string("SELECT ") + kCanvasCols + " FROM canvases WHERE id=?", {id},
                      canvas_from_row);
}

// Updates an existing row in place. created_at is not among the columns, so it keeps its first
// value, which INSERT OR REPLACE would reset.
void upsert_canvas(Pool& pool, const Canvas& v) {
  auto c = pool.acquire();
  auto st = c->reuse(std::string("INSERT INTO canvases (") + kCanvasCols +
                     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                     "ON CONFLICT(id) DO UPDATE SET "
                     "name=excluded.name, mode=excluded.mode, width=excluded.width, "
                     "height=excluded.height, coord_mode=excluded.coord_mode, "
                     "layout=excluded.layout, "
                     "ord=excluded.ord, level_type=excluded.level_type, "
                     "game_mode=excluded.game_mode, game_params=excluded.game_params, "
                     "next_level_id=excluded.next_level_id, "
                     "on_win_level_id=excluded.on_win_level_id, "
                     "on_lose_level_id=excluded.on_lose_level_id, "
                     "next_ext=excluded.next_ext, "
                     "on_win_ext=excluded.on_win_ext, "
                     "on_lose_ext=excluded.on_lose_ext, "
                     "updated_at=datetime('now')");
  // The numbers follow the order of kCanvasCols.
  st->bind(1, v.id).bind(2, v.name).bind(3, v.mode);
  st->bind(4, static_cast<std::int64_t>(v.width)).bind(5, static_cast<std::int64_t>(v.height));
  // The column is named in the INSERT, so the schema's default cannot step in for an empty layout;
  // the same value is supplied here.
  st->bind(6, v.coord_mode).bind(7, v.layout.empty() ? std::string("row-major") : v.layout);
  st->bind(8, static_cast<std::int64_t>(v.ord)).bind(9, v.level_type);
  // These columns may be NULL, and the update clause copies them too, so a field left absent does
  // not keep what the row held before.
  st->bind(10, v.game_mode).bind(11, v.game_params).bind(12, v.next_level_id);
  st->bind(13, v.on_win_level_id).bind(14, v.on_lose_level_id).bind(15, v.next_ext);
  st->bind(16, v.on_win_ext).bind(17, v.on_lose_ext);
  st->run();
}

// An unknown id changes no row and is not reported.
void set_canvas_ord(Pool& pool, const std::string& id, std::int64_t ord) {
  auto c = pool.acquire();
  auto st = c->reuse("UPDATE canvases SET ord = ?, updated_at = datetime('now') WHERE id = ?");
  st->bind(1, ord).bind(2, id);
  st->run();
}

namespace {

// canvas_frames and instances refer to canvases(id) and foreign keys are enforced, so the level's
// own row has to go last. These are three separate statements: the caller provides the transaction
// that makes them one step, and deals with the rows in object_levels.
void delete_canvas_rows(Connection& c, const std::string& id) {
  for (const char* sql : {"DELETE FROM canvas_frames WHERE canvas_id = ?", "DELETE FROM instances WHERE canvas_id = ?",
                          "DELETE FROM canvases WHERE id = ?"}) {
    auto st = c.reuse(sql);
    st->bind(1, id);
    st->run();
  }
}

}  // namespace

std::vector<ObjectLink> delete_canvas(Pool& pool, const std::string& id) {
  auto c = pool.acquire();
  // One transaction: a failure leaves the level, its objects, its frame
  // model and its links as they were.
  std::vector<ObjectLink> shown;
  c->immediate([&] {
    shown = remove_level_links_on(*c, id);
    delete_canvas_rows(*c, id);
  });
  return shown;
}

// Joins the transaction already open on this thread, or makes its own through delete_canvas.
std::vector<ObjectLink> delete_canvas_within(Pool& pool, const std::string& id) {
  {
    // The block gives this lease back before delete_canvas takes one; holding both could leave the
    // call waiting for itself when the pool is at its limit.
    auto c = pool.acquire();
    // No savepoint is made here, so after a failure partway the caller has to let the whole
    // transaction roll back.
    if (c->in_transaction()) {
      std::vector<ObjectLink> shown = remove_level_links_on(*c, id);
      delete_canvas_rows(*c, id);
      return shown;
    }
  }
  return delete_canvas(pool, id);
}

// Deletes the level's row as well as its instances and frame model, but unlike
// delete_canvas_within leaves its object_levels links in place.
void clear_canvas_within(Pool& pool, const std::string& id) {
  auto c = pool.acquire();
  if (!c->in_transaction()) {
    // With no transaction open, the three deletes get one of their own.
    c->immediate([&] { delete_canvas_rows(*c, id); });
    return;
  }
  delete_canvas_rows(*c, id);
}

}  // namespace tavik::store
