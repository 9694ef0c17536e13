#include "common/dir.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik::fsx {

namespace {

using FolderKey = std::pair<dev_t, ino_t>;

std::optional<FolderKey> key_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FolderKey{st.st_dev, st.st_ino};
}

// Every folder of a folder made anew that is still held, for open_root().
std::mutex g_made_mu;
std::map<FolderKey, std::weak_ptr<MadeRecord>>& made_registry() {
  static auto* m = new std::map<FolderKey, std::weak_ptr<MadeRecord>>();
  return *m;
}
// The same while each record lives, its maker done or not (a folder may be
// in more than one: one made, then taken again as an empty folder): the
// files made in those folders are recorded with them (note_made), so that
// a maker's clean-up after it was done (a project made, then found
// exchanged as it was opened) still knows them. Under g_made_mu.
std::multimap<FolderKey, std::weak_ptr<MadeRecord>>& noting_registry() {
  static auto* m = new std::multimap<FolderKey, std::weak_ptr<MadeRecord>>();
  return *m;
}

}  // namespace

// The folders made anew by one maker: the folder itself and every folder
// made below it, as opened when made.
struct MadeRecord {
  std::mutex mu;
  // Until the maker is done: while true the record is found by open_root()
  // and a folder not made with it is refused.
  bool active = true;
  // Each folder made, with where it was made below the folder made anew
  // ("" for that folder itself).
  std::map<FolderKey, std::string> folders;
  // Each file (or link) made in them by this process while the maker was
  // not done (note_made).
  std::set<FolderKey> files;
  // Where a folder was made and found exchanged for another (or a link) as
  // soon as it was there: the one made went elsewhere, with nothing in it.
  std::vector<std::string> lost;

  // Records the folder `fd` made as `name` in the folder `parent_fd` (or the
  // folder made anew itself, when `parent_fd` is negative).
  void add(int fd, int parent_fd = -1, std::string_view name = {}) {
    const auto key = key_of(fd);
    if (!key) return;
    {
      std::lock_guard lk(mu);
      std::string rel;
      if (parent_fd >= 0) {
        const auto parent = key_of(parent_fd);
        const auto it = parent ? folders.find(*parent) : folders.end();
        if (it == folders.end()) return;  // not below the folder made anew
        rel = it->second.empty() ? std::string(name) : it->second + "/" + std::string(name);
      }
      // A folder removed by the maker may give its identity to one made later.
      folders.insert_or_assign(*key, std::move(rel));
    }
    std::lock_guard lk(g_made_mu);
    auto& noting = noting_registry();
    const auto [from, to] = noting.equal_range(*key);
    if (std::none_of(from, to, [&](const auto& e) { return e.second.lock().get() == this; }))
      noting.emplace(*key, self);
    if (is_active()) made_registry()[*key] = self;
  }
  bool has(int fd) {
    const auto key = key_of(fd);
    std::lock_guard lk(mu);
    return key && folders.count(*key) != 0;
  }
  // Records that the folder made as `name` in the folder `parent_fd` was
  // exchanged as soon as it was there.
  void lose(int parent_fd, std::string_view name) {
    const auto parent = key_of(parent_fd);
    std::lock_guard lk(mu);
    const auto it = parent ? folders.find(*parent) : folders.end();
    if (it == folders.end()) return;
    lost.push_back(it->second.empty() ? std::string(name) : it->second + "/" + std::string(name));
  }
  bool has_file(FolderKey key) {
    std::lock_guard lk(mu);
    return files.count(key) != 0;
  }
  bool is_active() {
    std::lock_guard lk(mu);
    return active;
  }
  void finish() {
    {
      std::lock_guard lk(mu);
      active = false;
    }
    unregister();
  }
  void unregister() {
    std::lock_guard lk(g_made_mu);
    auto& reg = made_registry();
    for (const auto& [key, rel] : folders) {
      auto it = reg.find(key);
      if (it != reg.end() && (it->second.expired() || it->second.lock().get() == this)) reg.erase(it);
    }
  }
  ~MadeRecord() {
    std::lock_guard lk(g_made_mu);
    auto& reg = made_registry();
    auto& noting = noting_registry();
    for (const auto& [key, rel] : folders) {
      auto it = reg.find(key);
      if (it != reg.end() && it->second.expired()) reg.erase(it);
      for (auto [at, end] = noting.equal_range(key); at != end;) at = at->second.expired() ? noting.erase(at) : std::next(at);
    }
  }
  std::weak_ptr<MadeRecord> self;
};

