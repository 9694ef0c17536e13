#include "tools/qvx/cli.hpp"

#include <string>
#include <vector>

namespace {

// Run by the loader before any library the program uses is set up: the stop
// signals wait from here until run_program handles them.
void hold_stop_signals_at_start(int, char**, char**) { tavik::qvx::hold_stop_signals(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const hold_at_start)(int, char**, char**) =
    hold_stop_signals_at_start;

int main(int argc, char** argv) { return tavik::qvx::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
