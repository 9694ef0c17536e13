#pragma once
// The project database: opening and upgrading a file, maintenance, meta
// values, the stage row, the revision counter and the typed row operations
// of every table (the edit lock: lock.hpp; frame models: frames.hpp). Every operation runs synchronously on a
// connection of the pool and throws tavik::Error with SQLite's message (or
// the column-decoding error) on failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "engine/engine/store/types.hpp"

namespace tavik::fsx {
class Dir;
}

namespace tavik::store {

class Pool;
class Statement;
struct HeldFolder;
using PoolPtr = std::shared_ptr<Pool>;

// ---- Opening and maintenance ----

// Opens (creating when missing, in an existing folder) the database file,
// applies the schema and adds the columns an older file lacks. A file from
// before versions were unique per profile gets the unique index on
// publish_versions(profile_id, version); rows that recorded one version
// twice are merged first into the one written last (the row of the publish
// whose archive took the name last).
PoolPtr open(const std::filesystem::path& path);
// SQLite's own check of a database file it could not open: true when the
// file is no database (SQLITE_NOTADB), SQLite finds it damaged
// (SQLITE_CORRUPT) or PRAGMA quick_check reports anything but "ok". Opened
// read only; a file that cannot be opened or read for another reason (a full
// disk, a second link, no regular file) counts as not damaged.
bool damaged(const std::filesystem::path& path);
// Column names of a table in column order; empty for a missing table.
std::vector<std::string> table_columns(Pool& pool, const std::string& table);
std::int64_t user_version(Pool& pool);
void set_user_version(Pool& pool, std::int64_t value);
// SQLite's local date and time "YYYY-MM-DD HH:MM:SS".
std::string now_local(Pool& pool);
// PRAGMA wal_checkpoint(TRUNCATE); an unfinished checkpoint is not reported.
void wal_checkpoint(Pool& pool);
// Writes a copy of the database to `target` (creating its folder), from one
// read of it, a few pages a step, and checks it (check_copy:
// "复制出的工程库没通过检查：{}"); refuses a target where anything but an
// empty file stands ("… 已经有东西了，没有写到它上面（output file already
// exists）").
void vacuum_into(Pool& pool, const std::filesystem::path& target);
// The same, asking `stop` between the steps of the copy, however large one
// row is, and now and then while it is checked: once it answers true the
// copy is abandoned (an Error; the partial target is the caller's to
// remove). `checking`, when given, is called once the copy is written, as
// its check begins.
void vacuum_into(Pool& pool, const std::filesystem::path& target, const std::function<bool()>& stop,
                 const std::function<void()>& checking = {});
// While one lives, every file of the folder held open as `dirfd` that SQLite
// opens, looks at or removes on this thread whose name begins with `name`
// (that file and its journal, log and index files) is reached from that
// folder (on a descriptor of its own), never following a link there,
// whatever the path SQLite is given leads to; a file of that name in
// another folder is that folder's. The folder is told by its path: `folder`
// (as below), else where the descriptor finds it when the hold begins
// (which a folder exchanged meanwhile makes another path: callers that may
// meet an exchange give `folder`). A copy written into a folder of a project
// (vacuum_into, release_lock_in_copy) or into a folder just made lands in
// the folder held even when a link is swapped in for it meanwhile. A pool
// or connection opened on such a file meanwhile keeps the hold for all its
// later opens and closes, on any thread; one opened on another file opens
// by its path. The holds a thread made before stay in force beside it, each
// for the files of its own name in its own folder (the source and the
// target of a copy held at once), until they go in turn. With `folder`
// (the folder's path as made), SQLite takes that path (the folders above it
// resolved: file()) for the folder held wherever it meets it: a link
// exchanged for the folder is never seen, so a database opened there, or a
// copy SQLite writes there by path (a copy into file()), lands in the folder
// held and is never refused for a link met on the way.
class HeldFolderFiles {
public:
  HeldFolderFiles(int dirfd, std::string name, const std::filesystem::path& folder = {});
  ~HeldFolderFiles();
  HeldFolderFiles(const HeldFolderFiles&) = delete;
  HeldFolderFiles& operator=(const HeldFolderFiles&) = delete;
  // The path to give SQLite for the file `name` of the folder held (when a
  // `folder` was given).
  std::filesystem::path file(std::string_view name) const;

private:
  std::shared_ptr<const HeldFolder> previous_;
  std::string folder_;
};
// Writes a consistent copy of the database file `source` (its write-ahead
// log included; one read of it, a few pages a step) to `target` without
// applying the schema, and checks it (copy_damage) before it answers. The
// source is opened read only; a link at the source or the target, a source
// with more than one link, or a target where anything but an empty file
// stands, is refused. A partial or failed target this call began is removed
// on failure, and so are the journal and log files SQLite began beside it.
// Given `stop`, it is asked between the steps of the copy (however large one
// row is) and now and then while the copy is checked: once it answers true
// the copy is abandoned (an Error).
void backup_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 const std::function<bool()>& stop = {});
// The same from the database `from_name` of the folder held open as `from`
// into the file `to_name` of the folder held open as `to`: the source, the
// copy and the files SQLite keeps beside each are reached from their
// folders only (HeldFolderFiles), never by a path again, so a folder
// exchanged for a link or another folder meanwhile is never read or
// written. The two must not be one file.
void backup_file(const fsx::Dir& from, const std::string& from_name, const fsx::Dir& to, const std::string& to_name,
                 const std::function<bool()>& stop = {});
