#pragma once
// Engine project folder: the starter texts of a new project, the writer that
// fills a file only where nothing exists yet, and the reader of project.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::project {

// Folder names of an engine project, in the order they are created.
inline constexpr std::string_view kLevelsDir = "关卡";
inline constexpr std::string_view kScreensDir = "屏幕";
inline constexpr std::string_view kPlanningDir = "策划";
inline constexpr std::string_view kMediaDir = "素材";
inline constexpr std::string_view kDeliveryDir = "交付产物";

// Name, kind and grid of a project, as read from its project.json.
struct ProjectMeta {
  std::string name;
  std::string kind;
  std::uint32_t grid_w = 0;
  std::uint32_t grid_h = 0;
};

// Writes `bytes` to `path` unless something (file, folder, link) is already
// there; missing parent folders are created. A failure is printed as a
// warning and otherwise ignored.
void write_if_missing(const std::filesystem::path& path, std::string_view bytes);

// The ProjectMeta of `folder`/project.json, or nullopt when the file is
// missing, unreadable, not JSON, or lacks a text "name" or an integer grid.
std::optional<ProjectMeta> read_project_meta(const std::filesystem::path& folder);

// Label of a work kind in the README: 待机, 展示, 特效, else 交互.
std::string_view kind_label(std::string_view kind);

// The project-root README.md.
std::string readme_text(std::string_view name, std::uint32_t grid_w, std::uint32_t grid_h,
                        std::string_view kind);

// 策划/00-玩法说明.md
std::string planning_doc_text(std::string_view name);

// 关卡/README.md, the guide of the level folder.
std::string_view levels_readme_text();

// The default index.html of a screen.
std::string screen_page_html(std::string_view title, std::uint32_t width, std::uint32_t height);

}  // namespace tavik::project
