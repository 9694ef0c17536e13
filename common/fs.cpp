/*
 * Reads, replaces and locates files through POSIX descriptors. New content goes to a hidden
 * temporary file in the target's folder and is then renamed over the target, so a reader of the
 * name meets the old file or the complete new one. The temporary name carries a computer tag and a
 * process id, by which a later run recognises what a dead writer left behind. Paths are matched
 * against a root by resolved text, by device and inode, or by opening one folder at a time.
 * Low-level functions report an errno; the atomic writers and the throwing readers turn it into an
 * Error.
 */
#include "common/fs.hpp"

#include "common/dir.hpp"
#include "common/staged.hpp"

#include "common/error.hpp"
#include "common/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

namespace tavik::fsx {

namespace {

std::string sys_message(int e) { return std::strerror(e); }

// Reads everything from `fd` into `out`; 0 or the errno of the failure.
int read_all(int fd, std::string& out) {
  // Bytes read before a failure stay in `out`, so the return value has to be looked at before the
  // content is used.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Refuses anything but a regular file behind `fd` (closing it); the errno.
int check_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
}

// The counter keeps the threads of one process apart, and the random part helps when a process id
// is used again. The third call in process 4242 may give ".tmp-h1a2b3c4d-4242-2-5e6f7a8b".
// read_temp_tail parses exactly this shape, so the two change together.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[96];
  std::snprintf(buf, sizeof buf, ".tmp-%s-%d-%u-%08llx", temp_host_tag().c_str(), static_cast<int>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

// Takes the computer tag off the front of what follows ".tmp-": true when
// it is there ("h" and eight hex digits, then "-"), with `tag` set to it.
bool take_host_tag(std::string_view& rest, std::string_view& tag) {
  // Ten characters are the nine of the tag and its dash. On false `rest` is untouched, so a name
  // without a tag goes straight on to its process id.
  if (rest.size() < 10 || rest[0] != 'h' || rest[9] != '-') return false;
  for (std::size_t i = 1; i < 9; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
  tag = rest.substr(0, 9);
  rest.remove_prefix(10);
  return true;
}

// The writer's name after ".tmp-" exactly: [tag "-"] pid "-" counter "-"
// eight hex digits. The tag (empty when absent) and the pid, or nullopt.
std::optional<std::pair<std::string_view, long>> read_temp_tail(std::string_view rest) {
  std::string_view tag;
  take_host_tag(rest, tag);
  // Takes the leading digits off `rest`; an `exact` of 0 allows any length. A number too large for
  // the type makes from_chars fail, and the name is then refused.
  auto number = [&rest](bool hex, std::size_t exact) -> std::optional<unsigned long long> {
    std::size_t len = 0;
    while (len < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[len])) != 0
                                     : (rest[len] >= '0' && rest[len] <= '9')))
      ++len;
    if (len == 0 || (exact && len != exact)) return std::nullopt;
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + len, v, hex ? 16 : 10);
    if (ec != std::errc() || end != rest.data() + len) return std::nullopt;
    rest.remove_prefix(len);
    return v;
  };
  const auto pid = number(false, 0);
  // The id is later given to kill() as a pid_t: 0 would mean the caller's own process group, and a
  // value above the int range would turn into another number.
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<int>::max()) || rest.empty() ||
      rest.front() != '-')
    return std::nullopt;
  rest.remove_prefix(1);
  if (!number(false, 0) || rest.empty() || rest.front() != '-') return std::nullopt;
  rest.remove_prefix(1);
  if (!number(true, 8) || !rest.empty()) return std::nullopt;
  return std::pair{tag, static_cast<long>(*pid)};
}

// What follows ".tmp-" in a writer's temporary file name, when `name` is one.
std::optional<std::string_view> temp_tail(std::string_view name) {
  // The last mark counts, so a target that itself contains ".tmp-" is still split correctly. A
  // mark at 2 or later leaves at least one character for the target, as in ".a.tmp-".
  const auto mark = name.rfind(".tmp-");
  if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
  return name.substr(mark + 5);
}

}  // namespace

