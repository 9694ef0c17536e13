// qvx compile: compiles an engine project's master files into its database.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/compile/compile.hpp"

#include <filesystem>
#include <ostream>

namespace tavik::qvx {

int cmd_compile(const Args& a, std::ostream& out, std::ostream&) {
  say_when_stopped(std::string(cmd::kCompileStopped));
  check_positional(a, 1, 1, "工程目录", "qvx compile <工程> [--dry-run] [--force] [--legacy]");
  cmd::CompileRequest req;
  req.writer = "cli";
  req.dry_run = a.flag("dry-run");
  // A stop asked once the compile had committed came too late to stop it.
  say_when_too_late(req.dry_run ? "收到停止信号时检查已经做完，来不及停下：这次只检查，什么也没有写"
                                : "收到停止信号时编译已经写进工程库，来不及停下：这次编译已完成");
  req.force = a.flag("force");
  req.strict_layers = !a.flag("legacy");
  auto report = cmd::compile(std::filesystem::path(a.positional[0]), req);
  for (const auto& w : report.warnings) out << plain_text(w) << "\n";
  // The audio notes are among the warnings, before the snapshot line.
  for (const auto& n : report.audio_notes) out << plain_text(n) << "\n";
  return 0;
}

}  // namespace tavik::qvx
