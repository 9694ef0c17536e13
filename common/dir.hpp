#pragma once
// Folders held open by descriptor. Every create, write, rename and removal
// inside a project is made relative to one of these, opened from the project
// root one piece at a time without following a link (O_NOFOLLOW|O_DIRECTORY),
// so a link anywhere on the way, also one swapped in after a check, makes the
// call fail instead of leading elsewhere.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fsx {

namespace fs = std::filesystem;

struct MadeRecord;
struct MadeFolder;

class Dir {
public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The folder's path, for messages and for work outside the project only.
  const fs::path& path() const { return path_; }
  // The folder below the root it was opened from ("" for the root itself),
  // pieces joined with "/": how refusals name it.
  const std::string& rel() const { return rel_; }

  // The folder `name` (one plain name) inside this one, made (0755) when
  // missing and `create`. Throws the refusals of open_dir_within. A folder
  // this call makes is opened from here without following a link and must
  // be empty: one exchanged for it as soon as it appeared fails the call
  // (ErrorKind::folder_replaced, "「{folder}」刚建好就被换成了链接或别的文件夹").
  // Inside a folder made anew (make_folders) the folders made are recorded
  // with it, and an existing folder is opened only when it is one of them:
  // a folder found in the place of one made is never entered.
  Dir sub(std::string_view name, bool create = false) const;
  // As sub() without creating: nullopt when nothing stands at `name`.
  std::optional<Dir> try_sub(std::string_view name) const;
  // The folder `rel` ("a/b": plain names joined with "/") below this one,
  // opened piece by piece as sub() opens each.
  Dir descend(std::string_view rel, bool create = false) const;
  // As descend() without creating: nullopt when a piece is missing.
  std::optional<Dir> try_descend(std::string_view rel) const;
  // The same folder held once more, on a descriptor of its own.
  Dir dup() const;

  // The record of the folder made anew that this folder lies in (null
  // outside one).
  const std::shared_ptr<MadeRecord>& made() const { return made_; }

private:
  friend Dir open_root(const fs::path& root);
  friend struct DirAccess;
  Dir(int fd, fs::path path, std::string rel);
  int fd_ = -1;
  fs::path path_;
  std::string rel_;
  std::shared_ptr<MadeRecord> made_;
};

// The root folder itself (a link at the root is followed: the root is what
// the user chose). Error("打开目录 {} 失败：{}"). The root of a folder made
// anew that is still held (held_path() of it, or its path) is opened with
// its record: the folders made below it are the only ones opened there.
Dir open_root(const fs::path& root);

// A path that leads to the folder held as `dir` through this process's
// descriptor (never through the path it was opened at): for work that takes
// a path, so that it reaches the very folder held.
fs::path held_path(const Dir& dir);

// Opens `folder` (lexically under `root`, or `root` itself) piece by piece
// from `root`, making missing pieces when `create`. Refusals name the piece:
// "路径越界：「{rel}」是链接，工程里的文件夹不经由链接读写",
// "路径越界：「{rel}」不是文件夹", "路径越界：{folder} 不在 {root} 里",
// else "打开目录 {} 失败：{}".
Dir open_dir_within(const fs::path& root, const fs::path& folder, bool create);
// As open_dir_within without creating: nullopt when a piece is missing.
std::optional<Dir> try_open_dir_within(const fs::path& root, const fs::path& folder);

// The refusal of a folder below `root` that open_folder_within() failed on
// with `err`: the messages of open_dir_within.
std::string folder_refusal(const fs::path& root, const fs::path& folder, int err);

// What stands at `name` in `dir`, never following a link.
enum class Kind { none, file, folder, link, other };
Kind kind_at(const Dir& dir, std::string_view name);

// Reads the regular file `name` in `dir` (a link there is refused), at most
// `max_bytes` (the opened file's size is looked at before anything is read):
// nullopt when missing. Refusals: too_large_refusal() past the bound,
// link_refusal() for a link, else Error with the system's message.
std::optional<std::string> read_at(const Dir& dir, std::string_view name, std::size_t max_bytes);

