/*
 * Finds the simulator's folder, runs its Python script as a child process and keeps that child in
 * one slot shared by start, stop and status. A start goes in a fixed order: find the folder, stop
 * the earlier child, write the configuration and optional script, open the log, spawn, store the
 * child, then record its id. Stopping works on the Child object in the slot, not on the recorded
 * id. The folder search can be redirected through a second, separately locked record.
 */
#include "editor/playback/tile_sim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/preview/process.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;

namespace {

// Both counts include the starting folder, so 6 means that folder and five parents.
constexpr int kProgramLevels = 6;
constexpr int kWorkingLevels = 5;

struct Slot {
  std::mutex mu;
  std::optional<stage_project::Child> child;
};
// Never destroyed: the simulator runs on its own and is not ended by the
// editor's exit.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// `set` is separate from the folders because two empty folders are a valid override, meaning that
// nothing is searched.
struct SearchOverride {
  std::mutex mu;
  bool set = false;
  std::optional<fs::path> program_dir, working_dir;
};
SearchOverride& search_override() {
  static SearchOverride o;
  return o;
}

// Linux file names are raw bytes, while JSON strings must be valid UTF-8 or a default dump()
// throws.
std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

// Adds two candidates per level, nearest level first. It ends early at the top, where the parent
// of "/" is "/" itself, or when a relative path runs out of parents: /opt/app with 6 levels gives
// only /opt/app, /opt and /, so six candidates.
void add_levels(std::vector<fs::path>& out, fs::path start, int levels) {
  for (int i = 0; i < levels; ++i) {
    out.push_back(start / kTileSimFolder);
    out.push_back(start / "03-源码" / kTileSimFolder);
    fs::path up = start.parent_path();
    if (up == start || up.empty()) break;
    start = up;
  }
}

// The link names the running program file whatever the working folder or argv[0] is.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// Opens the log file anew (emptied), never through a link.
int open_log(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is removed as well.
  if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
  return fsx::open_log(path, false);
}

}  // namespace

std::optional<fs::path> find_tile_sim_dir(const std::optional<fs::path>& program, const std::optional<fs::path>& working) {
  std::vector<fs::path> candidates;
  if (program) add_levels(candidates, *program, kProgramLevels);
  if (working) add_levels(candidates, *working, kWorkingLevels);
  // The order of the candidates is their priority. A folder that cannot be examined counts as no
  // match instead of throwing.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c / kTileSimScript, ec)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tile_sim_dir() {
  {
    auto& o = search_override();
    std::lock_guard lock(o.mu);
    // An override replaces both folders; a search that fails there does not fall back to the real
    // ones.
    if (o.set) return find_tile_sim_dir(o.program_dir, o.working_dir);
  }
  std::error_code ec;
  std::optional<fs::path> working = fs::current_path(ec);
  // The working folder may have been deleted; the search then uses the program's folder alone.
  if (ec) working.reset();
  return find_tile_sim_dir(program_dir(), working);
}

void set_tile_sim_search_dirs(std::optional<fs::path> program, std::optional<fs::path> working) {
  auto& o = search_override();
  std::lock_guard lock(o.mu);
  o.set = true;
  o.program_dir = std::move(program);
  o.working_dir = std::move(working);
}

void clear_tile_sim_search_dirs() {
  auto& o = search_override();
  std::lock_guard lock(o.mu);
  o.set = false;
  o.program_dir.reset();
  o.working_dir.reset();
}

