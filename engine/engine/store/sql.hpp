#pragma once
// Synchronous SQLite access for the store: a connection, prepared statements
// with bind by index or name and column access by name, and a bounded pool
// of connections per database file. Failures throw tavik::Error carrying
// SQLite's own message.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavik::store {

class Connection;
struct HeldFolder;

// Storage class of a column value as SQLite reports it.
enum class SqlType { Integer, Real, Text, Blob, Null, Missing };

class Statement {
public:
  Statement(Connection& conn, std::string_view sql);
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based index or ":name" / "?NNN" name.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::optional<std::string>& v);
  // Text that stays alive and unchanged until the statement is next reset or
  // bound again, handed to SQLite without a copy.
  Statement& bind_static(int index, std::string_view v);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(std::string_view name, const T& v) { return bind(param_index(name), v); }
  int param_index(std::string_view name) const;

  // Advances to the next row; false when done. Throws on error.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  // Column access by name on the current row.
  SqlType type(std::string_view column) const;
  // TEXT holding valid UTF-8; nullopt otherwise.
  std::optional<std::string> text(std::string_view column) const;
  // INTEGER; nullopt otherwise.
  std::optional<std::int64_t> integer(std::string_view column) const;
  // REAL; nullopt otherwise.
  std::optional<double> real(std::string_view column) const;

  // Strict readers: throw the column-decoding error when not readable.
  std::string req_text(std::string_view column) const;
  // NULL gives absent; TEXT gives present; anything else fails.
  std::optional<std::string> opt_text(std::string_view column) const;
  std::int64_t req_int(std::string_view column) const;
  std::optional<std::int64_t> opt_int(std::string_view column) const;

  // The decoding error for `column` (the store's wording).
  Error decode_error(std::string_view column) const;

  sqlite3_stmt* raw() const { return stmt_; }

private:
  int column_index(std::string_view name) const;
  Connection* conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
  // Opens (creating when missing) and configures: busy time-out 5 s,
  // journal_mode WAL, foreign_keys ON, synchronous NORMAL. A link at the file
  // is refused, and so is the file or a log file beside it with more than
  // one link (open_database).
  explicit Connection(const std::filesystem::path& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  // A statement of this connection prepared once and kept: handed out reset
  // and without bindings, and reset again (releasing what it holds) when the
  // handle goes. Asked for again while a handle to it is alive, the same
  // text is prepared afresh for the second handle. For the store's own fixed
  // statements; at most kMaxReused texts are kept.
  class Reused {
  public:
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    ~Reused();
    Statement& operator*() { return *st_; }
    Statement* operator->() { return st_; }

  private:
    friend class Connection;
    Reused(Statement& kept, bool& busy) : st_(&kept), busy_(&busy) {}
    explicit Reused(Statement fresh) : own_(std::move(fresh)), st_(&*own_) {}
    std::optional<Statement> own_;
    Statement* st_;
    bool* busy_ = nullptr;
  };
  static constexpr std::size_t kMaxReused = 64;
  Reused reuse(std::string_view sql);
  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back on throw.
  // Inside a transaction already open on this connection it runs `body`
  // under a savepoint instead, released on success and rolled back on throw.
  // With `commit` given, the COMMIT runs through it (it is handed the step
  // that commits; throwing instead rolls back).
  void immediate(const std::function<void()>& body,
                 const std::function<void(const std::function<void()>&)>& commit = {});
  // A transaction is open on this connection.
  bool in_transaction() const;
  // Rows the last INSERT, UPDATE or DELETE on this connection changed.
  std::int64_t changes() const;
  // The cache size, as PRAGMA cache_size gives it.
  std::int64_t cache_size();
  // Writes the cached pages out (also inside a transaction), lets them go,
  // sets the cache to `kib` KiB and hands freed heap memory back to the
  // system. Returns the cache size it replaced (a PRAGMA cache_size value).
  std::int64_t shrink_cache(std::int64_t kib);

  sqlite3* raw() const { return db_; }
  Error error() const;  // the last SQLite error of this connection

private:
  struct Kept {
    Statement st;
    bool busy = false;
  };
  // The hold its file was opened under (HeldFolderFiles), kept for its close.
  std::shared_ptr<const HeldFolder> held_;
  sqlite3* db_ = nullptr;
  std::map<std::string, Kept, std::less<>> kept_;
};

