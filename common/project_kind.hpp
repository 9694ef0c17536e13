#pragma once
// What kind of project a folder holds: one rule for every command (skill
// sync, compile, run, publish, the editor and its MCP server).
#include <filesystem>
#include <string>

namespace tavik::fsx {

enum class ProjectKind { none, engine, stage };

// Decided by what each kind's creation writes, looked at in the folder by
// descriptor (an entry is never followed):
// - engine: anything at "data.sqlite" (a link or FIFO too: the engine side
//   names it), or, without "stage.json", the levels folder "关卡" (an engine
//   project whose database is to be rebuilt from its masters);
// - stage: "stage.json", or "project.json" without either of the engine's
//   marks;
// - none: neither (also a folder that cannot be opened).
// The kind, and why the folder is taken for it, for messages:
// "有工程库 data.sqlite" / "有 关卡/，没有 stage.json" (engine),
// "有 stage.json" / "有 project.json，没有 data.sqlite 也没有 关卡/" (stage), "" (none).
// One look at the folder gives both, so they always agree.
struct ProjectKindSeen {
  ProjectKind kind = ProjectKind::none;
  std::string reason;
};
ProjectKindSeen look_at_project_kind(const std::filesystem::path& folder);

ProjectKind project_kind(const std::filesystem::path& folder);

}  // namespace tavik::fsx
