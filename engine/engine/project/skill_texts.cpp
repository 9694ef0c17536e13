// The built-in level skill ("led-level") and the AGENTS.md template that
// engine projects carry for AI coding tools. Written here with LF line ends;
// handed out with CR LF.
#include "engine/engine/project/project.hpp"

namespace tavik::project {

namespace {

// Converts in one pass by putting a CR in front of each LF it meets. An existing CR is not looked
// for, so an input that already has CR LF would come out as CR CR LF; the literals below must keep
// plain LF. "a\nb\n" (4 bytes) becomes 6 bytes, and empty input gives an empty string.
std::string crlf(std::string_view s) {
  std::string out;
  // Leaves room for one line break per 16 bytes: 1600 bytes reserve 1700, enough for 100 breaks.
  // Text with shorter lines still converts correctly; the string just grows again.
  out.reserve(s.size() + s.size() / 16);
  // Going byte by byte is fine for the Chinese text: in UTF-8 the value of '\n' never occurs
  // inside a multi-byte character.
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The front matter has to begin at the first byte, so the dashes follow the opening parenthesis
// with no line break between. The literal ends at the first )md" sequence, which therefore must
// not appear in the text of any of these constants; quotes, backslashes and backticks need no
// escaping. The table at the end names files by the relative paths that skill_files() hands out,
// so a renamed or added reference has to be changed in both places.
constexpr std::string_view kSkillMd = R"md(---
name: led-level
description: 在 Tavik 引擎工程里写、改、编译、预览和发布地砖关卡（关卡/*.md 正本）。用户提到关卡、格子、地砖、踩格、玩法、出口、屏幕页时使用。
---

# 做格子关卡

一个引擎工程就是一个目录：`data.sqlite`（工程库）、`project.json`、`关卡/`（正本）、`屏幕/`、`策划/`、`素材/`、`交付产物/`。
关卡的唯一来源是 `关卡/*.md`：每关一个 `## 标题 · 关卡名` 加紧跟的 ```json 代码块。`qvx compile .` 把整个目录编进 `data.sqlite`。

## 什么时候用

- 新建或修改关卡、调整格子、图层、动画、出口、计分规则；
- 给关卡配音效（`audio`）、给屏幕页写内容；
- 用户说“看看效果”“跑一下”“发布”。

## 工作规矩

1. 先读 `策划/` 里的说明，再动手；没写清楚就问。
2. 只改 `关卡/*.md` 和 `屏幕/`；`data.sqlite` 是编译产物，别手改。
3. 每关的 `grid` 必须等于工程格阵（`project.json` 的 `grid`），不一致就是错误。
4. 改完先 `qvx compile . --dry-run` 看报告，再 `qvx compile .`。
5. 报错先查 `references/errors.md`，照着改，不要绕开检查。
6. 编辑器里有人在改同一工程时（编辑锁），编译会拒绝写入；问清楚再加 `--force`。

## 参考

| 文件 | 讲什么 |
|---|---|
| `references/syntax.md` | 正本语法（完整版） |
| `references/coordinates.md` | 坐标与图案 |
| `references/timing.md` | 帧、速度与节奏 |
| `references/layers.md` | 图层与遮挡 |
| `references/errors.md` | 报错对照 |
| `references/limits.md` | 做不到的事 |
| `references/commands.md` | 命令行 |
| `references/mcp.md` | 本地 MCP |
| `references/terms.md` | 术语与看效果的方式 |
| `references/screen-page.md`、`references/screen-video.md` | 屏幕页 |
| `references/story.md`、`references/classic.md` | 玩法模板 |
| `examples/two-levels.md` | 两关的完整示例 |
)md";

// The local trial address with port 6455 is written out again in kTermsMd, in kAgentsMd and in
// readme_text() of texts.cpp; change them together. It differs from 6454 on purpose: as the table
// says, that port is where the run command itself receives step packets, and sending there on the
// same machine is refused.
constexpr std::string_view kCommandsMd = R"md(# 命令行全貌

`qvx` 在工程目录外也能用，参数里的目录就是工程目录（`.` 表示当前目录）。成功时打印结果、退出码 0；失败时在标准错误打印原因、退出码 1。

| 命令 | 做什么 |
|---|---|
| `qvx new <目录> [--name 名字] [--grid 宽x高] [--kind 类型] [--layout 编号方式] [--device 设备id]` | 在空目录里新建工程；名字默认取目录名，格阵默认 7x7；类型 interactive / standby / show / fx；编号方式 row-major / column-major |
| `qvx compile <工程>` | 把 `关卡/*.md` 编进 `data.sqlite`，同时更新本技能和 `AGENTS.md` |
| `qvx compile <工程> --dry-run` | 只检查、只报告，不写库 |
| `qvx compile <工程> --force` | 编辑锁被别人占着时仍然写入（先问用户） |
| `qvx compile <工程> --legacy` | 老工程的关卡摆了东西却没写 `layers` 时临时放宽 |
| `qvx run <工程> [--frames N] [--level 关卡] [--profile 配置id]` | 不开编辑器，按发布配置烘焙并真的播放：灯光帧用 Art-Net 发到配置的目标地址，收回传盒的踩踏包；`--frames N` 播 N 帧后停 |
| `qvx run <工程> --to IP[:端口]` | 灯光帧改发到这个地址（踩踏包也只收这台机器的）；在一台电脑上试跑用 `--to 127.0.0.1:6455`，不会碰场地的盒子。别发到本机的 6454：那是 `qvx run` 自己收踩踏包的端口，会被拒绝 |
| `qvx publish <工程>` | 发布成 `交付产物/` 里的 `.vrka` |
| `qvx profile list <工程>` | 列出发布配置（每行：id、名称、设备、关卡）；还没有时会说明 |
| `qvx asset import <工程> <文件>` | 把媒体文件导入 `素材/`（按内容哈希命名） |
| `qvx skill sync [工程] [--force]` | 重装本技能、`AGENTS.md` 和工程的 MCP 配置；已是最新时不动，`--force` 强制重装；不写工程目录时用当前目录 |
| `qvx version`（或 `qvx --version`） | 版本 |

`qvx run` 发到的地址不在本机时，开播前会打印一行：发到哪、来自哪台设备。内置设备模板的地址是场地盒子（192.168.x.x）：只在本机试跑时一定加 `--to 127.0.0.1:6455`。

`qvx --help` 列出本机这一版实际有的子命令；以它为准。
)md";

// The service address, the entry name and the tool names are literal text with no placeholder, and
// skill_files() fills nothing in. A change to any of them in the service has to be carried over
// here by hand.
constexpr std::string_view kMcpMd = R"md(# 本地 MCP：不敲命令也能干活

编辑器开着时，本机有一个 MCP 服务：`http://127.0.0.1:2174/mcp`（JSON-RPC over HTTP，只听本机）。
工程里的 `.mcp.json`、`.cursor/mcp.json`、`.vscode/mcp.json`、`.codebuddy/mcp.json` 都已写好名为 `Orvane` 的条目，AI 工具读它们就能连上。

## 工具

服务提供一组 `stage_` 工具，作用于编辑器当前打开的舞台工程（屏幕页所在的 Web 工程）：

- `stage_status`、`stage_open_project`：看状态、打开工程；
- `stage_list_content`、`stage_read_file`、`stage_write_file`：浏览和改文件；
- `stage_validate`：检查（lint），返回报告；
- `stage_preview_info`、`stage_preview_control`、`stage_screenshot`：预览和截图；
- `stage_inject`：向预览注入输入（模拟踩格）；
- `stage_publish`：发布。

## 注意

- 编辑器没开，服务就不在；这时用 `qvx` 命令。
- 关卡正本仍然以 `关卡/*.md` 为准，改完要 `qvx compile .`。
)md";

// The last sample is wrapped in a fence of four tildes because it contains a json fence of its
// own; with backticks outside, the inner fence would close the sample early. Two rules worked
// through: the heading "第 1 关 · 热身" is cut at the dot and gives the name 热身, and the cross with
// parts at [1,0] and [0,1], placed at [2,2], covers cells [3,2] and [2,3], since the position is
// that of its top left corner.
constexpr std::string_view kSyntaxMd = R"md(# 正本语法（完整版）

## 结构

- 每个 `## ` 开头的行是一节。标题按 `·` 切开，第二段（去空白后不空）就是名字，否则整个标题是名字。
- 标题以 “元件” 或 “组合” 开头的是组合元件节，其余是关卡节。
- 每节只读紧跟的第一个 ```json 代码块；其他文字、表格都是注释。
- 至少要有一关。LF 和 CRLF 都可以。

## 关卡块（键）

| 键 | 值 | 说明 |
|---|---|---|
| `id` | 文本 | 关卡 id；不写时是 `lv_c` + 序号（从 0 起） |
| `grid` | `[宽, 高]` | 必须等于工程格阵；不写时用工程格阵 |
| `levelType` / `type` | 文本 | `normal`（普通关，默认；也写 普通）或 `transition`（转场片段；也写 转场、转场片段） |
| `slot` | 文本 | 转场片段的槽位名 |
| `exit` | `{ "end", "win", "lose" }` | 三个出口，见下 |
| `rule` | 对象 | 计分规则，见下 |
| `layers` | `[{ "name": "底纹" }, ...]` | 图层，先写的在下面 |
| `objects` | 数组 | 摆放规则，见下 |
| `animations` | 数组 | 平移动画 |
| `totalFrames` | 整数 | 帧数，默认 60（每秒 30 帧） |
| `frames` | `{ "set", "clear", "toggle", "cells" }` | 按帧的事件和关键帧（写了 `layers` 时只有 `cells` 生效） |
| `palette` | `[[r,g,b], ...]` | 调色板（只在没写 `layers` 的老关卡里生效） |
| `flow` | `{ "speed": 数 }` | 调色板颜色逐帧流动（同上） |
| `audio` | 数组 | 音频片段；不写保留已有音频，写 `[]` 清空 |
| `layout` | 文本 | 这一关的编号方式：`row-major`（逐行，默认）或 `column-major`（逐列） |

未列出的键会报错；同一个键不能写两次。

## 元件

- 能力元件：`ELIMINATE`（也写 BLUE、蓝）、`TRAP`（RED、红）、`SAFE`（GREEN、绿）。
- 装饰格：`STATIC`（也写 DECO、装饰、装饰格），必须带 `rgb`。

## objects（摆放规则）

`{ "element": "TRAP", "at": [[1,1],[2,3]], "layer": "玩法" }`

- `element` 或 `asset`（组合元件名，放在 `at` 的左上角）；
- `at`（格子列表）或 `pattern`（`all` / `checkerboard` / `border` / `diagonal`）；
- `rgb`（装饰格颜色）、`layer`、`id`、`params`。
- 写了 `layers` 时：同一图层的同一格（或同一个 `id`）只认先写的那条，后写的被忽略，编译会警告；不同图层的同一格，上面的图层盖住下面的。
- 没写 `layers` 的老关卡：后写的规则覆盖先写的同一格。

## animations

`{ "layer": "红格", "from": 0, "to": 299, "move": [1, 0], "step": 30 }`：从第 from 帧到第 to 帧，每 step 帧把这一图层上的所有格子移动一次 `move`，走出边界从另一边回来。
写了 `layers` 的关卡里动画必须写 `layer`：只写 `element` 的动画什么也不会动（编译会警告）。要单独移动几个格子，就把它们放在自己的图层上。

## frames

- `set`: `[{ "at": 帧, "cells": [[x, y, "TRAP"]] }]`（只在没写 `layers` 的老关卡里生效）
- `clear` / `toggle`: `[{ "at": 帧, "cells": [[x, y]] }]`（同上）
- `cells`: `[{ "layer": "玩法", "frame": 0, "x": 1, "y": 1, "ref": "ELIMINATE" }]`，同一 `id` 的多条是同一物体的关键帧（可带 `easing`、`rotation`、`scaleX`、`scaleY`、`alpha`、`visible`、`path`）。

## exit

`"exit": { "win": { "to": "@next" }, "lose": { "to": "@loop" }, "end": { "to": "@stop" } }`

`to` 可以是 `@next`、`@prev`、`@loop`、`@stop`，或另一关的名字 / id。还可带：

- `reset`：走这个出口时重置什么，`{ "lights": true, "score": false, "lives": true }`，三个键都是 true / false，可以只写其中几个；没写的按出口取默认（end 三个都是 false；win 只重置 lives；lose 三个都重置）；不写 `reset` 就什么都不重置；
- `clip`：转场片段的槽位；
- `sfx`：音效（素材名或 res_ 开头的 id）；
- `screen`：屏幕事件 `{ "key": "cleared", "text": "过关！" }`。

## rule

`timeLimit`（秒，0 不限；要比关卡本身短：关卡 `totalFrames` 播完就重来或走出口，比它长的时限走不到头，编译会警告）、`maxLives`（默认 3）、`eliminateScore`（100）、`trapScore`（-50）、`safeScore`（0）、`trapDisappear`、`winBonus`（100）、`moveReward`（0.1）、`targetScore`、`loseOnMissCount`、`winCondition`（`score` / `clearAll` / `scoreAndClear` / `scoreOrClear`，默认 clearAll）、`failMode`（`timeout` / `never`）。

## audio

`{ "resource": "踩蓝色", "at": 0, "gain": 0.8 }` 或 `{ "file": "素材/xx.mp3" }`；还有 `layer`（音轨）、`offsetMs`、`mute`。

## 组合元件

~~~~
## 组合 · 十字
```json
{ "parts": [ { "element": "TRAP", "at": [1,0] }, { "element": "TRAP", "at": [0,1] } ] }
```
~~~~

部件不能重叠；关卡里用 `{ "asset": "十字", "at": [[2,2]] }` 摆放。
)md";

// On the 7x7 grid, where x and y run from 0 to 6, the patterns cover these numbers of cells: all
// 49, checkerboard 25 (4 × 4 with both coordinates even plus 3 × 3 with both odd), border 24 and
// diagonal 7. The second level of kTwoLevelsMd relies on that diagonal count when it speaks of
// seven blue cells.
constexpr std::string_view kCoordinatesMd = R"md(# 坐标与图案

- 坐标 `[x, y]`：x 是列，从左往右 0 起；y 是行，从上往下 0 起。
- 7x7 的工程里 x、y 都在 0..6；超出格阵会报错。
- 组合元件的 `at` 是它左上角所在的格子。

## pattern

| 写法 | 覆盖的格子 |
|---|---|
| `all` | 全部 |
| `checkerboard` | x + y 为偶数 |
| `border` | 最外一圈 |
| `diagonal` | x = y |

大小写要完全一致。装饰格（STATIC）用 pattern 时关卡必须有 `grid`。

## 地砖编号

场地的编号方式（`row-major` 逐行、`column-major` 逐列）只影响线路和发布，不影响正本坐标。
)md";

// The advice here is arithmetic on 30 frames per second. A step of 30 moves one cell per second
// and a step of 45 one cell in 1.5 seconds; a level of 20 to 60 seconds needs 600 to 1800 frames.
// With the default of 60 frames a timeLimit above 2 seconds cannot run out before the level ends,
// and a limit of 30 needs at least 900.
constexpr std::string_view kTimingMd = R"md(# 运动速度与节奏

- 关卡按每秒 30 帧播放；`totalFrames` 默认 60（2 秒），动画和帧事件超出时编译会自动加长。
- 关卡播完（第 `totalFrames` 帧）就重来或走「播完」出口：`rule.timeLimit`（秒）× 30 不要超过 `totalFrames`。
- 动画 `step` 是每走一步隔几帧：`step: 30` 就是每秒一格。
- 蓝格（ELIMINATE）每格停留不到 1 秒时编译会警告——人踩不到。`step` ≥ 30 比较稳。
- `frames.set/clear/toggle` 从给定帧起一直有效，直到同一格的下一个事件。
- 节奏建议：开头 1~2 秒让人看清，再加速；一关 20~60 秒为宜。
)md";

// A layer without an id is given one made from its name, so 玩法 becomes L_md_玩法. The order of the
// list decides what is seen: in the example levels 底纹 is declared first, which keeps its full fill
// beneath the playing tiles.
constexpr std::string_view kLayersMd = R"md(# 图层与遮挡

- `layers` 从下往上排：先写的在底层，后写的盖住前面的。
- 写了 `layers` 时，每条 objects / frames.cells / animations 都要带 `layer`（id 或名字）；动画移动的是整个图层。
- 写了 `layers` 时，`frames` 的 set / clear / toggle、`palette`、`flow` 都不生效（编译会警告）。
- 摆了东西却没写 `layers` 的关卡会报错（什么都没摆的关卡不用写）；在编辑器里保存一次会补全。会动、有帧事件或用调色板上色的老关卡写不成图层，只能用 `qvx compile . --legacy` 临时放宽。
- 图层 id 不写时由名字生成（`L_md_` + 名字）。
- `kind: "audio"` 的条目是音轨，不参与遮挡。
- 同一格上能力元件以最上面的为准；装饰格只管颜色。
)md";

// The left column quotes fragments of the messages, with 「…」 in place of the changing part, and
// readers find a row by matching them. When a message is reworded, its row has to follow. The
// heading row exists because a section starts with two hash signs and a space, so "##第 2 关" is not
// taken as one.
constexpr std::string_view kErrorsMd = R"md(# 报错对照表

| 报错大意 | 原因 | 怎么改 |
|---|---|---|
| 没找到任何关卡 | 没有 `## 关卡名` + ```json 块 | 按 `examples/two-levels.md` 写 |
| json 解析失败 … at line L column C | 块里 JSON 写错（行号从块的第一行算） | 看行列，补逗号、引号、括号 |
| unknown field | 键名写错或放错层 | 对照 `syntax.md` |
| duplicate field | 同一个键写了两次 | 删掉一个 |
| element「…」不支持 | 元件名不对 | 只用 ELIMINATE / TRAP / SAFE，装饰写 STATIC + rgb |
| pattern「…」不支持 | 图案名不对 | all / checkerboard / border / diagonal |
| 没有声明 `layers` | 缺图层 | 加 `layers`，每条带 `layer` |
| 有两个部件都在 | 组合元件部件重叠 | 错开 `at` |
| 定义了两次 | 组合元件重名 | 改名 |
| 素材库里找不到 | 音频名不对或没导入 | `qvx asset import`，或写 `file` |
| grid 和工程不一致 | 关卡 `grid` 和工程格阵不同 | 改成工程格阵，不要缩放 |
| 编辑锁 | 编辑器正在改 | 问用户，必要时 `--force` |
| 不是 UTF-8 编码 | 正本文件用了别的编码 | 用 UTF-8 另存 |
| 正本「…」是一个链接 | `关卡/` 里的链接断了或指到工程外 | 把文件本身放进 `关卡/` |
| 里没找到关卡标题 | 标题写成了 `##第 2 关`（## 后没空格） | 写成 `## 第 2 关 · 名字` |
| 不是 ```json | 代码块开头不是 ```json | 改成 ```json |
| 工程库打不开 | `data.sqlite` 损坏 | 问用户；按提示用 `.vrk/before-compile.sqlite` 恢复 |
)md";

// The figures hang together: 256 × 170 = 43,520 tiles, and 432,000 frames ÷ 30 = 14,400 seconds =
// 4 hours, which makes 431,999 the highest usable frame number. The creation range is wider than
// what can be published: a 512 × 512 project has 262,144 cells, far above the tile limit.
// kAgentsMd repeats these limits, so edit both.
constexpr std::string_view kLimitsMd = R"md(# 做不到的事（能力边界）

- 格子只有三种能力：消除（ELIMINATE）、陷阱（TRAP）、安全（SAFE）；其余只是装饰颜色。
- 没有自定义脚本：计分只能用 `rule` 里的参数。
- 关卡格阵必须等于工程格阵，不能缩放、不能局部放大。
- 每秒 30 帧，动作只能按整格、整帧走。
- 格阵：新建工程时宽、高各 1~512 格。
- 一个场地最多 43,520 块地砖（256 × 170）、256 个 universe（编号 0~255）；更大的格阵发布不出去。
- 一关最多 432,000 帧（每秒 30 帧时 4 小时）；所有帧号（动画、帧事件、音频的 at）都要小于它。
- 一个 pattern 最多覆盖 1024 × 1024 格。
- 屏幕页只能收到主机推来的分数、关卡、命数等消息，不能反过来控制地砖。
- 不能在正本里直接引用网络上的素材；媒体要先导入 `素材/`。
)md";

// The four ways go from a plain report to real hardware. The 300 frames of the second last 10
// seconds and stay on this machine; the fourth leaves out the address option, so the frames go to
// the venue's boxes, which is why the user is asked first.
constexpr std::string_view kTermsMd = R"md(# 术语与"看效果"的四种方式

| 说法 | 意思 |
|---|---|
| 正本 | `关卡/*.md`，关卡的唯一来源 |
| 格阵 | 地砖的宽 × 高（格） |
| 蓝格 / 红格 / 绿格 | ELIMINATE / TRAP / SAFE |
| 装饰格 | STATIC，只有颜色 |
| 组合元件 | 多个能力格组成的一个元件 |
| 出口 | 播完、成功、失败之后去哪 |
| 转场片段 | 关卡之间的过渡（`levelType`: `transition`），不判定、不走出口 |

## 看效果

1. `qvx compile . --dry-run`：只看报告；
2. `qvx run . --frames 300 --to 127.0.0.1:6455`：不开编辑器，在本机真的播 300 帧（灯光帧发到本机，踩踏事件打印成 [run] 行）；
3. 编辑器里打开工程点模拟；
4. 接上场地地砖实机播放：`qvx run .` 按发布配置发到场地的盒子（先问用户）。
)md";

// This is the same message contract that the script in kPageBody of texts.cpp implements, so the
// two must change together. Positions are fractions of the window: x = 0.5 in a window 1920 wide
// is pixel 960.
constexpr std::string_view kScreenPageMd = R"md(# 屏幕页面：能拿到什么 / 能写什么

- 每块屏一个目录：`屏幕/<屏名>/index.html` 是入口，其余文件放同目录。
- 页面在编辑器的屏幕框、独立屏幕窗口和现场播放器里都以 iframe 加载。
- 主机用 `window.postMessage` 推消息，`type` 为 `score`、`hit`、`frame`，可带 `score`、`level`、`lives`；`hit` 还可带 `x`、`y`（0~1，占窗口宽高的比例）。
- 页面加载后向父窗口发 `{ type: "ready", w, h }`。
- 单独在浏览器里打开时没有数据，停在初始值。
- 发布时会把目录里的文件打包进产物；引用外网地址的资源在现场可能打不开，会有警告。
)md";

// The level value that triggers the change of video is the one carried by the messages described
// in kScreenPageMd; a page that shows video therefore needs the same message listener.
constexpr std::string_view kScreenVideoMd = R"md(# 屏幕页放视频：默认方案

- 视频文件放进屏幕目录（例如 `屏幕/主屏/intro.mp4`），用相对路径引用。
- 用 `<video muted autoplay playsinline loop>`：不静音的自动播放会被拦住。
- 收到 `level` 变化时切换 `src` 再 `play()`。
- 控制大小：单个文件过大会在发布时被跳过；先压缩。
- 不要引用外网视频地址。
)md";

// Branches are tied together by text: an exit's target must match a level's name or id, and its
// clip must match the slot of a transition. Renaming a level means changing the exits that lead to
// it by name.
constexpr std::string_view kStoryMd = R"md(# 演绎式玩法：故事段 + 多分支结局

- 把故事拆成几关：每关一段，`exit.end` 接下一段。
- 分支靠出口：`win` 去好结局，`lose` 去坏结局，目标写关卡名或 id。
- 结局关用 `"exit": { "end": { "to": "@stop" } }` 结束。
- 过场用转场片段：`"levelType": "transition"` + `slot`，再在出口写 `clip` 指向这个槽位。
- 屏幕配合：出口的 `screen: { "key": "ending_good", "text": "…" }` 通知屏幕页换画面。
)md";

// The rule is a fragment to be completed: its 30 seconds call for totalFrames of at least 900, as
// the first level of kTwoLevelsMd sets. Going from step 45 to 30 shortens the stay on a cell from
// 1.5 seconds to 1, the shortest stay that does not bring a warning. The two default sounds are
// those std_sound_for() picks for ELIMINATE and TRAP.
constexpr std::string_view kClassicMd = R"md(# 经典玩法模板（默认就用这套）

- 底层：装饰格铺底色；玩法层：蓝格要踩，红格要躲。
- 规则：`"rule": { "timeLimit": 30, "maxLives": 3, "winCondition": "clearAll" }`。
- 出口：成功 `@next`，失败 `@loop`，最后一关成功 `@stop`。
- 难度：一关比一关多红格、蓝格移动更快（`step` 从 45 降到 30）。
- 音效：蓝格、红格默认带标准踩格音效（踩蓝色、踩错）。
)md";

// Must stay valid JSON, without comments or trailing commas. The CR that crlf() adds falls between
// tokens, where JSON allows white space.
constexpr std::string_view kSkillJson = R"md({
  "name": "led-level",
  "version": "0.3.30",
  "description": "Tavik 引擎工程的格子关卡正本：语法、命令、MCP、屏幕页",
  "author": "Tavik",
  "requires": {
    "app": ">=1.0.16"
  },
  "updated": "2026-12-14"
}
)md";

// The limits end exactly with the levels: 30 s × 30 = 900 frames and 40 s × 30 = 1200, whose last
// frame is 1199, the end of the animation. A red tile moves one column every 30 frames and is back
// where it started after 7 moves, or 210 frames. After two moves the one in row 2 stands on the
// blue cell [2,2] and hides it, because 红格 is declared after 蓝格.
constexpr std::string_view kTwoLevelsMd = R"md(# 完整示例：两关

工程格阵 7x7。两关都写了 `layers`，每条 objects / animations 都带 `layer`。

## 第 1 关 · 热身

五个蓝格不动：30 秒（900 帧）内踩完五个就成功，走 `@next` 进第 2 关；命用完按失败重来（`@loop`）。

```json
{
  "exit": { "lose": { "to": "@loop" }, "win": { "to": "@next" } },
  "grid": [7,7],
  "layers": [{ "name": "底纹" }, { "name": "玩法" }],
  "objects": [
    { "element": "STATIC", "rgb": [20,20,40], "pattern": "all", "layer": "底纹" },
    { "element": "ELIMINATE", "at": [[1,1],[5,1],[3,3],[1,5],[5,5]], "layer": "玩法" }
  ],
  "rule": { "maxLives": 3, "timeLimit": 30, "winCondition": "clearAll" },
  "totalFrames": 900
}
```

## 第 2 关 · 躲红格

两个红格在自己的图层「红格」上，每秒向右走一格，走出右边从左边回来；踩完对角线上的七个蓝格就成功并结束（`@stop`）；失败时重置灯、分数和命数再来一次。

```json
{
  "animations": [{ "layer": "红格", "from": 0, "to": 1199, "move": [1,0], "step": 30 }],
  "exit": {
    "lose": { "to": "@loop", "reset": { "lights": true, "score": true, "lives": true } },
    "win": { "to": "@stop" }
  },
  "grid": [7,7],
  "layers": [{ "name": "底纹" }, { "name": "蓝格" }, { "name": "红格" }],
  "objects": [
    { "element": "STATIC", "rgb": [20,20,40], "pattern": "all", "layer": "底纹" },
    { "element": "ELIMINATE", "pattern": "diagonal", "layer": "蓝格" },
    { "element": "TRAP", "at": [[0,2],[0,4]], "layer": "红格" }
  ],
  "rule": { "maxLives": 3, "timeLimit": 40, "winCondition": "clearAll" },
  "totalFrames": 1200
}
```
)md";

// Holds three placeholders in double braces: VERSION and CMD once each, and BIN four times, so
// filling it in must replace each occurrence and not just the first. The skill folder's path is
// spelled out in several places and has to match where the skill is installed.
constexpr std::string_view kAgentsMd = R"md(# 这个工程怎么改

> 这是 Tavik 引擎工程（关卡技能 {{VERSION}}）。关卡写在 `关卡/*.md`，编译进 `data.sqlite`。

## 动手之前（顺序不要跳）

1. 读 `策划/00-玩法说明.md`：这个项目要什么效果。
2. 读技能 `.codebuddy/skills/_led/led-level/SKILL.md`。
3. 看 `关卡/` 里现有的正本，再决定改哪里。

## 内容红线（改关卡前先记住）

- 关卡 `grid` 必须等于 `project.json` 的格阵。
- 蓝格要让人踩得到：每格停留不少于 1 秒。
- 不手改 `data.sqlite`。
- 写了 `layers` 的关卡：每条 objects / animations / frames.cells 都带 `layer`；动画移动整个图层。
- `rule.timeLimit`（秒）× 30 不超过 `totalFrames`，否则关卡先播完、时限走不到头。
- 上限：格阵每边 1~512；一个场地最多 43,520 块地砖、256 个 universe（编号 0~255）；一关最多 432,000 帧（4 小时）。

## 默认玩法模板（新建关卡照抄）

见 `.codebuddy/skills/_led/led-level/references/classic.md` 和 `examples/two-levels.md`。

## 做演绎式 / 多分支结局时

见 `references/story.md`：故事分段成关，用出口分支。

## 工具不符合预期时：先查，不要绕

报错先查 `references/errors.md`；不要删检查、不要改库。

## 目录

| 位置 | 放什么 |
|---|---|
| `关卡/` | 正本 |
| `屏幕/` | 屏幕页 |
| `策划/` | 玩法说明 |
| `素材/` | 媒体（按内容哈希命名） |
| `交付产物/` | 发布产物 |

## 命令（都在工程目录里跑，不需要开编辑器）

命令行工具：{{CMD}}

```
{{BIN}} compile . --dry-run
{{BIN}} compile .
{{BIN}} run . --frames 300 --to 127.0.0.1:6455
{{BIN}} publish .
```

`compile --dry-run` 只检查不写库；`run` 会真的播放：不加 `--to` 时灯光帧发到发布配置里场地的盒子，在一台电脑上试跑一定加 `--to 127.0.0.1:6455`。

## 你和编辑器改的是同一份文件

编辑器保存时会把关卡写回 `关卡/*.md`。编辑器正在改时（编辑锁），编译会拒绝写入；先问用户。

## 用户说“看看效果”时你该做什么

先 `compile . --dry-run`，再 `run . --frames 300 --to 127.0.0.1:6455`（在本机播 300 帧，踩踏和关卡切换打印成 [run] 行）；要看画面请用户在编辑器里点模拟。

## 技能（改之前先读）

`.codebuddy/skills/_led/led-level/`：语法、坐标、节奏、图层、报错、命令、MCP、屏幕页。

## 边界

见 `references/limits.md`。
)md";

}  // namespace

// Hands out the skill's files as pairs of a relative path and a text with CR LF line ends. The
// caller gets a shared constant list that stays valid for the rest of the program. A new document
// needs three things: its constant above, an entry here, and a row in the table of kSkillMd so
// that a reader can find it.
const std::vector<SkillFile>& skill_files() {
  // Built on the first call and then reused, so the conversion runs once; C++ makes this
  // initialization safe when threads call at the same time. The entries have to own their text,
  // since crlf() returns a temporary.
  static const std::vector<SkillFile> files = {
      {"SKILL.md", crlf(kSkillMd)},
      {"references/commands.md", crlf(kCommandsMd)},
      {"references/mcp.md", crlf(kMcpMd)},
      {"references/syntax.md", crlf(kSyntaxMd)},
      {"references/coordinates.md", crlf(kCoordinatesMd)},
      {"references/timing.md", crlf(kTimingMd)},
      {"references/layers.md", crlf(kLayersMd)},
      {"references/errors.md", crlf(kErrorsMd)},
      {"references/limits.md", crlf(kLimitsMd)},
      {"references/terms.md", crlf(kTermsMd)},
      {"references/screen-page.md", crlf(kScreenPageMd)},
      {"references/screen-video.md", crlf(kScreenVideoMd)},
      {"references/story.md", crlf(kStoryMd)},
      {"references/classic.md", crlf(kClassicMd)},
      {"skill.json", crlf(kSkillJson)},
      {"examples/two-levels.md", crlf(kTwoLevelsMd)},
  };
  return files;
}

// Returns the template with its placeholders still in place. The string is constant and shared, so
// a caller fills in a copy.
const std::string& agents_template() {
  static const std::string text = crlf(kAgentsMd);
  return text;
}

}  // namespace tavik::project
