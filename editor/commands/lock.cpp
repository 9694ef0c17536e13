// The edit lock: the editor takes it when the user starts editing, releases
// it after saving and keeps it alive with a heartbeat. The owner id is the
// one qvx compile also uses for the editor ("editor:{computer}:{pid}"), and
// the store refuses to take a live lock of another owner.
#include "common/dir.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tavik::commands {

namespace {

// The projects whose lock this editor took, each with its give-back for a
// stop by SIGINT, SIGTERM or SIGHUP (cmd::on_interrupt): as qvx does, the editor
// gives its lock back before the process ends. Never destroyed: the
// interrupt's thread may run the give-backs while the process ends.
struct HeldLocks {
  std::mutex mu;
  std::map<std::filesystem::path, std::uint64_t> guards;  // by the database's path
};

HeldLocks& held_locks() {
  static auto* h = new HeldLocks;
  return *h;
}

}  // namespace

void note_lock_taken(const store::PoolPtr& pool) {
  HeldLocks& h = held_locks();
  std::lock_guard lk(h.mu);
  if (h.guards.count(pool->path())) return;
  // Only while this editor still holds it (one write transaction): a lock
  // taken over since is left alone. The database is opened anew there, from
  // the project folder held open from now on (a link swapped in for it later
  // leads the give-back nowhere else): the editor's own pool may be in use
  // by the work being stopped.
  std::shared_ptr<const fsx::Dir> folder;
  try {
    folder = std::make_shared<const fsx::Dir>(fsx::open_root(pool->path().parent_path()));
  } catch (const std::exception&) {
    return;  // the folder is gone: nothing to give back there
  }
  h.guards[pool->path()] = cmd::on_interrupt([folder, name = pool->path().filename().string()] {
    cmd::give_back_lock_in(*folder, name, cmd::editor_lock_owner());
  });
}

void note_lock_released(const store::Pool& pool) {
  HeldLocks& h = held_locks();
  std::lock_guard lk(h.mu);
  auto it = h.guards.find(pool.path());
  if (it == h.guards.end()) return;
  cmd::drop_on_interrupt(it->second);
  h.guards.erase(it);
}

}  // namespace tavik::commands

namespace tavik::commands::handlers {

namespace {

// A lock write that met another program's write past the busy time-out
// names it, as the other writers do; the lock is as it was.
Error lock_busy(const store::Pool& pool, const Error& e, std::string_view action) {
  if (e.kind() != ErrorKind::database_busy) return e;
  return cmd::held_by_another_program(pool.path(), action, "编辑锁没有改动");
}

}  // namespace

Reply set_editor_lock(Args& args) {
  auto on = args.get<bool>("on");
  auto pool = lib::project_library();
  std::optional<store::LockState> kept;
  try {
    if (!on) store::set_editor_lock(*pool, cmd::editor_lock_owner(), false);
    else kept = store::take_editor_lock(*pool, cmd::editor_lock_owner());
  } catch (const Error& e) {
    throw lock_busy(*pool, e, on ? "取编辑权" : "放开编辑权");
  }
  if (!on) {
    note_lock_released(*pool);
  } else if (kept) {
    const std::string holder = kept->owner.value_or("");
    // A holder whose process has ended on this computer left the lock
    // behind: it counts as stale once its heartbeat is older than 300 s.
    if (!cmd::owner_is_gone(holder)) throw Error("写权已被 " + holder + " 持有，无法加锁");
    const std::int64_t left = std::max<std::int64_t>(1, 301 - kept->age_secs);
    throw Error(fmt::format("写权登记在 {} 名下，但这个进程已经不在本机运行了（它没有正常退出，留下了这把锁）："
                            "锁已 {} 秒没心跳，满 300 秒算过期——约 {} 秒后再开始编辑，就会接管它",
                            holder, kept->age_secs, left));
  } else {
    note_lock_taken(pool);
  }
  std::uint64_t revision = 0;
  try {
    revision = store::bump_revision(*pool, lib::kEditorWriter);
  } catch (const std::exception&) {
    // The lock is written; the reply then carries revision 0.
  }
  json::Writer w;
  Record(w).boolean("ok", true).u64("revision", revision).end();
  return Reply::json_text(w.take());
}

Reply touch_editor_lock(Args& args) {
  auto pool = lib::project_library();
  try {
    return Reply::boolean(store::touch_editor_lock(*pool, cmd::editor_lock_owner()));
  } catch (const Error& e) {
    throw lock_busy(*pool, e, "编辑锁心跳");
  }
}

}  // namespace tavik::commands::handlers
