#pragma once
// What the files of publishing share among themselves (not for callers:
// they include engine/app/publish_cmd/publish_version.hpp).
#include "engine/app/publish_cmd/publish_version.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dir.hpp"
#include "common/project_lock.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::publish_cmd {

namespace detail {

inline constexpr const char* kTag = "publish";

// ---- Version rules (versions.cpp) ----

// Reads that never end a publish: a failure counts as no value.
std::optional<std::string> meta_or_none(store::Pool& pool, const std::string& key);
// The version this publish gets (step "Version" of a publish). `on_disk`
// are the versions whose archive "{version}.vrka" is in the profile's folder,
// with a row or without one: neither kind of number is given again, and a
// default goes past every one of them on its base.
std::string choose_version(store::Pool& pool, const std::string& profile_id,
                           const std::optional<std::string>& requested,
                           const std::optional<store::PublishVersion>& newest, const std::set<std::string>& on_disk);

// ---- Paths (paths.cpp) ----

std::string text_of(const std::filesystem::path& p);
// A path as a log line shows it (log_text).
std::string logged(const std::filesystem::path& p);
// A profile id that names a folder and a file: one plain name without "..".
bool plain_profile_id(std::string_view profile_id);
// A version text that names one archive file ("{version}.vrka" a plain name).
bool names_a_file(std::string_view version);

// 交付产物 and 交付产物/{profile} of a project, held open (the profile's
// folder null when missing).
struct Folders {
  std::shared_ptr<const fsx::Dir> delivery, archives;
};
// Opens them (`create`: made when missing, errors thrown; else none when
// 交付产物 is missing).
std::optional<Folders> open_folders(const std::filesystem::path& project_dir, std::string_view profile_id,
                                    bool create);
// The versions whose archive "{version}.vrka" is a file in the profile's
// folder.
std::set<std::string> archived_versions(const fsx::Dir& archives);
// The same for a project whose folders may be missing: none then.
std::set<std::string> archived_versions(const std::filesystem::path& project_dir, std::string_view profile_id);

// ---- Files in a held folder (files.cpp) ----

bool ends_with(std::string_view text, std::string_view tail);
bool is_file_in(const fsx::Dir& dir, const std::string& name);
// Removes the file (or link) `name` in `dir`, never a folder; quietly.
bool unlink_in(const fsx::Dir& dir, const std::string& name);

// Opens the regular file `name` in `dir` for reading, never through a link;
// -1 otherwise.
int open_file_in(const fsx::Dir& dir, const std::string& name);
// True when two open files hold the same bytes, compared block by block.
bool same_bytes(int a, int b);
// The lower-case hexadecimal SHA-256 of the open file, streamed from its
// start (its offset is left alone); none when it cannot be read.
std::optional<std::string> sha256_of(int fd);
// Why the open file does not read as a whole artifact (too big to read
// within `max`, unreadable, or no artifact: the reader's message), or
// nothing when it does. Read whole from its start, its offset left alone.
std::optional<std::string> not_an_artifact(int fd, std::uint64_t max);
// Copies the open file `from` (just opened: read from its start) over
// `name` in `dir` through the atomic writer, block by block; `check` (when
// given) is called after each megabyte, and what it throws (a stop) ends the
// copy and is thrown on. Throws the writer's messages.
void copy_in_blocks(int from, const fsx::Dir& dir, const std::string& name, const std::function<void()>& check = {});
// A system error as the tool's users read it.
std::string error_words(int e);
// The place of a file in a folder, as messages show it.
std::string shown(const fsx::Dir& dir, const std::string& name);
// Refuses anything but a file (or nothing) at `name` in `dir`: the archive
// or the delivery copy cannot take a place a folder holds.
void refuse_in_the_way(const fsx::Dir& dir, const std::string& name, std::string_view what);

// The turn of one publish, deletion or repair of the project's versions:
// ".vrk/versions.lock" in the project (fsx::ProjectLock), waited for after
// the step hook "versions-lock". With `action` ("发布", "删除"), a turn
// another holds is said once before the wait, naming the lock file and
// the action that waits. Throws the lock's refusals.
fsx::ProjectLock versions_turn(const std::filesystem::path& project_dir, std::string_view action = {});

// ---- Staged and temporary files (temps.cpp) ----

bool is_archive_name(std::string_view target);
// The name of a file staged beside `target` by the run `pid`:
// "." + target + "." + pid + ".publishing".
std::string staged_name(std::string_view target, long pid);
// The target name and process id of a staged file name.
std::optional<std::pair<std::string, long>> read_staged(std::string_view name);
// Calls the step hook (set_publish_step_hook) with `step`.
void reach(std::string_view step);
// Removes, in one folder, the temporary files of archive targets whose
// owner matches. The folder is listed, not walked.
void remove_temps_in(const fsx::Dir& folder, const std::function<bool(std::string_view target, long pid)>& whose);
// A staged file whose run has ended: another process that no longer runs,
// or this process with no publish holding the file.
bool staged_is_left(const std::filesystem::path& p, long pid);

// A staged file of this process's own, known to the repair as live while
// the guard lives.
struct LiveStaged {
  std::filesystem::path path;
  explicit LiveStaged(std::filesystem::path p);
  ~LiveStaged();
  LiveStaged(const LiveStaged&) = delete;
  LiveStaged& operator=(const LiveStaged&) = delete;
};

// ---- The repair (repair.cpp) ----

// Why the archive of `row`, `size` bytes long at `archive`, is played,
// exported and copied nowhere: not the file its row recorded
// (archive_mismatch), or, for a row without a size, past
// kMaxUnrecordedArchiveBytes (the refusal naming the bound). None when it
// may be used.
std::optional<std::string> unusable_archive(const store::PublishVersion& row, std::uint64_t size,
                                            const std::filesystem::path& archive);
// Why the archive of `row` (open as `fd`, at `archive`) is not the file its
// row recorded by content: its SHA-256 differs from the one the row keeps.
// Nothing for a row that keeps none (a row of an earlier build).
std::optional<std::string> digest_mismatch(const store::PublishVersion& row, int fd,
                                           const std::filesystem::path& archive);
// The same for the archive's bytes in hand.
std::optional<std::string> digest_mismatch(const store::PublishVersion& row, std::string_view bytes,
                                           const std::filesystem::path& archive);
// Why the archive of `row` open as `fd` may not become the delivery copy:
// unusable_archive, digest_mismatch, and, for a row that keeps no digest,
// an archive that does not read as a whole artifact. Nothing when it may.
std::optional<std::string> archive_refusal(const store::PublishVersion& row, int fd,
                                           const std::filesystem::path& archive);

// A delivery copy written from an archive (by a deletion's roll-back or the
// repair's refill) is no witness of that archive: before it is written,
// when the archive's row keeps no digest, the SHA-256 of what it is written
// from is kept in the project meta under this key ("delivery_copy_from_
// archive:{profile}"), and a copy of those bytes never vouches for an
// archive of a row without a digest.
std::string copied_from_archive_key(std::string_view profile_id);
// Why the archive of `row` (a row without a digest), open as `fd` at
// `archive`, is vouched for by nothing although the delivery copy at `copy`
// holds the same bytes: they are the bytes noted under
// copied_from_archive_key (or the note cannot be read). None when the copy
// is no copy this project made from an archive, or the archive cannot be
// read.
std::optional<std::string> copied_not_vouched(store::Pool& pool, const store::PublishVersion& row, int fd,
                                              const std::filesystem::path& archive,
                                              const std::filesystem::path& copy);

// The repair of one profile's folders, held open (repair_published).
void repair_in(store::Pool& pool, const fsx::Dir& delivery, const fsx::Dir& archives, const std::string& profile);
// Runs `repair` (repair_in, with the opening of its folders or without);
// what it cannot do is logged and left for the next time, never thrown.
void repair_logged(const std::function<void()>& repair);

}  // namespace detail

using namespace detail;

}  // namespace tavik::publish_cmd
