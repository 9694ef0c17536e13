#include "editor/transfer/save_as.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/project_lock.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/diagnostics/copy.hpp"
#include "editor/transfer/package.hpp"  // kDatabaseFile
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // place_in_project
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

// The outermost folder a save-as into `target` makes: the first piece of its
// path that is missing (the target itself when only it is); empty when the
// target exists.
fs::path first_missing(const fs::path& target) {
  std::error_code ec;
  const fs::path abs = fs::absolute(target, ec).lexically_normal();
  if (ec) return target;
  fs::path prefix = abs.root_path();
  for (const auto& piece : abs.relative_path()) {
    if (piece.empty() || piece == ".") continue;
    prefix /= piece;
    if (fs::symlink_status(prefix, ec).type() == fs::file_type::not_found) return prefix;
  }
  return {};
}

// Removes what a failed save-as made: the folders it created (from the
// outermost), or, in a target that was there (empty, maybe reached through a
// link the user chose), everything it holds. Entries are removed by
// descriptor, links never followed.
void remove_made(const fs::path& target, const fs::path& made) {
  try {
    if (!made.empty()) {
      fsx::remove_at(fsx::open_root(made.parent_path()), made.filename().string());
      return;
    }
    const fsx::Dir top = fsx::open_root(target);
    for (const auto& name : fsx::names_at(top)) fsx::remove_at(top, name);
  } catch (const Error&) {
    // What cannot be removed stays; the save-as's own error is the one shown.
  }
}

}  // namespace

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
  std::error_code ec;
  const fs::path made = first_missing(target);
  const fs::path dest = target / kDatabaseFile;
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
  try {
    diagnostics::copy_project_dir(source, target);
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
      fs::remove(dest, ec);
      if (ec) throw Error(fmt::format("覆盖目标库失败：{}", ec.message()));
    }
    diagnostics::vacuum_into(db, dest);
    // The copy is a project of its own: no lock of the original (this
    // editor's, or one a run left behind) comes with it.
    store::clear_lock_in_copy(dest);
  } catch (...) {
    remove_made(target, made);
    throw;
  }

  const std::string dest_text = path_text(dest);
  set_current_project(dest_text, current.name);
  (void)project_library();  // opened once: cached, and its schema brought up to date
  return SaveAsResult{dest_text, current.name, text::to_valid_utf8_lossy(target_text)};
}

}  // namespace tavik::lib