namespace {

std::mutex g_hook_mu;
std::function<void(const fs::path&)>& folder_made_hook() {
  static auto* h = new std::function<void(const fs::path&)>();
  return *h;
}

void reach_folder_made(const fs::path& folder) {
  std::function<void(const fs::path&)> f;
  {
    std::lock_guard lk(g_hook_mu);
    f = folder_made_hook();
  }
  if (f) f(folder);
}

std::shared_ptr<MadeRecord> new_record(int fd) {
  auto r = std::make_shared<MadeRecord>();
  r->self = r;
  r->add(fd);
  return r;
}

std::shared_ptr<MadeRecord> record_of(int fd) {
  const auto key = key_of(fd);
  if (!key) return nullptr;
  std::lock_guard lk(g_made_mu);
  auto& reg = made_registry();
  const auto it = reg.find(*key);
  return it == reg.end() ? nullptr : it->second.lock();
}

Error replaced(const fs::path& folder) {
  return Error(ErrorKind::folder_replaced, fmt::format("「{}」刚建好就被换成了链接或别的文件夹", folder.string()));
}

bool is_empty_folder(int fd) {
  const int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return false;
  DIR* d = ::fdopendir(again);
  if (!d) {
    ::close(again);
    return false;
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

std::string join_rel(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

// The message of a failed open of the folder `rel` (below `root`).
std::string refusal(const std::string& rel, const fs::path& shown, int err) {
  if (err == ELOOP) return fmt::format("路径越界：「{}」是链接，工程里的文件夹不经由链接读写", rel);
  if (err == ENOTDIR) return fmt::format("路径越界：「{}」不是文件夹", rel);
  return fmt::format("打开目录 {} 失败：{}", shown.string(), std::strerror(err));
}

// Opens `name` in `dirfd` as a folder without following a link; ELOOP (not
// ENOTDIR) when a link stands there, and also when a folder stands there
// again by the time it is looked at: what the open met was then no folder,
// swapped in and out again, which is a link being exchanged with the folder.
int open_sub(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
    errno = ELOOP;
  else errno = ENOTDIR;
  return -1;
}

}  // namespace

struct DirAccess {
  static Dir make(int fd, fs::path path, std::string rel, std::shared_ptr<MadeRecord> made) {
    Dir out(fd, std::move(path), std::move(rel));
    out.made_ = std::move(made);
    return out;
  }
  static void set_made(Dir& dir, std::shared_ptr<MadeRecord> made) { dir.made_ = std::move(made); }
};

Dir::Dir(int fd, fs::path path, std::string rel) : fd_(fd), path_(std::move(path)), rel_(std::move(rel)) {}

Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      rel_(std::move(other.rel_)),
      made_(std::move(other.made_)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    rel_ = std::move(other.rel_);
    made_ = std::move(other.made_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir Dir::sub(std::string_view name, bool create) const {
  const std::string n(name);
  const std::string rel = join_rel(rel_, name);
  if (!is_plain_name(name)) throw Error(ErrorKind::outside_project, fmt::format("路径越界：「{}」不是文件夹", rel));
  int fd = open_sub(fd_, n.c_str());
  bool made_now = false;
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(fd_, n.c_str(), 0755) == 0) made_now = true;
    else if (errno != EEXIST)
      throw Error(fmt::format("创建目录失败：{}：{}", (path_ / n).string(), std::strerror(errno)));
    if (made_now) reach_folder_made(path_ / n);
    fd = open_sub(fd_, n.c_str());
    // What this call made is gone or no folder by the time it is opened.
    if (fd < 0 && made_now && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) {
      if (made_ && made_->is_active()) made_->lose(fd_, n);
      throw replaced(path_ / n);
    }
  }
  if (fd < 0) {
    const int err = errno;
    throw Error(err == ELOOP || err == ENOTDIR ? ErrorKind::outside_project : ErrorKind::general,
                refusal(rel, path_ / n, err));
  }
  Dir out(fd, path_ / n, rel);
  out.made_ = made_;
  if (made_now) {
    // Made and opened without following a link: empty, or exchanged for
    // another folder meanwhile.
    if (!is_empty_folder(fd)) {
      if (made_ && made_->is_active()) made_->lose(fd_, n);
      throw replaced(path_ / n);
    }
    if (made_ && made_->is_active()) made_->add(fd, fd_, n);
  } else if (made_ && made_->is_active() && !made_->has(fd)) {
    // In a folder made anew every folder is one made with it: another
    // folder found at the name of one is never entered.
    throw replaced(path_ / n);
  }
  return out;
}

std::optional<Dir> Dir::try_sub(std::string_view name) const {
  if (kind_at(*this, name) == Kind::none) return std::nullopt;
  try {
    return sub(name, false);
  } catch (const Error&) {
    if (kind_at(*this, name) == Kind::none) return std::nullopt;
    throw;
  }
}

Dir Dir::descend(std::string_view rel, bool create) const {
  Dir at = sub(rel.substr(0, rel.find('/')), create);
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;) {
    const std::size_t next = rel.find('/', slash + 1);
    at = at.sub(rel.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1), create);
    slash = next;
  }
  return at;
}

std::optional<Dir> Dir::try_descend(std::string_view rel) const {
  std::optional<Dir> at = try_sub(rel.substr(0, rel.find('/')));
  for (std::size_t slash = rel.find('/'); at && slash != std::string_view::npos;) {
    const std::size_t next = rel.find('/', slash + 1);
    at = at->try_sub(rel.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1));
    slash = next;
  }
  return at;
}

