#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"

namespace tavik::store {

namespace {

// The file SQLite was last refused on this thread for having more than one
// link (open_single_link), until an error reports it.
thread_local std::string t_many_links;
// The same for a file that is no regular file (a FIFO, socket or device).
thread_local std::string t_not_regular;

// An error of SQLite's. When it failed to open or read a file and the last
// refusal on this thread was a file with a second link, or one that is no
// regular file, the message names that file and what it is; a write that
// found the disk full (SQLite's own code, or the system's ENOSPC or EDQUOT
// behind an I/O error) is named as a full disk; a database another
// connection kept locked past the busy time-out keeps SQLite's own text with
// its kind; anything else is SQLite's own text.
Error error_of(int primary, const char* sqlite_text, int system_errno) {
  const bool file_failed = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR;
  if (file_failed && !t_many_links.empty()) {
    std::string file = std::exchange(t_many_links, std::string());
    return Error("数据库文件 " + text::to_valid_utf8_lossy(file) +
                 " 还有别的名字（硬链接）：写它会改到别处的同一个文件，没有打开它——把它复制成独立的一份再来");
  }
  if (file_failed && !t_not_regular.empty()) {
    std::string file = std::exchange(t_not_regular, std::string());
    return Error("数据库文件 " + text::to_valid_utf8_lossy(file) +
                 " 不是普通文件（是命名管道、套接字或设备）：没有打开它——挪走它，换回真正的数据库文件");
  }
  if (primary == SQLITE_FULL || (file_failed && (system_errno == ENOSPC || system_errno == EDQUOT)))
    return Error(ErrorKind::disk_full, std::string("磁盘满了，数据库写不进去（") + sqlite_text + "）——腾出磁盘空间再来");
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error(ErrorKind::database_busy, sqlite_text);
  return Error(sqlite_text);
}

// An SQLite failure as an Error (error_of).
Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = (db ? sqlite3_errcode(db) : rc) & 0xff;
  return error_of(primary, msg ? msg : sqlite3_errstr(rc), db ? sqlite3_system_errno(db) : 0);
}


const char* type_name(SqlType t) {
  switch (t) {
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Text: return "TEXT";
    case SqlType::Blob: return "BLOB";
    case SqlType::Null: return "NULL";
    case SqlType::Missing: return "缺少该列";
  }
  return "?";
}

}  // namespace

// ---- Statement ----

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(conn.raw(), rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw e;
  }
}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_) {
  o.stmt_ = nullptr;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) throw sqlite_error(conn_->raw(), rc);
  return *this;
}

Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) throw sqlite_error(conn_->raw(), rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw sqlite_error(conn_->raw(), rc);
  return *this;
}

Statement& Statement::bind_static(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw sqlite_error(conn_->raw(), rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& v) {
  return v ? bind(index, std::string_view(*v)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw sqlite_error(conn_->raw(), rc);
  return *this;
}

int Statement::param_index(std::string_view name) const {
  std::string n(name);
  int i = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (i == 0) throw Error("SQL 参数不存在：" + n);
  return i;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(conn_->raw(), rc);
  sqlite3_reset(stmt_);
  throw e;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Names are read from the statement each time: a kept statement that SQLite
// prepares again after a schema change may have other columns.
int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* nm = sqlite3_column_name(stmt_, i);
    if (name == std::string_view(nm ? nm : "")) return i;
  }
  return -1;
}

SqlType Statement::type(std::string_view column) const {
  int i = column_index(column);
  if (i < 0) return SqlType::Missing;
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return SqlType::Integer;
    case SQLITE_FLOAT: return SqlType::Real;
    case SQLITE_TEXT: return SqlType::Text;
    case SQLITE_BLOB: return SqlType::Blob;
    default: return SqlType::Null;
  }
}

