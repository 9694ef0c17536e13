/*
 * Finds the stage player program on disk and launches programs as detached children. The search
 * reads the environment afresh on every call and reports a miss as an empty result, while a failed
 * launch throws Error with the system's text for the error number. A launch passes from the
 * argument list to the spawn call, and the child's pid then goes to a small thread that waits for
 * it, so the caller never blocks on the child's lifetime.
 */
#include "editor/playback/stage_player.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/error.hpp"
#include "common/sys.hpp"

extern char** environ;

namespace tavik::playback {

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// The regular-file test matters because X_OK also succeeds on a folder that may be entered.
bool is_executable_file(const fs::path& p) { return is_file(p) && ::access(p.c_str(), X_OK) == 0; }

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset; an empty HOME would otherwise give the relative
  // path .local/share.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// $XDG_DATA_HOME, else ~/.local/share; nothing without either.
std::optional<fs::path> data_home() {
  if (auto d = env_path("XDG_DATA_HOME")) return d;
  if (auto h = env_path("HOME")) return *h / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  // A name with a slash is already a path, so it is not looked up.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    std::size_t colon = rest.find(':');
    // With no colon left, substr takes the whole remainder, so the last entry is tried before the
    // loop ends: "/usr/bin::/bin" gives "/usr/bin", "" and "/bin".
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the working folder, which we never search.
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> find_stage_player(const std::optional<fs::path>& chosen) {
  // An explicit choice wins without being checked, so a wrong path only shows when it is started.
  if (chosen) return chosen;
  if (auto p = env_path("QVX_PLAYER"); p && is_file(*p)) return p;
  auto own = program_dir();
  if (!own) return std::nullopt;
  const std::string file(kStagePlayerFile);
  // Order is priority: the first existing file wins, and PATH is tried last.
  std::vector<fs::path> candidates{*own / file};
  if (auto d = data_home()) {
    candidates.push_back(*d / file / file);
    candidates.push_back(*d / "Programs" / file / file);
  }
  candidates.push_back(fs::path("/opt") / file / file);
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return find_on_path(file);
}

void start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw Error(std::strerror(ENOENT));
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) throw Error(std::strerror(ENOENT));
    program = found->string();
  }
  // cargv points into these strings, so args must stay alive and unchanged until the spawn
  // returns. Its first entry keeps the caller's spelling, while program holds the resolved path.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are reset or the child would inherit
  // the editor's.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: its own process group, no controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw Error(std::strerror(rc));

  // Not waited for by the caller: a small detached thread only collects its
  // exit status, so that no zombie stays behind.
  try {
    sys::Thread reaper("reap-child", std::size_t(256) << 10, [pid] {
      int status = 0;
      // Only an interrupted wait is repeated; any other result ends the thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    reaper.detach();
  } catch (const std::exception&) {
    // Without the thread the child is reaped when the editor ends.
  }
}

std::vector<std::string> stage_player_argv(const fs::path& program, const fs::path& content) {
  // Each argument is its own element and no shell is involved, so spaces in the content path need
  // no quoting.
  return {program.string(), "--content", content.string(), "--kiosk"};
}

void start_stage_player(const fs::path& program, const fs::path& content) {
  start_detached(stage_player_argv(program, content));
}

}  // namespace tavik::playback
