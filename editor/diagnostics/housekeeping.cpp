/*
 * Keeps the editor's log and run marker, reports where its data lives, and opens paths in the
 * desktop's file manager. Log and marker locations come from the workspace library, so writer and
 * reader agree on them without passing paths around. A marker is written during a run and taken,
 * that is read and deleted, by whoever wants to know how that run ended. Writing and launching
 * report trouble as Error, whereas a marker that is missing or is not JSON simply reads as null.
 */
#include "editor/diagnostics/housekeeping.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/version.hpp"

// Passed to the spawned program so that it inherits the editor's environment, including the
// desktop session variables.
extern char** environ;

namespace tavik::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

// Missing text, invalid JSON and a stored JSON null all look the same to the caller.
nlohmann::json parse_or_null(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  try {
    return json::read<nlohmann::json>(*body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                     std::string_view message) {
  // Every field is kept on the one line: a line break (LF, CR or CRLF) in
  // any of them becomes the mark, so no field can start a line of its own.
  const auto one_line = [](std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
      const char c = field[i];
      // The CR of a CRLF pair is dropped and its LF writes the mark, so "a\r\nb" gives one mark,
      // not two. A lone CR gets its own.
      if (c == '\r' && i + 1 < field.size() && field[i + 1] == '\n') continue;
      if (c == '\n' || c == '\r') out += " ⏎ ";
      else out += c;
    }
    return out;
  };
  return fmt::format("{} [{}] {} {}\n", one_line(timestamp), text::to_upper(one_line(level)), one_line(target),
                     one_line(message));
}

void append_log(std::string_view level, std::string_view target, std::string_view message) {
  const fs::path file = lib::editor_log_path();
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A missing file sets ec and skips the roll-over. The size is tested before writing, so a file
  // of exactly 2097152 bytes still takes this line and moves on the next call.
  if (!ec && size > kLogRollBytes) {
    fs::path previous = file;
    // Only ".log" is replaced, and the dot is added by the call: editor.log becomes editor.log.1.
    previous.replace_extension("log.1");
    fs::rename(file, previous, ec);  // a failed roll-over only leaves the file growing
  }
  const std::string line = log_line(lib::local_timestamp(), level, target, message);
  const int fd = fsx::open_log(file, true);
  if (fd < 0) throw Error(fmt::format("写日志失败：{}", std::strerror(errno)));
  std::size_t done = 0;
  // write may accept only part of the line, so each turn resumes at done; an interrupted call is
  // simply repeated.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error(fmt::format("写日志失败：{}", std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw Error(fmt::format("写日志失败：{}", std::strerror(errno)));
}

nlohmann::json app_info() {
  std::string project_dir;
  if (auto dir = lib::current_project_dir(); dir && !dir->empty()) {
    project_dir = path_text(*dir);
  } else {
    // With no project open the working directory stands in; if that cannot be read either,
    // projectDir stays empty.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) project_dir = path_text(cwd);
  }
  nlohmann::json out = nlohmann::json::object();
  out["dataDir"] = path_text(lib::app_data_dir());
  out["logFile"] = path_text(lib::editor_log_path());
  out["projectDir"] = project_dir;
  out["version"] = std::string(cmd::kProductVersion);
  return out;
}

void reveal_path(std::string_view raw) {
  const std::string path(text::trim(raw));
  if (path.empty()) throw Error("路径为空");
  std::error_code ec;
  std::string arg = path;
  // symlink_status looks at the link itself, so a dangling link counts as existing and its folder
  // is opened.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // The file manager cannot select an entry: it opens the folder holding it.
    fs::path parent = fs::path(path).parent_path();
    // A bare name such as "notes.txt" has no parent part; its folder is the current one.
    arg = parent.empty() ? std::string(".") : parent.string();
  }
  // A path that begins with "-" would be read as an option.
  if (arg.starts_with("-")) arg = "./" + arg;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard streams go to /dev/null, so the program neither reads from the editor's terminal nor
  // writes to it.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the file manager lives on after the editor.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string prog = "xdg-open";
  std::vector<char*> argv{prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error code instead of setting errno. It covers only the start: a
  // later failure of xdg-open is not reported.
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw Error(fmt::format("打开资源管理器失败：{}", std::strerror(rc)));
  // Not waited for; only reaped when it ends, so no zombie stays behind.
  std::thread([pid] {
    // pid is captured by value because reveal_path returns while this thread is still waiting.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void write_run_marker(const nlohmann::json& value) {
  std::string text;
  try {
    // Serialised before the file is touched, so a value that cannot be dumped leaves the previous
    // marker in place.
    text = json::dump(value);
  } catch (const std::exception& e) {
    throw Error(error_text(e));
  }
  try {
    fsx::atomic_write(lib::run_state_path(), text);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写运行标记失败：{}", error_text(e)));
  }
}

nlohmann::json read_run_marker() { return parse_or_null(fsx::try_read_file(lib::run_state_path())); }

nlohmann::json take_run_marker() {
  const fs::path path = lib::run_state_path();
  // Read before removal and parsed after it, so a damaged marker is deleted too and does not turn
  // up again at the next start.
  auto body = fsx::try_read_file(path);
  std::error_code ec;
  fs::remove(path, ec);
  return parse_or_null(body);
}

}  // namespace tavik::diagnostics