// A pool of at most 8 connections to one database file. Keeps none open
// when idle: an idle connection is closed after 30 s, every connection after
// 30 min; a caller waits at most 5 s for a free connection.
class Pool : public std::enable_shared_from_this<Pool> {
public:
  struct Limits {
    std::size_t max_connections = 8;
    std::chrono::milliseconds acquire_timeout{5000};
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds max_lifetime{1800000};
  };

  // Opens one connection at once (creating the file) and keeps it idle.
  static std::shared_ptr<Pool> create(const std::filesystem::path& path);
  static std::shared_ptr<Pool> create(const std::filesystem::path& path, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
  public:
    Lease(Pool& pool, std::unique_ptr<Connection> c, std::chrono::steady_clock::time_point born)
        : pool_(&pool), conn_(std::move(c)), born_(born) {}
    // The pinned connection of a running transaction; not given back.
    Lease(Pool& pool, Connection& pinned) : pool_(&pool), pinned_(&pinned) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    Connection& operator*() { return pinned_ ? *pinned_ : *conn_; }
    Connection* operator->() { return pinned_ ? pinned_ : conn_.get(); }

  private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point born_{};
    Connection* pinned_ = nullptr;
  };

  // A connection for one operation; throws the pool time-out error after
  // the acquire time-out.
  Lease acquire();

  // Runs `body` in one write transaction (BEGIN IMMEDIATE ... COMMIT, rolled
  // back when `body` throws). While it runs, every acquire() made on the
  // calling thread gets the transaction's connection, so the store
  // operations that `body` calls take part in it; their own transactions
  // become savepoints. Nested calls on the same thread become savepoints too.
  // With `commit` given, an outermost transaction's COMMIT runs through it.
  void transaction(const std::function<void()>& body,
                   const std::function<void(const std::function<void()>&)>& commit = {});

  const std::filesystem::path& path() const { return path_; }
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Closes idle connections past their limits now (also done by a reaper).
  void reap();

private:
  Pool(std::filesystem::path path, Limits limits);
  void give_back(std::unique_ptr<Connection> c, std::chrono::steady_clock::time_point born);
  void reaper_loop();

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };

  std::filesystem::path path_;
  std::shared_ptr<const HeldFolder> held_;  // the hold it was opened under, for its later connections
  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // a connection came free
  std::condition_variable reaper_cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  std::deque<std::uint64_t> waiters_;  // first come, first served
  Connection* pinned_ = nullptr;       // the running transaction's connection
  std::thread::id pinned_owner_;
  std::uint64_t next_ticket_ = 0;
  bool stopping_ = false;
  std::thread reaper_;
};

using PoolPtr = std::shared_ptr<Pool>;

// Opens the database file `path` with SQLite's open `flags`, never through a
// link at the file (SQLITE_OPEN_NOFOLLOW, the folders above it resolved
// first), after SQLite's set-up for this process: its memory, and the
// refusal of every regular file it opens (a database, its log and index
// files) that has more than one link, since a second name may lie anywhere,
// outside the project too, and a write would reach it there. The handle, or
// throws database_error (the handle closed).
sqlite3* open_database(const std::filesystem::path& path, int flags);
// SQLite's set-up for this process (open_database makes it first), made
// once: whatever else changes SQLite's file layer makes it before, so that
// SQLite starts with its memory set.
void configure_sqlite();
// An SQLite failure on the database file `path` as an Error: a link at the
// file is refused naming it, a file refused for a second link gets the
// message that names that file, anything else SQLite's own text.
Error database_error(sqlite3* db, int rc, const std::filesystem::path& path);
// `path` with the folders above the file resolved (links followed), so that
// SQLITE_OPEN_NOFOLLOW is left to refuse only a link at the file itself.
std::filesystem::path resolved_folder(const std::filesystem::path& path);
// Opens the file `path` (a database's or one beside it) as SQLite's own opens
// reach it on this thread: from the folder held for it (HeldFolderFiles),
// else by its path; a link at the file is never followed. `flags` as for
// open(2); the descriptor (close-on-exec), or -1 with errno.
int open_as_sqlite_does(const std::filesystem::path& path, int flags);

}  // namespace tavik::store
