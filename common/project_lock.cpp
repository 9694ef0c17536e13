#include "common/project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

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

}  // namespace tavik::fsx