// A copy of the database file `name` in the folder `folder` (held open) as it
// stands, into the new file `target` (with its rollback journal and
// write-ahead log beside it), made without writing anything beside the
// source: while the source's shared-memory file shows that it is open
// elsewhere, SQLite reads it from the folder held (read only, through
// backup_file); otherwise the
// bytes of the three files are copied as they stood at one moment
// (copy_files_at_one_moment), and SQLite reads them when they kept changing.
// The copy is checked (copy_damage) before it answers: a damaged one throws
// (and is left for the caller to look at). The source is opened without
// following a link. What a check reads without leaving a trace (a dry run).
// Given `stop`, it is asked now and then while SQLite writes or checks the
// copy: once it answers true the copy is abandoned (an Error; the caller's
// to remove).
void copy_as_it_stands(const fsx::Dir& folder, const std::string& name, const std::filesystem::path& target,
                       const std::function<bool()>& stop = {});

// A byte copy of the files SQLite reads for one database: the file, its
// rollback journal ("-journal") and its write-ahead log ("-wal"), those that
// are there.
struct FilesCopy {
  const fsx::Dir* from = nullptr;  // the folder holding the database
  std::string name;                // the database file in it
  const fsx::Dir* to = nullptr;    // the folder the copy goes into
  std::string to_name;             // the copy's database file there
  // Opens the file `file` of `from` for reading, never through a link: its
  // descriptor, or -1 when nothing is there; throws the refusal of anything
  // else. Empty: a regular file, opened by name.
  std::function<int(const std::string& file)> open;
  // Writes the file open as `fd` (the source's `file`, read from its start)
  // as `target` in `to`, throwing its refusal. Empty: through the atomic
  // writer, its holes kept.
  std::function<void(const std::string& file, int fd, const std::string& target)> write;
  // Asked now and then while the files are copied and compared: once it
  // says so the copy ends (an Error, SQLite's "interrupted"; what it wrote
  // is the caller's to remove).
  std::function<bool()> stop;
};
// The files SQLite reads beside a database, after the file itself, in the
// order a copy takes them.
inline constexpr const char* kDatabaseSideFiles[] = {"-journal", "-wal"};
// Copies the three files as they stood at one moment: each one there is
// copied (a side file copied by an earlier try and gone now goes from the
// copy too), then each is opened again and compared by content with its
// copy. A file written meanwhile (a program writing the database) makes the
// copy be taken again, three tries in all. True when the copy holds the
// three files of one moment; false when they changed at every try (the
// copy is then no one moment's, and the caller's to remove).
bool copy_files_at_one_moment(const FilesCopy& copy);

