// What an engine project's folder must not hold before its levels, its
// database or its AI-tool folders are read or written: links at the parts
// written as a whole, and links or special files beside the database.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tavik::project {

namespace fs = std::filesystem;

void refuse_linked_parts(const fs::path& dir) {
  static constexpr std::string_view kWhole[] = {kLevelsDir, ".vrk", "data.sqlite", ".codebuddy", ".cursor", ".vscode"};
  for (auto name : kWhole) {
    struct stat st {};
    const fs::path p = dir / u8path(name);
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw Error(ErrorKind::outside_project, fmt::format("路径越界：「{}」是链接，工程里的{}不经由链接读写", name,
                              name == "data.sqlite" ? "文件" : "文件夹"));
  }
  for (const char* side : {"data.sqlite-journal", "data.sqlite-wal", "data.sqlite-shm"}) {
    struct stat st {};
    const fs::path p = dir / side;
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    throw Error(fmt::format("工程库旁的 {} 不是工程库自己的日志文件（{}）：工程库没有动过，把它移走再来", side,
                            S_ISLNK(st.st_mode) ? "是一个链接" : "不是普通文件"));
  }
}

}  // namespace tavik::project