std::optional<std::string> Statement::text(std::string_view column) const {
  if (type(column) != SqlType::Text) return std::nullopt;
  int i = column_index(column);
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  std::string s(p ? reinterpret_cast<const char*>(p) : "", static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::int64_t> Statement::integer(std::string_view column) const {
  if (type(column) != SqlType::Integer) return std::nullopt;
  return sqlite3_column_int64(stmt_, column_index(column));
}

std::optional<double> Statement::real(std::string_view column) const {
  if (type(column) != SqlType::Real) return std::nullopt;
  return sqlite3_column_double(stmt_, column_index(column));
}

Error Statement::decode_error(std::string_view column) const {
  SqlType t = type(column);
  std::string what = type_name(t);
  if (t == SqlType::Text) what = "无效的 UTF-8 文本";
  return Error("读取列 \"" + std::string(column) + "\" 失败：类型不符（" + what + "）");
}

std::string Statement::req_text(std::string_view column) const {
  auto v = text(column);
  if (!v) throw decode_error(column);
  return std::move(*v);
}

std::optional<std::string> Statement::opt_text(std::string_view column) const {
  if (type(column) == SqlType::Null) return std::nullopt;
  auto v = text(column);
  if (!v) throw decode_error(column);
  return v;
}

std::int64_t Statement::req_int(std::string_view column) const {
  auto v = integer(column);
  if (!v) throw decode_error(column);
  return *v;
}

std::optional<std::int64_t> Statement::opt_int(std::string_view column) const {
  if (type(column) == SqlType::Null) return std::nullopt;
  auto v = integer(column);
  if (!v) throw decode_error(column);
  return v;
}

// ---- Connection ----

namespace {

// SQLite's memory, through malloc with the block size kept in front (as
// SQLite's own system allocator does), a large block in huge pages: storing
// a frame document of a hundred megabytes makes SQLite copy it whole, and
// each 4 KiB of a fresh block costs a page fault. No statistics are kept,
// so no lock is taken on every allocation.
constexpr int kSizeHeader = 16;  // keeps malloc's alignment
constexpr int kLargeBlock = 8 << 20;

void* block_of(void* data) { return static_cast<char*>(data) - kSizeHeader; }

void* with_size(void* block, int size) {
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  void* data = static_cast<char*>(block) + kSizeHeader;
  if (size >= kLargeBlock) sys::advise_huge_pages(data, static_cast<std::size_t>(size));
  return data;
}

void* sqlite_malloc(int size) { return with_size(std::malloc(static_cast<std::size_t>(size) + kSizeHeader), size); }

void sqlite_free(void* data) {
  if (data) std::free(block_of(data));
}

void* sqlite_realloc(void* data, int size) {
  if (!data) return sqlite_malloc(size);
  return with_size(std::realloc(block_of(data), static_cast<std::size_t>(size) + kSizeHeader), size);
}

int sqlite_size(void* data) {
  if (!data) return 0;
  int size = 0;
  std::memcpy(&size, block_of(data), sizeof size);
  return size;
}

int sqlite_roundup(int size) { return (size + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

}  // namespace

// A folder held for files of one name (HeldFolderFiles), on a descriptor of
// its own, with the holds that were in place on its thread when it was
// made (`outer`): a thread may hold several folders at once (the source
// and the target of a copy), each for its own files.
struct HeldFolder {
  int dirfd = -1;
  std::string name;
  std::string folder;  // the folder's path as SQLite builds it (absolute, normal); empty: none given
  std::shared_ptr<const HeldFolder> outer;
  HeldFolder(int fd, std::string n, std::string f, std::shared_ptr<const HeldFolder> o)
      : dirfd(fd), name(std::move(n)), folder(std::move(f)), outer(std::move(o)) {}
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

namespace {

// The folders held on this thread, the innermost first.
thread_local std::shared_ptr<const HeldFolder> t_held;

// A file of a folder held: the hold, and the file's name in it.
struct HeldFile {
  const HeldFolder* hold = nullptr;
  const char* piece = nullptr;
  explicit operator bool() const { return hold != nullptr; }
};

// The hold of this thread (the innermost that fits) for the file named
// `piece` in the folder `folder` (a path as SQLite builds it): one whose
// name `piece` begins with, of that very folder. A file of that name in
// any other folder is no file held.
const HeldFolder* hold_of(std::string_view folder, std::string_view piece) {
  for (const HeldFolder* h = t_held.get(); h; h = h->outer.get())
    if (piece.starts_with(h->name) && folder == h->folder) return h;
  return nullptr;
}

// `path`, a path as SQLite builds it (absolute, the folder held named as
// the hold names it), when it names a file held for this thread.
HeldFile held_piece(const char* path) {
  if (!t_held || !path) return {};
  const char* slash = std::strrchr(path, '/');
  if (!slash) return {};
  const char* piece = slash + 1;
  const std::size_t dir = static_cast<std::size_t>(slash - path);
  const std::string_view folder(path, dir == 0 ? 1 : dir);  // "/name": the root
  const HeldFolder* hold = hold_of(folder, piece);
  return hold ? HeldFile{hold, piece} : HeldFile{};
}

int unlink_held(const char* path) {
  if (const HeldFile f = held_piece(path)) {
    fsx::forget_made(f.hold->dirfd, f.piece);
    return ::unlinkat(f.hold->dirfd, f.piece, 0);
  }
  fsx::forget_made(AT_FDCWD, path);
  return ::unlink(path);
}

int stat_held(const char* path, struct stat* st) {
  if (const HeldFile f = held_piece(path)) return ::fstatat(f.hold->dirfd, f.piece, st, AT_SYMLINK_NOFOLLOW);
  return ::stat(path, st);
}

// SQLite looks at each piece of a path it is given (to resolve links): a
// folder held, named by its path, is the folder held whatever stands at
// that path now, so a link exchanged for it is never seen, nor followed.
int lstat_held(const char* path, struct stat* st) {
  if (path)
    for (const HeldFolder* h = t_held.get(); h; h = h->outer.get())
      if (!h->folder.empty() && h->folder == path) return ::fstat(h->dirfd, st);
  return ::lstat(path, st);
}

int access_held(const char* path, int mode) {
  if (const HeldFile f = held_piece(path)) return ::faccessat(f.hold->dirfd, f.piece, mode, AT_SYMLINK_NOFOLLOW);
  return ::access(path, mode);
}

// `path` absolute, without "." or ".." pieces or a closing "/".
std::string normal_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(path, ec).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The path of the folder `folder` as a hold names it to SQLite: absolute,
// the folders above it resolved (SQLite refuses a path with a link on its
// way), the folder itself as named (never resolved: a link exchanged for it
// is not to be followed).
std::string folder_text(const std::filesystem::path& folder) {
  const std::filesystem::path abs(normal_text(folder));
  return normal_text(abs.has_parent_path() && abs != abs.root_path() ? resolved_folder(abs) : abs);
}

// The hold of this thread for `file` when it is a file held in a folder
// held as the hold names it (HeldFolderFiles::file): it is then given to
// SQLite by that path, never resolved again. None otherwise.
std::shared_ptr<const HeldFolder> hold_of_file(const std::filesystem::path& file) {
  if (!t_held) return nullptr;
  const std::string name = file.filename().string();
  const std::string folder = folder_text(file.parent_path());
  for (std::shared_ptr<const HeldFolder> h = t_held; h; h = h->outer)
    if (!h->folder.empty() && std::string_view(name).starts_with(h->name) && folder == h->folder) return h;
  return nullptr;
}

// The hold of this thread when it covers the database `path`, else none:
// what a connection or a pool opened on `path` keeps for its later opens and
// closes, on whatever thread they run.
std::shared_ptr<const HeldFolder> held_for(const std::filesystem::path& path) { return hold_of_file(path); }

// Puts `held` (maybe none) in place of this thread's hold while it lives.
class UseHeld {
public:
  explicit UseHeld(std::shared_ptr<const HeldFolder> held) : previous_(std::exchange(t_held, std::move(held))) {}
  ~UseHeld() { t_held = std::move(previous_); }
  UseHeld(const UseHeld&) = delete;
  UseHeld& operator=(const UseHeld&) = delete;

private:
  std::shared_ptr<const HeldFolder> previous_;
};

// SQLite's open(2). A regular file with more than one link is refused
// (EMLINK) whatever access is asked for, so that SQLite cannot fall back to
// reading it either: the database, its write-ahead log and its index file
// are each checked on the descriptor SQLite then uses. A FIFO or socket, or
// a device outside /dev, is refused too (opened without blocking, so a FIFO
// never holds the open up; a socket, which no open reaches, is named so); a folder SQLite opens to flush is kept. A file
// held for this thread is opened from its folder without following a link.
int open_single_link(const char* path, int flags, int mode) {
  const HeldFile held = held_piece(path);
  const char* piece = held.piece;
  // A file SQLite makes (its database, journal, log or index file) is
  // recorded as made (fsx::note_made): in a folder made anew it is its
  // maker's to remove.
  const int fd = held ? fsx::open_or_make(held.hold->dirfd, piece, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
                                          static_cast<mode_t>(mode))
                      : fsx::open_or_make(AT_FDCWD, path, flags | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) {
    // A socket cannot be opened at all (ENXIO): it is named like a FIFO.
    const int err = errno;
    struct stat at {};
    if (err == ENXIO &&
        (held ? ::fstatat(held.hold->dirfd, piece, &at, AT_SYMLINK_NOFOLLOW) : ::lstat(path, &at)) == 0 &&
        (S_ISSOCK(at.st_mode) || S_ISFIFO(at.st_mode)))
      t_not_regular = path;
    errno = err;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fd;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    ::close(fd);
    t_many_links = path;
    errno = EMLINK;
    return -1;
  }
  const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      (!device || std::string_view(path).substr(0, 5) != "/dev/")) {
    ::close(fd);
    t_not_regular = path;
    errno = EINVAL;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

// SQLite's set-up for this process, made once before its first use: its
// memory, and the refusal of every regular file it opens (a database, its
// log and index files) that has more than one link, since a second name may
// lie anywhere, outside the project too, and a write would reach it there.
// The memory methods are refused (and harmless) after SQLite's first use.
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods{sqlite_malloc,   sqlite_free, sqlite_realloc, sqlite_size,
                                             sqlite_roundup,  sqlite_init, sqlite_shutdown, nullptr};
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Looking the file layer up starts SQLite: after the settings above.
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall) {
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_single_link));
      vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&unlink_held));
      vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stat_held));
      vfs->xSetSystemCall(vfs, "access", reinterpret_cast<sqlite3_syscall_ptr>(&access_held));
      vfs->xSetSystemCall(vfs, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&lstat_held));
    }
  });
}

