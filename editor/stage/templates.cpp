/*
 * Creates a stage project on disk from template texts held here, or from a template folder.
 * create_project refuses a folder with content, finds the template, then makes and holds the
 * folder; fill_project writes into it, and an exception leads to a clean-up of what was made.
 * Template files go in relative to the held fsx::Dir, not by path. The texts lean on each other:
 * page, script and scene share element ids, object ids and sizes, so a change to one may need a
 * change to another.
 */
#include "editor/stage/templates.hpp"

#include <fmt/format.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/setup.hpp"
#include "editor/stage/work.hpp"

namespace tavik::stage_project {

namespace {

using nlohmann::json;

// The && in the build script keeps Vite from running when the type check fails. The test repeats
// this text in full, so an edit here needs the same edit there.
constexpr std::string_view kPackageJson = R"~({
  "name": "tavik-project",
  "private": true,
  "version": "0.1.0",
  "type": "module",
  "scripts": {
    "dev": "vite",
    "build": "tsc --noEmit && vite build",
    "typecheck": "tsc --noEmit",
    "preview": "vite preview"
  },
  "devDependencies": {
    "typescript": "5.9.3",
    "vite": "5.4.21"
  }
}
)~";

// npm's public registry, and no blanket permission for install scripts.
constexpr std::string_view kNpmrc =
    "; tavik default registry\n"
    "registry=https://registry.npmjs.org/\n";

constexpr std::string_view kTsconfig = R"~({
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "lib": ["ES2022", "DOM", "DOM.Iterable"],
    "strict": true,
    "noEmit": true,
    "skipLibCheck": true,
    "resolveJsonModule": true,
    "forceConsistentCasingInFileNames": true
  },
  "include": ["src/**/*.ts", "src/**/*.d.ts", "vite.config.ts", "project.json"]
}
)~";

constexpr std::string_view kViteConfig = R"~(import { defineConfig } from 'vite';

// Relative asset paths, so that the built page also opens from disk.
export default defineConfig({
  base: './',
  server: { host: '127.0.0.1', port: 5173 },
  build: { target: 'es2022', outDir: 'dist', emptyOutDir: true },
});
)~";

// main.ts uses the canvas found by the id game without a null check, so that id must stay; score
// may be absent. The canvas size equals the scene's design size, so the script draws in scene
// coordinates without scaling.
constexpr std::string_view kIndexHtml = R"~(<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Tavik工程</title>
    <link rel="stylesheet" href="/src/style.css" />
  </head>
  <body>
    <div id="stage">
      <canvas id="game" width="1920" height="1080"></canvas>
      <div id="hud">得分 <span id="score">0</span> · 点击画面 / 注入事件让球跳起</div>
    </div>
    <script type="module" src="./src/main.ts"></script>
  </body>
</html>
)~";

// A 1600 by 1000 window gives the canvas a width of min(1600, 1777.8) = 1600 and a height of
// min(1000, 900) = 900. pointer-events: none on the hud lets clicks on its text reach the canvas,
// where they make the ball jump.
constexpr std::string_view kStyleCss = R"~(html,
body {
  margin: 0;
  height: 100%;
  overflow: hidden;
  background: #02060c;
}

#stage {
  position: fixed;
  inset: 0;
  display: flex;
  align-items: center;
  justify-content: center;
}

/* The canvas fills the window and keeps its 16:9 proportions. */
#game {
  display: block;
  width: min(100vw, calc(100vh * 16 / 9));
  height: min(100vh, calc(100vw * 9 / 16));
}

#hud {
  position: fixed;
  top: 12px;
  left: 16px;
  color: #cde7ff;
  font: 16px/1.4 system-ui, sans-serif;
  pointer-events: none;
}
)~";

constexpr std::string_view kMainTs = R"~(import { createStage } from './lib/sdk/index.js';
import type { BridgeKind, SceneObject } from './lib/sdk/index.js';
import project from '../project.json';
import scene from './scenes/main.scene.js';