Dir Dir::dup() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("打开目录 {} 失败：{}", path_.string(), std::strerror(errno)));
  Dir out(fd, path_, rel_);
  out.made_ = made_;
  return out;
}

Dir open_root(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error(fmt::format("打开目录 {} 失败：{}", root.string(), std::strerror(errno)));
  Dir out(fd, root, "");
  out.made_ = record_of(fd);
  return out;
}

fs::path held_path(const Dir& dir) { return fs::path(fmt::format("/proc/self/fd/{}", dir.fd())); }

bool made_below(const Dir& within, int fd) { return within.made() && within.made()->has(fd); }

namespace {

// The key of the entry `name` of the folder `dirfd` (never following a
// link), and the key of the folder holding it (`name` may be a path below
// `dirfd`: the folder named before its last piece).
std::optional<std::pair<FolderKey, FolderKey>> entry_keys(int dirfd, const char* name) {
  if (!name || !*name) return std::nullopt;
  struct stat st {}, folder {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const char* slash = std::strrchr(name, '/');
  if (!slash) {
    if ((dirfd == AT_FDCWD ? ::stat(".", &folder) : ::fstat(dirfd, &folder)) != 0) return std::nullopt;
  } else {
    const std::string parent = slash == name ? std::string("/") : std::string(name, slash);
    if (::fstatat(dirfd, parent.c_str(), &folder, 0) != 0) return std::nullopt;
  }
  return std::pair{FolderKey{st.st_dev, st.st_ino}, FolderKey{folder.st_dev, folder.st_ino}};
}

// The records (still held) of the folders made anew that the folder `key`
// is one of.
std::vector<std::shared_ptr<MadeRecord>> noting_records(FolderKey key) {
  std::vector<std::shared_ptr<MadeRecord>> out;
  std::lock_guard lk(g_made_mu);
  for (auto [at, end] = noting_registry().equal_range(key); at != end; ++at)
    if (auto r = at->second.lock()) out.push_back(std::move(r));
  return out;
}

}  // namespace

void note_made(int dirfd, const char* name) {
  const auto keys = entry_keys(dirfd, name);
  if (!keys) return;
  for (const auto& record : noting_records(keys->second)) {
    std::lock_guard lk(record->mu);
    record->files.insert(keys->first);
  }
}

void forget_made(int dirfd, const char* name) {
  const auto keys = entry_keys(dirfd, name);
  if (!keys) return;
  for (const auto& record : noting_records(keys->second)) {
    std::lock_guard lk(record->mu);
    record->files.erase(keys->first);
  }
}

int open_or_make(int dirfd, const char* name, int flags, mode_t mode) {
  if (!(flags & O_CREAT)) return ::openat(dirfd, name, flags, mode);
  for (int tries = 0;; ++tries) {
    const int fd = ::openat(dirfd, name, flags | O_EXCL, mode);
    if (fd >= 0) {
      note_made(dirfd, name);
      return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    const int old = ::openat(dirfd, name, flags & ~O_CREAT, mode);
    // Removed between the two: made after all, by the next try.
    if (old >= 0 || errno != ENOENT || tries >= 2) return old;
  }
}

std::vector<std::string> made_lost(const MadeFolder& made) {
  if (!made.dir.made()) return {};
  std::lock_guard lk(made.dir.made()->mu);
  return made.dir.made()->lost;
}

bool made_file(const Dir& within, int dirfd, const char* name) {
  if (!within.made()) return false;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return within.made()->has_file(FolderKey{st.st_dev, st.st_ino});
}

bool held_as_made(const Dir& dir) { return dir.made() && dir.made()->is_active(); }

void finish_made(const MadeFolder& made) {
  if (made.dir.made()) made.dir.made()->finish();
}

void set_folder_made_hook(std::function<void(const fs::path& folder)> hook) {
  std::lock_guard lk(g_hook_mu);
  folder_made_hook() = std::move(hook);
}

std::optional<std::string> made_moved(const MadeFolder& made) {
  if (!made.dir.made()) return std::nullopt;
  // Where each was made, with the folders made there (one removed by the
  // maker and made again has two).
  std::map<std::string, std::set<FolderKey>> places;
  {
    std::lock_guard lk(made.dir.made()->mu);
    for (const auto& [key, rel] : made.dir.made()->folders)
      if (!rel.empty()) places[rel].insert(key);
  }
  for (const auto& [rel, keys] : places) {
    // Walked down from the folder held, never through a link.
    int at = ::fcntl(made.dir.fd(), F_DUPFD_CLOEXEC, 0);
    int err = 0;
    std::size_t start = 0;
    while (at >= 0 && start <= rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string piece = rel.substr(start, end - start);
      const int next = open_sub(at, piece.c_str());
      err = next < 0 ? errno : 0;
      ::close(at);
      at = next;
      start = end + 1;
    }
    // Removed since (by the maker's own clean-up, say): nothing stands in its place.
    if (at < 0 && err == ENOENT) continue;
    const auto found = at >= 0 ? key_of(at) : std::nullopt;
    if (at >= 0) ::close(at);
    if (!found || keys.count(*found) == 0) return rel;
  }
  return std::nullopt;
}

std::string folder_refusal(const fs::path& root, const fs::path& folder, int err) {
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (err == EXDEV || rel.empty() || *rel.begin() == "..")
    return fmt::format("路径越界：{} 不在 {} 里", folder.string(), root.string());
  // Name the deepest piece that is not a plain folder, as the open saw it.
  fs::path at = root;
  std::string shown;
  for (const auto& piece : rel) {
    if (piece == "." || piece.empty()) continue;
    at /= piece;
    shown = join_rel(shown, piece.string());
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return refusal(shown, at, ELOOP);
    if (!S_ISDIR(st.st_mode)) return refusal(shown, at, ENOTDIR);
  }
  return refusal(shown.empty() ? "." : shown, folder, err);
}

namespace {

// The pieces of `folder` below `root`; refused when it does not lie there.
std::vector<std::string> pieces_below(const fs::path& root, const fs::path& folder) {
  const fs::path rel = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..")
    throw Error(ErrorKind::outside_project, fmt::format("路径越界：{} 不在 {} 里", folder.string(), root.string()));
  std::vector<std::string> out;
  for (const auto& piece : rel)
    if (piece != "." && !piece.empty()) out.push_back(piece.string());
  return out;
}

}  // namespace

Dir open_dir_within(const fs::path& root, const fs::path& folder, bool create) {
  const auto pieces = pieces_below(root, folder);
  Dir d = open_root(root);
  for (const auto& piece : pieces) d = d.sub(piece, create);
  return d;
}

std::optional<Dir> try_open_dir_within(const fs::path& root, const fs::path& folder) {
  const auto pieces = pieces_below(root, folder);
  Dir d = open_root(root);
  for (const auto& piece : pieces) {
    auto next = d.try_sub(piece);
    if (!next) return std::nullopt;
    d = std::move(*next);
  }
  return d;
}

namespace {

// Opens the folder `name` just made in `holder` as make_folders does: from
// `holder`, never through a link, and empty as made.
Dir open_made(const Dir& holder, const std::string& name) {
  const fs::path shown = holder.path() / name;
  const int fd = open_sub(holder.fd(), name.c_str());
  if (fd < 0) {
    // A link, or nothing at all: what was made is no longer there.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR || err == ENOENT) throw replaced(shown);
    throw Error(fmt::format("创建目录失败：{}", refusal(join_rel(holder.rel(), name), shown, err)));
  }
  Dir d = DirAccess::make(fd, shown, join_rel(holder.rel(), name), holder.made());
  if (!is_empty_folder(fd)) throw replaced(shown);
  if (holder.made()) holder.made()->add(fd, holder.fd(), name);
  return d;
}

// Makes `name` (one piece of a path) in `holder`: true when this call made
// it, false when something stood there already.
bool make_in(const Dir& holder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw Error(fmt::format("创建目录失败：{}：{}", (holder.path() / name).string(), std::strerror(EINVAL)));
  if (::mkdirat(holder.fd(), name.c_str(), 0755) == 0) return true;
  if (errno == EEXIST) return false;
  throw Error(fmt::format("创建目录失败：{}：{}", (holder.path() / name).string(), std::strerror(errno)));
}

}  // namespace

std::optional<MadeFolder> make_folders(const fs::path& path, bool must_be_new) {
  const fs::path norm = path.lexically_normal();
  std::vector<std::string> pieces;
  for (const auto& piece : norm.relative_path())
    if (!piece.empty() && piece != ".") pieces.push_back(piece.string());
  const fs::path base = norm.has_root_path() ? norm.root_path() : fs::path(".");
  // The deepest folder on the way that is there (as named, links followed).
  std::size_t there = pieces.size();
  fs::path at;
  for (;; --there) {
    at = base;
    for (std::size_t i = 0; i < there; ++i) at /= pieces[i];
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 || there == 0) break;
  }
  if (there == pieces.size() && must_be_new) return std::nullopt;
  MadeFolder out;
  Dir cur = open_root(there == pieces.size() ? path : at);
  bool made_any = false;
  for (std::size_t i = there; i < pieces.size(); ++i) {
    const std::string& name = pieces[i];
    if (!make_in(cur, name)) {
      // Made meanwhile by another program: the target is not new; a folder
      // above it is used as it stands (never through a link), unless this
      // call made the one holding it, which nobody else writes into.
      if (made_any) throw replaced(cur.path());
      if (i + 1 == pieces.size() && must_be_new) return std::nullopt;
      cur = cur.sub(name);
      continue;
    }
    Dir next = open_made(cur, name);
    if (!made_any) out.holder = cur.dup();
    out.chain.push_back(name);
    made_any = true;
    cur = std::move(next);
  }
  out.dir = std::move(cur);
  // A folder that was there with something in it is no folder made anew:
  // it keeps no record (what is in it is not the maker's).
  if (!out.chain.empty() || is_empty_folder(out.dir.fd())) DirAccess::set_made(out.dir, new_record(out.dir.fd()));
  return out;
}

std::optional<MadeFolder> make_folder_in(const Dir& holder, std::string_view name) {
  const std::string n(name);
  if (!make_in(holder, n)) return std::nullopt;
  MadeFolder out;
  out.dir = open_made(holder, n);
  DirAccess::set_made(out.dir, new_record(out.dir.fd()));
  out.holder = holder.dup();
  out.chain.push_back(n);
  return out;
}

bool leads_to(const fs::path& path, const Dir& dir) {
  struct stat there {}, held {};
  return ::stat(path.c_str(), &there) == 0 && ::fstat(dir.fd(), &held) == 0 && there.st_dev == held.st_dev &&
         there.st_ino == held.st_ino;
}

Kind kind_at(const Dir& dir, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::none;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return Kind::other;
}

std::string too_large_refusal(const fs::path& shown, std::optional<std::uint64_t> size, std::size_t max_bytes) {
  if (size)
    return fmt::format("{}：文件过大（{} 字节，上限 {} 字节），不读", shown.string(), *size, max_bytes);
  return fmt::format("{}：文件过大（超过上限 {} 字节），不读", shown.string(), max_bytes);
}

bool is_too_large_refusal(std::string_view message) {
  return message.find("：文件过大（") != std::string_view::npos && message.ends_with("），不读");
}

std::string link_refusal(const Dir& dir, std::string_view name) {
  return fmt::format("路径越界：「{}」是链接，工程里的文件不经由链接读写", join_rel(dir.rel(), name));
}

std::optional<std::string> read_at(const Dir& dir, std::string_view name, std::size_t max_bytes) {
  const std::string n(name);
  const fs::path shown = dir.path() / n;
  const int fd = ::openat(dir.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) throw Error(ErrorKind::outside_project, link_refusal(dir, n));
    throw Error(fmt::format("{}: {}", std::strerror(err), shown.string()));
  }
  std::string out;
  const BoundedRead r = read_open_at_most(fd, max_bytes, out);
  ::close(fd);
  if (r.too_big) throw Error(too_large_refusal(shown, r.grew ? std::nullopt : std::optional(r.size), max_bytes));
  if (r.err != 0) throw Error(fmt::format("{}: {}", std::strerror(r.err), shown.string()));
  return out;
}

