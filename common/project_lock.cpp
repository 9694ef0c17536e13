#include "common/project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace tavik::fsx {

namespace {

// Projects whose lock this thread holds, with how often it was taken.
thread_local std::map<std::string, int> t_held;

std::string key_of(const std::filesystem::path& project) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(project, ec);
  return (ec ? project : p).lexically_normal().string();
}

}  // namespace

ProjectLock::ProjectLock(const std::filesystem::path& project, std::string_view state_folder, std::string_view file)
    : key_(key_of(project) + '\0' + std::string(file)) {
  take(project, state_folder, file, true);
}

ProjectLock::ProjectLock(const std::filesystem::path& project, std::string_view state_folder, IfFree,
                         std::string_view file)
    : key_(key_of(project) + '\0' + std::string(file)) {
  take(project, state_folder, file, false);
}

void ProjectLock::take(const std::filesystem::path& project, std::string_view state_folder, std::string_view file,
                       bool wait) {
  if (auto it = t_held.find(key_); it != t_held.end()) {
    ++it->second;
    held_ = true;
    return;
  }
  const int dir = open_folder_within(project, project / std::string(state_folder), true);
  if (dir < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR || e == EXDEV)
      throw Error(ErrorKind::outside_project, folder_refusal(project, project / std::string(state_folder), e));
    throw Error(fmt::format("取工程锁失败：{}", std::strerror(e)));
  }
  int fd = ::openat(dir, std::string(file).c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  const int open_errno = errno;
  ::close(dir);
  struct stat st {};
  const std::string lock_rel = fmt::format("{}/{}", state_folder, file);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    throw Error(ErrorKind::outside_project, fmt::format("路径越界：「{}」不是普通文件", lock_rel));
  }
  if (fd < 0) {
    if (open_errno == ELOOP)
      throw Error(ErrorKind::outside_project, fmt::format("路径越界：「{}」是链接，工程里的文件不经由链接读写", lock_rel));
    throw Error(fmt::format("取工程锁失败：{}", std::strerror(open_errno)));
  }
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    if (!wait && e == EWOULDBLOCK) return;  // another holds it
    throw Error(fmt::format("取工程锁失败：{}", std::strerror(e)));
  }
  fd_ = fd;
  held_ = true;
  t_held[key_] = 1;
}

ProjectLock::~ProjectLock() {
  if (!held_) return;
  auto it = t_held.find(key_);
  if (it == t_held.end()) return;
  if (--it->second > 0) return;
  t_held.erase(it);
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor gives the lock back
}

namespace {

// The process id of the first whole lock /proc/locks lists on the file
// `dev`:`ino` (not a waiter's line, "->"); nothing when none is listed.
std::optional<long> listed_holder(dev_t dev, ino_t ino) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read whole, within a bound: a system with more locks than that is not
  // looked through.
  constexpr std::size_t kMaxLocksText = std::size_t{4} << 20;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxLocksText) break;
  }
  ::close(fd);
  // The file as listed: "{major}:{minor}:{inode}" (the device as the file
  // system the lock is on sees it, which a layered one may show otherwise
  // than stat does: then the inode alone, when one lock alone is on it).
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(dev), minor(dev), ino);
  const std::string inode = fmt::format(":{}", ino);
  std::optional<long> by_inode;
  int on_inode = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    if (line.find("->") != std::string_view::npos) continue;
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t from = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > from) words.push_back(line.substr(from, i - from));
    }
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    const bool same = words[5] == file;
    if (!same && !words[5].ends_with(inode)) continue;
    long pid = 0;
    const auto [p, ec] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
    const std::optional<long> listed =
        ec == std::errc() && p == words[4].data() + words[4].size() && pid > 0 ? std::optional<long>(pid) : std::nullopt;
    if (same) return listed;
    ++on_inode;
    by_inode = listed;
  }
  return on_inode == 1 ? by_inode : std::nullopt;
}

}  // namespace

std::optional<long> lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return listed_holder(st.st_dev, st.st_ino);
}

std::optional<long> project_lock_holder(const std::filesystem::path& project, std::string_view state_folder,
                                        std::string_view file) {
  if (t_held.count(key_of(project) + '\0' + std::string(file))) return std::nullopt;
  const int dir = open_folder_within(project, project / std::string(state_folder), false);
  if (dir < 0) return std::nullopt;
  const int fd = ::openat(dir, std::string(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<long> holder;
  // Free when a shared hold of it can be had now (let go at once).
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    holder = listed_holder(st.st_dev, st.st_ino);
  ::close(fd);
  return holder;
}

}  // namespace tavik::fsx
