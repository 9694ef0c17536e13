// Skill and AI-tool commands: the skill state of a stage project, the
// reinstall of its skill pack and MCP settings, the chosen AI tool and the
// launch of a project in it. The work is done by editor/mcp.
#include <cstdio>
#include <optional>
#include <string>

#include "editor/commands/handlers.hpp"
#include "editor/mcp/ai_tools.hpp"
#include "editor/mcp/skills.hpp"
#include "editor/stage/files.hpp"

namespace tavik::commands::handlers {

namespace sp = stage_project;

Reply qvx_skill_info(Args& args) {
  const auto dir = args.get<std::string>("dir");
  return Reply::value(sp::skill_info(dir));
}

Reply qvx_skill_sync(Args& args) {
  const auto dir = args.get<std::string>("dir");
  const auto force = args.get<std::optional<bool>>("force");
  const auto root = sp::resolve_project_dir(dir);
  std::string kept;
  sp::install_skills(root, force.value_or(false), &kept);
  if (!kept.empty()) std::fprintf(stderr, "[skill] 原技能目录存为：%s\n", kept.c_str());
  try {
    sp::write_mcp_configs(root);
  } catch (const Error& e) {
    std::fprintf(stderr, "[mcp] ⚠ 写工程 MCP 配置失败（忽略）：%s\n", e.message().c_str());
  }
  return Reply::value(sp::skill_info(sp::display_path(root)));
}

Reply qvx_open_in_ai_tool(Args& args) {
  const auto dir = args.get<std::string>("dir");
  sp::open_in_ai_tool(dir);
  return Reply::null();
}

Reply qvx_ai_tool_get(Args&) { return Reply::value(sp::ai_tool_state()); }

Reply qvx_ai_tool_set(Args& args) {
  const auto id = args.get<std::string>("id");
  const auto command = args.get<std::optional<std::string>>("command");
  return Reply::value(sp::save_ai_tool(id, command));
}

}  // namespace tavik::commands::handlers
