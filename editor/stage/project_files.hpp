#pragma once
// What the front end does with a stage project folder as a whole: open it
// (read project.json and stage.json), save the two documents, copy it
// elsewhere, bring assets in and out, write manifest files under `.qvx`,
// refresh its SDK copy and delete it. Failures throw tavik::Error with the
// user-facing text.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "common/dir.hpp"  // MadeLeft

namespace tavik::stage_project {

// The default stage document {"screens": [], "version": 1}.
nlohmann::json default_stage_document();

struct OpenedProject {
  std::filesystem::path root;  // canonical
  std::string display;         // display form of the root
  nlohmann::json project;      // project.json, `screens` filled in
  nlohmann::json stage;        // stage.json or the default document
  bool has_stage = false;      // stage.json is a file
  std::string name;            // the project's `name`, else "Tavik工程"
};

// Resolves `dir`, makes it the editor's current stage project (before
// anything is read), then reads its documents. "project.json 缺少
// schemaVersion（不是Tavik工程？）" and the read errors of project.json.
OpenedProject read_opened_project(std::string_view dir);

// Writes both texts unchanged once both parse: "project.json 不合法：{}",
// "stage.json 不合法：{}", then the writer's errors.
void save_project(std::string_view dir, std::string_view project, std::string_view stage);

// Copies the project to `to` (which must be missing or empty; "目标目录非空：{}")
// without node_modules, publish, dist, .qvx and .git. `check`, when given, is
// called before each entry is copied, and `done` once the copy is whole;
// what either throws (a stop) ends the copy as a failure does: what it made
// is removed, and what could not be (or was not its own) is told in `left`
// when given.
void save_project_as(std::string_view from, std::string_view to, const std::function<void()>& check = {},
                     const std::function<void()>& done = {}, fsx::MadeLeft* left = nullptr);
// For tests: called with "stage-save-as-copying" before each entry a
// save-as copies. Empty: none.
void set_save_as_step_hook(std::function<void(std::string_view step)> hook);

// Copies the file `src` into `assets` under a free name (never replacing an
// entry there); returns "assets/<name>". `assets` is made and entered by
// descriptor from the project root: a link there is refused, naming it
// ("路径越界：「assets」是链接，…"). "文件不存在：{}", "文件名不可用",
// "创建 assets 失败：{}", "重名太多，换个文件名", "复制失败：{}".
std::string import_asset(std::string_view dir, std::string_view src);

// Deletes one file under `assets` (a link is removed itself, never what it
// points at), its folder entered by descriptor from the project root (a
// link on the way is refused, naming it). "只允许删除 assets/ 下的文件",
// "路径不合法", "路径不存在：{}", "删除失败：{}".
void delete_asset(std::string_view dir, std::string_view rel);

// Writes a manifest file under `.qvx`, its folders made and entered by
// descriptor from the project root. "只允许写 .qvx/ 下的清单文件",
// "路径不合法", "创建目录失败：{}", the refusal naming a linked folder
// ("路径越界：「.qvx」是链接，…"), the writer's errors.
void content_write(std::string_view dir, std::string_view rel, std::string_view text);

// Copies the SDK's `src` onto `src/lib/sdk` of the project (files only in
// the project stay). "没找到 SDK 目录（安装版缺 resources/sdk）",
// "SDK 目录里没有 src/".
void sync_sdk(std::string_view dir);

// Folders a project deletion never removes: the home folder, the
// application-data folder, the folder of the running program and every
// folder that holds one of them (the file-system root among them).
struct ProtectedFolders {
  std::optional<std::filesystem::path> home;
  std::filesystem::path app_data;
  std::optional<std::filesystem::path> program;
};
ProtectedFolders protected_folders();
// True when `folder` (canonical) is or holds one of the protected folders.
bool is_protected_folder(const std::filesystem::path& folder, const ProtectedFolders& protect);

// Removes a whole stage project folder (links inside are removed, not
// followed). It must hold both project.json and stage.json as files and must
// not be a protected folder. "这不像一个Tavik工程（缺 project.json），已拒绝删除",
// "这不像一个Tavik工程（缺 stage.json），已拒绝删除", "这个目录受保护，已拒绝删除：{}",
// "删除工程失败：{}".
void delete_project(std::string_view dir);
void delete_project(std::string_view dir, const ProtectedFolders& protect);

}  // namespace tavik::stage_project
