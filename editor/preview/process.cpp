#include "editor/preview/process.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace tavik::stage_project {
namespace {

using namespace std::chrono_literals;

int code_of(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) return si.si_status;
  return 128 + si.si_status;
}

// Builds the child's environment: ours with the given names replaced.
std::vector<std::string> child_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set)
      if (k == name) replaced = true;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

std::mutex g_slot_mu;
std::optional<pid_t> g_slot;

}  // namespace

Child Child::spawn(const ChildSpec& spec, const Streams& streams) {
  if (spec.argv.empty()) throw Error("empty command");
  Actions fa;
  int pipe_fds[2] = {-1, -1};
  auto fail = [&](int rc) -> Error {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return Error(std::strerror(rc));
  };
  auto setup = [&](const Redirect& r, int target, int flags) -> int {
    switch (r.kind) {
      case Redirect::Kind::Inherit: return 0;
      case Redirect::Kind::Null: return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", flags, 0);
      case Redirect::Kind::Fd: return posix_spawn_file_actions_adddup2(&fa.fa, r.fd, target);
      case Redirect::Kind::Pipe:
        if (target != STDOUT_FILENO) return EINVAL;
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
        return posix_spawn_file_actions_adddup2(&fa.fa, pipe_fds[1], target);
    }
    return 0;
  };
  if (int rc = setup(streams.in, STDIN_FILENO, O_RDONLY)) throw fail(rc);
  if (int rc = setup(streams.out, STDOUT_FILENO, O_WRONLY)) throw fail(rc);
  if (int rc = setup(streams.err, STDERR_FILENO, O_WRONLY)) throw fail(rc);
  if (!spec.cwd.empty())
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd.c_str())) throw fail(rc);

  Attr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &defaults);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_env(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv_s[0].c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  if (rc != 0) throw fail(rc);
  Child c;
  c.pid_ = pid;
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  c.out_fd_ = pipe_fds[0];
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_fd_(std::exchange(o.out_fd_, -1)), reaped_(o.reaped_), code_(o.code_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) kill_process_tree(*this);
    if (out_fd_ >= 0) ::close(out_fd_);
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    reaped_ = o.reaped_;
    code_ = o.code_;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_process_tree(*this);
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  pid_ = -1;
}

bool Child::exited() {
  if (pid_ <= 0 || reaped_ || code_) return true;
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return true;  // not our child any more
  if (si.si_pid == 0) return false;
  code_ = code_of(si);
  return true;
}

int Child::reap() {
  if (pid_ <= 0 || reaped_) return code_.value_or(-1);
  // Whatever the child left behind in its group goes with it.
  ::kill(-pid_, SIGKILL);
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && !code_) code_ = code_of(si);
  reaped_ = true;
  return code_.value_or(-1);
}

int Child::wait() {
  if (pid_ <= 0 || reaped_) return code_.value_or(-1);
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) code_ = code_of(si);
  return reap();
}

void kill_process_tree(Child& child) {
  if (child.pid_ <= 0 || child.reaped_) return;
  // The child is not reaped, so its pid (the group id) cannot have been
  // given to another process: the signals reach only the tree we started.
  ::kill(-child.pid_, SIGTERM);
  for (int i = 0; i < 50 && !child.exited(); ++i) std::this_thread::sleep_for(20ms);
  child.reap();
}

void install_slot_set(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  g_slot = pid;
}

bool install_slot_clear(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  if (g_slot != pid) return false;
  g_slot.reset();
  return true;
}

bool install_slot_holds(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  return g_slot == pid;
}

nlohmann::json install_cancel() {
  std::lock_guard lk(g_slot_mu);
  if (!g_slot) return {{"cancelled", false}};
  // The installation reaps its child only after taking it out of the slot,
  // so while the slot holds the id the group is still the one we started.
  ::kill(-*g_slot, SIGTERM);
  g_slot.reset();
  return {{"cancelled", true}};
}

}  // namespace tavik::stage_project
