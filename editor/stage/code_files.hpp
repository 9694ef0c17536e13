#pragma once
// The code panel's view of a stage project: reading one project file and
// writing one text file, under fixed path rules (no "..", no closed folders,
// nothing outside the project) and size limits.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// Files larger than this are not opened.
constexpr std::uint64_t kCodeFileMax = 4194304;
// At most this many bytes of a file are returned as text.
constexpr std::size_t kCodeTextMax = 524288;
// Text detection looks at this many leading bytes.
constexpr std::size_t kCodeSniff = 4096;

// True for the extensions the code panel treats as text (lower case, no dot).
bool is_text_extension(std::string_view ext);

struct FileReadResult {
  std::string rel;
  std::string text;
  std::uint64_t size = 0;
  bool binary = false;
  bool truncated = false;
};
nlohmann::ordered_json to_json(const FileReadResult& r);

// "路径不合法", "这个目录不允许在代码面板里编辑", "文件不存在：{}", "路径越界",
// "不是文件：{}", "文件太大（超过 4MB），不在代码面板里打开", "读不到 {}：{}".
FileReadResult read_code_file(std::string_view dir, std::string_view rel);

// The folders are made and entered by descriptor from the project root.
// "project.json / stage.json 请在编辑器界面里改（自动同步舞台）", "路径不合法",
// "这个目录不允许在代码面板里编辑", "只允许编辑文本文件", the refusal naming a
// linked folder ("路径越界：「src」是链接，…"), "创建目录失败：{}",
// "目录不存在：{}", then the writer's errors.
void write_code_file(std::string_view dir, std::string_view rel, std::string_view text);

}  // namespace tavik::stage_project
