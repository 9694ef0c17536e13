#pragma once
// The lock of one project folder shared between processes: work that spans
// several files of a project (the save to master text, the compile's write,
// dependency ensures and installs) holds it, so two programs on one project
// take turns instead of interleaving.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::fsx {

inline constexpr std::string_view kProjectLockFile = "project.lock";
// The lock of a stage project's published versions (publish, roll-back,
// deletion and their tidy), apart from the project lock so that a long
// dependency install does not hold up a version list or deletion.
inline constexpr std::string_view kVersionsLockFile = "versions.lock";

class ProjectLock {
public:
  // Waits for and takes `flock(LOCK_EX)` on "<project>/<state_folder>/
  // <file>" (project.lock unless told). The state folder is made (0755) and the file (0644) opened
  // by descriptor without following a link: Error("路径越界") when either is
  // a link or no folder/file. Taken again by the same thread for the same
  // project and file it is held once more without waiting.
  ProjectLock(const std::filesystem::path& project, std::string_view state_folder,
              std::string_view file = kProjectLockFile);
  // The same without waiting: taken only when nobody else holds it now
  // (held() tells). Errors as above.
  struct IfFree {};
  ProjectLock(const std::filesystem::path& project, std::string_view state_folder, IfFree,
              std::string_view file = kProjectLockFile);
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

  bool held() const { return held_; }

private:
  void take(const std::filesystem::path& project, std::string_view state_folder, std::string_view file, bool wait);
  int fd_ = -1;
  bool held_ = false;
  std::string key_;
};

// The process that holds the lock "<project>/<state_folder>/<file>" now,
// as the system lists its locks (/proc/locks): its process id. Nothing
// when the lock is free, held by this thread, or its holder cannot be told
// (no such file, a process the system does not show). Nothing is made; the
// folder and the file are reached without following a link.
std::optional<long> project_lock_holder(const std::filesystem::path& project, std::string_view state_folder,
                                        std::string_view file = kProjectLockFile);

// The process that holds a whole flock on the file or folder open as `fd`
// now, as the system lists its locks: its process id; nothing when none is
// listed or it cannot be told.
std::optional<long> lock_holder(int fd);

}  // namespace tavik::fsx
