// qvx_present_project: build when the sources are newer than the build,
// copy the build into the presentation folder, make its page open from disk
// and start the stage player on it.
#include "editor/commands/present.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/sys.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/playback/stage_player.hpp"
#include "editor/publish/stage_share.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/process.hpp"

namespace tavik::commands {

namespace present {

namespace {

constexpr std::chrono::minutes kBuildLimit{15};
constexpr std::size_t kErrorTail = 600;  // characters of each output stream of a failed build


bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::file_time_type> mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

bool newer_below(const fs::path& dir, fs::file_time_type than) {
  bool newer = false;
  fsx::walk(dir, [&](const fsx::WalkEntry& e) {
    if (e.type == fsx::EntryType::folder) return fsx::WalkStep::next;
    if (auto t = mtime(e.path); t && *t > than) newer = true;
    return newer ? fsx::WalkStep::stop : fsx::WalkStep::next;
  });
  return newer;
}

// The last `n` characters of the text (invalid UTF-8 replaced).
std::string tail_chars(std::string_view bytes, std::size_t n) {
  std::string text = text::to_valid_utf8_lossy(bytes);
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    text::next_code_point(text, pos);
  }
  if (starts.size() <= n) return text;
  return text.substr(starts[starts.size() - n]);
}

// What a failed build said: the tails of its standard output (where the
// type checker writes its errors) and of its standard error, each trimmed,
// blank ones left out, one line apart.
std::string build_output(std::string_view out, std::string_view err) {
  std::string said;
  for (std::string_view stream : {out, err}) {
    const std::string tail = tail_chars(stream, kErrorTail);
    const std::string_view kept = text::trim(tail);
    if (kept.empty()) continue;
    if (!said.empty()) said += '\n';
    said += kept;
  }
  return said;
}

// The parent of the presentation folders, in this user's private temporary
// folder: ours alone (0700, not a link).
fs::path private_parent() {
  fs::path parent = sys::private_temp_dir() / "qvx-present";
  ::mkdir(parent.c_str(), 0700);
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw Error(fmt::format("准备演示目录失败：{} 不是本用户的目录", parent.string()));
  return parent;
}

}  // namespace

fs::path presentation_dir(std::string_view project_dir) {
  std::string key(project_dir);
  for (auto& c : key)
    if (c == '\\') c = '/';
  key = text::to_lower(key);
  return sys::private_temp_dir() / "qvx-present" / hash::hex16(hash::fnv1a64(key));
}

bool needs_build(const fs::path& project) {
  auto built = mtime(project / "dist" / "index.html");
  if (!built) return true;
  for (const char* name : {"index.html", "vite.config.ts", "package.json", "tsconfig.json"})
    if (auto t = mtime(project / name); t && *t > *built) return true;
  return newer_below(project / "src", *built) || newer_below(project / "assets", *built);
}

}  // namespace present

namespace handlers {

Reply qvx_present_project(Args& args) {
  namespace fs = std::filesystem;
  const auto dir = args.get<std::string>("dir");
  const auto player = args.get<std::optional<std::string>>("player");
  const fs::path project{dir};

  if (!present::is_file(project / "project.json")) throw Error("这不是Tavik作品目录（缺 project.json）");

  bool built = false;
  if (present::is_file(project / "package.json") && present::needs_build(project)) {
    stage_project::ChildSpec spec = stage_project::npm_command({"run", "build"});
    spec.cwd = project;
    stage_project::ChildResult r;
    try {
      r = stage_project::run_child(spec, present::kBuildLimit);
    } catch (const Error& e) {
      throw Error(fmt::format("启动编译失败：{}", e.message()));
    }
    if (r.exit_code != 0) throw Error("编译失败，先修好再演示：\n" + present::build_output(r.out, r.err));
    built = true;
  }
  // The build is the project's own folder: a dist that is a link (to
  // anything, inside or out) is refused, naming it, before anything is read.
  const auto dist = fsx::try_open_dir_within(project, project / "dist");
  if (!present::is_file(project / "dist" / "index.html"))
    throw Error("工程里没有 dist/index.html（编译产物缺失），无法演示");
  // The page is read whole when it is made to open from disk: one past the
  // bound is refused by its size, before anything is copied.
  struct stat page {};
  if (dist && ::fstatat(dist->fd(), "index.html", &page, 0) == 0 &&
      static_cast<std::uint64_t>(page.st_size) > stage_project::kMaxProjectFileBytes)
    throw stage_project::FileTooBig(stage_project::too_big_message(
        "dist/index.html", static_cast<std::uint64_t>(page.st_size), stage_project::kMaxProjectFileBytes));

  // The player is found before anything is copied.
  std::optional<fs::path> chosen;
  if (player) {
    std::string_view t = text::trim(*player);
    if (!t.empty() && present::is_file(fs::path(std::string(t)))) chosen = fs::path(std::string(t));
  }
  auto program = playback::find_stage_player(chosen);
  if (!program) throw Error("没找到播放器 cindrel.exe，请先选择播放器程序");

  // The settings go along, each read by descriptor from the project folder,
  // not through a link, and under the project files' bound (one past it is
  // refused, naming it, before anything is copied).
  std::vector<std::pair<std::string, std::string>> settings;
  for (const char* name : {"project.json", "stage.json"}) {
    try {
      if (auto bytes = stage_project::read_project_file(project, name)) settings.emplace_back(name, std::move(*bytes));
    } catch (const stage_project::FileTooBig&) {
      throw;
    } catch (const Error&) {
      // a link or an unreadable file stays behind, as a missing one does
    }
  }

  // The presentation folder lies in this user's private temporary folder,
  // outside every project. The build is read from the project by descriptor:
  // a dist swapped for a link meanwhile fails the copy instead of leading out.
  fs::path folder;
  try {
    folder = present::presentation_dir(dir);
    present::private_parent();
    std::error_code ec;
    fs::remove_all(folder, ec);  // a failure is ignored
    fsx::CopyOptions copy;
    copy.from_within = project;
    fsx::copy_tree(project / "dist", folder, copy);
  } catch (const Error& e) {
    const std::string& m = e.message();
    if (e.kind() == ErrorKind::outside_project) throw;
    throw Error(m.starts_with("准备演示目录失败：") ? m : fmt::format("准备演示目录失败：{}", m));
  }
  std::vector<std::string> log;  // not shown
  stage_project::inline_share_page(folder, log);
  for (const auto& [name, bytes] : settings) {
    try {
      fsx::write_at(fsx::open_root(folder), name, bytes);
    } catch (const Error&) {
    }
  }

  try {
    playback::start_stage_player(*program, folder);
  } catch (const Error& e) {
    throw Error(fmt::format("启动播放器失败：{}", e.message()));
  }
  return Reply::string(fmt::format("已用播放器演示：{}（{}按 Esc 退出回编辑器）", folder.string(), built ? "刚编译，" : ""));
}

}  // namespace handlers

}  // namespace tavik::commands
