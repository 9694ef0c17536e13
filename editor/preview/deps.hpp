#pragma once
// Dependency state of stage projects: whether `node_modules` is ready, the
// record `.qvx/deps.json`, making the dependencies ready (first a copy from
// the preinstalled starter, then `npm install` with a ten-minute limit that
// can be cancelled), the runtime record and a plain `npm install`.
#include "editor/stage/env.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavik::deps {

namespace fs = std::filesystem;

// The esbuild program of this platform inside node_modules/@esbuild.
fs::path esbuild_rel();

bool deps_ready(const fs::path& project);
// First 16 lower-case hexadecimal digits of the file's SHA-256.
// A package lock is hashed only when it holds at most this much.
constexpr std::uint64_t kMaxLockfileBytes = 64u << 20;
std::optional<std::string> file_hash16(const fs::path& file);
std::optional<std::string> lockfile_hash(const fs::path& project);
std::optional<std::string> vite_version(const fs::path& project);
// Writes .qvx/deps.json; throws Error "写 deps.json 失败：…" (or the bare
// system text when .qvx cannot be made).
void write_deps_json(const fs::path& project);

fs::path deps_log_path(const fs::path& project);
// Opens the log or state file `name` in the project's .qvx for writing, as
// fsx::open_log does (not through a link, a FIFO or a file with a second
// name; emptied unless `append`), with .qvx made and entered by descriptor
// from the project folder. The descriptor; Error with the refusal naming a
// linked .qvx, or the system's text.
int open_state_log(const fs::path& project, std::string_view name, bool append);
// Appends a line to <project>/.qvx/<name> (`file`) through open_state_log;
// a refused or failed write is left out.
void append_log(const fs::path& file, std::string_view line);
// The last `chars` characters of the file read as UTF-8 (invalid sequences
// replaced); empty when it cannot be read.
std::string read_log_tail(const fs::path& file, std::size_t chars);
void remove_dir_if_exists(const fs::path& dir);

// What a dependency run uses from the machine; tests put stand-ins here.
struct Env {
  std::optional<stage_project::NodeRuntime> runtime;
  std::optional<fs::path> starter;
  // The npm child for the given arguments.
  std::function<stage_project::ChildSpec(const std::vector<std::string>&)> npm;
  std::chrono::milliseconds install_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds poll{300};
};
Env machine_env();

struct DepsStatus {
  bool ok = false;
  bool needs_deps = false;
  std::optional<std::string> vite_version;
  std::optional<std::string> lockfile_hash;
  bool starter = false;
  bool has_node_modules = false;
  std::optional<std::uint64_t> installed_at;
};
nlohmann::ordered_json to_json(const DepsStatus& s);

struct EnsureResult {
  bool ok = false;
  std::string mode;  // "skip", "already", "copy", "npm", "failed"
  double seconds = 0;
  std::string message;
  std::string log;
};
nlohmann::ordered_json to_json(const EnsureResult& r);

struct InstallResult {
  bool ok = false;
  std::string log;
};
nlohmann::ordered_json to_json(const InstallResult& r);

// qvx_project_deps_status
DepsStatus status(const fs::path& project, const Env& env);
// qvx_project_deps_ensure: never throws; problems become {ok false, "failed"}.
// Runs on one project (ensure and npm_install alike) take turns: a second
// one waits until the first has finished.
EnsureResult ensure(const fs::path& project, const Env& env);
// qvx_project_npm_install: throws Error for the refusals and start failures.
InstallResult npm_install(const fs::path& project, const Env& env);
// qvx_project_deps_log: the last 8000 bytes of .qvx/deps.log.
std::string deps_log(const fs::path& project);
// qvx_runtime_info: {"runtime": {cache, node, npm, source, version}}.
nlohmann::json runtime_info(const Env& env);

}  // namespace tavik::deps
