// The level skill, AGENTS.md and the MCP settings files that AI coding tools
// read in an engine project, kept in step with this program.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include "common/dir.hpp"
#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace tavik::project {

namespace fs = std::filesystem;

namespace {

fs::path skill_dir(const fs::path& project) {
  return project / ".codebuddy" / "skills" / "_led" / std::string(kSkillName);
}

fs::path skills_dir(const fs::path& project) { return project / ".codebuddy" / "skills"; }

// The folder holding the managed skill folder, below the project root, and
// the skills folder that keeps its backup.
constexpr std::string_view kSkillsRel = ".codebuddy/skills";
constexpr std::string_view kLedName = "_led";

// Bounds of what is read to compare or keep: the texts are far smaller.
constexpr std::size_t kMaxVersionBytes = 4096;
constexpr std::size_t kMaxSkillFileBytes = 4u << 20;
constexpr std::size_t kMaxAgentsBytes = 64u << 20;
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

// A path inside a folder split into its folder part ("" for none) and name.
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The file `rel` below `dir` as it stands there, without following a link;
// nullopt when missing, unreadable or behind a link.
std::optional<std::string> read_below(const fsx::Dir& dir, std::string_view rel, std::size_t max_bytes) {
  try {
    const auto [folder, name] = split_rel(rel);
    if (folder.empty()) return fsx::read_at(dir, name, max_bytes);
    auto sub = dir.try_descend(folder);
    if (!sub) return std::nullopt;
    return fsx::read_at(*sub, name, max_bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// True when `name` in `dir` is a folder or a link to one (a screen folder).
bool folder_or_link_to_one(const fsx::Dir& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The trimmed version text of the managed skill folder below `root`.
std::optional<std::string> installed_version_in(const fsx::Dir& root) {
  auto body = read_below(root, fmt::format("{}/{}/{}/.version", kSkillsRel, kLedName, kSkillName), kMaxVersionBytes);
  if (!body || !text::is_valid_utf8(*body)) return std::nullopt;
  auto t = text::trim(*body);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// One part of a version text: an unsigned decimal number with an optional
// leading "+"; anything else counts as 0.
std::uint64_t version_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::uint64_t> version_parts(std::string_view s) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    out.push_back(version_part(s.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A program name or path that is safe to show inside backquotes and to paste
// into a shell: no control characters, white space, backquotes or shell
// metacharacters.
bool is_plain_command(std::string_view s) {
  if (s.empty() || !text::is_valid_utf8(s)) return false;
  static constexpr std::string_view kRefused = "`$;&|<>(){}[]*?!\"'#~%^=";
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = text::next_code_point(s, pos);
    if (!cp) return false;
    if (*cp < 0x20 || *cp == 0x7f || (*cp >= 0x80 && *cp < 0xa0)) return false;
    if (text::is_white_space(*cp)) return false;
    if (*cp < 0x80 && kRefused.find(static_cast<char>(*cp)) != std::string_view::npos) return false;
  }
  return true;
}

struct McpFile {
  std::string_view rel;
  std::string_view container;
  bool with_type;
};

constexpr McpFile kMcpFiles[] = {
    {".codebuddy/mcp.json", "mcpServers", false},
    {".mcp.json", "mcpServers", true},
    {".cursor/mcp.json", "mcpServers", true},
    {".vscode/mcp.json", "servers", true},
};

}  // namespace

bool compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

std::optional<std::string> installed_skill_version(const fs::path& project_dir) {
  try {
    return installed_version_in(fsx::open_root(project_dir));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string normalize_path(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  std::string s = path_text(ec ? path : canon);
  for (char& c : s)
    if (c == '\\') c = '/';
  return text::to_lower(s);
}

std::string agents_command_text(const std::optional<std::string>& command_name) {
  if (command_name) {
    std::string_view name = text::trim(*command_name);
    if (is_plain_command(name)) return fmt::format("`{}`", name);
    log::warn("skill", "命令名不是单纯的程序名或路径，AGENTS.md 改写 qvx（忽略）");
  }
  return "`qvx`（如果命令不存在，先问用户 qvx.exe 装在哪，不要自己猜路径）";
}

std::string agents_command_bin(const std::optional<std::string>& command_name) {
  if (command_name) {
    std::string_view name = text::trim(*command_name);
    if (is_plain_command(name)) return std::string(name);
  }
  return "qvx";
}

namespace {

std::vector<std::string> write_mcp_configs_in(const fsx::Dir& root) {
  std::vector<std::string> written;
  for (const auto& f : kMcpFiles) {
    const auto [folder_rel, name] = split_rel(f.rel);
    // The settings file's folder, by descriptor: a link on the way fails the
    // write, naming it.
    std::optional<fsx::Dir> folder;
    try {
      if (!folder_rel.empty()) folder = root.try_descend(folder_rel);
    } catch (const std::exception& e) {
      throw Error(fmt::format("写 {} 失败：{}", f.rel, error_text(e)));
    }
    const fsx::Kind kind =
        folder_rel.empty() ? fsx::kind_at(root, name) : folder ? fsx::kind_at(*folder, name) : fsx::Kind::none;
    if (kind == fsx::Kind::link) {
      log::warn("project", fmt::format("{} 是链接，跳过（不覆盖）：工程里的文件不经由链接读写", f.rel));
      continue;
    }
    nlohmann::json doc = nlohmann::json::object();
    std::string current;
    bool exists = false;
    if (kind == fsx::Kind::file) {
      std::optional<std::string> body;
      try {
        body = fsx::read_at(folder ? *folder : root, name, kMaxSettingsBytes);
      } catch (const Error&) {
      }
      nlohmann::json parsed = body ? tavik::json::parse_generic(*body) : nlohmann::json();
      if (!body || parsed.is_discarded()) {
        log::warn("project", fmt::format("{} 不是合法 JSON，跳过（不覆盖）", f.rel));
        continue;
      }
      if (!parsed.is_object()) {
        log::warn("project", fmt::format("{} 顶层不是对象，跳过（不覆盖）", f.rel));
        continue;
      }
      doc = std::move(parsed);
      current = std::move(*body);
      exists = true;
    }
    auto& box = doc[std::string(f.container)];
    if (!box.is_object()) box = nlohmann::json::object();
    nlohmann::json entry = {{"url", fmt::format("http://127.0.0.1:{}/mcp", kMcpPort)}};
    if (f.with_type) entry["type"] = "http";
    box["Orvane"] = std::move(entry);
    box.erase("qvx");
    std::string next = json::dump_pretty(doc) + "\n";
    if (exists && current == next) continue;
    try {
      if (!folder_rel.empty() && !folder) folder = root.descend(folder_rel, true);
      fsx::write_at(folder ? *folder : root, name, next);
    } catch (const std::exception& e) {
      throw Error(fmt::format("写 {} 失败：{}", f.rel, error_text(e)));
    }
    written.emplace_back(f.rel);
  }
  return written;
}

// Moves the managed skill folder `led`/led-level aside into `skills` (both
// held open from the project root) under the first free name of
// led-level.bak, led-level.bak-2, …; when it cannot be kept the install is
// refused rather than writing over the user's files. Fills in what differs
// from the built-in files and where the older folder went.
void back_up_skill(const fsx::Dir& skills, const fsx::Dir& led, const fs::path& project_dir, SkillSync& out) {
  const std::string name(kSkillName);
  fsx::Dir old = led.sub(name);
  // Skill files that were there but differ from the built-in ones, or were
  // missing: the older folder keeps them as a whole (led-level.bak).
  for (const auto& f : skill_files()) {
    const auto body = read_below(old, f.path, kMaxSkillFileBytes);
    if (!body || *body != f.text) out.replaced.emplace_back(f.path);
  }
  // Earlier backups (and the notes a user put into them) stay: this one
  // takes the first free name.
  try {
    const std::string kept = keep_aside(led, name, skills, name + ".bak");
    out.skill_backup = path_text(skills_dir(project_dir) / u8path(kept));
  } catch (const Error& e) {
    throw Error(fmt::format("旧技能目录没有保留下来（没有覆盖它）：{}", e.message()));
  }
}

}  // namespace

std::vector<std::string> remove_dead_sync_temps(const fsx::Dir& root) {
  auto removed = fsx::remove_dead_temps_in(
      root, {{"", false}, {".codebuddy", false}, {".cursor", false}, {".vscode", false}, {kSkillsRel, true}});
  for (std::string_view rel : kProjectDirs)
    for (auto& name : fsx::remove_dead_temps_in(root, {{rel, false}})) removed.push_back(std::move(name));
  return removed;
}

std::vector<std::string> write_mcp_configs(const fs::path& project_dir) {
  refuse_linked_parts(project_dir);
  return write_mcp_configs_in(fsx::open_root(project_dir));
}

std::vector<std::string> write_mcp_configs(const fsx::Dir& root) { return write_mcp_configs_in(root); }

SkillSync sync_skill_files(const fs::path& project_dir, const std::optional<std::string>& command_name,
                           bool force) {
  refuse_linked_parts(project_dir);
  return sync_skill_files(fsx::open_root(project_dir), project_dir, command_name, force);
}

SkillSync sync_skill_files(const fsx::Dir& root, const fs::path& project_dir,
                           const std::optional<std::string>& command_name, bool force) {
  // What a sync that was stopped mid-write left goes first.
  for (const auto& rel : remove_dead_sync_temps(root)) log::info("skill", fmt::format("清理残留：{}", rel));
  std::optional<std::string> previous = installed_version_in(root);

  // The project's folders, each opened from the root: one that is a link
  // (or no folder) is named and passed over with what goes into it.
  std::optional<fsx::Dir> folders[std::size(kProjectDirs)];
  for (std::size_t i = 0; i < std::size(kProjectDirs); ++i) {
    try {
      folders[i] = root.sub(kProjectDirs[i], true);
    } catch (const std::exception& e) {
      log::warn("project", fmt::format("创建 {} 目录失败（忽略）：{}", kProjectDirs[i], error_text(e)));
    }
  }
  const auto& levels = folders[0];
  const auto& screens = folders[1];
  const auto& planning = folders[2];
  if (levels) write_if_missing(*levels, "README.md", levels_readme_text());
  auto meta = read_project_meta(root);
  if (meta) write_if_missing(root, "README.md", readme_text(meta->name, meta->grid_w, meta->grid_h, meta->kind));
  if (planning)
    write_if_missing(*planning, "00-玩法说明.md", planning_doc_text(meta ? meta->name : std::string()));
  if (screens) {
    bool any = false;
    for (const auto& name : fsx::names_at(*screens)) any = any || folder_or_link_to_one(*screens, name);
    if (!any) {
      try {
        write_if_missing(screens->sub("主屏", true), "index.html", screen_page_html("主屏", 1280, 720));
      } catch (const std::exception& e) {
        log::warn("project", fmt::format("创建 {}/主屏 目录失败（忽略）：{}", kScreensDir, error_text(e)));
      }
    }
  }
  try {
    write_mcp_configs_in(root);
  } catch (const std::exception& e) {
    log::warn("skill", fmt::format("写工程 MCP 配置失败（忽略）：{}", error_text(e)));
  }

  if (!force && previous) {
    if (*previous == kSkillVersion) return {false, std::string(kSkillVersion), previous};
    if (!compare_versions(kSkillVersion, *previous)) {
      log::err(log::line("skill", fmt::format("已装 {} 比程序内置 {} 新 → 跳过（不降级；要强制降级加 --force）",
                                              *previous, kSkillVersion)));
      return {false, *previous, previous};
    }
  }

  const fs::path dir = skill_dir(project_dir);
  SkillSync out{true, std::string(kSkillVersion), previous};
  // Every folder of the skill is opened from the project root: a link
  // anywhere on the way fails the install, naming it, before anything in
  // it is moved or written.
  fsx::Dir target;
  try {
    const fsx::Dir skills = root.descend(kSkillsRel, true);
    const fsx::Dir led = skills.sub(kLedName, true);
    if (fsx::kind_at(led, kSkillName) == fsx::Kind::folder) back_up_skill(skills, led, project_dir, out);
    target = led.sub(kSkillName, true);
  } catch (const std::exception& e) {
    throw Error(fmt::format("创建技能目录失败 {}：{}", path_text(dir), error_text(e)));
  }
  for (const auto& f : skill_files()) {
    const auto [folder_rel, name] = split_rel(f.path);
    std::optional<fsx::Dir> folder;
    if (!folder_rel.empty()) {
      try {
        folder = target.descend(folder_rel, true);
      } catch (const std::exception& e) {
        throw Error(fmt::format("创建技能子目录失败 {}：{}", path_text(dir / u8path(folder_rel)), error_text(e)));
      }
    }
    try {
      fsx::write_at(folder ? *folder : target, name, f.text);
    } catch (const std::exception& e) {
      throw Error(fmt::format("写入技能文件失败 {}：{}", path_text(dir / u8path(f.path)), error_text(e)));
    }
  }
  // AGENTS.md goes first: the version file marks the skill as current only
  // once everything it stands for has been written.
  std::string agents = agents_template();
  replace_all(agents, "{{VERSION}}", kSkillVersion);
  replace_all(agents, "{{CMD}}", agents_command_text(command_name));
  replace_all(agents, "{{BIN}}", agents_command_bin(command_name));
  // An AGENTS.md that differs (edited by someone) is kept beside it first.
  if (fsx::kind_at(root, "AGENTS.md") == fsx::Kind::file) {
    std::optional<std::string> old;
    try {
      old = fsx::read_at(root, "AGENTS.md", kMaxAgentsBytes);
    } catch (const Error&) {
    }
    if (old && *old != agents) {
      // Moved aside whole under a name of its own: an earlier backup stays.
      try {
        out.agents_backup_name = keep_aside(root, "AGENTS.md", root, "AGENTS.md.bak");
      } catch (const std::exception& e) {
        throw Error(fmt::format("备份 AGENTS.md 失败（没有覆盖它）：{}", error_text(e)));
      }
      out.agents_backup = true;
    }
  }
  try {
    fsx::write_at(root, "AGENTS.md", agents);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入 AGENTS.md 失败：{}", error_text(e)));
  }
  try {
    fsx::write_at(target, ".version", kSkillVersion);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写技能版本失败：{}", error_text(e)));
  }
  return out;
}

std::string keep_aside(const fsx::Dir& from, std::string_view name, const fsx::Dir& to, std::string_view base) {
  constexpr int kMaxBackups = 1000;
  const std::string source(name);
  for (int n = 1; n <= kMaxBackups; ++n) {
    const std::string candidate = n == 1 ? std::string(base) : fmt::format("{}-{}", base, n);
    if (::syscall(SYS_renameat2, from.fd(), source.c_str(), to.fd(), candidate.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    if (errno != EEXIST) throw Error(fmt::format("保留备份 {} 失败：{}", candidate, std::strerror(errno)));
  }
  throw Error(fmt::format("保留备份 {} 失败：已有 {} 份备份，请先整理", base, kMaxBackups));
}

std::optional<std::string> skill_sync_note(const SkillSync& sync) {
  std::vector<std::string> parts;
  if (sync.agents_backup)
    parts.push_back(fmt::format("AGENTS.md（原文件存为 {}）",
                                sync.agents_backup_name.empty() ? std::string("AGENTS.md.bak") : sync.agents_backup_name));
  if (!sync.replaced.empty()) {
    std::string names;
    for (const auto& n : sync.replaced) names += (names.empty() ? "" : "、") + n;
    parts.push_back(fmt::format("技能文件 {}（原目录存为 {}）", names, sync.skill_backup.value_or("")));
  }
  // The older skill folder is kept whenever it was moved aside: said also
  // when none of its files differed.
  const bool kept_only = sync.replaced.empty() && sync.skill_backup;
  if (parts.empty() && !kept_only) return std::nullopt;
  std::string line = fmt::format("[skill] 已按内置 {} 重装", sync.version);
  if (!parts.empty()) line += "，替换了有改动或缺失的：";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "；" : "") + parts[i];
  if (kept_only) line += fmt::format("{}原技能目录存为 {}", parts.empty() ? "，" : "；", *sync.skill_backup);
  return line;
}

}  // namespace tavik::project