// ?bridge=http|mock|pointer|local chooses how input reaches the page.
const BRIDGES: BridgeKind[] = ['http', 'mock', 'pointer', 'local'];
const asked = new URLSearchParams(location.search).get('bridge');
const bridge = BRIDGES.find((b) => b === asked);
// Inputs switched off in project.json are dropped; without the list all are on.
const inputs = (project as { inputs?: Record<string, boolean> }).inputs;

const stage = createStage({ ...(bridge ? { bridge } : {}), inputs, design: [1920, 1080] });
stage.scene.load(scene);

const canvas = document.getElementById('game') as HTMLCanvasElement;
const ctx = canvas.getContext('2d') as CanvasRenderingContext2D;
const scoreEl = document.getElementById('score');

const JUMP_SPEED = -520;
const GRAVITY = 1600;
const FLOOR_Y = 500;
const BOUNCE = 0.55;
let vy = 0;
let score = 0;

function jump(): void {
  vy = JUMP_SPEED;
  score += 1;
  if (scoreEl) scoreEl.textContent = String(score);
}

canvas.addEventListener('pointerdown', jump);
stage.input.on(() => jump());

const textures = new Map<string, HTMLImageElement>();
function texture(src: string): HTMLImageElement {
  let img = textures.get(src);
  if (!img) {
    img = new Image();
    img.src = src;
    textures.set(src, img);
  }
  return img;
}

function shape(o: SceneObject): void {
  const w = o.w ?? 0;
  const h = o.h ?? 0;
  const r = Math.min(o.radius ?? 0, w / 2, h / 2);
  ctx.beginPath();
  ctx.moveTo(o.x + r, o.y);
  ctx.arcTo(o.x + w, o.y, o.x + w, o.y + h, r);
  ctx.arcTo(o.x + w, o.y + h, o.x, o.y + h, r);
  ctx.arcTo(o.x, o.y + h, o.x, o.y, r);
  ctx.arcTo(o.x, o.y, o.x + w, o.y, r);
  ctx.closePath();
}

function draw(o: SceneObject): void {
  if (o.visible === false) return;
  if (o.type === 'text') {
    ctx.fillStyle = o.color ?? '#ffffff';
    ctx.font = `${o.size ?? 32}px system-ui, sans-serif`;
    ctx.textBaseline = 'top';
    ctx.fillText(o.text ?? '', o.x, o.y);
    return;
  }
  const img = o.texture ? texture(o.texture) : undefined;
  if (img && img.complete && img.naturalWidth > 0) {
    ctx.save();
    shape(o);
    ctx.clip();
    ctx.drawImage(img, o.x, o.y, o.w ?? img.naturalWidth, o.h ?? img.naturalHeight);
    ctx.restore();
    return;
  }
  ctx.fillStyle = o.color ?? '#ffffff';
  shape(o);
  ctx.fill();
}

stage.loop((dt) => {
  const ball = stage.scene.get('ball');
  if (ball) {
    const h = ball.h ?? 0;
    vy += GRAVITY * dt;
    ball.y += vy * dt;
    if (ball.y + h > FLOOR_Y) {
      ball.y = FLOOR_Y - h;
      vy = vy > 80 ? -vy * BOUNCE : 0;
    }
  }
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  for (const o of stage.scene.all()) draw(o);
});

stage.start();
)~";

// The script looks up the ball by its id, and nothing moves if that id is changed. A radius of 32,
// half the ball's width, turns the rounded rectangle into a circle.
constexpr std::string_view kMainScene = R"~(import { defineScene } from '../lib/sdk/index.js';

