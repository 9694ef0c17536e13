/*
 * Looks through the pages, stylesheets and scripts below a folder for the URLs they mention and
 * reports those that would not resolve once published; separately, it looks for symbolic links
 * that lead out of a folder. The reference check makes one walk that gathers the references
 * together with a lower-cased index of file names, and resolves the references only afterwards,
 * since a file may refer to one the walk has yet to reach. URLs are found by plain text search,
 * not by parsing, and paths are resolved lexically by normalize_path. The link check does its own
 * recursion through open descriptors and stops at the first thing it finds.
 */
#include "editor/publish/stage_refs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

// 8 MiB. Tested twice: against the size the walk saw, which spares opening the file, and again as
// the limit of the read itself, since the file may have grown in between.
constexpr std::uintmax_t kMaxScanBytes = 8388608;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

// The quoted value starting at `pos` (which must be a quote), or nothing.
std::optional<std::string> quoted_at(std::string_view text, std::size_t pos) {
  // A position past the end is accepted and gives nothing, so callers can pass the offset just
  // after a match without checking it.
  if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
  // Only the same kind of quote ends the value, so the other kind may stand inside it.
  std::size_t end = text.find(text[pos], pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(pos + 1, end - pos - 1));
}

// Matches the text name= wherever it stands, with the quote directly after the equals sign;
// unquoted values add nothing. The base stays nullopt, so the value is later resolved against the
// folder of the file it stands in.
void attr_values(std::string_view text, std::string_view name, std::vector<JsRef>& out) {
  std::string key = std::string(name) + "=";
  for (std::size_t pos = text.find(key); pos != std::string_view::npos; pos = text.find(key, pos + 1)) {
    if (auto v = quoted_at(text, pos + key.size())) out.push_back({*v, std::nullopt});
  }
}

void css_urls(std::string_view text, std::vector<JsRef>& out) {
  for (std::size_t pos = text.find("url("); pos != std::string_view::npos; pos = text.find("url(", pos + 1)) {
    std::string_view rest = skip_space(text.substr(pos + 4));
    if (rest.empty()) continue;
    if (rest[0] == '"' || rest[0] == '\'') {
      if (auto v = quoted_at(rest, 0)) out.push_back({*v, std::nullopt});
    } else {
      std::size_t close = rest.find(')');
      if (close == std::string_view::npos) continue;
      // For the unquoted form, skip_space and trim together turn "url( a.png )" into "a.png". The
      // parameter called text does not hide the namespace here, because a name before :: is never
      // looked up as a variable.
      out.push_back({std::string(text::trim(rest.substr(0, close))), std::nullopt});
    }
  }
}

