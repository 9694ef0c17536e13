// Starter texts of an engine project: README, planning notes, the guide of
// the level folder and the default screen page.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include <fmt/format.h>

namespace tavik::project {

// "interactive" has no line of its own: it takes the final return, as does an unknown or empty
// kind, so the README always gets a label.
std::string_view kind_label(std::string_view kind) {
  if (kind == "standby") return "待机";
  if (kind == "show") return "展示";
  if (kind == "fx") return "特效";
  return "交互";
}

// Builds the README from top to bottom with LF line ends. The name goes into the heading as it is,
// without Markdown escaping. A 7 by 7 project of kind "interactive" gets the line "Tavik 工程 · 7×7
// · 交互".
std::string readme_text(std::string_view name, std::uint32_t grid_w, std::uint32_t grid_h,
                        std::string_view kind) {
  struct Row {
    std::string_view dir, what, who;
  };
  // The folder names come from shared constants, so the table follows if one is renamed.
  // data.sqlite is added after the loop because the loop's format puts a slash behind each name,
  // which would not suit a file.
  static constexpr Row kRows[] = {
      {kLevelsDir, "关卡正本（Markdown + JSON）", "人 / AI"},
      {kScreensDir, "每块屏的页面，目录名 = 屏名", "人 / AI"},
      {kPlanningDir, "玩法、节奏、基调", "策划 / 人"},
      {kMediaDir, "图片、音频、视频", "编辑器「素材」导入"},
      {kDeliveryDir, "发布出来的 `.vrka`", "自动生成"},
  };
  std::string out;
  out += fmt::format("# {}\n", name);
  out += "\n";
  out += fmt::format("Tavik 工程 · {}×{} · {}\n", grid_w, grid_h, kind_label(kind));
  out += "\n## 目录\n\n";
  out += "| 位置 | 放什么 | 谁改 |\n";
  out += "|---|---|---|\n";
  for (const auto& r : kRows) out += fmt::format("| `{}/` | {} | {} |\n", r.dir, r.what, r.who);
  out += "| `data.sqlite` | 工程库（编译产物） | **别手改** |\n";
  out += "\n## 怎么干活\n\n";
  out += "```\n";
  out += fmt::format("改 {}/*.md  →  qvx compile .  →  qvx run . --to 127.0.0.1:6455  →  qvx publish .\n", kLevelsDir);
  out += "```\n";
  out += "\n";
  out += "- `qvx run .` 会真的播放：不加 `--to` 时灯光帧发到发布配置里场地的盒子；在一台电脑上试跑加 `--to 127.0.0.1:6455`\n";
  out += "- 编辑器打开：`data.sqlite` 所在目录就是工程目录\n";
  out += "- 给 AI 用：工程根有 `AGENTS.md`；本地 MCP 地址在 `.mcp.json`（CodeBuddy 也读它）\n";
  out += fmt::format("- 干活之前先读 `{}/`——那里写着这个项目要什么效果\n", kPlanningDir);
  return out;
}

// The name completes the heading line, and the body's two leading line breaks then end that line
// and leave a blank one. An empty name still gives a valid heading.
std::string planning_doc_text(std::string_view name) {
  static constexpr std::string_view kBody =
      "\n"
      "\n"
      "> **AI 动手之前必须先读这份文件。** 空着也要写一句——没有约束，AI 只会按「看起来合理」来编。\n"
      "\n"
      "## 这是什么项目\n"
      "\n"
      "（在哪里、给谁玩、什么场合：商场、展厅、亲子乐园……）\n"
      "\n"
      "## 核心玩法\n"
      "\n"
      "（玩家踩什么、躲什么、怎么得分）\n"
      "\n"
      "## 单关节奏\n"
      "\n"
      "- 每关大概多少秒：\n"
      "- 难度怎么递进：\n"
      "\n"
      "## 失败与惩罚\n"
      "\n"
      "- 命数：\n"
      "- 踩红的后果：\n"
      "\n"
      "## 视觉与音效\n"
      "\n"
      "（主色调、提示音、要不要倒计时）\n"
      "\n"
      "## 明确不要的\n"
      "\n"
      "（不想看到的颜色、玩法、声音）\n";
  std::string out = "# 玩法说明（策划）· ";
  out += name;
  out += kBody;
  return out;
}

// The view points at a string literal, so it stays valid for the whole run and needs no copy. The
// command is shown with ".." as well because someone reading this inside the level folder has the
// project one level up.
std::string_view levels_readme_text() {
  return "# 关卡\n"
         "\n"
         "这里放关卡正本：每个 `*.md` 是一关或一组关，Markdown 里嵌 JSON。\n"
         "编辑器和播放器都不读这个目录；在工程目录里运行 `qvx compile .`（在这个目录里就写 `qvx compile ..`），"
         "把这里的正本编译进 `../data.sqlite`。子文件夹里的 `*.md` 不编译。\n"
         "\n"
         "## 加一关\n"
         "\n"
         "1. 新建一个以两位数字开头的文件，例如 `03-收尾.md`。\n"
         "2. 写一个标题 `## 标题 · 关卡名`，下面紧跟一个 json 代码块。\n"
         "3. 在工程目录里运行 `qvx compile .`。\n"
         "\n"
         "## 顺序怎么定\n"
         "\n"
         "关卡按文件名排序，所以编号必须写；改了编号，编译出来的关卡顺序也跟着变。\n"
         "\n"
         "## 几条规矩\n"
         "\n"
         "- 这里只放正本；这份 README 不参与编译。\n"
         "- 每关的格阵必须和工程格阵一样大，不一样直接报错（不缩放、不猜）。\n"
         "- `../data.sqlite` 是编译产物，别手改。\n"
         "- 正本怎么写，看 `AGENTS.md` 指向的技能文档。\n";
}

namespace {

// Everything of the page that does not depend on the screen.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>{TITLE}</title>
<!--
  这是新建工程时生成的默认屏幕页面，直接改这个文件就行。
  宿主通过 window.postMessage 和页面说话：编辑器里的屏幕框、单独的屏幕窗口、
  现场的播放器都用 iframe 加载这个页面，再把分数、关卡、命数推过来。
  在浏览器里单独打开时没有人推数据，页面停在初始值，不会自己演示。
-->
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #0b0e14;
    color: #e6edf3;
    font-family: system-ui, "Microsoft YaHei", sans-serif;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
    gap: 18px;
    overflow: hidden;
  }
  .title { font-size: 44px; font-weight: 700; letter-spacing: 2px; }
  .row { display: flex; gap: 56px; }
  .item { display: flex; flex-direction: column; align-items: center; }
  .num {
    font-size: 64px;
    font-weight: 800;
    font-variant-numeric: tabular-nums;
    display: inline-block;
  }
  .cap { font-size: 16px; opacity: .6; margin-top: 4px; }
  .note { position: fixed; left: 16px; bottom: 12px; font-size: 13px; opacity: .4; }
  .pop { animation: pop .28s cubic-bezier(.2,1.6,.4,1); }
  @keyframes pop { 0% { transform: scale(1); } 45% { transform: scale(1.2); } 100% { transform: scale(1); } }
  #fx { position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; z-index: 9; pointer-events: none; }
</style>
</head>
)";

