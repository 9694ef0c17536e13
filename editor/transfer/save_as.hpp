#pragma once
// Saving the current project under another folder: the project folder is
// copied without its database files, the database is written into the copy
// as a consistent snapshot, and the copy becomes the current project.
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavik::lib {

struct SaveAsResult {
  std::string path;  // the copy's database
  std::string name;  // the project's name, unchanged
  std::string dir;   // the target folder as given (trimmed)
};

// Errors: "当前工程路径异常，无法另存", "请选择保存目录",
// "另存目录不能在当前工程目录里面：{}" (the copy would contain itself, or go
// through a linked folder of the project; by the target's written or
// resolved path, with "（路径越界：「{part}」是链接，…）" naming a link on its
// way), "目录已存在且不为空：{}" (also for a target that is no folder), then
// the texts of the folder copy and the snapshot, "覆盖目标库失败：{}" and
// set_current_project's. A failure after the copy began removes what it
// made (the folders it created, or what it put into the empty target); the
// current project changes only once the snapshot is written. The folder and
// the database are copied in turn with the project's writers (its compile,
// and the publishes and deletions of its versions), so that nothing of theirs
// is copied half done.
// A stop signal (SIGINT, SIGTERM, SIGHUP) stops it at its next step before
// the copy's database is put in place: what it made is removed and it fails
// "另存被中断：收到停止信号，没有另存；…" (naming what could not be removed);
// once the copy is whole it finishes. The copy's database never holds the
// original's edit lock, whenever it is stopped.
SaveAsResult save_project_as(const std::string& target_dir);

// For tests: called with each step a save-as reaches: "save-as-copying" (a
// file of the folder about to be copied), "save-as-snapshot" (the database
// being copied), "save-as-copied" (the copy whole, its database not yet in
// place), "save-as-placed" (in place, the copy not yet the current project).
void set_save_as_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tavik::lib
