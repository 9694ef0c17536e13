#pragma once
// Where the editor's stage resources are: the resources folder beside the
// program, the stage SDK, the starter packages, the template folders; the
// Node.js runtime and the one way npm children are made.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "editor/stage/process.hpp"

namespace tavik::stage_project {

namespace fs = std::filesystem;

// The repository folder this program was built from: the development
// fall-back of the SDK, starter and template searches.
fs::path source_dir();

bool is_resources_dir(const fs::path& dir);
// The program's folder when it is a resources folder, else its `resources`
// sub-folder when that is one; else nothing.
std::optional<fs::path> resources_dir();
// The stage SDK folder (with `src` and `package.json`).
std::optional<fs::path> sdk_dir();
// The SDK's `version` from its package.json.
std::optional<std::string> sdk_version(const fs::path& sdk);
// The starter folder: QVX_STARTER_DIR when set (only when it has
// node_modules), else resources/starter/vite-ts, else the source tree's.
std::optional<fs::path> starter_dir();
// The folder of template T, or nothing (T must be a plain name).
std::optional<fs::path> template_dir(std::string_view name);

struct NodeRuntime {
  fs::path node;
  fs::path npm;
  std::string source;  // "bundled" or "system"
};
// Found once per process: the resources folder's bin/node (node and npm),
// else `node` and `npm` on PATH.
std::optional<NodeRuntime> node_runtime();
// `node -v`, trimmed; nothing when it cannot run or prints nothing.
std::optional<std::string> node_version(const fs::path& node);
// XDG_DATA_HOME (default ~/.local/share), else the application-data folder,
// joined with Orvane/npm-cache.
fs::path npm_cache_dir();
std::string app_data_dir_string();
// An npm child: the runtime's npm (else "npm" from PATH) with `args`, the
// runtime's folder first on PATH and npm's cache set to ours.
ChildSpec npm_command(const std::vector<std::string>& args);
bool find_vite_config(const fs::path& project);

}  // namespace tavik::stage_project
