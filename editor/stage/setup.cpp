/*
 * Takes a project folder through five steps in order: AGENTS.md, the skill pack, the MCP settings,
 * the runtime record and the SDK copy. An Error from either of the first two ends the run, while
 * one from the file work of the other three is caught. AGENTS.md, the record and the SDK marker
 * are compared with what is wanted first, so a run with nothing new leaves those files untouched.
 * The only mutable shared state is the set of callbacks behind a mutex, which the steps use
 * through a copy.
 */
#include "editor/stage/setup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/walk.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

// Held only while g_ai is assigned or copied. The callbacks run unlocked, so they may call
// ai_files() or set_ai_files() themselves without a deadlock.
std::mutex g_ai_mu;
// Its functions may be empty; ai_files() fills the gaps in the copy it returns, not here.
AiFiles g_ai;

// update_agents finds the managed line by this prefix and skill_version_line builds it from the
// same one. With a different prefix, lines already in projects would go unrecognised and a second
// one would be inserted below the title.
constexpr std::string_view kSkillPrefix = "> 技能版本：";

// The ~ delimiter is needed because the shell sample contains a parenthesis followed by a quote,
// which would end a plain raw string. The headings matter too: the runtime heading is also a
// section marker, so a new file does not get kRuntimeBlock.
constexpr std::string_view kAgentsTemplate = R"~(# {name} · Tavik工程

> 这个文件夹是一个 Tavik 内容工程（LED 地面与屏幕上运行的互动内容），不是一个通用代码仓库。
> 契约文件是 `project.json`（工程说明：屏幕、设备、素材）、`stage.json`（舞台布局）和 `src/`（页面代码），编辑器、预览和发布都按它们工作。
{skill_line}
> 不要修改 `.codebuddy/skills/tavik-content/`（编辑器会整体替换它）；自己的规则请写进 `.codebuddy/skills/tavik-custom/`。

## 结构

```
project.json          工程说明：名字、入口页、设计尺寸、屏幕、设备、素材
stage.json            舞台布局：每块屏幕上的对象（游戏画面、图片、视频、文字）
work.json             作品信息：作品 id、名字、作者、封面
index.html            入口页
src/main.ts           页面入口：创建舞台、加载场景、每帧绘制
src/scenes/           场景（*.scene.ts）与元件（*.prefab.ts）
src/lib/sdk/          舞台 SDK 的副本，由编辑器维护，不要手改
assets/               图片、音频、字体等素材
publish/              发布出的版本（编辑器写）
.qvx/                 编辑器自己的运行记录（runtime.json 等）
.codebuddy/           AI 工具的技能与 MCP 配置
```

## 发布前清单

1. `npm run build` 通过（先跑 `tsc --noEmit`，再由 Vite 构建到 `dist/`）。
2. 编辑器里「检查」没有错误：每块屏幕有 id、分辨率不小于 160×90、入口页存在。
3. `stage.json` 里引用的素材和页面都在工程目录里，路径写相对路径。
4. `assets.preload` 里列出的文件都存在。
5. 作品封面 `assets/cover.png` 不超过 1MB。

## 运行时：用编辑器自带的 Node

编辑器把它找到的 Node.js 记在 `.qvx/runtime.json`：`node`、`npm` 是程序路径，`cache` 是 npm 缓存目录，`starter` 是预装依赖的目录。跑 npm 或构建时用这里的 node 与 npm，不要在系统里到处搜索。

```sh
node_bin="$(node -p "require('./.qvx/runtime.json').node")"
npm_bin="$(node -p "require('./.qvx/runtime.json').npm")"
PATH="$(dirname "$node_bin"):$PATH" "$npm_bin" run build
```

## 常用命令

- `npm run dev`：开发服务器（编辑器的预览连到这里，地址 127.0.0.1:5173）
- `npm run build`：发布用的构建（含类型检查）
- `npm run typecheck`：只做类型检查

## 改什么去哪

- 玩法与绘制：`src/main.ts`
- 场景里的对象：`src/scenes/*.scene.ts`
- 可复用的元件：`src/scenes/*.prefab.ts`
- 屏幕、设备与输入：`project.json`
- 舞台上对象的位置与大小：`stage.json`（通常在编辑器里拖动）
- 素材：`assets/`

## 规则

- 不改 `src/lib/sdk/`、`.qvx/`、`.codebuddy/skills/tavik-content/`，这些由编辑器维护。
- 路径一律相对工程目录，不写盘符或绝对路径，不用 `..` 跳出工程。
- 新增素材放进 `assets/`，在代码里按相对路径引用。
- 改完先跑 `npm run build`，再交给编辑器检查与发布。
)~";

// The leading newline leaves a blank line between the existing text and the heading.
constexpr std::string_view kAssetsBlock = R"~(
## 元件与素材