// Placeholders here are {W}, {H} and {NAME}. The literal ends at the first )" sequence, so the
// script keeps to single-quoted strings. A higher score draws a burst of 10 to 48 pieces, 45 for a
// gain of 100; a lower one just changes the number. Reading offsetWidth between removing and
// adding the class forces a layout, without which the pop animation would not restart. The time
// step is capped at 0.05 s, so pieces do not leap after a pause. The listener is registered before
// "ready" is sent, so it is in place for the host's reply.
constexpr std::string_view kPageBody = R"(<body>
<canvas id="fx"></canvas>
<div class="title" id="title">{NAME}</div>
<div class="row">
  <div class="item"><span class="num" id="score">0</span><span class="cap">得分</span></div>
  <div class="item"><span class="num" id="level">—</span><span class="cap">关卡</span></div>
  <div class="item"><span class="num" id="lives">—</span><span class="cap">命数</span></div>
</div>
<div class="note">默认页面，改我即可</div>
<script>
const SIZE = { w: {W}, h: {H} };

// ---- 粒子爆点 ----
const fx = document.getElementById('fx');
const ctx = fx.getContext('2d');
const COLORS = ['#ffd166', '#ff9f1c', '#4cc9f0', '#a5f3fc', '#ffffff', '#f72585'];
let parts = [];
let running = false;
let last = 0;

function resize() {
  const dpr = Math.min(window.devicePixelRatio || 1, 2);
  fx.width = Math.round(window.innerWidth * dpr);
  fx.height = Math.round(window.innerHeight * dpr);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
}
window.addEventListener('resize', resize);
resize();

