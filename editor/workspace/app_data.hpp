#pragma once
// The application-data folder and the editor's own files in it: the current
// project, the user settings, the venue data, the run marker and the front
// end's log file; the file-system-safe name made from user text.
//
// Every file here that is replaced is written atomically (a temporary file
// beside it, then a rename). A file that cannot be read or parsed reads as
// its defaults; before such a file is next written over, its bytes are kept
// aside as "<name>.broken-<ms>" so nothing the user had is silently lost.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/sys.hpp"  // lib::app_data_dir, lib::unix_now, lib::unix_now_ms

namespace tavik::lib {

namespace fs = std::filesystem;

// ---- Generic application-data files ----

// The file's JSON value; nullopt when it is missing, unreadable or not JSON.
std::optional<nlohmann::json> read_app_json(const fs::path& path);

// Replaces the file atomically with `bytes`. When the file present now cannot
// be read or does not parse as JSON, it is first renamed to
// "<name>.broken-<ms>" beside it. Throws Error with the system's message.
void write_app_file(const fs::path& path, std::string_view bytes);

// ---- Current project (current_project.json) ----

inline constexpr const char* kDefaultProjectPath = "./editor.db";
inline constexpr const char* kDefaultProjectName = "默认工程";

struct CurrentProject {
  std::string path = kDefaultProjectPath;  // the project's database file, as stored
  std::string name = kDefaultProjectName;

  bool operator==(const CurrentProject&) const = default;
};

fs::path current_project_json_path();
// Never fails: a missing, unreadable or invalid file gives the defaults;
// each key falls back on its own when it is not a string.
CurrentProject current_project();
// The file's text: pretty JSON, two spaces, "name" before "path", no final
// line break.
std::string current_project_json(const std::string& path, const std::string& name);
// Writes current_project.json, then refreshes the screens fingerprint.
// Throws Error "写入当前工程配置失败: {}".
void set_current_project(const std::string& path, const std::string& name);

// ---- Settings (settings.json; the editor never writes it) ----

fs::path settings_json_path();
// The trimmed "projectRoot" of settings.json when it is a non-blank string;
// else $USERPROFILE (or HOME, else ".")/Documents/Orvane/工程. Created with
// its ancestors (a failure is ignored).
fs::path project_root_dir();

// ---- Venue data (site.json) ----

std::string site_json_path();
// The text of site.json when it reads and parses as JSON (null included); else the
// current project's stored stage payload when it parses as non-null JSON
// (written to site.json, a write failure ignored); else none. Never fails.
std::optional<std::string> load_site();
// Throws Error "场地数据不是合法 JSON" (nothing written) or
// "写场地文件失败: {}". Any JSON value, null included, is stored unchanged.
void save_site(std::string_view text);

// ---- Run marker (run_state.json) and front-end log ----

fs::path run_state_path();
// Adds "clean": true and "cleanAt" to an existing marker object and writes it
// compactly with sorted keys; no file, nothing happens; a JSON value that is
// not an object is rewritten unchanged. Throws Error "写运行标记失败：{}".
void mark_clean_exit();
// The current time at UTC+8 as "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp();
// The same text for a given number of seconds since 1970 (UTC); negative
// values count as 0.
std::string local_timestamp_at(std::int64_t unix_seconds);
// "logs/editor.log" in the folder (the "logs" folder is created).
fs::path editor_log_path();

// ---- Names ----

// Letters and digits of any script, "-" and "_" stay; a space becomes "_";
// everything else is dropped; "_" is trimmed at both ends; an empty result
// becomes "project_" followed by the Unix seconds.
std::string safe_name(std::string_view text);

}  // namespace tavik::lib
