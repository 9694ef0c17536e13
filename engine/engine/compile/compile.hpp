#pragma once
// The level compiler: brings a project database in line with a master level
// text (components, built-in elements, levels with their objects and
// timeline documents, the compile record, revision and last writer).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::store {
class Pool;
struct Canvas;
struct Element;
}  // namespace tavik::store

namespace tavik::compile {

// What a compile found in one level.
struct LevelSummary {
  std::string name;
  std::uint64_t object_count = 0;
  std::uint64_t eliminate_count = 0;
  std::uint64_t trap_count = 0;
  std::uint64_t safe_count = 0;
  std::uint64_t anim_count = 0;
  std::uint64_t audio_count = 0;
  std::uint32_t frame_count = 0;
  bool is_transition = false;
  bool operator==(const LevelSummary&) const = default;
};

struct CompileReport {
  std::vector<LevelSummary> levels;
  std::vector<std::string> component_lines;
  std::vector<std::string> warnings;
  std::vector<std::string> audio_notes;
  std::vector<std::string> unchanged_levels;
  // What the compile did to levels edited in the editor since the last save
  // or compile, and what of the text it could not read as levels (also
  // among the warnings): a save that compiles says them.
  std::vector<std::string> editor_notes;
  std::uint64_t deleted_count = 0;
  std::uint64_t unchanged_count = 0;
  std::uint64_t revision_before = 0;
  std::uint64_t revision_after = 0;
  bool dry_run = false;
  bool operator==(const CompileReport&) const = default;
};

// A master of a joined master text (the masters in name order, each after
// "\n\n"): its file name and the byte offset where its text starts.
struct MasterFile {
  std::string name;
  std::size_t at = 0;
  std::string state;  // its bytes as read (project::master_state); empty where not known
  bool operator==(const MasterFile&) const = default;
};

// Where a level of the master text stands and what its section reads: the
// master holding it (empty where the masters are not known), its place among
// that master's levels (from 0), its name, and a digest of its json block as
// written (its heading apart). `named_digest`: the digest an earlier version
// took of its name and block together, known for a level of the text, to
// find it by a base that version wrote (never stored).
struct LevelSource {
  std::string file;
  std::uint32_t at = 0;
  std::string name;
  std::string digest;
  std::string named_digest;
  bool operator==(const LevelSource&) const = default;
};

struct CompileOptions {
  // Check and report only: nothing is written, and whatever the compile
  // would refuse is refused.
  bool dry_run = false;
  // A level without declared layers is an error instead of a warning.
  bool layers_required = false;
  // Some masters were left out of the text: level rows that the text does
  // not hold are kept (neither stale nor deleted).
  bool keep_unlisted_levels = false;
  // Called between the compile's steps (before each level, and within a
  // large one between its parts); throwing stops the compile, which then
  // leaves the database as it was. None: never stopped.
  std::function<void()> check;
  // Asked now and then by the compile's long database statements: true ends
  // the running one (and so the compile) at once. None: never.
  std::function<bool()> stop_requested;
  // The compile's commit runs through it (handed the step that commits);
  // throwing instead rolls the compile back. None: committed directly.
  std::function<void(const std::function<void()>&)> commit;
  // The statements that cannot stop part-way (a large level's document
  // removed, and its row made with the room for the new one) run through
  // it (handed the step); throwing instead stops the compile. None: run
  // directly.
  std::function<void(const std::function<void()>&)> whole;
  // The masters the text joins, where they start in it: each level is then
  // known by the master holding it (none: not known).
  std::vector<MasterFile> masters;
  // The save's compile, whose save writes every level from its row next:
  // each level is judged by its base alone, also where the order or number
  // of the levels changed (no level is rebuilt only because of that, so no
  // edit of the editor is overwritten where its level's text did not
  // change), and the order the editor shows the levels in stays where the
  // text's order of its levels did not change since they last agreed;
  // otherwise the text's order.
  bool for_save = false;
  // Levels (by id) a save is about to write from their rows, and where: their
  // text is theirs wherever it stands (a dry run of the text as the save
  // leaves it).
  std::map<std::string, LevelSource> placed;
};

// Compiles the master text into the project database. All database writes
// of one compile form one transaction: a failure leaves the database as it
// was. `project_dir` (the folder holding the levels folder) enables the
// compile record and audio file import. Throws Error with the message.
CompileReport compile_masters(store::Pool& db, std::string_view text,
                              const std::optional<std::filesystem::path>& project_dir,
                              const std::string& writer, CompileOptions options);

// Whether `level` is the first level of a new project as it was made: id
// cv1, its first name, no game settings or exits, nothing placed and no
// frame model beyond an empty one. A compile replaces it; a save leaves it
// out of the master text unless a master holds it.
bool untouched_first_level(store::Pool& db, const store::Canvas& level);

// The names of the levels written by the last compile (not a dry run) of
// the project whose database file is `database`; empty when none.
std::vector<std::string> last_rebuilt_levels(const std::filesystem::path& database);

// Id of the first element (in list order) whose capability type is
// `capability`; throws the missing built-in element message otherwise.
std::string builtin_element_for(const std::vector<store::Element>& elements,
                                std::string_view capability);

}  // namespace tavik::compile