function burst(x, y, power) {
  const n = Math.max(10, Math.min(48, Math.round(10 + power * 0.35)));
  for (let i = 0; i < n; i++) {
    const dir = Math.random() * Math.PI * 2;
    const speed = 120 + 430 * Math.random();
    parts.push({
      x, y,
      vx: Math.cos(dir) * speed,
      vy: Math.sin(dir) * speed - 170,
      g: 900 + 420 * Math.random(),
      w: 3 + 5 * Math.random(),
      h: 3 + 5 * Math.random(),
      a: Math.random() * Math.PI,
      spin: (Math.random() - 0.5) * 14,
      life: 0.55 + 0.5 * Math.random(),
      age: 0,
      color: COLORS[Math.floor(Math.random() * COLORS.length)],
    });
  }
  if (!running) {
    running = true;
    last = performance.now();
    requestAnimationFrame(step);
  }
}

function step(now) {
  const dt = Math.min((now - last) / 1000, 0.05);
  last = now;
  ctx.clearRect(0, 0, window.innerWidth, window.innerHeight);
  parts = parts.filter((p) => {
    p.age += dt;
    if (p.age >= p.life) return false;
    p.vy += p.g * dt;
    p.vx *= 1 - 1.2 * dt;
    p.x += p.vx * dt;
    p.y += p.vy * dt;
    p.a += p.spin * dt;
    const k = p.age / p.life;
    ctx.save();
    ctx.globalAlpha = 1 - k * k;
    ctx.translate(p.x, p.y);
    ctx.rotate(p.a);
    ctx.fillStyle = p.color;
    ctx.fillRect(-p.w / 2, -p.h / 2, p.w, p.h);
    ctx.restore();
    return true;
  });
  if (parts.length > 0) {
    requestAnimationFrame(step);
  } else {
    running = false;
    ctx.clearRect(0, 0, window.innerWidth, window.innerHeight);
  }
}

// ---- 分数、关卡、命数 ----
const scoreEl = document.getElementById('score');
const levelEl = document.getElementById('level');
const livesEl = document.getElementById('lives');
let lastScore = 0;

function setScore(value, point) {
  const s = Number(value);
  if (!Number.isFinite(s)) return;
  if (s > lastScore) {
    scoreEl.textContent = String(s);
    scoreEl.classList.remove('pop');
    void scoreEl.offsetWidth;
    scoreEl.classList.add('pop');
    let x, y;
    if (point) {
      x = point.x;
      y = point.y;
    } else {
      const r = scoreEl.getBoundingClientRect();
      x = r.left + r.width / 2;
      y = r.top + r.height / 2;
    }
    burst(x, y, s - lastScore);
  } else if (s < lastScore) {
    scoreEl.textContent = String(s);
  }
  lastScore = s;
}

window.addEventListener('message', (ev) => {
  const m = ev.data;
  if (!m || typeof m !== 'object') return;
  if (m.type !== 'score' && m.type !== 'hit' && m.type !== 'frame') return;
  if (m.score != null) {
    let point = null;
    if (m.type === 'hit' && typeof m.x === 'number' && typeof m.y === 'number') {
      point = { x: m.x * window.innerWidth, y: m.y * window.innerHeight };
    }
    setScore(m.score, point);
  }
  if (m.level != null) levelEl.textContent = String(m.level);
  if (m.lives != null) livesEl.textContent = String(m.lives);
});

window.parent.postMessage({ type: 'ready', w: SIZE.w, h: SIZE.h }, '*');
</script>
</body>
</html>
)";

// Makes text fit for HTML content and quoted attributes. Each input character is looked at once,
// so the ampersands it writes are not escaped again: a<b gives a&lt;b. Text that is already
// escaped is escaped once more, so call it once on raw text.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Bytes of multi-byte UTF-8 characters come through here unchanged, as none of them equals
      // one of the five ASCII characters above.
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Fills the two halves separately and joins them. The title 主屏 with 1920 and 1080 gives the page
// title "主屏 · 1920×1080", the heading 主屏 and a script constant with w 1920 and h 1080, which the
// page reports to its host in the "ready" message.
std::string screen_page_html(std::string_view title, std::uint32_t width, std::uint32_t height) {
  // Escaped before it is inserted, because the title lands in markup twice: in the title element
  // and in the visible heading. Without this a name such as A<B would be read as a tag.
  const std::string safe = html_escape(title);
  std::string head(kPageHead);
  replace_all(head, "{TITLE}", fmt::format("{} · {}×{}", safe, width, height));
  std::string body(kPageBody);
  // The numbers are put into script code unquoted, which works because they are unsigned integers
  // and come out as plain digits.
  replace_all(body, "{W}", std::to_string(width));
  replace_all(body, "{H}", std::to_string(height));
  // A screen named {W}, for example, shows that very text; filled in earlier, the name would be
  // turned into the width.
  replace_all(body, "{NAME}", safe);  // last: the name may hold any text
  return head + body;
}

}  // namespace tavik::project
