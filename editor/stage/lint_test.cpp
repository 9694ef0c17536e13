#include "editor/stage/lint.hpp"

#include <gtest/gtest.h>

#include "editor/stage/env.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Keeps the report's order, so one string comparison also catches a row that is added, dropped or
// moved. Titles are left out: a changed title fails no test here.
std::string rows(const ValidateResult& r) {
  std::string out;
  for (const auto& c : r.checks) out += c.id + ":" + c.status + ":" + c.detail + "\n";
  return out;
}

// An absent line or column prints as "-", which keeps it apart from a real 0. An empty file name
// shows as two bars side by side.
std::string issues(const ValidateResult& r) {
  std::string out;
  for (const auto& i : r.issues) {
    out += i.severity + "|" + i.source + "|" + i.file + "|" + (i.line ? std::to_string(*i.line) : "-") + "|" +
           (i.column ? std::to_string(*i.column) : "-") + "|" + i.message + "\n";
  }
  return out;
}

// The entry page must exist beside it: a test that writes this project also writes index.html, or
// the screens row would fail and take the report's ok with it.
constexpr std::string_view kProject = R"({"screens":[{"id":"main","design":[1920,1080],"entry":"index.html"}]})";

// Deep is asked for, yet a missing folder ends the check after its first row, with no typescript
// or lint row behind it.
TEST(StageLint, MissingFolderGivesOneRowAndOneIssue) {
  TempDir t;
  auto r = lint_project((t / "none").string(), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(rows(r), "dir:fail:目录不存在：" + (t / "none").string() + "\n");
  EXPECT_EQ(issues(r), "error|stage-lint||-|-|目录不存在：" + (t / "none").string() + "\n");
  // The first 20 characters reach exactly to the end of "checks", which pins the key order. A
  // plain nlohmann::json would sort its keys and put "checks" before "ok".
  EXPECT_EQ(to_json(r).dump().substr(0, 20), R"({"ok":false,"checks")");
}

TEST(StageLint, ScreenProblems) {
  struct Case {
    const char* project;
    const char* screens_row;
  } cases[] = {
      {R"({})", "screens:fail:project.json 里没有 screens"},
      {R"({"screens":[]})", "screens:fail:project.json 里没有 screens"},
      {R"({"screens":[{"id":"a","design":[200,100]},{"id":"  "}]})", "screens:fail:第 2 块屏缺 id"},
      {R"({"screens":[{"id":"a","design":[200,100]},{"id":"a"}]})", "screens:fail:屏幕 id 重复：a"},
      {R"({"screens":[{"id":"main","design":[1920]}]})", "screens:fail:屏幕 main 分辨率太小（1920×0）"},
      {R"({"screens":[{"id":"main"}]})", "screens:fail:屏幕 main 分辨率太小（0×0）"},
      {R"({"screens":[{"id":"main","design":[159.5,90]}]})", "screens:fail:屏幕 main 分辨率太小（159.5×90）"},
      {R"({"screens":[{"id":"main","design":[160,90],"entry":"gone.html"}]})", "screens:fail:屏幕 main 的入口页不存在：gone.html"},
      {R"({"screens":[{"id":"main","design":[160,90],"entry":"../p/index.html"}]})",
       "screens:fail:屏幕 main 的入口页不存在：../p/index.html"},
      {R"({"screens":[{"id":"main","design":[160,90],"entry":"/index.html"}]})", "screens:ok:1 块屏"},
      {R"({"screens":[{"id":"main","design":[160,90],"entry":" "}]})", "screens:ok:1 块屏"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    TempDir t;
    // The project sits one level down so that "../p/index.html" leads out of it and back to a file
    // that does exist. It must still be refused, while "/index.html" is taken as a path inside the
    // project.
    fs::path p = t / "p";
    put(p / "index.html", "");
    put(p / "project.json", c.project);
    auto r = lint_project(p.string(), false);
    // An assertion, since the next line indexes the second row; the first one is about parsing
    // project.json.
    ASSERT_GE(r.checks.size(), 2u);
    auto& row = r.checks[1];
    EXPECT_EQ(row.id + ":" + row.status + ":" + row.detail, c.screens_row);
    // No stage.json is written here, so the screens row alone decides whether the report is ok.
    EXPECT_EQ(r.ok, row.status == "ok");
  }
}

// One layout gathers the object problems, and the issues come out in the order of the objects.
// Objects at fault do not stop the walk, but a screen unknown to project.json does.
TEST(StageLint, StageObjects) {
  TempDir t;
  put(t / "index.html", "");
  put(t / "a.png", "");
  put(t / "outside.png", "");
  fs::create_directories(t / "p");
  put(t / "p/index.html", "");
  // The link's target exists but lies outside the project, so the image must be reported as
  // missing.
  fs::create_symlink(t / "outside.png", t / "p/link.png");
  // Of the preload entries only gone.mp3 is reported: index.html exists, and the blank string and
  // the number are passed over.
  put(t / "p/project.json", R"({"screens":[{"id":"main","design":[1920,1080],"entry":"index.html"}],
    "assets":{"preload":["index.html","gone.mp3"," ",3]}})");
  // "in" ends at 0.4 + 1920 = 1920.4 and passes, while "out" ends at 1920.6 and is warned about,
  // so a fraction of a pixel is tolerated. The screen with an empty id is not called unknown; its
  // objects are measured against 1920×720, which "tall" exceeds. "later" and "never" have no size
  // but give no issue, because the walk ends at "ghost".
  put(t / "p/stage.json", R"({"screens":[
    {"id":"main","objects":[
      {"id":"in","type":"game","src":"index.html","x":0.4,"y":0,"w":1920,"h":1080},
      {"id":"out","type":"rect","x":0.6,"y":0,"w":1920,"h":1080},
      {"id":"in","type":"rect","x":0,"y":0,"w":1,"h":1},
      {"type":"rect","x":0,"y":0,"w":1,"h":1},
      {"id":"img","type":"image","src":"link.png","x":0,"y":0,"w":10,"h":10},
      {"id":"vid","type":"video","src":"none.mp4","x":0,"y":0,"w":10,"h":10},
      {"id":"g","type":"game","src":"none.html","x":0,"y":0,"w":10,"h":10},
      {"id":"txt","type":"text","text":"  ","x":0,"y":0,"w":10,"h":10},
      {"id":"noh","type":"rect","x":0,"y":0,"w":10}
    ]},
    {"id":"","objects":[{"id":"tall","type":"rect","x":0,"y":0,"w":10,"h":1080}]},
    {"id":"ghost","objects":[{"id":"later","type":"rect"}]},
    {"id":"after","objects":[{"id":"never","type":"rect"}]}
  ]})");
  auto r = lint_project((t / "p").string(), false);
  EXPECT_FALSE(r.ok);
  // The objects row carries the message about the unknown screen, not a count of the object issues
  // listed below.
  EXPECT_EQ(rows(r),
            "project:ok:解析通过\n"
            "screens:ok:1 块屏\n"
            "stage:ok:解析通过\n"
            "objects:fail:stage.json 里的屏幕 ghost 在 project.json 中不存在\n"
            "preload:warn:缺失：gone.mp3\n"
            "typescript:skip:没有 tsconfig.json\n"
            "lint:skip:package.json 没有 lint 脚本\n");
  EXPECT_EQ(issues(r),
            "warning|stage-lint|stage.json|-|-|对象 out 超出屏幕范围（1920×1080）\n"
            "error|stage-lint|stage.json|-|-|屏幕 main 里有重复或缺失的对象 id：in\n"
            "error|stage-lint|stage.json|-|-|屏幕 main 里有重复或缺失的对象 id：\n"
            "error|stage-lint|stage.json|-|-|对象 img 引用的素材不存在：link.png\n"
            "error|stage-lint|stage.json|-|-|对象 vid 引用的素材不存在：none.mp4\n"
            "error|stage-lint|stage.json|-|-|游戏画面 g 的入口页不存在：none.html\n"
            "warning|stage-lint|stage.json|-|-|文字对象 txt 没有文字内容\n"
            "error|stage-lint|stage.json|-|-|对象 noh 的宽高必须大于 0\n"
            "warning|stage-lint|stage.json|-|-|对象 tall 超出屏幕范围（1920×720）\n"
            "error|stage-lint|stage.json|-|-|stage.json 里的屏幕 ghost 在 project.json 中不存在\n"
            "warning|stage-lint|project.json|-|-|预加载素材不存在：gone.mp3\n");
}

