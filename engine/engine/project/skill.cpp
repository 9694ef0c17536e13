// The level skill, AGENTS.md and the MCP settings files that AI coding tools
// read in an engine project, kept in step with this program.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/scans.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

namespace tavik::project {

namespace fs = std::filesystem;

namespace {

fs::path skill_dir(const fs::path& project) {
  return project / ".codebuddy" / "skills" / "_led" / std::string(kSkillName);
}

fs::path skill_backup_dir(const fs::path& project) {
  return project / ".codebuddy" / "skills" / (std::string(kSkillName) + ".bak");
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
  auto body = fsx::try_read_file(skill_dir(project_dir) / ".version");
  if (!body || !text::is_valid_utf8(*body)) return std::nullopt;
  auto t = text::trim(*body);
  if (t.empty()) return std::nullopt;
  return std::string(t);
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

std::vector<std::string> write_mcp_configs(const fs::path& project_dir) {
  refuse_linked_parts(project_dir);
  std::vector<std::string> written;
  for (const auto& f : kMcpFiles) {
    fs::path file = project_dir / u8path(f.rel);
    nlohmann::json doc = nlohmann::json::object();
    std::string current;
    bool exists = false;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto body = fsx::try_read_file(file);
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
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    try {
      fsx::atomic_write(file, next);
    } catch (const std::exception& e) {
      throw Error(fmt::format("写 {} 失败：{}", f.rel, error_text(e)));
    }
    written.emplace_back(f.rel);
  }
  return written;
}

SkillSync sync_skill_files(const fs::path& project_dir, const std::optional<std::string>& command_name,
                           bool force) {
  refuse_linked_parts(project_dir);
  std::optional<std::string> previous = installed_skill_version(project_dir);

  for (auto dir : kProjectDirs) {
    std::error_code ec;
    fs::create_directories(project_dir / u8path(dir), ec);
    if (ec) log::warn("project", fmt::format("创建 {} 目录失败（忽略）：{}", dir, ec.message()));
  }
  write_if_missing(project_dir / u8path(kLevelsDir) / "README.md", levels_readme_text());
  auto meta = read_project_meta(project_dir);
  if (meta) {
    write_if_missing(project_dir / "README.md",
                     readme_text(meta->name, meta->grid_w, meta->grid_h, meta->kind));
  }
  {
    fs::path plan = project_dir / u8path(kPlanningDir) / u8path("00-玩法说明.md");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(plan, ec)))
      write_if_missing(plan, planning_doc_text(meta ? meta->name : std::string()));
  }
  {
    fs::path screens = project_dir / u8path(kScreensDir);
    std::error_code ec;
    fs::directory_iterator it(screens, ec);
    if (!compile::screen_dirs_next(it)) {
      fs::path main = screens / u8path("主屏");
      std::error_code ignored;
      fs::create_directories(main, ignored);
      write_if_missing(main / "index.html", screen_page_html("主屏", 1280, 720));
    }
  }
  try {
    write_mcp_configs(project_dir);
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

  fs::path dir = skill_dir(project_dir);
  std::error_code ec;
  SkillSync out{true, std::string(kSkillVersion), previous};
  // Skill files that were there but differ from the built-in ones, or were
  // missing: the older folder keeps them as a whole (led-level.bak).
  if (fs::is_directory(dir, ec)) {
    for (const auto& f : skill_files()) {
      const auto body = fsx::try_read_file(dir / u8path(f.path));
      if (!body || *body != f.text) out.replaced.emplace_back(f.path);
    }
    if (!out.replaced.empty()) out.skill_backup = path_text(skill_backup_dir(project_dir));
  }
  if (fs::exists(dir, ec)) {
    fs::path bak = skill_backup_dir(project_dir);
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(bak, ignored))) fs::remove_all(bak, ignored);
    std::error_code mv;
    fs::rename(dir, bak, mv);
    if (mv) {
      log::warn("skill", fmt::format("旧技能目录备份失败（{}）→ 改为原地覆盖", mv.message()));
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string name = it->path().filename().string();
        bool keep = name == ".version";
        for (const auto& f : skill_files()) keep = keep || name == f.path;
        if (!keep) fs::remove(it->path(), e2);
      }
    }
  }
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("创建技能目录失败 {}：{}", path_text(dir), ec.message()));
  for (const auto& f : skill_files()) {
    fs::path file = dir / u8path(f.path);
    fs::create_directories(file.parent_path(), ec);
    if (ec)
      throw Error(fmt::format("创建技能子目录失败 {}：{}", path_text(file.parent_path()), ec.message()));
    try {
      fsx::atomic_write(file, f.text);
    } catch (const std::exception& e) {
      throw Error(fmt::format("写入技能文件失败 {}：{}", path_text(file), error_text(e)));
    }
  }
  // AGENTS.md goes first: the version file marks the skill as current only
  // once everything it stands for has been written.
  std::string agents = agents_template();
  replace_all(agents, "{{VERSION}}", kSkillVersion);
  replace_all(agents, "{{CMD}}", agents_command_text(command_name));
  replace_all(agents, "{{BIN}}", agents_command_bin(command_name));
  // An AGENTS.md that differs (edited by someone) is kept beside it first.
  const fs::path agents_path = project_dir / "AGENTS.md";
  if (fs::is_regular_file(fs::symlink_status(agents_path, ec))) {
    if (auto old = fsx::try_read_file(agents_path); old && *old != agents) {
      try {
        fsx::atomic_write(project_dir / "AGENTS.md.bak", *old);
      } catch (const std::exception& e) {
        throw Error(fmt::format("备份 AGENTS.md 失败（没有覆盖它）：{}", error_text(e)));
      }
      out.agents_backup = true;
    }
  }
  try {
    fsx::atomic_write(agents_path, agents);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写入 AGENTS.md 失败：{}", error_text(e)));
  }
  try {
    fsx::atomic_write(dir / ".version", kSkillVersion);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写技能版本失败：{}", error_text(e)));
  }
  return out;
}

std::optional<std::string> skill_sync_note(const SkillSync& sync) {
  std::vector<std::string> parts;
  if (sync.agents_backup) parts.push_back("AGENTS.md（原文件存为 AGENTS.md.bak）");
  if (!sync.replaced.empty()) {
    std::string names;
    for (const auto& n : sync.replaced) names += (names.empty() ? "" : "、") + n;
    parts.push_back(fmt::format("技能文件 {}（原目录存为 {}）", names, sync.skill_backup.value_or("")));
  }
  if (parts.empty()) return std::nullopt;
  std::string line = fmt::format("[skill] 已按内置 {} 重装，替换了有改动或缺失的：", sync.version);
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "；" : "") + parts[i];
  return line;
}

}  // namespace tavik::project
