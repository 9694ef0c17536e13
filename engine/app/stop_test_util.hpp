#pragma once
// Test helpers for work that an interrupt stops: a process id that no longer
// runs, and work run in a child process whose signal arrives at a chosen
// step of it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/sys.hpp"
#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

extern char** environ;

namespace tavik::stop_test {

// A process id that no longer runs: a child (started by exec) that has
// ended and was reaped.
inline long dead_pid() {
  pid_t child = -1;
  char name[] = "true";
  char* argv[] = {name, nullptr};
  if (::posix_spawnp(&child, name, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// What interrupted work answered, and how its process ended.
struct Interrupted {
  int status = 0;     // the child's wait status
  std::string said;   // what `work` returned
};

using StepHook = std::function<void(std::string_view step)>;

// Runs `work` in a child process whose `sig` arrives when the work reaches
// `step`: `set_step_hook` installs the hook, which raises the signal and
// lets the work go on once the interrupt has asked running work to stop.
// After its clean-up the interrupt waits for the work to come back (the
// delay between clean-up and exit), and what the work returned is passed
// on. A child that never reaches `step` ends by itself with status 0.
inline Interrupted run_interrupted(int sig, const std::string& step,
                                   const std::function<void(StepHook)>& set_step_hook,
                                   const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = sys::fork_when_idle();
  if (child == 0) {
    ::close(pipe_fds[0]);
    cmd::handle_interrupts();
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> said;
    cmd::set_before_interrupt_exit([&] {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return said.has_value(); });
      const std::string text = said.value_or("(no answer)");
      (void)!::write(pipe_fds[1], text.data(), text.size());
    });
    bool fired = false;
    set_step_hook([&](std::string_view at) {
      if (at != step || fired) return;
      fired = true;
      ::raise(sig);
      while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const std::string answer = work();
    {
      std::lock_guard lk(mu);
      said = answer;
      cv.notify_all();
    }
    if (!fired) ::_exit(0);  // the step was not reached
    for (;;) ::pause();      // the interrupt ends the process
  }
  ::close(pipe_fds[1]);
  Interrupted out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::waitpid(child, &out.status, 0);
  return out;
}

// A child process started by exec (never a bare fork): this test program
// itself, running only the disabled test `entry` ("Suite.DISABLED_Name"),
// with `env` added to its environment. Its descriptor 3 is the write end of
// a pipe whose lines the parent reads (read_line), and 4 and 5 are the files
// the entry hands as standard output and error to the work it runs
// (child_takes_output); what the test program prints itself goes to a file
// of its own.
class ExecChild {
public:
  ExecChild(const std::string& entry, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& dir)
      : out_(dir / "child.out"), err_(dir / "child.err"), log_(dir / "child.log") {
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + entry, disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, lines[1], 3);
    posix_spawn_file_actions_addopen(&fa, 4, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 5, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // The child's signals as a program started from a shell has them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, self.c_str(), &fa, &at, argv, cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(lines[1]);
    lines_ = lines[0];
  }
  ~ExecChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (lines_ >= 0) ::close(lines_);
  }
  ExecChild(const ExecChild&) = delete;
  ExecChild& operator=(const ExecChild&) = delete;

  pid_t pid() const { return pid_; }
  // The next line the child wrote to its descriptor 3, without its line
  // break; empty once the child has closed it (ended).
  std::string read_line() {
    std::string line;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(lines_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') return line;
      line.push_back(c);
    }
  }
  // The child's wait status once it has ended.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // What the test program itself printed (for a failure's message).
  std::string log() const { return slurp(log_); }

private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path out_, err_, log_;
  pid_t pid_ = -1;
  int lines_ = -1;
  bool reaped_ = false;
};

// In a child's entry: the work's standard output and error become the
// files its parent reads (descriptors 4 and 5).
inline void child_takes_output() {
  ::dup2(4, STDOUT_FILENO);
  ::dup2(5, STDERR_FILENO);
  ::close(4);
  ::close(5);
}

// In a child's entry: one line to the parent (descriptor 3).
inline void tell_parent(std::string_view line) {
  std::string l(line);
  l.push_back('\n');
  (void)!::write(3, l.data(), l.size());
}

// In a child's entry: waits until a signal's handler has run (at most a
// minute).
inline void hold_until_signal() {
  for (int i = 0; i < 60000 && cmd::interrupt_signal() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tavik::stop_test
