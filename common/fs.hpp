#pragma once
// File helpers: whole-file reads, atomic replacement, checked paths.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::fsx {

namespace fs = std::filesystem;

// Opens a regular file for reading without blocking on a FIFO or device:
// the descriptor (close-on-exec), or -1 with errno set (EISDIR for a
// folder, ENODEV for a FIFO, device or socket, ELOOP for a link when
// `follow_links` is false). A link to a regular file is followed by default.
int open_regular(const fs::path& path, bool follow_links = true);

// The path of what is open as `fd`, as the system opened it (links
// resolved); empty when it cannot be told (or the file was removed).
fs::path opened_path(int fd);

// open_regular of `path` (links followed), kept only when the file opened
// lies inside `root` (links resolved): checked on the open descriptor, so a
// link swapped in after any check of the path cannot lead out. A file
// replaced by a writer while it is opened is opened again under its name.
// -1 with errno EXDEV for a file outside `root`, ESTALE for one replaced at
// every try, else the errors of open_regular.
int open_regular_within(const fs::path& root, const fs::path& path);

// Reads a whole regular file; throws Error with the system's message on
// failure (a FIFO, device or folder is refused without reading).
std::string read_file(const fs::path& path);
std::optional<std::string> try_read_file(const fs::path& path);
// read_file of a file of at most `max` bytes: the size of the opened file
// (fstat) is looked at before anything is read, and a larger file, or one
// that grows past `max` while it is read, is not read on: nullopt, with
// `size` set to the size found (more than `max`).
std::optional<std::string> read_file_at_most(const fs::path& path, std::size_t max, std::uint64_t& size);

// What reading an open file under a bound found (read_open_at_most).
struct BoundedRead {
  int err = 0;             // errno of a failed look or read; EISDIR or ENODEV for no regular file
  bool too_big = false;    // past the bound: by its size, or it grew past it while read
  bool grew = false;       // too big only once read
  std::uint64_t size = 0;  // when too big: the size looked at, or what a growing file had reached
};

// Reads the open file `fd` (left open) into `out` when it is a regular file
// of at most `max` bytes: its size is looked at (fstat) before anything is
// read, and a file that grows past `max` while it is read is not read on.
BoundedRead read_open_at_most(int fd, std::size_t max, std::string& out);

// The one writer of replaced files: the bytes go into a new temporary file
// beside the target (O_CREAT|O_EXCL|O_NOFOLLOW, a unique name), which is
// flushed to disk and renamed over the target. A link at the target is
// replaced, never written through; the target is never removed first; a
// failed write removes its temporary file. The folder must exist.
// "写临时文件失败：{}" (of kind disk_full when the disk was full), "替换 {}
// 失败：{}".
void atomic_write(const fs::path& path, std::string_view bytes);

// The same writer inside a folder held open as `dirfd`: a new temporary file
// there (mode 0600 until `fill` is done, then `mode`) is filled by `fill`
// (which writes to the descriptor it is given and returns 0 or an errno),
// flushed when `sync`, and renamed over `name`. An existing file at `name` is
// never opened, so a hard link there keeps its old bytes. `shown` names the
// target in messages. Throws the messages of atomic_write; a failing `fill`
// gives "写临时文件失败：{}" with its errno.
void atomic_write_at(int dirfd, const std::string& name, const std::function<int(int fd)>& fill,
                     const fs::path& shown, mode_t mode = 0644, bool sync = true);

// As atomic_write_at, for content whose name is known only once it is
// written (a content hash): `name_of` is asked after `fill` succeeded; an
// empty name removes the temporary file instead (the content is there
// already). `hint` starts the temporary file's name.
void atomic_write_named_at(int dirfd, std::string_view hint, const std::function<int(int fd)>& fill,
                           const std::function<std::string()>& name_of, const fs::path& shown, mode_t mode = 0644,
                           bool sync = true);

// The same for content read from `read` (which fills the buffer it is given
// and returns the bytes given, 0 at the end, or -1 with errno), a megabyte
// at a time, `check` (when given) called after each piece: what it throws
// (a stop) ends the writing, the temporary file removed and nothing put at
// `name`, and is thrown on. For a large file that a stop must be able to end
// within.
void atomic_write_pieces_at(int dirfd, const std::string& name,
                            const std::function<ssize_t(char* buf, std::size_t n)>& read,
                            const std::function<void()>& check, const fs::path& shown, mode_t mode = 0644,
                            bool sync = true);
// atomic_write_pieces_at of the open file `in`, read from where it stands.
void atomic_copy_at(int dirfd, const std::string& name, int in, const std::function<void()>& check,
                    const fs::path& shown, mode_t mode = 0644, bool sync = true);

// The writer above names its temporary files after the computer and the
// process that write them, as the edit lock names its owner: "." + target +
// ".tmp-" + tag + "-" + pid + "-" + counter + "-" + eight hex digits, the
// tag being "h" and eight hex digits of a hash of the computer name and the
// process-id namespace. Only the files of this computer's (and namespace's)
// writers are judged by their process id: a file of another computer, or of
// the older form without a tag (whose computer cannot be told), is never
// taken for a dead writer's.
const std::string& temp_host_tag();

// The name the writer gives a temporary file of `target` for process `pid`
// of the computer `host_tag` (for tests: one such name).
std::string atomic_temp_name(std::string_view target, long pid, std::string_view host_tag = temp_host_tag());

