#include "editor/transfer/save_as.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/diagnostics/copy.hpp"
#include "editor/transfer/package.hpp"  // kDatabaseFile
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"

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

}  // namespace

SaveAsResult save_project_as(const std::string& target_dir) {
  const CurrentProject current = current_project();
  const fs::path db(current.path);
  const fs::path source = db.parent_path();
  if (source.empty()) throw Error("当前工程路径异常，无法另存");

  const std::string target_text(text::trim(target_dir));
  if (target_text.empty()) throw Error("请选择保存目录");
  const fs::path target(target_text);

  // A copy into the project's own folder would copy itself over and over.
  if (fsx::is_within(source, target)) throw Error(fmt::format("另存目录不能在当前工程目录里面：{}", target_text));
  if (exists_and_not_empty(target)) throw Error(fmt::format("目录已存在且不为空：{}", target_text));

  // A save-as that fails (a full disk, a project too deep to copy whole)
  // leaves nothing of its copy behind.
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  const fs::path dest = target / kDatabaseFile;
  try {
    diagnostics::copy_project_dir(source, target);
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
      fs::remove(dest, ec);
      if (ec) throw Error(fmt::format("覆盖目标库失败：{}", ec.message()));
    }
    diagnostics::vacuum_into(db, dest);
  } catch (...) {
    fsx::remove_copy(target, existed);
    throw;
  }

  const std::string dest_text = path_text(dest);
  set_current_project(dest_text, current.name);
  (void)project_library();  // opened once: cached, and its schema brought up to date
  return SaveAsResult{dest_text, current.name, text::to_valid_utf8_lossy(target_text)};
}

}  // namespace tavik::lib
