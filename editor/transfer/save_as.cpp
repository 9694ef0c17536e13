#include "editor/transfer/save_as.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/project_lock.hpp"
#include "common/step_hook.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/diagnostics/copy.hpp"
#include "editor/transfer/package.hpp"  // kDatabaseFile
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // place_in_project
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

// True when `dir` exists and is anything but a folder without entries (a
// folder that cannot be listed counts as not empty).
bool exists_and_not_empty(const fs::path& dir) {
  std::error_code ec;
  const auto type = fs::symlink_status(dir, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (!fs::is_directory(dir, ec)) return true;
  fs::directory_iterator it(dir, ec);
  return ec || it != fs::directory_iterator();
}

// The refusal of a target inside the project, naming a link on its way.
Error inside_refusal(const fs::path& project, const std::string& rel, const std::string& target_text) {
  std::string why;
  if (!rel.empty()) {
    try {
      (void)fsx::try_open_dir_within(project, project / fs::u8path(rel));
    } catch (const Error& e) {
      why = e.message();
    }
  }
  return Error(fmt::format("另存目录不能在当前工程目录里面：{}", target_text) + (why.empty() ? "" : "（" + why + "）"));
}

// The target of a save-as, held from the moment it is there: made with the
// folders above it that are missing, or the empty folder that was there
// (reached through a link the user chose, maybe). Everything the save-as
// puts into it goes through what is held.
fsx::MadeFolder hold_target(const fs::path& target, const std::string& target_text) {
  std::optional<fsx::MadeFolder> made;
  try {
    made = fsx::make_folders(target, false);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::folder_replaced) throw;
    throw Error(fmt::format("建目录失败（{}）：{}", target_text, e.message()));
  }
  // Filled meanwhile by another program, or no folder by now: not the
  // empty folder looked at.
  if (made->chain.empty() && !fsx::names_at(made->dir).empty())
    throw Error(fmt::format("目录已存在且不为空：{}", target_text));
  return std::move(*made);
}

// What a save-as whose target was exchanged for a link or another folder
// answers: it wrote nothing there, nor anywhere else (and what of its own
// its clean-up could not reach, `own`, is named).
std::string replaced_answer(const std::string& target_text, const std::string& own = {}) {
  return fmt::format("另存目录在另存时被换成了链接或别的文件夹，已放弃另存：{}（没有写到别处，当前工程没有改动）{}",
                     target_text, own.empty() ? "" : "；" + own);
}

// The database of the copy is written under this name first, its lock rows
// emptied there, and only then put in place: a copy never holds the lock of
// the project it came from, whenever it is stopped. The folder copy leaves
// such a name out, as it leaves out every "data.sqlite…" and "….tmp".
constexpr std::string_view kStagedDatabase = "data.sqlite.saving.tmp";

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

// What a save-as a stop signal stopped answers: nothing of the copy stays
// (what is not its own, left alone, is named; what of its own could not be
// removed is named for the user to remove), the project is as it was.
std::string stopped_answer(const std::string& target_text, const fsx::MadeLeft& left) {
  if (!left)
    return fmt::format("另存被中断：收到停止信号，没有另存；这次在「{}」里做出的东西已删掉，当前工程没有改动", target_text);
  if (left.own.empty())
    return fmt::format("另存被中断：收到停止信号，没有另存；这次在「{}」里做出的东西已删掉（{}），当前工程没有改动",
                       target_text, left.not_own());
  return fmt::format("另存被中断：收到停止信号，没有另存；这次在「{}」里做出的东西没能删干净（{}）：请手动删掉它；{}"
                     "当前工程没有改动",
                     target_text, left.own, left.not_own().empty() ? "" : left.not_own() + "；");
}

}  // namespace

void set_save_as_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