- 素材放在 `assets/` 下，`project.json` 的 `assets.base` 是 "assets/"；需要先加载的文件列进 `assets.preload`（相对工程目录的路径）。
- 舞台上的图片、视频对象（`stage.json` 里 `type` 为 "image"、"video"）用 `src` 指向工程里的文件，检查会报告不存在的文件。
- 代码里引用素材用相对路径，或 `new URL('../assets/x.png', import.meta.url)`，这样构建后的页面也能从磁盘打开。
- 元件（预制件）写在 `src/scenes/*.prefab.ts`，用 `definePrefab` 声明参数（颜色、数字、文字）；对象的 `bind` 把字段连到参数，例如 `bind: { color: 'color', w: 'width' }`。
- 摆放元件的实例时，编辑器把实例的参数值写进 `stage.json`；代码里用 `prefab.instantiate(id, 参数, 位置)` 得到实例的对象。
- 作品封面是 `assets/cover.png`，不超过 1MB。
)~";

constexpr std::string_view kAiBlock = R"~(
## AI 工具

- AI 的使用手册在 `.codebuddy/skills/tavik-content/`（编辑器维护，升级后自动更新）；自己的补充规则写在 `.codebuddy/skills/tavik-custom/`。
- MCP 配置在 `.mcp.json`、`.cursor/mcp.json`、`.vscode/mcp.json` 和 `.codebuddy/mcp.json`，都指向编辑器本机的 MCP 服务。
- MCP 工具可以读写工程文件、检查工程、构建发布、打开预览、注入输入和截图；编辑器打开着工程时优先用它们。
)~";

// Reaches only existing files without the runtime heading, since the template already has it.
constexpr std::string_view kRuntimeBlock = R"~(
## 发布前清单

1. `npm run build` 通过。
2. 编辑器里「检查」没有错误。
3. 引用的素材都在工程目录里，路径是相对路径。

## 运行时：用编辑器自带的 Node

跑 npm 或构建时用 `.qvx/runtime.json` 里记的 `node` 与 `npm`（系统 PATH 里可能没有 node），不要在系统里到处搜索。
)~";

// Uses the error_code overload, so a missing or unreachable path counts as no folder instead of
// throwing.
bool is_dir_entry(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Drops one CR before each LF and adds no empty line for a final newline: "a\r\nb\n" gives "a" and
// "b". Rejoining with "\n" therefore turns a CRLF file into an LF one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// AGENTS.md is read and written in the project root held open: a link
// there (to anything, a hard link too) is replaced by the template, never
// read through, and a
// file past the bound is refused by its size, naming it, and left as it is.
void update_agents(const fs::path& project, std::string_view name, const std::string& line) {
  const fsx::Dir root = fsx::open_root(project);
  // A hard link counts as a link: its bytes may be any file's.
  struct stat st {};
  // Without following links, fstatat describes the link itself, so a dangling one is caught as
  // well. If the call fails, as for a missing file, linked stays false.
  const bool linked = ::fstatat(root.fd(), "AGENTS.md", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1));
  std::optional<std::string> old;
  // A linked file leaves old empty and so takes the same path as a missing one: the template is
  // written.
  if (!linked) old = read_project_file(project, "AGENTS.md");
  std::string text;
  bool write = !old;
  if (old) {
    auto lines = split_lines(*old);
    bool changed = false;
    auto skill = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(kSkillPrefix); });
    if (skill != lines.end()) {
      // Compared after the CR was dropped, so CRLF endings alone do not cause a rewrite.
      if (*skill != line) {
        *skill = line;
        changed = true;
      }
    } else {
      auto title = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("# "); });
      if (title != lines.end()) {
        // "# Title", "body" becomes "# Title", "", the version line, "body". A file with no "# "
        // line gets no version line.
        lines.insert(title + 1, {std::string(), line});
        changed = true;
      }
    }
    if (changed) {
      for (const auto& l : lines) text += l + "\n";
      write = true;
    } else {
      // Keeps the original bytes, CRLF included, when no line changed.
      text = std::move(*old);
    }
  } else {
    text = agents_template(name, ai_files().builtin_skill_version());
  }

  for (const auto& section : agents_sections()) {
    // The marker is looked for anywhere in the text, so a user may edit a section freely as long
    // as its heading stays; removing the heading brings the block back.
    if (text.find(section.marker) != std::string::npos) continue;
    if (!text.ends_with('\n')) text += '\n';
    text += section.block;
    write = true;
  }
  if (write) fsx::write_at(root, "AGENTS.md", text);
}

