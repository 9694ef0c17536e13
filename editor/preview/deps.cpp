#include "editor/preview/deps.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/project_lock.hpp"
#include "common/json_read.hpp"
#include "common/walk.hpp"
#include "common/hash.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "editor/preview/process.hpp"
#include "editor/preview/vite.hpp"
#include "editor/stage/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavik::deps {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sp = stage_project;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A settings file (package.json of a package, .qvx/deps.json) of at most
// the project files' bound, its size looked at before reading: nullopt when
// it cannot be read; one past the bound is refused, naming it.
std::optional<std::string> read(const fs::path& p) {
  std::uint64_t size = 0;
  std::optional<std::string> s;
  try {
    s = fsx::read_file_at_most(p, sp::kMaxProjectFileBytes, size);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!s) throw sp::FileTooBig(sp::too_big_message(sp::display_path(p), size, sp::kMaxProjectFileBytes));
  return s;
}

json read_json_or_discarded(const fs::path& p) {
  auto t = read(p);
  if (!t) return json(json::value_t::discarded);
  return tavik::json::parse_generic(*t);
}

// The record .qvx/deps.json, read from the project by descriptor (never
// through a link) and bounded; discarded when missing or unreadable, refused
// by name past the bound.
json read_deps_json(const fs::path& project) {
  std::optional<std::string> text;
  try {
    text = sp::read_project_file(project, ".qvx/deps.json");
  } catch (const sp::FileTooBig&) {
    throw;
  } catch (const Error&) {
  }
  if (!text) return json(json::value_t::discarded);
  return tavik::json::parse_generic(*text);
}

// The project's .qvx folder, made and entered by descriptor from the project
// folder: a link there (also one swapped in meanwhile) refuses, naming it.
fsx::Dir qvx_folder(const fs::path& project) { return fsx::open_dir_within(project, project / ".qvx", true); }

void write_deps_json_with(const fs::path& project, const std::optional<sp::NodeRuntime>& rt) {
  json j;
  j["installedAt"] = lib::unix_now_ms();
  auto lock = lockfile_hash(project);
  j["lockfileHash"] = lock ? json(*lock) : json(nullptr);
  std::optional<std::string> nv = rt ? sp::node_version(rt->node) : std::nullopt;
  j["nodeVersion"] = nv ? json(*nv) : json(nullptr);
  j["schemaVersion"] = 1;
  auto vv = vite_version(project);
  j["viteVersion"] = vv ? json(*vv) : json(nullptr);
  try {
    fsx::write_at(qvx_folder(project), "deps.json", j.dump(2));
  } catch (const Error& e) {
    throw Error("写 deps.json 失败：" + e.message());
  }
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

enum class Outcome { Success, Failed, TimedOut };

// Copies a node_modules tree, leaving out entries named ".vite". Links are
// copied as links: the programs in .bin are relative links into their
// packages and only work from there. Returns the number of files and links.
std::uint64_t copy_modules(const fs::path& from, const fs::path& to) {
  fsx::CopyOptions o;
  o.links = fsx::LinkCopy::keep;
  o.skip = {".vite"};
  o.dest_within = to.parent_path();  // the project: reached by descriptor
  return fsx::copy_tree(from, to, o);
}

// Runs "npm install --no-audit --no-fund" in the project with both output
// streams into .qvx/install.log. Start problems throw Error with the text to
// report. `cancellable`: the child goes into the installation slot, and an
// emptied slot ends the run.
Outcome run_npm_install(const fs::path& project, const Env& env, bool cancellable) {
  fsx::Fd out{-1};
  try {
    out.reset(open_state_log(project, "install.log", false));
  } catch (const Error& e) {
    throw Error("创建安装日志失败：" + e.message());
  }
  fsx::Fd err{::fcntl(out.get(), F_DUPFD_CLOEXEC, 0)};
  if (err.get() < 0) throw Error("复制日志句柄失败：" + std::string(std::strerror(errno)));
  sp::ChildSpec spec = env.npm({"install", "--no-audit", "--no-fund"});
  spec.cwd = project;
  sp::Child child;
  try {
    child = sp::Child::spawn(spec, sp::Streams{sp::Redirect::null(), sp::Redirect::to_fd(out.get()), sp::Redirect::to_fd(err.get())});
  } catch (const Error& e) {
    throw Error(ErrorKind::npm_install_failed, "启动 npm install 失败：" + e.message(), e);
  }
  if (cancellable) sp::install_slot_set(child.pid());
  const auto t0 = Clock::now();
  while (true) {
    if (child.exited()) {
      // Out of the slot before the child is reaped, so a cancel never
      // signals a process group that is no longer ours.
      if (cancellable) sp::install_slot_clear(child.pid());
      return child.reap() == 0 ? Outcome::Success : Outcome::Failed;
    }
    if (cancellable && !sp::install_slot_holds(child.pid())) {
      sp::kill_process_tree(child);
      return Outcome::Failed;
    }
    if (Clock::now() - t0 > env.install_limit) {
      if (cancellable) sp::install_slot_clear(child.pid());
      sp::kill_process_tree(child);
      return Outcome::TimedOut;
    }
    std::this_thread::sleep_for(env.poll);
  }
}

}  // namespace

