#pragma once
// Test helper for the qvx command line: runs one invocation and keeps its exit
// status and both output streams.
#include "tools/qvx/cli.hpp"

#include "common/log.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "testing/heard_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavik::qvx::testing {

struct Run {
  int status;
  std::string out, err;
};

inline Run run_qvx(std::vector<std::string> args) {
  std::ostringstream out, err;
  int s = qvx::run(args, out, err);
  return {s, out.str(), err.str()};
}

using heard::HeardLog;

// A real `qvx` run (the program in a child started by exec) that a real
// signal reached at a chosen step.
struct StoppedRun {
  int status = 0;        // the child's wait status
  bool reached = false;  // the run reached the step and the signal was sent
  std::string out, err;  // its standard output and error
  // The exit status, or -1 when the process was ended by a signal.
  int exit() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // The last line the run gave as its answer: of standard output when it
  // ended with 0, else of standard error.
  std::string last_line() const {
    std::string all = exit() == 0 ? out : err;
    while (!all.empty() && all.back() == '\n') all.pop_back();
    return all.substr(all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1);
  }
};

// Runs `qvx args` in a child process; when the run reaches `step` (its
// `occurrence`-th time there), the signal `sig` is sent to it after `delay`.
// With `hold` the run waits at the step until the signal's handler has run,
// then goes on racing the interrupt; without it, it goes on at once.
// `scratch` holds the child's output files.
// `env` is added to the child's environment.
inline StoppedRun run_qvx_stopped(const std::vector<std::string>& args, const std::string& step, int sig, bool hold,
                                  const std::filesystem::path& scratch,
                                  std::chrono::microseconds delay = std::chrono::microseconds(0),
                                  int occurrence = 1,
                                  std::vector<std::pair<std::string, std::string>> env = {}) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : "\n") + a;
  env.insert(env.end(), {{"TAVIK_QVX_ARGS", joined},
                         {"TAVIK_QVX_STEP", step},
                         {"TAVIK_QVX_OCCURRENCE", std::to_string(occurrence)}});
  if (hold) env.emplace_back("TAVIK_QVX_HOLD", "1");
  stop_test::ExecChild child("QvxChild.DISABLED_Run", env, scratch);
  StoppedRun r;
  if (child.read_line() == step) {
    r.reached = true;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    ::kill(child.pid(), sig);
  }
  r.status = child.wait();
  r.out = child.out();
  r.err = child.err();
  if (!r.reached) r.err += child.log();
  return r;
}

// Runs `qvx args` in a child process on a pseudo-terminal whose session it
// leads; when the run reaches `step` (its `occurrence`-th time there) it is
// held there and the terminal is closed, as a terminal window is closed:
// the run gets SIGHUP, and its writes to the terminal fail from then on.
// What it wrote to the terminal before is in `out`.
inline StoppedRun run_qvx_terminal_closed(const std::vector<std::string>& args, const std::string& step,
                                          const std::filesystem::path& scratch, int occurrence = 1) {
  StoppedRun r;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    r.err = "no pseudo-terminal";
    if (master >= 0) ::close(master);
    return r;
  }
  char name[128] = {};
  if (::ptsname_r(master, name, sizeof name) != 0) {
    ::close(master);
    r.err = "no pseudo-terminal name";
    return r;
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : "\n") + a;
  stop_test::ExecChild child("QvxChild.DISABLED_Run",
                             {{"TAVIK_QVX_ARGS", joined},
                              {"TAVIK_QVX_STEP", step},
                              {"TAVIK_QVX_OCCURRENCE", std::to_string(occurrence)},
                              {"TAVIK_QVX_HOLD", "1"},
                              {"TAVIK_QVX_TTY", name}},
                             scratch);
  // The terminal is read as the run writes to it, until it is closed here.
  std::atomic<bool> close_it{false};
  std::thread terminal([&] {
    char buf[4096];
    while (!close_it.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
  });
  r.reached = child.read_line() == step;
  close_it = true;
  terminal.join();
  r.status = child.wait();
  if (!r.reached) r.err += child.log();
  return r;
}

// A 16-bit mono WAV of `samples` samples at `rate` Hz: a tone of the given
// amplitude, silence at 0.
inline std::string wav_tone(std::uint32_t rate, std::uint32_t samples, double amplitude = 8000) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string w = "RIFF";
  le(w, 36 + samples * 2, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);  // PCM
  le(w, 1, 2);  // mono
  le(w, rate, 4);
  le(w, rate * 2, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i)
    le(w, static_cast<std::uint16_t>(static_cast<std::int16_t>(amplitude * std::sin(i * 0.2))), 2);
  return w;
}

}  // namespace tavik::qvx::testing
