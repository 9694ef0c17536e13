#pragma once
// Test helpers for work that an interrupt stops: a process id that no longer
// runs, and work run in a child process (a child role of the test program)
// whose signal arrives at a chosen step of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/child_process_test_util.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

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

// The child's side of run_interrupted, in its role: runs `work` with the
// hook `set_step_hook` installs, which raises the signal at the step and
// lets the work go on once the interrupt has asked running work to stop.
[[noreturn]] inline void interrupted_work(const test_child::Params& params,
                                          const std::function<void(StepHook)>& set_step_hook,
                                          const std::function<std::string()>& work) {
  const int sig = std::stoi(params.at("stop_sig"));
  const std::string step = params.at("stop_step");
  const int answer_fd = test_child::fd(params, "stop_out");
  cmd::handle_interrupts();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> said;
  cmd::set_before_interrupt_exit([&] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return said.has_value(); });
    const std::string text = said.value_or("(no answer)");
    (void)!::write(answer_fd, text.data(), text.size());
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

}  // namespace tavik::stop_test
