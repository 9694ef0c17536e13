// The edit lock of one command run, and giving it back when the process is
// stopped by SIGINT or SIGTERM.
#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::cmd {

namespace {

std::mutex g_releases_mu;
std::map<std::uint64_t, std::function<void()>>& releases() {
  static std::map<std::uint64_t, std::function<void()>> m;
  return m;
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
      // Running work stops first; only then is anything cleaned up.
      stop_all_work();
      run_interrupt_releases();
      // The answers of the stopped work reach their callers.
      wait_for_answers();
      before_interrupt_exit();
      ::_exit(128 + sig);
    }).detach();
    // A handler, not a blocked mask: programs this process starts get the
    // default actions back when they are executed.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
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

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

EditLock::EditLock(store::Pool& db, std::string owner, bool force, std::string_view action, bool offer_force,
                   bool write)
    : db_(db), owner_(std::move(owner)) {
  const std::string tag = "[" + std::string(action) + "] ";
  store::LockState state = store::lock_state(db_);
  std::optional<std::string> live = store::live_lock_owner(state);
  if (live && *live != owner_ && owner_is_gone(*live)) {
    log::err(tag + "忽略残留锁（" + *live + " 的进程已不在本机运行，按残留处理）");
    try {
      if (write) store::set_editor_lock(db_, *live, false);
    } catch (const std::exception&) {
    }
    live.reset();
  } else if (!live && state.owner && state.stale) {
    log::err(tag + "忽略过期锁（" + *state.owner + " 已 " + std::to_string(state.age_secs) +
             " 秒没心跳，按残留处理）");
  }
  if (live && *live == owner_) {
    try {
      if (write) store::touch_editor_lock(db_, owner_);
    } catch (const std::exception&) {
    }
    return;
  }
  if (live && force) {
    // A run that only reads takes nothing over.
    if (!write) return;
    log::err(tag + "⚠ 强制接管写权（原持有：" + *live + "）——编辑器里未保存的改动会被覆盖");
    taken_over_ = *live;
    try {
      store::set_editor_lock(db_, *live, false);
    } catch (const std::exception&) {
    }
  } else if (live && live->rfind("cli:", 0) == 0) {
    // Another command-line run (a publish, a compile) is writing: taking the
    // lock from it would break its work, so no --force is offered.
    throw Error("另一个命令行运行正在写这个工程（" + *live + "）——这次" + std::string(action) +
                "没有执行。\n请等它结束后再试");
  } else if (live && live->rfind("publish", 0) == 0) {
    // An editor's publish is writing its version: the same answer.
    throw Error("另一个发布正在写这个工程（" + *live + "）——这次" + std::string(action) +
                "没有执行。\n请等它结束后再试");
  } else if (live) {
    std::string msg = "编辑器有未保存的改动，正在被它占着（" + *live + "）——这次" + std::string(action) +
                      "没有执行。\n请先在编辑器里点「保存」（或关掉编辑器）";
    if (offer_force) msg += "；确认要覆盖人的未保存内容，再加 --force";
    throw Error(msg);
  }
  if (!write) return;
  store::set_editor_lock(db_, owner_, true);
  took_ = true;
  guard_ = add_release([this] { give_back(); });
}

void EditLock::release() {
  if (guard_) {
    // Waits while a signal's give-backs run on another thread, so this lock
    // is not destroyed under them; on that thread the mutex is already held.
    if (!t_running_releases) drop_release(guard_);
    guard_ = 0;
  }
  give_back();
}

void EditLock::give_back() {
  if (!took_) return;
  took_ = false;
  try {
    auto current = store::editor_lock(db_);
    if (current && *current == owner_) store::set_editor_lock(db_, owner_, false);
  } catch (const std::exception&) {
  }
}

EditLock::~EditLock() { release(); }

}  // namespace tavik::cmd
