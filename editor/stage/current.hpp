#pragma once
// The editor's current stage project: the folder last opened with
// `qvx_project_open`, read by the MCP server when a session has not chosen a
// project of its own. One process-wide value behind a mutex, empty at start.
#include <optional>
#include <string>

namespace tavik::stage_project {

std::optional<std::string> editor_current_project();
void set_editor_current_project(std::string display_path);

}  // namespace tavik::stage_project
