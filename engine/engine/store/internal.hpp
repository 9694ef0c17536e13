#pragma once
// What the store's own sources share among themselves (not for callers:
// they include store.hpp, lock.hpp or frames.hpp).
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::store {

// A meta value on a connection the caller holds (inside its transaction).
std::optional<std::string> meta_on(Connection& c, const std::string& key);
void set_meta_on(Connection& c, const std::string& key, const std::string& value);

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
