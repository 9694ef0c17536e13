#pragma once
// The front end's housekeeping: its log file with one roll-over, where the
// editor keeps its data, showing a path in the file manager, and the run
// marker through which the next start learns whether this run ended cleanly.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace tavik::diagnostics {

// editor.log is moved to editor.log.1 once it is larger than this.
inline constexpr std::uintmax_t kLogRollBytes = 2u * 1024u * 1024u;

// "{timestamp} [{LEVEL}] {target} {message}\n", every line feed of the
// message written as " ⏎ ".
std::string log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                     std::string_view message);

// Appends one line to logs/editor.log in the application-data folder, first
// moving a file larger than kLogRollBytes to editor.log.1 (replacing it; a
// failed move is ignored). Throws Error "写日志失败：{}".
void append_log(std::string_view level, std::string_view target, std::string_view message);

// {dataDir, logFile, projectDir, version} (keys sorted).
nlohmann::json app_info();

// Shows `path` in the file manager: for a path that exists its folder is
// opened (the parent folder), otherwise the path itself is handed over.
// Starts "xdg-open" (looked up on PATH) with an argument vector, detached and
// not waited for. Throws Error "路径为空" or "打开资源管理器失败：{}".
void reveal_path(std::string_view path);

// run_state.json: written compactly, replaced atomically. Throws Error
// "写运行标记失败：{}".
void write_run_marker(const nlohmann::json& value);
// The stored value; null when the file is missing, unreadable or not JSON.
nlohmann::json read_run_marker();
// The stored value (null as above); the file is deleted in any case.
nlohmann::json take_run_marker();

}  // namespace tavik::diagnostics
