// The edit lock of one command run, and giving it back when the process is
// stopped by SIGINT, SIGTERM or SIGHUP.
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/dir.hpp"
#include "common/project_lock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "common/sys.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::cmd {

namespace {

std::mutex g_releases_mu;
// Never destroyed: an interrupt's thread may run the give-backs while the
// process ends.
std::map<std::uint64_t, std::function<void()>>& releases() {
  static auto* m = new std::map<std::uint64_t, std::function<void()>>;
  return *m;
}
std::uint64_t g_next_guard = 1;
// Set on the thread that runs the give-backs, which holds the mutex.
thread_local bool t_running_releases = false;

std::uint64_t add_release(std::function<void()> f) {
  std::lock_guard lk(g_releases_mu);
  const std::uint64_t id = g_next_guard++;
  releases().emplace(id, std::move(f));
  return id;
}

void drop_release(std::uint64_t id) {
  std::lock_guard lk(g_releases_mu);
  releases().erase(id);
}

}  // namespace

void run_interrupt_releases() {
  std::lock_guard lk(g_releases_mu);
  t_running_releases = true;
  for (auto& [id, f] : releases()) {
    try {
      f();
    } catch (...) {
    }
  }
  // What ran is kept, not destroyed: the process ends next, and what a
  // give-back holds (a project's database pool) is not torn down under the
  // work that may still use it.
  static auto* ran = new std::vector<std::function<void()>>;
  for (auto& [id, f] : releases()) ran->push_back(std::move(f));
  releases().clear();
  t_running_releases = false;
}

std::uint64_t on_interrupt(std::function<void()> f) { return add_release(std::move(f)); }

void drop_on_interrupt(std::uint64_t id) {
  // On the signal's own thread the mutex is already held and the work runs.
  if (id && !t_running_releases) drop_release(id);
}

namespace {

// The write end the signal handler tells the waiting thread through.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  // Recorded here, so the run sees it at once, whenever the interrupt's
  // thread is scheduled.
  record_interrupt_signal(sig);
  const auto b = static_cast<unsigned char>(sig);
  (void)!::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void handle_interrupts() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char sig = 0;
      for (;;) {
        const ssize_t n = ::read(g_stop_pipe[0], &sig, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      // Stops running work, gives back what is held, and ends the process
      // as the work ended (engine/app/cmd/stop.hpp).
      end_interrupted_process(sig);
    }).detach();
    // A handler, not a blocked mask: programs this process starts get the
    // default actions back when they are executed.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal ends the run as SIGTERM does, with its clean-up; a
    // process started to outlive its terminal (SIGHUP ignored, as nohup
    // starts it) keeps ignoring it.
    struct sigaction hup {};
    if (::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
  });
}

bool owner_is_gone(std::string_view owner) {
  const auto first = owner.find(':');
  const auto last = owner.rfind(':');
  if (first == std::string_view::npos || last == first) return false;
  const std::string_view computer = owner.substr(first + 1, last - first - 1);
  const std::string_view pid_text = owner.substr(last + 1);
  if (computer != lib::computer_name()) return false;
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return false;
  return process_gone(pid);
}

