/*
 * Creates, opens, lists, forgets and adopts projects, each of them a folder around a data.sqlite
 * file. new_project and open_project end in the same steps: open the database, mirror the
 * library's elements into it, then switch the current project, so a failure before the switch
 * leaves the selection as it was. list_projects gathers folders from the index and a few roots
 * into a CandidateList, then reads the details of the survivors from disk. Creation and adoption
 * run on a joined worker thread whose errors are thrown again in the caller. Two small writers
 * turn results into JSON for the front end.
 */
#include "editor/workspace/projects.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/project/util.hpp"

namespace tavik::lib {

namespace {

constexpr const char* kDbFile = "data.sqlite";
constexpr const char* kUnnamedProject = "未命名工程";

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

bool holds_database(const fs::path& dir) {
  std::error_code ec;
  // The error_code form returns false instead of throwing, so a folder that cannot be looked into
  // counts as holding no database.
  return fs::exists(dir / kDbFile, ec);
}

// Runs `body` on one worker thread and waits for it. An Error thrown there
// comes back as it is; anything else becomes Error(`crash_message`).
template <class T, class F>
T run_on_worker(F body, const char* crash_message) {
  // The worker writes these three through references and the caller reads them only after join(),
  // so they need no lock. Nothing may escape the lambda: an exception leaving a thread function
  // ends the whole process.
  std::optional<T> result;
  std::optional<Error> failure;
  bool crashed = false;
  std::thread worker([&] {
    try {
      result.emplace(body());
    } catch (const Error& e) {
      failure = e;
    } catch (...) {
      crashed = true;
    }
  });
  worker.join();
  if (crashed) throw Error(crash_message);
  if (failure) throw *failure;
  // Reached only when neither flag was set, which means body() returned and the optional is
  // filled.
  return std::move(*result);
}

// Makes the new database current and lets the cached pool follow it.
void make_current(const std::string& db_path, const std::string& name) {
  // Kept outside the try: a failed switch must reach the caller, while a failure to refresh the
  // pool afterwards must not undo it.
  set_current_project(db_path, name);
  try {
    (void)project_library();
  } catch (const std::exception&) {
    // The database was opened a moment ago; a later command reports a failure.
  }
}

void mirror_library(const store::PoolPtr& library, store::Pool& project) {
  try {
    // A null library means there is nothing to mirror, and the project is used as it is.
    if (library) library::sync_elements(*library, project);
  } catch (const std::exception&) {
    // The mirror is repeated by load_elements; a failure here stays silent.
  }
}

std::string canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // canonical() fails for a path that does not exist; its text as given then serves as the key, so
  // a missing project can still be compared.
  return path_text(ec ? p : c);
}

std::uint64_t modified_ms(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // A time before 1970 would wrap to a huge number in the unsigned cast and sort as the newest, so
  // it becomes 0, like a file that cannot be read. Otherwise seconds and nanoseconds are joined:
  // 1700000000 s and 250000000 ns give 1700000000250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// The path of the editor's program, when the system tells it.
std::optional<fs::path> own_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

// ---- Creating and opening ----

project::NewProjectRequest new_project_request(const NewProjectArgs& args) {
  project::NewProjectRequest req;
  const std::string_view name = text::trim(args.name);
  req.name = name.empty() ? std::string(kUnnamedProject) : std::string(name);
  req.kind = args.kind.value_or(kDefaultWorkKind);
  req.layout = args.layout.value_or("row-major");
  if (args.device_id && !text::trim(*args.device_id).empty()) req.device_id = args.device_id;
  req.grid_w = args.grid_w.value_or(7);
  req.grid_h = args.grid_h.value_or(7);
  return req;
}

fs::path new_project_target(const std::optional<std::string>& dir, std::string_view name) {
  if (dir) {
    const std::string_view d = text::trim(*dir);
    // A `dir` of blanks only falls through to the generated folder, just like an absent one.
    if (!d.empty()) return fs::path(std::string(d));
  }
  return project_root_dir() / fmt::format("{}_{}", safe_name(name), unix_now());
}

ProjectInfoDto new_project(const NewProjectArgs& args) {
  // Fetched before anything is created, so that a throw here leaves no new folder behind.
  store::PoolPtr library = resource_library();
  const project::NewProjectRequest req = new_project_request(args);
  const fs::path target = new_project_target(args.dir, req.name);
  const project::CreatedProject made = run_on_worker<project::CreatedProject>(
      [&] { return project::create_project(target, req); }, "建工程线程异常退出");
  // The new project is opened and made current through its folder as made,
  // still held (the cached pool keeps it), and answered only while its path
  // still leads there.
  const CurrentProject previous = current_project();
  const fsx::Dir& folder = made.folder->dir;
  bool replaced = false;
  try {
    // Lives to the end of the try block and is declared before the pool, so it covers the opening,
    // the mirroring and the switch.
    store::HeldFolderFiles held(folder.fd(), kDbFile, folder.path());
    store::PoolPtr pool = open_database_in_folder(made.db_path);
    mirror_library(library, *pool);
    make_current(made.db_path, made.name);
    // Checked last, so that a folder swapped during any of the steps above is noticed even though
    // they all succeeded.
    replaced = !fsx::leads_to(made.dir, folder);
  } catch (...) {
    // A failure may itself come from the swap. If the path no longer leads to the folder made, the
    // first error is dropped for the refusal below; otherwise it is passed on.
    replaced = !fsx::leads_to(made.dir, folder);
    if (!replaced) throw;  // the project, made whole, stays; the current one is unchanged
  }
  if (replaced) {
    // Nothing of it stays, and the current project is again the one before.
    if (current_project().path != previous.path) {
      try {
        // A failure to switch back is swallowed so that the clean-up and the refusal still follow.
        set_current_project(previous.path, previous.name);
      } catch (const std::exception&) {
      }
    }
    // Works from the folder still held, not from its path, which by now leads somewhere else.
    const fsx::MadeLeft left = fsx::remove_made_left(*made.folder);
    throw project::folder_replaced_refusal(fs::path(made.dir), left.for_refusal());
  }
  return ProjectInfoDto{made.db_path, made.name, false, made.kind};
}

std::optional<nlohmann::json> read_project_json(const fs::path& folder) {
  std::optional<std::string> body;
  try {
    // A bare file name such as "data.sqlite" has an empty parent path; "." stands for the working
    // directory then.
    body = fsx::read_at(fsx::open_root(folder.empty() ? fs::path(".") : folder), "project.json",
                        project::kMaxProjectJsonBytes);
  } catch (const Error& e) {
    // Only the size refusal passes through. project_display_name lets it go on to its caller,
    // while list_projects logs it and falls back to the folder's name.
    if (fsx::is_too_large_refusal(e.message())) throw;
    return std::nullopt;
  }
  if (!body) return std::nullopt;
  try {
    // Any valid JSON is returned, an array or a number included, so callers test is_object()
    // before looking up keys.
    return json::read<nlohmann::json>(*body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string project_display_name(const std::string& db_path) {
  const fs::path db(db_path);
  fs::path folder = db.parent_path();
  if (auto meta = read_project_json(folder)) {
    if (meta->is_object()) {
      // A "name" that is no string is passed over. For "/w/demo/data.sqlite" without a usable name
      // in project.json, the steps below give "demo".
      auto it = meta->find("name");
      if (it != meta->end() && it->is_string()) return it->get<std::string>();
    }
  }
  if (db_path == kDefaultProjectPath || db.filename() == "editor.db") return kDefaultProjectName;
  if (!folder.empty()) {
    if (auto name = project::folder_name(folder)) return *name;
  }
  return "工程";
}

ProjectInfoDto open_project(const std::string& path) {
  std::error_code ec;
  // A path that is no folder, or does not exist, is taken as the database file itself, and the
  // check below refuses it when it is not there.
  fs::path db = fs::is_directory(path, ec) ? fs::path(path) / kDbFile : fs::path(path);
  if (!fs::exists(db, ec)) {
    throw Error(fmt::format("工程不存在：{}（目录里应有 data.sqlite）", path_text(db)));
  }
  // A project whose levels folder, database or state folders are links is
  // refused before anything is written there.
  if (db.filename() == kDbFile) project::refuse_linked_parts(db.parent_path());
  const std::string db_path = path_text(db);
  // Worked out before the database is opened, so an oversized project.json refuses the project
  // while nothing has been mirrored or switched.
  const std::string name = project_display_name(db_path);
  store::PoolPtr library = resource_library();
  store::PoolPtr pool = open_database(db_path);
  mirror_library(library, *pool);
  // Comes last: a throw from any step above leaves the current project as it was.
  make_current(db_path, name);
  return project_info(db_path, name, work_kind(*pool));
}

// ---- The project list ----

void CandidateList::push_unique(std::string dir, bool missing) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) abs = fs::path(dir);
  fs::path canon = fs::canonical(abs, ec);
  // The key is for comparing only; the entry keeps the folder's text as it was passed in.
  std::string path_key = path_text(ec ? abs : canon);
  std::replace(path_key.begin(), path_key.end(), '\\', '/');
  path_key = text::to_lower(path_key);
  std::optional<std::string> name_key;
  if (auto name = project::folder_name(fs::path(dir))) name_key = text::to_lower(*name);

  if (std::find(path_keys.begin(), path_keys.end(), path_key) != path_keys.end()) return;
  // The first candidate wins. After "/a/Demo" is kept, "/b/demo" has a new path key but the same
  // name key "demo" and is dropped. Keys are stored only for accepted folders, so a dropped one
  // cannot shut out a later one.
  if (name_key && std::find(name_keys.begin(), name_keys.end(), *name_key) != name_keys.end()) return;
  path_keys.push_back(std::move(path_key));
  if (name_key) name_keys.push_back(std::move(*name_key));
  items.push_back({std::move(dir), missing});
}

std::vector<ProjectEntry> list_projects() {
  const CurrentProject cur = current_project();
  const std::string current_key = canonical_text(fs::path(cur.path));

  // The order matters because push_unique keeps the first of two equal names: index entries come
  // before these roots, and these before the current project's parent folder.
  std::vector<fs::path> roots{project_root_dir(), fs::path("./projects")};
  if (auto parent = fs::path(cur.path).parent_path(); !parent.empty()) roots.push_back(parent);

  CandidateList list;
  for (const auto& entry : project::load_index()) {
    // An index entry stays in the list without its database, marked missing, so that the user can
    // still see and forget it. Scanned folders are added only when they hold one.
    list.push_unique(entry.path, !holds_database(fs::path(entry.path)));
  }
  for (const auto& root : roots) {
    if (holds_database(root)) list.push_unique(path_text(root), false);
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that does not exist or cannot be read is skipped, and the remaining roots are still
    // scanned.
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      const fs::path sub = it->path();
      // A project an import is still making (or a killed one left, which
      // the next import removes) is no project yet.
      if (fsx::is_atomic_temp_name(sub.filename().string())) continue;
      if (fs::is_directory(sub, tec) && holds_database(sub)) list.push_unique(path_text(sub), false);
    }
  }

  std::vector<ProjectEntry> out;
  std::vector<std::string> seen;
  for (const auto& c : list.items) {
    const fs::path dir(c.dir);
    const fs::path db = dir / kDbFile;
    // A second check for duplicates, by the database file itself: two differently named folders
    // whose data.sqlite resolves to the same file give one entry, the first.
    const std::string key = canonical_text(db);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);

    ProjectEntry e;
    e.path = path_text(db);
    e.dir = c.dir;
    e.name = project::folder_name(dir).value_or("工程");
    std::optional<nlohmann::json> meta;
    try {
      meta = read_project_json(dir);
    } catch (const Error& e) {
      log::warn("workspace", e.message());  // listed by its folder's name
    }
    if (meta && meta->is_object()) {
      if (auto it = meta->find("name"); it != meta->end() && it->is_string()) e.name = it->get<std::string>();
      if (auto it = meta->find("kind"); it != meta->end() && it->is_string()) e.kind = it->get<std::string>();
      if (auto g = meta->find("grid"); g != meta->end() && g->is_object()) {
        auto w = g->find("w");
        auto h = g->find("h");
        // Negative, fractional or text sizes leave the grid empty; w 7 and h 9 give "7x9".
        if (w != g->end() && h != g->end() && w->is_number_unsigned() && h->is_number_unsigned()) {
          e.grid = fmt::format("{}x{}", w->get<std::uint64_t>(), h->get<std::uint64_t>());
        }
      }
    }
    e.updated_at = modified_ms(db);
    // Both keys come from canonical_text on a database path, so a current project reached through
    // a link is still recognised.
    e.current = key == current_key;
    e.skill_version = project::installed_skill_version(dir);
    const std::string latest(project::kSkillVersion);
    // The two flags ask the same comparison with its arguments swapped. A project without an
    // installed version counts as outdated and never as newer.
    e.skill_outdated = !e.skill_version || project::compare_versions(latest, *e.skill_version);
    e.skill_newer = e.skill_version && project::compare_versions(*e.skill_version, latest);
    e.missing = c.missing;
    out.push_back(std::move(e));
  }

  // With times 100 (current), 300 and 200 the order is 100, 300, 200. Equal times keep the order
  // in which the candidates were found, and entries whose time could not be read (0) sink to the
  // end.
  std::stable_sort(out.begin(), out.end(), [](const ProjectEntry& a, const ProjectEntry& b) {
    if (a.current != b.current) return a.current;
    return a.updated_at > b.updated_at;
  });
  return out;
}

std::string project_entries_json(const std::vector<ProjectEntry>& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("path"); w.value(std::string_view(e.path));
    w.key("dir"); w.value(std::string_view(e.dir));
    w.key("name"); w.value(std::string_view(e.name));
    w.key("kind"); w.value(std::string_view(e.kind));
    w.key("grid"); w.value(std::string_view(e.grid));
    w.key("updatedAt"); w.value(e.updated_at);
    w.key("current"); w.value(e.current);
    w.key("skillVersion");
    // The key is written even without a version, with null as its value, so each object has the
    // same keys.
    if (e.skill_version) w.value(std::string_view(*e.skill_version));
    else w.null();
    w.key("skillOutdated"); w.value(e.skill_outdated);
    w.key("skillNewer"); w.value(e.skill_newer);
    w.key("skillLatest"); w.value(project::kSkillVersion);
    w.key("missing"); w.value(e.missing);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

bool forget_project(std::string_view dir) {
  const std::string key = project::normalize_path(fs::path(std::string(text::trim(dir))));
  std::vector<project::IndexEntry> keep;
  bool removed = false;
  for (auto& e : project::load_index()) {
    // Every entry with the same normalised path goes, duplicates included; the others keep their
    // order. They are moved out of the loaded list, so `keep` is what gets saved.
    if (project::normalize_path(fs::path(e.path)) == key) removed = true;
    else keep.push_back(std::move(e));
  }
  if (!removed) return false;
  project::save_index(keep);
  return true;
}

project::AdoptOutcome adopt_project(std::string_view dir, const project::AdoptStops& stops) {
  fs::path folder(std::string(text::trim(dir)));
  // `stops` can be captured by reference because run_on_worker joins the thread before it returns.
  return run_on_worker<project::AdoptOutcome>([folder, &stops] { return project::adopt_project(folder, stops); },
                                              "adopt 线程异常退出");
}

project::SkillSync sync_project_skill(std::string_view dir, bool force) {
  const std::string folder(text::trim(dir));
  if (!holds_database(fs::path(folder))) {
    throw Error(fmt::format("这不是工程目录（缺 data.sqlite）：{}", folder));
  }
  std::optional<std::string> command;
  if (auto exe = own_program()) {
    std::error_code ec;
    const fs::path qvx = exe->parent_path() / "qvx";
    // The tool is named only when it is a regular file this process may execute; otherwise
    // `command` stays empty and the sync still runs.
    if (fs::is_regular_file(qvx, ec) && ::access(qvx.c_str(), X_OK) == 0) command = path_text(qvx);
  }
  return project::sync_skill_files(fs::path(folder), command, force);
}

std::string skill_sync_json(const project::SkillSync& sync) {
  json::Writer w;
  w.begin_object();
  w.key("installed"); w.value(sync.installed);
  w.key("version"); w.value(std::string_view(sync.version));
  w.key("previous");
  // Null tells the front end that the sync reported no earlier version.
  if (sync.previous) w.value(std::string_view(*sync.previous));
  else w.null();
  w.end_object();
  return w.take();
}

}  // namespace tavik::lib