// Worked out once and then fixed for the life of the process. The result is always nine
// characters, "h" and eight hex digits, which is the length take_host_tag expects.
const std::string& temp_host_tag() {
  static const std::string tag = [] {
    // The computer as the edit lock names it, and the process-id namespace
    // (a container on the same computer counts its processes apart).
    std::string seed = lib::computer_name();
    // The separator keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    seed.push_back('\0');
    std::error_code ec;
    // If the link cannot be read this part is empty, and the tag rests on the computer name alone.
    seed += fs::read_symlink("/proc/self/ns/pid", ec).string();
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : seed) {
      h ^= c;
      h *= 16777619u;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "h%08x", h);
    return std::string(buf);
  }();
  return tag;
}

// The hash covers the whole name, so long names with the same beginning still differ, and the same
// input gives the same result, which atomic_temp_owner relies on. A 300-byte name ending in
// ".json" with a `max` of 209 keeps 195 bytes, then 9 of mark and 5 of extension.
std::string shortened_name(std::string_view name, std::size_t max) {
  if (name.size() <= max) return std::string(name);
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  char mark[16];
  std::snprintf(mark, sizeof mark, "~%08x", h);
  std::string_view ext;
  // The extension counts with its dot and may take 16 bytes at most; a dot at the very front
  // starts a hidden name, not an extension.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16)
    ext = name.substr(dot);
  const std::size_t tail = std::strlen(mark) + ext.size();
  if (max < tail) return std::string(mark).substr(0, max);
  // name[keep] is the first byte dropped. Moving left while it is a UTF-8 continuation byte can
  // make the result a little shorter than `max`.
  std::size_t keep = max - tail;
  // Whole characters only: not through a character's continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + mark + std::string(ext);
}

// Nothing here varies between calls, unlike staged_name: the same arguments give the same name.
// Given a tag shaped like temp_host_tag() and a positive id, the result parses as a writer's name.
std::string atomic_temp_name(std::string_view target, long pid, std::string_view host_tag) {
  return fmt::format(".{}.tmp-{}-{}-0-0badf00d", target, host_tag, pid);
}

