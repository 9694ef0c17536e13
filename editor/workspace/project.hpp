#pragma once
// The current project: its cached database pool, its folders, its work kind,
// the revision mark of editor writes and the fingerprint of its screen pages.
//
// The store is synchronous: a command takes project_library(), calls the
// store operations on the pool directly and, after a write, calls
// mark_edited() with the same pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace fs = std::filesystem;

inline constexpr const char* kEditorWriter = "editor";
inline constexpr const char* kDefaultWorkKind = "interactive";
inline constexpr const char* kWorkKindKey = "work_kind";
inline constexpr const char* kBuiltinScope = "builtin";
inline constexpr const char* kUserScope = "user";
inline constexpr const char* kMediaFolder = "素材";
inline constexpr const char* kScreensFolder = "屏幕";
inline constexpr const char* kLibraryFile = "library.db";

// The current project as the front end sees it.
struct ProjectInfoDto {
  std::string path;
  std::string name;
  bool is_default = false;
  std::string kind;

  bool operator==(const ProjectInfoDto&) const = default;
};

// Opens a database (creating its parent folder when the path has one) with
// the schema and migrations. Throws Error "打开数据库 {} 失败: {}".
store::PoolPtr open_database(const std::string& path);
// The same in a folder that is there: nothing is made on the way.
store::PoolPtr open_database_in_folder(const std::string& path);

// The shared pool of the current project's database (the path of
// current_project.json, read on every call). The pool is cached by its path
// text and replaced when that text changes; holders of an earlier handle keep
// a working pool. The project's folder is never created: a missing one is
// Error "工程目录不存在：{folder}…" and nothing is written. Throws Error
// "打开工程库失败: {}" when the database cannot be opened otherwise; the
// cache then keeps its previous entry.
store::PoolPtr project_library();

// Parent of the stored database path; Error "没有当前工程" when it has none.
fs::path require_current_project_dir();
// Parent of the stored path trimmed of white space; none when it has none.
std::optional<fs::path> current_project_dir();
// The media folder: parent of the stored path (or "." when empty) / "素材".
fs::path resource_dir();

// Raises the revision by one with last writer "editor"; a failure is ignored.
void mark_edited(store::Pool& pool);
inline void mark_edited(const store::PoolPtr& pool) {
  if (pool) mark_edited(*pool);
}
// project_meta "work_kind" as stored, or "interactive" when it is missing,
// blank or unreadable.
std::string work_kind(store::Pool& pool);
ProjectInfoDto project_info(const std::string& path, const std::string& name, const std::string& kind);
// True only for a present scope equal to "builtin".
bool is_builtin_scope(const std::optional<std::string>& scope);
// "library.db" in the application-data folder, as text (invalid UTF-8
// replaced).
std::string library_db_path();

// Fingerprint of the files under <folder>/屏幕 (up to six folders deep):
// their paths, sizes and modification times.
std::uint64_t screens_fingerprint(const fs::path& project_dir);
// Recomputes the current project's fingerprint into the stored slot (none
// when the project has no folder).
void refresh_screens_fingerprint();
// The fingerprint last stored by refresh_screens_fingerprint().
std::optional<std::uint64_t> stored_screens_fingerprint();

}  // namespace tavik::lib