export default defineScene({
  id: 'main',
  design: { width: 1920, height: 1080 },
  layers: [
    {
      id: 'bg',
      objects: [
        { id: 'bg.fill', type: 'rect', x: 0, y: 0, w: 1920, h: 1080, color: '#071320' },
        { id: 'title', type: 'text', x: 80, y: 80, text: 'Tavik · 第一个小游戏', size: 64, color: '#e2f3ff' },
        { id: 'hint', type: 'text', x: 80, y: 170, text: '点击画面或注入一个输入，球就会跳起来', size: 32, color: '#7aa7c7' },
      ],
    },
    {
      id: 'play',
      objects: [
        { id: 'pad', type: 'rect', x: 440, y: 500, w: 400, h: 28, radius: 14, color: '#22d3ee' },
        { id: 'ball', type: 'sprite', x: 608, y: 300, w: 64, h: 64, radius: 32, color: '#f59e0b' },
      ],
    },
  ],
});
)~";

constexpr std::string_view kHeroPrefab = R"~(import { definePrefab } from '../lib/sdk/index.js';

// A figure whose colour, width and label are set per placed instance.
export default definePrefab({
  id: 'hero',
  name: '人物',
  kind: '人物',
  params: {
    color: { type: 'color', default: '#22d3ee' },
    width: { type: 'number', default: 90 },
    label: { type: 'string', default: '人物' },
  },
  objects: [
    { id: 'body', type: 'rect', x: 0, y: 60, w: 90, h: 140, radius: 12, color: '#22d3ee', bind: { color: 'color', w: 'width' } },
    { id: 'head', type: 'rect', x: 15, y: 0, w: 60, h: 60, radius: 30, color: '#22d3ee', bind: { color: 'color' } },
    { id: 'name', type: 'text', x: 0, y: 210, text: '人物', size: 28, color: '#ffffff', bind: { text: 'label' } },
  ],
});
)~";

constexpr std::string_view kViteReadme = R"~(# Tavik工程（Vite + TypeScript）

```sh
npm install      # 安装依赖（编辑器会先用自带的依赖，不必联网）
npm run dev      # 开发服务器；编辑器的预览连到这里
npm run build    # 发布用的构建，先做类型检查
```

- `project.json`：工程说明：名字、屏幕、设备、素材
- `src/main.ts`：页面入口，创建舞台、加载场景、每帧绘制
- `src/scenes/*.scene.ts`：场景数据
- `src/scenes/*.prefab.ts`：元件（预制件）
- `src/lib/sdk/`：舞台 SDK 的副本，由编辑器维护
- `assets/`：图片、音频等素材
)~";

constexpr std::string_view kGitignore = "node_modules/\ndist/\npublish/\n.qvx/\n";

constexpr std::string_view kBlankIndex = R"~(<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Tavik · 新建工程</title>
    <link rel="stylesheet" href="./src/style.css" />
  </head>
  <body>
    <main id="stage">
      <h1>Tavik</h1>
      <p id="hint">在这个工程里写 HTML / TS / CSS；舞台布局在 stage.json。</p>
    </main>
    <script type="module" src="./src/main.js"></script>
  </body>
</html>
)~";

constexpr std::string_view kBlankMain = R"~(// Shows that the page runs: the time since it started.
const hint = document.getElementById('hint');
let t = 0;

function tick() {
  t += 1 / 60;
  if (hint) hint.textContent = '运行中 · ' + t.toFixed(1) + 's';
  requestAnimationFrame(tick);
}

requestAnimationFrame(tick);
)~";

constexpr std::string_view kBlankStyle = R"~(html,
body {
  margin: 0;
  height: 100%;
  background: #050b14;
  color: #cfe3f5;
  font-family: system-ui, sans-serif;
}

#stage {
  height: 100%;
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
}

h1 {
  margin: 0 0 16px;
  font-size: 96px;
  color: #22d3ee;
}
)~";

constexpr std::string_view kBlankReadme = R"~(# Tavik工程

- `project.json`：工程说明（名字、屏幕、设备）
- `stage.json`：舞台布局
- `src/`：页面的脚本与样式
- `assets/`：素材
)~";

