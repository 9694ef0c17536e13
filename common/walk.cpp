#include "common/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <exception>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/staged.hpp"
#include "common/text.hpp"

namespace tavik::fsx {

namespace {

int open_subfolder(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The sorted names in the folder held by `dirfd` (which stays open).
std::vector<std::string> folder_names(int dirfd) {
  std::vector<std::string> names;
  const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::special;
}

struct Walker {
  const std::function<WalkStep(const WalkEntry&)>& visit;
  fs::path within;
  int max_depth;
  WalkResult result;

  // False once the visitor asked to stop.
  bool folder(int dirfd, const fs::path& dir, const std::string& prefix, int depth) {
    for (const auto& name : folder_names(dirfd)) {
      WalkEntry e;
      e.path = dir / name;
      e.name = name;
      e.rel = prefix.empty() ? name : prefix + "/" + name;
      e.depth = depth;
      e.dir_fd = dirfd;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.type = type_of(st.st_mode);
      if (e.type == EntryType::file) e.size = static_cast<std::uint64_t>(st.st_size);
      if (e.type == EntryType::link) {
        struct stat to {};
        if (::fstatat(dirfd, name.c_str(), &to, 0) == 0) {
          e.target = type_of(to.st_mode);
          if (e.target == EntryType::file) e.size = static_cast<std::uint64_t>(to.st_size);
          e.inside = is_within(within, e.path);
        }
      }
      ++result.entries;
      WalkStep step = visit(e);
      if (step == WalkStep::stop) {
        result.stopped = true;
        return false;
      }
      if (e.type != EntryType::folder || step == WalkStep::skip) continue;
      if (depth >= max_depth) {
        result.too_deep = true;
        continue;
      }
      // Entered only when it still is the folder that was listed.
      Fd sub{open_subfolder(dirfd, name.c_str())};
      struct stat now {};
      if (sub.get() < 0 || ::fstat(sub.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
      if (!folder(sub.get(), e.path, e.rel, depth + 1)) return false;
    }
    return true;
  }
};

using text::ascii_lower;

[[noreturn]] void copy_failed(const fs::path& from, int e) {
  throw Error(fmt::format("复制 {} 失败：{}", from.string(), std::strerror(e)));
}

[[noreturn]] void changed_under_copy(const fs::path& from) {
  throw Error(fmt::format("复制 {} 失败：文件在复制时被改动了", from.string()));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Keeps `fd` only when it is a regular file (blocking again); else closes it
// and sets errno.
int keep_regular(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    ::close(fd);
    errno = e;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Opens the regular file a link at `path` leads to, only when the file
// actually opened lies inside `within` (checked on the open descriptor, so a
// link changed meanwhile cannot lead out).
int open_link_target_within(const fs::path& path, const fs::path& within) {
  Fd fd{open_regular(path)};
  if (fd.get() < 0) return -1;
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || !is_within(within, opened)) {
    errno = EXDEV;
    return -1;
  }
  return fd.release();
}

}  // namespace

bool leads_inside(std::string_view target, int depth) {
  if (target.empty() || target.front() == '/') return false;
  int up = 0;
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view piece = target.substr(start, end - start);
    if (piece == "..") {
      if (named || ++up > depth) return false;
    } else if (!piece.empty() && piece != ".") {
      named = true;
    }
    start = end + 1;
  }
  return true;
}

namespace {

// Copies the open regular file `in` to `name` in the folder `dirfd`.
// `check`, when given, is called after each megabyte: what it throws ends
// the copy (the temporary file removed) and is thrown on.
void copy_open_file(int in, int dirfd, const std::string& name, const fs::path& from, const fs::path& shown,
                    const std::function<void()>& check = {}) {
  struct stat st {};
  if (::fstat(in, &st) != 0) copy_failed(from, errno);
  // What the check throws (a stop) is thrown on as it is.
  bool from_check = false;
  const auto checked = [&] {
    try {
      check();
    } catch (...) {
      from_check = true;
      throw;
    }
  };
  try {
    if (!check) atomic_write_at(dirfd, name, [&](int out) { return pump(in, out); }, shown, st.st_mode & 0777, false);
    else atomic_copy_at(dirfd, name, in, checked, shown, st.st_mode & 0777, false);
  } catch (const Error& e) {
    if (from_check) throw;
    throw Error(fmt::format("复制 {} 失败：{}", from.string(), e.message()));
  }
}

// The refusal of `rel` (below the copy's destination) found to be a link
// where a folder was to be made, or the system's reason.
Error make_failed(int dirfd, const std::string& name, const std::string& rel, const fs::path& shown, int err) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Error(ErrorKind::outside_project,
                 fmt::format("路径越界：「{}」是链接，工程里的文件夹不经由链接读写", rel));
  return Error(fmt::format("创建 {} 失败：{}", shown.string(), std::strerror(err)));
}

// Makes `name` in `dirfd` a real folder (a link or file standing there is
// removed first) and opens it without following a link.
int make_dest_folder(int dirfd, const std::string& name, const std::string& rel, const fs::path& shown) {
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0) {
    int e = errno;
    struct stat st {};
    if (e != EEXIST || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw Error(fmt::format("创建 {} 失败：{}", shown.string(), std::strerror(e)));
    }
    if (!S_ISDIR(st.st_mode) &&
        (::unlinkat(dirfd, name.c_str(), 0) != 0 || ::mkdirat(dirfd, name.c_str(), 0755) != 0)) {
      throw Error(fmt::format("创建 {} 失败：{}", shown.string(), std::strerror(errno)));
    }
  }
  const int fd = open_subfolder(dirfd, name.c_str());
  if (fd < 0) throw make_failed(dirfd, name, rel, shown, errno);
  return fd;
}

// Makes `name` in the folder held as `in` and holds it (a copy into a folder
// held): made and opened in one step, never through a link, found empty.
Dir make_held_folder(const Dir& in, const std::string& name, const fs::path& shown) {
  try {
    return in.sub(name, true);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::outside_project || e.kind() == ErrorKind::folder_replaced) throw;
    throw Error(fmt::format("创建 {} 失败：{}", shown.string(), e.message()));
  }
}

// Opens the copy's destination root (made when missing).
int open_dest_root(const fs::path& to, const fs::path& dest_within) {
  if (!dest_within.empty()) {
    const int fd = open_folder_within(dest_within, to, true);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)
      throw Error(ErrorKind::outside_project, folder_refusal(dest_within, to, errno));
    throw Error(fmt::format("创建 {} 失败：{}", to.string(), std::strerror(errno)));
  }
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) throw Error(fmt::format("创建 {} 失败：{}", to.string(), ec.message()));
  const int fd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("创建 {} 失败：{}", to.string(), std::strerror(errno)));
  return fd;
}

}  // namespace