SaveAsResult save_project_as(const std::string& target_dir) {
  const CurrentProject current = current_project();
  const fs::path db(current.path);
  const fs::path source = db.parent_path();
  if (source.empty()) throw Error("当前工程路径异常，无法另存");

  const std::string target_text(text::trim(target_dir));
  if (target_text.empty()) throw Error("请选择保存目录");
  const fs::path target(target_text);

  // A copy into the project's own folder would copy itself over and over,
  // and one into a linked folder of it would write outside: a target inside
  // the project by its written or its resolved path (the project maybe
  // reached through another path to it) is refused.
  if (auto rel = content_pack::place_in_project(source, target)) throw inside_refusal(source, *rel, target_text);
  if (exists_and_not_empty(target)) throw Error(fmt::format("目录已存在且不为空：{}", target_text));

  // A save-as that fails (a full disk, a project too deep to copy whole, a
  // snapshot that cannot be written) leaves nothing of what it made behind.
  const fs::path dest = target / kDatabaseFile;
  // The project's folder, held from here: its files and its database are
  // read through it, never by its path again.
  fsx::Dir project;
  try {
    project = fsx::open_root(source);
  } catch (const Error& e) {
    throw Error(fmt::format("读目录失败：{}", e.message()));
  }
  // The project's writers take turns with the copy: a compile (the project
  // lock: its snapshot and its write) and the publishes and deletions of its
  // versions (the versions lock: their rows, archives and delivery copies),
  // taken in that order as no writer takes them the other way round. What
  // is copied is never theirs half done. A state folder that is a link, or
  // that cannot be written, leaves the copy without the turns.
  std::optional<fsx::ProjectLock> project_turn, versions_turn;
  try {
    project_turn.emplace(source, ".vrk");
    versions_turn.emplace(source, ".vrk", fsx::kVersionsLockFile);
  } catch (const Error&) {
  }
  // A stop signal stops the copy at its next step (between files, within
  // the snapshot); it is then removed, and the answer says so. Putting the
  // whole copy's database in place is its commit: once that is done the
  // save-as finishes and answers.
  cmd::StopGate gate("另存被中断：收到停止信号", nullptr);
  const auto reach = [](std::string_view step) { step_hook().reach(step); };
  bool snapshot_reached = false;
  // The target, held once it is there: the copy, its database and the
  // removal of a failed one reach it through what is held, never by its
  // path again, so a link or another folder exchanged for it meanwhile
  // leads nothing elsewhere.
  std::optional<fsx::MadeFolder> made;
  try {
    gate.check();
    made = hold_target(target, target_text);
    const fsx::Dir& into = made->dir;
    diagnostics::copy_project_dir(project, into, [&] {
      reach("save-as-copying");
      gate.check();
    });
    gate.check();
    if (fsx::kind_at(into, kDatabaseFile) != fsx::Kind::none) {
      try {
        fsx::remove_at(into, kDatabaseFile);
      } catch (const Error& e) {
        throw Error(fmt::format("覆盖目标库失败：{}", e.message()));
      }
    }
    {
      // The copy and its side files are reached from the target held open;
      // SQLite is given its path with the folders above resolved, and takes
      // that folder for the one held.
      store::HeldFolderFiles held(into.fd(), std::string(kStagedDatabase), into.path());
      const fs::path staged = held.file(kStagedDatabase);
      diagnostics::vacuum_into(project, db.filename().string(), into, std::string(kStagedDatabase), [&] {
        if (!std::exchange(snapshot_reached, true)) reach("save-as-snapshot");
        return cmd::stop_asked();
      });
      // The copy is a project of its own: no lock of the original (this
      // editor's, or one a run left behind) comes with it.
      store::clear_lock_in_copy(staged);
    }
    reach("save-as-copied");
    // Each folder the copy made still stands where it was made.
    if (fsx::made_moved(*made)) throw Error(ErrorKind::folder_replaced, replaced_answer(target_text));
    gate.commit([&] { fsx::rename_at(into, kStagedDatabase, into, kDatabaseFile); });
  } catch (const std::exception& e) {
    // A step that failed because the target was exchanged (SQLite refuses
    // a path through a link) is answered as what happened.
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced ||
                          (made && (!fsx::leads_to(target, made->dir) || fsx::made_moved(*made)));
    const fsx::MadeLeft left = made ? fsx::remove_made_left(*made) : fsx::MadeLeft{};
    if (cmd::stop_asked()) throw Error(stopped_answer(target_text, left));
    if (replaced) throw Error(ErrorKind::folder_replaced, replaced_answer(target_text, left.for_refusal()));
    throw;
  }
  reach("save-as-placed");

  // The copy becomes the current project under the path it was made at; its
  // pool is opened through the folder held (and keeps it). Only when that
  // path still leads to the copy does the save-as answer so.
  const std::string dest_text = path_text(dest);
  std::exception_ptr not_opened;
  {
    store::HeldFolderFiles held(made->dir.fd(), kDatabaseFile, made->dir.path());
    set_current_project(dest_text, current.name);
    try {
      (void)project_library();  // opened once: cached, and its schema brought up to date
    } catch (...) {
      not_opened = std::current_exception();
    }
  }
  if (!fsx::leads_to(target, made->dir)) {
    try {
      set_current_project(current.path, current.name);
    } catch (const std::exception&) {
    }
    const fsx::MadeLeft left = fsx::remove_made_left(*made);
    throw Error(ErrorKind::folder_replaced, replaced_answer(target_text, left.for_refusal()));
  }
  if (not_opened) std::rethrow_exception(not_opened);
  return SaveAsResult{dest_text, current.name, text::to_valid_utf8_lossy(target_text)};
}

}  // namespace tavik::lib