// w and h are json so that the caller's kind of number is kept: 1920 is written as 1920, but
// 1920.0 from stage_from_project as 1920.0. nlohmann::json sorts the keys, so their order here
// doesn't matter.
json game_object(const json& w, const json& h, const std::string& src) {
  return {{"bridge", "local"}, {"fit", "contain"}, {"h", h},       {"id", "obj_game_main"},
          {"locked", false},   {"name", "游戏画面"}, {"opacity", 1}, {"rotation", 0},
          {"src", src},        {"type", "game"},    {"visible", true}, {"w", w},
          {"x", 0},            {"y", 0},            {"z", 0}};
}

// `objects` must already be an array; a layout without objects passes json::array(), since a
// default json would be written as null.
json stage_layout(const std::string& screen_id, json objects) {
  return {{"version", 1}, {"screens", json::array({{{"id", screen_id}, {"x", 80}, {"y", 80}, {"objects", std::move(objects)}}})}};
}

// Empty lists and maps are spelled out because a bare {} would become null. Lists of pairs that
// start with a string turn into objects, while {1920, 1080} stays an array.
json blank_project(std::string_view name) {
  return {{"schemaVersion", 1},
          {"name", std::string(name)},
          {"entry", "index.html"},
          {"design", {1920, 1080}},
          {"screens", json::array({{{"id", "main"}, {"title", "主屏"}, {"design", {1920, 1080}}, {"entry", "index.html"}}})},
          {"devices", json::array()},
          {"actions", json::object()},
          {"assets", {{"base", "assets/"}, {"preload", json::array()}}}};
}

// Folders of the new project are made and held in one step, each inside
// the one above it, from the new project's folder held (a link or another
// folder found in the place of one refuses, naming it).
fsx::Dir make_dir(const fsx::Dir& root, std::string_view rel) { return root.descend(rel, true); }

// For src/scenes/main.scene.ts this makes or opens src/scenes and writes main.scene.ts inside it;
// a name without a folder goes straight into the root. The Dir from make_dir is a temporary that
// lives until write_at returns, so the parent stays held.
void write_text(const fsx::Dir& root, std::string_view rel, std::string_view text) {
  const fs::path r{std::string(rel)};
  const std::string parent = r.parent_path().string();
  if (parent.empty()) fsx::write_at(root, r.filename().string(), text);
  else fsx::write_at(make_dir(root, parent), r.filename().string(), text);
}

// What a creation whose folder was exchanged for a link or another folder
// answers: it wrote nothing there, nor anywhere else; `own` names what of
// its own its clean-up could not remove or reach ("" for nothing).
Error stage_replaced(std::string_view dir, const std::string& own = {}) {
  return Error(ErrorKind::folder_replaced,
               fmt::format("新工程的目录在新建时被换成了链接或别的文件夹，已放弃新建：{}（没有写到别处）{}", dir,
                           own.empty() ? "" : "；" + own));
}

// Copies the folder `from` into the folder held as `into` (named `shown`),
// each folder made there and held in one step.
void copy_into(const fs::path& from, const fsx::Dir& into, const fs::path& shown,
               const std::vector<std::string>& skip) {
  fsx::CopyOptions o;
  // Only the address is stored, so `into` must outlive copy_tree; a temporary argument does, as it
  // lives to the end of the calling statement.
  o.into = &into;
  o.skip = skip;
  fsx::copy_tree(from, shown, o);
}

}  // namespace

