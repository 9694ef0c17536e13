#pragma once
// Level export: writing the levels of a project database back into master
// level text, one Markdown file per level in the levels folder "关卡".
// (`export` is a keyword, so the namespace carries a trailing underscore.)
#include "engine/engine/compile/compile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::store {
class Pool;
}  // namespace tavik::store

namespace tavik::export_ {

// What one master export did.
struct MasterExportReport {
  std::vector<std::string> files;     // "关卡/<file name>", in ordinal order
  std::vector<std::string> removed;   // file names removed, in name order
  std::vector<std::string> warnings;  // in order of occurrence
  std::uint64_t audio_clips = 0;      // entries of all levels' "audio" arrays
};

// Writes every level of the database into `project_dir`/关卡 (but the
// untouched first level of a new project that no master holds), reusing the
// files that hold the levels and removing master files whose levels the
// database read and no longer holds. A file holding a level the database has
// not read (by its id, or by the compile record), a file holding no level
// and a file that cannot be read are kept as they are, each named in a
// warning; while a file cannot be read, a level the last compile read or the
// last save wrote that no readable file holds may be in it, and is not
// written into another file (named in a warning). A replaced file keeps its
// mode. Every file is worked out before
// the first is written, and the files change all or nothing (journal.hpp):
// a failure before any master changed (a folder where a file goes, a failed
// write) throws the failing operation's Error with the files as they were.
// Then the compile record is made newer than the masters, the meta row
// `md_saved_ids` names the levels written and each level written agrees with
// its text: its base (compile/base.hpp) moves there. Every read, write, rename and
// removal goes through folders opened from `project_dir` by descriptor.
// The caller holds the project lock and has run finish_unfinished_save.
MasterExportReport export_masters(store::Pool& pool, const std::filesystem::path& project_dir);

// Finishes the file work of a save to master text that stopped before it
// was done (its journal in the project's state folder ".vrk"): staged texts
// go into place and dropped files go where each file is still as that save
// found it; a file changed since is kept and named in a warning. Staged and
// temporary files that earlier saves left in the levels folder are removed.
// Takes the project lock when there is anything to do (nothing is made when
// there is not). Returns the warnings; throws the refusals of
// open_dir_within (a linked levels or state folder) and a failed rename.
// With `pool` (the project's database), the database's copy of the
// compile record becomes the one the finished save wrote.
std::vector<std::string> finish_unfinished_save(const std::filesystem::path& project_dir,
                                                store::Pool* pool = nullptr);

// Whether a save to master text stopped before it was done, leaving its
// journal for finish_unfinished_save. Only reads: takes no lock.
bool has_unfinished_save(const std::filesystem::path& project_dir);

// Where the levels of a save that stopped before it was done stand once it
// is finished, as its journal says (by level id; none where there is no
// journal or it does not read): a dry run, which leaves the save to the next
// run, takes each such level as that save's own wherever its text stands
// now. Only reads: takes no lock.
std::map<std::string, compile::LevelSource> unfinished_save_places(const std::filesystem::path& project_dir);

namespace testing {
// Thrown where a test stops a save, as a kill would stop it: nothing is
// cleaned up on the way out. Not an Error: no handler of the save catches it.
struct SaveStopped {
  int step = 0;
};
// Stops the next save at its n-th step of file work (from 1: each staged
// text, the journal, the meta row, each rename, each removal, the compile
// record, the journal's removal); 0 turns it off. Process-wide.
void stop_save_at(int n);
// The steps the last save made (all of them when it was not stopped).
int steps_of_last_save();
}  // namespace testing

// Level id → file name of the master file holding it (the top-level "id" of
// the file's first json block). Never fails: an unreadable folder is empty.
std::map<std::string, std::string> index_master_files(const std::filesystem::path& levels_dir);

// The file name of a level: "<ordinal padded to width>-<stem>.md", the stem
// cut on a character boundary so that the name fits kMaxFileNameBytes, or
// an unclaimed master of `folder` (the masters' names, in folder order)
// with the same number when the index does not know the level.
std::string master_file_name(const std::vector<std::string>& folder,
                             const std::map<std::string, std::string>& index,
                             const std::vector<std::string>& assigned, std::uint32_t ordinal,
                             std::uint32_t width, const std::string& level_id,
                             const std::string& level_name);

// The longest file name a master file may have, in bytes: the file system
// takes 255, and the writer's temporary file beside it adds to the name.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// The names whose count is at least 2.
std::set<std::string> duplicate_names(const std::map<std::string, std::size_t>& counts);

}  // namespace tavik::export_
