// The qvx program around the command table: signals and standard output.
#include "tools/qvx/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "engine/app/cmd.hpp"
#include "engine/app/stop.hpp"

namespace tavik::qvx {

int run_program(const std::vector<std::string>& args) {
  // A closed output (`qvx … | head -1`) is a write error, not a signal that
  // ends the run before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and SIGTERM give back an edit lock this run holds and remove its
  // temporary files before the process ends.
  cmd::handle_interrupts();
  int status = 0;
  {
    StderrFilter filter;
    status = run(args, std::cout, std::cerr);
    std::cout.flush();
    const bool written = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
      std::cerr << "写不出输出（标准输出已关闭？）：这次运行按失败结束\n";
      if (status == 0) status = 1;
    }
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
