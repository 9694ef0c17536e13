// A consistent copy of a database file as it stands, taken without opening
// it through the store (no schema, no upgrades, no connection settings).
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"

#include <sqlite3.h>

#include <optional>
#include <system_error>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace tavik::store {

void backup_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Read only and never through a link: at the source and, since the copy
  // is attached with the connection's own flags, at the target too.
  const std::filesystem::path to = resolved_folder(target);
  const std::string to_name = to.filename().string();
  // The target's folder, held while the copy is made when nothing stands at
  // the target yet: a copy this call began is removed there by its name;
  // something already at the target is never the copy's to remove.
  std::optional<fsx::Dir> folder;
  {
    fsx::Dir dir = fsx::open_root(to.parent_path());
    if (fsx::kind_at(dir, to_name) == fsx::Kind::none) folder = std::move(dir);
  }
  bool writing = false;
  sqlite3* db = open_database(source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  auto fail = [&](int code) {
    Error e = database_error(db, code, writing ? to : source);
    sqlite3_close_v2(db);
    if (writing && folder) {
      try {
        fsx::remove_at(*folder, to_name);
      } catch (const Error&) {
      }
    }
    throw e;
  };
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  // The path's own bytes: SQLite hands them to the file system unchanged.
  std::string t = to.string();
  sqlite3_bind_text(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  writing = true;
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
  sqlite3* db = open_database(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  auto fail = [&](int code) {
    Error e = database_error(db, code, copy);
    sqlite3_close_v2(db);
    throw e;
  };
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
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