nlohmann::json start_tile_sim(const nlohmann::json& config, const std::optional<std::string>& script_text,
                              bool autorun) {
  const auto dir = find_tile_sim_dir();
  if (!dir) throw Error("未找到 qp-sim 目录（模拟器是开发工具，发布版不包含）");
  // Comes after the folder check, so a failed lookup leaves a running simulator alone, and before
  // its files are rewritten.
  stop_tile_sim();

  // A simulator left by an earlier run is known only by the id in this file;
  // that id may belong to any process by now, so only the file goes.
  std::error_code ec;
  const fs::path pid_file = *dir / kTileSimPid;
  if (fsx::try_read_file(pid_file)) fs::remove(pid_file, ec);

  const fs::path config_file = *dir / kTileSimConfig;
  try {
    // The replace handler substitutes invalid UTF-8 in the configuration's strings, where the
    // default one would throw.
    fsx::atomic_write(config_file, config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    throw Error(std::string("写临时配置失败: ") + e.what());
  }

  std::optional<fs::path> script_file;
  // A script of blanks counts as none, and `autorun` then has no effect, since its flag is added
  // only along with a script.
  if (script_text && !text::trim(*script_text).empty()) {
    const fs::path scripts = *dir / "scripts";
    fs::create_directories(scripts, ec);
    // create_directories accepts an existing link to a folder, so the place `scripts` leads to is
    // checked before writing into it.
    if (!fsx::is_within(*dir, scripts)) throw Error("写测试脚本失败: 路径不合法");
    try {
      fsx::atomic_write(scripts / "_generated_blue.txt", *script_text);
    } catch (const std::exception& e) {
      throw Error(std::string("写测试脚本失败: ") + e.what());
    }
    script_file = scripts / "_generated_blue.txt";
  }

  const fs::path venv_python = *dir / ".venv" / "bin" / "python";
  const std::string python = fs::is_regular_file(venv_python, ec) ? path_text(venv_python) : "python3";

  const fs::path log_file = *dir / kTileSimLog;
  const int log_fd = open_log(log_file);
  if (log_fd < 0) throw Error(std::string("创建日志失败: ") + std::strerror(errno));

  stage_project::ChildSpec spec;
  spec.cwd = *dir;
  // The script is given by its bare name, which resolves because the child's working folder is the
  // simulator's.
  spec.argv = {python, std::string(kTileSimScript), "--config", path_text(config_file), "--print-ready"};
  if (script_file) {
    spec.argv.push_back("--script");
    spec.argv.push_back(path_text(*script_file));
    if (autorun) spec.argv.push_back("--autorun");
  }
  std::optional<stage_project::Child> child;
  // The child gets its own copies of the log descriptor for both output streams, so the editor
  // closes its own whether or not the spawn succeeds.
  try {
    child = stage_project::Child::spawn(
        spec, {stage_project::Redirect::null(), stage_project::Redirect::to_fd(log_fd),
               stage_project::Redirect::to_fd(log_fd)});
  } catch (const std::exception& e) {
    ::close(log_fd);
    throw Error("启动模拟器失败（" + python + "）: " + e.what());
  }
  ::close(log_fd);
  // Read now because `child` is moved into the slot next.
  const pid_t pid = child->pid();
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.child = std::move(child);
  }
  try {
    // A failure here is ignored: the simulator already runs and the slot, not this file, is what
    // stops it.
    fsx::atomic_write(pid_file, std::to_string(pid));
  } catch (const std::exception&) {
  }

  nlohmann::json out = nlohmann::json::object();
  out["dir"] = path_text(*dir);
  out["log"] = path_text(log_file);
  out["pid"] = pid;
  out["python"] = python;
  return out;
}

void stop_tile_sim() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.child) return;
  // Taken out first, so the slot is empty even if ending the process group throws. The lock is
  // held until that is done, so a status call waits for it.
  stage_project::Child child = std::move(*s.child);
  s.child.reset();
  stage_project::kill_process_tree(child);
}

// The folder is searched for again here, so the file stays when the folder is no longer found.
void stop_tile_sim_and_forget() {
  stop_tile_sim();
  if (auto dir = find_tile_sim_dir()) {
    std::error_code ec;
    fs::remove(*dir / kTileSimPid, ec);
  }
}

// The folder search comes before the slot is locked, so it does not hold up the other slot users.
// `pid` is 0 unless a child is running.
nlohmann::json tile_sim_status() {
  nlohmann::json out = nlohmann::json::object();
  out["available"] = find_tile_sim_dir().has_value();
  bool running = false;
  pid_t pid = 0;
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    if (s.child) {
      if (s.child->exited()) {
        // Reaping collects the ended child, which would otherwise stay as a zombie.
        s.child->reap();
        s.child.reset();
      } else {
        running = true;
        pid = s.child->pid();
      }
    }
  }
  out["running"] = running;
  out["pid"] = pid;
  return out;
}

}  // namespace tavik::playback
