#pragma once
// Frame models of levels, one row of canvas_frames a level: read and written
// whole, or in pieces through SQLite's incremental reading and writing so
// that a large document is never held whole. Throws tavik::Error on failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::store {

class Pool;

std::optional<std::string> load_frames(Pool& pool, const std::string& canvas_id);
// Whether a level has a stored frame model (without reading it).
bool has_frames(Pool& pool, const std::string& canvas_id);
void save_frames(Pool& pool, const std::string& canvas_id, const std::string& payload);
// Reads stored frame models in pieces, one level after another, through one
// handle of SQLite's incremental reading kept from level to level: no model
// is held whole, in this process or in SQLite's copy of its row. Within the
// caller's transaction when one runs on this thread.
class FramesReader {
public:
  explicit FramesReader(Pool& pool);
  ~FramesReader();
  FramesReader(const FramesReader&) = delete;
  FramesReader& operator=(const FramesReader&) = delete;
  // What a level holds: no frame model, one stored as text (open now, of
  // size() bytes), or a value of another kind, which is not opened
  // (load_frames refuses it).
  enum class Stored { none, text, other };
  Stored open(const std::string& canvas_id);
  std::uint64_t size() const;
  // Hands the open model's bytes to `piece` in order, at most 1 MiB at a time.
  void read(const std::function<void(std::string_view)>& piece);

private:
  struct State;
  std::unique_ptr<State> state_;
};
// The most bytes a frame model of level `canvas_id` may have: SQLite holds
// no value longer than its length limit (1,000,000,000 bytes unless set
// lower), and the level's whole row, its id and time stamp with it, counts.
std::uint64_t frames_room(Pool& pool, const std::string& canvas_id);
// For tests: the length limit of the connections opened from now on, in
// bytes (0: SQLite's own). SQLite then neither writes nor reads a longer
// value, its schema's text included.
void set_length_limit_for_tests(std::int64_t bytes);
// Stores a level's frame model of `size` bytes written in pieces, so that a
// large document is never held whole beside SQLite's copy of its row: the row
// is made with room for `size` bytes of text (taken from pages never written,
// which hold no memory) and the pieces go into it in order through SQLite's
// incremental writing, as the bake reads them. Within the caller's
// transaction, on its connection; finish() checks that exactly `size` bytes
// came (a row left short is the caller's to roll back). A `size` past
// frames_room is refused before anything is written. Throws Error.
class FramesWriter {
public:
  FramesWriter(Pool& pool, const std::string& canvas_id, std::size_t size);
  ~FramesWriter();
  FramesWriter(const FramesWriter&) = delete;
  FramesWriter& operator=(const FramesWriter&) = delete;
  void write(std::string_view piece);
  void finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavik::store
