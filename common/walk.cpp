#include "common/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace tavik::fsx {

namespace {

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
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
  bool folder(const fs::path& dir, const std::string& prefix, int depth) {
    for (const auto& name : folder_names(dir)) {
      WalkEntry e;
      e.path = dir / name;
      e.name = name;
      e.rel = prefix.empty() ? name : prefix + "/" + name;
      e.depth = depth;
      struct stat st {};
      if (::lstat(e.path.c_str(), &st) != 0) continue;
      e.type = type_of(st.st_mode);
      if (e.type == EntryType::file) e.size = static_cast<std::uint64_t>(st.st_size);
      if (e.type == EntryType::link) {
        struct stat to {};
        if (::stat(e.path.c_str(), &to) == 0) {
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
      if (!folder(e.path, e.rel, depth + 1)) return false;
    }
    return true;
  }
};

using text::ascii_lower;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void copy_failed(const fs::path& from, int e) {
  throw Error(fmt::format("复制 {} 失败：{}", from.string(), std::strerror(e)));
}

// Makes `dir` a real folder: a link or file standing there is removed first.
void make_dest_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && ::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    if (::unlink(dir.c_str()) == 0 && ::mkdir(dir.c_str(), 0755) == 0) return;
    e = errno;
  }
  throw Error(fmt::format("创建 {} 失败：{}", dir.string(), std::strerror(e)));
}

// Removes what stands at `to` unless it is a regular file; a folder stays
// (and the copy then fails on it).
void clear_dest(const fs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;
  ::unlink(to.c_str());
}

}  // namespace

WalkResult walk(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                const WalkOptions& options) {
  Walker w{visit, options.within.empty() ? root : options.within, std::max(options.max_depth, 1), {}};
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return w.result;
  if (!options.within.empty() && !is_within(options.within, root)) return w.result;
  w.folder(root, "", 1);
  return w.result;
}

void copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in{open_regular(from)};
  if (in.fd < 0) copy_failed(from, errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) copy_failed(from, errno);
  clear_dest(to);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644)};
  if (out.fd < 0) copy_failed(from, errno);
  struct stat ost {};
  if (::fstat(out.fd, &ost) != 0) copy_failed(from, errno);
  if (!S_ISREG(ost.st_mode)) copy_failed(from, ENODEV);
  auto buf = std::make_unique<char[]>(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.get(), 1 << 16);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_failed(from, errno);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.get() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_failed(from, errno);
      }
      off += w;
    }
  }
  ::fchmod(out.fd, st.st_mode & 0777);
  if (::close(std::exchange(out.fd, -1)) != 0) copy_failed(from, errno);
}

std::uint64_t copy_tree(const fs::path& from, const fs::path& to, const CopyOptions& options) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) throw Error(fmt::format("创建 {} 失败：{}", to.string(), ec.message()));
  if (DIR* d = ::opendir(from.c_str())) {
    ::closedir(d);
  } else {
    throw Error(fmt::format("读目录失败：{}", std::strerror(errno)));
  }
  std::vector<std::string> skip;
  for (const auto& s : options.skip) skip.push_back(ascii_lower(s));
  const int max_depth = std::max(options.max_depth, 1);
  std::uint64_t n = 0;
  auto left_out = [&](const WalkEntry& e) {
    if (options.left_out) options.left_out(e);
  };
  WalkOptions wo;
  wo.within = options.within.empty() ? from : options.within;
  wo.max_depth = max_depth;
  walk(
      from,
      [&](const WalkEntry& e) {
        if (!skip.empty() && std::find(skip.begin(), skip.end(), ascii_lower(e.name)) != skip.end())
          return WalkStep::skip;
        if (options.skip_name && options.skip_name(e.name)) return WalkStep::skip;
        const fs::path dest = to / e.rel;
        switch (e.type) {
          case EntryType::folder:
            if (e.depth >= max_depth) {
              left_out(e);
              return WalkStep::skip;
            }
            make_dest_folder(dest);
            return WalkStep::next;
          case EntryType::file:
            copy_regular_file(e.path, dest);
            ++n;
            return WalkStep::next;
          case EntryType::link:
            if (options.links == LinkCopy::keep) {
              std::error_code lec;
              fs::path target = fs::read_symlink(e.path, lec);
              if (lec) throw Error(fmt::format("复制 {} 失败：{}", e.path.string(), lec.message()));
              struct stat st {};
              if (::lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dest.c_str());
              if (::symlink(target.c_str(), dest.c_str()) != 0) copy_failed(e.path, errno);
              ++n;
            } else if (e.is_readable_file()) {
              copy_regular_file(e.path, dest);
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

}  // namespace tavik::fsx
