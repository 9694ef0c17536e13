#pragma once
// The editor's files in a stage project, brought up to date whenever the
// project is created or opened: AGENTS.md, the AI skills and MCP settings,
// `.qvx/runtime.json` and the SDK copy in `src/lib/sdk`. Also the stage
// project opened last, for the MCP server.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::stage_project {

// The AI skill pack and the MCP settings files belong to the MCP module; it
// installs these three functions when it starts (set_ai_files). Until then
// the set-up uses the built-in skill version and writes neither.
struct AiFiles {
  // The skill version built into the editor.
  std::function<std::string()> builtin_skill_version;
  // Installs the skill pack (throws Error); returns the installed version.
  std::function<std::string(const std::filesystem::path& root, bool force)> install_skills;
  // Writes the MCP settings files (throws Error); returns their paths.
  std::function<std::vector<std::string>(const std::filesystem::path& root)> write_mcp_configs;
};
void set_ai_files(AiFiles files);
AiFiles ai_files();
constexpr std::string_view kDefaultSkillVersion = "1.9.0";

std::string skill_version_line(std::string_view version);
// A new AGENTS.md (before its supplementary sections).
std::string agents_template(std::string_view project_name, std::string_view skill_version);

struct AgentsSection {
  std::string_view marker;
  std::string_view block;
};
// The three supplementary sections, in the order they are appended.
const std::vector<AgentsSection>& agents_sections();

// Throws Error when AGENTS.md cannot be written or the skills not installed;
// everything else is best effort.
void prepare_environment(const std::filesystem::path& project, std::string_view project_name);

}  // namespace tavik::stage_project