// The most the writer adds to a target's name for its temporary file
// (".", then ".tmp-" and the rest): a target this much shorter than
// NAME_MAX keeps its whole name in it; a longer one is shortened
// (shortened_name), so that a temporary name is never too long.
inline constexpr std::size_t kTempNameExtra = 46;

// `name` where it is at most `max` bytes; else cut to fit: its first bytes
// (whole UTF-8 characters), "~", eight hex digits of a hash of the whole
// name and its last extension (".md"; up to 16 bytes). The same name and
// bound give the same result.
std::string shortened_name(std::string_view name, std::size_t max);

// The process id in the name of a temporary file that a writer of this
// computer made for the target `target` ("." + target + ".tmp-" + this
// computer's tag + "-" + pid + "-" + …, the target shortened where the whole
// would be too long), or nullopt when `name` is no such name (another
// computer's, or of the older form).
std::optional<long> atomic_temp_owner(std::string_view name, std::string_view target);

// The process id in `name` when it is a temporary file a writer of this
// computer made for any target, exactly as the writer names them; nullopt
// otherwise.
std::optional<long> atomic_temp_pid(std::string_view name);

// Whether `name` is a temporary file of the writer above for any target,
// of any computer or of the older form (exactly as the writers name them).
bool is_atomic_temp_name(std::string_view name);

// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// Streams everything from `in` to `out`; 0 or the errno of the failure.
int pump(int in, int out);

// What pump_keeping_holes found besides its result.
struct PumpedHoles {
  std::uint64_t bytes = 0;  // the length read (and given to `out`)
  bool too_big = false;     // more than the bound was there
  bool read_failed = false; // the errno returned is of a read
  bool stopped = false;     // `stop` said so (ECANCELED returned)
};

// Streams `in` to `out` as pump does, at most `max` bytes, leaving every
// block that holds only zeros unwritten (skipped over, the file given its
// full length at the end): a hole in `in`, or a run of zeros, stays a hole
// in `out`, so a sparse file is not made dense. `stop`, when given, is asked
// after each megabyte: once it says so the pump ends, ECANCELED (`stopped`
// set). 0, EFBIG past `max` (`too_big` set), or the errno of a failure.
int pump_keeping_holes(int in, int out, std::uint64_t max, PumpedHoles* found = nullptr,
                       const std::function<bool()>& stop = {});

// Reads up to `n` bytes of `fd` at `offset` (its offset left alone), going on
// after a short read or an interrupt: the count, less than `n` only at the
// end of the file, or -1 with errno.
ssize_t read_at(int fd, char* buf, std::size_t n, off_t offset);

// True when the open files `a` and `b` hold the same bytes, read in blocks
// from their starts (their offsets are left alone); false also when either
// cannot be read.
// `stop`, when given, is asked after each megabyte: once it says so the
// reading ends, false.
bool same_content(int a, int b, const std::function<bool()>& stop = {});

// Opens the folder `folder` (lexically under `root`, or `root` itself) by
// descending from `root` one piece at a time with O_NOFOLLOW|O_DIRECTORY, so
// a link anywhere below `root`, even one swapped in meanwhile, makes the
// call fail instead of leading elsewhere. Missing pieces are made (0755)
// when `create`. The descriptor (close-on-exec), or -1 with errno set (ELOOP
// for a link on the way, ENOTDIR for a non-folder, EXDEV when `folder` is not
// under `root`).
int open_folder_within(const fs::path& root, const fs::path& folder, bool create);

// Failures injected into the writer for tests: the `n`-th call (counting from
// 1) of the temporary-file fill from now fails with `err` (ENOSPC for a full
// disk); 0 turns it off. Process-wide.
void inject_write_failure(int n, int err);

// Log and state files written in place: opened for writing without following
// a link at `path` (O_NOFOLLOW), created 0644 when missing, truncated or
// appended to; a FIFO, device or folder there is refused, and so is a file
// with more than one link (EMLINK): a hard link would carry the write out. The descriptor
// (close-on-exec), or -1 with errno set.
int open_log(const fs::path& path, bool append);
// open_log of the file `name` in the folder held open as `dirfd`.
int open_log_at(int dirfd, std::string_view name, bool append);
// Reads the last `max_bytes` bytes (all when smaller) of a log or state file
// the way open_log writes it: not through a link at `path`, and not a file
// with more than one link; nullopt when refused or unreadable.
std::optional<std::string> try_read_log_tail(const fs::path& path, std::size_t max_bytes);
// A plain name is one path piece: not empty, not "." or "..", no "/", "\",
// NUL or drive prefix ("C:").
bool is_plain_name(std::string_view name);

// Joins plain-name pieces under `root`; nullopt when a piece is not plain.
std::optional<fs::path> join_plain(const fs::path& root, std::initializer_list<std::string_view> pieces);

// True when `path`, after resolving links of its existing part, lies inside
// `root` (also resolved). A path equal to the root counts as inside.
bool is_within(const fs::path& root, const fs::path& path);

// Where `target` lies in the folder `root`: its path below the root (plain
// names joined with "/", "" for the root itself) when it is inside by its
// written path or by its resolved one, also when either is reached through
// another path to the same folder (a linked parent, a link into the root);
// nullopt when it is outside. Only reads what stands on the way.
std::optional<std::string> place_within(const fs::path& root, const fs::path& target);

// Splits a relative path written with "/" (or "\") into pieces and joins them
// under `root` when every piece is plain and the result stays inside `root`
// once links are resolved; nullopt otherwise.
std::optional<fs::path> resolve_under(const fs::path& root, std::string_view relative);

// Removes a "\\?\" prefix from a path text.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace tavik::fsx