// SQLite's check of a copy of a database just made, opened as it is (no
// schema, no upgrade): a rollback journal beside it is rolled back and a
// write-ahead log taken in first, then PRAGMA quick_check reads it whole.
// Nothing when the copy is whole; otherwise what was found: the check's
// first line, SQLite's word for a file it finds damaged or no database, or
// a journal that names another file (the journal of a transaction over
// several databases, which rolling it back would read and remove: never
// rolled back). Throws the database's error when the copy cannot be opened
// or read for another reason (a full disk). Given `stop`, it is asked now
// and then while the check reads: once it answers true the check ends with
// the database's error (interrupted), nothing found.
std::optional<std::string> copy_damage(const std::filesystem::path& copy, const std::function<bool()>& stop = {});
// Whether the rollback journal beside the database `db` (looked at where
// SQLite would read it: in the folder held for it on this thread, else by
// its path) is the journal of a transaction over several databases, which
// names another file: rolling it back would read and remove that file.
bool journal_names_another_file(const std::filesystem::path& db);
// A failed copy (`e`) of the database `source`, named as the source's damage
// when SQLite's own check (damaged) finds the source damaged:
// "工程库已损坏：{source}（{e}）"; otherwise `e` as it is. For the copies that
// would otherwise name no file, or the copy instead of the source.
Error named_damage(const std::filesystem::path& source, const Error& e);
// The same for the database `name` of the folder held open as `folder`,
// read from there.
Error named_damage(const fsx::Dir& folder, const std::string& name, const Error& e);
// copy_damage as a refusal: Error("复制出的工程库没通过检查：{what was found}")
// for a damaged copy, the database's error when it cannot be read.
void check_copy(const std::filesystem::path& copy, const std::function<bool()>& stop = {});
// Empties the edit-lock rows of a copy written by vacuum_into when `owner`
// holds the lock in it; the copy is opened as it is (no schema, no
// write-ahead log).
void release_lock_in_copy(const std::filesystem::path& copy, const std::string& owner);
// Empties the edit-lock rows of such a copy whoever holds the lock: for a
// copy that becomes a project of its own, whose lock nobody holds.
void clear_lock_in_copy(const std::filesystem::path& copy);

// Runs `body` as one write transaction: the store operations it calls on
// this thread all use one connection and commit together when it returns;
// when it throws, none of their writes stays.
void transaction(Pool& pool, const std::function<void()>& body);
// The same for a write of many rows: while it runs, the transaction's
// connection may keep up to `cache_mib` MiB of database pages in memory
// (rather than SQLite's 2 MiB), so pages written once are not written out
// to the write-ahead log and read back again before the commit.
void transaction(Pool& pool, const std::function<void()>& body, std::uint32_t cache_mib);
// Either of them (cache_mib 0: SQLite's usual cache) with the COMMIT run
// through `commit`, which is handed the step that commits: work that may be
// stopped commits only through its gate, and a refusal there rolls back.
void transaction(Pool& pool, const std::function<void()>& body, std::uint32_t cache_mib,
                 const std::function<void(const std::function<void()>&)>& commit);

