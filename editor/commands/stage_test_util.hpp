#pragma once
// Test helpers of the stage-project commands: environment variables set for
// one test, stand-in programs, bounded waits for what they write.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "editor/stage/test_util.hpp"

namespace tavik::commands::testing {

namespace fs = std::filesystem;
using stage_project::testing::put;
using stage_project::testing::slurp;
using stage_project::testing::TempDir;

// Sets environment variables and puts the old values back at the end.
class ScopedEnv {
public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executable shell script.
inline fs::path script(const fs::path& p, std::string_view body) {
  put(p, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// A stand-in program that writes its arguments, one a line, to `out` (whole,
// through a rename, so a reader never sees half of it).
inline fs::path recorder(const fs::path& p, const fs::path& out) {
  return script(p, "for a in \"$@\"; do echo \"$a\"; done > '" + out.string() + ".$$'\nmv '" + out.string() +
                       ".$$' '" + out.string() + "'");
}

// Waits (up to 20 s) until the file exists; its text, or nothing.
inline std::optional<std::string> wait_for(const fs::path& p) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec)) return slurp(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace tavik::commands::testing
