#include "tools/qvx/cli.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) { return tavik::qvx::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
