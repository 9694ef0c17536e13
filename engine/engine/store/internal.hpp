#pragma once
// What the store's own sources share among themselves (not for callers:
// they include store.hpp, lock.hpp or frames.hpp).
#include <cstdint>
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
