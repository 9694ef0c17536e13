/*
 * Hands the command line to the shell and returns its exit code.
 */
#include "editor/shell/app.hpp"

int main(int argc, char** argv) { return tavik::shell::run(argc, argv); }
