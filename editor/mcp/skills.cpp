#include "editor/mcp/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/setup.hpp"

namespace tavik::stage_project {

namespace skill_data {
struct Packed {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};
extern const Packed kFiles[];
extern const std::size_t kCount;
}  // namespace skill_data

namespace {

using nlohmann::json;

constexpr std::string_view kSkillName = "tavik-content";

fs::path skills_root(const fs::path& root) { return root / ".codebuddy" / "skills"; }

// True when `p` (existing or not) stays inside the project folder once links
// are resolved: nothing is written or deleted through a link that leads out.
bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  (void)ci;
  return ri == r.end();
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Removes a folder tree below the project; failures are silent.
void remove_tree(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec)) || !inside(root, p.parent_path())) return;
  fs::remove_all(p, ec);
}

std::optional<std::string> version_text(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void warn(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

const std::vector<SkillFile>& skill_files() {
  static const std::vector<SkillFile> files = [] {
    std::vector<SkillFile> out;
    for (std::size_t i = 0; i < skill_data::kCount; ++i) {
      const auto& f = skill_data::kFiles[i];
      out.push_back({f.path, std::string_view(reinterpret_cast<const char*>(f.bytes), f.size)});
    }
    return out;
  }();
  return files;
}

std::string skill_version_of(std::string_view skill_json) {
  json doc = tavik::json::parse_generic(skill_json);
  if (doc.is_discarded()) return "0.0.0";
  return version_text(doc).value_or("0.0.0");
}

std::string builtin_skill_version() {
  for (const auto& f : skill_files()) {
    if (f.path == "skill.json") return skill_version_of(f.text);
  }
  return "0.0.0";
}

fs::path content_skill_dir(const fs::path& root) { return skills_root(root) / std::string(kSkillName); }

std::string install_skills(const fs::path& root, bool force) {
  const std::string version = builtin_skill_version();
  fs::path skills = skills_root(root);
  fs::path retired = skills / "tavik-stage";
  if (is_folder(retired)) remove_tree(root, retired);

  if (!force && installed_skill_version(root) == version) return version;

  fs::path dir = content_skill_dir(root);
  if (!inside(root, dir)) throw Error(fmt::format("创建技能目录失败：{}", "路径越界"));
  if (is_folder(dir)) {
    fs::path bak = skills / (std::string(kSkillName) + ".bak");
    remove_tree(root, bak);
    std::error_code ec;
    fs::rename(dir, bak, ec);
    if (ec) remove_tree(root, dir);
  }
  for (const auto& f : skill_files()) {
    fs::path target = dir / fs::path(f.path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error(fmt::format("创建技能目录失败：{}", ec.message()));
    fsx::atomic_write(target, f.text);
  }
  fsx::atomic_write(dir / ".version", version + "\n");
  return version;
}

json skill_info(std::string_view dir) {
  fs::path root = resolve_project_dir(dir);
  fs::path skills = skills_root(root);
  std::string bundled = builtin_skill_version();
  std::optional<std::string> installed = installed_skill_version(root);
  fs::path custom = skills / "tavik-custom";
  json info = json::object();
  info["bundled"] = bundled;
  info["consistent"] = installed && *installed == bundled;
  info["customDir"] = display_path(custom);
  info["customExists"] = is_folder(custom);
  info["dir"] = display_path(content_skill_dir(root));
  info["hasBackup"] = is_folder(skills / (std::string(kSkillName) + ".bak"));
  info["installed"] = installed ? json(*installed) : json(nullptr);
  return info;
}

const std::vector<McpTarget>& mcp_targets() {
  static const std::vector<McpTarget> targets = {
      {".codebuddy/mcp.json", "mcpServers", false},
      {".mcp.json", "mcpServers", true},
      {".cursor/mcp.json", "mcpServers", true},
      {".vscode/mcp.json", "servers", true},
  };
  return targets;
}

std::vector<std::string> write_mcp_configs(const fs::path& root) {
  const std::string url = stage_mcp::mcp_url();
  std::vector<std::string> written;
  for (const auto& t : mcp_targets()) {
    const std::string rel(t.rel);
    fs::path file = root / fs::path(rel);
    if (!inside(root, file)) {
      warn(fmt::format("[mcp] ⚠ {} 指向工程外，跳过（不覆盖）\n", rel));
      continue;
    }
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(file, ec));
    std::string old;
    json doc = json::object();
    if (existed) {
      if (read_whole(file, old) != 0) {
        warn(fmt::format("[mcp] ⚠ {} 不是合法 JSON，跳过（不覆盖）\n", rel));
        continue;
      }
      doc = tavik::json::parse_generic(old);
      if (doc.is_discarded()) {
        warn(fmt::format("[mcp] ⚠ {} 不是合法 JSON，跳过（不覆盖）\n", rel));
        continue;
      }
      if (!doc.is_object()) {
        warn(fmt::format("[mcp] ⚠ {} 顶层不是对象，跳过（不覆盖）\n", rel));
        continue;
      }
    }
    json entry = {{"url", url}};
    if (t.typed) entry["type"] = "http";
    const std::string table(t.table);
    if (!doc.contains(table) || !doc[table].is_object()) doc[table] = json::object();
    doc[table]["qvx-stage"] = entry;
    doc[table].erase("tavik-stage");
    std::string text = pretty(doc) + "\n";
    if (existed && text == old) continue;
    fsx::atomic_write_within(root, file, text);
    written.push_back(rel);
  }
  return written;
}

void use_skill_pack() {
  set_ai_files({[] { return builtin_skill_version(); },
                [](const fs::path& root, bool force) { return install_skills(root, force); },
                [](const fs::path& root) { return write_mcp_configs(root); }});
}

}  // namespace tavik::stage_project
