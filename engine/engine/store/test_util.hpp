#pragma once
// Test helpers for the store: a temporary folder and raw SQL on a pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::store::testing {

class TempDir {
public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tavik-store-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

private:
  std::filesystem::path path_;
};

inline void exec(Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  c->exec(sql);
}

// First column of the first row as text ("" when none or NULL).
inline std::string scalar(Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  auto st = c->prepare(sql);
  if (!st.step()) return "";
  return st.text("v").value_or(std::to_string(st.integer("v").value_or(0)));
}

// An audio resource row named "bgm" whose hash is 64 times `fill`, as the
// masters of compile and export tests refer to it.
inline void add_bgm(Pool& pool, const std::string& id, char fill) {
  Resource bgm;
  bgm.id = id;
  bgm.hash = std::string(64, fill);
  bgm.kind = "audio";
  bgm.name = "bgm";
  upsert_resource(pool, bgm);
}

}  // namespace tavik::store::testing