std::optional<long> owner_pid_here(std::string_view owner) {
  const auto first = owner.find(':');
  const auto last = owner.rfind(':');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  if (owner.substr(first + 1, last - first - 1) != lib::computer_name()) return std::nullopt;
  const std::string_view pid_text = owner.substr(last + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string lock_holder_name(std::string_view owner) {
  if (owner == "editor" || owner.rfind("editor:", 0) == 0) return "编辑器";
  if (owner.rfind("publish", 0) == 0) return "编辑器的发布";
  if (owner.rfind("cli:", 0) == 0) return "另一个命令行运行";
  return "另一个程序";
}

std::string take_over_note(const std::string& owner) {
  const std::string holder = lock_holder_name(owner);
  if (holder == "编辑器")
    return "已从编辑器接管编辑权（原持有：" + owner + "）——编辑器会转为只看不改，点「接管编辑」可拿回";
  return "已从" + holder + "接管编辑权（原持有：" + owner + "）——它还在写的话，等它结束后再检查一遍工程";
}

namespace {

// What a forced take-over may overwrite, for its warning line.
std::string overwritten_by_force(const std::string& owner) {
  const std::string holder = lock_holder_name(owner);
  if (holder == "编辑器") return "编辑器里未保存的改动会被覆盖";
  return holder + "还在写的话，它的写入会和这次交错";
}

// Who holds a project's turn while the edit lock is `live`'s.
enum class TurnHolder {
  none,     // nobody (or this run itself)
  owner,    // the process of the lock's owner
  other,    // another process
  unknown,  // someone the system does not name
};

// Why a run does not take the lock `live` holds: the refusal of `action`.
// `turn`: who holds the project's turn (to compile, save or publish) now;
// `turn_pid` the process named there.
Error refusal(const std::string& live, std::string_view action, bool offer_force, TurnHolder turn = TurnHolder::none,
              std::optional<long> turn_pid = std::nullopt) {
  if (live.rfind("cli:", 0) == 0) {
    // Another command-line run (a publish, a compile) is writing: taking the
    // lock from it would break its work, so no --force is offered.
    return Error("另一个命令行运行正在写这个工程（" + live + "）——这次" + std::string(action) +
                 "没有执行。\n请等它结束后再试");
  }
  if (live.rfind("publish-delete", 0) == 0) {
    // An editor's deletion of a published version: the same answer.
    return Error("另一个版本删除正在写这个工程（" + live + "）——这次" + std::string(action) +
                 "没有执行。\n请等它结束后再试");
  }
  if (live.rfind("publish", 0) == 0) {
    // An editor's publish is writing its version: the same answer.
    return Error("另一个发布正在写这个工程（" + live + "）——这次" + std::string(action) +
                 "没有执行。\n请等它结束后再试");
  }
  if (turn == TurnHolder::owner) {
    // The editor holds the turn: it is writing the project now (a save,
    // which compiles the masters and writes them back, or its compile or
    // publish), whatever it has left unsaved.
    return Error("编辑器正在写这个工程（保存、编译或发布；" + live + "）——这次" + std::string(action) +
                 "没有执行。\n请等它写完再试");
  }
  std::string msg = "编辑器有未保存的改动，正在被它占着（" + live + "）";
  if (turn == TurnHolder::other)
    msg += "，这个工程这时又正被另一个程序（进程 " + std::to_string(turn_pid.value_or(0)) + "）写着";
  else if (turn == TurnHolder::unknown)
    msg += "，这个工程这时又正被写着";
  msg += "——这次" + std::string(action) + "没有执行。\n请先在编辑器里点「保存」（或关掉编辑器）";
  if (turn != TurnHolder::none) msg += "，等正在写的写完再试";
  if (offer_force) msg += "；确认要覆盖人的未保存内容，再加 --force";
  return Error(msg);
}

// Who holds the turn: `pid` as the system names the holder of the
// project's turn (nothing: free or not named), `busy` whether it is known
// to be held.
TurnHolder turn_holder_of(const std::string& live, std::optional<long> pid, bool busy) {
  if (!pid) return busy ? TurnHolder::unknown : TurnHolder::none;
  return pid == owner_pid_here(live) ? TurnHolder::owner : TurnHolder::other;
}

}  // namespace

std::optional<std::string> refuse_if_locked(store::Pool& db, const std::string& owner, bool force,
                                            std::string_view action, bool offer_force) {
  std::optional<std::string> live;
  try {
    live = store::live_lock_owner(store::lock_state(db));
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable now: the run settles it in its turn
  }
  if (!live || *live == owner || owner_is_gone(*live)) return std::nullopt;
  if (!force) {
    const std::optional<long> pid = fsx::project_lock_holder(db.path().parent_path(), ".vrk");
    throw refusal(*live, action, offer_force, turn_holder_of(*live, pid, true), pid);
  }
  return live;
}

void refuse_reader_if_locked(const std::filesystem::path& db_path, const std::string& owner, bool force,
                             std::string_view action) {
  if (force) return;
  const auto state = store::lock_state_while_open(db_path);
  if (!state) return;
  const auto& live = store::live_lock_owner(*state);
  if (!live || *live == owner || owner_is_gone(*live)) return;
  throw refusal(*live, action, true);
}

std::string turn_holder_text(const std::optional<std::string>& live, std::optional<long> turn_pid) {
  const bool by_owner = live && turn_pid && turn_pid == owner_pid_here(*live);
  if (live && (by_owner || !turn_pid) && lock_holder_name(*live) != "编辑器")
    return lock_holder_name(*live) + "（" + *live + "）正在写这个工程";
  if (live && by_owner) return "编辑器（" + *live + "）正在写这个工程（保存、编译或发布）";
  std::string text = turn_pid ? "另一个程序（进程 " + std::to_string(*turn_pid) + "）正在写这个工程"
                              : std::string(live ? "有程序正在写这个工程" : "另一个程序正在写这个工程");
  if (live) text += "（编辑锁在" + lock_holder_name(*live) + "（" + *live + "）手里）";
  return text;
}

namespace {

enum class GiveBack { done, busy, failed };

// Gives `owner`'s lock in the database `name` of the folder held open back,
// only while it holds it there (from the take `token` came from, when
// given), through a connection of its own (no schema applied), when a
// regular file stands there. The file and its side files are reached from
// that folder, never through a link.
GiveBack give_back_in(const fsx::Dir& folder, const std::string& name, const std::string& owner,
                      const std::optional<std::string>& token = std::nullopt) {
  try {
    if (fsx::kind_at(folder, name) != fsx::Kind::file) return GiveBack::failed;
    store::HeldFolderFiles held(folder.fd(), name, folder.path());
    auto pool = store::Pool::create(folder.path() / name);
    store::release_editor_lock(*pool, owner, token);
    return GiveBack::done;
  } catch (const Error& e) {
    return e.kind() == ErrorKind::database_busy ? GiveBack::busy : GiveBack::failed;
  } catch (const std::exception&) {
    return GiveBack::failed;
  }
}

// How long a lock left behind is tried again: once it is this old it is
// stale anyway, and any run takes it.
constexpr int kGiveBackTries = 300;

// The threads that give locks back once their database is free, until the
// program ends them (end_give_backs). Never destroyed: a thread left by a
// program that did not end them may still look at it.
struct GiveBacks {
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Running> threads;
  StepHook before_try;
};

GiveBacks& give_backs() {
  static auto* g = new GiveBacks;
  return *g;
}

}  // namespace

bool give_back_lock_in(const fsx::Dir& folder, const std::string& name, const std::string& owner) {
  return give_back_in(folder, name, owner) == GiveBack::done;
}

void give_back_when_free(const std::filesystem::path& db_path, const std::string& owner, const std::string& token,
                         std::string_view action) {
  log::err("[" + std::string(action) + "] ⚠ 编辑锁没能放开（工程库「" + project::path_text(db_path) +
           "」正被另一个程序占着）：它还登记在 " + owner +
           " 名下，工程库空出来后就放开；这个进程先结束的话，本机之后的编译、发布和导入会把它当作残留忽略，"
           "编辑器和别的电脑上的运行要等它 300 秒没心跳后才接管");
  // The project folder held from now on: a link swapped in for it later
  // leads no give-back elsewhere.
  std::shared_ptr<const fsx::Dir> folder;
  try {
    folder = std::make_shared<const fsx::Dir>(fsx::open_root(db_path.parent_path()));
  } catch (const std::exception&) {
    return;  // not reached again: the lock goes stale as the note says
  }
  const std::string name = db_path.filename().string();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Only the lock this run took is given back: one the same owner (the
  // editor, whose own lock has its name) took again meanwhile is its own.
  // A stop meanwhile tries once more before the process ends.
  const std::uint64_t guard = add_release([folder, name, owner, token, done] {
    if (!done->load()) give_back_in(*folder, name, owner, token);
  });
  GiveBacks& g = give_backs();
  std::lock_guard lk(g.mu);
  // Threads that have ended are let go.
  std::erase_if(g.threads, [](GiveBacks::Running& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  try {
    std::thread t([folder, name, owner, token, done, guard, &g] {
      for (int i = 0; i < kGiveBackTries; ++i) {
        {
          std::unique_lock wait(g.mu);
          if (g.cv.wait_for(wait, std::chrono::seconds(1), [&] { return g.ending; })) break;
        }
        if (stop_asked()) break;
        g.before_try.reach("give-back");
        if (give_back_in(*folder, name, owner, token) != GiveBack::busy) break;
      }
      drop_on_interrupt(guard);
      done->store(true);
    });
    g.threads.push_back({std::move(t), done});
  } catch (const std::exception&) {
    // No thread: the lock goes stale as the note says.
    drop_on_interrupt(guard);
  }
}

void end_give_backs() {
  GiveBacks& g = give_backs();
  std::vector<GiveBacks::Running> ending;
  {
    std::lock_guard lk(g.mu);
    g.ending = true;
    ending.swap(g.threads);
  }
  g.cv.notify_all();
  for (auto& r : ending) r.thread.join();
  std::lock_guard lk(g.mu);
  g.ending = false;
}

void set_give_back_hook(std::function<void(std::string_view step)> hook) { give_backs().before_try.set(std::move(hook)); }

Error held_by_another_program(const std::filesystem::path& db_path, std::string_view action,
                              std::string_view unchanged) {
  return Error(ErrorKind::database_busy,
               std::string(action) + "没有执行：工程库「" + project::path_text(db_path) +
                   "」正被另一个程序占着，等了 5 秒它还没放开：" + std::string(unchanged) + "；等它结束后再试");
}

EditLock::EditLock(store::Pool& db, std::string owner, bool force, std::string_view action, bool offer_force,
                   bool write)
    : db_(db), owner_(std::move(owner)) {
  const std::string tag = "[" + std::string(action) + "] ";
  // The lock is read, then taken in one write transaction that replaces only
  // the holder this run decided about: a run that took it meanwhile is not
  // wiped, and this run decides again with that run in view.
  try {
    for (int attempt = 0;; ++attempt) {
      const store::LockState state = store::lock_state(db_);
      std::optional<std::string> live = store::live_lock_owner(state);
      if (live && *live == owner_) {
        try {
          if (write) store::touch_editor_lock(db_, owner_);
        } catch (const std::exception&) {
        }
        return;
      }
      std::string note;
      std::optional<std::string> replacing;
      bool forced = false;
      if (live && owner_is_gone(*live)) {
        note = tag + "忽略残留锁（" + *live + " 的进程已不在本机运行，按残留处理）";
        replacing = live;
      } else if (live && force) {
        replacing = live;
        forced = true;
      } else if (live) {
        // The editor at work on the project now (it holds the project's
        // turn) is named as such, not as having unsaved changes.
        std::optional<long> pid;
        if (lock_holder_name(*live) == "编辑器") pid = fsx::project_lock_holder(db_.path().parent_path(), ".vrk");
        throw refusal(*live, action, offer_force,
                      pid && pid == owner_pid_here(*live) ? TurnHolder::owner : TurnHolder::none);
      } else if (state.owner && state.stale) {
        note = tag + "忽略过期锁（" + *state.owner + " 已 " + std::to_string(state.age_secs) + " 秒没心跳，按残留处理）";
      }
      if (!write) {
        // A run that only reads takes, clears and takes over nothing.
        if (!forced && !note.empty()) log::err(note);
        return;
      }
      // Taken and registered for an interrupt's give-back as one step: the
      // give-backs wait for it, and once they have run (a stop was asked) no
      // lock is taken that nothing would give back.
      std::unique_lock releases_lk(g_releases_mu);
      if (stop_asked())
        throw Error(std::string(action) + "被中断：收到停止信号，这次" + std::string(action) + "没有执行");
      const std::optional<store::LockState> kept = store::take_editor_lock(db_, owner_, replacing, &token_);
      if (!kept) {
        took_ = true;
        action_ = std::string(action);
        const std::uint64_t id = g_next_guard++;
        releases().emplace(id, [this] { give_back(); });
        guard_ = id;
        releases_lk.unlock();
        if (forced) {
          log::err(tag + "⚠ 强制接管写权（原持有：" + *replacing + "）——" + overwritten_by_force(*replacing));
          taken_over_ = replacing;
        } else if (!note.empty()) {
          log::err(note);
        }
        return;
      }
      releases_lk.unlock();
      // Another run took the lock between the reading and the take.
      if (attempt >= 2) throw refusal(kept->owner.value_or(""), action, offer_force);
    }
  } catch (const Error& e) {
    // Another program kept the database locked past the busy time-out: the
    // lock was neither read to the end nor taken.
    if (e.kind() == ErrorKind::database_busy) throw held_by_another_program(db_.path(), action);
    throw;
  }
}

void EditLock::release() {
  if (guard_) {
    // Waits while a signal's give-backs run on another thread, so this lock
    // is not destroyed under them; on that thread the mutex is already held.
    if (!t_running_releases) drop_release(guard_);
    guard_ = 0;
  }
  if (give_back() || !took_ || t_running_releases) return;
  // Another program keeps the database past the busy time-out: the lock is
  // given back once it is free, and said to stay until then.
  took_ = false;
  give_back_when_free(db_.path(), owner_, token_, action_);
}

bool EditLock::give_back() {
  if (!took_) return true;
  try {
    // Only while this run still holds it, from its own take (one write
    // transaction): a lock its owner took again meanwhile (the editor's own,
    // under the same name) stays.
    store::release_editor_lock(db_, owner_, token_);
    took_ = false;
    return true;
  } catch (const Error& e) {
    // Still held. An interrupt's give-back that met the run's own write
    // still open (the work stopping, its changes being rolled back) leaves
    // it to the run, which gives it back once that write has ended; the run
    // that met another program's, to give_back_when_free.
    if (e.kind() != ErrorKind::database_busy) took_ = false;
  } catch (const std::exception&) {
    took_ = false;
  }
  return false;
}

EditLock::~EditLock() { release(); }

}  // namespace tavik::cmd