// Walk names go through the same lossy UTF-8 conversion, so a name with invalid bytes is altered
// alike on both sides when check_references compares them.
std::string slash_path(const std::filesystem::path& p) {
  std::string s = text::to_valid_utf8_lossy(p.generic_string());
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Compares whole components, not characters: /a/bc is not inside /a/b. The root counts as inside
// itself. Nothing is resolved here, so both paths must already be free of ".." parts.
bool inside(const std::filesystem::path& target, const std::filesystem::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const RefIssue& issue) {
  nlohmann::ordered_json j;
  j["level"] = issue.level;
  j["code"] = issue.code;
  j["detail"] = issue.detail;
  j["file"] = issue.file;
  return j;
}

// Works on the text of the path alone, so the path need not exist and links are not followed.
// "/a/./b/../c" keeps a, drops b again and gives "/a/c"; "/a/../.." has nothing left to drop and
// gives nullopt. A trailing slash disappears.
std::optional<std::filesystem::path> normalize_path(const std::filesystem::path& path) {
  std::filesystem::path out = path.root_path();
  std::vector<std::filesystem::path> kept;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (const auto& k : kept) out /= k;
  return out;
}

// Appends to out without clearing it, so several folders can be gathered in one list under
// different prefixes: prefix "x" and file "img/a.png" give "x/img/a.png".
void walk_files(const std::filesystem::path& folder, const std::string& prefix,
                std::vector<std::pair<std::string, std::filesystem::path>>& out) {
  // Folder links are not entered (a link back up would walk for ever) and
  // only regular files count: a FIFO or device is never opened.
  fsx::walk(folder, [&](const fsx::WalkEntry& e) {
    if (e.is_readable_file()) {
      std::string rel = text::to_valid_utf8_lossy(e.rel);
      out.emplace_back(prefix.empty() ? rel : prefix + "/" + rel, e.path);
    }
    return fsx::WalkStep::next;
  });
}

std::string strip_js_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      std::size_t nl = s.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's own ++i then lands on the newline, which is kept, so the lines on either side
      // stay apart.
      i = nl - 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Makes two passes, so the result is grouped by form and not in source order. Only literal strings
// are seen; a new URL( followed by a variable is passed over.
std::vector<JsRef> find_js_refs(std::string_view text) {
  std::vector<JsRef> out;
  constexpr std::string_view kNew = "new URL(";
  for (std::size_t pos = text.find(kNew); pos != std::string_view::npos; pos = text.find(kNew, pos + 1)) {
    std::size_t q = pos + kNew.size();
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'')) continue;
    std::size_t close = text.find(text[q], q + 1);
    if (close == std::string_view::npos) break;
    JsRef ref{std::string(text.substr(q + 1, close - q - 1)), std::nullopt};
    std::string_view rest = skip_space(text.substr(close + 1));
    if (!rest.empty() && rest[0] == ',') rest = skip_space(rest.substr(1));
    constexpr std::string_view kPinned = "(new URL(";
    if (starts_with(rest, kPinned)) {
      if (auto file = quoted_at(rest, kPinned.size())) {
        std::size_t slash = file->rfind('/');
        // An empty base and no base differ: empty means the root of the project, nullopt the
        // folder of the referring file. In new URL("a.png", (new URL("js/app.js", b))) the base of
        // a.png is "js"; with "app.js" it would be empty.
        ref.base = slash == std::string::npos ? std::string() : file->substr(0, slash);
      }
    }
    out.push_back(std::move(ref));
  }
  constexpr std::string_view kOrigin = "location.origin";
  for (std::size_t pos = text.find(kOrigin); pos != std::string_view::npos; pos = text.find(kOrigin, pos + 1)) {
    // Takes the next quoted string, whatever stands between: location.origin + "/a.png" gives
    // "/a.png", which check_references then reports as absolute-path.
    std::size_t q = text.find_first_of("\"'", pos + kOrigin.size());
    if (q == std::string_view::npos) continue;
    if (auto v = quoted_at(text, q)) out.push_back({*v, std::nullopt});
  }
  return out;
}

// Looks at the first occurrence of name= alone; if no quote follows it, later ones are not tried.
std::optional<std::string> html_attr(std::string_view tag, std::string_view name) {
  std::string key = std::string(name) + "=";
  std::size_t pos = tag.find(key);
  if (pos == std::string_view::npos) return std::nullopt;
  return quoted_at(tag, pos + key.size());
}