std::optional<long> atomic_temp_owner(std::string_view name, std::string_view target) {
  // For "a.json" this is 12, the length of ".a.json.tmp-".
  std::size_t head = target.size() + 6;  // "." + target + ".tmp-"
  if (name.substr(0, head) != "." + std::string(target) + ".tmp-") {
    // A long target, shortened in the name.
    const auto mark = name.rfind(".tmp-");
    if (name.empty() || name.front() != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
    const std::string_view stem = name.substr(1, mark - 1);
    // Shortening the target again to the stem's own length must reproduce the stem. This also
    // holds where the cut had moved back to a character boundary, because the second cut falls on
    // that same boundary.
    if (stem.size() >= target.size() || shortened_name(target, stem.size()) != stem) return std::nullopt;
    head = mark + 5;
  }
  name.remove_prefix(head);
  // Another computer's writer, or one of the older form that does not say
  // which computer it ran on: not ours to judge.
  std::string_view tag;
  if (!take_host_tag(name, tag) || tag != temp_host_tag()) return std::nullopt;
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

std::string staged_name(std::string_view target) { return "." + std::string(target) + unique_suffix(); }

bool staged_by_dead_run(std::string_view name) {
  const auto pid = atomic_temp_pid(name);
  if (!pid || *pid == static_cast<long>(::getpid())) return false;
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it
  // gone: EPERM means it runs under another user. An id that was given to a new process also
  // counts as alive, so that file is kept.
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// Accepts a name with any computer's tag or with none, whereas atomic_temp_pid answers only for
// names made under this computer's tag.
bool is_atomic_temp_name(std::string_view name) {
  const auto tail = temp_tail(name);
  return tail && read_temp_tail(*tail).has_value();
}

std::optional<long> atomic_temp_pid(std::string_view name) {
  const auto tail = temp_tail(name);
  if (!tail) return std::nullopt;
  const auto owner = read_temp_tail(*tail);
  if (!owner || owner->first != temp_host_tag()) return std::nullopt;
  return owner->second;
}

namespace {

// Opens `path` without blocking (O_NONBLOCK added to `flags`) and keeps it
// only when it is a regular file; the descriptor is then blocking again
// (reads and writes of a regular file never block; the flag only mattered
// for the open). -1 with errno set otherwise.
int open_checked(const fs::path& path, int flags, mode_t mode = 0) {
  // O_NONBLOCK lets the open of a FIFO without a writer return instead of waiting, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. Both matter because the type is known only
  // after the open.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (int e = check_regular(fd); e != 0) {
    ::close(fd);
    // Set after close(), which may itself change errno.
    errno = e;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Without `follow_links` a link as the last piece is refused with ELOOP; links earlier in the path
// are still followed.
int open_regular(const fs::path& path, bool follow_links) {
  return open_checked(path, O_RDONLY | (follow_links ? 0 : O_NOFOLLOW));
}

fs::path opened_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A pipe or socket reads as something like "pipe:[123]", which is relative and therefore no
  // path. An empty result means that the place cannot be told.
  if (ec || p.empty() || p.is_relative()) return {};
  // A removed file reads as "… (deleted)": no place to judge.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return {};
  return p;
}

int open_regular_within(const fs::path& root, const fs::path& path) {
  // A writer that replaces the file (a new file renamed over it) between the
  // open and the look at where it lies leaves the descriptor on a file with
  // no name, whose place cannot be told: the name is opened again, now
  // naming the new file. A file replaced at every try is told apart.
  constexpr int kTries = 16;
  // The place is checked on the descriptor after the open, not on the name before it, so a link
  // exchanged in between cannot lead the read elsewhere. The caller owns the descriptor returned.
  for (int tries = 1;; ++tries) {
    const int fd = open_regular(path);
    if (fd < 0) return -1;
    const fs::path opened = opened_path(fd);
    struct stat st {};
    if (opened.empty() && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      if (tries == kTries) {
        errno = ESTALE;
        return -1;
      }
      continue;
    }
    // A place that cannot be told counts as outside the root. errno tells the cases apart: EXDEV
    // for outside, ESTALE for a file replaced at all 16 tries.
    if (opened.empty() || !is_within(root, opened)) {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
    return fd;
  }
}

std::optional<std::string> try_read_file(const fs::path& path) {
  int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  std::string out;
  int e = read_all(fd, out);
  ::close(fd);
  // A read that fails part way gives nothing, not the bytes read so far.
  if (e != 0) return std::nullopt;
  return out;
}

std::string read_file(const fs::path& path) {
  int fd = open_regular(path);
  if (fd < 0) throw Error(sys_message(errno) + ": " + path.string());
  std::string out;
  int e = read_all(fd, out);
  ::close(fd);
  if (e != 0) throw Error(sys_message(e) + ": " + path.string());
  return out;
}

BoundedRead read_open_at_most(int fd, std::size_t max, std::string& out) {
  BoundedRead r;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return r.err = errno, r;
  if (!S_ISREG(st.st_mode)) return r.err = S_ISDIR(st.st_mode) ? EISDIR : ENODEV, r;
  // Refused before a byte is read, which also bounds the reserve below by `max`.
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    r.too_big = true;
    r.size = static_cast<std::uint64_t>(st.st_size);
    return r;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return r.err = errno, r;
    if (n == 0) return r;
    // The file may have grown since fstat, and some files, such as those in /proc, report size 0,
    // so the limit is held here again. With `max` 100 and 90 bytes reported, a read of 120 gives
    // `grew` and a size of 120, which is only what was seen so far.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      r.too_big = r.grew = true;
      r.size = out.size() + static_cast<std::uint64_t>(n);
      return r;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_file_at_most(const fs::path& path, std::size_t max, std::uint64_t& size) {
  int fd = open_regular(path);
  if (fd < 0) throw Error(sys_message(errno) + ": " + path.string());
  std::string out;
  const BoundedRead r = read_open_at_most(fd, max, out);
  ::close(fd);
  if (r.err != 0) throw Error(sys_message(r.err) + ": " + path.string());
  // Set for both outcomes, so a caller that gets nullopt can still say how big the file was; when
  // the function throws, `size` is left as it was.
  size = r.too_big ? r.size : out.size();
  if (r.too_big) return std::nullopt;
  return out;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // write() may take fewer bytes than offered: if 60 of 100 are taken, the next turn offers the
    // remaining 40.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Works from the current offsets of both descriptors. A failure leaves the bytes copied so far in
// `out`, and the errno does not say which side failed; pump_keeping_holes reports that through
// `read_failed`.
int pump(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int e = write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); e != 0) return e;
  }
}

int pump_keeping_holes(int in, int out, std::uint64_t max, PumpedHoles* found, const std::function<bool()>& stop) {
  PumpedHoles local;
  PumpedHoles& f = found ? *found : local;
  // Cleared first, so that flags from an earlier copy in the same struct are not taken for this
  // one's.
  f = PumpedHoles{};
  std::vector<char> buf(std::size_t{1} << 16);
  static const std::vector<char> kZeros(std::size_t{1} << 16, 0);
  bool hole_at_end = false;
  for (std::uint64_t blocks = 1;; ++blocks) {
    // Asked on every 16th pass, about once per MiB when the reads are full.
    if (stop && blocks % 16 == 0 && stop()) {
      f.stopped = true;
      return ECANCELED;
    }
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.read_failed = true;
      return errno;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Checked before the block is written, so the output does not pass `max`; a file of exactly
    // `max` bytes is copied.
    if (f.bytes + got > max) {
      f.too_big = true;
      return EFBIG;
    }
    f.bytes += got;
    const bool zeros = std::memcmp(buf.data(), kZeros.data(), got) == 0;
    if (zeros) {
      // Skipping forward leaves a hole that reads as zeros. This needs `out` to be empty and at
      // offset 0 at the start, since older bytes under a skipped block would stay.
      if (::lseek(out, static_cast<off_t>(got), SEEK_CUR) < 0) return errno;
      hole_at_end = true;
      continue;
    }
    hole_at_end = false;
    if (const int e = write_all(out, std::string_view(buf.data(), got)); e != 0) return e;
  }
  // A file that ends in a hole gets its full length.
  if (hole_at_end && ::ftruncate(out, static_cast<off_t>(f.bytes)) != 0) return errno;
  return 0;
}

// pread leaves the descriptor's own offset alone. A count below `n` means the end of the file was
// reached, because short reads are continued; same_content depends on that. After a failure the
// bytes already in `buf` are not reported.
ssize_t read_at(int fd, char* buf, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// False also covers a stop and a failed read, so it does not prove that the contents differ. True
// is returned only when both files end at the same offset with all blocks before it equal.
bool same_content(int a, int b, const std::function<bool()>& stop) {
  std::vector<char> x(std::size_t{1} << 16), y(std::size_t{1} << 16);
  for (off_t at = 0, blocks = 1;; ++blocks) {
    if (stop && blocks % 16 == 0 && stop()) return false;
    const ssize_t n = read_at(a, x.data(), x.size(), at);
    const ssize_t m = read_at(b, y.data(), y.size(), at);
    if (n < 0 || m < 0 || n != m) return false;
    if (n == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
}

namespace {
std::atomic<int> g_fail_in{0};
std::atomic<int> g_fail_errno{0};

// The injected failure of this fill, or 0.
int injected_failure() {
  // Counts one fill down. With n = 3 the first two fills get 0, the third gets the errno, and
  // later ones get 0 again. The exchange keeps two threads from taking the same count; when it
  // fails, `left` is reloaded.
  int left = g_fail_in.load();
  while (left > 0) {
    if (g_fail_in.compare_exchange_weak(left, left - 1)) return left == 1 ? g_fail_errno.load() : 0;
  }
  return 0;
}
}  // namespace

void inject_write_failure(int n, int err) {
  // Stored before the counter, so a writer that sees the new count also sees its errno.
  g_fail_errno = err;
  g_fail_in = n;
}

void atomic_write_at(int dirfd, const std::string& name, const std::function<int(int fd)>& fill,
                     const fs::path& shown, mode_t mode, bool sync) {
  atomic_write_named_at(dirfd, name, fill, [&] { return name; }, shown, mode, sync);
}

// The final name is asked for only after the content has been written and closed, so it may depend
// on what `fill` produced. An empty name drops the file without an error. The caller keeps
// `dirfd`; `fill` returns 0 or an errno and leaves closing `fd` to this function.
void atomic_write_named_at(int dirfd, std::string_view hint, const std::function<int(int fd)>& fill,
                           const std::function<std::string()>& name_of, const fs::path& shown, mode_t mode,
                           bool sync) {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    // Within NAME_MAX however long the target's name is.
    const std::string suffix = unique_suffix();
    // With a NAME_MAX of 255 and a 30-byte suffix, 224 bytes remain for the hint after the leading
    // dot.
    tmp = "." + shortened_name(hint, NAME_MAX - 1 - suffix.size()) + suffix;
    // O_EXCL makes a taken name fail with EEXIST, and a fresh suffix is then tried, instead of
    // writing into somebody else's file. The file stays private at 0600 until its content is
    // complete.
    fd = open_or_make(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || tries >= 16)) throw Error(fmt::format("写临时文件失败：{}", sys_message(errno)));
  }
  // The temporary file goes: no longer this writer's either.
  const auto drop = [&] {
    forget_made(dirfd, tmp.c_str());
    ::unlinkat(dirfd, tmp.c_str(), 0);
  };
  int e = injected_failure();
  if (e == 0) e = fill(fd);
  // fchmod sets the mode exactly, without the umask, and does so before the rename, so the final
  // name does not appear with the temporary 0600.
  if (e == 0 && ::fchmod(fd, mode) != 0) e = errno;
  // Flushed before the rename: otherwise a crash could leave the new name on content that had not
  // reached the disk.
  if (e == 0 && sync && ::fsync(fd) != 0) e = errno;
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier error is kept as the real cause.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    drop();
    throw Error(e == ENOSPC || e == EDQUOT ? ErrorKind::disk_full : ErrorKind::general,
                fmt::format("写临时文件失败：{}", sys_message(e)));
  }
  std::string name;
  try {
    name = name_of();
  } catch (...) {
    drop();
    throw;
  }
  if (name.empty()) {
    drop();
    return;
  }
  // Both names lie in the same folder, hence on one file system, where rename replaces the target
  // in a single step.
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    e = errno;
    drop();
    throw Error(fmt::format("替换 {} 失败：{}", shown.string(), sys_message(e)));
  }
}

void atomic_write_pieces_at(int dirfd, const std::string& name,
                            const std::function<ssize_t(char* buf, std::size_t n)>& read,
                            const std::function<void()>& check, const fs::path& shown, mode_t mode, bool sync) {
  // Holds what `check` threw while the inner writer sees a plain ECANCELED, closes its descriptor
  // and removes the temporary file. The caller then gets its own exception back instead of the
  // writer's message.
  std::exception_ptr stopped;
  try {
    atomic_write_at(
        dirfd, name,
        [&](int out) {
          std::vector<char> buf(std::size_t{1} << 20);
          for (;;) {
            const ssize_t n = read(buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return 0;
            if (const int e = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); e != 0)
              return e;
            // Runs after each piece of up to 1 MiB has been written, so a cancelled copy stops
            // within one piece.
            if (!check) continue;
            try {
              check();
            } catch (...) {
              stopped = std::current_exception();
              return ECANCELED;
            }
          }
        },
        shown, mode, sync);
  } catch (const Error&) {
    if (stopped) std::rethrow_exception(stopped);
    throw;
  }
}

void atomic_copy_at(int dirfd, const std::string& name, int in, const std::function<void()>& check,
                    const fs::path& shown, mode_t mode, bool sync) {
  atomic_write_pieces_at(
      dirfd, name, [in](char* buf, std::size_t n) { return ::read(in, buf, n); }, check, shown, mode, sync);
}

void atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  // A bare "notes.txt" has no parent path; its folder is the working directory.
  if (dir.empty()) dir = ".";
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) throw Error(fmt::format("写临时文件失败：{}", sys_message(errno)));
  try {
    atomic_write_at(dirfd, path.filename().string(), [&](int fd) { return write_all(fd, bytes); }, path);
  } catch (...) {
    ::close(dirfd);
    throw;
  }
  ::close(dirfd);
}

int open_folder_within(const fs::path& root, const fs::path& folder, bool create) {
  // Purely textual: "/p/a/b" under "/p" gives "a/b", and the root itself gives ".", which the loop
  // skips. "/x" gives "../x" and is refused with EXDEV.
  fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  for (const auto& piece : rel) {
    if (piece == "." || piece.empty()) continue;
    if (piece == "..") {
      ::close(fd);
      errno = EXDEV;
      return -1;
    }
    // Each piece is opened from the descriptor of the folder before it and without following
    // links, so a folder exchanged for a link during the walk is refused. The root itself may be
    // reached through a link.
    int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: another process made the folder in between, and the open that
      // follows decides whether it can be used. Folders made here remain if a later piece fails.
      if (::mkdirat(fd, piece.c_str(), 0755) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Saved now, since fstatat and close may overwrite it.
    int e = errno;
    if (next < 0 && e == ENOTDIR) {
      // O_NOFOLLOW|O_DIRECTORY says ENOTDIR for a link too: tell them apart.
      // A folder found there again was swapped out and back meanwhile (a
      // link exchanged with it): a link too.
      struct stat st {};
      if (::fstatat(fd, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
        e = ELOOP;
    }
    ::close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

int open_log(const fs::path& path, bool append) { return open_log_at(AT_FDCWD, path.native(), append); }

int open_log_at(int dirfd, std::string_view name, bool append) {
  // openat needs a terminated string, which a string_view does not promise.
  const std::string n(name);
  // Not blocking on a FIFO; kept only when a regular file with one name.
  const int fd = open_or_make(dirfd, n.c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0),
                              0644);
  if (fd < 0) return -1;
  struct stat st {};
  int e = ::fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && !S_ISREG(st.st_mode)) e = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
  if (e == 0 && st.st_nlink > 1) e = EMLINK;  // a second name may lie anywhere: the write would reach it
  if (e == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) e = errno;
  }
  // Truncation waits until the file is known to be a regular one.
  if (e == 0 && !append && ::ftruncate(fd, 0) != 0) e = errno;
  if (e != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::optional<std::string> try_read_log_tail(const fs::path& path, std::size_t max_bytes) {
  int fd = open_regular(path, false);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  // A file with a second name is refused, as open_log_at does when writing.
  int e = ::fstat(fd, &st) != 0 ? errno : st.st_nlink > 1 ? EMLINK : 0;
  // With 1000 bytes and a `max_bytes` of 300 reading starts at 700, so the text may begin in the
  // middle of a line or of a character.
  if (e == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes &&
      ::lseek(fd, st.st_size - static_cast<off_t>(max_bytes), SEEK_SET) < 0)
    e = errno;
  if (e == 0) {
    char buf[65536];
    // The bound matters for a log that is still being written, which could otherwise yield more
    // than `max_bytes`.
    while (out.size() < max_bytes) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) e = errno;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (e != 0) return std::nullopt;
  return out;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  // Refuses a Windows drive prefix such as "c:x"; "1:30" passes, because a digit is no drive
  // letter.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

// Checks the text of the pieces only. A link among them is not noticed here, whereas resolve_under
// also tests the resolved place.
std::optional<fs::path> join_plain(const fs::path& root, std::initializer_list<std::string_view> pieces) {
  fs::path p = root;
  for (auto piece : pieces) {
    if (!is_plain_name(piece)) return std::nullopt;
    p /= fs::path(std::string(piece));
  }
  return p;
}

namespace {
// Canonical form of the existing part of `p`, with the rest appended.
fs::path resolve_existing(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path existing = abs;
  fs::path rest;
  // symlink_status does not follow the last link, so a link whose target is gone still counts as
  // existing and ends the climb.
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec))) {
    // If "/p/a" links to "/q" and "new/x" does not exist, "/p/a/new/x" becomes "/q/new/x/". The
    // slash at the end comes from joining onto an empty `rest`; is_within strips it before
    // comparing.
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path canon = fs::weakly_canonical(existing, ec);
  if (ec) canon = existing;
  return (canon / rest).lexically_normal();
}
}  // namespace

bool is_within(const fs::path& root, const fs::path& path) {
  fs::path r = resolve_existing(root);
  fs::path p = resolve_existing(path);
  auto rs = r.string();
  auto ps = p.string();
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  while (ps.size() > 1 && ps.back() == '/') ps.pop_back();
  if (ps == rs) return true;
  if (rs == "/") return true;
  // The slash after the root's text is required, or "/p/app2" would pass as lying within "/p/app".
  return ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/';
}

namespace {

// The path's pieces below its root, without empty and "." pieces.
std::vector<fs::path> place_pieces(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& piece : p.relative_path())
    if (!piece.empty() && piece != ".") out.push_back(piece);
  return out;
}

std::string place_joined(const std::vector<fs::path>& pieces, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) out += (out.empty() ? "" : "/") + pieces[i].string();
  return out;
}

}  // namespace

std::optional<std::string> place_within(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  if (ec) return std::nullopt;
  struct stat root_st {};
  const bool root_there = ::stat(abs_root.c_str(), &root_st) == 0;
  const fs::path written = fs::absolute(target, ec).lexically_normal();
  if (ec) return std::nullopt;
  // The path as written is tried first, so a link below the root keeps its own name in the result
  // instead of being replaced by its target.
  std::vector<fs::path> forms = {written};
  if (fs::path resolved = fs::weakly_canonical(written, ec); !ec) forms.push_back(resolved.lexically_normal());
  for (const fs::path& form : forms) {
    const std::vector<fs::path> pieces = place_pieces(form);
    // Below the root as written.
    const std::vector<fs::path> root_pieces = place_pieces(abs_root);
    // Root "/p" and target "/p/a/b" give "a/b"; the root itself gives an empty string, which
    // differs from nullopt.
    if (pieces.size() >= root_pieces.size() && form.root_path() == abs_root.root_path() &&
        std::equal(root_pieces.begin(), root_pieces.end(), pieces.begin()))
      return place_joined(pieces, root_pieces.size());
    // Below a folder on the way that is the root itself, reached another way:
    // the outermost such folder, so that everything below it is opened from
    // the root.
    if (!root_there) continue;
    fs::path prefix = form.root_path();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      prefix /= pieces[i];
      struct stat st {};
      // Device and inode together identify a folder whatever path leads to it. If "/mnt/p" is a
      // link to the root "/data/p", then "/mnt/p/a" matches at its second piece and gives "a".
      if (::stat(prefix.c_str(), &st) == 0 && st.st_dev == root_st.st_dev && st.st_ino == root_st.st_ino)
        return place_joined(pieces, i + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_under(const fs::path& root, std::string_view relative) {
  fs::path p = root;
  std::size_t start = 0;
  bool any = false;
  // The `<=` gives a trailing separator one more, empty piece, so "a/" is refused, as are "", "/a"
  // and "a//b".
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(start, end - start);
    if (!is_plain_name(piece)) return std::nullopt;
    p /= fs::path(std::string(piece));
    any = true;
    start = end + 1;
  }
  // The pieces are plain by now, but a link below the root may still lead out, which only the
  // resolved comparison shows. The path returned is the joined one, not the resolved one.
  if (!any || !is_within(root, p)) return std::nullopt;
  return p;
}

std::string strip_verbatim_prefix(std::string_view path) {
  // Tested before the shorter prefix, which also matches here and would leave "UNC\srv\share"
  // instead of "\\srv\share".
  if (path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(path.substr(8));
  if (path.substr(0, 4) == "\\\\?\\") return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace tavik::fsx
