#include "tools/qvx/cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavik::qvx::run(args, std::cout, std::cerr);
}
