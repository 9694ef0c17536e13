// The compile command: master files into the project database under the
// edit lock, with a snapshot taken before anything is compiled.
#include "engine/app/cmd.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::cmd {

namespace fs = std::filesystem;

namespace {

// Spliced into the lock messages of compile(), both as their bracketed tag and inside the refusal
// sentence.
constexpr std::string_view kAction = "编译";

// The qvx program beside (or as) the running program, when there is one.
std::optional<std::string> command_name() {
  // On Linux this link names the running binary. An unreadable link gives no name instead of an
  // error.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // The stem drops the extension and the comparison ignores case, so a binary called QVX.bin
  // counts as qvx itself.
  if (text::to_lower(text::to_valid_utf8_lossy(exe.stem().string())) == "qvx") return project::path_text(exe);
  fs::path beside = exe.parent_path() / "qvx";
  if (fs::is_regular_file(beside, ec)) return project::path_text(beside);
  return std::nullopt;
}

// Extension after the last "." of a name; none for a name whose only "." leads.
std::optional<std::string_view> extension(std::string_view name) {
  // "01-a.md" gives "md", ".md" gives none, and "a." gives an empty view that is_md() turns down.
  // The result points into name, so name has to outlive it.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_md(std::string_view ext) {
  return ext.size() == 2 && (ext[0] == 'm' || ext[0] == 'M') && (ext[1] == 'd' || ext[1] == 'D');
}

// Copy of the database before compiling, written beside its final name and
// renamed over it, so an earlier snapshot is replaced only by a complete one.
std::optional<fs::path> take_snapshot(store::Pool& db, const fs::path& project_dir) {
  fs::path target = snapshot_path(project_dir);
  // Staying in the target's own folder keeps the rename within one file system, where it replaces
  // the old snapshot in one step.
  fs::path tmp = target;
  tmp += ".tmp";
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // A partial copy left by an interrupted run goes first, because SQLite's VACUUM INTO refuses a
  // file that already has content.
  fs::remove(tmp, ec);
  try {
    store::vacuum_into(db, tmp);
    fs::rename(tmp, target, ec);
    // The rename reports through ec; throwing here sends both kinds of failure through the one
    // handler below.
    if (ec) throw Error(ec.message());
    return target;
  } catch (const std::exception& e) {
    fs::remove(tmp, ec);
    log::err("[编译] ⚠ 写前快照失败（继续编译）：" + error_text(e));
    return std::nullopt;
  }
}

// Best effort: an unset or non-UTF-8 APPDATA, an absent library or one that will not open ends the
// step silently, and a failed sync is only logged. The compile goes on in each case.
void mirror_personal_library(store::Pool& project_db) {
  const char* appdata = std::getenv("APPDATA");
  if (!appdata || !text::is_valid_utf8(appdata)) return;
  fs::path lib_path = fs::path(appdata) / "Orvane" / "library.db";
  std::error_code ec;
  if (!fs::is_regular_file(lib_path, ec)) return;
  store::PoolPtr lib;
  try {
    lib = store::open(lib_path);
  } catch (const std::exception&) {
    return;
  }
  try {
    library::sync_elements(*lib, project_db);
  } catch (const std::exception& e) {
    log::err("[compile] 镜像全局元件库失败（忽略）：" + error_text(e));
  }
}

}  // namespace

// For "cli" on computer pc with process 42 this gives "cli:pc:42". owner_is_gone() splits at the
// first and last colon, so name must hold none, and EditLock recognises command-line runs by the
// leading "cli:".
std::string instance_id(std::string_view name) {
  return std::string(name) + ":" + lib::computer_name() + ":" + std::to_string(::getpid());
}

std::string editor_lock_owner() { return instance_id("editor"); }

// A failure is logged and swallowed, so callers can run this ahead of their real work.
void sync_skill(const fs::path& project_dir) {
  try {
    project::sync_skill_files(project_dir, command_name(), false);
  } catch (const std::exception& e) {
    log::err("[skill] 同步失败（忽略）：" + error_text(e));
  }
}

