// The files of 交付产物 as a publish, a deletion and the repair touch them:
// by name in a folder held open, never through a link, compared and copied
// in blocks.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1u << 16;


}  // namespace

namespace detail {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_file_in(const fsx::Dir& dir, const std::string& name) { return fsx::kind_at(dir, name) == fsx::Kind::file; }

// Removes the file (or link) `name` in `dir`, never a folder; quietly.
bool unlink_in(const fsx::Dir& dir, const std::string& name) { return ::unlinkat(dir.fd(), name.c_str(), 0) == 0; }

// Opens the regular file `name` in `dir` for reading, never through a link;
// -1 otherwise.
int open_file_in(const fsx::Dir& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// True when two open files hold the same bytes, compared block by block.
bool same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  return fsx::same_content(a, b);
}

std::optional<std::string> sha256_of(int fd) {
  hash::Sha256 h;
  std::vector<char> buf(kBlock);
  for (off_t at = 0;;) {
    const ssize_t n = fsx::read_at(fd, buf.data(), kBlock, at);
    if (n < 0) return std::nullopt;
    if (n == 0) return h.hex();
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

std::optional<std::string> not_an_artifact(int fd, std::uint64_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error_words(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max) return fmt::format("{} 字节，超过能读的 {} 字节", size, max);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const ssize_t n = fsx::read_at(fd, bytes.data(), bytes.size(), 0);
  if (n < 0) return error_words(errno);
  if (static_cast<std::uint64_t>(n) != size) return "读的时候文件变短了";
  try {
    (void)artifact::read_artifact(bytes);
  } catch (const Error& e) {
    return e.message();
  }
  return std::nullopt;
}

// Copies the open file `from` (just opened: read from its start) over
// `name` in `dir` through the atomic writer, block by block, `check` (when
// given) called after each megabyte: what it throws (a stop) ends the copy,
// nothing put at `name`, and is thrown on. Throws the writer's messages.
void copy_in_blocks(int from, const fsx::Dir& dir, const std::string& name, const std::function<void()>& check) {
  if (!check) {
    fsx::atomic_write_at(dir.fd(), name, [&](int out) { return fsx::pump(from, out); }, dir.path() / name);
    return;
  }
  fsx::atomic_copy_at(dir.fd(), name, from, check, dir.path() / name);
}

// A system error as the tool's users read it.
std::string error_words(int e) {
  switch (e) {
    case EISDIR: return "那里是一个文件夹";
    case ENOTDIR: return "路径里有一段不是文件夹";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额用完了";
    case EACCES:
    case EPERM: return "没有权限";
    case EROFS: return "磁盘是只读的";
    case ENOENT: return "文件不见了";
    case EEXIST:
    case ENOTEMPTY: return "那里已经有东西";
    case ELOOP: return "那里是一个链接";
    case EIO: return "磁盘读写出错";
    default: return std::strerror(e);
  }
}

// The place of a file in a folder, as messages show it.
std::string shown(const fsx::Dir& dir, const std::string& name) { return text_of(dir.path() / name); }

// Refuses anything but a file (or nothing) at `name` in `dir`: the archive
// or the delivery copy cannot take a place a folder holds.
void refuse_in_the_way(const fsx::Dir& dir, const std::string& name, std::string_view what) {
  const fsx::Kind k = fsx::kind_at(dir, name);
  // A file or a link there is replaced (a link never written through).
  if (k == fsx::Kind::none || k == fsx::Kind::file || k == fsx::Kind::link) return;
  throw Error(fmt::format("{}写入失败: 「{}」{}，{}放不进去：挪走它再发布", what, shown(dir, name),
                          k == fsx::Kind::folder ? "是一个文件夹" : "不是普通文件", what));
}

}  // namespace detail

namespace {

// Reads the file `name` in `dir` whole, by descriptor and never through a
// link, when it is a regular file: its size is looked at on the open file
// first and handed to `check` (which throws to refuse it), and no more than
// `max` bytes are read. nullopt when nothing is at `name`.
std::optional<std::string> read_whole_in(const fsx::Dir& dir, const std::string& name, std::uint64_t max,
                                         const std::function<void(std::uint64_t size)>& check) {
  const fs::path at = dir.path() / name;
  fsx::Fd file{::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.get() < 0) {
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    if (e == ELOOP) throw Error(ErrorKind::outside_project, fsx::link_refusal(dir, name));
    throw Error(fmt::format("读归档产物失败：{}：{}", text_of(at), error_words(e)));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Error(fmt::format("读归档产物失败：{}：{}", text_of(at), error_words(errno)));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("读归档产物失败：「{}」{}", text_of(at), S_ISDIR(st.st_mode) ? "是一个文件夹" : "不是普通文件"));
  check(static_cast<std::uint64_t>(st.st_size));
  const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(max, std::numeric_limits<std::size_t>::max()));
  std::string out;
  const fsx::BoundedRead r = fsx::read_open_at_most(file.get(), bound, out);
  if (r.too_big) throw Error(fsx::too_large_refusal(at, r.grew ? std::nullopt : std::optional(r.size), bound));
  if (r.err != 0) throw Error(fmt::format("读归档产物失败：{}：{}", text_of(at), error_words(r.err)));
  return out;
}

// Refuses a file past kMaxUnrecordedArchiveBytes, naming the bound.
void within_unrecorded_bound(const fs::path& at, std::uint64_t size) {
  if (size > kMaxUnrecordedArchiveBytes)
    throw Error(fsx::too_large_refusal(at, size, static_cast<std::size_t>(kMaxUnrecordedArchiveBytes)));
}

}  // namespace

std::optional<std::string> read_archive(const fs::path& project_dir, const store::PublishVersion& row) {
  if (!plain_profile_id(row.profile_id) || !names_a_file(row.version)) return std::nullopt;
  const auto folders = open_folders(project_dir, row.profile_id, false);
  if (!folders || !folders->archives) return std::nullopt;
  const fsx::Dir& archives = *folders->archives;
  const std::string name = row.version + ".vrka";
  const fs::path at = archives.path() / name;
  // A row of this system holds the archive's size: the file must have it.
  // A row of an earlier build holds none: the general bound applies.
  const std::uint64_t max = row.bytes > 0 ? static_cast<std::uint64_t>(row.bytes) : kMaxUnrecordedArchiveBytes;
  auto bytes = read_whole_in(archives, name, max, [&](std::uint64_t size) {
    if (auto why = unusable_archive(row, size, at)) throw Error(*why);
  });
  // Of the recorded size, and the very bytes that were published.
  if (bytes)
    if (auto why = digest_mismatch(row, *bytes, at)) throw Error(*why);
  return bytes;
}

std::optional<std::string> read_delivery_copy(const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return std::nullopt;
  const auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (!delivery) return std::nullopt;
  const std::string name = "artifact_" + std::string(profile_id) + ".vrka";
  return read_whole_in(*delivery, name, kMaxUnrecordedArchiveBytes,
                       [&](std::uint64_t size) { within_unrecorded_bound(delivery->path() / name, size); });
}

}  // namespace tavik::publish_cmd
