#pragma once
// The editor process: start-up, the window with its web view, the tray, and
// the event loop. The program's main() calls run() and nothing else.
namespace tavik::shell {

// Returns the process's exit code: 0 after quit or when another editor runs,
// 101 when start-up fails.
int run(int argc, char** argv);

}  // namespace tavik::shell
