/*
 * Serves the code panel's requests to read or write one project file. Both entry points resolve
 * the project folder, split the relative path into parts and test those parts before the file is
 * touched. The reader then resolves links and checks the real location, and finally reads through
 * read_project_file, whose own refusals still apply if the tree changed in between. The writer is
 * stricter: it refuses empty parts and non-text extensions, and creates missing folders.
 */
#include "editor/stage/code_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

constexpr std::array<std::string_view, 22> kTextExt = {"ts",  "tsx", "js",   "mjs", "cjs",  "json", "html", "htm",
                                                       "css", "scss", "sass", "less", "md",  "txt",  "svg",  "yml",
                                                       "yaml", "toml", "xml", "glsl", "wgsl", "csv"};
// Compared with whole path parts at any depth, case included: "src/publish/a.ts" is closed,
// "publisher/a.ts" is not.
constexpr std::array<std::string_view, 4> kClosed = {".qvx", "publish", "node_modules", ".git"};

// Treats backslashes as separators and keeps empty parts: "/src//a.ts" gives "", "src", "",
// "a.ts", and an empty path gives one empty part. The writer depends on this to refuse such paths.
std::vector<std::string> split_rel(std::string_view rel) {
  std::string s(rel);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

bool any_closed(const std::vector<std::string>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
    return std::find(kClosed.begin(), kClosed.end(), p) != kClosed.end();
  });
}

}  // namespace

bool is_text_extension(std::string_view ext) { return std::find(kTextExt.begin(), kTextExt.end(), ext) != kTextExt.end(); }

nlohmann::ordered_json to_json(const FileReadResult& r) {
  nlohmann::ordered_json j;
  j["rel"] = r.rel;
  j["text"] = r.text;
  j["size"] = r.size;
  j["binary"] = r.binary;
  j["truncated"] = r.truncated;
  return j;
}

FileReadResult read_code_file(std::string_view dir, std::string_view rel) {
  fs::path root = resolve_stage_project_dir(dir);
  const auto parts = split_rel(rel);
  // A NUL byte would end the name the system sees before the name checked.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end() || rel.find('\0') != std::string_view::npos)
    throw Error("路径不合法");
  if (any_closed(parts)) throw Error("这个目录不允许在代码面板里编辑");
  std::string tail = fmt::to_string(fmt::join(parts, "/"));
  // Joining an absolute path would replace the root, so leading slashes go: "//src/a.ts" becomes
  // "src/a.ts". A path of slashes alone becomes empty, means the root itself and fails the
  // regular-file test below.
  tail.erase(0, tail.find_first_not_of('/') == std::string::npos ? tail.size() : tail.find_first_not_of('/'));
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) throw Error(ec.message());
  // Resolving links here lets the containment test judge the real location. A link to another file
  // inside the project passes, and the resolved path handed to read_project_file no longer
  // contains it.
  fs::path file = fs::canonical(tail.empty() ? root : root / tail, ec);
  if (ec) throw Error(fmt::format("文件不存在：{}", rel));
  if (!fsx::is_within(croot, file)) throw Error(ErrorKind::outside_project, "路径越界");
  if (!fs::is_regular_file(file, ec)) throw Error(fmt::format("不是文件：{}", rel));

  FileReadResult r;
  r.rel = std::string(rel);
  auto size = fs::file_size(file, ec);
  // A failed size query counts as 0 and passes the next test; the bounded read still enforces the
  // limit.
  r.size = ec ? 0 : size;
  if (r.size > kCodeFileMax) throw Error("文件太大（超过 4MB），不在代码面板里打开");
  // Read by descriptor along the resolved path from the root (a link swapped
  // in after the checks above refuses), bounded even when the file grew.
  std::optional<std::string> read;
  try {
    read = read_project_file(croot, file.lexically_relative(croot).generic_string(), kCodeFileMax);
  } catch (const FileTooBig&) {
    throw Error("文件太大（超过 4MB），不在代码面板里打开");
  }
  if (!read) throw Error(fmt::format("文件不存在：{}", rel));
  std::string bytes = std::move(*read);
  const std::string_view head = std::string_view(bytes).substr(0, kCodeSniff);
  // A NUL in the sniffed bytes or an unlisted extension makes the file binary, so "LICENSE"
  // without an extension is binary too. The extension is that of the requested name, not of a
  // link's target. The text is filled in either way.
  r.binary = head.find('\0') != std::string_view::npos || !is_text_extension(lower_extension(fs::path(tail)));
  r.truncated = bytes.size() > kCodeTextMax;
  // The limit counts bytes and may cut through a multi-byte character, so the conversion has to
  // come after the cut.
  r.text = text::to_valid_utf8_lossy(std::string_view(bytes).substr(0, kCodeTextMax));
  return r;
}

void write_code_file(std::string_view dir, std::string_view rel, std::string_view text) {
  fs::path root = resolve_stage_project_dir(dir);
  const auto parts = split_rel(rel);
  const std::string whole = fmt::to_string(fmt::join(parts, "/"));
  // The joined path is compared, so "project.json" in the root is refused while "sub/project.json"
  // goes on to the next checks.
  if (whole == "project.json" || whole == "stage.json") {
    throw Error("project.json / stage.json 请在编辑器界面里改（自动同步舞台）");
  }
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
        return p.empty() || p == ".." || p.find('\0') != std::string::npos;
      })) {
    throw Error("路径不合法");
  }
  if (any_closed(parts)) throw Error("这个目录不允许在代码面板里编辑");
  const fs::path path = root / whole;
  // Tested before any folder is made, so a refused extension leaves no new folders behind.
  if (!is_text_extension(lower_extension(path))) throw Error("只允许编辑文本文件");
  const fs::path parent = path.parent_path();
  if (parent.empty()) throw Error("路径不合法");
  // Folders are made and entered by descriptor from the project root: a
  // link on the way (also one swapped in meanwhile) refuses, naming it.
  const fsx::Dir folder = fsx::open_dir_within(root, parent, true);
  fsx::write_at(folder, path.filename().string(), text);
}

}  // namespace tavik::stage_project
