#pragma once
// Test helpers of the stage-project commands: a fixture with a private
// application-data folder and one temporary stage project folder, environment
// variables set for one test, stand-in programs, bounded waits for what they
// write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "editor/commands/dispatch.hpp"
#include "editor/commands/test_calls.hpp"
#include "editor/stage/test_util.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::commands::testing {

namespace fs = std::filesystem;
using stage_project::testing::none_left_in;
using stage_project::testing::processes_in;
using stage_project::testing::put;
using stage_project::testing::script;
using stage_project::testing::slurp;
using stage_project::testing::TempDir;

using stage_project::testing::ScopedEnv;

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


class StageTest : public ::testing::Test, protected Calls {
protected:
  // The project folder (not created until a file is put in it).
  fs::path proj() const { return env_.root() / "stage"; }
  std::string dir() const { return proj().string(); }
  // A minimal stage project: project.json with a schema version and stage.json.
  void make_project(std::string_view project_json = R"({"schemaVersion":1,"name":"测试作品"})") {
    put(proj() / "project.json", project_json);
    put(proj() / "stage.json", R"({"screens":[],"version":1})");
  }

  lib::testing::WorkspaceEnv env_;
};

}  // namespace tavik::commands::testing
