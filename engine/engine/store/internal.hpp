#pragma once
// What the store's own sources share among themselves (not for callers:
// they include store.hpp, lock.hpp or frames.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/types.hpp"

namespace tavik::store {

// A meta value on a connection the caller holds (inside its transaction).
std::optional<std::string> meta_on(Connection& c, const std::string& key);
void set_meta_on(Connection& c, const std::string& key, const std::string& value);

// Copies the database open on `src` (named `source` in messages) into the
// new file `to` (a path as SQLite is given it: nothing there, or an empty
// file; anything else is refused) from one read of it, its pages as they
// stood when the copy began whatever is written meanwhile, a few pages a
// step. `stop` is asked between steps: once it says so the copy ends
// (SQLITE_INTERRUPT). Each step reaches the copy hook's "copy-pages". The
// copy is a database of its own, with a rollback journal. What a failed
// copy began is the caller's to remove.
void copy_pages(sqlite3* src, const std::filesystem::path& source, const std::filesystem::path& to,
                const std::function<bool()>& stop);

// Asks `stop` every 20 ms on a thread of its own while it lives (nothing
// when `stop` is empty): once it answers true, the statement running on
// `db` is interrupted (SQLITE_INTERRUPT), within SQLite's own long steps too
// (the b-tree walk of PRAGMA quick_check, which asks no progress handler).
// `stop` is asked on that thread and must outlive it; `db` must stay open
// while it lives.
class InterruptWhenAsked {
public:
  InterruptWhenAsked(sqlite3* db, const std::function<bool()>& stop);
  ~InterruptWhenAsked();
  InterruptWhenAsked(const InterruptWhenAsked&) = delete;
  InterruptWhenAsked& operator=(const InterruptWhenAsked&) = delete;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The links that go with a deleted level, on a connection the caller holds
// (inside its transaction), before the level's objects go: those that show
// an object on it and those of its own objects. Answers the first kind whose
// object is another level's, as they stood.
std::vector<ObjectLink> remove_level_links_on(Connection& c, const std::string& canvas_id);

// Puts the connection's cache size (a PRAGMA cache_size value) back when it
// goes out of scope, if one was recorded.
struct RestoreCacheSize {
  Connection& c;
  std::optional<std::int64_t> size;
  ~RestoreCacheSize() {
    if (!size) return;
    try {
      c.exec("PRAGMA cache_size = " + std::to_string(*size));
    } catch (const Error&) {
    }
  }
};

}  // namespace tavik::store
