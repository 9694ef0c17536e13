/*
 * Resolves project folders and relative paths, and reads, writes, copies, lists and stamps the
 * files of a stage project. resolve_stage_project_dir turns a caller's folder into a canonical
 * root and refuses engine projects. Below a root, resolve_in_root checks a path and returns its
 * canonical name, while read_project_file and write_project_file work through an opened folder.
 * The JSON readers share one bounded read and one parse step, so their size, encoding and syntax
 * errors read alike.
 */
#include "editor/stage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/project_kind.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"

namespace tavik::stage_project {

namespace {

std::string sys_text(const std::error_code& ec) { return ec.message(); }

using text::ascii_lower;

// Component-wise prefix test on canonical paths; the root itself counts.
bool lies_within(const fs::path& root, const fs::path& path) {
  // Comparing components keeps "/a/project" from counting as inside "/a/proj", which a plain
  // string prefix test would accept. A root ending in a slash iterates with an empty last
  // component, which must not be matched against the path.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing "/"
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

// Returns 0 or the errno of the failed read, with the bytes read so far left in out. Reaching the
// limit also returns 0, so a longer file is cut without notice; read_bounded is the variant that
// refuses.
int read_open(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    // The last request shrinks to what the limit leaves: with a limit of 100000, a full first read
    // of 65536 is followed by one of at most 34464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// Returns 0 or an errno value. When the open fails, out keeps its old content, since read_open is
// what clears it.
int read_whole(const fs::path& path, std::string& out, std::size_t limit) {
  int fd = fsx::open_regular(path);
  if (fd < 0) return errno;
  const int e = read_open(fd, out, limit);
  ::close(fd);
  return e;
}

fs::path resolve_project_dir(std::string_view dir) {
  fs::path p{std::string(dir)};
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(p, ec)) throw Error(fmt::format("目录不存在：{}", dir));
  // The canonical form is absolute and free of links, which later comparisons of paths against the
  // root rely on.
  fs::path c = fs::canonical(p, ec);
  if (ec) throw Error(fmt::format("路径不可用：{}", sys_text(ec)));
  return c;
}

bool is_engine_project(const fs::path& folder) {
  // The one rule of every command: any entry at data.sqlite counts (a link
  // too), and so does the levels folder of a project without stage.json.
  return fsx::project_kind(folder) == fsx::ProjectKind::engine;
}

// One look at the folder yields both the verdict and the reason, so the message names what was
// actually found.
fs::path resolve_stage_project_dir(std::string_view dir) {
  fs::path root = resolve_project_dir(dir);
  if (const fsx::ProjectKindSeen seen = fsx::look_at_project_kind(root); seen.kind == fsx::ProjectKind::engine)
    throw Error(fmt::format("{} 是引擎工程（{}），不是舞台工程，舞台工具不处理它：改 关卡/*.md 后用 "
                            "qvx compile <工程目录> 编译进 data.sqlite，用 qvx publish <工程目录> 发布到 交付产物/",
                            display_path(root), seen.reason));
  return root;
}

// Turns a relative path into the canonical path of an existing entry; a missing one is an error,
// because canonical needs it on disk. An empty path gives the root itself.
fs::path resolve_in_root(const fs::path& root, std::string_view rel) {
  std::string norm(rel);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  if (norm.find('\0') != std::string::npos) throw Error("路径不合法");
  std::size_t start = 0;
  while (start <= norm.size()) {
    std::size_t end = norm.find('/', start);
    if (end == std::string::npos) end = norm.size();
    // Whole components are compared: "a/../b" is refused even though it would stay inside, while
    // "a..b" is an ordinary name.
    if (std::string_view(norm).substr(start, end - start) == "..") throw Error("路径不合法");
    start = end + 1;
  }
  // Leading slashes are dropped because joining an absolute path would discard the root:
  // "/src/a.ts" is looked up as "src/a.ts".
  std::size_t first = norm.find_first_not_of('/');
  std::string tail = first == std::string::npos ? std::string() : norm.substr(first);
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) throw Error(sys_text(ec));
  fs::path joined = tail.empty() ? croot : croot / tail;
  fs::path cjoined = fs::canonical(joined, ec);
  if (ec) throw Error(fmt::format("路径不存在：{}", rel));
  // Without ".." the path can still leave the root through a link, which shows once the link has
  // been resolved.
  if (!lies_within(croot, cjoined)) throw Error(ErrorKind::outside_project, "路径越界");
  return cjoined;
}

// A refused path and a missing file both give false, so callers cannot tell them apart here.
bool is_file_in_root(const fs::path& root, std::string_view rel) {
  try {
    std::error_code ec;
    return fs::is_regular_file(resolve_in_root(root, rel), ec);
  } catch (const Error&) {
    return false;
  }
}

// The shift turns bytes into whole megabytes, rounding down: 4194304 is shown as 4.
std::string too_big_message(std::string_view name, std::uint64_t size, std::size_t max) {
  return fmt::format("{} 太大（{} 字节，超过 {} MB），没有读它", name, size, max >> 20);
}

namespace {

nlohmann::json parse_json_text(const std::string& text, const std::string& shown) {
  if (!text::is_valid_utf8(text)) {
    throw Error(fmt::format("读不到 {}：{}", shown, "stream did not contain valid UTF-8"));
  }
  // The parser reports bad input as a discarded value, and the text is then examined again to get
  // the reason for the message.
  nlohmann::json value = json::parse_generic(text);
  if (value.is_discarded()) throw Error(fmt::format("{} 不是合法 JSON：{}", shown, json::parse_failure(text)));
  return value;
}

// The folder part ("" for none) and the name of a relative path.
std::pair<std::string, std::string> split_rel_path(std::string_view rel) {
  // "src\a.ts" gives "src" and "a.ts". Both "a.ts" and "/a.ts" give an empty folder, which callers
  // take as the project root.
  std::string norm(rel);
  std::replace(norm.begin(), norm.end(), '\\', '/');
  const auto slash = norm.rfind('/');
  if (slash == std::string::npos) return {std::string(), norm};
  return {norm.substr(0, slash), norm.substr(slash + 1)};
}

// Reads the opened file `fd` (closed here) of at most `max` bytes, its size
// looked at before anything is read; `shown` names it in refusals.
std::string read_bounded(int fd, const std::string& shown, std::size_t max) {
  std::string out;
  const fsx::BoundedRead r = fsx::read_open_at_most(fd, max, out);
  ::close(fd);
  // The descriptor is closed by now, so neither refusal leaks it. Excess size has its own
  // exception type, which lets read_code_file replace the message with its own.
  if (r.too_big) throw FileTooBig(too_big_message(shown, r.size, max));
  if (r.err != 0) throw Error(fmt::format("读不到 {}：{}", shown, std::strerror(r.err)));
  return out;
}

}  // namespace

// Opens the path as given, with no project root to stay within; sdk_version uses it for the SDK's
// package.json. Files of a project go through read_project_json.
nlohmann::json read_json(const fs::path& path) {
  const int fd = fsx::open_regular(path);
  if (fd < 0) throw Error(fmt::format("读不到 {}：{}", path.string(), std::strerror(errno)));
  return parse_json_text(read_bounded(fd, path.string(), kMaxProjectFileBytes), path.string());
}

// Returns nothing when the folder or the file is missing, and throws for a link, an oversized file
// or other failures. Callers can thus treat absence as a normal case.
std::optional<std::string> read_project_file(const fs::path& root, std::string_view rel, std::size_t max) {
  const auto [folder_rel, name] = split_rel_path(rel);
  const std::string shown = (root / folder_rel / name).string();
  if (!fsx::is_plain_name(name)) throw Error("路径不合法");
  std::optional<fsx::Dir> folder;
  if (folder_rel.empty()) {
    folder = fsx::open_root(root);
  } else {
    folder = fsx::try_open_dir_within(root, root / folder_rel);
    if (!folder) return std::nullopt;
  }
  // O_NOFOLLOW makes a link in the last position fail with ELOOP. O_NONBLOCK keeps the open from
  // waiting on a pipe without a writer, O_NOCTTY keeps a terminal from becoming the controlling
  // one, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    if (e == ENOENT) return std::nullopt;
    if (e == ELOOP)
      throw Error(ErrorKind::outside_project, fmt::format("路径越界：「{}」是链接，工程里的文件不经由链接读写", rel));
    throw Error(fmt::format("读不到 {}：{}", shown, std::strerror(e)));
  }
  return read_bounded(fd, shown, max);
}

nlohmann::json read_project_json(const fs::path& root, std::string_view rel) {
  auto text = read_project_file(root, rel);
  const auto [folder_rel, name] = split_rel_path(rel);
  // Built the same way as in read_project_file, so the messages of both name the file alike.
  const std::string shown = (root / folder_rel / name).string();
  if (!text) throw Error(fmt::format("读不到 {}：{}", shown, std::strerror(ENOENT)));
  return parse_json_text(*text, shown);
}

void refuse_oversized_project_files(const fs::path& root) {
  const fsx::Dir folder = fsx::open_root(root);
  for (const char* name : {"project.json", "stage.json", "work.json", "site.json", "package.json", "AGENTS.md"}) {
    struct stat st {};
    // Sizes are taken without opening the files. Missing entries, links and folders are passed
    // over, and a file of exactly the limit is accepted.
    if (::fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProjectFileBytes)
      throw FileTooBig(too_big_message(name, static_cast<std::uint64_t>(st.st_size), kMaxProjectFileBytes));
  }
}

void write_project_file(const fs::path& root, std::string_view rel, std::string_view bytes) {
  const auto [folder_rel, name] = split_rel_path(rel);
  if (!fsx::is_plain_name(name)) throw Error("路径不合法");
  const fsx::Dir folder = folder_rel.empty() ? fsx::open_root(root) : fsx::open_dir_within(root, root / folder_rel, true);
  fsx::write_at(folder, name, bytes);
}

std::uint64_t copy_dir(const fs::path& from, const fs::path& to, const std::vector<std::string>& skip,
                       bool exact_names, const fs::path& dest_within) {
  fsx::CopyOptions o;
  o.dest_within = dest_within;
  if (exact_names) {
    // The exact mode compares names byte for byte here, while the other mode leaves matching to
    // copy_tree. The lambda refers to the caller's list, which outlives the copy.
    o.skip_name = [&skip](std::string_view name) {
      return std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return s == name; });
    };
  } else {
    o.skip = skip;
  }
  return fsx::copy_tree(from, to, o);
}

