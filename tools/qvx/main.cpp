#include "engine/app/cmd.hpp"
#include "tools/qvx/cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
  // Ctrl-C and SIGTERM give back an edit lock this run holds before the
  // process ends.
  tavik::cmd::handle_interrupts();
  int status = 0;
  {
    tavik::qvx::StderrFilter filter;
    std::vector<std::string> args(argv + 1, argv + argc);
    status = tavik::qvx::run(args, std::cout, std::cerr);
    std::cout.flush();
  }
  return status;
}
