// Frame models of levels: whole rows, and the incremental reader and writer
// with the row-size arithmetic of SQLite's length limit.
#include "engine/engine/store/frames.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <utility>

#include "common/error.hpp"
#include "engine/engine/store/internal.hpp"
#include "engine/engine/store/query.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::store {

std::optional<std::string> load_frames(Pool& pool, const std::string& canvas_id) {
  return query::first(pool, "SELECT payload FROM canvas_frames WHERE canvas_id = ?", {canvas_id},
                      [](const Statement& r) { return r.req_text("payload"); });
}

bool has_frames(Pool& pool, const std::string& canvas_id) {
  return query::first(pool, "SELECT 1 AS v FROM canvas_frames WHERE canvas_id = ?", {canvas_id},
                      [](const Statement&) { return true; })
      .has_value();
}

namespace {

// SQLite copies a stored value once more while it writes the row. For a
// document this large the connection's cache is written out and kept small
// first, so that the cache, the document and SQLite's copy are not all held
// at once.
constexpr std::size_t kLargeDocument = std::size_t{32} << 20;
constexpr std::int64_t kLargeDocumentCacheKib = 2048;

}  // namespace

void save_frames(Pool& pool, const std::string& canvas_id, const std::string& payload) {
  auto c = pool.acquire();
  RestoreCacheSize restore{*c, std::nullopt};
  if (payload.size() > kLargeDocument) restore.size = c->shrink_cache(kLargeDocumentCacheKib);
  auto st = c->reuse(
      "INSERT INTO canvas_frames(canvas_id, payload, updated_at) "
      "VALUES(?, ?, datetime('now')) "
      "ON CONFLICT(canvas_id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now')");
  st->bind(1, canvas_id).bind_static(2, payload);
  st->run();
}

struct FramesReader::State {
  Pool::Lease lease;
  sqlite3_blob* blob = nullptr;
  std::uint64_t size = 0;
  std::string canvas_id;
  std::string piece;
  explicit State(Pool::Lease l) : lease(std::move(l)) {}
  ~State() { close(); }
  void close() {
    if (blob) sqlite3_blob_close(blob);
    blob = nullptr;
  }
  Error failure(int rc) const {
    return Error("关卡 " + canvas_id + " 的帧数据读取失败：" + std::string(sqlite3_errstr(rc)));
  }
};

FramesReader::FramesReader(Pool& pool) : state_(std::make_unique<State>(pool.acquire())) {}

FramesReader::~FramesReader() = default;

FramesReader::Stored FramesReader::open(const std::string& canvas_id) {
  State& s = *state_;
  Connection& c = *s.lease;
  s.canvas_id = canvas_id;
  s.size = 0;
  std::int64_t row = 0;
  {
    // The kind of the value is known without reading it.
    auto st = c.reuse("SELECT rowid AS r, typeof(payload) AS t FROM canvas_frames WHERE canvas_id = ?");
    st->bind(1, canvas_id);
    if (!st->step()) return Stored::none;
    if (st->text("t") != std::optional<std::string>("text")) return Stored::other;
    row = st->req_int("r");
  }
  // The handle moves from row to row; a move that fails leaves it spent.
  int rc = s.blob ? sqlite3_blob_reopen(s.blob, row) : SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    s.close();
    rc = sqlite3_blob_open(c.raw(), "main", "canvas_frames", "payload", row, 0, &s.blob);
    if (rc != SQLITE_OK) {
      s.close();
      throw s.failure(rc);
    }
  }
  s.size = static_cast<std::uint64_t>(sqlite3_blob_bytes(s.blob));
  return Stored::text;
}

std::uint64_t FramesReader::size() const { return state_->size; }