TEST(StageLint, UnreadableFilesAndWarningsOnly) {
  TempDir t;
  put(t / "project.json", "{oops");
  auto r = lint_project(t.path().string(), false);
  // Thirteen characters cover "project:fail:" and leave out the parser's own text, which is not
  // pinned.
  EXPECT_EQ(rows(r).substr(0, 13), "project:fail:");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "project.json");

  put(t / "index.html", "");
  put(t / "project.json", kProject);
  put(t / "stage.json", "[");
  r = lint_project(t.path().string(), false);
  EXPECT_NE(rows(r).find("stage:fail:"), std::string::npos);
  EXPECT_FALSE(r.ok);

  // Warnings alone keep the report ok.
  put(t / "project.json", R"({"screens":[{"id":"main","design":[1920,1080]}],"assets":{"preload":["a","b","c"]}})");
  put(t / "a", "");
  put(t / "c", "");
  // The broken layout from the step before would still fail the report, so it has to go before
  // warnings can be tested alone.
  std::filesystem::remove(t / "stage.json");
  r = lint_project(t.path().string(), false);
  EXPECT_TRUE(r.ok) << issues(r);
  EXPECT_NE(rows(r).find("stage:skip:还没有舞台布局（项目可能只用了代码）\n"), std::string::npos);
  EXPECT_NE(rows(r).find("preload:warn:缺失：b\n"), std::string::npos);
}

