#pragma once
// Child processes of stage projects: an argument vector (never a shell), its
// own process group, both output streams captured, and a time limit after
// which the whole group is ended.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavik::stage_project {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is searched on PATH when it has no "/"
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the child
  std::filesystem::path cwd;  // empty: the current folder
};

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the child to its end or until `limit` passes; then its process group
// gets SIGTERM, SIGKILL two seconds later, and is reaped. Throws Error with
// the system's text when the child cannot be started.
ChildResult run_child(const ChildSpec& spec, std::chrono::milliseconds limit);

}  // namespace tavik::stage_project
