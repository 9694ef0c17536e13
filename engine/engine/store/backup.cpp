// A consistent copy of a database file as it stands, taken without opening
// it through the store (no schema, no upgrades, no connection settings).
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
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

namespace {

// The identity and state of a file: what changes when it is written.
struct FileState {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileState& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileState state_at(int dirfd, const std::string& name) {
  struct stat st {};
  FileState f;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return f;
  f.present = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  return f;
}

// Copies the regular file `name` of `dirfd` (never through a link) to the
// new file `to`; a missing source copies nothing. Throws Error.
void copy_bytes(int dirfd, const std::string& name, const std::filesystem::path& to) {
  const int in = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return;
    throw Error(fmt::format("读不到 {}：{}", name, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    throw Error(fmt::format("{} 不是普通文件", name));
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    throw Error(fmt::format("写不出 {}：{}", to.string(), std::strerror(e)));
  }
  const int e = fsx::pump(in, out);
  ::close(in);
  if (::close(out) != 0 && e == 0) throw Error(fmt::format("写不出 {}：{}", to.string(), std::strerror(errno)));
  if (e != 0) throw Error(fmt::format("复制 {} 失败：{}", name, std::strerror(e)));
}

}  // namespace

void copy_as_it_stands(const fsx::Dir& folder, const std::string& name, const std::filesystem::path& target) {
  const std::string wal = name + "-wal", shm = name + "-shm";
  const std::filesystem::path target_wal = target.string() + "-wal";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Open elsewhere: SQLite's own reading, under its locks.
    if (state_at(folder.fd(), shm).present) break;
    const FileState db_before = state_at(folder.fd(), name), wal_before = state_at(folder.fd(), wal);
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::remove(target_wal, ec);
    copy_bytes(folder.fd(), name, target);
    if (wal_before.present) copy_bytes(folder.fd(), wal, target_wal);
    // Nothing wrote the files meanwhile (a writer opens the shared-memory
    // file first, and changes the size or time of what it writes).
    if (!state_at(folder.fd(), shm).present && state_at(folder.fd(), name) == db_before &&
        state_at(folder.fd(), wal) == wal_before)
      return;
  }
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::remove(target_wal, ec);
  backup_file(folder.path() / name, target);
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