namespace {

// The walk below the folder held open as `top` (named `root`).
WalkResult walk_open(int top, const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                     const WalkOptions& options) {
  Walker w{visit, options.within.empty() ? root : options.within, std::max(options.max_depth, 1), {}};
  w.folder(top, root, "", 1);
  return w.result;
}

}  // namespace

WalkResult walk(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                const WalkOptions& options) {
  Fd top{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.get() < 0) return {};
  // The folder opened, not the path looked at again, must lie within the
  // bound: a link swapped in at the root meanwhile gives nothing.
  if (!options.within.empty()) {
    const fs::path opened = opened_path(top.get());
    if (opened.empty() || !is_within(options.within, opened)) return {};
  }
  return walk_open(top.get(), root, visit, options);
}

WalkResult walk_held(int dirfd, const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                     const WalkOptions& options) {
  return walk_open(dirfd, root, visit, options);
}

void copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in{open_regular(from)};
  if (in.get() < 0) copy_failed(from, errno);
  fs::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  Fd out_dir{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (out_dir.get() < 0) copy_failed(from, errno);
  copy_open_file(in.get(), out_dir.get(), to.filename().string(), from, to);
}

void copy_regular_file(const fs::path& from, const Dir& to, std::string_view name, const fs::path& within) {
  Fd in{within.empty() ? open_regular(from) : open_link_target_within(from, within)};
  if (in.get() < 0) copy_failed(from, errno);
  copy_open_file(in.get(), to.fd(), std::string(name), from, to.path() / std::string(name));
}