fs::path esbuild_rel() {
#if defined(__aarch64__)
  return fs::path("linux-arm64") / "bin" / "esbuild";
#else
  return fs::path("linux-x64") / "bin" / "esbuild";
#endif
}

std::optional<std::string> file_hash16(const fs::path& file) {
  // Hashed as it is read, and only a file of at most the bound (looked at
  // before reading): past it, refused naming it.
  fsx::Fd in{fsx::open_regular(file)};
  if (in.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLockfileBytes)
    throw sp::FileTooBig(sp::too_big_message(sp::display_path(file), static_cast<std::uint64_t>(st.st_size), kMaxLockfileBytes));
  hash::Sha256 h;
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxLockfileBytes)
      throw sp::FileTooBig(sp::too_big_message(sp::display_path(file), total, kMaxLockfileBytes));
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return h.hex().substr(0, 16);
}

std::optional<std::string> lockfile_hash(const fs::path& project) { return file_hash16(project / "package-lock.json"); }

std::optional<std::string> vite_version(const fs::path& project) {
  // Read by path through links on purpose: npm links packages into
  // node_modules (workspaces, `npm link`), so node_modules/vite is often a
  // link, and what is read here only gives the version text the status
  // shows and deps.json records; nothing of the file is copied, served or
  // published. The read is bounded like every project file (its size
  // looked at first, a larger one refused by name), and a FIFO or device
  // there is refused without blocking.
  json j = read_json_or_discarded(project / "node_modules" / "vite" / "package.json");
  if (j.is_object())
    if (auto v = j.find("version"); v != j.end() && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

bool deps_ready(const fs::path& project) {
  if (!sp::find_vite_config(project)) return true;
  const fs::path nm = project / "node_modules";
  for (const fs::path& f : {nm / "vite" / "package.json", nm / "typescript" / "bin" / "tsc",
                            nm / "@esbuild" / esbuild_rel(), nm / ".package-lock.json"})
    if (!is_file(f)) return false;
  json j = read_deps_json(project);
  if (j.is_discarded() || !j.is_object()) return true;
  auto stored = j.find("lockfileHash");
  if (stored == j.end() || !stored->is_string()) return true;
  auto now = lockfile_hash(project);
  return !now || *now == stored->get<std::string>();
}

void write_deps_json(const fs::path& project) { write_deps_json_with(project, sp::node_runtime()); }

fs::path deps_log_path(const fs::path& project) { return project / ".qvx" / "deps.log"; }

int open_state_log(const fs::path& project, std::string_view name, bool append) {
  const fsx::Dir state = qvx_folder(project);
  const int fd = fsx::open_log_at(state.fd(), name, append);
  if (fd < 0) throw Error(std::strerror(errno));
  return fd;
}

namespace {

// Writes `text` to the state log `name` of the project; false when refused.
bool write_state_log(const fs::path& project, std::string_view name, std::string_view text, bool append) {
  try {
    fsx::Fd out{open_state_log(project, name, append)};
    return fsx::write_all(out.get(), text) == 0;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

void append_log(const fs::path& file, std::string_view line) {
  // The log sits in <project>/.qvx; neither that folder nor the file is
  // followed through a link.
  write_state_log(file.parent_path().parent_path(), file.filename().string(), std::string(line) + "\n", true);
}

std::string read_log_tail(const fs::path& file, std::size_t chars) {
  // Read as it is written: not through a linked .qvx, a link or a hard link.
  if (!fsx::is_within(file.parent_path().parent_path(), file.parent_path())) return {};
  auto s = fsx::try_read_log_tail(file, chars * 4 + 3);  // a cut character at the front is dropped below
  if (!s) return {};
  // Decoded first, then cut on a character boundary: no character is split.
  std::string text = text::to_valid_utf8_lossy(*s);
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < chars;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
  }
  return text.substr(start);
}

void remove_dir_if_exists(const fs::path& dir) {
  // By descriptor from the folder holding it: a folder swapped for a link
  // while the removal runs is unlinked, never entered.
  try {
    fsx::remove_at(fsx::open_root(dir.parent_path()), dir.filename().string());
  } catch (const Error&) {
  }
}

Env machine_env() {
  Env e;
  e.runtime = sp::node_runtime();
  e.starter = sp::starter_dir();
  e.npm = [](const std::vector<std::string>& args) { return sp::npm_command(args); };
  return e;
}

nlohmann::ordered_json to_json(const DepsStatus& s) {
  nlohmann::ordered_json j;
  auto opt = [](const auto& o) { return o ? nlohmann::ordered_json(*o) : nlohmann::ordered_json(nullptr); };
  j["ok"] = s.ok;
  j["needsDeps"] = s.needs_deps;
  j["viteVersion"] = opt(s.vite_version);
  j["lockfileHash"] = opt(s.lockfile_hash);
  j["starter"] = s.starter;
  j["hasNodeModules"] = s.has_node_modules;
  j["installedAt"] = opt(s.installed_at);
  return j;
}

nlohmann::ordered_json to_json(const EnsureResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["mode"] = r.mode;
  j["seconds"] = r.seconds;
  j["message"] = r.message;
  j["log"] = r.log;
  return j;
}

nlohmann::ordered_json to_json(const InstallResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["log"] = r.log;
  return j;
}

DepsStatus status(const fs::path& project, const Env& env) {
  DepsStatus s;
  json j = read_deps_json(project);
  if (j.is_object())
    if (auto v = j.find("installedAt"); v != j.end() && v->is_number_unsigned()) s.installed_at = v->get<std::uint64_t>();
  s.ok = deps_ready(project);
  s.needs_deps = sp::find_vite_config(project);
  s.vite_version = vite_version(project);
  s.lockfile_hash = lockfile_hash(project);
  s.starter = env.starter.has_value();
  s.has_node_modules = is_dir(project / "node_modules");
  return s;
}

namespace {

// One dependency run per project at a time: a second run waits for the first
// (and then usually finds the dependencies ready). Keyed by the project's
// resolved path, so two spellings of one folder share the lock.
std::shared_ptr<std::mutex> project_run_lock(const fs::path& project) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(project, ec);
  if (ec) resolved = project;
  std::string key = resolved.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard lk(mu);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

EnsureResult ensure_now(const fs::path& project, const Env& env);
InstallResult npm_install_now(const fs::path& project, const Env& env);

}  // namespace

// Another program's run on the same project (a second editor, qvx) waits
// too: the project lock is shared between processes.
EnsureResult ensure(const fs::path& project, const Env& env) {
  const auto lock = project_run_lock(project);
  std::lock_guard lk(*lock);
  fsx::ProjectLock shared(project, ".qvx");
  return ensure_now(project, env);
}

InstallResult npm_install(const fs::path& project, const Env& env) {
  const auto lock = project_run_lock(project);
  std::lock_guard lk(*lock);
  fsx::ProjectLock shared(project, ".qvx");
  return npm_install_now(project, env);
}

namespace {

EnsureResult ensure_now(const fs::path& project, const Env& env) {
  const auto t0 = Clock::now();
  const fs::path log = deps_log_path(project);
  write_state_log(project, log.filename().string(), "[deps] " + std::to_string(lib::unix_now_ms()) + "\n", false);
  if (!sp::find_vite_config(project)) return {true, "skip", 0, "这个工程不需要依赖（没有 vite.config.*）", ""};
  if (deps_ready(project)) {
    try {
      write_deps_json_with(project, env.runtime);
    } catch (const Error&) {
    }
    return {true, "already", 0, "依赖已就绪", ""};
  }

  std::vector<std::string> notes;
  const auto project_lock = lockfile_hash(project);
  sp::stop_vite();
  std::this_thread::sleep_for(350ms);
  notes.push_back("[preview] 已停掉当前预览，避免占用 node_modules");

  const fs::path nm = project / "node_modules";
  if (!env.starter) {
    notes.push_back("[copy] 跳过：安装包内没有预装依赖");
  } else {
    const fs::path& starter = *env.starter;
    const auto starter_lock = lockfile_hash(starter);
    const bool fits = (!project_lock && starter_lock) || (project_lock && starter_lock && *project_lock == *starter_lock);
    if (!fits) {
      notes.push_back("[copy] 跳过：工程 lock 与内置预装不一致");
    } else {
      notes.push_back("[copy] 从预装依赖复制（" + sp::display_path(starter) + "）");
      remove_dir_if_exists(nm);
      bool copied = false;
      try {
        std::uint64_t files = copy_modules(starter / "node_modules", nm);
        notes.push_back("[copy] 复制 " + std::to_string(files) + " 个文件");
        copied = true;
      } catch (const std::exception& e) {
        notes.push_back("[copy] 失败：" + error_text(e));
        remove_dir_if_exists(nm);
      }
      if (copied) {
        if (!project_lock) {
          try {
            // Into the project root held open: a link there is replaced, never written through.
            fsx::copy_regular_file(starter / "package-lock.json", fsx::open_root(project), "package-lock.json");
          } catch (const Error&) {
          }
        }
        if (deps_ready(project)) {
          try {
            write_deps_json_with(project, env.runtime);
          } catch (const Error&) {
          }
          append_log(log, "[copy] 校验通过，依赖已就绪");
          return {true, "copy", seconds_since(t0), "已从内置预装依赖就绪（未联网）", fmt::to_string(fmt::join(notes, "\n"))};
        }
        notes.push_back("[copy] 校验没通过（缺 vite/tsc/esbuild 或 lock 哈希不符）");
        append_log(log, "[copy] 校验没通过，改走 npm install");
        remove_dir_if_exists(nm);
      }
    }
  }

  if (!env.runtime) {
    append_log(log, "[npm] 没有可用的 Node 运行时");
    return {false, "failed", seconds_since(t0), "没找到可用的 Node 运行时（内置也没装）",
            fmt::format("{}\n{}", fmt::join(notes, "\n"), read_log_tail(log, 4000))};
  }
  notes.push_back("[npm] npm install 兜底");
  bool success = false;
  std::string outcome;
  const auto npm_t0 = Clock::now();
  try {
    Outcome o = run_npm_install(project, env, true);
    success = o == Outcome::Success;
    outcome = read_log_tail(project / ".qvx" / "install.log", 4000);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - npm_t0).count();
    append_log(log, "[npm] " + std::string(success ? "成功" : "失败/超时/已取消") + "（" + std::to_string(secs) + " 秒）");
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::npm_install_failed && e.cause())
      append_log(log, "[npm] 启动失败：" + e.cause()->message());
    outcome = e.message();
  }
  notes.push_back(std::string("[npm] ") + (success ? "完成" : "失败"));
  if (!success || !deps_ready(project)) {
    return {false, "failed", seconds_since(t0),
            success ? "npm 装完了，但校验没通过（缺 vite/tsc/esbuild）" : "依赖安装失败（网络 / 磁盘 / 权限；细节看 .qvx/deps.log）",
            fmt::format("{}\n{}", fmt::join(notes, "\n"), outcome)};
  }
  try {
    write_deps_json_with(project, env.runtime);
  } catch (const Error&) {
  }
  append_log(log, "[npm] 校验通过，依赖已就绪");
  return {true, "npm", seconds_since(t0), "已安装依赖（联网）", fmt::format("{}\n{}", fmt::join(notes, "\n"), outcome)};
}

InstallResult npm_install_now(const fs::path& project, const Env& env) {
  if (!is_file(project / "package.json")) throw Error("工程没有 package.json，不需要安装依赖");
  if (!env.runtime || !is_file(env.runtime->npm)) throw Error("本机没找到 npm：请先安装 Node.js");
  Outcome o = run_npm_install(project, env, false);
  std::string tail = read_log_tail(project / ".qvx" / "install.log", 8000);
  switch (o) {
    case Outcome::Success: return {true, "依赖安装完成\n" + tail};
    case Outcome::Failed: return {false, "依赖安装失败\n" + tail};
    case Outcome::TimedOut: return {false, "依赖安装超时（10 分钟）\n" + tail};
  }
  return {false, tail};
}

}  // namespace

std::string deps_log(const fs::path& project) { return read_log_tail(deps_log_path(project), 8000); }

json runtime_info(const Env& env) {
  json r;
  r["cache"] = sp::display_path(sp::npm_cache_dir());
  if (env.runtime) {
    r["node"] = sp::display_path(env.runtime->node);
    r["npm"] = sp::display_path(env.runtime->npm);
    r["source"] = env.runtime->source;
    auto v = sp::node_version(env.runtime->node);
    r["version"] = v ? json(*v) : json(nullptr);
  } else {
    r["node"] = nullptr;
    r["npm"] = nullptr;
    r["source"] = "missing";
    r["version"] = nullptr;
  }
  return {{"runtime", r}};
}

}  // namespace tavik::deps
