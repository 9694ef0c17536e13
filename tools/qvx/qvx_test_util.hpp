#pragma once
// Test helper for the qvx command line: runs one invocation and keeps its exit
// status and both output streams.
#include "tools/qvx/cli.hpp"

#include <sstream>
#include <string>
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

}  // namespace tavik::qvx::testing
