/*
 * Ties the words typed after qvx to the functions that carry them out. Each row of one table holds
 * the command words, usage line, help text, options that take a value, plain flags and handler. A
 * handler gets the parsed arguments and two streams, and returns the exit status; version alone is
 * handled here.
 */
#include "tools/qvx/cli.hpp"

#include "engine/app/cmd/version.hpp"

#include <ostream>

namespace tavik::qvx {

// These stay outside the unnamed namespace below: inside it they would name different, file-local
// functions, and the definitions in the other sources would not link.
int cmd_new(const Args& a, std::ostream& out, std::ostream& err);
int cmd_compile(const Args& a, std::ostream& out, std::ostream& err);
int cmd_profile_list(const Args& a, std::ostream& out, std::ostream& err);
int cmd_run(const Args& a, std::ostream& out, std::ostream& err);
int cmd_publish(const Args& a, std::ostream& out, std::ostream& err);
int cmd_asset_import(const Args& a, std::ostream& out, std::ostream& err);
int cmd_skill_sync(const Args& a, std::ostream& out, std::ostream& err);

namespace {
int cmd_version(const Args& a, std::ostream& out, std::ostream&) {
  // Bounds of 0 and 0 leave no room for a positional argument; skill sync passes 0 and 1 for its
  // optional folder.
  check_positional(a, 0, 0, "", "qvx version");
  out << "qvx " << cmd::kProductVersion << "\n";
  return 0;
}
}  // namespace

// Built on the first call and shared by later ones. An option that a handler reads must also stand
// in its row: cmd_skill_sync asks for flag "force", which its row lists without the dashes.
const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> table = {
      {{"version"}, "qvx version", "显示版本（也可写 qvx --version）", {}, {}, cmd_version},
      {{"new"},
       "qvx new <folder> [--name NAME] [--grid WxH] [--kind KIND] [--layout LAYOUT] [--device ID]",
       "在空目录里新建引擎工程（名称默认取目录名，格阵默认 7x7）",
       {"name", "grid", "kind", "layout", "device"},
       {},
       cmd_new},
      {{"compile"},
       "qvx compile <folder> [--dry-run] [--force] [--legacy]",
       "把 关卡/ 里的正本编译进工程库（--dry-run 只检查；--force 从编辑器接管写权；--legacy 允许没有 layers 的关卡）",
       {},
       {"dry-run", "force", "legacy"},
       cmd_compile},
      {{"profile", "list"},
       "qvx profile list <folder>",
       "列出工程的发布配置（每行：id、名称、设备、关卡，以制表符分隔）",
       {},
       {},
       cmd_profile_list},
      {{"run"},
       "qvx run <folder> [--frames N] [--level NAME] [--profile ID] [--to IP[:PORT]]",
       "按发布配置烘焙工程并播放（发色到配置的目标、收踩踏包；--frames 播 N 帧后停；--to 改发到这个地址，本机试跑用 --to 127.0.0.1:6455）",
       {"frames", "level", "profile", "to"},
       {},
       cmd_run},
      {{"publish"},
       "qvx publish <folder> [--profile ID] [--version X.Y.Z] [--note TEXT]",
       "按发布配置烘焙工程、带上用到的素材，生成 交付产物/ 里的版本产物 .vrka（版本默认取下一版）",
       {"profile", "version", "note"},
       {},
       cmd_publish},
      {{"asset", "import"},
       "qvx asset import <folder> <file>...",
       "把媒体文件导入工程的 素材/（按内容哈希存放，同样的内容只存一份；每个文件一行：id、类型、名称）",
       {},
       {},
       cmd_asset_import},
      {{"skill", "sync"},
       "qvx skill sync [folder] [--force]",
       "重装工程里的 AI 技能与 MCP 配置（舞台工程装 tavik-content，引擎工程装 led-level；目录默认当前目录；--force 版本相同也重装）",
       {},
       {"force"},
       cmd_skill_sync},
  };
  // The reference stays valid after the return because the table is static.
  return table;
}

}  // namespace tavik::qvx
