/*
 * Checks the command line from the outside: most tests hand words to run_qvx and compare the
 * status, standard output and standard error it gives back, while plain_text and
 * is_library_chatter are called directly. The messages are compared as literal text, so rewording
 * one in the tool means changing it here too. The help and version tests also read the skill
 * files, which keeps those texts in step with the subcommand table and the tool's version.
 */
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "engine/engine/project/project.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tavik::qvx {
namespace {

using testing::Run;
using testing::run_qvx;

TEST(QvxCli, HelpListsEverySubcommand) {
  auto r = run_qvx({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const auto& c : subcommands()) EXPECT_NE(r.out.find(c.usage), std::string::npos) << c.usage;
  // No arguments print the same help but count as a failure, unlike "--help".
  EXPECT_EQ(run_qvx({}).status, 1);
  // The level skill's command reference names every subcommand too.
  std::string commands_md;
  for (const auto& f : project::skill_files())
    if (f.path == "references/commands.md") commands_md = f.text;
  // Stops here when the reference is absent or empty; otherwise the loop below would report a
  // failure for each subcommand.
  ASSERT_FALSE(commands_md.empty());
  for (const auto& c : subcommands()) {
    // The opening backquote is part of the search and a closing one is not, so "`qvx compile" is
    // found whether the quoted call ends there or goes on with arguments.
    std::string call = "`qvx";
    for (const auto& w : c.words) call += " " + w;
    EXPECT_NE(commands_md.find(call), std::string::npos) << call;
  }
}

TEST(QvxCli, UnknownCommandAndOptionFailWithMessage) {
  // A first word that is neither a subcommand nor a group gives one line on standard error,
  // compared whole with its line break.
  auto r = run_qvx({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未知命令：frobnicate（qvx --help 看看有哪些）\n");
  r = run_qvx({"version", "--bogus"});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is looked for, because the subcommand's usage follows it in
  // brackets.
  EXPECT_NE(r.err.find("未知选项：--bogus"), std::string::npos);
}

// Without a subcommand, or with one its group does not have, the usage goes
// to standard output and standard error names the word not understood (or
// says that one is missing).
TEST(QvxCli, GroupWordAlonePrintsItsUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;  // the start of standard output
    const char* err;
    int status;
  } cases[] = {
      {{}, "qvx — Tavik 命令行工具\n", "缺少命令：qvx 后面要写一个命令（qvx --help 看看有哪些）\n", 1},
      {{"profile"}, "用法：\n  qvx profile list <folder>\n", "缺少命令：qvx profile 后面要写 list\n", 1},
      {{"profile", "bogus"},
       "用法：\n  qvx profile list <folder>\n",
       "未知命令：qvx profile bogus（qvx profile 后面只能写 list）\n",
       1},
      {{"skill", "bogus", "."},
       "用法：\n  qvx skill sync [folder] [--force]\n",
       "未知命令：qvx skill bogus（qvx skill 后面只能写 sync）\n",
       1},
      {{"asset", "improt", "p", "a.png"},
       "用法：\n  qvx asset import <folder> <file>...\n",
       "未知命令：qvx asset improt（qvx asset 后面只能写 import）\n",
       1},
      {{"profile", "--help"}, "用法：\n  qvx profile list <folder>\n", "", 0},
  };
  for (const auto& c : cases) {
    std::string line = "qvx";
    for (const auto& w : c.args) line += " " + w;
    // Puts the command line into the report of a failed check, since the cases share the same
    // lines of code.
    SCOPED_TRACE(line);
    auto r = run_qvx(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Compared by its start only: the summary, and any further subcommands of the group, come
    // after it.
    EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
  }
}

// A missing argument is named, and so is every one not understood, before
// anything is looked at.
TEST(QvxCli, MissingAndExtraArgumentsAreNamed) {
  // The folders and files named here need not exist, because the number of values is checked
  // before they are opened. "asset import" appears twice since it makes two checks: with no value
  // the folder is missing, with one value the files are.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"compile"}, "缺少工程目录（用法：qvx compile <工程> [--dry-run] [--force] [--legacy]）\n"},
      {{"compile", "p", "extra"}, "多出来的参数「extra」看不懂（用法：qvx compile <工程> [--dry-run] [--force] [--legacy]）\n"},
      {{"compile", "p", "--force", "a", "b"},
       "多出来的参数「a」「b」看不懂（用法：qvx compile <工程> [--dry-run] [--force] [--legacy]）\n"},
      {{"run", "p", "x"},
       "多出来的参数「x」看不懂（用法：qvx run <目录> [--frames N] [--level 关卡] [--profile 配置id] [--to IP[:端口]]）\n"},
      {{"profile", "list"}, "缺少工程目录（用法：qvx profile list <工程>）\n"},
      {{"asset", "import"}, "缺少工程目录（用法：qvx asset import <工程> <文件>...）\n"},
      {{"asset", "import", "p"}, "缺少要导入的文件（用法：qvx asset import <工程> <文件>...）\n"},
      {{"skill", "sync", "a", "b"}, "多出来的参数「b」看不懂（用法：qvx skill sync [目录] [--force]）\n"},
      {{"new"}, "缺少要新建工程的目录（用法：qvx new <目录> [--name 名字] [--grid 宽x高] [--kind 类型] [--layout 编号方式] "
                "[--device 设备id]）\n"},
      {{"version", "1"}, "多出来的参数「1」看不懂（用法：qvx version）\n"},
  };
  for (const auto& c : cases) {
    std::string line = "qvx";
    for (const auto& w : c.args) line += " " + w;
    SCOPED_TRACE(line);
    auto r = run_qvx(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The refusal comes before the subcommand prints anything, so standard output has to stay
    // empty.
    EXPECT_EQ(r.out, "");
  }
}

TEST(QvxCli, PlainTextDropsMarkdownMarks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"在 `关卡/` 下放一份 `01-xxx.md`", "在 关卡/ 下放一份 01-xxx.md"},
      {"本次会**整体重建**，细节会被覆盖", "本次会整体重建，细节会被覆盖"},
      {"需要有 `## 关卡名` + 紧跟的 ```json 代码块", "需要有 ## 关卡名 + 紧跟的 ```json 代码块"},
      {"a * b", "a * b"},
  };
  // The third case holds both kinds of backquote: the single ones around the heading go, while the
  // three before "json" stay. The last one shows that a lone asterisk is no emphasis mark and is
  // kept.
  for (const auto& c : cases) EXPECT_EQ(plain_text(c.in), c.out);
}

// The lines that must pass matter as much as those dropped: two of them open with a square
// bracket, as the decoder's own lines do, so a filter matching on the bracket alone would swallow
// the tool's messages.
TEST(QvxCli, LibraryChatterIsToldFromOurLines) {
  for (const char* line : {"ALSA lib pcm.c:8545:(snd_pcm_recover) underrun occurred",
                           "[src/libmpg123/parse.c:1163] error: Illegal Audio-MPEG-Header 0x00000000 at offset 0.",
                           "Note: Illegal Audio-MPEG-Header 0x73747265 at offset 1234.",
                           "Warning: Big frame", "Cannot connect to server socket err = No such file or directory",
                           "jack server is not running or cannot be started"})
    EXPECT_TRUE(is_library_chatter(line)) << line;
  for (const char* line : {"[编译] 忽略过期锁（cli:gone:1 已 100 秒没心跳，按残留处理）",
                           "[audio] 未找到音频输出设备，静音运行：x", "工程库打不开：/a/data.sqlite（file is not a database）"})
    EXPECT_FALSE(is_library_chatter(line)) << line;
}

TEST(QvxCli, VersionRuns) {
  // Both spellings: the subcommand and the option.
  for (const char* word : {"version", "--version"}) {
    // Names the spelling that failed, as both go through the same checks.
    SCOPED_TRACE(word);
    auto r = run_qvx({word});
    EXPECT_EQ(r.status, 0);
    // The version is written out here and again in the skill.json check below, so raising it means
    // changing both.
    EXPECT_EQ(r.out, "qvx 1.0.16\n");
    EXPECT_EQ(r.err, "");
  }
  // The level skill asks for the same version of the tool.
  for (const auto& f : project::skill_files())
    if (f.path == "skill.json") {
      // The escaped quotes are part of the search, so the requirement has to stand in the JSON
      // with exactly this spacing: one blank after the colon. The file's text is printed when it
      // does not.
      EXPECT_NE(f.text.find("\"app\": \">=1.0.16\""), std::string::npos) << f.text;
    }
}

}  // namespace
}  // namespace tavik::qvx
