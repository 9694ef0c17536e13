#pragma once
// Project packages: a folder holding a snapshot of a project database
// ("data.sqlite") with "project.json", "library.json" and "site.json" beside
// it. Export writes one from the current project; import turns one into a
// new project under "./projects" and makes it current, merging the
// package's elements and devices into the personal library.
//
// Relative paths ("./exports", "./projects") are relative to the process's
// working folder. An imported project is recorded (and returned) with its
// absolute path; the other paths returned keep the relative form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "editor/workspace/dto.hpp"  // ProjectImportDto

namespace tavik::lib {

inline constexpr const char* kExportsDir = "./exports";
inline constexpr const char* kProjectsDir = "./projects";
inline constexpr const char* kDatabaseFile = "data.sqlite";
// The most an import reads of a package's project.json, site.json or
// stage.json (a few settings and the venue), and the most it copies of its
// database with its rollback journal and write-ahead log; a larger file is
// refused before anything is read or copied.
inline constexpr std::size_t kMaxPackageJsonBytes = std::size_t{16} << 20;
inline constexpr std::uint64_t kMaxPackageDatabaseBytes = std::uint64_t{2} << 30;

// Writes the package of the current project into `target` (trimmed), or
// "./exports/<name>_<secs>.vrkproj" when it is absent or blank; returns the
// folder as text. The database goes in as a consistent snapshot (committed
// changes still in the write-ahead log included), without the source's edit
// lock. Refuses a target inside the current project, by its written or its
// resolved path ("导出位置不能在当前工程目录里面：{}", naming a link on its
// way), and one where anything exists ("目标已存在，请换一个名字：{}"); other errors:
// "当前工程库不存在：{}", "创建导出目录失败: {}", "复制工程库失败: {}" (a
// damaged project named: "复制工程库失败: 工程库已损坏：{database}（{…}）"), the
// file system's or the database's own text. The folder (with the folders
// above it that are missing) is held from the moment it is made and written
// only through what is held; a failed export removes what it made. When the
// folder no longer stands at its path by the end (exchanged for a link or
// another folder), the export removes what it wrote and fails
// "导出目录在导出时被换成了链接或别的文件夹，已放弃导出：{}（没有写到别处）"
// (followed by what of its own it could not remove or reach). The database
// is read through the project's folder held from the start, a few pages a
// step, a stop asked between steps. What killed exports of this computer
// staged beside the package is removed first, only while it holds nothing
// but a package's files; anything else there stays and is named.
std::string export_project(const std::optional<std::string>& target, const std::string& assets_json);

// Imports the package at `src` (its folder, or its database file). The
// package's files must be plain files inside its folder, read from the
// folder held open: a link among them (also one swapped in meanwhile), a
// file that cannot be read, a JSON file that is no JSON or one past its
// bound (kMaxPackageJsonBytes, library.json kMaxLibraryFileBytes), a
// database past kMaxPackageDatabaseBytes or no database at all refuses the
// whole package, naming the file, before anything is written. The new
// project's folder is "./projects/<name>_<secs>", or with "_2", "_3", …
// added when that folder already exists; an existing folder is never
// written into, and a failed import removes the folder it made. Nothing is
// written into the package: its database, with the rollback journal and the
// write-ahead log beside it, is copied from the held folder into the new
// project's folder (holes kept) and opened there, so that the new project
// holds what SQLite opening the package reads: a transaction the journal
// shows unfinished is rolled back, the log's changes are in. The three
// files are copied as they stood at one moment: read again and compared
// with their copies, and copied again when a program wrote them meanwhile;
// one that never stops writing refuses the import ("工程包正被别的程序写入，
// …，已拒绝导入：{}（等它写完再导入）"). The copy is checked by SQLite before the
// import answers ("工程包里的工程库已损坏，已拒绝导入：{}（{what was found}）";
// a journal that names a file outside the package, which rolling it back
// would read and remove: "工程包里的回滚日志指向包外的另一个文件，已拒绝导入：
// {}（…）"). A failed copy names the file and why ("复制工程库失败: 读不了
// {}（{}）", "复制工程库失败: {writer's text}（{the new file}）"). The new
// project carries no edit lock. The new folder is held from the moment it
// is made: the database is copied, checked, opened and made current through
// what is held (the project's pool keeps it), and the project is recorded
// under the path it was made at, never a resolved one. When that path no
// longer leads to it by the end (the folder exchanged for a link or another
// folder), the import removes what it made, the current project is again
// the one before, and it fails "新工程的目录在导入时被换成了链接或别的文件夹，
// 已放弃导入：{}（没有写到别处）", naming the project asked for
// ("./projects/{name}_{secs}", never the staged name) and then what of its
// own it could not remove or reach. The package's files are copied and
// compared a megabyte at a time, a stop asked between pieces. What killed
// imports of this computer staged in the projects folder is removed first,
// only while it holds nothing but a project's database with SQLite's files;
// anything else there stays and is named.
ProjectImportDto import_project(const std::string& src);

// For tests: called with each step an export or an import reaches:
// "export-made" (the package's folder made, nothing in it yet),
// "export-copied" (its database in place), "export-written" (every file
// written, not yet answered); "import-made" (the new project's folder made),
// "import-copied" (its database copied and checked), "import-opened" (the
// new project open, nothing written into it yet), "import-current" (it is
// the current project, its pool not yet cached).
void set_transfer_step_hook(std::function<void(std::string_view step)> hook);

// "<working folder>/exports", created; never fails.
std::string default_export_dir();

struct PackageEntry {
  std::string path;
  std::string name;
  std::string kind;  // "project" or "package"

  bool operator==(const PackageEntry&) const = default;
};
// Projects under "./projects" first, then package folders under "./exports";
// each group newest folder first.
std::vector<PackageEntry> list_project_packages();

// The "name" text of the folder's project.json, else the folder's last path
// component, else "工程".
std::string package_display_name(const std::string& folder);

}  // namespace tavik::lib