namespace {
std::atomic<std::int64_t> g_length_limit{0};
}  // namespace

void set_length_limit_for_tests(std::int64_t bytes) { g_length_limit = bytes; }

bool damaged(const std::filesystem::path& path) {
  configure_sqlite();
  t_many_links.clear();
  t_not_regular.clear();
  auto corrupt = [](int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; };
  sqlite3* db = nullptr;
  // One in a folder held is read from there.
  const auto hold = hold_of_file(path);
  const std::filesystem::path file = hold ? std::filesystem::path(hold->folder) / path.filename() : resolved_folder(path);
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  bool bad = corrupt(rc);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        bad = !first || std::string_view(first) != "ok";
      } else {
        bad = corrupt(rc);
      }
    } else {
      bad = corrupt(rc);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  t_many_links.clear();
  t_not_regular.clear();
  return bad;
}

HeldFolderFiles::HeldFolderFiles(int dirfd, std::string name, const std::filesystem::path& folder) {
  configure_sqlite();
  const int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Error("打开 " + name + " 所在的文件夹失败：" + std::strerror(errno));
  // Not named by the caller: the folder as the descriptor reaches it now
  // (where it lies, every link on the way resolved).
  const std::filesystem::path where = folder.empty() ? fsx::opened_path(fd) : folder;
  if (where.empty()) {
    ::close(fd);
    throw Error("打开 " + name + " 所在的文件夹失败：找不到它在哪里");
  }
  std::string shown = folder_text(where);
  folder_ = shown;
  previous_ = t_held;
  t_held = std::make_shared<const HeldFolder>(fd, std::move(name), std::move(shown), previous_);
}