namespace {

// The bytes of the entry `e` of a walk below the folder held open as `root`
// (really at `root_real`), when it is a scanned file of at most
// kMaxScanBytes: opened from the folder holding it as the walk saw it. A
// regular file is opened without following a link; a link is followed only
// to a file that lies inside the checked folder, judged on what was opened.
std::optional<std::string> read_entry(const fsx::WalkEntry& e, const std::filesystem::path& root_real) {
  const bool link = e.type == fsx::EntryType::link;
  // O_NOFOLLOW makes the open fail if a regular file has become a link since the walk saw it, and
  // O_NONBLOCK keeps the open from hanging on a FIFO put in its place.
  const int fd = ::openat(e.dir_fd, e.name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  if (link) {
    // Asks where the descriptor leads, not the name, so a link changed after the open cannot alter
    // the answer. If either real path is unknown, the link is refused.
    const std::filesystem::path opened = fsx::opened_path(fd);
    if (root_real.empty() || opened.empty() || !inside(opened, root_real)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  std::string body;
  const fsx::BoundedRead r = fsx::read_open_at_most(fd, kMaxScanBytes, body);
  ::close(fd);
  if (r.err != 0 || r.too_big) return std::nullopt;
  return body;
}

}  // namespace

// An empty result means either that there is nothing to report or that the folder could not be
// opened; the caller cannot tell which.
std::vector<RefIssue> check_references(const std::filesystem::path& folder) {
  std::error_code ec;
  auto root = normalize_path(std::filesystem::absolute(folder, ec));
  if (ec || !root) return {};
  try {
    return check_references(fsx::open_root(*root));
  } catch (const Error&) {
    return {};  // no folder: nothing to check
  }
}

std::vector<RefIssue> check_references(const fsx::Dir& folder) {
  std::vector<RefIssue> issues;
  std::error_code ec;
  auto root = normalize_path(std::filesystem::absolute(folder.path(), ec));
  if (ec || !root) return issues;
  // May be empty; the walk then falls back to the lexical root, and read_entry refuses links.
  const std::filesystem::path root_real = fsx::opened_path(folder.fd());

  // One walk from the held folder lists the files and reads the scanned ones
  // (by descriptor, as the walk reached them), keeping their references.
  struct Scanned {
    std::string rel;
    std::vector<JsRef> refs;
  };
  std::vector<Scanned> scanned;
  std::map<std::string, std::string> by_lower;
  fsx::WalkOptions o;
  o.within = root_real.empty() ? *root : root_real;
  fsx::walk_held(
      folder.fd(), *root,
      [&](const fsx::WalkEntry& e) {
        if (!e.is_readable_file()) return fsx::WalkStep::next;
        const std::string rel = text::to_valid_utf8_lossy(e.rel);
        // Must stay ahead of the extension and size filters: images, fonts and oversized files are
        // not scanned but are still targets of references.
        by_lower[text::to_lower(rel)] = rel;
        std::string ext = lower_extension(e.path);
        bool page = ext == "html" || ext == "htm";
        bool css = ext == "css";
        bool js = ext == "js" || ext == "mjs";
        if (!page && !css && !js) return fsx::WalkStep::next;
        if (e.size > kMaxScanBytes) return fsx::WalkStep::next;
        const auto body = read_entry(e, root_real);
        // Files that cannot be read or are not valid UTF-8 are left out silently, without an
        // issue.
        if (!body || !text::is_valid_utf8(*body)) return fsx::WalkStep::next;
        std::vector<JsRef> refs;
        if (page) {
          attr_values(*body, "src", refs);
          attr_values(*body, "href", refs);
          for (auto& r : find_js_refs(strip_js_comments(*body))) refs.push_back(std::move(r));
        } else if (css) {
          css_urls(*body, refs);
        } else {
          refs = find_js_refs(strip_js_comments(*body));
        }
        scanned.push_back({rel, std::move(refs)});
        return fsx::WalkStep::next;
      },
      o);

  for (const Scanned& file : scanned) {
    const std::string& rel = file.rel;
    const std::vector<JsRef>& refs = file.refs;
    std::size_t slash = rel.rfind('/');
    std::string own_dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);

    for (const auto& ref : refs) {
      std::string u(text::trim(ref.url));
      if (u.empty() || u[0] == '#') continue;
      bool skip = false;
      // Runs before the test for a leading slash, so that "//host/x" and "/sdk/x" are not reported
      // as absolute paths.
      for (std::string_view p : {"data:", "blob:", "http://", "https://", "//", "mailto:", "javascript:", "/sdk/"}) {
        if (starts_with(u, p)) skip = true;
      }
      if (skip) continue;
      std::string where = fmt::format("{} 里的 {}", rel, u);
      auto issue = [&](const char* level, const char* code, std::string detail) {
        issues.push_back({level, code, std::move(detail), rel});
      };
      if (u[0] == '/') {
        issue("error", "absolute-path", fmt::format("{}：以 / 开头，发布后会被解析到站点根，通常直接 404", where));
        continue;
      }
      if (u.find_first_of("#?%") != std::string::npos) {
        issue("error", "url-reserved", fmt::format("{}：含 # ? %，URL 解析会错位", where));
        continue;
      }
      // In "css/site.css", "../img/a.png" starts from root/css and becomes root/img/a.png, so
      // target_rel is "img/a.png". Appending u is sound only because a leading slash was ruled out
      // above; an absolute right-hand side would replace the base.
      std::filesystem::path base_dir = *root / (ref.base ? *ref.base : own_dir);
      auto nb = normalize_path(base_dir);
      std::optional<std::filesystem::path> target;
      if (nb) target = normalize_path(*nb / u);
      // normalize_path fails only when a path climbs above the filesystem root; an ordinary escape
      // from the project is caught by inside.
      if (!target || !inside(*target, *root)) {
        issue("error", "outside-root", fmt::format("{}：解析后跑出作品目录（../ 越界），发布产物里没有", where));
        continue;
      }
      std::string target_rel = slash_path(target->lexically_relative(*root));
      auto found = by_lower.find(text::to_lower(target_rel));
      // Looked at below the held folder (nothing is read).
      struct stat st {};
      // Needed besides the index, which holds files only: a reference to a folder exists here but
      // is not found there.
      const bool exists = ::fstatat(folder.fd(), target_rel.empty() ? "." : target_rel.c_str(), &st, 0) == 0;
      if (!exists && found == by_lower.end()) {
        issue("error", "missing-file", fmt::format("{}：磁盘上没有这个文件", where));
        continue;
      }
      // Reached whether or not the disk ignores case. For "Img/a.png" with "img/a.png" on disk,
      // the lookup finds the file under its lower-cased name and the spellings differ, hence the
      // warning.
      if (found != by_lower.end() && found->second != target_rel) {
        issue("warn", "case-mismatch",
              fmt::format("{}：实际文件是 {}，大小写不一致（安卓/Linux 会 404）", where, found->second));
      }
    }
  }
  return issues;
}

namespace {

// The names in the folder held as `fd` (left open), sorted.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> out;
  // A fresh open has its own read position, and closedir closes it, so the caller's descriptor is
  // left as it was.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the first link reported the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// One instance serves one check: entered collects the identity of each folder opened during the
// whole recursion, and found, once set, ends the loops at all levels.
struct LinkCheck {
  std::set<std::pair<dev_t, ino_t>> entered;
  std::optional<std::string> found;

  // Borrows fd and closes only what it opens itself. depth is 0 in the top folder and grows by one
  // per level; it goes to leads_inside with the link's text.
  void folder(int fd, const std::string& rel, int depth) {
    for (const std::string& name : names_in(fd)) {
      if (found) return;
      const std::string at = rel.empty() ? name : rel + "/" + name;
      const std::string shown = text::to_valid_utf8_lossy(at);
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(fd, name.c_str(), target, PATH_MAX);
        // readlinkat adds no terminating zero, so the length must come from n. A link that cannot
        // be read counts as leading outside.
        if (n < 0 || !fsx::leads_inside(std::string_view(target, static_cast<std::size_t>(n)), depth))
          found = fmt::format("产物里的「{}」是链接，指向产物外面", shown);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      // The entry was a folder at the fstatat above but may have been swapped since. O_NOFOLLOW
      // with O_DIRECTORY refuses a link, and the two error codes below are taken as that swap;
      // other failures skip the entry.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat held {};
      if (sub < 0 || ::fstat(sub, &held) != 0) {
        if (sub >= 0) ::close(sub);
        if (errno == ELOOP || errno == ENOTDIR) found = fmt::format("产物里的「{}」是链接，指向产物外面", shown);
        continue;
      }
      // One folder met under two names was moved while it was checked: a
      // link was being exchanged with it.
      if (!entered.insert({held.st_dev, held.st_ino}).second) {
        found = fmt::format("产物里的「{}」在检查时被换过（和链接来回对换）", shown);
      } else if (depth + 1 < fsx::kWalkDepth) {
        folder(sub, at, depth + 1);
      }
      ::close(sub);
    }
  }
};

}  // namespace

// Gives the message for the first finding, or nullopt when none turned up.
std::optional<std::string> version_link_refusal(const fsx::Dir& folder) {
  LinkCheck check;
  struct stat st {};
  // The top folder is recorded too, so meeting it again further down counts as a second encounter.
  if (::fstat(folder.fd(), &st) == 0) check.entered.insert({st.st_dev, st.st_ino});
  check.folder(folder.fd(), "", 0);
  return check.found;
}

}  // namespace tavik::stage_project
