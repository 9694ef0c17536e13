// The edit lock's rules: reading it, taking, touching and releasing it.
#include "engine/engine/store/lock.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "common/error.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/engine/store/internal.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

#include <sqlite3.h>

namespace tavik::store {

namespace {

// A lock counts as held only when its owner text has something in it: a missing row, the empty
// text that clear_lock_on leaves and a text that trims to nothing all mean nobody. A real owner is
// returned untrimmed, so callers compare the exact stored text.
std::optional<std::string> owner_of(const std::optional<std::string>& stored) {
  if (!stored || text::trim(*stored).empty()) return std::nullopt;
  return stored;
}

// A token no other take has: a count of this process's takes and a random
// number.
std::string new_token() {
  static std::atomic<std::uint64_t> count{0};
  // Each thread seeds and keeps its own generator, as one engine may not be drawn from by two
  // threads at once; the count beside it is atomic because the whole process shares it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The longest token is 16 hex digits, a dash, 16 more and the final zero: 34 bytes, so 48 never
  // cuts it.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llx-%016llx", static_cast<unsigned long long>(count.fetch_add(1) + 1),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::optional<std::string> editor_lock(Pool& pool) { return owner_of(get_meta(pool, "editor_lock")); }

LockState lock_state_from(const std::optional<std::string>& owner_text,
                          const std::optional<std::string>& heartbeat_text, std::uint64_t now) {
  LockState s;
  s.owner = owner_of(owner_text);
  s.heartbeat = heartbeat_text ? parse_heartbeat(*heartbeat_text) : 0;
  if (s.heartbeat <= 0) {
    // Without a usable heartbeat the age is the largest there is, so an owner whose heartbeat is
    // missing reads as stale and can be replaced.
    s.age_secs = INT64_MAX;
  } else {
    // now fits in i64 for any real clock; compare without overflow.
    std::int64_t n = now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
    // A heartbeat ahead of this clock counts as age 0 and so as live: at now 1000, a heartbeat of
    // 1200 does not give -200.
    s.age_secs = n > s.heartbeat ? n - s.heartbeat : 0;
  }
  // Exactly 300 s is still live: with a heartbeat of 1000 the lock is live at 1300 and stale at
  // 1301. A lock without an owner is never stale.
  s.stale = s.owner.has_value() && s.age_secs > 300;
  return s;
}

namespace {

// The lock's owner and heartbeat, read in one statement: a take or release
// between two reads cannot pair one owner with another's heartbeat.
LockState lock_state_on(Connection& c) {
  auto st = c.reuse(
      "SELECT (SELECT payload FROM project_meta WHERE id = 'editor_lock') AS owner, "
      "(SELECT payload FROM project_meta WHERE id = 'lock_heartbeat') AS heartbeat");
  std::optional<std::string> owner, heartbeat;
  if (st->step()) {
    owner = st->opt_text("owner");
    heartbeat = st->opt_text("heartbeat");
  }
  return lock_state_from(owner, heartbeat, lib::unix_now());
}

// Writes empty texts and keeps the rows; owner_of reads them as nobody. Callers run it inside
// their transaction, so the four values change together.
void clear_lock_on(Connection& c) {
  set_meta_on(c, "editor_lock", "");
  set_meta_on(c, "lock_owner", "");
  set_meta_on(c, "lock_heartbeat", "");
  set_meta_on(c, "lock_token", "");
}

}  // namespace

LockState lock_state(Pool& pool) {
  auto c = pool.acquire();
  return lock_state_on(*c);
}

std::optional<LockState> lock_state_while_open(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link at the index file's name, a missing file and a
  // failed look all end here, before SQLite is asked to open anything.
  if (std::filesystem::symlink_status(path.string() + "-shm", ec).type() != std::filesystem::file_type::regular)
    return std::nullopt;
  sqlite3* db = nullptr;
  try {
    db = open_database(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Waits up to a second for a busy database before the read gives up and the answer is nullopt.
  sqlite3_busy_timeout(db, 1000);
  std::optional<LockState> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT (SELECT payload FROM project_meta WHERE id = 'editor_lock'), "
                         "(SELECT payload FROM project_meta WHERE id = 'lock_heartbeat')",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    // The text is copied because SQLite's pointer dies with the statement. It is asked for before
    // its byte count, so the count is that of the text form; a NULL, from a missing row, becomes
    // nullopt.
    auto text = [&](int i) -> std::optional<std::string> {
      const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      if (!v) return std::nullopt;
      return std::string(v, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    };
    out = lock_state_from(text(0), text(1), lib::unix_now());
  }
  // When the prepare failed `st` is still null, which sqlite3_finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

std::optional<LockState> take_editor_lock(Pool& pool, const std::string& owner,
                                          const std::optional<std::string>& replacing, std::string* token) {
  const std::string mine = new_token();
  auto c = pool.acquire();
  std::optional<LockState> kept;
  // The write lock is taken before the state is read, so no other process can take the lock
  // between this check and the writes below.
  c->immediate([&] {
    // A live lock of another owner is not overwritten, unless it is the one
    // the caller decided to replace and that one still holds it.
    LockState st = lock_state_on(*c);
    // `live` may refer to the owner inside `st`, so `st` is moved away only after the last
    // comparison.
    const auto& live = live_lock_owner(st);
    // With A holding a live lock and B asking: no `replacing` keeps A, `replacing` A lets B in,
    // and `replacing` C keeps A, since the holder is no longer the one the caller decided on.
    if (live && *live != owner && (!replacing || *live != *replacing)) {
      kept = std::move(st);
      return;
    }
    set_meta_on(*c, "editor_lock", owner);
    set_meta_on(*c, "lock_owner", owner);
    set_meta_on(*c, "lock_heartbeat", std::to_string(static_cast<std::int64_t>(lib::unix_now())));
    set_meta_on(*c, "lock_token", mine);
  });
  // Set only after the transaction has ended, so a take that throws or is refused leaves the
  // caller's token as it was.
  if (!kept && token) *token = mine;
  return kept;
}

bool release_editor_lock(Pool& pool, const std::string& owner, const std::optional<std::string>& token) {
  auto c = pool.acquire();
  bool released = false;
  c->immediate([&] {
    const auto cur = owner_of(meta_on(*c, "editor_lock"));
    if (!cur || *cur != owner) return;
    // A missing token row reads as empty, which matches the empty token that editor_lock_token
    // gives for such a lock.
    if (token && meta_on(*c, "lock_token").value_or("") != *token) return;
    clear_lock_on(*c);
    released = true;
  });
  return released;
}

std::optional<std::string> editor_lock_token(Pool& pool, const std::string& owner) {
  auto c = pool.acquire();
  // Read in one statement: a take between two reads cannot pair one
  // owner with another take's token.
  auto st = c->reuse(
      "SELECT (SELECT payload FROM project_meta WHERE id = 'editor_lock') AS owner, "
      "(SELECT payload FROM project_meta WHERE id = 'lock_token') AS token");
  if (!st->step()) return std::nullopt;
  const auto cur = owner_of(st->opt_text("owner"));
  if (!cur || *cur != owner) return std::nullopt;
  return st->opt_text("token").value_or("");
}

void set_editor_lock(Pool& pool, const std::string& owner, bool on) {
  if (on) {
    if (const auto kept = take_editor_lock(pool, owner))
      throw Error("写权已被 " + kept->owner.value_or("") + " 持有，无法加锁");
    return;
  }
  auto c = pool.acquire();
  c->immediate([&] { clear_lock_on(*c); });
}

// Renews the heartbeat only while `owner` is still the stored one; false tells the holder that it
// has lost the lock. Age is not looked at, so a stale lock nobody took becomes live again, and the
// token stays the same.
bool touch_editor_lock(Pool& pool, const std::string& owner) {
  auto c = pool.acquire();
  bool wrote = false;
  c->immediate([&] {
    auto cur = owner_of(meta_on(*c, "editor_lock"));
    if (!cur || *cur != owner) return;
    set_meta_on(*c, "lock_heartbeat", std::to_string(static_cast<std::int64_t>(lib::unix_now())));
    wrote = true;
  });
  return wrote;
}

// The answer is a reference into `state`, or to a static empty value when the lock is stale, so it
// must not be used after `state` is gone.
const std::optional<std::string>& live_lock_owner(const LockState& state) {
  static const std::optional<std::string> none;
  return state.stale ? none : state.owner;
}

}  // namespace tavik::store
