// The qvx program around the command table: signals and standard output.
#include "tools/qvx/cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <iostream>
#include <mutex>

#include "common/step_hook.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::qvx {

namespace {

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

// The last lines of this run (say_when_stopped, say_when_too_late).
struct LastLines {
  std::mutex mu;
  std::string stopped, too_late;
  bool too_late_said = false;
};

LastLines& last_lines() {
  static auto* l = new LastLines;  // never destroyed: an interrupt may read it while the process ends
  return *l;
}

// Where standard error went before the filter: the interrupt's last line is
// written there.
int g_terminal_err = -1;

// What an interrupt that ends the process without the run's answer says.
void say_stopped() {
  std::string line;
  {
    LastLines& l = last_lines();
    std::lock_guard lk(l.mu);
    line = l.stopped;
  }
  if (line.empty()) return;
  // What the filter still holds comes first.
  StderrFilter::finish_active();
  // Nothing the run's work still writes to standard error (a note of a step
  // it was at) comes after this line: the process ends next.
  if (g_terminal_err >= 0)
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  line += "\n";
  const int fd = g_terminal_err >= 0 ? g_terminal_err : 2;
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The stop signals, and which of them the process was started with
// blocked (hold_stop_signals): those stay blocked.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool g_held = false;
bool g_blocked_at_start[3] = {false, false, false};

// The kernel's signal mask call itself, on the kernel's own mask (a bit for
// each signal): it runs before the C and C++ libraries are set up, and no
// library stands between it and the kernel.
using KernelMask = std::uint64_t;
constexpr KernelMask bit_of(int sig) { return KernelMask{1} << (sig - 1); }
int mask_signals(int how, const KernelMask* set, KernelMask* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelMask)));
}

}  // namespace

void hold_stop_signals() {
  KernelMask set = 0, old = 0;
  for (const int sig : kStopSignals) set |= bit_of(sig);
  if (mask_signals(SIG_BLOCK, &set, &old) != 0) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) g_blocked_at_start[i] = (old & bit_of(kStopSignals[i])) != 0;
  g_held = true;
}

void say_when_stopped(std::string line) {
  LastLines& l = last_lines();
  std::lock_guard lk(l.mu);
  l.stopped = std::move(line);
}

void say_when_too_late(std::string line) {
  LastLines& l = last_lines();
  std::lock_guard lk(l.mu);
  l.too_late = std::move(line);
  l.too_late_said = false;
}

void say_too_late_once(std::ostream& out) {
  if (!cmd::stop_asked()) return;
  LastLines& l = last_lines();
  std::lock_guard lk(l.mu);
  if (l.too_late.empty() || l.too_late_said) return;
  l.too_late_said = true;
  out << l.too_late << "\n";
}

void set_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

void reach_step(std::string_view step) { step_hook().reach(step); }

int run_program(const std::vector<std::string>& args) {
  // Ctrl-C, SIGTERM and a closed terminal give back an edit lock this run
  // holds and remove its temporary files before the process ends. The run's
  // own answer decides how it ends: work the interrupt stopped fails with
  // its "…被中断…" message (128 + the signal), work that was done before the
  // stop could reach it gives its answer and a line saying so (0); a run
  // ended without its answer says that it was stopped. Handled first thing:
  // a signal that came while the program started (held until now, see
  // hold_stop_signals) ends it so too, with the line of a run that has not
  // begun its work.
  say_when_stopped(std::string(kStoppedBeforeWork));
  g_terminal_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  cmd::answer_from_main(say_stopped);
  cmd::handle_interrupts();
  if (g_held) {
    // Those the process was started with blocked stay so; the others come
    // through now, one that came meanwhile at once.
    KernelMask set = 0;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      if (!g_blocked_at_start[i]) set |= bit_of(kStopSignals[i]);
    g_held = false;
    mask_signals(SIG_UNBLOCK, &set, nullptr);
  }
  // A closed output (`qvx … | head -1`) is a write error, not a signal that
  // ends the run before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  {
    // Work of this run that committed (a version recorded) before an
    // interrupt came is waited for up to this answer.
    cmd::AnswerHold hold;
    StderrFilter filter;
    // What a failed run says is its answer: written once the answer begins,
    // never beside the line of an interrupt that ends the run without it.
    std::string failure;
    status = run(args, std::cout, std::cerr, failure);
    reach_step("answer");
    // An interrupt that came while nothing had been done ends the process
    // without an answer.
    if (!cmd::answer_begins())
      for (;;) ::pause();
    std::cerr << failure << std::flush;
    // A run whose work was done says last that a stop that came before its
    // answer was written came too late.
    const auto write_out = [&] {
      if (status == 0) say_too_late_once(std::cout);
      std::cout.flush();
      return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    };
    bool written = write_out();
    // The answer is written: a signal from now on has nothing left to stop.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    // One that came while it was written came too late as well.
    if (written) written = write_out();
    if (!written) {
      // Work that committed is done whether or not its answer could be
      // shown (a closed terminal, a closed pipe): the exit says so, as a
      // caller that runs it again on a failure would do it twice. Output
      // that is the work itself (a list, a check) failed with it.
      if (status == 0 && hold.committed()) {
        std::cerr << "写不出输出（标准输出已关闭？）：这次运行的工作已经完成，只是结果没能显示\n";
      } else {
        std::cerr << "写不出输出（标准输出已关闭？）：这次运行按失败结束\n";
        if (status == 0) status = 1;
      }
    }
  }
  // A lock left to give back once its database is free is not tried after
  // the answer: no thread of this run outlives it.
  cmd::end_give_backs();
  // A run that saw a stop signal: the interrupt ends the process with
  // this status once its give-backs and clean-ups are done, not this
  // thread's exit beside them.
  if (cmd::answer_given(status))
    for (;;) ::pause();
  return status;
}

}  // namespace tavik::qvx