// Gives an empty list when the levels folder cannot be opened, which compile() reports as having
// no master files.
std::vector<fs::path> list_masters(const fs::path& project_dir) {
  std::vector<std::pair<std::string, fs::path>> kept;
  std::error_code ec;
  fs::directory_iterator it(project_dir / project::u8path(project::kLevelsDir), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    // A separate error code lets an entry that cannot be examined be skipped without disturbing
    // the iteration's own ec.
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = it->path().filename().string();
    auto ext = extension(name);
    if (!ext || !is_md(*ext) || name == "README.md") continue;
    kept.emplace_back(std::move(name), it->path());
  }
  // Directory order is unspecified, so names are sorted by bytes to make runs repeatable.
  // "10-b.md" therefore sorts before "2-a.md", while "02-a.md" sorts before it.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

fs::path snapshot_path(const fs::path& project_dir) { return project_dir / ".vrk" / "before-compile.sqlite"; }

compile::CompileReport compile(const fs::path& project_dir, const CompileRequest& request) {
  // Master files first: a folder without them is refused before anything is
  // opened or written.
  auto masters = list_masters(project_dir);
  if (masters.empty())
    throw Error(project::path_text(project_dir) + " 里没有正本：在 `" + std::string(project::kLevelsDir) +
                "/` 下放一份 `01-xxx.md`（开头写 `## 标题 · 关卡名`）再来编译");

  store::PoolPtr db = store::open(project_dir / "data.sqlite");

  // The edit lock is settled before anything is written into the project.
  const std::string me = instance_id(request.writer == "editor" ? "editor" : "cli");
  store::LockState state = store::lock_state(*db);
  const std::optional<std::string> live = store::live_lock_owner(state);
  std::optional<std::string> taken_over;
  bool took = false;
  // This process already holds the lock, as when the editor compiles while holding it under
  // editor_lock_owner(). It is only refreshed, and took stays false so that release() leaves it
  // with its holder.
  if (live && *live == me) {
    try {
      store::touch_editor_lock(*db, me);
    } catch (const std::exception&) {
    }
  } else if (live && request.force) {
    log::err("[" + std::string(kAction) + "] ⚠ 强制接管写权（原持有：" + *live + "）——编辑器里未保存的改动会被覆盖");
    taken_over = *live;
    try {
      store::set_editor_lock(*db, *live, false);
    } catch (const std::exception&) {
    }
    // Not guarded, unlike the clearing above: if the lock cannot be set, the run ends here before
    // anything is compiled.
    store::set_editor_lock(*db, me, true);
    took = true;
  } else if (live) {
    throw Error("编辑器有未保存的改动，正在被它占着（" + *live + "）——这次" + std::string(kAction) +
                "没有执行。\n请先在编辑器里点「保存」（或关掉编辑器）；确认要覆盖人的未保存内容，再加 --force");
  } else {
    if (state.owner && state.stale)
      log::err("[" + std::string(kAction) + "] 忽略过期锁（" + *state.owner + " 已 " + std::to_string(state.age_secs) +
               " 秒没心跳，按残留处理）");
    store::set_editor_lock(*db, me, true);
    took = true;
  }

  // Only a lock this run took is given back, and only while it is still ours.
  auto release = [&] {
    if (!took) return;
    try {
      // The owner is read again because a forced run may have taken the lock meanwhile, and
      // clearing it then would drop that run's lock. Errors are swallowed, since this also runs
      // while another exception is being handled and must not replace it.
      auto owner = store::editor_lock(*db);
      if (owner && *owner == me) store::set_editor_lock(*db, me, false);
    } catch (const std::exception&) {
    }
  };

  std::optional<fs::path> snapshot;
  std::optional<compile::CompileReport> report;
  try {
    sync_skill(project_dir);
    mirror_personal_library(*db);
    // Placed after the mirroring and before the compile, so the copy already holds what the
    // mirroring wrote. A dry run takes none.
    if (!request.dry_run) snapshot = take_snapshot(*db, project_dir);
    report = compile::compile_master_files(masters, request.writer, *db, request.dry_run, request.strict_layers);
  } catch (...) {
    // Without this a failed compile would leave the project locked under this run's name.
    release();
    throw;
  }
  release();

  // The catch above rethrows, so report is set whenever this point is reached.
  if (taken_over)
    report->warnings.push_back("已从编辑器接管编辑权（原持有：" + *taken_over +
                               "）——编辑器会转为只看不改，点「接管编辑」可拿回");
  if (snapshot)
    report->warnings.push_back("写前快照：" + project::path_text(*snapshot) + "（编译未走事务，中途出错可用它恢复）");
  return std::move(*report);
}

}  // namespace tavik::cmd
