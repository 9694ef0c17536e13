/*
 * Finds Node.js, npm and the stage SDK on the running machine and builds npm child commands from
 * the result. Lookups begin at the folder of the running executable, then fall back to PATH for
 * the runtime or to other SDK folders. The runtime search is cached under a mutex for the life of
 * the process, while the folder lookups touch the disk again on every call. npm_command takes the
 * program and the child's PATH from that one cached runtime, so the two agree.
 */
#include "editor/preview/node.hpp"

#include "common/sys.hpp"
#include "common/text.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#ifndef TAVIK_SOURCE_ROOT
#define TAVIK_SOURCE_ROOT ""
#endif

namespace tavik::stage_project {
namespace {

bool is_file(const fs::path& p) {
  // With an error_code the query answers false for a missing or unreadable path instead of
  // throwing; the folder check below does the same.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_exec(const fs::path& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

std::optional<fs::path> exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::mutex g_rt_mu;
// Kept apart from g_rt so that a search that found nothing is remembered too and not repeated.
bool g_rt_done = false;
std::optional<NodeRuntime> g_rt;

}  // namespace

std::string display(const fs::path& p) { return p.string(); }

bool is_resources_dir(const fs::path& dir) { return is_dir(dir / "sdk" / "src") || is_file(dir / "bin" / "node" / "node"); }

std::optional<fs::path> resources_dir() {
  auto exe = exe_dir();
  if (!exe) return std::nullopt;
  if (is_resources_dir(*exe)) return *exe;
  if (is_resources_dir(*exe / "resources")) return *exe / "resources";
  return std::nullopt;
}

std::optional<NodeRuntime> find_node(const NodeSearch& s) {
  if (s.resources) {
    fs::path bin = *s.resources / "bin" / "node";
    if (is_file(bin / "node") && is_file(bin / "npm")) return NodeRuntime{bin / "node", bin / "npm", "bundled"};
  }
  // The two programs are searched independently, so they may come from different PATH folders; a
  // bundled folder lacking either one also ends up here.
  std::optional<fs::path> node, npm;
  std::string_view rest = s.path_var;
  while (true) {
    auto colon = rest.find(':');
    // Without a colon the count is npos and the rest is taken whole, so the last folder is tried
    // before the loop ends. "/a::/b" tries /a and /b; the empty entry is skipped.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path d{std::string(dir)};
      if (!node && is_exec(d / "node")) node = d / "node";
      if (!npm && is_exec(d / "npm")) npm = d / "npm";
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (node && npm) return NodeRuntime{*node, *npm, "system"};
  return std::nullopt;
}

std::optional<NodeRuntime> node_runtime() {
  // The lock is held through the search, so simultaneous first callers wait and share one result.
  // Later changes to PATH are not noticed.
  std::lock_guard lk(g_rt_mu);
  if (!g_rt_done) {
    const char* path = std::getenv("PATH");
    g_rt = find_node(NodeSearch{resources_dir(), path ? path : ""});
    g_rt_done = true;
  }
  return g_rt;
}

void set_node_runtime_for_testing(std::optional<NodeRuntime> rt) {
  std::lock_guard lk(g_rt_mu);
  g_rt = std::move(rt);
  g_rt_done = true;
}

std::optional<std::string> node_version(const fs::path& node) {
  Command c;
  c.program = node.string();
  c.args = {"-v"};
  c.in = Redirect::null();
  c.err = Redirect::null();
  auto r = run_capture(std::move(c), std::chrono::seconds(30));
  if (!r) return std::nullopt;
  std::string out = text::to_valid_utf8_lossy(r->out);
  std::string_view t = text::trim(out);
  if (t.empty()) return std::nullopt;
  // The view points into the local `out`, so the text is copied before returning.
  return std::string(t);
}

std::optional<fs::path> sdk_dir() {
  auto res = resources_dir();
  if (res && is_dir(*res / "sdk" / "src")) return *res / "sdk";
  if (std::string_view(TAVIK_SOURCE_ROOT).size() > 0) {
    fs::path src = fs::path(TAVIK_SOURCE_ROOT) / "resources" / "sdk";
    if (is_dir(src)) return src;
  }
  if (auto exe = exe_dir()) {
    if (is_dir(*exe / "sdk")) return *exe / "sdk";
    if (is_dir(*exe / "resources" / "sdk")) return *exe / "resources" / "sdk";
  }
  // The last resort depends on the current working directory and returns a relative path.
  if (is_dir("sdk")) return fs::path("sdk");
  return std::nullopt;
}

std::string app_data_dir_string() { return display(lib::app_data_dir()); }

fs::path npm_cache_dir() {
  fs::path base;
  const char* local = std::getenv("LOCALAPPDATA");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A variable that is set but empty counts as unset and falls through to the next choice.
  if (local && *local && text::is_valid_utf8(local)) base = local;
  else if (xdg && *xdg) base = xdg;
  else if (home && *home) base = fs::path(home) / ".local" / "share";
  else base = app_data_dir_string();
  return base / "Orvane" / "npm-cache";
}

Command npm_command(std::string_view command_text) {
  Command c;
  std::vector<std::string> words;
  std::string_view rest = command_text;
  // Splits at spaces only, with no quoting: "npm  install --no-audit" gives npm, install,
  // --no-audit, and the doubled space adds no empty word. An argument containing a space cannot be
  // passed this way.
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    if (!w.empty()) words.emplace_back(w);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  auto rt = node_runtime();
  c.program = rt ? rt->npm.string() : "npm";
  if (!words.empty()) words.erase(words.begin());  // the word "npm"
  c.args = std::move(words);
  if (rt) {
    // npm is commonly a script that looks up `node` on PATH; putting this folder first makes it
    // run the node found here.
    const char* path = std::getenv("PATH");
    c.env.emplace_back("PATH", rt->node.parent_path().string() + ":" + (path ? path : ""));
  }
  c.env.emplace_back("npm_config_cache", npm_cache_dir().string());
  return c;
}

bool find_vite_config(const fs::path& project) {
  for (const char* name : {"vite.config.ts", "vite.config.js", "vite.config.mjs", "vite.config.cjs"})
    if (is_file(project / name)) return true;
  return false;
}

}  // namespace tavik::stage_project
