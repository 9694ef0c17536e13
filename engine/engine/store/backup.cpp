// A consistent copy of a database file as it stands, taken without opening
// it through the store (no schema, no upgrades, no connection settings).
#include "engine/engine/store/store.hpp"

#include <sqlite3.h>

#include <system_error>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tavik::store {

void backup_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int code) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close_v2(db);
    std::error_code ec;
    std::filesystem::remove(target, ec);
    throw e;
  };
  if (rc != SQLITE_OK) fail(rc);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // The path's own bytes: SQLite hands them to the file system unchanged.
  std::string t = target.string();
  sqlite3_bind_text(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) fail(rc);
  sqlite3_close_v2(db);
}

}  // namespace tavik::store

namespace tavik::store {

namespace {

// Runs one statement on the file as it is, with `owner` bound when given.
void run_on_copy(const std::filesystem::path& copy, const char* sql, const std::string* owner) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int code) {
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    sqlite3_close_v2(db);
    throw e;
  };
  if (rc != SQLITE_OK) fail(rc);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  if (owner) sqlite3_bind_text(st, 1, owner->data(), static_cast<int>(owner->size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) fail(rc);
  sqlite3_close_v2(db);
}

}  // namespace

void release_lock_in_copy(const std::filesystem::path& copy, const std::string& owner) {
  // One statement: the three lock rows are emptied only while `owner` holds
  // the lock in the copy.
  run_on_copy(copy,
              "UPDATE project_meta SET payload = '' WHERE id IN ('editor_lock', 'lock_owner', "
              "'lock_heartbeat') AND (SELECT payload FROM project_meta WHERE id = 'editor_lock') = ?",
              &owner);
}

void clear_lock_in_copy(const std::filesystem::path& copy) {
  run_on_copy(copy, "UPDATE project_meta SET payload = '' WHERE id IN ('editor_lock', 'lock_owner', 'lock_heartbeat')",
              nullptr);
}

}  // namespace tavik::store
