// qvx asset import: imports media files into an engine project.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

namespace tavik::qvx {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kImportStopped = "导入被中断：收到停止信号";
}  // namespace

int cmd_asset_import(const Args& a, std::ostream& out, std::ostream&) {
  check_positional(a, 1, SIZE_MAX, "工程目录", "qvx asset import <工程> <文件>...");
  check_positional(a, 2, SIZE_MAX, "要导入的文件", "qvx asset import <工程> <文件>...");
  const std::size_t files = a.positional.size() - 1;
  // What is left when the import stops at file `i` (1-based): the files
  // before it are stored (their lines are printed), it and those after it
  // are not.
  const auto left_from = [&](std::size_t i) {
    const std::size_t done = i - 1, left = files - i;
    std::string what = done == 0 ? fmt::format("{} 没有导入", a.positional[i])
                                 : fmt::format("上面 {} 个文件已导入，{} 没有导入", done, a.positional[i]);
    if (left > 0) what += fmt::format("，后面 {} 个文件也没有导入", left);
    return what;
  };
  const auto stopped_line = [&](std::size_t i) { return fmt::format("{}\n{}", kImportStopped, left_from(i)); };
  const auto stopped_at = [&](std::size_t i) { say_when_stopped(stopped_line(i)); };
  stopped_at(1);
  say_when_too_late(fmt::format("收到停止信号时 {} 个文件都已导入，来不及停下：这次导入已完成", files));
  const fs::path folder(a.positional[0]);
  if (auto refusal = cmd::project_folder_refusal(folder)) throw Error(*refusal);
  std::error_code ec;
  if (!fs::is_regular_file(folder / "data.sqlite", ec))
    throw Error(fmt::format("不是引擎工程目录（没有 data.sqlite）：{}", a.positional[0]));
  // Every file is checked before the first is stored: a sound must decode.
  // One that fails stops the import, and the line after its message says
  // that the others were not imported either. A stop signal ends the import
  // at its next check; until the edit lock is taken it answers, whatever it
  // met after the stop (the lock refusing to be taken), as the interrupt
  // says it: stopped with none imported.
  for (std::size_t i = 1; i < a.positional.size(); ++i) {
    reach_step("checking");
    if (cmd::stop_asked()) throw Error(stopped_line(1));
    try {
      resource::check_importable(fs::path(a.positional[i]));
    } catch (const std::exception& e) {
      if (cmd::stop_asked()) throw Error(stopped_line(1));
      if (files == 1) throw;
      throw Error(fmt::format("{}\n其余 {} 个文件也都没有导入：有一个文件导入不了，就一个也不导入", error_text(e),
                              files - 1));
    }
  }
  store::PoolPtr db = cmd::open_project_database(folder / "data.sqlite");
  // A stop signal stops the import before the next file's row (the file
  // being copied, or already placed without its row, is not kept); the rows
  // go in through the gate.
  cmd::StopGate gate(std::string(kImportStopped), nullptr);
  std::optional<cmd::EditLock> lock;
  try {
    gate.check();
    lock.emplace(*db, cmd::instance_id("cli"), false, "导入素材", false);
  } catch (const std::exception&) {
    if (cmd::stop_asked()) throw Error(stopped_line(1));
    throw;
  }
  const fs::path media_dir = folder / project::u8path(project::kMediaDir);
  // What imports stopped by a kill left in the media folder goes first.
  resource::remove_dead_import_temps(media_dir);
  resource::ImportSteps steps;
  steps.check = [&] {
    reach_step("importing");
    gate.check();
  };
  steps.commit = [&](const std::function<void()>& step) {
    gate.commit(step);
    reach_step("imported");
  };
  for (std::size_t i = 1; i < a.positional.size(); ++i) {
    stopped_at(i);
    try {
      gate.check();
      const auto imported = resource::import_file(*db, media_dir, fs::path(a.positional[i]), steps);
      out << imported.resource.id << "\t" << imported.resource.kind << "\t" << imported.resource.name << "\n";
    } catch (const std::exception& e) {
      // Its row waited for another program's write in vain.
      const bool busy = error_kind(e) == ErrorKind::database_busy;
      const Error why = busy ? cmd::held_by_another_program(db->path(), "导入素材", "这个文件没有导入")
                             : Error(error_kind(e), error_text(e));
      if (files == 1 && !cmd::stop_asked()) {
        if (!busy) throw;
        throw why;
      }
      // Past the checks: the files before this one are stored (their lines
      // are printed), this one and those after it are not.
      throw Error(why.kind(), fmt::format("{}\n{}", why.message(), left_from(i)));
    }
  }
  lock->release();
  return 0;
}

}  // namespace tavik::qvx
