/*
 * Finds the stage resources by trying candidate folders in order, and builds npm child processes
 * from the result. The folder lookups return a candidate that passes an existence test, or
 * nothing. resources_dir feeds the SDK, starter, template and Node.js lookups, and node_runtime in
 * turn feeds npm_command. The Node.js result is kept for the life of the process, while the folder
 * lookups go to the disk on each call.
 */
#include "editor/stage/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "editor/stage/files.hpp"

#ifndef TAVIK_STAGE_SOURCE_DIR
#define TAVIK_STAGE_SOURCE_DIR ""
#endif

namespace tavik::stage_project {

namespace {

// The error_code overload turns an unreadable path into false instead of an exception, so a search
// can go on to its next candidate.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// A value that is not valid UTF-8 counts as unset. An empty value is returned as an empty string,
// so callers that need text test for that themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> on_path(const std::string& program) {
  auto path = env_text("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    // An empty piece, as in "/a::/b", is skipped and does not stand for the working directory.
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / program;
      if (is_file(cand) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

fs::path source_dir() { return fs::path(TAVIK_STAGE_SOURCE_DIR); }

// Either marker is enough, so a resources folder may lack the SDK or Node.js; callers still test
// for the piece they need.
bool is_resources_dir(const fs::path& dir) { return is_dir(dir / "sdk" / "src") || is_file(dir / "bin" / "node" / "node"); }

std::optional<fs::path> resources_dir() {
  auto exe = exe_dir();
  if (!exe) return std::nullopt;
  if (is_resources_dir(*exe)) return *exe;
  if (is_resources_dir(*exe / "resources")) return *exe / "resources";
  return std::nullopt;
}

std::optional<fs::path> sdk_dir() {
  auto res = resources_dir();
  if (res && is_dir(*res / "sdk" / "src")) return *res / "sdk";
  // An empty source folder is ruled out first, because joining "sdk" to it would give a path
  // relative to the working directory.
  if (!source_dir().empty() && is_dir(source_dir() / "sdk")) return source_dir() / "sdk";
  if (auto exe = exe_dir()) {
    if (is_dir(*exe / "sdk")) return *exe / "sdk";
    if (is_dir(*exe / "resources" / "sdk")) return *exe / "resources" / "sdk";
  }
  if (is_dir("sdk")) return fs::path("sdk");
  return std::nullopt;
}

std::optional<std::string> sdk_version(const fs::path& sdk) {
  try {
    auto j = read_json(sdk / "package.json");
    if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The first source present decides. When QVX_STARTER_DIR is set or a resources folder exists,
// missing node_modules there ends the search with nothing, unlike template_dir, which falls
// through to the source tree.
std::optional<fs::path> starter_dir() {
  if (const char* v = std::getenv("QVX_STARTER_DIR")) {
    fs::path p(v);
    if (is_dir(p / "node_modules")) return p;
    return std::nullopt;
  }
  if (auto res = resources_dir()) {
    fs::path p = *res / "starter" / "vite-ts";
    if (is_dir(p / "node_modules")) return p;
    return std::nullopt;
  }
  fs::path p = source_dir() / "resources" / "starter" / "vite-ts";
  if (!source_dir().empty() && is_dir(p / "node_modules")) return p;
  return std::nullopt;
}

std::optional<fs::path> template_dir(std::string_view name) {
  // The name becomes a path component below, so it is tested before it is joined to either
  // templates folder.
  if (!fsx::is_plain_name(name)) return std::nullopt;
  if (auto res = resources_dir()) {
    fs::path p = *res / "templates" / std::string(name);
    if (is_dir(p)) return p;
  }
  if (!source_dir().empty()) {
    fs::path p = source_dir() / "templates" / std::string(name);
    if (is_dir(p)) return p;
  }
  return std::nullopt;
}

std::optional<NodeRuntime> node_runtime() {
  static std::once_flag once;
  static std::optional<NodeRuntime> found;
  // The search runs once and a failure is remembered too: Node.js installed later is noticed after
  // a restart. Both programs must come from the same source, so a bundled node is not paired with
  // an npm from PATH.
  std::call_once(once, [] {
    if (auto res = resources_dir()) {
      fs::path bin = *res / "bin" / "node";
      if (is_file(bin / "node") && is_file(bin / "npm")) {
        found = NodeRuntime{bin / "node", bin / "npm", "bundled"};
        return;
      }
    }
    auto node = on_path("node");
    auto npm = on_path("npm");
    if (node && npm) found = NodeRuntime{*node, *npm, "system"};
  });
  return found;
}

std::optional<std::string> node_version(const fs::path& node) {
  try {
    ChildResult r = run_child(ChildSpec{{node.string(), "-v"}, {}, {}}, std::chrono::seconds(30));
    std::string v(text::trim(text::to_valid_utf8_lossy(r.out)));
    if (v.empty()) return std::nullopt;
    return v;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string app_data_dir_string() { return display_path(lib::app_data_dir()); }

fs::path npm_cache_dir() {
  fs::path base;
  if (auto x = env_text("XDG_DATA_HOME"); x && !x->empty()) {
    base = *x;
  } else if (auto home = env_text("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    base = app_data_dir_string();
  }
  return base / "Orvane" / "npm-cache";
}

ChildSpec npm_command(const std::vector<std::string>& args) {
  ChildSpec spec;
  auto rt = node_runtime();
  spec.argv.push_back(rt ? rt->npm.string() : std::string("npm"));
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  if (rt) {
    // npm is commonly a script that looks up node on PATH, so the runtime's folder goes first:
    // with node in /a/bin and PATH "/usr/bin", the child gets "/a/bin:/usr/bin".
    std::string path = env_text("PATH").value_or("");
    spec.env.emplace_back("PATH", rt->node.parent_path().string() + ":" + path);
  }
  spec.env.emplace_back("npm_config_cache", npm_cache_dir().string());
  return spec;
}

bool find_vite_config(const fs::path& project) {
  for (const char* name : {"vite.config.ts", "vite.config.js", "vite.config.mjs", "vite.config.cjs"}) {
    if (is_file(project / name)) return true;
  }
  return false;
}

}  // namespace tavik::stage_project