// "{shown}：文件过大（{size} 字节，上限 {max} 字节），不读" (without the size
// when the file grew past the bound while it was read).
std::string too_large_refusal(const fs::path& shown, std::optional<std::uint64_t> size, std::size_t max_bytes);
// True when `message` is a too_large_refusal().
bool is_too_large_refusal(std::string_view message);
// "路径越界：「{rel}/{name}」是链接，工程里的文件不经由链接读写".
std::string link_refusal(const Dir& dir, std::string_view name);

// The one atomic writer (atomic_write_at) into `dir`.
void write_at(const Dir& dir, std::string_view name, std::string_view bytes, mode_t mode = 0644);
// The same a megabyte at a time, `check` called after each piece: what it
// throws (a stop) ends the writing, the temporary file removed and nothing
// put at `name`, and is thrown on. For a large file that a stop must be able
// to end within.
void write_at_checked(const Dir& dir, std::string_view name, std::string_view bytes,
                      const std::function<void()>& check, mode_t mode = 0644);

// Renames `from` in `from_dir` to `to` in `to_dir` (one file system). With
// `replace` false an entry at `to` is kept and the call fails (EEXIST).
// Error("重命名 {} 失败：{}").
void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to,
               bool replace = true);

// Removes `name` from `dir`: a file or link (never followed), or a folder
// with everything below it, each folder entered by descriptor. False when
// nothing was there. Error("删除 {} 失败：{}").
bool remove_at(const Dir& dir, std::string_view name);

// The names in `dir`, sorted ("." and ".." left out).
std::vector<std::string> names_at(const Dir& dir);

// ---- Folders made anew ----
//
// A folder this process makes (a package, an imported project, a copy saved
// under another folder) is held open from the moment it is made, and what
// goes into it afterwards goes through what was held, never through its path
// again: a link or another folder exchanged for it meanwhile leads nothing
// elsewhere. Its path is kept as it was made, never as resolved.

struct MadeFolder {
  // The folder itself, with the record of the folders made below it (none
  // when it was there and not empty).
  Dir dir;
  Dir holder;  // the folder holding the outermost folder made (when one was)
  // The folders made, outermost first: the first in `holder`, each next one
  // in the one before, the last `dir` itself. Empty: `dir` was there.
  std::vector<std::string> chain;
};

// Makes the folder `path` with whichever folders above it are missing, each
// one in the folder above it held open, then opened from there without
// following a link and found empty: a link or another folder exchanged for
// one of them as soon as it appeared fails the call (ErrorKind::
// folder_replaced, "「{folder}」刚建好就被换成了链接或别的文件夹"). The folders
// above the first missing one are opened as named (a link there is the
// user's own). Nullopt when `must_be_new` and something stands at `path`
// (also one made meanwhile by another program). Other failures name the
// folder and why ("创建目录失败：{folder}：{reason}", or the refusals of
// open_root and Dir::sub for the folders that were there).
std::optional<MadeFolder> make_folders(const fs::path& path, bool must_be_new);
// Makes the new folder `name` (one plain name) in `holder` as make_folders
// makes each folder: nullopt when something stands there already.
std::optional<MadeFolder> make_folder_in(const Dir& holder, std::string_view name);

// True when `path`, links followed, is the folder held as `dir`: where the
// path a maker records leads now.
bool leads_to(const fs::path& path, const Dir& dir);

// Says the maker is done with `made` (its work whole): from now on its
// folders are opened as any folder, and open_root() no longer finds the
// record. remove_made() still removes only what was made.
void finish_made(const MadeFolder& made);

// True while `dir` lies in a folder made anew whose maker is not done.
bool held_as_made(const Dir& dir);

// True when the folder open as `fd` is one of the folders made below the
// folder made anew that `within` lies in (false outside one).
bool made_below(const Dir& within, int fd);

