#pragma once
// Test helpers for work that an interrupt stops: a process id that no longer
// runs, and work run in a child process (a child role of the test program)
// whose signal arrives at a chosen step of it.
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
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

extern char** environ;

namespace tavik::stop_test {

// A process id that no longer runs: a program that has ended and was reaped.
inline long dead_pid() {
  const pid_t child = test_child::start_program({"true"}, test_child::child_environment());
  if (child > 0) test_child::wait(child);
  return child;
}

// What interrupted work answered, and how its process ended.
struct Interrupted {
  int status = -1;    // the child's wait status
  std::string said;   // what the work returned
};

using StepHook = std::function<void(std::string_view step)>;

// Runs the child role `role` (registered with test_child::Role; it calls
// interrupted_work) with `params` in a child process whose `sig` arrives
// when the work reaches `step`. After its clean-up the interrupt waits for
// the work to come back (the delay between clean-up and exit), and what the
// work returned is passed on. A child that never reaches `step` ends by
// itself with status 0.
inline Interrupted run_interrupted(int sig, const std::string& step, const std::string& role,
                                   test_child::Params params) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  params["stop_sig"] = std::to_string(sig);
  params["stop_step"] = step;
  params["stop_out"] = std::to_string(pipe_fds[1]);
  const pid_t child = test_child::start(role, params, {pipe_fds[1]});
  ::close(pipe_fds[1]);
  Interrupted out;
  out.said = test_child::read_all(pipe_fds[0]);
  if (child > 0) out.status = test_child::wait(child);
  return out;
}

// What the child's sides of run_interrupted below share: the signal, the
// step and the answer's way to the parent from `params`, the hook that
// raises the signal at the `stop_occurrence`-th (the first unless given)
// `step` and lets the work go on once the interrupt has asked running work
// to stop, and the answer written to the parent once the work has given it.
class StoppedChild {
public:
  explicit StoppedChild(const test_child::Params& params)
      : sig_(std::stoi(params.at("stop_sig"))),
        step_(params.at("stop_step")),
        left_(params.contains("stop_occurrence") ? std::stoi(params.at("stop_occurrence")) : 1),
        answer_fd_(test_child::fd(params, "stop_out")) {}

  StepHook hook() {
    return [this](std::string_view at) {
      if (at != step_ || fired_ || --left_ > 0) return;
      fired_ = true;
      ::raise(sig_);
      while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  bool fired() const { return fired_; }
  // The work's answer, for tell().
  void answered(const std::string& answer) {
    std::lock_guard lk(mu_);
    said_ = answer;
    cv_.notify_all();
  }
  // Writes the work's answer to the parent once it is given (at most 60 s).
  void tell() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return said_.has_value(); });
    const std::string text = said_.value_or("(no answer)");
    (void)!::write(answer_fd_, text.data(), text.size());
  }

private:
  const int sig_;
  const std::string step_;
  int left_;
  const int answer_fd_;
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> said_;
};

// The child's side of run_interrupted, in its role: runs `work` with the
// hook `set_step_hook` installs (StoppedChild::hook). `done` tells from the
// work's answer whether it was done (the process then ends with 0 when a
// signal came, else with 128 + the signal).
[[noreturn]] inline void interrupted_work(
    const test_child::Params& params, const std::function<void(StepHook)>& set_step_hook,
    const std::function<std::string()>& work,
    const std::function<bool(const std::string&)>& done = [](const std::string& a) { return a == "ok"; }) {
  StoppedChild child(params);
  // As a program whose main thread gives the answer: the work's own answer
  // decides how the process ends, never the moment the interrupt's thread
  // is scheduled.
  cmd::answer_from_main();
  cmd::handle_interrupts();
  cmd::set_before_interrupt_exit([&] { child.tell(); });
  set_step_hook(child.hook());
  std::string answer;
  {
    cmd::AnswerHold hold;
    answer = work();
  }
  child.answered(answer);
  // An interrupt that came while nothing had been done ends the process
  // without waiting for the answer; else it ends it as the answer says.
  if (cmd::answer_begins() && !cmd::answer_given(done(answer) ? 0 : 1) && !child.fired()) ::_exit(0);  // the step was not reached
  for (;;) ::pause();  // the interrupt ends the process
}

// The child's side of run_interrupted for the editor's commands, in its
// role: the process handles its signals as the editor program does (no
// main thread gives an answer: the interrupt waits for the answers of the
// work it stopped or found committed, then ends the process as that work
// went). Runs `work` with the hook `set_step_hook` installs
// (StoppedChild::hook). The work's answer reaches the parent before the
// process ends.
[[noreturn]] inline void editor_work(const test_child::Params& params, const std::function<void(StepHook)>& set_step_hook,
                                     const std::function<std::string()>& work) {
  StoppedChild child(params);
  // As a program started from a shell has it, whatever this one's is.
  ::signal(SIGHUP, SIG_DFL);
  cmd::handle_interrupts();
  cmd::set_before_interrupt_exit([&] { child.tell(); });
  set_step_hook(child.hook());
  child.answered(work());
  if (!child.fired()) {
    child.tell();
    ::_exit(0);  // the step was not reached
  }
  for (;;) ::pause();  // the interrupt ends the process
}

// A child process started by exec (never a bare fork): this test program
// itself, running only the disabled test `entry` ("Suite.DISABLED_Name"),
// with `env` added to its environment. Its descriptor 3 is the write end of
// a pipe whose lines the parent reads (read_line), and 4 and 5 are the files
// the entry hands as standard output and error to the work it runs
// (child_takes_output); what the test program prints itself goes to a file
// of its own. Or (Program) another program `argv` (argv[0] its path), whose
// standard output and error are those files.
class ExecChild {
public:
  ExecChild(const std::string& entry, const std::vector<std::pair<std::string, std::string>>& env,
            const std::filesystem::path& dir)
      : out_(dir / "child.out"), err_(dir / "child.err"), log_(dir / "child.log") {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    spawn({self, "--gtest_filter=" + entry, "--gtest_also_run_disabled_tests"}, env, false);
  }
  struct Program {};
  ExecChild(Program, const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& dir)
      : out_(dir / "child.out"), err_(dir / "child.err"), log_(dir / "child.log") {
    spawn(argv, env, true);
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
  // Starts `argv_in` (argv_in[0] its path) as described above.
  void spawn(const std::vector<std::string>& argv_in, const std::vector<std::pair<std::string, std::string>>& env,
             bool program) {
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    // The test program's shard of the suite is not the child's: it runs
    // its one entry whichever shard that falls in.
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("GTEST_TOTAL_SHARDS=") && !v.starts_with("GTEST_SHARD_INDEX=") &&
          !v.starts_with("GTEST_SHARD_STATUS_FILE="))
        envs.emplace_back(v);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (program) {
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      posix_spawn_file_actions_adddup2(&fa, lines[1], 3);
      posix_spawn_file_actions_addopen(&fa, 4, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&fa, 5, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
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
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(lines[1]);
    lines_ = lines[0];
  }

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
