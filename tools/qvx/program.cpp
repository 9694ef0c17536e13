// The qvx program around the command table: signals and standard output.
#include "tools/qvx/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

namespace tavik::qvx {

namespace {

// Whether this run has written its answer, for an interrupt that waits for
// it before the process ends.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool given = false;
};

Answer& answer() {
  static auto* a = new Answer;
  return *a;
}

// How long an interrupt waits for the answer of work it stopped.
constexpr std::chrono::seconds kAnswerWait{20};

}  // namespace

int run_program(const std::vector<std::string>& args) {
  // A closed output (`qvx … | head -1`) is a write error, not a signal that
  // ends the run before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and SIGTERM give back an edit lock this run holds and remove its
  // temporary files before the process ends. Work the interrupt stopped
  // (a publish failing with "发布被中断…", or one whose version it waited
  // for) still gives its answer: the process ends once it is written.
  cmd::set_before_interrupt_exit([] {
    if (!cmd::stopped_running_work() && !cmd::interrupt_came_too_late()) return;
    Answer& a = answer();
    std::unique_lock lk(a.mu);
    a.cv.wait_for(lk, kAnswerWait, [&] { return a.given; });
  });
  cmd::handle_interrupts();
  int status = 0;
  {
    // Work of this run that committed (a version recorded) before an
    // interrupt came is waited for up to this answer.
    cmd::AnswerHold hold;
    StderrFilter filter;
    status = run(args, std::cout, std::cerr);
    std::cout.flush();
    const bool written = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
      std::cerr << "写不出输出（标准输出已关闭？）：这次运行按失败结束\n";
      if (status == 0) status = 1;
    }
    // The answer is written: a signal from now on has nothing left to stop,
    // and the exit tells how the run ended.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  {
    Answer& a = answer();
    std::lock_guard lk(a.mu);
    a.given = true;
    a.cv.notify_all();
  }
  // A run stopped by Ctrl-C or SIGTERM: the interrupt ends the process once
  // its give-backs and clean-ups are done, not this thread's exit beside them.
  if (cmd::stop_asked()) {
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return status;
}

}  // namespace tavik::qvx
