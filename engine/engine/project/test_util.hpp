#pragma once
// Test helpers for engine projects: a temporary folder and an application
// data folder (APPDATA) pointed at a temporary folder for the test's life.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tavik::project::testing {

class TempDir {
public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tavik-proj-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view s) const {
    return path_ / std::filesystem::path(std::u8string(s.begin(), s.end()));
  }

private:
  std::filesystem::path path_;
};

// Sets APPDATA to a fresh temporary folder; restores the old value.
class AppDataScope {
public:
  AppDataScope() {
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
  }
  ~AppDataScope() {
    if (old_) ::setenv("APPDATA", old_->c_str(), 1);
    else ::unsetenv("APPDATA");
  }
  const std::filesystem::path& path() const { return dir_.path(); }

private:
  TempDir dir_;
  std::optional<std::string> old_;
};

inline std::filesystem::path u8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace tavik::project::testing
