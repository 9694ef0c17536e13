/*
 * Finds the current project's database and folders, and keeps two pieces of process-wide state:
 * one cached pool and one fingerprint of the screen pages. Every lookup starts from
 * current_project().path, read afresh, so a switch of project takes effect on the next call
 * without any notice to the cache. The pool and the fingerprint each sit behind their own mutex.
 * The stored fingerprint does not follow the disk; it changes only through
 * refresh_screens_fingerprint() or a reset.
 */
#include "editor/workspace/project.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/state.hpp"

namespace tavik::lib {

namespace {

// The folder part of a stored database path; none for an empty path or a
// bare root. A bare file name has the empty folder.
std::optional<fs::path> parent_of(std::string_view stored) {
  // Trailing slashes go first because parent_path() of "/srv/p/" would be "/srv/p" itself;
  // stripped, it gives "/srv". The loop leaves one character, so "///" ends as "/" and counts as a
  // bare root.
  std::string s(stored);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

// path and pool describe the same database and are changed together under mu. There is one entry,
// so going back to an earlier project opens its database again.
struct PoolCache {
  std::mutex mu;
  std::string path;
  store::PoolPtr pool;
};

PoolCache& pool_cache() {
  static PoolCache cache;
  return cache;
}

// An empty value means either that nothing has been stored yet or that the project had no folder
// at the last refresh.
struct FingerprintSlot {
  std::mutex mu;
  std::optional<std::uint64_t> value;
};

FingerprintSlot& fingerprint_slot() {
  static FingerprintSlot slot;
  return slot;
}

// Every entry below `dir` but its folders, seven levels deep; folder links
// are listed, not entered.
void collect_files(const fs::path& dir, std::vector<fs::path>& out) {
  fsx::WalkOptions o;
  o.max_depth = 7;
  fsx::walk(
      dir,
      [&](const fsx::WalkEntry& e) {
        if (e.type != fsx::EntryType::folder) out.push_back(e.path);
        return fsx::WalkStep::next;
      },
      o);
}

}  // namespace

store::PoolPtr open_database_in_folder(const std::string& path) {
  try {
    return store::open(fs::path(path));
  } catch (const std::exception& e) {
    throw Error(fmt::format("打开数据库 {} 失败: {}", path, error_text(e)));
  }
}

store::PoolPtr open_database(const std::string& path) {
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) {
    // The error code is dropped on purpose: if the folder could not be made, the open below fails
    // and reports the path.
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  return open_database_in_folder(path);
}

store::PoolPtr project_library() {
  const std::string path = current_project().path;
  auto& cache = pool_cache();
  // Held through the open as well, so callers arriving together wait and share one pool instead of
  // opening several.
  std::lock_guard lock(cache.mu);
  if (cache.pool && cache.path == path) return cache.pool;
  try {
    // The folder of the current project is never made here: one that is
    // gone (a disk not mounted, a folder moved) fails the open, and nothing
    // is created in its place.
    auto pool = open_database_in_folder(path);
    // Reached only after a successful open; a failure leaves the previous path and pool as a
    // matching pair.
    cache.path = path;
    cache.pool = pool;  // holders of the previous pool keep theirs
    return pool;
  } catch (const Error& e) {
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    // symlink_status() does not follow a link, so a folder link whose target is gone still counts
    // as present and gets the general error below. So does a plain file standing in the folder's
    // place.
    if (!folder.empty() && fs::symlink_status(folder, ec).type() == fs::file_type::not_found)
      throw Error(fmt::format("工程目录不存在：{}（磁盘没接上，或文件夹被移走、改了名？）——什么也没有新建；"
                              "接上磁盘或在「打开工程」里重新选它再试",
                              text::to_valid_utf8_lossy(folder.native())));
    throw Error("打开工程库失败", e);
  }
}

// A bare file name such as "data.sqlite" is no error here: it yields the empty path, meaning the
// working folder.
fs::path require_current_project_dir() {
  auto dir = parent_of(current_project().path);
  if (!dir) throw Error("没有当前工程");
  return *dir;
}

std::optional<fs::path> current_project_dir() {
  return parent_of(text::trim(current_project().path));
}

fs::path resource_dir() {
  auto dir = parent_of(current_project().path);
  if (!dir || dir->empty()) return fs::path(".") / kMediaFolder;
  return *dir / kMediaFolder;
}

void mark_edited(store::Pool& pool) {
  try {
    store::bump_revision(pool, kEditorWriter);
  } catch (const std::exception&) {
    // the caller's own write stands
  }
}

// White space matters only for deciding whether the value is blank; " fx " is returned with its
// spaces.
std::string work_kind(store::Pool& pool) {
  try {
    auto v = store::get_meta(pool, kWorkKindKey);
    if (!v || text::trim(*v).empty()) return kDefaultWorkKind;
    return *v;
  } catch (const std::exception&) {
    return kDefaultWorkKind;
  }
}

ProjectInfoDto project_info(const std::string& path, const std::string& name, const std::string& kind) {
  return ProjectInfoDto{path, name, path == kDefaultProjectPath, kind};
}

bool is_builtin_scope(const std::optional<std::string>& scope) { return scope && *scope == kBuiltinScope; }

std::string library_db_path() { return text::to_valid_utf8_lossy((app_data_dir() / kLibraryFile).native()); }

std::uint64_t screens_fingerprint(const fs::path& project_dir) {
  std::vector<fs::path> files;
  collect_files(project_dir / kScreensFolder, files);
  // The hash depends on order, so the paths are sorted to make the result independent of the order
  // in which the walk finds them.
  std::sort(files.begin(), files.end());
  hash::SipHasher13 h;
  for (const auto& f : files) {
    const std::string& bytes = f.native();
    // The length goes in before the text so that neighbouring fields cannot run together into the
    // same byte stream.
    h.write_u64(bytes.size());
    h.write(bytes);
    struct stat st {};
    // A file that vanished after the walk, or a link to nothing, still counts by its path.
    if (::stat(f.c_str(), &st) != 0) continue;
    h.write_u64(static_cast<std::uint64_t>(st.st_size));
    // Whole milliseconds: 12 s and 345678901 ns become 12345, so a smaller change of time goes
    // unnoticed. Times before 1970 are negative and are hashed as 0.
    const std::int64_t ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
    h.write_u64(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));  // 128-bit little-endian: low word,
    h.write_u64(0);                                             // then the high word
  }
  return h.finish();
}

void refresh_screens_fingerprint() {
  std::optional<std::uint64_t> value;
  // The walk over the files runs before the lock is taken, so readers of the stored value never
  // wait for the disk.
  if (auto dir = current_project_dir()) value = screens_fingerprint(*dir);
  auto& slot = fingerprint_slot();
  std::lock_guard lock(slot.mu);
  slot.value = value;
}

std::optional<std::uint64_t> stored_screens_fingerprint() {
  auto& slot = fingerprint_slot();
  std::lock_guard lock(slot.mu);
  return slot.value;
}

namespace detail {
// The inner block releases the cache's lock before the fingerprint's is taken, so the two are
// never held together.
void reset_project_state() {
  {
    auto& cache = pool_cache();
    std::lock_guard lock(cache.mu);
    cache.path.clear();
    cache.pool.reset();
  }
  auto& slot = fingerprint_slot();
  std::lock_guard lock(slot.mu);
  slot.value.reset();
}
}  // namespace detail

}  // namespace tavik::lib
