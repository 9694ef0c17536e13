#pragma once
// Test helpers for the store: a temporary folder and raw SQL on a pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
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

// Appends to the rollback journal `journal` the record a transaction over
// several databases ends it with: the page of the lock byte, the name of
// the other file `other`, its length, its checksum and the journal's magic
// number. Rolling such a journal back would read and remove `other`.
inline void append_other_file_record(const std::filesystem::path& journal, const std::string& other) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::uint32_t sum = 0;
  for (unsigned char c : other) sum += c;
  std::ofstream(journal, std::ios::binary | std::ios::app)
      << be32(0x40000000u / 4096 + 1) << other << be32(static_cast<std::uint32_t>(other.size())) << be32(sum)
      << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
}

// Damages the database file `db` in place past its first page (every
// seventh byte there overwritten), as a disk fault would; the file keeps
// its name and size.
inline void damage_in_place(const std::filesystem::path& db) {
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8192u);
  for (std::size_t i = 4096 + 8; i < bytes.size(); i += 7) bytes[i] = 'X';
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavik::store::testing
