// A consistent copy of a database file as it stands, taken without opening
// it through the store (no schema, no upgrades, no connection settings).
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/kept_copy.hpp"
#include "engine/engine/store/sql.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>
#include <optional>
#include <system_error>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/fd.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/internal.hpp"

namespace tavik::store {

namespace {

StepHook& copy_hook() {
  static StepHook hook;
  return hook;
}

}  // namespace

void set_copy_step_hook(std::function<void(std::string_view file)> hook) { copy_hook().set(std::move(hook)); }

Error named_damage(const std::filesystem::path& source, const Error& e) {
  if (!damaged(source)) return e;
  return Error(fmt::format("工程库已损坏：{}（{}）", text::to_valid_utf8_lossy(source.native()), e.message()));
}

Error named_damage(const fsx::Dir& folder, const std::string& name, const Error& e) {
  bool bad = false;
  {
    HeldFolderFiles held(folder.fd(), name, folder.path());
    bad = damaged(held.file(name));
  }
  if (!bad) return e;
  return Error(fmt::format("工程库已损坏：{}（{}）", text::to_valid_utf8_lossy((folder.path() / name).native()),
                           e.message()));
}

namespace {

// The pages a step of a copy takes (half a megabyte of the usual 4 KiB
// pages): a stop is asked between steps, so however large one row is (a
// level's frames), a stop ends the copy within a few steps.
constexpr int kPagesPerStep = 128;
// How long a step that meets a busy database is tried again.
constexpr int kBusyTries = 500;
constexpr auto kBusyPause = std::chrono::milliseconds(10);

// Refuses a copy into `to` (a path as SQLite is given it) where anything
// but an empty file stands: it is never written over.
void refuse_taken_target(const std::filesystem::path& to) {
  const fsx::Fd there(open_as_sqlite_does(to, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Nothing there; or a link, which the open of the copy refuses by name.
  if (there.get() < 0) return;
  struct stat st {};
  if (::fstat(there.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return;
  throw Error(fmt::format("{} 已经有东西了，没有写到它上面（output file already exists）",
                          text::to_valid_utf8_lossy(to.native())));
}

}  // namespace

void copy_pages(sqlite3* src, const std::filesystem::path& source, const std::filesystem::path& to,
                const std::function<bool()>& stop) {
  refuse_taken_target(to);
  int rc = sqlite3_exec(src, "BEGIN", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(src, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  struct EndRead {
    sqlite3* db;
    ~EndRead() {
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } end_read{src};
  if (rc != SQLITE_OK) throw database_error(src, rc, source);
  sqlite3* dst = open_database(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  auto fail = [&](int code) {
    Error e = database_error(dst, code, to);
    sqlite3_close_v2(dst);
    throw e;
  };
  sqlite3_busy_timeout(dst, 5000);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail(sqlite3_errcode(dst));
  bool stopped = false;
  for (int busy = 0;;) {
    rc = sqlite3_backup_step(b, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (++busy >= kBusyTries) break;
      std::this_thread::sleep_for(kBusyPause);
    } else if (rc != SQLITE_OK) {
      break;
    }
    copy_hook().reach("copy-pages");
    if (stop && stop()) {
      stopped = true;
      break;
    }
  }
  const int finished = sqlite3_backup_finish(b);
  if (stopped) {
    sqlite3_close_v2(dst);
    throw database_error(nullptr, SQLITE_INTERRUPT, to);
  }
  if (rc != SQLITE_DONE) fail(finished != SQLITE_OK ? finished : rc);
  // A rollback journal of its own, as a copy of any database has.
  rc = sqlite3_exec(dst, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  rc = sqlite3_close(dst);
  if (rc != SQLITE_OK) fail(rc);
}

namespace {

// backup_file from the database `from_name` of the folder `from` into the
// file `to_name` of the folder `to`, both held: every file of the source
// and of the copy is reached from its folder (HeldFolderFiles).
void backup_into(const fsx::Dir& from, const std::string& from_name, const fsx::Dir& to, const std::string& to_name,
                 const std::function<bool()>& stop) {
  struct stat a {}, b {};
  if (from_name == to_name && ::fstat(from.fd(), &a) == 0 && ::fstat(to.fd(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    throw Error(fmt::format("备份不能和工程库同名：{}", to_name));
  // The paths as SQLite is given them, the folders above them resolved (a
  // link there would refuse them); SQLite takes each folder for the one
  // held.
  HeldFolderFiles source_hold(from.fd(), from_name, from.path());
  const std::filesystem::path source = source_hold.file(from_name);
  HeldFolderFiles copy_hold(to.fd(), to_name, to.path());
  const std::filesystem::path target = copy_hold.file(to_name);
  // What this call began is removed on failure, by its name in the folder
  // held: the copy and the journal SQLite keeps beside it while it writes.
  // What stood there already is never the copy's to remove.
  std::vector<std::string> began;
  for (const std::string& n : {to_name, to_name + "-journal", to_name + "-wal", to_name + "-shm"})
    if (fsx::kind_at(to, n) == fsx::Kind::none) began.push_back(n);
  auto remove_begun = [&] {
    for (const auto& n : began) {
      try {
        if (fsx::kind_at(to, n) != fsx::Kind::none) fsx::remove_at(to, n);
      } catch (const Error&) {
      }
    }
  };
  // Read only and never through a link.
  sqlite3* db = open_database(source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db, 5000);
  try {
    copy_pages(db, source, target, stop);
  } catch (const Error&) {
    sqlite3_close_v2(db);
    remove_begun();
    throw;
  }
  sqlite3_close_v2(db);
  // Read back whole before it counts.
  try {
    check_copy(target, stop);
  } catch (const Error&) {
    remove_begun();
    throw;
  }
}

}  // namespace

void backup_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::function<bool()>& stop) {
  const std::filesystem::path to = resolved_folder(target);
  backup_into(fsx::open_root(source.has_parent_path() ? source.parent_path() : "."), source.filename().string(),
              fsx::open_root(to.has_parent_path() ? to.parent_path() : "."), to.filename().string(), stop);
}

void backup_file(const fsx::Dir& from, const std::string& from_name, const fsx::Dir& to, const std::string& to_name,
                 const std::function<bool()>& stop) {
  backup_into(from, from_name, to, to_name, stop);
}

namespace {

// Opens the regular file `name` of `dir` for reading, never through a link
// and never blocking on a FIFO: its descriptor, or -1 when nothing is there.
int open_in(const fsx::Dir& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    throw Error(fmt::format("读不到 {}：{}", name, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(fmt::format("{} 不是普通文件", name));
  }
  return fd;
}

// The journal open as `fd` is a hot one that names another file: the
// journal of a transaction over several databases, whose end holds that
// file's name followed by the journal's magic number. Rolling it back
// would read that file and remove it.
bool names_another_file(int fd) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return false;
  unsigned char head[8] = {}, tail[8] = {};
  if (::pread(fd, head, sizeof head, 0) != 8 || ::pread(fd, tail, sizeof tail, st.st_size - 8) != 8) return false;
  // Only a journal whose header is whole is rolled back at all.
  return std::memcmp(head, kMagic, 8) == 0 && std::memcmp(tail, kMagic, 8) == 0;
}

}  // namespace

bool copy_files_at_one_moment(const FilesCopy& c) {
  const auto open = c.open ? c.open : [&](const std::string& file) { return open_in(*c.from, file); };
  const auto stopped = [&] { return c.stop && c.stop(); };
  const auto interrupted = [&] { return database_error(nullptr, SQLITE_INTERRUPT, c.to->path() / c.to_name); };
  const auto write = c.write ? c.write : [&](const std::string&, int fd, const std::string& target) {
    fsx::PumpedHoles found;
    try {
      fsx::atomic_write_at(
          c.to->fd(), target,
          [&](int out) {
            return fsx::pump_keeping_holes(fd, out, std::numeric_limits<std::uint64_t>::max(), &found, c.stop);
          },
          c.to->path() / target, 0644, false);
    } catch (const Error&) {
      if (found.stopped) throw interrupted();
      throw;
    }
  };
  std::vector<std::pair<std::string, std::string>> files = {{c.name, c.to_name}};
  for (const char* side : kDatabaseSideFiles) files.emplace_back(c.name + side, c.to_name + side);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<bool> present;
    for (const auto& [file, target] : files) {
      fsx::Fd in(open(file));
      if (in.get() < 0) {
        // Gone since an earlier try: its copy goes too.
        if (fsx::kind_at(*c.to, target) == fsx::Kind::file) fsx::remove_at(*c.to, target);
      } else {
        write(file, in.get(), target);
      }
      present.push_back(in.get() >= 0);
      copy_hook().reach(file);
      if (stopped()) throw interrupted();
    }
    // Each file read again, after all of them were copied: when none has
    // changed since it was copied, they all stood as copied at one moment.
    bool same = true;
    for (std::size_t i = 0; same && i < files.size(); ++i) {
      fsx::Fd now(open(files[i].first));
      if ((now.get() >= 0) != present[i]) {
        same = false;
      } else if (now.get() >= 0) {
        fsx::Fd copied(open_in(*c.to, files[i].second));
        same = copied.get() >= 0 && fsx::same_content(now.get(), copied.get(), c.stop);
        if (stopped()) throw interrupted();
      }
    }
    if (same) return true;
  }
  return false;
}

bool journal_names_another_file(const std::filesystem::path& db) {
  // Looked at where SQLite would roll it back from.
  const fsx::Fd j(open_as_sqlite_does(db.string() + "-journal", O_RDONLY | O_NONBLOCK | O_NOCTTY));
  return j.get() >= 0 && names_another_file(j.get());
}

std::optional<std::string> copy_damage(const std::filesystem::path& copy, const std::function<bool()>& stop) {
  // A journal that would lead SQLite to another file is never rolled back.
  if (journal_names_another_file(copy))
    return fmt::format("它的回滚日志 {}-journal 指向另一个文件（多个工程库一起写时留下的），不能按它回滚",
                       copy.filename().string());
  // A stop asked already: nothing of the copy is read.
  if (stop && stop()) throw database_error(nullptr, SQLITE_INTERRUPT, copy);
  sqlite3* db = open_database(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db, 5000);
  // The check reads the whole copy: asked now and then, a stop ends it
  // (SQLITE_INTERRUPT, the database's error below), whatever it had found.
  std::optional<std::string> found;
  sqlite3_stmt* st = nullptr;
  int rc = SQLITE_OK;
  {
    InterruptWhenAsked ask(db, stop);
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
  }
  if (rc == SQLITE_ROW) {
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (!first || std::string_view(first) != "ok") found = first ? std::string(first) : std::string("?");
  } else if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) {
    found = sqlite3_errstr(rc);
  } else {
    // Not the copy's damage (a full disk while a journal is rolled back):
    // the database's own failure.
    Error e = database_error(db, rc, copy);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    throw e;
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return found;
}

void check_copy(const std::filesystem::path& copy, const std::function<bool()>& stop) {
  if (auto why = copy_damage(copy, stop)) throw Error(fmt::format("复制出的工程库没通过检查：{}", *why));
}

namespace {

// The rollback journal open as `fd`, when it is a hot one: the size in
// pages the database had before the transaction it would roll back (0: the
// database was empty then). Nullopt when it is none a roll-back would use
// (empty, its header zeroed or not whole).
std::optional<std::uint32_t> hot_journal_original_pages(int fd) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  unsigned char head[28] = {};
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::nullopt;
  return (std::uint32_t{head[16]} << 24) | (std::uint32_t{head[17]} << 16) | (std::uint32_t{head[18]} << 8) |
         std::uint32_t{head[19]};
}

}  // namespace

KeptCopy read_kept_copy(const fsx::Dir& folder, const std::string& name, const std::function<bool()>& stop) {
  KeptCopy out;
  {
    const fsx::Fd journal(open_in(folder, name + "-journal"));
    if (journal.get() >= 0) {
      if (auto pages = hot_journal_original_pages(journal.get())) {
        if (*pages == 0) {
          out.kind = KeptCopy::empty;
          out.what = fmt::format("旁边的回滚日志 {}-journal 会把它退回成空库", name);
        } else {
          out.kind = KeptCopy::unfinished;
          out.what = fmt::format("旁边有没收尾的回滚日志 {}-journal", name);
        }
        return out;
      }
    }
    const fsx::Fd log(open_in(folder, name + "-wal"));
    struct stat st {};
    if (log.get() >= 0 && ::fstat(log.get(), &st) == 0 && st.st_size > 0) {
      out.kind = KeptCopy::unfinished;
      out.what = fmt::format("旁边的预写日志 {}-wal 里还有没写进它的改动", name);
      return out;
    }
  }
  if (stop && stop()) throw database_error(nullptr, SQLITE_INTERRUPT, folder.path() / name);
  // Read as it stands, from the folder held: immutable, so that SQLite
  // neither looks for a journal nor makes a log or an index file beside it
  // (a copy whose header says write-ahead log opens so too).
  configure_sqlite();
  HeldFolderFiles held(folder.fd(), name, folder.path());
  const std::filesystem::path file = held.file(name);
  std::string uri = "file:";
  for (const unsigned char ch : file.native()) {
    if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '_' || ch == '-' || ch == '~') uri.push_back(static_cast<char>(ch));
    else uri += fmt::format("%{:02X}", static_cast<unsigned>(ch));
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  if (const int rc = sqlite3_open_v2(uri.c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                                     nullptr);
      rc != SQLITE_OK) {
    Error e = database_error(db, rc, file);
    sqlite3_close_v2(db);
    throw e;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto corrupt = [](int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; };
  auto finish = [&](sqlite3_stmt* st, int rc) {
    sqlite3_finalize(st);
    if (corrupt(rc)) {
      sqlite3_close_v2(db);
      out.kind = KeptCopy::damaged;
      out.what = sqlite3_errstr(rc);
      return true;
    }
    Error e = database_error(db, rc, file);
    sqlite3_close_v2(db);
    throw e;
  };
  sqlite3_stmt* st = nullptr;
  int rc = SQLITE_OK;
  {
    InterruptWhenAsked ask(db, stop);
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
  }
  if (rc != SQLITE_ROW && finish(st, rc)) return out;
  const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  if (!first || std::string_view(first) != "ok") {
    out.kind = KeptCopy::damaged;
    out.what = first ? first : "?";
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
  }
  sqlite3_finalize(st);
  st = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && finish(st, rc)) return out;
  if (sqlite3_column_int64(st, 0) == 0) out.kind = KeptCopy::empty;
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

void copy_as_it_stands(const fsx::Dir& folder, const std::string& name, const std::filesystem::path& target,
                       const std::function<bool()>& stop) {
  const fsx::Dir to = fsx::open_root(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  const std::string to_name = target.filename().string();
  auto remove_copy = [&] {
    auto remove = [&](const std::string& n) {
      if (fsx::kind_at(to, n) == fsx::Kind::file) fsx::remove_at(to, n);
    };
    remove(to_name);
    for (const char* side : kDatabaseSideFiles) remove(to_name + side);
  };
  bool copied = false;
  // Open elsewhere (a shared-memory file beside it): SQLite's own reading,
  // under its locks.
  if (fsx::kind_at(folder, name + "-shm") == fsx::Kind::none) {
    FilesCopy c;
    c.from = &folder;
    c.name = name;
    c.to = &to;
    c.to_name = to_name;
    c.stop = stop;
    copied = copy_files_at_one_moment(c);
    if (!copied) remove_copy();
  }
  if (!copied) {
    backup_into(folder, name, to, to_name, stop);
    return;
  }
  check_copy(target, stop);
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
  // One statement: the lock rows are emptied only while `owner` holds the
  // lock in the copy.
  run_on_copy(copy,
              "UPDATE project_meta SET payload = '' WHERE id IN ('editor_lock', 'lock_owner', "
              "'lock_heartbeat', 'lock_token') AND (SELECT payload FROM project_meta WHERE id = 'editor_lock') = ?",
              &owner);
}

void clear_lock_in_copy(const std::filesystem::path& copy) {
  run_on_copy(copy,
              "UPDATE project_meta SET payload = '' WHERE id IN ('editor_lock', 'lock_owner', 'lock_heartbeat', "
              "'lock_token')",
              nullptr);
}

}  // namespace tavik::store