void write_runtime_record(const fs::path& project) {
  auto rt = node_runtime();
  if (!rt) return;
  // .qvx is made and entered by descriptor; a link there leaves the record unwritten.
  fsx::Dir state;
  try {
    state = fsx::open_dir_within(project, project / ".qvx", true);
  } catch (const Error&) {
    return;
  }
  // nlohmann::json keeps object keys sorted, so equal values give equal text for the comparison
  // below. starter and version stay null when they are not found.
  nlohmann::json record = {
      {"cache", display_path(npm_cache_dir())},
      {"node", display_path(rt->node)},
      {"note", "跑 npm / 构建时用这里的 node 与 npm；系统 PATH 里可能没有 node，不要再去 Program Files 递归搜索。"},
      {"npm", display_path(rt->npm)},
      {"source", rt->source},
      {"starter", nullptr},
      {"version", nullptr},
  };
  if (auto s = starter_dir()) record["starter"] = display_path(*s);
  if (auto v = node_version(rt->node)) record["version"] = *v;
  std::string text = pretty(record) + "\n";
  try {
    if (fsx::read_at(state, "runtime.json", text.size() + 1) == text) return;
  } catch (const Error&) {
    // Not the same record (or no file): written anew.
  }
  try {
    fsx::write_at(state, "runtime.json", text);
  } catch (const Error&) {
  }
}

void copy_sdk(const fs::path& project) {
  auto sdk = sdk_dir();
  if (!sdk) return;
  auto version = sdk_version(*sdk);
  if (!version) return;
  if (is_dir_entry(*sdk / "src")) {
    try {
      auto marker = read_project_json(project, "src/lib/sdk/.qvx-sdk.json");
      if (marker.is_object() && marker.contains("version") && marker["version"] == *version) return;
    } catch (const Error&) {
    }
  }
  // The copy is replaced inside the project only: every folder on the way is
  // entered by descriptor, and a link anywhere there leaves it as it is.
  const fs::path target = project / "src" / "lib" / "sdk";
  try {
    const fsx::Dir lib = fsx::open_dir_within(project, target.parent_path(), true);
    const fsx::Kind kind = fsx::kind_at(lib, "sdk");
    if (kind == fsx::Kind::link) return;
    // Removed whole, so files that a newer SDK no longer has do not linger in the project.
    if (kind == fsx::Kind::folder) fsx::remove_at(lib, "sdk");
    // Made and held in one step, and filled through what is held.
    const fsx::Dir into = lib.sub("sdk", true);
    fsx::CopyOptions o;
    o.skip = {"node_modules"};
    o.into = &into;
    fsx::copy_tree(*sdk / "src", target, o);
    nlohmann::ordered_json marker;
    marker["source"] = "bundled";
    marker["version"] = *version;
    // Written last: a copy that breaks off midway has no marker, so the next run starts it again.
    fsx::write_at(into, ".qvx-sdk.json", marker.dump());
  } catch (const Error&) {
  }
}

}  // namespace

void set_ai_files(AiFiles files) {
  std::lock_guard lock(g_ai_mu);
  g_ai = std::move(files);
}

AiFiles ai_files() {
  AiFiles f;
  {
    std::lock_guard lock(g_ai_mu);
    f = g_ai;
  }
  // Must come before the installer's default, which captures this function; an empty one would
  // throw when called.
  if (!f.builtin_skill_version) f.builtin_skill_version = [] { return std::string(kDefaultSkillVersion); };
  if (!f.install_skills) {
    f.install_skills = [v = f.builtin_skill_version](const fs::path&, bool) { return v(); };
  }
  if (!f.write_mcp_configs) f.write_mcp_configs = [](const fs::path&) { return std::vector<std::string>{}; };
  return f;
}

std::string skill_version_line(std::string_view version) {
  return fmt::format("{}**{}**\u3000由Tavik管理，升级编辑器后打开工程会自动重置。", kSkillPrefix, version);
}

std::string agents_template(std::string_view project_name, std::string_view skill_version) {
  std::string out(kAgentsTemplate);
  text::replace_all(out, "{name}", project_name);
  text::replace_all(out, "{skill_line}", skill_version_line(skill_version));
  return out;
}

// Each block has to contain its own marker, otherwise it would be appended again on every run.
const std::vector<AgentsSection>& agents_sections() {
  static const std::vector<AgentsSection> sections = {
      {"## 元件与素材", kAssetsBlock},
      {"## AI 工具", kAiBlock},
      {"## 运行时：用编辑器自带的 Node", kRuntimeBlock},
  };
  return sections;
}

// One copy of the callbacks serves the skill and MCP steps, even if set_ai_files runs meanwhile.
// AGENTS.md comes first, so a refusal there leaves the skills uninstalled.
void prepare_environment(const fs::path& project, std::string_view project_name) {
  AiFiles ai = ai_files();
  std::string line = skill_version_line(ai.builtin_skill_version());
  update_agents(project, project_name, line);
  ai.install_skills(project, false);
  try {
    ai.write_mcp_configs(project);
  } catch (const Error& e) {
    std::fprintf(stderr, "[mcp] ⚠ 写工程 MCP 配置失败（忽略）：%s\n", e.message().c_str());
  }
  write_runtime_record(project);
  copy_sdk(project);
}

}  // namespace tavik::stage_project