std::filesystem::path HeldFolderFiles::file(std::string_view name) const {
  return std::filesystem::path(folder_) / std::string(name);
}

HeldFolderFiles::~HeldFolderFiles() { t_held = std::move(previous_); }

int open_as_sqlite_does(const std::filesystem::path& path, int flags) {
  if (const auto hold = hold_of_file(path))
    return ::openat(hold->dirfd, path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  return ::open(resolved_folder(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

std::filesystem::path resolved_folder(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return path;
  std::error_code ec;
  const auto dir = std::filesystem::canonical(path.parent_path(), ec);
  return ec ? path : dir / path.filename();
}

Error database_error(sqlite3* db, int rc, const std::filesystem::path& path) {
  if (db && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK)
    return Error(ErrorKind::outside_project, "路径越界：「" + text::to_valid_utf8_lossy(path.filename().string()) +
                 "」是链接，工程里的文件不经由链接读写");
  return sqlite_error(db, rc);
}

sqlite3* open_database(const std::filesystem::path& path, int flags) {
  configure_sqlite();
  // A database is never opened through a link: its log files would be made
  // beside whatever the link leads to. One in the folder held is named as
  // the hold names that folder, which SQLite takes for the folder held.
  const auto hold = hold_of_file(path);
  const std::filesystem::path file = hold ? std::filesystem::path(hold->folder) / path.filename() : resolved_folder(path);
  // A file refused on this thread before (and not reported) is not this
  // open's to name.
  t_many_links.clear();
  t_not_regular.clear();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) return db;
  Error e = database_error(db, rc, file);
  sqlite3_close_v2(db);
  throw e;
}

Connection::Connection(const std::filesystem::path& path)
    : held_(held_for(path)),
      db_(open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)) {
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, 5000);
  if (const std::int64_t limit = g_length_limit.load(); limit > 0)
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::int64_t>(limit, INT32_MAX)));
  try {
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA synchronous = NORMAL");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  kept_.clear();  // finalized before the database closes
  // Its last close removes the log and index files: where it opened them.
  UseHeld use(held_);
  if (db_) sqlite3_close_v2(db_);
}