void FramesReader::read(const std::function<void(std::string_view)>& piece) {
  State& s = *state_;
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;
  s.piece.resize(static_cast<std::size_t>(std::min(s.size, kPiece)));
  for (std::uint64_t at = 0; at < s.size;) {
    const std::uint64_t n = std::min(s.size - at, kPiece);
    // SQLite counts a value's bytes in an int: a value it holds has fewer.
    const int rc = sqlite3_blob_read(s.blob, s.piece.data(), static_cast<int>(n), static_cast<int>(at));
    if (rc != SQLITE_OK) throw s.failure(rc);
    piece(std::string_view(s.piece.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

namespace {

std::uint64_t varint_bytes(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

// The bytes SQLite makes of a canvas_frames row whose id has `id` bytes and
// whose frame model has `size` (text, then the time stamp's 19 characters),
// as its length limit counts them: the header of the column kinds, then the
// values.
std::uint64_t frames_row_bytes(std::uint64_t id, std::uint64_t size) {
  constexpr std::uint64_t kStamp = 19;
  std::uint64_t header = varint_bytes(2 * id + 13) + varint_bytes(2 * size + 13) + varint_bytes(2 * kStamp + 13);
  if (header <= 126) {
    header += 1;
  } else {
    const std::uint64_t own = varint_bytes(header);
    header += own;
    if (own < varint_bytes(header)) ++header;
  }
  return header + id + size + kStamp;
}

// frames_room on the connection `c`.
std::uint64_t frames_room_on(Connection& c, const std::string& canvas_id) {
  const int limit = sqlite3_limit(c.raw(), SQLITE_LIMIT_LENGTH, -1);
  const std::uint64_t id = canvas_id.size();
  if (limit <= 0 || static_cast<std::uint64_t>(limit) < frames_row_bytes(id, 0)) return 0;
  const auto most = static_cast<std::uint64_t>(limit);
  std::uint64_t size = most - id;
  while (size > 0 && frames_row_bytes(id, size) > most) --size;
  return size;
}

}  // namespace

std::uint64_t frames_room(Pool& pool, const std::string& canvas_id) {
  auto c = pool.acquire();
  return frames_room_on(*c, canvas_id);
}

struct FramesWriter::State {
  Pool::Lease lease;
  RestoreCacheSize restore;
  sqlite3_blob* blob = nullptr;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  std::string canvas_id;
  State(Pool::Lease l) : lease(std::move(l)), restore{*lease, std::nullopt} {}
  ~State() {
    if (blob) sqlite3_blob_close(blob);
  }
};

FramesWriter::FramesWriter(Pool& pool, const std::string& canvas_id, std::size_t size)
    : state_(std::make_unique<State>(pool.acquire())) {
  State& s = *state_;
  Connection& c = *s.lease;
  s.size = size;
  s.canvas_id = canvas_id;
  if (const std::uint64_t room = frames_room_on(c, canvas_id); size > room)
    throw Error("关卡 " + canvas_id + " 的帧数据有 " + std::to_string(size) + " 字节，超过数据库一项能存的 " +
                std::to_string(room) + " 字节");
  if (size > kLargeDocument) s.restore.size = c.shrink_cache(kLargeDocumentCacheKib);
  // The room: zero bytes that SQLite copies into its row from pages never
  // written (they all read as the one zero page).
  void* zeros = nullptr;
  if (size > 0) {
    zeros = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) throw Error("关卡 " + canvas_id + " 的帧数据没有地方写：内存不足");
  }
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() {
      if (p) ::munmap(p, n);
    }
  } unmap{zeros, size};
  {
    auto st = c.reuse(
        "INSERT INTO canvas_frames(canvas_id, payload, updated_at) "
        "VALUES(?, ?, datetime('now')) "
        "ON CONFLICT(canvas_id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now')");
    st->bind(1, canvas_id).bind_static(2, std::string_view(static_cast<const char*>(zeros), size));
    st->run();
  }
  std::int64_t row = 0;
  {
    auto st = c.reuse("SELECT rowid AS r FROM canvas_frames WHERE canvas_id = ?");
    st->bind(1, canvas_id);
    if (!st->step()) throw Error("关卡 " + canvas_id + " 的帧数据没有写进去");
    row = st->req_int("r");
  }
  if (size == 0) return;
  const int rc = sqlite3_blob_open(c.raw(), "main", "canvas_frames", "payload", row, 1, &s.blob);
  if (rc != SQLITE_OK) {
    if (s.blob) sqlite3_blob_close(s.blob);
    s.blob = nullptr;
    throw Error("关卡 " + canvas_id + " 的帧数据写入失败：" + std::string(sqlite3_errmsg(c.raw())));
  }
}

FramesWriter::~FramesWriter() = default;

void FramesWriter::write(std::string_view piece) {
  State& s = *state_;
  if (piece.size() > s.size - s.at) throw Error("关卡 " + s.canvas_id + " 的帧数据比算好的长");
  while (!piece.empty()) {
    // SQLite takes the offset and the length as int: the row holds no more
    // than frames_room, which is below 2^31.
    const std::size_t n = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
    const int rc = sqlite3_blob_write(s.blob, piece.data(), static_cast<int>(n), static_cast<int>(s.at));
    if (rc != SQLITE_OK) throw Error("关卡 " + s.canvas_id + " 的帧数据写入失败：" + std::string(sqlite3_errstr(rc)));
    s.at += n;
    piece.remove_prefix(n);
  }
}

void FramesWriter::finish() {
  State& s = *state_;
  if (s.at != s.size) throw Error("关卡 " + s.canvas_id + " 的帧数据比算好的短");
  if (s.blob) {
    const int rc = sqlite3_blob_close(s.blob);
    s.blob = nullptr;
    if (rc != SQLITE_OK) throw Error("关卡 " + s.canvas_id + " 的帧数据写入失败：" + std::string(sqlite3_errstr(rc)));
  }
}

}  // namespace tavik::store
