#pragma once
// The AI coding tool a stage project is opened in: five presets (four tools
// and a command of the user's own), the choice kept in `ai-tool.json` in the
// application-data folder, and the launch. Tools start from an argument
// vector, never through a shell. Failures throw tavik::Error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::stage_project {

// <application-data folder>/ai-tool.json
std::filesystem::path ai_tool_config_path();

// The file's object when it parses and its `id` is a text; else
// {"command": "", "id": "codebuddy"}.
nlohmann::json load_ai_tool_config();

// [{id, name, search}] of the five presets; `search` holds the launcher
// names looked up on PATH, in order.
nlohmann::json ai_tool_presets();

// {config, path, presets}.
nlohmann::json ai_tool_state();

// Saves a choice and returns the new state. "不认识的 AI 工具：{}",
// "自定义工具要填启动命令（如 code 或某程序的完整路径）", or the write's error.
nlohmann::json save_ai_tool(std::string_view id, const std::optional<std::string>& command);

// The argument vector that opens folder text `folder` in the chosen tool
// (without starting anything): the launcher first, then any words of a custom
// command, then the folder. "还没配置自定义 AI 工具命令（AI 工具 → 默认打开 AI 工具）",
// "没找到 {} 的启动命令：…".
std::vector<std::string> ai_tool_argv(const nlohmann::json& config, const std::string& folder);

// Words of a custom command: split at blanks, with '…' and "…" quoting and a
// backslash escaping the next character outside single quotes. A text that
// names an existing file or a program on PATH as a whole stays one word.
std::vector<std::string> split_command(std::string_view command);

// Opens project folder `dir` (checked with resolve_project_dir) in the chosen
// tool; returns once the process has started ("启动失败：{}").
void open_in_ai_tool(std::string_view dir);

}  // namespace tavik::stage_project
