#pragma once
// The personal library's own files: the library file (".vrklib": the user's
// elements and devices with the front end's assets) and the device file (one
// or all devices with the venue document).
#include <optional>
#include <string>

#include "common/error.hpp"
#include "editor/workspace/dto.hpp"  // LibraryImportDto

namespace tavik::lib {

// Writes the library file to `target` (trimmed) or
// "./exports/MyLibrary_<secs>.vrklib"; returns its path.
std::string export_library(const std::optional<std::string>& target, const std::string& assets_json);

// Merges a library file into the personal library. Errors: "读取失败: {}"
// (a file past kMaxLibraryFileBytes is refused unread, with its size and the
// bound),
// "不是有效的个人库文件: {}", "个人库版本过新（{}），请升级编辑器后再导入".
LibraryImportDto import_library(const std::string& src);

// Writes the device file of one device (`device_id`, trimmed; "设备库里没有这台
// 设备：{}" when it is not in the personal library) or of all devices to
// `target` (trimmed) or "./exports/Device_<secs>.json"; returns its path.
std::string export_device_library(const std::optional<std::string>& target,
                                  const std::optional<std::string>& device_id);

}  // namespace tavik::lib
