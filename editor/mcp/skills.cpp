/*
 * Installs the built-in skill documents into a project and registers the editor's local MCP
 * address in the settings files of AI tools. The embedded byte table is turned into string views
 * once, and both the version check and the install read those views. An install clears leftovers,
 * compares versions, moves an existing folder aside and then writes the texts, with the version
 * marker last. Settings are merged one target at a time: content that cannot be merged is reported
 * on stderr and skipped, while a failed write throws. Both kinds of write go through folder
 * handles opened from the project root.
 */
#include "editor/mcp/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/setup.hpp"
#include "engine/engine/project/project.hpp"

namespace tavik::stage_project {

namespace skill_data {
// `path` becomes a string_view without a given length, so it must end in a zero. `bytes` is taken
// together with `size` and needs no terminator.
struct Packed {
  const char* path;
  const unsigned char* bytes;
  std::size_t size;
};
// `extern` gives these constants external linkage; a const at namespace scope would otherwise be
// private to one translation unit.
extern const Packed kFiles[];
extern const std::size_t kCount;
}  // namespace skill_data

namespace {

using nlohmann::json;

constexpr std::string_view kSkillName = "tavik-content";
// The most of a settings file that is read.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

// Must name the same folder as skills_root: this form is walked from an open handle, the other
// builds paths for display and status checks.
constexpr std::string_view kSkillsRel = ".codebuddy/skills";

fs::path skills_root(const fs::path& root) { return root / ".codebuddy" / "skills"; }

// The error_code overload turns a failed lookup into false instead of an exception. is_directory
// follows links, so a link to a folder counts as a folder here, unlike in the kind_at checks.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// True when a piece of `rel` below `from` is a link (a folder that is no
// folder is not).
bool link_on_the_way(const fsx::Dir& from, std::string_view rel) {
  std::optional<fsx::Dir> at;
  std::size_t start = 0;
  try {
    while (true) {
      const auto slash = rel.find('/', start);
      // Without a further slash substr gets npos and takes the rest. For "a/b" the pieces are "a"
      // from 0 and then "b" from start 2.
      const auto piece = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
      const fsx::Dir& here = at ? *at : from;
      const fsx::Kind kind = fsx::kind_at(here, piece);
      // Tested before sub(): an Error from opening the piece would end in the catch and be
      // answered with false.
      if (kind == fsx::Kind::link) return true;
      if (kind != fsx::Kind::folder || slash == std::string_view::npos) return false;
      at = here.sub(piece);
      start = slash + 1;
    }
  } catch (const Error&) {
    // Callers rethrow the error they already hold on false, so a failed lookup does not turn a
    // real failure into a skipped file.
    return false;
  }
}

// Removes `name` from `dir` (a folder with its content, a file or a link,
// never followed); failures are silent.
void remove_quietly(const fsx::Dir& dir, std::string_view name) {
  try {
    fsx::remove_at(dir, name);
  } catch (const Error&) {
  }
}

// Returns nothing instead of a default, which leaves the fallback to the caller. A numeric version
// such as 3 counts as none.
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
      // The views point into the embedded table, which has static storage, so they stay valid
      // after this vector is built and may be kept by callers.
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

std::string install_skills(const fs::path& root, bool force, std::string* kept) {
  const std::string version = builtin_skill_version();
  // Every folder is opened from the project folder: a link on the way is
  // named and refused, and nothing outside is written, moved or removed.
  const fsx::Dir project = fsx::open_root(root);
  // What a sync that was stopped mid-write left goes first.
  project::remove_dead_sync_temps(project);
  try {
    // Done before the version check, so the folder goes even from a project that is already
    // current. Only a real folder qualifies; a file or link of that name stays.
    auto skills = project.try_descend(kSkillsRel);
    if (skills && fsx::kind_at(*skills, "tavik-stage") == fsx::Kind::folder) remove_quietly(*skills, "tavik-stage");
  } catch (const Error&) {
    // A linked skills folder: the install below names it.
  }

  // Without an installed version the optional is empty and equals no string, so a first install
  // goes on. Only versions are compared: an edited document stays until the version differs or
  // force is set.
  if (!force && installed_skill_version(root) == version) return version;

  const std::string name(kSkillName);
  fsx::Dir dir;
  try {
    const fsx::Dir skills = project.descend(kSkillsRel, true);
    if (fsx::kind_at(skills, name) == fsx::Kind::folder) {
      // The older folder is kept beside it, within the same skills folder,
      // under the first free name: earlier backups (and what a user added
      // to them) stay. One that cannot be kept is never removed instead.
      std::string bak;
      try {
        // keep_aside frees `name` and returns the name it chose, for example tavik-content.bak-2
        // when tavik-content.bak is taken.
        bak = project::keep_aside(skills, name, skills, name + ".bak");
      } catch (const Error& e) {
        throw Error(fmt::format("旧技能目录没有保留下来（没有覆盖它）：{}", e.message()));
      }
      // Set only when a folder was moved; otherwise the caller's string keeps its earlier value.
      if (kept) *kept = display_path(skills_root(root) / bak);
    }
    dir = skills.sub(name, true);
  } catch (const Error& e) {
    throw Error(fmt::format("创建技能目录失败：{}", e.message()));
  }
  for (const auto& f : skill_files()) {
    const std::string_view rel = f.path;
    // "references/sdk.md" splits into folder "references" and file "sdk.md"; "SKILL.md" has no
    // slash and goes straight into the skill folder.
    const auto slash = rel.rfind('/');
    std::optional<fsx::Dir> folder;
    if (slash != std::string_view::npos) {
      try {
        folder = dir.descend(rel.substr(0, slash), true);
      } catch (const Error& e) {
        throw Error(fmt::format("创建技能目录失败：{}", e.message()));
      }
    }
    fsx::write_at(folder ? *folder : dir, slash == std::string_view::npos ? rel : rel.substr(slash + 1), f.text);
  }
  fsx::write_at(dir, ".version", version + "\n");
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
  // The key is present in either case, with null for a project that has no readable version.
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

// Files written before a later target throws stay written; there is no rollback across targets.
std::vector<std::string> write_mcp_configs(const fs::path& root) {
  const std::string url = stage_mcp::mcp_url();
  const fsx::Dir project = fsx::open_root(root);
  std::vector<std::string> written;
  for (const auto& t : mcp_targets()) {
    const std::string rel(t.rel);
    const auto slash = rel.rfind('/');
    // ".cursor/mcp.json" gives ".cursor" and "mcp.json". For ".mcp.json" the folder part is empty,
    // which stands for the project folder in the steps below.
    const std::string folder_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // The file's folder and the file itself, by descriptor from the project
    // folder: a link there is named and the file left alone; a folder that
    // is no folder fails the write.
    std::optional<fsx::Dir> folder;
    try {
      // Creates nothing: a missing folder leaves `folder` empty, and it is made just before the
      // write.
      if (!folder_rel.empty()) folder = project.try_descend(folder_rel);
    } catch (const Error& e) {
      // Links and real failures arrive as the same Error type. A link skips this target, anything
      // else ends the whole call.
      if (!link_on_the_way(project, folder_rel)) throw;
      warn(fmt::format("[mcp] ⚠ {} 跳过（不覆盖）：{}\n", rel, e.message()));
      continue;
    }
    const fsx::Kind kind =
        folder_rel.empty() ? fsx::kind_at(project, name) : folder ? fsx::kind_at(*folder, name) : fsx::Kind::none;
    if (kind == fsx::Kind::link) {
      warn(fmt::format("[mcp] ⚠ {} 跳过（不覆盖）：路径越界：「{}」是链接，工程里的文件不经由链接读写\n", rel, rel));
      continue;
    }
    const bool existed = kind != fsx::Kind::none;
    std::string old;
    json doc = json::object();
    if (existed) {
      std::optional<std::string> body;
      try {
        // An Error leaves `body` empty, so a file that cannot be read is handled like invalid JSON
        // and is not overwritten.
        body = fsx::read_at(folder ? *folder : project, name, kMaxSettingsBytes);
      } catch (const Error&) {
      }
      if (!body) {
        warn(fmt::format("[mcp] ⚠ {} 不是合法 JSON，跳过（不覆盖）\n", rel));
        continue;
      }
      old = std::move(*body);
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
    // A table of another type, such as "mcpServers":"text", is replaced by an empty object. Other
    // top-level keys and other servers in a proper table are kept.
    if (!doc.contains(table) || !doc[table].is_object()) doc[table] = json::object();
    doc[table]["qvx-stage"] = entry;
    doc[table].erase("tavik-stage");
    std::string text = pretty(doc) + "\n";
    // Compares bytes, not values: a file with the right entry in another layout is rewritten once
    // and is left alone after that.
    if (existed && text == old) continue;
    try {
      if (!folder_rel.empty() && !folder) folder = project.descend(folder_rel, true);
    } catch (const Error& e) {
      if (!link_on_the_way(project, folder_rel)) throw;
      warn(fmt::format("[mcp] ⚠ {} 跳过（不覆盖）：{}\n", rel, e.message()));
      continue;
    }
    fsx::write_at(folder ? *folder : project, name, text);
    written.push_back(rel);
  }
  return written;
}

void use_skill_pack() {
  // Default arguments are not part of a function's type, so a lambda fits install_skills to the
  // two-argument slot. The backup path is not asked for here.
  set_ai_files({[] { return builtin_skill_version(); },
                [](const fs::path& root, bool force) { return install_skills(root, force); },
                [](const fs::path& root) { return write_mcp_configs(root); }});
}

}  // namespace tavik::stage_project