// For showing, not for opening: a name that is not valid UTF-8 is altered and may no longer lead
// to the file.
std::string display_path(const fs::path& path) {
  return fsx::strip_verbatim_prefix(text::to_valid_utf8_lossy(path.string()));
}

std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension: ".gitignore" gives "",
  // ".eslintrc.json" gives "json" and "App.TSX" gives "tsx".
  if (dot == std::string::npos || dot == 0 || !text::is_valid_utf8(name)) return {};
  return ascii_lower(name.substr(dot + 1));
}

fs::path project_site_json_path(const fs::path& project) { return project / "site.json"; }

nlohmann::json read_site(std::string_view dir) {
  const fs::path root = resolve_stage_project_dir(dir);
  // Read from the root by descriptor: a link there is refused, not followed.
  const fsx::Kind kind = fsx::kind_at(fsx::open_root(root), "site.json");
  // A missing site.json yields this default. A link is let through on purpose of the next line,
  // where the read refuses it with an error instead of passing it off as absent.
  if (kind != fsx::Kind::file && kind != fsx::Kind::link) return {{"devices", nlohmann::json::object()}, {"version", 1}};
  return read_project_json(root, "site.json");
}

void write_site(std::string_view dir, std::string_view site) {
  fs::path root = resolve_stage_project_dir(dir);
  // Parsing serves as a check here; the caller's text is written unchanged, so its layout and key
  // order survive.
  if (const std::string why = json::parse_failure(site); !why.empty())
    throw Error(fmt::format("site.json 不合法：{}", why));
  write_project_file(root, "site.json", site);
}

