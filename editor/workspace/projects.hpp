#pragma once
// Engine projects as the editor's project picker sees them: creating one and
// opening one (both make it the current project), the merged list of known
// projects, adoption of existing folders, forgetting an index entry and
// refreshing a project's level skill.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/project/adopt.hpp"
#include "engine/engine/project/project.hpp"

namespace tavik::lib {

// What the front end asks of a new project; absent values take the defaults.
struct NewProjectArgs {
  std::optional<std::string> dir;
  std::string name;
  std::optional<std::uint32_t> grid_w;
  std::optional<std::uint32_t> grid_h;
  std::optional<std::string> kind;
  std::optional<std::string> layout;
  std::optional<std::string> device_id;
};

// The request new_project hands to project::create_project: the trimmed name
// ("未命名工程" when blank), kind and layout unchanged ("interactive" and
// "row-major" when absent), the device only when it is not blank (kept
// untrimmed), the grid 7x7 by default.
project::NewProjectRequest new_project_request(const NewProjectArgs& args);

// The folder a project is created in: the trimmed `dir` when not blank, else
// "<project root>/<safe name>_<unix seconds>".
std::filesystem::path new_project_target(const std::optional<std::string>& dir, std::string_view name);

// Creates the project on a worker thread (joined), opens its database,
// mirrors the personal library's elements into it (failures ignored) and
// makes it the current project. Throws Error: the creation's own message,
// "建工程线程异常退出" when the worker failed unexpectedly, or the message of
// opening the database or writing current_project.json. Before the last of
// those steps the current project stays what it was.
ProjectInfoDto new_project(const NewProjectArgs& args);

// project.json of `folder`, read by descriptor with its bound (never through
// a link): nullopt when missing, a link, unreadable or no JSON; a file past
// the bound throws the refusal that names it (fsx::too_large_refusal).
std::optional<nlohmann::json> read_project_json(const std::filesystem::path& folder);

// The display name of a database file: project.json "name" beside it, else
// "默认工程" for editor.db, else its folder's name, else "工程". Throws the
// refusal of a project.json past its bound.
std::string project_display_name(const std::string& db_path);

// Opens a project given by its folder (which must hold data.sqlite) or its
// database file and makes it the current project. Throws Error
// "工程不存在：{}（目录里应有 data.sqlite）", the refusal of a project.json
// past its bound, or the message of opening the database or writing
// current_project.json.
ProjectInfoDto open_project(const std::string& path);

// ---- The project list ----

struct ProjectEntry {
  std::string path;  // the folder joined with data.sqlite
  std::string dir;   // the folder as found
  std::string name;
  std::string kind;
  std::string grid;  // "WxH" or empty
  std::uint64_t updated_at = 0;  // data.sqlite's modification time, ms since 1970
  bool current = false;
  std::optional<std::string> skill_version;
  bool skill_outdated = false;
  bool skill_newer = false;
  bool missing = false;
};

// Adds a candidate folder unless its path key (absolute, canonical when
// possible, "/" separators, lower case) or its name key (last component,
// lower case) was seen before.
struct CandidateList {
  struct Candidate {
    std::string dir;
    bool missing = false;
  };
  std::vector<Candidate> items;
  std::vector<std::string> path_keys;
  std::vector<std::string> name_keys;

  void push_unique(std::string dir, bool missing);
};

// Every engine project the editor knows of: the recent-projects index, then
// the project root, "./projects" and the current project's folder (each root
// itself and its sub-folders holding data.sqlite), the current project first,
// then newest first. Never fails.
std::vector<ProjectEntry> list_projects();
// The list as the front end receives it (keys in declared order).
std::string project_entries_json(const std::vector<ProjectEntry>& entries);

// Removes every index entry whose normalised path equals that of the trimmed
// `dir`; false (nothing written) when none did. Throws the index write error.
bool forget_project(std::string_view dir);

// Adopts the trimmed folder on a worker thread (joined), a stop signal
// reaching it through `stops`. Throws Error: the adoption's message, or
// "adopt 线程异常退出" when the worker failed unexpectedly.
project::AdoptOutcome adopt_project(std::string_view dir, const project::AdoptStops& stops = {});

// Refreshes the level skill of the trimmed folder, which must hold
// data.sqlite ("这不是工程目录（缺 data.sqlite）：{}"). AGENTS.md names the
// command-line tool "qvx" beside the editor's own program when it is there.
project::SkillSync sync_project_skill(std::string_view dir, bool force);
std::string skill_sync_json(const project::SkillSync& sync);

}  // namespace tavik::lib
