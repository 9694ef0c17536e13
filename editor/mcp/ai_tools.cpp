/*
 * Keeps the chosen AI tool as a small JSON object and turns it into an argument vector, which is
 * spawned with the project folder as its last argument. One preset table serves the listing, the
 * check on saving and the launcher lookup. A preset tool is resolved here to a full path, while a
 * custom command is only split into words and its program left to posix_spawnp to find. The choice
 * is read from disk at each opening and cached nowhere, so a saved change counts from the next
 * one.
 */
#include "editor/mcp/ai_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"

extern char** environ;

namespace tavik::stage_project {

namespace {

using nlohmann::json;

struct Preset {
  std::string_view id;
  std::string_view name;
  // Launcher names, the preferred one first. Empty for "custom", which ai_tool_argv handles before
  // it looks at this table.
  std::vector<std::string_view> search;
};

const std::vector<Preset>& presets() {
  static const std::vector<Preset> table = {
      {"codebuddy", "CodeBuddy", {"buddycn", "codebuddy"}},
      {"cursor", "Cursor", {"cursor"}},
      {"vscode", "VS Code", {"code"}},
      {"trae", "Trae", {"trae"}},
      {"custom", "自定义命令", {}},
  };
  return table;
}

// Where CodeBuddy installs itself outside PATH, below the user's data folder
// and then /opt.
constexpr std::string_view kCodeBuddyPlaces[] = {
    "Programs/CodeBuddy CN/bin/buddycn",
    "Programs/CodeBuddy/bin/codebuddy",
    "CodeBuddy CN/bin/buddycn",
    "CodeBuddy/bin/codebuddy",
};

// XDG_DATA_HOME replaces ~/.local/share rather than adding to it, and an empty variable counts as
// unset. The order matters: a copy in the user's folder is preferred to one in /opt.
std::vector<fs::path> install_bases() {
  std::vector<fs::path> out;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data && *data) out.emplace_back(data);
  else if (home && *home) out.push_back(fs::path(home) / ".local" / "share");
  out.emplace_back("/opt");
  return out;
}

// A file that can be run.
bool is_launcher(const fs::path& p) {
  std::error_code ec;
  // The file type is tested too because a folder usually has its execute bit set and would pass
  // access alone. Links are followed, so a link to a program counts.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The first folder of PATH that holds launcher `name` (empty pieces, which
// would mean the working folder, are skipped).
std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // A name with a slash is a path already and is not looked up on PATH.
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (is_launcher(candidate)) return candidate;
    }
    // The last piece has no colon after it. The loop must end before remove_prefix, since npos + 1
    // wraps to 0 and the same piece would be read for ever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A member of the wrong type reads like a missing one, so {"id": 3} gives the fallback where a
// plain get would throw.
std::string text_member(const json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// An ended child stays a zombie until it is waited for. A detached thread does that, so the caller
// need not block while the tool runs; pid is captured by value because the thread outlives this
// call.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

fs::path ai_tool_config_path() { return fs::path(app_data_dir_string()) / "ai-tool.json"; }

json load_ai_tool_config() {
  std::string text;
  if (read_whole(ai_tool_config_path(), text) == 0) {
    json doc = tavik::json::parse_generic(text);
    // The id is not compared with the presets and the command is not checked at all: an unknown id
    // is returned as it stands and fails later in ai_tool_argv.
    if (doc.is_object() && doc.contains("id") && doc["id"].is_string()) return doc;
  }
  return {{"command", ""}, {"id", "codebuddy"}};
}

json ai_tool_presets() {
  json out = json::array();
  for (const auto& p : presets()) {
    json search = json::array();
    for (auto s : p.search) search.push_back(std::string(s));
    out.push_back({{"id", std::string(p.id)}, {"name", std::string(p.name)}, {"search", std::move(search)}});
  }
  return out;
}

namespace {
json state_with(json config) {
  return {{"config", std::move(config)},
          {"path", display_path(ai_tool_config_path())},
          {"presets", ai_tool_presets()}};
}
}  // namespace

json ai_tool_state() { return state_with(load_ai_tool_config()); }

json save_ai_tool(std::string_view id, const std::optional<std::string>& command) {
  auto preset = std::find_if(presets().begin(), presets().end(), [&](const Preset& p) { return p.id == id; });
  // Both refusals come before the disk is touched, so a rejected choice leaves the earlier file as
  // it was.
  if (preset == presets().end()) throw Error(fmt::format("不认识的 AI 工具：{}", id));
  std::string cmd(text::trim(command.value_or("")));
  if (id == "custom" && cmd.empty()) throw Error("自定义工具要填启动命令（如 code 或某程序的完整路径）");
  // The command is stored for a preset as well, though ai_tool_argv uses it only when the id is
  // "custom".
  json config = {{"command", cmd}, {"id", std::string(id)}};
  fs::path file = ai_tool_config_path();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fsx::atomic_write(file, pretty(config));
  return state_with(std::move(config));
}

std::vector<std::string> split_command(std::string_view command) {
  std::string whole(text::trim(command));
  // Tried before splitting so that a path with blanks needs no quotes: an existing "/opt/My
  // Tools/tool" stays whole instead of becoming "/opt/My" and "Tools/tool".
  if (whole.find('/') != std::string::npos ? is_launcher(whole) : find_on_path(whole).has_value()) return {whole};
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: in "tool ''" the quotes set it, so the result
  // is "tool" and "".
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    char c = whole[i];
    // The order of the branches carries the quoting rules. Single quotes come first, so a
    // backslash inside them is literal; the backslash comes before the double quote, so \" does
    // not close one. A backslash at the very end has nothing to escape and is kept as a character.
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
    } else if (c == '\\' && i + 1 < whole.size()) {
      word += whole[++i];
      in_word = true;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // built.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // Also ends a word whose quote was never closed: "a b with only the opening quote gives the one
  // word a b.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> ai_tool_argv(const json& config, const std::string& folder) {
  const std::string id = text_member(config, "id", "codebuddy");
  const std::string command(text::trim(text_member(config, "command", "")));
  std::vector<std::string> argv;
  if (id == "custom") {
    if (command.empty()) throw Error("还没配置自定义 AI 工具命令（AI 工具 → 默认打开 AI 工具）");
    argv = split_command(command);
  } else {
    // Candidates in order of preference, of which only the first is used. The order of names
    // outranks the order of PATH folders: buddycn in the last folder beats codebuddy in the first.
    std::vector<fs::path> found;
    auto preset = std::find_if(presets().begin(), presets().end(), [&](const Preset& p) { return p.id == id; });
    if (preset != presets().end()) {
      for (auto name : preset->search) {
        if (auto p = find_on_path(name)) found.push_back(*p);
      }
    }
    if (id == "codebuddy") {
      for (const auto& base : install_bases()) {
        for (auto place : kCodeBuddyPlaces) {
          fs::path p = base / fs::path(std::string(place));
          if (!is_launcher(p)) continue;
          bool seen = std::any_of(found.begin(), found.end(), [&](const fs::path& f) {
            // Compares the spelling only, with "." and ".." folded; links are not resolved.
            return f.lexically_normal() == p.lexically_normal();
          });
          if (!seen) found.push_back(p);
        }
      }
    }
    if (found.empty()) {
      throw Error(fmt::format("没找到 {} 的启动命令：请确认已安装，或在「AI 工具」里改成自定义命令", id));
    }
    argv.push_back(found.front().string());
  }
  // The launcher has to stand before the folder: in an empty vector the folder itself would become
  // the program to run.
  if (argv.empty()) throw Error("还没配置自定义 AI 工具命令（AI 工具 → 默认打开 AI 工具）");
  argv.push_back(folder);
  return argv;
}

void open_in_ai_tool(std::string_view dir) {
  fs::path root = resolve_project_dir(dir);
  std::vector<std::string> argv = ai_tool_argv(load_ai_tool_config(), display_path(root));

  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must therefore stay unchanged until the
  // spawn returns. The null after them ends the list for exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Its own session: the tool outlives the editor and never shares our
  // process group; it reads nothing from us and inherits no other handle.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes everything from descriptor 3 up. Descriptors 1 and 2 stay open, so the tool's output
  // goes where the editor's goes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without an empty one the tool would start with whatever
  // signals the calling thread has blocked. It takes effect only through the SETSIGMASK flag
  // below.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // Searches PATH only when args[0] has no slash, which is how a custom "code" is found. The error
  // number is the return value; errno is not used.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw Error(fmt::format("启动失败：{}", std::strerror(rc)));
  reap_later(pid);
}

}  // namespace tavik::stage_project