Connection::Reused::~Reused() {
  if (!busy_) return;
  st_->reset();
  *busy_ = false;
}

Connection::Reused Connection::reuse(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end()) {
    if (kept_.size() >= kMaxReused) return Reused(Statement(*this, sql));
    it = kept_.emplace(std::string(sql), Kept{Statement(*this, sql)}).first;
  } else if (it->second.busy) {
    return Reused(Statement(*this, sql));
  }
  it->second.busy = true;
  return Reused(it->second.st, it->second.busy);
}

Error Connection::error() const { return sqlite_error(db_, SQLITE_ERROR); }

void Connection::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw error_of(rc & 0xff, msg.c_str(), sqlite3_system_errno(db_));
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::cache_size() {
  auto st = reuse("PRAGMA cache_size");
  return st->step() ? st->req_int("cache_size") : 0;
}

std::int64_t Connection::shrink_cache(std::int64_t kib) {
  const std::int64_t before = cache_size();
  // A page that cannot be written now (another connection holds the file)
  // stays cached: this only makes room.
  sqlite3_db_cacheflush(db_);
  exec("PRAGMA cache_size = " + std::to_string(-kib));
  sqlite3_db_release_memory(db_);
  malloc_trim(0);
  return before;
}

void Connection::immediate(const std::function<void()>& body,
                           const std::function<void(const std::function<void()>&)>& commit) {
  if (in_transaction()) {
    exec("SAVEPOINT tavik_nested");
    try {
      body();
      exec("RELEASE tavik_nested");
    } catch (...) {
      try {
        exec("ROLLBACK TO tavik_nested");
        exec("RELEASE tavik_nested");
      } catch (...) {
      }
      throw;
    }
    return;
  }
  exec("BEGIN IMMEDIATE");
  try {
    body();
    if (commit) commit([this] { exec("COMMIT"); });
    else exec("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db_)) {
      try {
        exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

// ---- Pool ----

namespace {

// An idle connection past its lifetime or its idle time is closed, not reused.
bool past_limits(const Pool::Limits& limits, std::chrono::steady_clock::time_point born,
                 std::chrono::steady_clock::time_point idle_since, std::chrono::steady_clock::time_point now) {
  return now - born >= limits.max_lifetime || now - idle_since >= limits.idle_timeout;
}

}  // namespace

std::shared_ptr<Pool> Pool::create(const std::filesystem::path& path) { return create(path, Limits{}); }

std::shared_ptr<Pool> Pool::create(const std::filesystem::path& path, Limits limits) {
  std::shared_ptr<Pool> p(new Pool(path, limits));
  // A pool opened under a hold of its file's folder keeps it for every
  // connection it opens later, on any thread.
  p->held_ = held_for(path);
  // The first connection opens at once: it creates the file when missing.
  auto first = std::make_unique<Connection>(path);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(p->mu_);
    p->open_ = 1;
    p->idle_.push_back(Idle{std::move(first), now, now});
  }
  p->reaper_ = std::thread([raw = p.get()] { raw->reaper_loop(); });
  return p;
}

Pool::Pool(std::filesystem::path path, Limits limits) : path_(std::move(path)), limits_(limits) {}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  reaper_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  idle_.clear();
}

Pool::Lease::~Lease() {
  if (conn_) pool_->give_back(std::move(conn_), born_);
}

Pool::Lease Pool::acquire() {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + limits_.acquire_timeout;
  std::unique_lock lk(mu_);
  if (pinned_ && pinned_owner_ == std::this_thread::get_id()) return Lease(*this, *pinned_);
  std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  for (;;) {
    bool first = !waiters_.empty() && waiters_.front() == ticket;
    if (first) {
      auto now = clock::now();
      // Drop idle connections past their lifetime before handing one out.
      while (!idle_.empty()) {
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        if (past_limits(limits_, it.born, it.idle_since, now)) {
          --open_;
          lk.unlock();
          it.conn.reset();
          lk.lock();
          continue;
        }
        waiters_.pop_front();
        cv_.notify_all();
        return Lease(*this, std::move(it.conn), it.born);
      }
      if (open_ < limits_.max_connections) {
        ++open_;
        waiters_.pop_front();
        cv_.notify_all();
        lk.unlock();
        try {
          UseHeld use(held_);
          auto c = std::make_unique<Connection>(path_);
          return Lease(*this, std::move(c), clock::now());
        } catch (...) {
          lk.lock();
          --open_;
          cv_.notify_all();
          throw;
        }
      }
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && clock::now() >= deadline) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
      cv_.notify_all();
      throw Error("等待数据库连接超时（5 秒内没有空闲连接）");
    }
  }
}

void Pool::transaction(const std::function<void()>& body,
                       const std::function<void(const std::function<void()>&)>& commit) {
  auto lease = acquire();
  bool nested = false;
  {
    std::lock_guard lk(mu_);
    nested = pinned_ == &*lease;
    if (!nested) {
      pinned_ = &*lease;
      pinned_owner_ = std::this_thread::get_id();
    }
  }
  if (nested) {
    lease->immediate(body);
    return;
  }
  struct Unpin {
    Pool& pool;
    ~Unpin() {
      std::lock_guard lk(pool.mu_);
      pool.pinned_ = nullptr;
      pool.pinned_owner_ = std::thread::id();
    }
  } unpin{*this};
  lease->immediate(body, commit);
}

void Pool::give_back(std::unique_ptr<Connection> c, std::chrono::steady_clock::time_point born) {
  auto now = std::chrono::steady_clock::now();
  bool keep = now - born < limits_.max_lifetime && sqlite3_get_autocommit(c->raw());
  std::unique_lock lk(mu_);
  if (keep) {
    idle_.push_back(Idle{std::move(c), born, now});
  } else {
    --open_;
    lk.unlock();
    c.reset();
    lk.lock();
  }
  cv_.notify_all();
  reaper_cv_.notify_all();
}

std::size_t Pool::open_connections() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t Pool::idle_connections() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void Pool::reap() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Connection>> dead;
  {
    std::lock_guard lk(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (past_limits(limits_, it->born, it->idle_since, now)) {
        dead.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!dead.empty()) cv_.notify_all();
  }
}

void Pool::reaper_loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& it : idle_)
      next = std::min({next, it.idle_since + limits_.idle_timeout, it.born + limits_.max_lifetime});
    if (next == std::chrono::steady_clock::time_point::max())
      reaper_cv_.wait(lk);
    else
      reaper_cv_.wait_until(lk, next);
    if (stopping_) break;
    lk.unlock();
    reap();
    lk.lock();
  }
}

}  // namespace tavik::store