// A project with a stand-in compiler at node_modules/typescript/bin/tsc.
void fake_tsc(const fs::path& root, std::string_view body) {
  put(root / "index.html", "");
  put(root / "project.json", kProject);
  // Its presence is what turns the typescript check on; without it the row is skipped even in a
  // deep run.
  put(root / "tsconfig.json", "{}");
  put(root / "node_modules/typescript/bin/tsc", body);
}

TEST(StageLint, DeepTypeScriptOutputBecomesIssues) {
  if (!node_runtime()) GTEST_SKIP() << "no node";
  TempDir t;
  // Covers the edges of the line format: a file name with parentheses of its own, a space before
  // the column, a carriage return at the end, and output on standard error. A column that is no
  // number and a severity of "info" make a line no diagnostic. That leaves two errors and one
  // warning.
  fake_tsc(t.path(), R"(
process.stdout.write("src/main.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.\n");
process.stdout.write("src/a (copy).ts(10,1): warning TS6133: unused.\n");
process.stdout.write("garbage(1,x): error nope\nsrc/b.ts(1,2): info nothing\n");
process.stderr.write("src/c.ts(4, 5): error TS1005: ';' expected.\r\n");
process.exit(2);
)");
  auto r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("typescript:fail:2 个错误 / 1 个警告\n"), std::string::npos) << rows(r);
  EXPECT_EQ(issues(r),
            "error|tsc|src/main.ts|3|7|TS2322: Type 'string' is not assignable to type 'number'.\n"
            "warning|tsc|src/a (copy).ts|10|1|TS6133: unused.\n"
            "error|tsc|src/c.ts|4|5|TS1005: ';' expected.\n");
  // Lines that are no diagnostics are not lost: they stay readable in the log.
  EXPECT_NE(r.log.find("garbage"), std::string::npos);

  // A failing exit code without a parsed error adds an error of its own, filed under
  // tsconfig.json. The row still counts only parsed lines, hence 0 errors beside 1 warning. In the
  // run above, parsed errors explained the exit code and nothing was added.
  fake_tsc(t.path(), "process.stdout.write('x.ts(1,1): warning W: w\\n'); process.exit(2);");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("typescript:fail:0 个错误 / 1 个警告\n"), std::string::npos);
  EXPECT_NE(issues(r).find("error|tsc|tsconfig.json|-|-|tsc 退出码非 0（看发布日志）\n"), std::string::npos);

  fake_tsc(t.path(), "process.exit(0);");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("typescript:ok:tsc 通过\n"), std::string::npos);
  EXPECT_TRUE(r.ok);
  // Without the deep flag nothing runs.
  r = lint_project(t.path().string(), false);
  EXPECT_NE(rows(r).find("typescript:skip:未运行（勾选「同时跑 tsc / eslint」）\n"), std::string::npos);

  // A TypeScript project without its compiler fails, whereas a missing eslint only skips the lint
  // row.
  std::filesystem::remove_all(t / "node_modules");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("typescript:fail:没装依赖（node_modules/typescript 不存在）\n"), std::string::npos);
  EXPECT_NE(issues(r).find("error|tsc||-|-|TS 工程需要先安装依赖：npm install\n"), std::string::npos);
}

