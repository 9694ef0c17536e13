#include "tools/qvx/cli.hpp"

#include <ostream>

namespace tavik::qvx {

namespace {
int cmd_version(const Args&, std::ostream& out, std::ostream&) {
  out << "qvx " << TAVIK_VERSION << "\n";
  return 0;
}
}  // namespace

const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {{"version"}, "qvx version", "显示版本", {}, {}, cmd_version},
  };
  return table;
}

}  // namespace tavik::qvx
