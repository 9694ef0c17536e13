#pragma once
// The eleven stage tools of the MCP server and the rules they share: which
// project a call works on, required arguments and paths inside the project.
// A tool returns its data or throws tavik::Error with the text for the client.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

namespace fs = std::filesystem;

// The argument's text when `args` is an object whose member `key` is a JSON
// string; else "缺参数 {}（字符串）".
std::string required_str(const nlohmann::json& args, std::string_view key);

// The project folder of a call: the session's chosen project while the
// editor stays on the project it had when it was chosen, else the editor's.
fs::path session_project_dir(McpServerState& state);

std::string to_forward_slashes(std::string_view text);

// Names, counts and the preview of a project folder; fails only when
// project.json cannot be read.
nlohmann::json project_status(const fs::path& folder);

// Runs the tool `name` with `args`. Throws Error with the tool's message
// (also "不认识的 tool：{}").
nlohmann::json call_tool(McpServerState& state, std::string_view name, const nlohmann::json& args);

// Equality of generic JSON values where an integer never equals a number
// written with a fraction or exponent (1 differs from 1.0).
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// True when the new devices are the old ones, perhaps in another order: both
// lists equally long and each new device equal to its own old device of the
// same "id" (each old device matched once).
bool devices_unchanged(const nlohmann::json& old_devices, const nlohmann::json& new_devices);

}  // namespace tavik::stage_mcp
