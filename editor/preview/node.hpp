#pragma once
// Node.js and npm for stage projects: the editor's resources folder, the
// stage SDK folder, the located Node.js runtime, its version, the npm cache
// folder, and the one way npm children are made.
#include "editor/preview/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::stage_project {

namespace fs = std::filesystem;

struct NodeRuntime {
  fs::path node;       // the `node` program
  fs::path npm;        // the `npm` program
  std::string source;  // "bundled" or "system"
  bool operator==(const NodeRuntime&) const = default;
};

// The editor's resources folder: the executable's folder or its `resources`
// sub-folder, when it holds `sdk/src` or `bin/node/node`.
std::optional<fs::path> resources_dir();
bool is_resources_dir(const fs::path& dir);

// What the discovery looks at, so that it can be tried on made-up folders.
struct NodeSearch {
  std::optional<fs::path> resources;  // resources folder, if any
  std::string path_var;               // the PATH value
};
// First match wins: the resources folder's `bin/node` holding both `node`
// and `npm` ("bundled"); else the first PATH folder with an executable
// `node` and the first with an executable `npm` ("system"); else nothing.
std::optional<NodeRuntime> find_node(const NodeSearch& search);

// The located runtime, found once per process (the first call searches).
std::optional<NodeRuntime> node_runtime();
// Tests: replaces the cached runtime (nullopt: none found).
void set_node_runtime_for_testing(std::optional<NodeRuntime> rt);

// Runs `node -v`; the trimmed standard output, or nothing when it cannot be
// started or printed only white space.
std::optional<std::string> node_version(const fs::path& node);

// The stage SDK folder, or nothing.
std::optional<fs::path> sdk_dir();

// The editor's application-data folder as display text.
std::string app_data_dir_string();
// `Orvane/npm-cache` under LOCALAPPDATA when set (and valid text), else
// under $XDG_DATA_HOME (default ~/.local/share), else under the
// application-data folder. Not created here.
fs::path npm_cache_dir();

// The npm child for a command text such as "npm install --no-audit --no-fund":
// the words of the text as an argument vector (the first, "npm", becomes the
// runtime's npm), the runtime's node folder first on PATH, and npm_config_cache
// set to the editor's npm cache folder. The caller sets the folder and streams.
Command npm_command(std::string_view command_text);

// One of vite.config.ts/.js/.mjs/.cjs is a file in the folder.
bool find_vite_config(const fs::path& project);

// A path as text for messages and JSON.
std::string display(const fs::path& p);

}  // namespace tavik::stage_project