// While one lives inside a transaction (made on its thread), the
// transaction's statements ask `stop` every few hundred steps of SQLite's
// machine; once it answers true, the running statement ends with an Error
// (SQLite's "interrupted"), so a long read or write stops at once instead of
// at its end. Outside a transaction it acts on the connection it is lent.
class StopStatements {
public:
  StopStatements(Pool& pool, std::function<bool()> stop);
  ~StopStatements();
  StopStatements(const StopStatements&) = delete;
  StopStatements& operator=(const StopStatements&) = delete;

private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// ---- Meta values, revision, stage row ----

std::optional<std::string> get_meta(Pool& pool, const std::string& key);
void set_meta(Pool& pool, const std::string& key, const std::string& value);
// Parses a stored revision text (trim, optional "+", digits, fits u64) or 0.
std::uint64_t parse_revision(std::string_view text);
// Parses a stored heartbeat text (trim, optional sign, digits, fits i64) or 0.
std::int64_t parse_heartbeat(std::string_view text);
std::uint64_t revision(Pool& pool);
// Raises the revision by one and records the writer, in one transaction.
std::uint64_t bump_revision(Pool& pool, const std::string& writer);
std::optional<std::string> load_stage(Pool& pool);
void save_stage(Pool& pool, const std::string& payload);

// ---- Levels ----

Canvas new_canvas(std::string id, std::string name, std::string mode, std::uint32_t width,
                  std::uint32_t height, std::string coord_mode);
Canvas canvas_from_row(const Statement& row);
std::vector<Canvas> list_canvases(Pool& pool);
std::optional<Canvas> get_canvas(Pool& pool, const std::string& id);
void upsert_canvas(Pool& pool, const Canvas& canvas);
void set_canvas_ord(Pool& pool, const std::string& id, std::int64_t ord);
// A level deleted: its frame model, objects and row, and the links that go
// with it (those that show an object on it, and those of its own objects
// shown on other levels), in one transaction. Answers the links that showed
// another level's object on it, as they stood (a level that later takes its
// id shows none of them).
std::vector<ObjectLink> delete_canvas(Pool& pool, const std::string& id);
// The same as part of the caller's open transaction, with no savepoint of
// its own (a savepoint makes SQLite copy every page the deletes touch, and
// every page written after them until the transaction ends). A failure can
// leave part of the rows deleted: the caller rolls its whole transaction
// back. Outside a transaction it is delete_canvas.
std::vector<ObjectLink> delete_canvas_within(Pool& pool, const std::string& id);
// The frame model, objects and row of a level about to be written anew, as
// part of the caller's open transaction as delete_canvas_within: its links
// stay (the caller keeps them or removes them).
void clear_canvas_within(Pool& pool, const std::string& id);

// ---- Devices ----

void upsert_device(Pool& pool, const Device& device);
std::vector<Device> list_devices(Pool& pool);
std::vector<std::pair<Device, std::string>> list_devices_with_scope(Pool& pool);
std::optional<Device> get_device(Pool& pool, const std::string& id);
void delete_device(Pool& pool, const std::string& id);
std::optional<std::string> device_scope(Pool& pool, const std::string& id);
void set_device_scope(Pool& pool, const std::string& id, const std::string& scope);

// ---- Elements, instances, object levels ----

std::vector<Element> list_elements(Pool& pool);
std::vector<std::pair<Element, std::string>> list_elements_with_scope(Pool& pool);
void upsert_element(Pool& pool, const Element& element);
void delete_element(Pool& pool, const std::string& id);
std::optional<std::string> element_scope(Pool& pool, const std::string& id);
void set_element_scope(Pool& pool, const std::string& id, const std::string& scope);
void set_element_sound(Pool& pool, const std::string& id, const std::optional<std::string>& sound_id,
                       float gain);
void rename_element(Pool& pool, const std::string& id, const std::string& name);
std::int64_t element_usage_count(Pool& pool, const std::string& element_id);
std::vector<Instance> list_instances(Pool& pool, const std::string& canvas_id);
// How many objects the level itself holds (not those of other levels it shows).
std::uint64_t count_own_instances(Pool& pool, const std::string& canvas_id);
void upsert_instance(Pool& pool, const Instance& instance);
// One instance row as views of text kept alive by the caller.
struct InstanceFields {
  std::string_view id;
  std::string_view object_id;
  std::string_view canvas_id;
  std::string_view element_id;
  std::int64_t pos_x = 0;
  std::int64_t pos_y = 0;
  std::string_view color_mode;
  std::optional<std::uint32_t> functional_index;
  std::optional<std::string_view> rgb;
  bool visible = true;
};
// Writes instance rows as upsert_instance does, on one connection held for
// its lifetime and with its statements prepared once; the text is handed to
// SQLite without copies. Inside a transaction it writes on the
// transaction's connection.
class InstanceWriter {
public:
  explicit InstanceWriter(Pool& pool);
  InstanceWriter(const InstanceWriter&) = delete;
  InstanceWriter& operator=(const InstanceWriter&) = delete;
  ~InstanceWriter();
  void write(const InstanceFields& row);

private:
  struct Held;
  std::unique_ptr<Held> held_;
};
void delete_instance(Pool& pool, const std::string& id);
std::vector<std::string> levels_of_object(Pool& pool, const std::string& object_id);
// Replaces the object's shared levels, in one transaction.
void set_object_levels(Pool& pool, const std::string& object_id, const std::vector<std::string>& canvas_ids);
// Every link of an object to a level it is shown on, in the order made.
std::vector<ObjectLink> list_object_links(Pool& pool);
// One link added (nothing where the object shows there already), or
// removed: one statement each.
void add_object_link(Pool& pool, const std::string& object_id, const std::string& canvas_id);
void remove_object_link(Pool& pool, const std::string& object_id, const std::string& canvas_id);

// ---- Resources and assets ----

Resource resource_from_row(const Statement& row);
std::vector<Resource> list_resources(Pool& pool);
std::optional<Resource> get_resource(Pool& pool, const std::string& id);
std::optional<Resource> find_resource_by_hash(Pool& pool, const std::string& hash);
void upsert_resource(Pool& pool, const Resource& resource);
void delete_resource(Pool& pool, const std::string& id);
// The stored file of a content: `media_dir`/"<hash>.<ext>" (or "<hash>.bin"
// when the extension is absent or blank). Only a hash of 64 lower-case hex
// digits and an extension of lower-case ASCII letters, digits, "_" or "-"
// are accepted, and the path must stay inside `media_dir`; nullopt otherwise.
std::optional<std::filesystem::path> resource_file(const std::filesystem::path& media_dir,
                                                   std::string_view hash,
                                                   const std::optional<std::string>& ext);
bool is_content_hash(std::string_view hash);
std::vector<std::pair<std::string, std::string>> list_assets(Pool& pool);
std::vector<std::string> list_asset_payloads(Pool& pool);
std::vector<std::pair<std::string, std::string>> list_asset_payloads_with_scope(Pool& pool);
void upsert_asset(Pool& pool, const std::string& id, const std::string& name, const std::string& kind,
                  std::uint32_t width, std::uint32_t height, const std::string& payload,
                  const std::string& scope);
void delete_asset(Pool& pool, const std::string& id);

// ---- Publish profiles and versions ----

void upsert_profile(Pool& pool, const PublishProfile& profile);
std::vector<PublishProfile> list_profiles(Pool& pool);
std::optional<PublishProfile> get_profile(Pool& pool, const std::string& id);
void delete_profile(Pool& pool, const std::string& id);
void insert_publish_version(Pool& pool, const PublishVersion& version);
std::vector<PublishVersion> list_publish_versions(Pool& pool, const std::string& profile_id,
                                                  std::uint32_t limit);
std::optional<PublishVersion> latest_publish_version(Pool& pool, const std::string& profile_id);
std::optional<PublishVersion> get_publish_version(Pool& pool, const std::string& profile_id,
                                                  const std::string& version);
std::optional<PublishVersion> get_publish_version_by_id(Pool& pool, const std::string& id);
// True when this call removed the row (false: there was none).
bool delete_publish_version(Pool& pool, const std::string& id);
// Records the archive's SHA-256 in the row `id` when the row keeps none (a
// row of an earlier build); true when it was recorded.
bool record_publish_digest(Pool& pool, const std::string& id, const std::string& sha256);

}  // namespace tavik::store
