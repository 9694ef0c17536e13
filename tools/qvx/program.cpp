// The qvx program around the command table: signals and standard output.
#include "tools/qvx/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::qvx {

namespace {

std::mutex g_step_hook_mu;
std::function<void(std::string_view)>& step_hook() {
  static auto* f = new std::function<void(std::string_view)>;
  return *f;
}

}  // namespace

void set_step_hook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lk(g_step_hook_mu);
  step_hook() = std::move(hook);
}

void reach_step(std::string_view step) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lk(g_step_hook_mu);
    f = step_hook();
  }
  if (f) f(step);
}

int run_program(const std::vector<std::string>& args) {
  // A closed output (`qvx … | head -1`) is a write error, not a signal that
  // ends the run before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and SIGTERM give back an edit lock this run holds and remove its
  // temporary files before the process ends. The run's own answer decides
  // how it ends: work the interrupt stopped fails with its "…被中断…"
  // message (128 + the signal), work that was done before the stop could
  // reach it gives its answer and a line saying so (0).
  cmd::answer_from_main();
  cmd::handle_interrupts();
  int status = 0;
  {
    // Work of this run that committed (a version recorded) before an
    // interrupt came is waited for up to this answer.
    cmd::AnswerHold hold;
    StderrFilter filter;
    status = run(args, std::cout, std::cerr);
    reach_step("answer");
    // An interrupt that came while nothing had been done ends the process
    // without an answer.
    if (!cmd::answer_begins())
      for (;;) ::pause();
    std::cout.flush();
    const bool written = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
      std::cerr << "写不出输出（标准输出已关闭？）：这次运行按失败结束\n";
      if (status == 0) status = 1;
    }
    // The answer is written: a signal from now on has nothing left to stop.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  // A run that saw Ctrl-C or SIGTERM: the interrupt ends the process with
  // this status once its give-backs and clean-ups are done, not this
  // thread's exit beside them.
  if (cmd::answer_given(status))
    for (;;) ::pause();
  return status;
}

}  // namespace tavik::qvx