void write_at(const Dir& dir, std::string_view name, std::string_view bytes, mode_t mode) {
  atomic_write_at(
      dir.fd(), std::string(name), [&](int fd) { return write_all(fd, bytes); }, dir.path() / std::string(name),
      mode);
}

void write_at_checked(const Dir& dir, std::string_view name, std::string_view bytes,
                      const std::function<void()>& check, mode_t mode) {
  std::size_t done = 0;
  atomic_write_pieces_at(
      dir.fd(), std::string(name),
      [&](char* buf, std::size_t n) {
        const std::size_t take = std::min(n, bytes.size() - done);
        std::memcpy(buf, bytes.data() + done, take);
        done += take;
        return static_cast<ssize_t>(take);
      },
      check, dir.path() / std::string(name), mode);
}

void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to, bool replace) {
  const std::string f(from);
  const std::string t(to);
  const int r = replace ? ::renameat(from_dir.fd(), f.c_str(), to_dir.fd(), t.c_str())
                        : static_cast<int>(::syscall(SYS_renameat2, from_dir.fd(), f.c_str(), to_dir.fd(),
                                                     t.c_str(), RENAME_NOREPLACE));
  if (r != 0)
    throw Error(fmt::format("重命名 {} 失败：{}", (from_dir.path() / f).string(), std::strerror(errno)));
}

}  // namespace tavik::fsx
