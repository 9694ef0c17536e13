#pragma once
// The skill pack for AI coding tools, installed into every stage project under
// `.codebuddy/skills/tavik-content`, and the MCP settings files through which
// four AI tools find the editor's local MCP server. Failures throw
// tavik::Error with the user-facing text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/stage/work.hpp"

namespace tavik::stage_project {

struct SkillFile {
  std::string_view path;  // relative to the skill folder
  std::string_view text;
};
// The ten texts of the pack, in the order they are written.
const std::vector<SkillFile>& skill_files();

// The `version` of the built-in skill.json; "0.0.0" when it has none.
std::string builtin_skill_version();
// The same rule for any skill.json text.
std::string skill_version_of(std::string_view skill_json);

// <root>/.codebuddy/skills/tavik-content
std::filesystem::path content_skill_dir(const std::filesystem::path& root);

// installed_skill_version(root) is in editor/stage/work.hpp.

// Installs the pack unless the installed version already is the built-in one
// (force installs anyway); the folder it replaces is kept as
// `tavik-content.bak`, or `tavik-content.bak-2`, … when earlier backups are
// there (none is replaced), and that folder is put in `kept` when given.
// Returns the built-in version.
std::string install_skills(const std::filesystem::path& root, bool force, std::string* kept = nullptr);

// {bundled, consistent, customDir, customExists, dir, hasBackup, installed}
// of a project folder (checked with resolve_project_dir).
nlohmann::json skill_info(std::string_view dir);

// Puts the "qvx-stage" entry into the MCP settings files of the four AI
// tools; returns the relative paths of the files written (unchanged ones and
// ones that are not JSON objects are left alone).
std::vector<std::string> write_mcp_configs(const std::filesystem::path& root);

// The settings files, in the order they are written.
struct McpTarget {
  std::string_view rel;
  std::string_view table;  // "mcpServers" or "servers"
  bool typed;              // the entry carries "type": "http"
};
const std::vector<McpTarget>& mcp_targets();

// Hands these operations to the stage project set-up (set_ai_files).
void use_skill_pack();

}  // namespace tavik::stage_project
