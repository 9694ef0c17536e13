#pragma once
// Test helpers for work that an interrupt stops: a process id that no longer
// runs, and work run in a child process whose signal arrives at a chosen
// step of it.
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

#include "common/sys.hpp"
#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

namespace tavik::stop_test {

// A process id that no longer runs: a child that has ended and was reaped.
inline long dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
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

}  // namespace tavik::stop_test