void stage_from_project(const fs::path& root) {
  json project = read_project_json(root, "project.json");
  json w = 1920.0, h = 1080.0;
  std::string id = "main", page = "index.html";
  const json* screen = nullptr;
  // Each test guards the next, because operator[] on a non-const json would add a missing key or
  // element. `screen` points into `project`, which must stay unchanged while it is used.
  if (project.is_object() && project.contains("screens") && project["screens"].is_array() && !project["screens"].empty()) {
    screen = &project["screens"][0];
  }
  if (screen && screen->is_object()) {
    auto d = screen->find("design");
    // Without a design array the size stays 1920 by 1080. With one, each side falls back by
    // itself: [1280] gives 1280 by 720, and ["x", 600] gives 1920 by 600.
    if (d != screen->end() && d->is_array()) {
      w = d->size() > 0 && (*d)[0].is_number() ? (*d)[0].get<double>() : 1920.0;
      h = d->size() > 1 && (*d)[1].is_number() ? (*d)[1].get<double>() : 720.0;
    }
    if (screen->contains("id") && (*screen)["id"].is_string()) id = (*screen)["id"];
    if (screen->contains("entry") && (*screen)["entry"].is_string()) page = (*screen)["entry"];
  }
  write_project_file(root, "stage.json", pretty(stage_layout(id, json::array({game_object(w, h, page)}))));
}

// Trailing separators go first: /a/b/ has an empty filename, and its parent /a/b gives b. The root
// is its own parent, so the loop must stop there; its empty name becomes the default.
std::string project_name_of(const fs::path& dir) {
  fs::path p = dir;
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  // The name ends up in JSON, and dump() throws by default on bytes that aren't valid UTF-8, which
  // a file name can hold.
  std::string name = text::to_valid_utf8_lossy(p.filename().string());
  if (name.empty() || name == "." || name == "..") return "新建工程";
  return name;
}

// As fixed text this keeps its key order and its short lists on one line, which a dumped json
// object wouldn't. Doubled braces stand for single ones in fmt. dump() adds the quotes and escapes
// the name.
std::string vite_project_json(std::string_view name) {
  return fmt::format(
      "{{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"name\": {},\n"
      "  \"entry\": \"index.html\",\n"
      "  \"design\": [1920, 1080],\n"
      "  \"screens\": [\n"
      "    {{ \"id\": \"main\", \"title\": \"主屏\", \"design\": [1920, 1080], \"entry\": \"index.html\" }}\n"
      "  ],\n"
      "  \"devices\": [],\n"
      "  \"actions\": {{}},\n"
      "  \"assets\": {{ \"base\": \"assets/\", \"preload\": [] }}\n"
      "}}\n",
      json(std::string(name)).dump());
}

namespace {

// Fills the new project held as `root` (made at `path`) from the template.
// Work that takes a path reaches it through what is held.
void fill_project(const fsx::Dir& root, const fs::path& path, std::string_view template_name,
                  const std::optional<fs::path>& folder) {
  // `folder` must be set for every name but the two built-in ones, as the last branch dereferences
  // it; create_project makes sure of that. The project is named after `path`, not after the held
  // path.
  const fs::path held = fsx::held_path(root);
  std::string name = project_name_of(path);
  if (template_name == "vite-ts") {
    write_text(root, "project.json", vite_project_json(name));
    write_text(root, "stage.json", pretty(stage_layout("main", json::array({game_object(1920, 1080, "index.html")}))));
    write_text(root, "package.json", kPackageJson);
    write_text(root, ".npmrc", kNpmrc);
    // The lock file is optional: without a starter, or when reading it fails, the project is made
    // without one and no error is raised.
    if (auto starter = starter_dir()) {
      std::string lock;
      if (read_whole(*starter / "package-lock.json", lock) == 0) {
        write_text(root, "package-lock.json", lock);
      }
    }
    write_text(root, "tsconfig.json", kTsconfig);
    write_text(root, "vite.config.ts", kViteConfig);
    write_text(root, "index.html", kIndexHtml);
    write_text(root, "src/style.css", kStyleCss);
    write_text(root, "src/main.ts", kMainTs);
    write_text(root, "src/scenes/main.scene.ts", kMainScene);
    write_text(root, "src/scenes/hero.prefab.ts", kHeroPrefab);
    write_text(root, "README.md", kViteReadme);
    write_text(root, ".gitignore", kGitignore);
    make_dir(root, "assets");
    std::error_code ec;
    // main.ts and the scene files import from src/lib/sdk, so they need this copy to resolve.
    // Without an SDK source folder the step is skipped silently; the error_code form turns a
    // failed look-up into "not a directory" instead of an exception.
    if (auto sdk = sdk_dir(); sdk && fs::is_directory(*sdk / "src", ec)) {
      copy_into(*sdk / "src", make_dir(root, "src/lib/sdk"), path / "src" / "lib" / "sdk", {"node_modules"});
    }
  } else if (template_name == "blank") {
    write_text(root, "project.json", pretty(blank_project(name)));
    write_text(root, "stage.json", pretty(stage_layout("main", json::array())));
    make_dir(root, "assets");
    make_dir(root, "src");
    write_text(root, "index.html", kBlankIndex);
    write_text(root, "src/main.js", kBlankMain);
    write_text(root, "src/style.css", kBlankStyle);
    write_text(root, "README.md", kBlankReadme);
  } else {
    // The template's files go in by descriptor, into the new root held.
    copy_into(*folder, root, path, {});
  }
  ensure_work_json(held, name);
  prepare_environment(held, name);
  // Has to follow the copy: only then is it known whether the template folder brought a
  // stage.json, and stage_from_project reads the project.json that came with it.
  if (template_name != "vite-ts" && template_name != "blank" && fsx::kind_at(root, "stage.json") != fsx::Kind::file)
    stage_from_project(held);
}

}  // namespace

