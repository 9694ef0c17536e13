// qvx skill sync: reinstalls the AI skill and the MCP settings files of a
// project folder: the stage skill pack for a stage project, the level skill
// for an engine project (fsx::project_kind decides which).
#include "tools/qvx/cli.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <cstdlib>
#include <ostream>

#include "common/error.hpp"
#include "common/project_kind.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/project/project.hpp"
#include "editor/mcp/skills.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/files.hpp"

namespace tavik::qvx {

namespace {

namespace fs = std::filesystem;

void print_settings(const std::vector<std::string>& written, std::ostream& out) {
  for (const auto& rel : written) out << "已写 MCP 配置：" << rel << "\n";
  if (written.empty()) out << "MCP 配置已是最新\n";
}

void print_install(std::string_view name, const std::string& version, const std::optional<std::string>& previous,
                   const std::vector<std::string_view>& files, std::ostream& out) {
  out << fmt::format("已安装技能 {} {}（原 {}）：\n", name, version, previous.value_or("无"));
  for (auto f : files) out << "  " << f << "\n";
}

int sync_stage(const fs::path& root, bool force, std::ostream& out, std::ostream& err) {
  auto previous = stage_project::installed_skill_version(root);
  std::string kept;
  std::string version = stage_project::install_skills(root, force, &kept);
  if (force || previous != version) {
    std::vector<std::string_view> files;
    for (const auto& f : stage_project::skill_files()) files.push_back(f.path);
    files.push_back(".version");
    print_install("tavik-content", version, previous, files, out);
    out << "目录：" << stage_project::display_path(stage_project::content_skill_dir(root)) << "\n";
    if (!kept.empty()) out << "原技能目录存为：" << kept << "\n";
  } else {
    out << fmt::format("技能 tavik-content 已是 {}，没有改动（要重装加 --force）\n", version);
  }
  try {
    // The settings name the port the editor's server listens on: the same
    // environment rule as the editor's own start.
    stage_mcp::MCP_PORT.exchange(stage_mcp::configured_mcp_port());
    if (auto note = stage_mcp::mcp_port_fallback_note(std::getenv("QVX_STAGE_MCP_PORT"))) err << *note << "\n";
    print_settings(stage_project::write_mcp_configs(root), out);
  } catch (const Error& e) {
    err << "[mcp] ⚠ 写工程 MCP 配置失败（忽略）：" << e.message() << "\n";
  }
  return 0;
}

int sync_engine(const fs::path& root, bool force, std::ostream& out, std::ostream& err) {
  // A linked .codebuddy, .cursor or .vscode is refused before anything is written.
  project::refuse_linked_parts(root);
  // The settings first, so that the list of what changed is ours to print;
  // the skill sync then finds them up to date.
  std::vector<std::string> settings;
  try {
    settings = project::write_mcp_configs(root);
  } catch (const std::exception& e) {
    err << "[skill] 写工程 MCP 配置失败（忽略）：" << error_text(e) << "\n";
  }
  project::SkillSync r = project::sync_skill_files(root, cmd::command_name(), force);
  if (r.installed) {
    std::vector<std::string_view> files;
    for (const auto& f : project::skill_files()) files.push_back(f.path);
    files.push_back(".version");
    print_install(project::kSkillName, r.version, r.previous, files, out);
    if (auto note = project::skill_sync_note(r)) out << *note << "\n";
  } else {
    out << fmt::format("技能 {} 保持 {}，没有改动（要重装加 --force）\n", project::kSkillName, r.version);
  }
  print_settings(settings, out);
  return 0;
}

}  // namespace

int cmd_skill_sync(const Args& a, std::ostream& out, std::ostream& err) {
  constexpr std::string_view kStopped = "同步被中断：收到停止信号，技能和 MCP 配置没有改动";
  say_when_stopped(std::string(kStopped));
  say_when_too_late("收到停止信号时同步已经做完，来不及停下：这次同步已完成");
  check_positional(a, 0, 1, "", "qvx skill sync [目录] [--force]");
  const std::string folder = a.positional.empty() ? std::string(".") : a.positional[0];
  // A file (a project's project.json, a master) is named as a file, with the
  // project folder it belongs to, as the other commands name it.
  if (auto refusal = cmd::file_refusal(fs::path(folder))) throw Error(*refusal);
  fs::path root = stage_project::resolve_project_dir(folder);
  const bool force = a.flag("force");
  // The one rule of what kind of project a folder is, as compile, run and
  // publish decide it.
  const fsx::ProjectKind kind = fsx::project_kind(root);
  if (kind == fsx::ProjectKind::none) throw Error("不是Tavik工程（缺 project.json）：" + folder);
  // Written as one step that a stop signal stops only before it begins.
  int status = 0;
  cmd::StopGate gate(std::string(kStopped), nullptr);
  gate.commit([&] {
    status = kind == fsx::ProjectKind::engine ? sync_engine(root, force, out, err) : sync_stage(root, force, out, err);
  });
  return status;
}

}  // namespace tavik::qvx
