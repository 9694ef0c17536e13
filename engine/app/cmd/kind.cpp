// The engine commands' refusal of a stage project folder, and of a path
// that is no project folder at all.
#include "engine/app/cmd/cmd.hpp"

#include <fmt/format.h>

#include "common/project_kind.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

namespace tavik::cmd {

namespace fs = std::filesystem;

namespace {

// The path made absolute and normal, without a trailing separator.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

bool is_engine_project(const fs::path& folder) {
  return !folder.empty() && fsx::project_kind(folder) == fsx::ProjectKind::engine;
}

}  // namespace

namespace {

// The refusal of a path that exists and is no folder (a file of a project:
// project.json, data.sqlite, a master): the project folder it belongs to is
// named, an engine project's, or with `stage_too` a stage project's too.
std::optional<std::string> refuse_file(const fs::path& folder, const fs::file_status& st, bool stage_too) {
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return std::nullopt;
  const fs::path abs = absolute_normal(folder);
  const std::string named =
      folder.lexically_normal() == "." ? "当前目录 " + project::path_text(abs) : project::path_text(folder);
  const fs::path parent = abs.parent_path();
  std::optional<fs::path> project;
  if (is_engine_project(parent) || (stage_too && !parent.empty() && fsx::project_kind(parent) != fsx::ProjectKind::none))
    project = parent;
  else if (parent.filename() == project::u8path(project::kLevelsDir) && is_engine_project(parent.parent_path()))
    project = parent.parent_path();
  if (project)
    return fmt::format("{} 是一个文件，不是工程目录：请写它所在的工程目录 {}", named, project::path_text(*project));
  return fmt::format("{} 是一个文件，不是工程目录：请写工程目录（放着 data.sqlite 和 {}/ 的文件夹）", named,
                     project::kLevelsDir);
}

}  // namespace

std::optional<std::string> file_refusal(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec) return std::nullopt;
  return refuse_file(folder, st, true);
}

std::optional<std::string> project_folder_refusal(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  const std::string shown = project::path_text(folder);
  if (st.type() == fs::file_type::not_found) return "工程目录不存在：" + shown;
  if (ec) return std::nullopt;  // what cannot be looked at is named by the command's own reading
  const fs::path abs = absolute_normal(folder);
  const std::string levels(project::kLevelsDir);
  // "." is named with the folder it stands for.
  const std::string named = folder.lexically_normal() == "." ? "当前目录 " + project::path_text(abs) : shown;
  if (auto refusal = refuse_file(folder, st, false)) return refusal;
  // The levels folder of a project (run inside it as "."): the project
  // folder is its parent.
  if (abs.filename() == project::u8path(project::kLevelsDir) && !is_engine_project(abs) &&
      is_engine_project(abs.parent_path()))
    return fmt::format("{} 是工程的关卡文件夹 {}/，不是工程目录：请写工程目录 {}（在 {}/ 里面时写 ..）", named, levels,
                       project::path_text(abs.parent_path()), levels);
  return std::nullopt;
}

std::optional<std::string> stage_project_refusal(const std::filesystem::path& folder, std::string_view what) {
  const fsx::ProjectKindSeen seen = fsx::look_at_project_kind(folder);
  if (seen.kind != fsx::ProjectKind::stage) return std::nullopt;
  return fmt::format("{} 是舞台工程（{}），不是关卡工程：{}", project::path_text(folder), seen.reason,
                     what);
}

}  // namespace tavik::cmd
