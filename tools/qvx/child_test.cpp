// The qvx program in a child process, for the tests that stop a real run
// with a real signal (started by exec through stop_test::ExecChild).
#include "tools/qvx/cli.hpp"

#include "engine/app/cmd/cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/project/resource.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace tavik;

// Not a test of its own: runs `qvx` with the arguments of TAVIK_QVX_ARGS
// (one a line) as the program's main does, and ends the process with its
// exit. When the run reaches the step named by TAVIK_QVX_STEP (a step of
// the publish, the compile, an import or the program) for the
// TAVIK_QVX_OCCURRENCE-th time (the first unless told), it says so to its
// parent; with TAVIK_QVX_HOLD set it then waits there until a signal's
// handler has run, and goes on at once otherwise. TAVIK_QVX_PIECEWISE sets
// the keyframe objects from which the compile writes a level's document in
// pieces (as a large level's is written). With TAVIK_QVX_TTY (a terminal's
// path) the run leads a session of its own with that terminal, and its
// output goes there. With TAVIK_QVX_LATE_INTERRUPT set, the interrupt's
// thread, once it has decided how the run ends, waits (at most a minute)
// until the run's work has returned before it ends the process: a busy
// machine scheduling that thread late.
TEST(QvxChild, DISABLED_Run) {
  const char* args_text = std::getenv("TAVIK_QVX_ARGS");
  if (!args_text) GTEST_SKIP() << "started by the tests that stop a qvx run";
  std::vector<std::string> args;
  for (std::string_view rest = args_text; !rest.empty();) {
    const auto nl = rest.find('\n');
    args.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::string step = std::getenv("TAVIK_QVX_STEP") ? std::getenv("TAVIK_QVX_STEP") : "";
  const bool hold = std::getenv("TAVIK_QVX_HOLD") != nullptr;
  const char* occurrence = std::getenv("TAVIK_QVX_OCCURRENCE");
  static int left = 1;
  static std::string wanted;
  static bool holding = false;
  static std::atomic<bool> answering{false};
  wanted = step;
  holding = hold;
  left = occurrence ? std::max(1, std::atoi(occurrence)) : 1;
  const auto at = [](std::string_view s) {
    if (s == "answer") answering = true;
    if (left == 0 || s != wanted || --left > 0) return;
    stop_test::tell_parent(s);
    if (holding) stop_test::hold_until_signal();
  };
  if (std::getenv("TAVIK_QVX_LATE_INTERRUPT"))
    cmd::set_before_interrupt_exit([] {
      for (int i = 0; i < 60000 && !answering.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  if (const char* pieces = std::getenv("TAVIK_QVX_PIECEWISE"))
    compile::piecewise_keyframe_objects() = std::strtoull(pieces, nullptr, 10);
  publish_cmd::set_publish_step_hook(at);
  cmd::set_compile_step_hook(at);
  resource::set_import_step_hook(at);
  qvx::set_step_hook(at);
  if (const char* tty = std::getenv("TAVIK_QVX_TTY")) {
    // On a terminal whose session it leads, as a shell starts it there: the
    // terminal closed sends it SIGHUP, and writes to it fail from then on.
    ::setsid();
    const int fd = ::open(tty, O_RDWR);
    if (fd < 0) std::exit(71);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
  } else {
    stop_test::child_takes_output();
  }
  std::exit(qvx::run_program(args));
}
