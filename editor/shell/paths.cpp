/*
 * Works out paths as plain text and finds the standard folders of the user and the application.
 * Joining and resolving only glue strings together and leave the cleaning to normalize_path, which
 * looks at no file, so symbolic links are not followed. The folder lookup turns a name into a path
 * through GLib, the environment or the running program's location, and builds the application's
 * own folders with the same joining code. It creates nothing and answers nullopt when there is no
 * such folder.
 */
#include "editor/shell/paths.hpp"

#include <glib.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "editor/shell/start.hpp"

namespace tavik::shell {

namespace {
// The pieces are views into `path`, so they must not outlive its text.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Running up to and including size() yields the empty piece after a final slash: "a/" gives "a"
  // and "", and an empty path gives one empty piece.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A lone "/" is kept, so the root never turns into an empty path.
std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

// Cleans the path by keeping a stack of names: "a/../../b" pushes "a", drops it at the first "..",
// keeps the second and ends as "../b".
std::string normalize_path(std::string_view path) {
  const bool absolute = path_is_absolute(path);
  std::vector<std::string_view> kept;
  for (auto piece : split(path)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." removes only a real name before it. With nothing left to remove it is dropped in an
      // absolute path, since the root has no parent, and kept in a relative one.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(piece);
      continue;
    }
    kept.push_back(piece);
  }
  if (kept.empty()) return absolute ? "/" : ".";
  std::string out;
  for (auto piece : kept) {
    if (absolute || !out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// A leading slash on a later piece doesn't restart the path: "a" and "/b" give "a/b". With no
// non-empty piece the result is ".".
std::string join_paths(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Unlike join_paths, an absolute piece discards what came before: from "/w", the pieces "x", "/b",
// "c" give "/b/c".
std::string resolve_paths(const std::vector<std::string>& pieces, std::string_view cwd) {
  std::string at(cwd);
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (path_is_absolute(p)) at = p;
    else at += "/" + p;
  }
  return normalize_path(at);
}

std::string path_dirname(std::string_view path) {
  auto p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Trimmed again for doubled slashes: "/a//b" is cut to "/a/" and then "/a". An empty rest means
  // the parent is the root, as for "/a".
  auto dir = trim_trailing_slashes(p.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
  auto p = trim_trailing_slashes(path);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  auto base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The ending is removed only when a name remains: ".txt" with ext ".txt" stays whole.
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string path_extname(std::string_view path) {
  std::string base = path_basename(path);
  auto dot = base.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".bashrc" gives "", while
  // "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

bool path_is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

namespace {
// GLib keeps ownership of the returned text, so it is copied; null means the user has no such
// folder set.
std::optional<std::string> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p) return std::nullopt;
  return std::string(p);
}

std::string exe_folder() {
  char buf[PATH_MAX];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the view is built from the returned length.
  return path_dirname(std::string_view(buf, static_cast<std::size_t>(n)));
}
}  // namespace

std::optional<std::string> base_folder(std::string_view name) {
  const std::string id(kIdentifier);
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset.
    if (!r || !*r) return std::nullopt;
    return std::string(r);
  }
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "font") return join_paths({g_get_user_data_dir(), "fonts"});
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "appConfig") return join_paths({g_get_user_config_dir(), id});
  if (name == "appData" || name == "appLocalData") return join_paths({g_get_user_data_dir(), id});
  if (name == "appCache") return join_paths({g_get_user_cache_dir(), id});
  if (name == "appLog") return join_paths({g_get_user_data_dir(), id, "logs"});
  if (name == "executable" || name == "resource") return exe_folder();
  return std::nullopt;
}

// Must stay in step with the names base_folder tests for, since nothing ties the two lists
// together.
const std::vector<std::string_view>& base_folder_names() {
  static const std::vector<std::string_view> names = {
      "home",     "config",   "data",     "localData", "cache",     "runtime",   "temp",
      "font",     "document", "download", "desktop",   "picture",   "video",     "audio",
      "public",   "template", "appConfig", "appData",  "appLocalData", "appCache", "appLog",
      "executable", "resource"};
  return names;
}

}  // namespace tavik::shell
