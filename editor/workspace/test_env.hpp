#pragma once
// Test helper: a private application-data folder and home folder for the
// life of one test, with the workspace's process-wide slots reset on entry
// and exit. Tests only.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"

namespace tavik::lib::testing {

class WorkspaceEnv {
public:
  WorkspaceEnv() {
    static std::atomic<int> n{0};
    root_ = std::filesystem::temp_directory_path() /
            ("tavik-ws-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "appdata");
    std::filesystem::create_directories(root_ / "home");
    save("APPDATA", (root_ / "appdata").string());
    save("USERPROFILE", (root_ / "home").string());
    reset_workspace_state();
  }
  ~WorkspaceEnv() {
    reset_workspace_state();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  WorkspaceEnv(const WorkspaceEnv&) = delete;
  WorkspaceEnv& operator=(const WorkspaceEnv&) = delete;

  // The test's own folder (projects go below it).
  const std::filesystem::path& root() const { return root_; }
  // <root>/appdata/Orvane
  std::filesystem::path app_dir() const { return root_ / "appdata" / "Orvane"; }
  // Makes <root>/<name>/data.sqlite the current project, creating its
  // folder; returns its path text.
  std::string use_project(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    std::string path = (root_ / name / "data.sqlite").string();
    set_current_project(path, name);
    return path;
  }

private:
  void save(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavik::lib::testing
