#include "editor/stage/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "common/error.hpp"

extern char** environ;

namespace tavik::stage_project {

namespace {

using namespace std::chrono_literals;

// Our environment with the child's own variables set or replaced, in our order.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) out.push_back(k + "=" + vars[k]);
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

// Pipe ends not yet handed over; closed on the way out.
struct Pipes {
  int fds[2][2] = {{-1, -1}, {-1, -1}};  // [standard output, standard error][read, write]
  ~Pipes() {
    for (auto& p : fds)
      for (int& fd : p)
        if (fd >= 0) ::close(fd);
  }
  int take(int& fd) { return std::exchange(fd, -1); }
};

}  // namespace

Child Child::spawn(const ChildSpec& spec, const Streams& streams) {
  if (spec.argv.empty()) throw Error("empty command");
  Actions fa;
  Pipes pipes;
  auto setup = [&](const Redirect& r, int target, int flags) -> int {
    switch (r.kind) {
      case Redirect::Kind::Inherit: return 0;
      case Redirect::Kind::Null: return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", flags, 0);
      case Redirect::Kind::Fd: return posix_spawn_file_actions_adddup2(&fa.fa, r.fd, target);
      case Redirect::Kind::Pipe: {
        if (target != STDOUT_FILENO && target != STDERR_FILENO) return EINVAL;
        int* p = pipes.fds[target == STDOUT_FILENO ? 0 : 1];
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        return posix_spawn_file_actions_adddup2(&fa.fa, p[1], target);
      }
    }
    return 0;
  };
  if (int rc = setup(streams.in, STDIN_FILENO, O_RDONLY)) throw Error(std::strerror(rc));
  if (int rc = setup(streams.out, STDOUT_FILENO, O_WRONLY)) throw Error(std::strerror(rc));
  if (int rc = setup(streams.err, STDERR_FILENO, O_WRONLY)) throw Error(std::strerror(rc));
  if (!spec.cwd.empty())
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd.c_str())) throw Error(std::strerror(rc));

  Attr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = spec.argv;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv_s[0].c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  if (rc != 0) throw Error(std::strerror(rc));
  Child c;
  c.pid_ = pid;
  c.out_fd_ = pipes.take(pipes.fds[0][0]);
  c.err_fd_ = pipes.take(pipes.fds[1][0]);
  return c;  // the write ends close with `pipes`
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      reaped_(o.reaped_),
      signalled_(o.signalled_),
      code_(o.code_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    reaped_ = o.reaped_;
    signalled_ = o.signalled_;
    code_ = o.code_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) kill_process_tree(*this);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = -1;
  err_fd_ = -1;
  pid_ = -1;
}

void Child::take_status(int how, int status) {
  signalled_ = how != CLD_EXITED;
  code_ = signalled_ ? 128 + status : status;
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
  take_status(si.si_code, si.si_status);
  return true;
}

namespace {

// The state letter, parent and group of the task whose stat file is `path`;
// false when it cannot be read (the task is gone).
bool read_stat(const std::string& path, char& state, long& pgrp) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[512];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // "pid (name) state ppid pgrp …": the name may hold anything, so read
  // from its last parenthesis.
  const char* tail = std::strrchr(buf, ')');
  long ppid = 0;
  return tail && std::sscanf(tail + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3;
}

// Whether a thread of process `pid` has not yet ended. A process's first
// thread shows as a zombie while the others are still ending, and those
// still hold the process's files and sockets until the last of them is done.
bool has_live_thread(const std::string& pid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + pid + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    char state = 0;
    long pgrp = 0;
    if (read_stat(it->path().string() + "/stat", state, pgrp) && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Whether a process of group `group` other than a zombie is still there.
bool group_has_live_members(pid_t group) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (!read_stat("/proc/" + name + "/stat", state, pgrp) || pgrp != group) continue;
    if ((state != 'Z' && state != 'X') || has_live_thread(name)) return true;
  }
  return false;
}

}  // namespace

int Child::reap() {
  if (pid_ <= 0 || reaped_) return code_.value_or(-1);
  // Whatever the child left behind in its group goes with it.
  ::kill(-pid_, SIGKILL);
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && !code_) take_status(si.si_code, si.si_status);
  reaped_ = true;
  // The rest of the group may still be on its way out when the child is
  // reaped, holding its files and sockets (a server's port) until it is gone.
  // Wait for that, for a bounded time.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (group_has_live_members(pid_) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return code_.value_or(-1);
}

int Child::wait() {
  if (pid_ <= 0 || reaped_) return code_.value_or(-1);
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) take_status(si.si_code, si.si_status);
  return reap();
}

void kill_process_tree(Child& child, std::chrono::milliseconds grace) {
  if (child.pid_ <= 0 || child.reaped_) return;
  // The child is not reaped, so its pid (the group id) cannot have been
  // given to another process: the signals reach only the tree we started.
  ::kill(-child.pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!child.exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  child.reap();
}

ChildResult run_child(const ChildSpec& spec, std::chrono::milliseconds limit) {
  Child child = Child::spawn(spec, Streams{Redirect::null(), Redirect::pipe(), Redirect::pipe()});
  ChildResult result;
  struct Output {
    int fd;
    std::string& text;
  };
  Output outputs[2] = {{child.out_fd(), result.out}, {child.err_fd(), result.err}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool exited = false;
  char buf[16384];
  while (outputs[0].fd >= 0 || outputs[1].fd >= 0 || !exited) {
    if (!exited) exited = child.exited();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    if (outputs[0].fd < 0 && outputs[1].fd < 0) {
      // Output closed, child still running: wait in small steps.
      std::this_thread::sleep_for(20ms);
      continue;
    }
    pollfd fds[2];
    Output* of[2];
    int n = 0;
    for (auto& o : outputs) {
      if (o.fd < 0) continue;
      of[n] = &o;
      fds[n++] = {o.fd, POLLIN, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int wait_ms = static_cast<int>(std::min<long long>(left, 100));
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        of[i]->text.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        of[i]->fd = -1;  // closed with the child
      }
    }
  }
  if (result.timed_out || !exited) kill_process_tree(child, 2s);
  else child.reap();  // also ends descendants the child left behind
  result.exit_code = child.signalled() ? -1 : child.exit_code().value_or(-1);
  return result;
}

}  // namespace tavik::stage_project