// A project without a current.json and one whose file is broken or lacks a string version both
// give nothing.
std::optional<std::string> current_version(const fs::path& project) {
  try {
    auto j = read_project_json(project, "publish/current.json");
    if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::uint64_t count_files(const fs::path& dir) {
  std::uint64_t n = 0;
  fsx::walk(dir, [&](const fsx::WalkEntry& e) {
    if (e.is_readable_file()) ++n;
    return fsx::WalkStep::next;
  });
  return n;
}

std::string pretty(const nlohmann::json& value) { return value.dump(2); }

nlohmann::ordered_json to_json(const TreeEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["rel"] = e.rel;
  j["isDir"] = e.is_dir;
  j["size"] = e.size;
  return j;
}

// Lists one level, not the whole tree. A blank path means the root, and names starting with a dot
// are left out.
std::vector<TreeEntry> list_tree(std::string_view dir, std::string_view rel) {
  fs::path root = resolve_stage_project_dir(dir);
  bool blank = text::trim(rel).empty();
  fs::path target = blank ? root : resolve_in_root(root, rel);
  std::error_code ec;
  if (!fs::is_directory(target, ec)) throw Error("不是目录");
  fs::directory_iterator it(target, ec);
  if (ec) throw Error(sys_text(ec));
  // Entries keep the caller's spelling of the folder, less trailing slashes: "src/" and "a.ts"
  // give "src/a.ts".
  std::string base(rel);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<TreeEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(sys_text(ec));
    std::string name = text::to_valid_utf8_lossy(it->path().filename().string());
    if (!name.empty() && name[0] == '.') continue;
    TreeEntry e;
    e.name = name;
    e.rel = blank ? name : base + "/" + name;
    std::error_code sec;
    // The entry itself is examined, so a link to a folder is listed as a non-folder and no size is
    // looked up for it.
    auto st = it->symlink_status(sec);
    if (sec) throw Error(sys_text(sec));
    e.is_dir = st.type() == fs::file_type::directory;
    if (st.type() == fs::file_type::regular) {
      auto size = fs::file_size(it->path(), sec);
      e.size = sec ? 0 : size;
    }
    out.push_back(std::move(e));
  }
  // An iterator that fails to advance becomes the end iterator and stops the loop, so the error
  // has to be tested here as well.
  if (ec) throw Error(sys_text(ec));
  // Folders come first, then names regardless of case: "b.ts", "A.ts" and "src" become "src",
  // "A.ts", "b.ts". Names differing in case alone fall back to the exact comparison, which keeps
  // their order fixed.
  std::stable_sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    std::string la = text::to_lower(a.name), lb = text::to_lower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return out;
}

nlohmann::ordered_json to_json(const ProjectStamp& s) {
  nlohmann::ordered_json j;
  j["stamp"] = s.stamp;
  j["files"] = s.files;
  return j;
}

namespace {

constexpr const char* kStampSkip[] = {"node_modules", "publish", "dist", ".git", ".qvx", ".codebuddy"};
constexpr const char* kStampExt[] = {"ts",  "tsx",  "js",   "mjs",  "cjs", "json", "html", "htm",  "css", "scss",
                                     "sass", "less", "md",   "txt",  "svg", "yml",  "yaml", "toml", "xml", "glsl",
                                     "wgsl", "csv",  "png",  "jpg",  "jpeg", "webp", "gif", "mp4",  "webm", "wav",
                                     "mp3",  "ogg",  "woff", "woff2", "ttf", "otf"};

}  // namespace

// Folds matching files into the running stamp, which recursion shares by reference, so each file's
// contribution builds on those before it. Folders that cannot be opened add nothing.
void project_stamp(const fs::path& dir, std::uint64_t& stamp, std::uint64_t& count, int depth) {
  // The root has depth 0, so "a/b/c/d/x.ts" still counts and "a/b/c/d/e/x.ts" does not.
  if (depth > 4) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  constexpr std::uint64_t P = 1099511628211ull;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (std::find(std::begin(kStampSkip), std::end(kStampSkip), name) != std::end(kStampSkip)) continue;
    struct stat st{};
    // lstat does not follow links, so a linked folder is not entered and cannot cause a cycle. A
    // link with a listed extension counts with its own size and time.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      project_stamp(it->path(), stamp, count, depth + 1);
      continue;
    }
    std::string ext = lower_extension(it->path());
    if (std::find(std::begin(kStampExt), std::end(kStampExt), ext) == std::end(kStampExt)) continue;
    ++count;
    std::uint64_t h = stamp;
    for (unsigned char b : name) h = h * P + b;
    // Milliseconds since 1970 through the 100-nanosecond file-time count.
    std::int64_t d = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
    // One second and 234567890 ns make d 12345678, which gives 1000 + 234 = 1234 ms. Times before
    // 1970 become 0, which avoids a huge value from the unsigned conversion.
    std::uint64_t t = d < 0 ? 0 : static_cast<std::uint64_t>((d / 10000000) * 1000 + (d % 10000000) / 10000);
    // The unsigned arithmetic wraps modulo 2^64, which is well defined. Including the time lets an
    // edit that keeps the size change the stamp.
    stamp = (h * P + static_cast<std::uint64_t>(st.st_size)) * P + t;
  }
}

ProjectStamp project_stamp(std::string_view dir) {
  fs::path root = resolve_stage_project_dir(dir);
  // A project with no matching files returns this start value and a count of 0.
  ProjectStamp s{kStampStart, 0};
  project_stamp(root, s.stamp, s.files, 0);
  return s;
}

}  // namespace tavik::stage_project