// Records that the entry `name` of the folder `dirfd` (a file or a link;
// `name` may be a path below `dirfd`) was just made by this process: when
// that folder is one of a folder made anew whose maker is not done, the
// entry is the maker's, and remove_made() removes it. Every writer that
// makes files in a folder does so (the atomic writer, the copies, SQLite's
// files through the store). Anything else found in a folder made anew
// (a file another program moved in) is not the maker's.
void note_made(int dirfd, const char* name);
// The entry `name` of `dirfd` is about to be removed by its maker: no
// longer recorded (a file made later under its identity is not the
// maker's).
void forget_made(int dirfd, const char* name);
// openat(dirfd, name, flags, mode) for a writer that may make the file
// (O_CREAT in `flags`): tried as a new file first, and note_made() when this
// call made it; else the file that was there is opened.
int open_or_make(int dirfd, const char* name, int flags, mode_t mode);
// True when the entry `name` of `dirfd` is one recorded (note_made) in the
// folder made anew that `within` lies in.
bool made_file(const Dir& within, int dirfd, const char* name);

// The first folder made below `made.dir` (its place there, "a/b") that no
// longer stands where it was made, also one exchanged for a link or another
// folder; nullopt when each still does.
std::optional<std::string> made_moved(const MadeFolder& made);

// Where folders made below `made.dir` ("a/b") were found exchanged for
// another folder or a link as soon as they were made (the folder made went
// elsewhere, empty).
std::vector<std::string> made_lost(const MadeFolder& made);

// For tests: called with the path of each folder Dir::sub() makes, as soon
// as it is made and before it is opened (where a test exchanges it). Empty:
// none. Process-wide.
void set_folder_made_hook(std::function<void(const fs::path& folder)> hook);

// Removes what a failed maker made: the files and links it made
// (note_made) in `made.dir` and in the folders made below it (each by
// descriptor, links never followed), those folders (recorded when made, each
// entered only when what stands at its name is the very folder made, and
// removed once empty), then the folders made on the way to `made.dir`,
// innermost first, each by its name in the one above, only while the way
// from `made.holder` still leads (without a link) to `made.dir`, and only as
// empty folders. A link or a folder exchanged for one of them, and a file
// another program moved in, are not this process's: never entered or
// removed, they stay with what they hold. Why something stays, when
// something does: what is not the maker's ("…不是这里建的文件夹，没有删它",
// "…不是这次写的，没有删它"), and what of the maker's could not be removed
// or was moved away where it cannot be reached ("这次建的 {} 被挪走了，…",
// "删除 {} 失败：…"), joined.
std::optional<std::string> remove_made(const MadeFolder& made);

// What remove_made left ("" for none of a kind): what of the maker's stays
// (a user may want to remove it by hand); what stays in the folders it made
// that is not the maker's (left alone on purpose, and with it the folders
// made around it); and, when the folder made no longer stands at its path,
// that what stands there now is not the maker's.
struct MadeLeft {
  std::string own;
  std::string foreign;
  std::string replaced;
  explicit operator bool() const { return !own.empty() || !foreign.empty() || !replaced.empty(); }
  std::string not_own() const;  // foreign and replaced, joined
  std::string text() const;     // all of it, joined
  // What a refusal that says the folder was exchanged adds: own and
  // foreign, joined (the exchange it says already).
  std::string for_refusal() const;
};
MadeLeft remove_made_left(const MadeFolder& made);

// The same for the files and folders made in `dir` (a folder made anew, or
// one made below it), leaving `dir` itself; outside a folder made anew,
// everything in `dir`. Why something stays, when something does;
// `own_stays`, when given, tells whether that is the maker's own (a removal
// that failed) rather than what is not the maker's.
std::optional<std::string> empty_made(const Dir& dir, bool* own_stays = nullptr);

}  // namespace tavik::fsx