void create_project(std::string_view dir, std::string_view template_name) {
  fs::path root{std::string(dir)};
  std::error_code ec;
  // With an error_code a missing folder doesn't throw but falls through, to be made below. Hidden
  // files count as content, so a folder holding only .keep is refused.
  fs::directory_iterator it(root, ec);
  if (!ec && it != fs::directory_iterator()) throw Error(fmt::format("目录非空，请换一个空目录：{}", dir));
  // The template is found before the folder is made: an unknown name leaves
  // nothing behind.
  std::optional<fs::path> folder;
  if (template_name != "vite-ts" && template_name != "blank") {
    folder = template_dir(template_name);
    if (!folder) throw Error(fmt::format("模板不存在：{}", template_name));
  }
  // The folder is held from the moment it is there (made, with the folders
  // above it that are missing, or the empty folder that was there), and
  // everything goes in through what is held, never by its path again.
  std::optional<fsx::MadeFolder> made;
  try {
    made = fsx::make_folders(root, false);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::folder_replaced) throw stage_replaced(dir);
    throw Error(fmt::format("创建目录失败：{}", e.message()));
  }
  // The first look went by path before the folder was held, so files may have arrived since; this
  // one lists the held folder itself. It stands outside the try block, so a refusal here doesn't
  // start the clean-up.
  if (made->chain.empty() && !fsx::names_at(made->dir).empty())
    throw Error(fmt::format("目录非空，请换一个空目录：{}", dir));
  // A creation that fails takes back what it made, so that the same call can
  // simply be made again; so does one whose folder, or a folder made in it,
  // no longer stands where it was made.
  try {
    fill_project(made->dir, root, template_name, folder);
    // Checked after the last write, because writing through the held folder can succeed even when
    // the path no longer leads to it. The throw lands in the handler below, which cleans up first.
    if (!fsx::leads_to(root, made->dir) || fsx::made_moved(*made)) throw stage_replaced(dir);
  } catch (const std::exception& e) {
    // Worked out before the clean-up, since removing folders can change the answer. Even an
    // ordinary write error is reported as a replaced folder if the path has stopped leading to the
    // held one or a made folder has moved.
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced || !fsx::leads_to(root, made->dir) ||
                          fsx::made_moved(*made);
    const fsx::MadeLeft left = fsx::remove_made_left(*made);
    // The new refusal also names what the clean-up left behind. Other errors pass on through the
    // bare throw with their type and text intact.
    if (replaced) throw stage_replaced(dir, left.for_refusal());
    throw;
  }
}

}  // namespace tavik::stage_project
