#pragma once
// The file work of one save to master text, all or nothing across its
// files: every new text is first written beside its file under a staging
// name, then a record of what the save is about to do (the journal, in the
// project's state folder) is written, then the staged files are renamed
// into place (the text of masters kept apart first) and the files the save
// drops are removed, then the compile
// record is rewritten to describe the masters as written (and made newer
// than them) and the journal removed. A save
// stopped at any moment (killed, the machine stopped) leaves either the
// masters as they were (no journal: only staged files, which the next save
// or compile removes) or a journal, which the next save or compile finishes.
#include "common/dir.hpp"
#include "engine/engine/project/master_text.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tavik::store {
class Pool;
}  // namespace tavik::store

namespace tavik::export_ {

// The state of an entry of the levels folder as the journal records it:
// "" nothing there, "file:<SHA-256 of its bytes>", "link", "other".
std::string entry_state(const fsx::Dir& levels, const std::string& name);
std::string file_state(std::string_view bytes);

// The meta row naming the levels the last save wrote from the database.
using project::kSavedIdsKey;

struct PlannedWrite {
  std::string name;  // in the levels folder
  std::string text;
  std::string before;  // entry_state when the save was planned
  // A master that loses its levels to other files (levels renamed): those
  // files, one per level that leaves it. Should this one have been changed
  // since a stopped save, the next run takes each of them back (when the
  // save made it), so that no level is held twice.
  std::vector<std::string> moved_to;
};
struct PlannedRemoval {
  std::string name;
  std::string before;
  std::vector<std::string> moved_to;
};
// Text of a master the save removes that no master keeps (its levels all
// deleted): kept as a file of its own in the project's planning folder
// "策划", named "正本注释-" and the master's name, with "-2", "-3" … before
// ".md" where that name is taken.
struct PlannedNotes {
  std::string master;  // the master's file name
  std::string text;
};
inline constexpr std::string_view kNotesPrefix = "正本注释-";
// How a save names where it kept the text of `master` apart (`where`:
// "策划/<file>").
std::string kept_apart_warning(const std::string& master, const std::string& where);

struct SavePlan {
  std::vector<PlannedWrite> writes;
  std::vector<PlannedRemoval> removals;
  std::vector<PlannedNotes> notes;
  std::string saved_ids;  // the kSavedIdsKey meta row ("" leaves it)
  // The project::kLevelBasesKey meta row once the masters are written ("" leaves it).
  std::string bases;
  // The compile record's text once the masters are written (what a compile
  // of them would record), or "" to keep the record's text as it is. Either
  // way the record is made newer than the masters; a missing one stays so.
  std::string record;
  // The compile::kMasterStatesKey meta row: the masters once written.
  std::string states = "{}";
};

// Carries the plan out as the file comment says. A failure before the
// journal is written leaves the masters as they were (staged files
// removed) and throws "写 关卡/<file> 失败：…" or the failing operation's
// Error; one after it throws and leaves the journal for the next run.
// Returns where each of `plan.notes` was kept ("策划/<file>"), in order.
std::vector<std::string> carry_out_save(const std::filesystem::path& project_dir, const fsx::Dir& levels,
                                        const SavePlan& plan, store::Pool& pool);

// What stands at a name the save writes to and keeps it from writing there
// (a folder with something in it at the journal's name or at a staged
// name), each named; a dry run says it. Only reads.
std::vector<std::string> save_blockers(const std::filesystem::path& project_dir);

// Reads a journal's text as the next save or compile does: the number of
// files it names, or Error when it does not read or names anything but a
// master of the levels folder or a file of kept text of the planning folder
// (it is then not followed).
std::size_t journal_entries(std::string_view text);

}  // namespace tavik::export_