TEST(StageLint, DeepCheckThatHangsIsStoppedWithItsChildren) {
  if (!node_runtime()) GTEST_SKIP() << "no node";
  TempDir t;
  // The stand-in starts a child that would outlive it, then never ends.
  fake_tsc(t.path(), R"(
const { spawn } = require('child_process');
const fs = require('fs');
const kid = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
fs.writeFileSync('kid.pid', String(kid.pid));
setInterval(() => {}, 1000);
)");
  // The limit must leave the stand-in time to start its child and say so:
  // on a busy machine that may take longer, and the check runs again with
  // a longer limit.
  std::string pid_text;
  // The first limit that yields a pid ends the loop, so a run normally costs about three seconds;
  // all three limits together come to 43.
  for (const int seconds : {3, 10, 30}) {
    SCOPED_TRACE(seconds);
    auto r = lint_project(t.path().string(), true, std::chrono::seconds(seconds));
    EXPECT_NE(rows(r).find("typescript:fail:tsc 超时"), std::string::npos) << rows(r);
    EXPECT_FALSE(r.ok);
    pid_text = testing::slurp(t / "kid.pid");
    if (!pid_text.empty()) break;
  }
  // std::stoi throws on empty text, so stop here if no run got as far as writing the pid.
  ASSERT_FALSE(pid_text.empty());
  pid_t kid = std::stoi(pid_text);
  // The grandchild belonged to the killed group; it is gone or a zombie
  // waiting for its (also killed) parent's reaper.
  bool alive = false;
  // A killed process may take a moment to vanish, so look up to 100 times, 50 ms apart, about five
  // seconds in all.
  for (int i = 0; i < 100; ++i) {
    std::string stat;
    try {
      stat = testing::slurp("/proc/" + std::to_string(kid) + "/stat");
    } catch (const std::exception&) {
      // It ended while it was read.
    }
    // The state letter follows the parenthesis that closes the process name, so ") Z" marks a
    // zombie. Empty text means the process is gone.
    alive = !stat.empty() && stat.find(") Z") == std::string::npos;
    if (!alive) break;
    ::usleep(50000);
  }
  EXPECT_FALSE(alive);
}

TEST(StageLint, DeepLintRunsTheProjectScript) {
  if (!node_runtime()) GTEST_SKIP() << "no node";
  TempDir t;
  put(t / "index.html", "");
  put(t / "project.json", kProject);
  // An empty folder is enough: the check looks for its presence, and the script below never loads
  // eslint.
  std::filesystem::create_directories(t / "node_modules/eslint");
  // The first line is an error by its tag, the second a warning by its text; the other two must
  // give no issue. The tag stays in the message.
  put(t / "lint.js", R"(
console.log("/p/src/main.ts:3:7: 'x' is unused. [Error/no-unused-vars]");
console.log("src/b.ts:1:2: warning something");
console.log("C:/p/x.ts:1:2: [Error/x]");
console.log("src/c.ts:1:2: note only");
process.exit(1);
)");
  put(t / "package.json", R"({"scripts":{"lint":"node lint.js"}})");
  auto r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("typescript:skip:没有 tsconfig.json\n"), std::string::npos);
  EXPECT_NE(rows(r).find("lint:fail:2 条问题\n"), std::string::npos) << rows(r) << r.log;
  EXPECT_EQ(issues(r),
            "error|eslint|/p/src/main.ts|3|7|'x' is unused. [Error/no-unused-vars]\n"
            "warning|eslint|src/b.ts|1|2|warning something\n");

  // With no line to parse, the exit code alone fails the row. The issue is only a warning, unlike
  // the error that a failing tsc gives.
  put(t / "lint.js", "process.exit(3);");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("lint:fail:lint 失败（看日志）\n"), std::string::npos);
  EXPECT_NE(issues(r).find("warning|eslint||-|-|lint 退出码非 0（详细输出见日志）\n"), std::string::npos);

  put(t / "lint.js", "process.exit(0);");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("lint:ok:lint 通过\n"), std::string::npos);

  // package.json still names the script, but it is not run once the eslint folder is gone.
  std::filesystem::remove_all(t / "node_modules");
  r = lint_project(t.path().string(), true);
  EXPECT_NE(rows(r).find("lint:skip:没装 eslint（node_modules/eslint 不存在）\n"), std::string::npos);
}

// std::to_string would give "1920.000000" and "0.500000"; screen sizes in messages rely on the
// short form, as in 159.5×90.
TEST(StageLint, NumbersInShortestForm) {
  EXPECT_EQ(number_text(1920.0), "1920");
  EXPECT_EQ(number_text(0.5), "0.5");
  EXPECT_EQ(number_text(-3), "-3");
}

}  // namespace
}  // namespace tavik::stage_project
