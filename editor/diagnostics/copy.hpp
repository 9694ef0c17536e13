#pragma once
// Copies of a project: its folder without the database, and a consistent
// snapshot of the database itself. Save-as and project export use both: the
// folder copy first, then the snapshot as the copy's data.sqlite.
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace tavik::fsx {
class Dir;
}

namespace tavik::diagnostics {

// Creates `target` (with its parents) and copies the tree of `source` into
// it, replacing files already there. Entries whose name begins with
// "data.sqlite" (the database and its -wal/-shm companions) and entries whose
// name ends with ".tmp" are left out at every depth. Symbolic links are
// copied as links, never followed, so a link cannot pull outside files into
// the copy nor make it recurse. Other special files (sockets, pipes) are
// left out. Throws Error "建目录失败（{}）：{}", "读目录失败：{}" or
// "复制 {} 失败：{}"; what was copied before the failure stays.
// `check`, when given, is called before each entry is copied; what it throws
// ends the copy as a failure does (what it made is removed, as above).
void copy_project_dir(const std::filesystem::path& source, const std::filesystem::path& target,
                      const std::function<void()>& check = {});
// The same into the folder held open as `into` (made by the caller, which
// reaches it only through what it holds): a failed copy empties it again.
void copy_project_dir(const std::filesystem::path& source, const fsx::Dir& into,
                      const std::function<void()>& check = {});
// The same from the project folder held open as `source`: read from what is
// held, never by its path.
void copy_project_dir(const fsx::Dir& source, const fsx::Dir& into, const std::function<void()>& check = {});

// Writes a consistent copy of the database file `source` (everything
// committed, its write-ahead log included) to `target` from one read of it,
// a few pages a step.
// The source is opened as it is (no schema applied); the target must not
// exist or be empty. Throws Error "连接源库失败：{}" when the source cannot
// be opened (also when it does not exist; it is never created) or
// "生成工程快照失败：{}" when the copy fails; a source that SQLite's own check
// finds damaged is named in either ("…：工程库已损坏：{source}（{…}）"). `stop`, when given, is asked
// between the steps of the copy (however large one row is) and now and then
// while it is checked: once it answers true the copy is
// abandoned ("生成工程快照失败：…"; the partial target is the caller's to
// remove).
void vacuum_into(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::function<bool()>& stop = {});
// The same from the database `from_name` of the folder held open as `from`
// into the new file `to_name` of the folder held open as `into`: both read
// and written through what is held (the source's side files, and the files
// SQLite keeps beside the copy), never by a path.
void vacuum_into(const fsx::Dir& from, const std::string& from_name, const fsx::Dir& into, const std::string& to_name,
                 const std::function<bool()>& stop = {});

}  // namespace tavik::diagnostics
