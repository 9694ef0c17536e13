#include "engine/app/cmd/stop.hpp"

#include "common/error.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace tavik;

namespace {

// Where the interrupt of a late-stop case arrives.
enum class SignalAt { before_commit, in_commit, after_gate, without_gate, in_commit_met_after_answer };

void raise_and_wait_for_stop() {
  ::raise(SIGINT);
  while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Work under an answer hold and a gate in a child process, interrupted at
// `at`; writes its answer to `out` before letting the hold go.
[[noreturn]] void late_stop_child(SignalAt at, int out) {
  cmd::handle_interrupts();
  {
    cmd::AnswerHold hold;
    std::string answer = "done";
    if (at == SignalAt::without_gate) {
      raise_and_wait_for_stop();
    } else {
      cmd::StopGate gate("stopped", nullptr);
      try {
        if (at == SignalAt::before_commit) {
          raise_and_wait_for_stop();
          gate.check();
        }
        gate.commit([&] {
          if (at == SignalAt::in_commit) raise_and_wait_for_stop();
          // The signal arrives here; its interrupt is met once the answer
          // is given (a busy machine scheduling its thread late).
          if (at == SignalAt::in_commit_met_after_answer) cmd::record_interrupt_signal(SIGINT);
        });
      } catch (const Error& e) {
        answer = e.message();
      }
    }
    if (at == SignalAt::after_gate) raise_and_wait_for_stop();
    // The interrupt's exit waits (or not) while the answer is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(out, answer.data(), answer.size());
  }
  if (at == SignalAt::in_commit_met_after_answer) ::raise(SIGINT);
  for (;;) ::pause();  // the interrupt ends the process
}

const test_child::Role kLateStopChild("stop.late", [](const test_child::Params& a) -> int {
  late_stop_child(static_cast<SignalAt>(std::stoi(a.at("at"))), test_child::fd(a, "out"));
});

}  // namespace

// An interrupt ends the process with 128 + the signal, unless every piece of
// work it found had committed: then it came too late, the work's answer is
// given, and the process ends with 0.
TEST(StopLate, TheExitTellsWhetherTheWorkWasDone) {
  struct Case {
    const char* name;
    SignalAt at;
    int exit;
    const char* answer;  // null: not checked
  } cases[] = {
      {"stopped before its commit", SignalAt::before_commit, 128 + SIGINT, "stopped"},
      {"during its commit", SignalAt::in_commit, 0, "done"},
      {"after its gate, before its answer", SignalAt::after_gate, 0, "done"},
      {"with no work running", SignalAt::without_gate, 128 + SIGINT, nullptr},
      {"during its commit, met only once its answer was given", SignalAt::in_commit_met_after_answer, 0, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = test_child::start(
        "stop.late", {{"at", std::to_string(static_cast<int>(c.at))}, {"out", std::to_string(pipe_fds[1])}}, {pipe_fds[1]});
    ASSERT_GT(child, 0);
    ::close(pipe_fds[1]);
    const std::string said = test_child::read_all(pipe_fds[0]);
    const int status = test_child::wait(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    if (c.answer) {
      EXPECT_EQ(said, c.answer);
    }
  }
}
