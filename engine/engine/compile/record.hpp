#pragma once
// The compile record (`.vrk/compiled.json`): the levels of the last compile
// with their fingerprints and ids, the level fingerprint itself, and the
// identifier-safe encoding of names.
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/project/master_text.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::store {
class Pool;
}  // namespace tavik::store

namespace tavik::compile {

struct LevelSpec;

struct CompiledIndex {
  // [level name, fingerprint] per level of the last compile, in text order.
  std::vector<std::pair<std::string, std::uint64_t>> levels;
  // Level name → level id.
  std::map<std::string, std::string> ids;
  bool operator==(const CompiledIndex&) const = default;
};

// The compiler version that the fingerprint and the project meta carry.
inline constexpr std::uint32_t kCompilerVersion = 8;

std::filesystem::path compiled_index_path(const std::filesystem::path& project_dir);

// The record as found: read by descriptor from the project root, never
// through a link, at most kMaxProjectJsonBytes. A record that is a link, a
// folder or another file that is not a regular one, too big, unreadable or
// not a record counts as missing; `unusable` then says why, as the compile
// and the save name it (record_unusable_note).
struct LoadedRecord {
  CompiledIndex index;
  bool found = false;                   // a record was read
  std::optional<std::string> unusable;  // something stands there that was not taken as a record
};
LoadedRecord load_compiled_record(const std::filesystem::path& project_dir);
// "编译记录「.vrk/compiled.json」<why>：当作没有编译记录".
std::string record_unusable_note(const std::string& why);

// Never fails: load_compiled_record's index (the empty record when none was
// read), with a "[compile]" warning on standard error for an unusable one.
CompiledIndex load_compiled_index(const std::filesystem::path& project_dir);

// Writes the record (replacing the file atomically); a failure prints a
// "[compile]" warning and is otherwise ignored.
void save_compiled_index(const CompiledIndex& index, const std::filesystem::path& project_dir);

// What a compile of the master text `text` into `db` would do, worked out
// as that compile works it out but keeping nothing in the database: the
// record it would write, the id it gives each level (in text order) and
// whether it rebuilds every level (their order or number changed), and
// where each level's text stands (in text order, by the masters' starts the
// preview was given).
struct CompilePreview {
  CompiledIndex record;
  std::vector<std::string> ids;
  std::vector<LevelSource> sources;
};
// nullopt when the compile would refuse the text. `masters`: where each
// master starts in the text (none: not known).
// `placed`: levels a save is about to write, and where (CompileOptions).
std::optional<CompilePreview> preview_compile(store::Pool& db, std::string_view text,
                                              const std::filesystem::path& project_dir,
                                              const std::vector<MasterFile>* masters = nullptr,
                                              const std::map<std::string, LevelSource>* placed = nullptr);
// The record alone.
std::optional<CompiledIndex> record_of_compile(store::Pool& db, std::string_view text,
                                               const std::filesystem::path& project_dir,
                                               const std::vector<MasterFile>* masters = nullptr);

// The master's components as the last compile wrote them, by id, as
// digests (and the digest of its record, kRecordDigestEntry).
inline constexpr const char* kComponentDigestsKey = "component_digests";
// Digests by name (of levels, components or master files) kept in a meta
// row under `key`: empty when none, or they do not read.
using LevelDigests = std::map<std::string, std::string>;
LevelDigests stored_level_digests(store::Pool& db, const char* key);
std::string level_digests_json(const LevelDigests& digests);

// The record the last compile or save wrote, kept in the project meta as
// well (its text, under kCompiledRecordKey): where the file is missing or
// unusable, the save still knows which levels the masters held.
inline constexpr const char* kCompiledRecordKey = "compiled_record";
// The kept copy; nullopt when there is none or it does not read.
std::optional<CompiledIndex> stored_compiled_record(store::Pool& db);
// Whether the database was not left by the compile or save that wrote the
// record file: its kept copy is there and differs from the record as read
// (a database restored from an older copy, or another project's). False
// when either is missing. `kept`: stored_compiled_record of the database.
bool database_differs_from_record(const LoadedRecord& loaded, const std::optional<CompiledIndex>& kept);

// The masters' bytes as the last compile read them or the last save left
// them (project/master_text.hpp; read with stored_level_digests).
using project::kMasterStatesKey;
using project::master_state;

// The digest of the record's text. The last compile keeps the digest of
// the record it wrote among its component digests, under
// kRecordDigestEntry (which is no component's id): a save changes the kept
// copy of the record, never this.
inline constexpr const char* kRecordDigestEntry = "record";
// Beside it, the digest of the record file that compile found (none when it
// found none): the record it was compiled from.
inline constexpr const char* kRecordBeforeEntry = "record_before";
std::string record_digest(const CompiledIndex& index);
// Whether the record file is the one the database's last compile found and
// did not get to replace (stopped once it had committed): the database's
// kept copy then describes it, and the file is only behind.
bool record_file_behind(store::Pool& db, const LoadedRecord& loaded, const std::optional<CompiledIndex>& kept);
// Whether the levels of the database were compiled or saved from another
// record than the file's (restored from an older copy, or another
// project's): database_differs_from_record, unless the file is the record
// of this database's own last compile, which a save since moved the kept
// copy on from (a save stopped before it wrote the file), or the record that
// compile found (record_file_behind). The compile then takes the kept copy
// as the previous record.
bool database_compiled_from_other_record(store::Pool& db, const LoadedRecord& loaded,
                                         const std::optional<CompiledIndex>& kept);

// The levels a compile kept though the text does not hold them, because
// they were made in the editor (by id, a JSON array of texts): the next
// compile keeps them too until a save writes them into the text or they
// are gone. Kept in the project meta under kKeptLevelsKey, absent when none.
inline constexpr const char* kKeptLevelsKey = "kept_levels";
// The kept ids; empty when there are none or the value does not read.
std::set<std::string> stored_kept_levels(store::Pool& db);
std::string kept_levels_json(const std::set<std::string>& ids);
// The levels the last save wrote into the text, by id and by name (a level
// written without its id is known by its name): the kSavedIdsKey meta row;
// nullopt when there is no such row or its ids do not read.
using project::kSavedIdsKey;
struct SavedLevels {
  std::set<std::string> ids, names;
};
std::optional<SavedLevels> stored_saved_levels(store::Pool& db);

// The record's text: two-space indentation, "levels" then "ids".
std::string compiled_index_json(const CompiledIndex& index);
// Strict reading of the record's text; throws json::ReadError.
CompiledIndex read_compiled_index(std::string_view text);

// 64-bit SipHash-1-3 fingerprint of everything a compile writes for the level.
// Never kUnreadFingerprint.
std::uint64_t level_fingerprint(const LevelSpec& level);
// The fingerprint a save records for a level of a master that the database
// has not read: no level's text has it, so the next compile compiles it.
inline constexpr std::uint64_t kUnreadFingerprint = ~std::uint64_t{0};
// The byte stream the fingerprint hashes (exposed for tests and diagnostics).
std::string level_fingerprint_stream(const LevelSpec& level);

// ASCII letters, digits and "_" kept; other letters and digits "u" + hex code
// point; everything else "_"; empty → "asset".
std::string encode_name(std::string_view name);
// "A_md" + encode_name(name).
std::string component_id(std::string_view name);
// False only for the exact text "rx".
bool is_not_rx(std::string_view role);

}  // namespace tavik::compile
