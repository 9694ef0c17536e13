#pragma once
// The one folder walk: copies, hashes, checks and listings of folders that
// come from elsewhere. Links are never followed into folders, only regular
// files count as files, and the depth is bounded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fsx {

namespace fs = std::filesystem;

inline constexpr int kWalkDepth = 64;

enum class EntryType { file, folder, link, special };

struct WalkEntry {
  fs::path path;      // the entry itself (never resolved)
  std::string rel;    // path below the walk root, pieces joined with "/"
  std::string name;   // last piece
  EntryType type = EntryType::special;  // of the entry itself (lstat)
  int depth = 1;      // 1 for the root's own entries
  std::uint64_t size = 0;  // bytes of a regular file, also behind a link
  // Links only: what the link leads to at the end of its chain (file,
  // folder, special; link when it dangles or loops), and whether that lies
  // inside WalkOptions::within.
  EntryType target = EntryType::link;
  bool inside = false;
  // The folder holding the entry, open during the visit only: reads by
  // descriptor (openat with O_NOFOLLOW) reach this very entry even when a
  // folder on its path has been swapped for a link meanwhile.
  int dir_fd = -1;

  // A regular file, or a link to a regular file inside the walk's bound:
  // the entries whose bytes may be read.
  bool is_readable_file() const {
    return type == EntryType::file || (type == EntryType::link && target == EntryType::file && inside);
  }
};

enum class WalkStep { next, skip, stop };  // skip: do not enter this folder

struct WalkOptions {
  fs::path within;           // bound for links; empty: the walk root
  int max_depth = kWalkDepth;  // folders at this depth are listed, not entered
};

struct WalkResult {
  std::uint64_t entries = 0;
  bool too_deep = false;  // a folder was not entered because of the bound
  bool stopped = false;
};

// Visits the entries below `root` (names sorted, a folder before what it
// holds). Folders are entered by descriptor from the folder holding them
// (openat with O_NOFOLLOW|O_DIRECTORY, fdopendir), so a folder swapped for a
// link after it was listed is passed over, never followed. Folder links are
// reported as links and never entered; folders that cannot be read are
// passed over. A root that is no folder, or that resolves
// outside `within`, gives no entries.
WalkResult walk(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                const WalkOptions& options = {});

// The same walk below the folder held open as `dirfd` (left open), named
// `root` in the entries; the caller has checked where that folder lies.
WalkResult walk_held(int dirfd, const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                     const WalkOptions& options = {});

// True when the link text `target`, in a folder `depth` levels below a
// top folder, leads to a place inside that folder whatever stands there: a
// relative text whose ".." pieces all come first and climb no higher than
// the top (a ".." after a name could be sent anywhere by a link there).
bool leads_inside(std::string_view target, int depth);

class Dir;

// How a copy treats links.
enum class LinkCopy {
  keep,    // recreated as links with the same target text (a copy of a project)
  // As keep for a link whose text leads, without leaving the copy, to a place
  // in it: a relative text whose ".." pieces all come first and climb no
  // higher than the copy's top folder. Every other link (an absolute text, one
  // that climbs out, a ".." after a name, which a link there could send
  // anywhere) is left out: the copy never carries a link that leads outside.
  keep_inside,
  inside,  // a link to a regular file inside `within` is copied as that file;
           // every other link is left out (content that leaves the project)
};

