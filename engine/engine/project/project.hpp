#pragma once
// Engine project folder: the starter texts of a new project, the writer that
// fills a file only where nothing exists yet, the reader of project.json,
// project creation, the level skill and AI-tool settings kept in a project,
// adoption of existing folders and the recent-projects index.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavik::store {
class Pool;
}
namespace tavik::fsx {
class Dir;
struct MadeFolder;
}

namespace tavik::project {

// Folder names of an engine project, in the order they are created.
inline constexpr std::string_view kLevelsDir = "关卡";
inline constexpr std::string_view kScreensDir = "屏幕";
inline constexpr std::string_view kPlanningDir = "策划";
inline constexpr std::string_view kMediaDir = "素材";
inline constexpr std::string_view kDeliveryDir = "交付产物";
// All of them, in that order.
inline constexpr std::string_view kProjectDirs[] = {kLevelsDir, kScreensDir, kPlanningDir, kMediaDir,
                                                    kDeliveryDir};

// Refuses a project folder whose levels folder, ".vrk", database or AI-tool
// folders (".codebuddy", ".cursor", ".vscode") are links, with
// "路径越界：「{part}」是链接，…", and one with a link or special file at the
// database's side files ("data.sqlite-journal", "-wal", "-shm") with a
// message naming it; called before any of them is read or written. Parts
// deeper down are refused where they are opened (fsx::Dir).
void refuse_linked_parts(const std::filesystem::path& dir);

// Name, kind and grid of a project, as read from its project.json.
struct ProjectMeta {
  std::string name;
  std::string kind;
  std::uint32_t grid_w = 0;
  std::uint32_t grid_h = 0;
};

// Writes `bytes` to the file `name` in the open folder `dir` unless something
// (file, folder, link) is already there (O_EXCL, never through a link). A
// failure is printed as a warning and otherwise ignored.
void write_if_missing(const fsx::Dir& dir, std::string_view name, std::string_view bytes);
// The same, but a file that cannot be written (disk full, no permission) is
// an Error naming it; a partly written file is removed.
void write_new_file(const fsx::Dir& dir, std::string_view name, std::string_view bytes);

// The ProjectMeta of `folder`/project.json, or nullopt when the file is
// missing, unreadable, a link, not JSON, or lacks a text "name" or an
// integer grid.
std::optional<ProjectMeta> read_project_meta(const std::filesystem::path& folder);
// The same of the project folder held open as `root`.
std::optional<ProjectMeta> read_project_meta(const fsx::Dir& root);

// Label of a work kind in the README: 待机, 展示, 特效, else 交互.
std::string_view kind_label(std::string_view kind);

// The project-root README.md.
std::string readme_text(std::string_view name, std::uint32_t grid_w, std::uint32_t grid_h,
                        std::string_view kind);

// 策划/00-玩法说明.md
std::string planning_doc_text(std::string_view name);

// 关卡/README.md, the guide of the level folder.
std::string_view levels_readme_text();

// The default index.html of a screen.
std::string screen_page_html(std::string_view title, std::uint32_t width, std::uint32_t height);

// ---- Creation ----

// What a new project should be. Texts are trimmed where they are used.
struct NewProjectRequest {
  std::string name;
  std::string kind;    // empty: "interactive"
  std::string layout;  // empty: "row-major"
  std::optional<std::string> device_id;
  std::uint32_t grid_w = 0;
  std::uint32_t grid_h = 0;
  // The command AGENTS.md tells AI tools to run (none: the default text).
  std::optional<std::string> command_name;
};

struct CreatedProject {
  std::string db_path;
  std::string dir;
  std::string name;
  std::string kind;
  std::uint32_t grid_w = 0;
  std::uint32_t grid_h = 0;
  // The project folder as made, still held: what follows the creation (the
  // editor opening the project) reaches it through what is held.
  std::shared_ptr<const fsx::MadeFolder> folder;
};

// Work kinds in the order the error message lists them.
inline constexpr std::string_view kKinds[] = {"interactive", "standby", "show", "fx"};

// Creates a project in `dir` (new or empty): database with the first level,
// venue document and meta values, folders, starter files, standard step
// sounds, project.json and the AI-tool files. The folder is held from the
// moment it is made (or found empty) and everything is written through what
// is held; when its path no longer leads to it by the end (exchanged for a
// link or another folder), what was made is removed and it fails
// "新工程的目录在新建时被换成了链接或别的文件夹，已放弃新建：{dir}（没有写到别处）".
// Throws Error with the user's message. Blocks until done.
CreatedProject create_project(const std::filesystem::path& dir, const NewProjectRequest& request);
// That refusal, for the folder `dir` of a new project exchanged meanwhile
// (also after the creation, while it is opened); `own` names what of its
// own the creation's clean-up could not remove or reach (a folder it made,
// moved away by another program), "" for nothing.
Error folder_replaced_refusal(const std::filesystem::path& dir, const std::string& own = {});

// Fills a project database that was just created (missing or empty file)
// the way project creation does: the venue document and meta values from
// project.json (7x7 row-major interactive when it cannot be read) and the
// standard step sounds (written under `sounds_root`'s media folder when
// given, else the project's). Throws Error with the user's message.
void seed_recreated_database(store::Pool& db, const std::filesystem::path& dir,
                             const std::optional<std::filesystem::path>& sounds_root = std::nullopt);

// The last named component of a folder path (trailing separators and "."
// pieces ignored), or nullopt for a root or a path ending in "..".
std::optional<std::string> folder_name(const std::filesystem::path& dir);

// ---- Level skill and AI-tool settings ----

inline constexpr std::string_view kSkillName = "led-level";
inline constexpr std::string_view kSkillVersion = "0.3.30";
inline constexpr std::uint16_t kMcpPort = 2174;

struct SkillSync {
  bool installed = false;
  std::string version;
  std::optional<std::string> previous;
  // What an install replaced: skill files (paths inside the skill folder)
  // that differed or were missing; the folder that keeps the older skill
  // folder (led-level.bak, or led-level.bak-2, … when earlier backups are
  // there: none is ever replaced), and whether a differing AGENTS.md was kept
  // beside it, under which name (AGENTS.md.bak, AGENTS.md.bak-2, …).
  std::vector<std::string> replaced;
  std::optional<std::string> skill_backup;
  bool agents_backup = false;
  std::string agents_backup_name;
};

// Moves the entry `name` of `from` into `to` under the first free name of
// `base`, `base-2`, `base-3`, … (an exclusive rename: nothing there is ever
// replaced, so every earlier backup stays). Returns the name taken. Error
// "保留备份 {name} 失败：{reason}" when it cannot be moved.
std::string keep_aside(const fsx::Dir& from, std::string_view name, const fsx::Dir& to, std::string_view base);
// One line naming what an install replaced, or nullopt when nothing was.
std::optional<std::string> skill_sync_note(const SkillSync& sync);

// One file of the built-in skill: path inside the skill folder and its text
// (CR LF line ends).
struct SkillFile {
  std::string_view path;
  std::string text;
};
// The 16 files of the built-in skill, in the order they are written.
const std::vector<SkillFile>& skill_files();
// The AGENTS.md template with its {{VERSION}}, {{CMD}} and {{BIN}}
// placeholders.
const std::string& agents_template();

// Removes what the writers of a skill sync that was stopped left: the
// atomic writer's temporary files of processes no longer running in the
// project folder, the settings folders (.codebuddy, .cursor, .vscode), the
// project's own folders and everywhere below ".codebuddy/skills" (backups
// included). Never throws; the names removed, relative to the project.
std::vector<std::string> remove_dead_sync_temps(const fsx::Dir& root);

// Tops up the project's folders and starter documents, writes the MCP
// settings and installs the built-in skill and AGENTS.md unless the
// installed skill is the same or newer (force installs anyway); the
// leftovers of a stopped sync go first (remove_dead_sync_temps). Throws
// Error with the user's message when the skill or AGENTS.md is not written.
// Everything is written by descriptor from the project folder: a link on
// the way to a starter document is named in a warning and nothing is
// written there; one on the way to the skill (".codebuddy/skills", "_led",
// "led-level", its subfolders) fails the sync naming it. Nothing outside
// the project is written, renamed or removed, and the older skill folder
// is moved aside only within the project.
SkillSync sync_skill_files(const std::filesystem::path& project_dir,
                           const std::optional<std::string>& command_name, bool force);
// The same in the project folder held open as `root` (one this process has
// just made), named `project_dir` in messages.
SkillSync sync_skill_files(const fsx::Dir& root, const std::filesystem::path& project_dir,
                           const std::optional<std::string>& command_name, bool force);

// Puts the "Orvane" MCP entry into the four AI tools' settings files.
// Returns the relative paths of the files written (unchanged ones left out);
// throws Error on a write failure (a linked folder on the way among them). A
// settings file that is itself a link is left alone with a warning.
std::vector<std::string> write_mcp_configs(const std::filesystem::path& project_dir);
// The same in the project folder held open as `root`.
std::vector<std::string> write_mcp_configs(const fsx::Dir& root);

// The trimmed text of the managed skill folder's ".version", or nullopt when
// missing, unreadable, behind a link or blank.
std::optional<std::string> installed_skill_version(const std::filesystem::path& project_dir);

// True when version text `a` is newer than `b` (dot-separated numbers).
bool compare_versions(std::string_view a, std::string_view b);

// The command text that AGENTS.md shows for a command name: the trimmed name
// in backquotes, or the default "qvx" with its hint when there is none or it
// is not a plain program name or path.
std::string agents_command_text(const std::optional<std::string>& command_name);
// The command the AGENTS.md command lines run: the trimmed name when it is a
// plain program name or path, else "qvx".
std::string agents_command_bin(const std::optional<std::string>& command_name);

// Key under which two project paths count as the same project: canonical
// path (or the path as given), "/" separators, lower case.
std::string normalize_path(const std::filesystem::path& path);

// ---- Adoption and the recent-projects index ----

struct AdoptOutcome {
  std::string dir;
  std::string name;
  std::string kind;
  std::uint32_t grid_w = 0;
  std::uint32_t grid_h = 0;
  bool wrote_project_json = false;
  std::optional<std::string> backup;
  std::string skill_version;
};

struct IndexEntry {
  std::string path;
  std::uint64_t added_at = 0;  // milliseconds since 1970

  bool operator==(const IndexEntry&) const = default;
};

// Makes an existing project folder usable: one-time backup of data.sqlite,
// table upgrades, a project.json when it has no readable one, the skill
// files, and an entry in the recent-projects index. Throws Error with the
// user's message.
AdoptOutcome adopt_project(const std::filesystem::path& dir);
// The outcome as the front end receives it: dir, name, kind, gridW, gridH,
// wroteProjectJson, backup, skillVersion (compact JSON, in this order).
std::string adopt_outcome_json(const AdoptOutcome& outcome);

// projects.json in the application-data folder (nothing is created).
std::filesystem::path index_path();
// The index entries; an index that is missing or malformed reads as empty.
std::vector<IndexEntry> load_index();
// Replaces the index file with `entries` (atomically). Throws Error.
void save_index(const std::vector<IndexEntry>& entries);
// The pretty JSON text of an index.
std::string index_json(const std::vector<IndexEntry>& entries);

}  // namespace tavik::project