std::uint64_t copy_tree(const fs::path& from, const fs::path& to, const CopyOptions& options) {
  // The source is opened first: a refused one leaves nothing made.
  Fd source;
  if (options.from_dir) {
    source.reset(::fcntl(options.from_dir->fd(), F_DUPFD_CLOEXEC, 0));
  } else if (!options.from_within.empty()) {
    source.reset(open_folder_within(options.from_within, from, false));
    if (source.get() < 0 && (errno == ELOOP || errno == ENOTDIR || errno == EXDEV))
      throw Error(ErrorKind::outside_project, folder_refusal(options.from_within, from, errno));
  } else {
    source.reset(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (source.get() < 0) throw Error(fmt::format("读目录失败：{}", std::strerror(errno)));
  // dest[d - 1] holds the destination folder of the entries at depth d;
  // into a folder held, held[d - 1] does (made there, and held, in one step).
  std::vector<Fd> dest;
  std::vector<Dir> held;
  if (options.into) {
    held.push_back(options.into->dup());
  } else {
    dest.emplace_back(open_dest_root(to, options.dest_within));
  }
  std::vector<std::string> skip;
  for (const auto& s : options.skip) skip.push_back(ascii_lower(s));
  const int max_depth = std::max(options.max_depth, 1);
  std::uint64_t n = 0;
  auto left_out = [&](const WalkEntry& e) {
    if (options.left_out) options.left_out(e);
  };
  WalkOptions wo;
  wo.within = !options.within.empty() ? options.within : !options.from_within.empty() ? options.from_within : from;
  wo.max_depth = max_depth;
  if (!options.within.empty() && !is_within(options.within, from)) return 0;  // a source outside its bound gives nothing
  walk_open(
      source.get(), from,
      [&](const WalkEntry& e) {
        if (!skip.empty() && std::find(skip.begin(), skip.end(), ascii_lower(e.name)) != skip.end())
          return WalkStep::skip;
        if (options.skip_name && options.skip_name(e.name)) return WalkStep::skip;
        if (options.into) held.resize(static_cast<std::size_t>(e.depth));
        else dest.resize(static_cast<std::size_t>(e.depth));
        const int parent = options.into ? held.back().fd() : dest.back().get();
        const fs::path shown = to / e.rel;
        switch (e.type) {
          case EntryType::folder:
            if (e.depth >= max_depth) {
              left_out(e);
              return WalkStep::skip;
            }
            if (options.into) held.push_back(make_held_folder(held.back(), e.name, shown));
            else dest.emplace_back(make_dest_folder(parent, e.name, e.rel, shown));
            return WalkStep::next;
          case EntryType::file: {
            Fd in{keep_regular(::openat(e.dir_fd, e.name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
            if (in.get() < 0) copy_failed(e.path, errno);
            if (!options.whole_files) {
              copy_open_file(in.get(), parent, e.name, e.path, shown, options.check);
            } else {
              struct stat before {};
              if (::fstat(in.get(), &before) != 0) copy_failed(e.path, errno);
              if (static_cast<std::uint64_t>(before.st_size) != e.size) changed_under_copy(e.path);
              copy_open_file(in.get(), parent, e.name, e.path, shown, options.check);
              struct stat after {};
              if (::fstat(in.get(), &after) != 0) copy_failed(e.path, errno);
              if (after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) ||
                  !same_time(after.st_ctim, before.st_ctim))
                changed_under_copy(e.path);
            }
            ++n;
            return WalkStep::next;
          }
          case EntryType::link:
            if (options.links == LinkCopy::keep || options.links == LinkCopy::keep_inside) {
              std::string target(PATH_MAX, '\0');
              const ssize_t len = ::readlinkat(e.dir_fd, e.name.c_str(), target.data(), target.size());
              if (len < 0) copy_failed(e.path, errno);
              target.resize(static_cast<std::size_t>(len));
              if (options.links == LinkCopy::keep_inside && !leads_inside(target, e.depth - 1)) {
                left_out(e);
                return WalkStep::next;
              }
              struct stat st {};
              if (::fstatat(parent, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                ::unlinkat(parent, e.name.c_str(), 0);
              if (::symlinkat(target.c_str(), parent, e.name.c_str()) != 0) copy_failed(e.path, errno);
              note_made(parent, e.name.c_str());
              ++n;
            } else if (e.is_readable_file()) {
              Fd in{open_link_target_within(e.path, wo.within)};
              if (in.get() < 0) {
                left_out(e);
                return WalkStep::next;
              }
              copy_open_file(in.get(), parent, e.name, e.path, shown, options.check);
              ++n;
            } else {
              left_out(e);
            }
            return WalkStep::next;
          case EntryType::special:
            left_out(e);
            return WalkStep::next;
        }
        return WalkStep::next;
      },
      wo);
  return n;
}

namespace {

// `name` without the ending SQLite gives the files it keeps beside a
// database ("-journal", "-wal", "-shm").
std::string_view without_side(std::string_view name) {
  for (std::string_view side : {"-journal", "-wal", "-shm"})
    if (name.ends_with(side)) return name.substr(0, name.size() - side.size());
  return name;
}

// True when `name` is one of `files`, a file SQLite keeps beside one, or a
// temporary file the atomic writer made for either.
bool staged_file_name(std::string_view name, const std::vector<std::string>& files) {
  if (is_atomic_temp_name(name)) name = name.substr(1, name.rfind(".tmp-") - 1);
  const std::string_view base = without_side(name);
  return std::find(files.begin(), files.end(), base) != files.end() ||
         std::find(files.begin(), files.end(), name) != files.end();
}

// What in the folder `dirfd` is not what a run staging `files` makes: the
// first such entry's name, or nullopt when there is none.
std::optional<std::string> not_staged_entry(int dirfd, const std::vector<std::string>& files) {
  for (const auto& name : folder_names(dirfd)) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode) || !staged_file_name(name, files)) return name;
  }
  return std::nullopt;
}

}  // namespace

DeadStaged remove_dead_staged(const Dir& holder, const StagedShape& shape) {
  DeadStaged out;
  for (const auto& name : folder_names(holder.fd())) {
    const std::string_view stem = without_side(name);
    if (!staged_by_dead_run(stem)) continue;
    if (!shape.target.empty() && !atomic_temp_owner(stem, shape.target)) continue;
    struct stat st {};
    if (::fstatat(holder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto keep = [&](std::string_view what) { out.kept.push_back(fmt::format("「{}」（{}）", name, what)); };
    if (S_ISREG(st.st_mode)) {
      if (!shape.file) {
        keep("是文件");
        continue;
      }
      if (::unlinkat(holder.fd(), name.c_str(), 0) == 0) out.removed.push_back(name);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || stem != name || shape.files.empty()) {
      keep(S_ISLNK(st.st_mode) ? "是链接" : S_ISDIR(st.st_mode) ? "是文件夹" : "不是普通文件");
      continue;
    }
    // Entered only while it is the folder looked at, never through a link.
    Fd sub{open_subfolder(holder.fd(), name.c_str())};
    struct stat now {};
    if (sub.get() < 0 || ::fstat(sub.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    if (const auto other = not_staged_entry(sub.get(), shape.files)) {
      keep(fmt::format("里面有「{}」，不是这样的运行写的", *other));
      continue;
    }
    for (const auto& file : folder_names(sub.get())) {
      struct stat f {};
      if (::fstatat(sub.get(), file.c_str(), &f, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(f.st_mode) &&
          staged_file_name(file, shape.files))
        ::unlinkat(sub.get(), file.c_str(), 0);
    }
    // Only while the name still is that folder, and only when it is empty:
    // what was put there meanwhile stays with it.
    struct stat again {};
    if (::fstatat(holder.fd(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev &&
        again.st_ino == st.st_ino && ::unlinkat(holder.fd(), name.c_str(), AT_REMOVEDIR) == 0)
      out.removed.push_back(name);
  }
  return out;
}

std::vector<std::string> remove_dead_temps(const Dir& dir, bool below) {
  std::vector<std::string> removed;
  Fd top{::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.get() < 0) return removed;
  const long self = static_cast<long>(::getpid());
  walk_open(
      top.get(), dir.path(),
      [&](const WalkEntry& e) {
        if (e.type == EntryType::folder) return below ? WalkStep::next : WalkStep::skip;
        if (e.type != EntryType::file) return WalkStep::next;
        const auto pid = atomic_temp_pid(e.name);
        if (!pid || *pid == self || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) return WalkStep::next;
        if (::unlinkat(e.dir_fd, e.name.c_str(), 0) == 0) removed.push_back(e.rel);
        return WalkStep::next;
      },
      {});
  return removed;
}

std::vector<std::string> remove_dead_temps_in(const Dir& root, std::initializer_list<TempSweep> sweeps) {
  std::vector<std::string> removed;
  for (const TempSweep& s : sweeps) {
    try {
      std::optional<Dir> folder;
      if (!s.rel.empty() && !(folder = root.try_descend(s.rel))) continue;
      for (auto& name : remove_dead_temps(folder ? *folder : root, s.below))
        removed.push_back(s.rel.empty() ? std::move(name) : fmt::format("{}/{}", s.rel, name));
    } catch (const std::exception&) {
      // A linked or unreadable folder: nothing is removed there.
    }
  }
  return removed;
}

namespace {

// Removes everything inside the folder `dirfd`, entering each folder by
// descriptor; 0 or the errno of the first failure.
int empty_folder(int dirfd, int depth) {
  if (depth > 4 * kWalkDepth) return ELOOP;
  int first = 0;
  for (const auto& name : folder_names(dirfd)) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first == 0) first = errno;
      continue;
    }
    Fd sub{open_subfolder(dirfd, name.c_str())};
    int e = sub.get() < 0 ? errno : empty_folder(sub.get(), depth + 1);
    if (e == 0 && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) e = errno;
    if (first == 0) first = e;
  }
  return first;
}

}  // namespace

namespace {

// What a clean-up of a folder made anew leaves, below it.
struct Stays {
  std::vector<std::string> folders;  // folders that are not the maker's
  std::vector<std::string> files;    // files and links the maker did not make
};

// Removes the files and links in the folder `dirfd` of a folder made anew
// (held as `within`) that the maker made (note_made), and the folders in it
// that were made with it, each entered by descriptor only when it is the
// very folder made. What is not the maker's (below `rel`) stays, named in
// `stays`; 0 or the errno of the first failure.
int empty_made_at(const Dir& within, int dirfd, const std::string& rel, int depth, Stays& stays) {
  if (depth > 4 * kWalkDepth) return ELOOP;
  int first = 0;
  for (const auto& name : folder_names(dirfd)) {
    const std::string below = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (!made_file(within, dirfd, name.c_str())) {
        stays.files.push_back(below);  // another program's, moved in meanwhile
        continue;
      }
      forget_made(dirfd, name.c_str());
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && first == 0) first = errno;
      continue;
    }
    Fd sub{open_subfolder(dirfd, name.c_str())};
    if (sub.get() < 0) {
      if (errno != ENOENT) stays.folders.push_back(below);  // exchanged for a link meanwhile
      continue;
    }
    if (!made_below(within, sub.get())) {
      stays.folders.push_back(below);
      continue;
    }
    int e = empty_made_at(within, sub.get(), below, depth + 1, stays);
    struct stat now {}, held {};
    if (e == 0 && ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(sub.get(), &held) == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
      e = errno;
    if (first == 0) first = e;
  }
  return first;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + ("「" + n + "」");
  return out;
}

// What stays in `dir`, as empty_made() names it; empty when nothing does.
std::string stays_text(const Dir& dir, const Stays& stays) {
  std::vector<std::string> parts;
  if (!stays.folders.empty())
    parts.push_back(fmt::format("{} 里的{}不是这里建的文件夹，没有删它", dir.path().string(), quoted_list(stays.folders)));
  if (!stays.files.empty())
    parts.push_back(fmt::format("{} 里的{}不是这次写的，没有删它", dir.path().string(), quoted_list(stays.files)));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "；") + p;
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts)
    if (!p.empty()) out += (out.empty() ? "" : "；") + p;
  return out;
}

}  // namespace

bool remove_at(const Dir& dir, std::string_view name) {
  const std::string n(name);
  if (::unlinkat(dir.fd(), n.c_str(), 0) == 0) return true;
  int e = errno;
  if (e == ENOENT) return false;
  if (e == EISDIR || e == EPERM) {
    Fd sub{open_subfolder(dir.fd(), n.c_str())};
    if (sub.get() >= 0 && held_as_made(dir)) {
      // In a folder made anew only the folders made with it are removed, and
      // only what they hold that was made with them.
      if (!made_below(dir, sub.get()))
        throw Error(ErrorKind::folder_replaced,
                    fmt::format("删除 {} 失败：「{}」不是这里建的文件夹，没有删它", (dir.path() / n).string(), n));
      Stays stays;
      e = empty_made_at(dir, sub.get(), n, 1, stays);
      if (e == 0 && (!stays.folders.empty() || !stays.files.empty())) e = ENOTEMPTY;
    } else {
      e = sub.get() < 0 ? errno : empty_folder(sub.get(), 1);
    }
    if (e == 0 && ::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR) == 0) return true;
    if (e == 0) e = errno;
  }
  throw Error(fmt::format("删除 {} 失败：{}", (dir.path() / n).string(), std::strerror(e)));
}

std::vector<std::string> names_at(const Dir& dir) { return folder_names(dir.fd()); }

std::optional<std::string> empty_made(const Dir& dir, bool* own_stays) {
  if (own_stays) *own_stays = false;
  if (!dir.made()) {
    if (const int e = empty_folder(dir.fd(), 1); e != 0) {
      if (own_stays) *own_stays = true;
      return fmt::format("删除 {} 里的东西失败：{}", dir.path().string(), std::strerror(e));
    }
    return std::nullopt;
  }
  Stays stays;
  if (const int e = empty_made_at(dir, dir.fd(), "", 1, stays); e != 0) {
    if (own_stays) *own_stays = true;
    return fmt::format("删除 {} 里的东西失败：{}", dir.path().string(), std::strerror(e));
  }
  if (std::string text = stays_text(dir, stays); !text.empty()) return text;
  return std::nullopt;
}

MadeLeft remove_made_left(const MadeFolder& made) {
  std::vector<std::string> foreign, own;
  // A folder made below it that another program moved away is not
  // reached (nor what this run wrote in it): named, as is one exchanged as
  // soon as it was made.
  for (const auto& rel : made_lost(made))
    own.push_back(fmt::format("这次建的 {} 刚建好就被别的程序换走了，没有删它", (made.dir.path() / rel).string()));
  if (auto moved = made_moved(made))
    own.push_back(
        fmt::format("这次建的 {} 被挪走了，没有删它（里面可能有这次写的东西）", (made.dir.path() / *moved).string()));
  bool failed = false;
  if (auto left = empty_made(made.dir, &failed)) {
    // What is not this run's keeps the folders it made around it there.
    (failed ? own : foreign).push_back(failed ? *left : fmt::format("{}（{} 是这次建的，也就留着）", *left,
                                                                       made.dir.path().string()));
  }
  std::string replaced;
  const auto answer = [&] { return MadeLeft{joined(own), joined(foreign), replaced}; };
  if (made.chain.empty() || !own.empty() || !foreign.empty()) return answer();
  // The way down from the holder, never through a link: it must end at the
  // folder held.
  std::vector<Fd> way;
  int at = made.holder.fd();
  for (const auto& name : made.chain) {
    way.emplace_back(open_subfolder(at, name.c_str()));
    if (way.back().get() < 0) break;
    at = way.back().get();
  }
  struct stat end {}, held {};
  if (way.back().get() < 0 || ::fstat(way.back().get(), &end) != 0 || ::fstat(made.dir.fd(), &held) != 0 ||
      end.st_dev != held.st_dev || end.st_ino != held.st_ino) {
    // Another program's in its place: left alone. The folder this run made
    // was moved away (emptied of what this run wrote, by what it holds).
    replaced = fmt::format("「{}」已不是这里建的文件夹，没有删它", made.dir.path().string());
    const fs::path now = opened_path(made.dir.fd());
    own.push_back(now.empty() ? std::string("这次建的文件夹被挪走了，里面这次写的东西已删掉，它本身还在")
                              : fmt::format("这次建的文件夹被挪到了 {}，里面这次写的东西已删掉，它本身还在",
                                            now.string()));
    return answer();
  }
  // Each one removed only while empty: what another program put there stays.
  for (std::size_t i = made.chain.size(); i-- > 0;) {
    const int parent = i == 0 ? made.holder.fd() : way[i - 1].get();
    if (::unlinkat(parent, made.chain[i].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int e = errno;
      fs::path shown = made.holder.path();
      for (std::size_t j = 0; j <= i; ++j) shown /= made.chain[j];
      if (e == ENOTEMPTY) {
        foreign.push_back(fmt::format("{} 里有别的程序放进去的东西，没有删它", shown.string()));
      } else {
        own.push_back(fmt::format("删除 {} 失败：{}", shown.string(), std::strerror(e)));
      }
      return answer();
    }
  }
  return answer();
}

std::optional<std::string> remove_made(const MadeFolder& made) {
  const MadeLeft left = remove_made_left(made);
  if (!left) return std::nullopt;
  return left.text();
}

std::string MadeLeft::not_own() const { return joined({foreign, replaced}); }

std::string MadeLeft::text() const { return joined({own, foreign, replaced}); }

std::string MadeLeft::for_refusal() const { return joined({own, foreign}); }

void remove_copy(const fs::path& to, bool keep_folder) {
  // Everything below `to` is removed by descriptor: a folder swapped for a
  // link meanwhile is unlinked as a link, never entered.
  try {
    if (!keep_folder) {
      fs::path parent = to.parent_path();
      if (parent.empty()) parent = ".";
      remove_at(open_root(parent), to.filename().string());
      return;
    }
    Fd top{::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (top.get() >= 0) empty_folder(top.get(), 1);
  } catch (const Error&) {
    // What cannot be removed stays; the copy's own error is the one shown.
  }
}

std::uint64_t copy_tree_whole(const fs::path& from, const fs::path& to, const CopyOptions& options,
                              const std::function<void()>& done) {
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(to, ec));
  std::string too_deep;
  CopyOptions o = options;
  o.left_out = [&](const WalkEntry& e) {
    if (e.type == EntryType::folder && too_deep.empty()) too_deep = e.rel;
    if (options.left_out) options.left_out(e);
  };
  try {
    const std::uint64_t n = copy_tree(from, to, o);
    if (!too_deep.empty())
      throw Error(fmt::format("文件夹超过 {} 层，没有复制完整：{}", std::max(options.max_depth, 1), too_deep));
    if (done) done();
    return n;
  } catch (...) {
    if (options.into) (void)empty_made(*options.into);
    else remove_copy(to, existed);
    throw;
  }
}

}  // namespace tavik::fsx