struct CopyOptions {
  LinkCopy links = LinkCopy::inside;
  std::vector<std::string> skip;  // entry names left out at every depth (ASCII case ignored)
  std::function<bool(std::string_view name)> skip_name;  // more names left out, when set
  fs::path within;                // bound for links; empty: `from_within`, else the source folder
  // When set, `to` must lie under it and is reached from it by descriptor:
  // a link on the way (also one swapped in during the copy) fails the copy
  // with "路径越界" before anything is written there.
  fs::path dest_within;
  // When set, the copy goes into this folder, held open (made by the
  // caller); `to` only names it in messages.
  const Dir* into = nullptr;
  // The same for the source: `from` must lie under it and is opened from it
  // by descriptor, so a link on the way (also one swapped in after a check)
  // refuses the copy, naming the piece, before anything is made or read.
  fs::path from_within;
  // When set, the source folder, held open by the caller: the copy reads
  // from what is held, `from` only names it.
  const Dir* from_dir = nullptr;
  int max_depth = kWalkDepth;
  // When set, a regular file that is not as the listing saw it once opened
  // (its size), or that changes while it is copied (size, modification or
  // change time on the open descriptor), fails the copy with
  // "复制 {} 失败：文件在复制时被改动了" instead of going in half written.
  bool whole_files = false;
  // Told of each entry left out (a link, FIFO, device or socket, or a folder
  // beyond the depth bound); the copy goes on.
  std::function<void(const WalkEntry&)> left_out;
  // When set, called after each megabyte of a file copied (and at its end):
  // what it throws (a stop) ends the copy, the file being written not kept,
  // and is thrown on. (A check before each entry goes in skip_name.)
  std::function<void()> check;
};

// Copies the tree at `from` into `to` (created when missing). Only regular
// files are read; the destination's folders are made and entered by
// descriptor and every file is written anew through the atomic writer, so
// neither a link nor a hard link there is written through. Returns the
// number of files (and kept links) copied.
// "创建 {} 失败：{}", "读目录失败：{}" (the source), "复制 {} 失败：{}".
std::uint64_t copy_tree(const fs::path& from, const fs::path& to, const CopyOptions& options = {});

// copy_tree for a copy that must be whole (a project saved under another
// folder): a folder beyond the depth bound fails it with
// "文件夹超过 {} 层，没有复制完整：{}", and a failed copy removes everything it
// made, so `to` is again missing or the empty folder it was (a copy into a
// folder held, CopyOptions::into, empties that folder: it is its maker's to
// remove). `done`, when
// given, is called once the copy is whole, before the call returns: what it
// throws fails the copy as any failure does.
std::uint64_t copy_tree_whole(const fs::path& from, const fs::path& to, const CopyOptions& options = {},
                              const std::function<void()>& done = {});

// Removes what a failed copy made at `to`: the folder itself, or only what it
// holds when `keep_folder` (it existed, empty, before). Links are removed,
// never followed.
void remove_copy(const fs::path& to, bool keep_folder);

// Copies one regular file's bytes (and permission bits) to `to` through the
// atomic writer: a link or hard link there is replaced, never written through. "复制 {} 失败：{}".
void copy_regular_file(const fs::path& from, const fs::path& to);

// The same into the folder `to` held open, as `name`. With `within` set, the
// file opened (through links) must lie inside it, checked on the open
// descriptor, so a link swapped in meanwhile cannot bring an outside file in.
void copy_regular_file(const fs::path& from, const Dir& to, std::string_view name, const fs::path& within = {});

// Removes the atomic writer's temporary files (atomic_temp_pid: of this
// computer's writers only) whose writer has ended, a process that no longer
// runs (a writer of this process is never taken for ended), from the folder `dir` held open and, with `below`, from
// every folder under it (through the walk). Only regular files of exactly
// such names go, each by descriptor; failures are left for the next time.
// The names removed, relative to `dir`.
std::vector<std::string> remove_dead_temps(const Dir& dir, bool below);

// One folder remove_dead_temps_in sweeps: `rel` under the root ("" the root
// itself) and, with `below`, every folder under it.
struct TempSweep {
  std::string_view rel;
  bool below = false;
};

// remove_dead_temps in each of `sweeps` under `root`, each entered by
// descriptor (one missing, linked or unreadable is passed over). The names
// removed, relative to `root`.
std::vector<std::string> remove_dead_temps_in(const Dir& root, std::initializer_list<TempSweep> sweeps);

}  // namespace tavik::fsx
