// Presenting a stage project in the stage player: the build check, the
// presentation folder and the player's command line (a stand-in player).
#include "editor/commands/present.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "editor/commands/dispatch.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/playback/stage_player.hpp"
#include "editor/stage/env.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;
using namespace testing;

class Present : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("TMPDIR", (t_ / "tmp").string());
    fs::create_directories(t_ / "tmp");
    env_.set("XDG_DATA_HOME", (t_ / "data").string());
    env_.set("npm_config_update_notifier", "false");
    env_.set("QVX_PLAYER", recorder(t_ / "bin" / "cindrel", played_).string());
    dir_ = t_ / "作品 A";
    put(dir_ / "project.json", R"({"name":"A"})");
    put(dir_ / "stage.json", R"({"screens":[]})");
  }

  json present(const json& extra = json::object()) {
    json args = {{"dir", dir_.string()}};
    args.update(extra);
    fs::remove(played_);
    Answer a = call("qvx_present_project", Body::json_value(args));
    return a.kind == Answer::Kind::Json ? json::parse(a.data) : json("ERROR " + a.data);
  }
  // The player's arguments, one a line.
  std::string played() { return wait_for(played_).value_or("(not started)"); }
  fs::path folder() const { return present::presentation_dir(dir_.string()); }
  void set_mtime(const fs::path& p, fs::file_time_type t) { fs::last_write_time(p, t); }

  TempDir t_;
  ScopedEnv env_;
  fs::path played_ = t_ / "played.txt";
  fs::path dir_;
};

TEST(PresentationFolder, OneFolderPerProjectWhateverTheSpelling) {
  TempDir t;
  ScopedEnv env;
  env.set("TMPDIR", t.path().string());
  const std::string mine = "tavik-" + std::to_string(::geteuid());
  EXPECT_EQ(present::presentation_dir("D:\\Works\\Show"), t / mine / "qvx-present" / "06c199fce888ff96");
  EXPECT_EQ(present::presentation_dir("d:/works/show"), t / mine / "qvx-present" / "06c199fce888ff96");
  EXPECT_EQ(present::presentation_dir("/work/作品Ä"), t / mine / "qvx-present" / "138a6d2fb52fb0d3");
  env.set("TMPDIR", (t / "missing").string());  // not a folder: the system's /tmp
  EXPECT_EQ(present::presentation_dir("d:/works/show"), fs::path("/tmp") / mine / "qvx-present" / "06c199fce888ff96");
}

TEST_F(Present, ABuiltProjectWithoutPackageJsonIsPresentedAsItIs) {
  put(dir_ / "dist" / "index.html", "<html><body>show</body></html>");
  put(dir_ / "dist" / "img" / "a.png", "png");
  put(folder() / "stale.txt", "from last time");
  EXPECT_EQ(present(), "已用播放器演示：" + folder().string() + "（按 Esc 退出回编辑器）");
  EXPECT_EQ(played(), "--content\n" + folder().string() + "\n--kiosk\n");
  EXPECT_EQ(folder().parent_path(), t_ / "tmp" / ("tavik-" + std::to_string(::geteuid())) / "qvx-present");
  EXPECT_NE(slurp(folder() / "index.html").find("show"), std::string::npos);
  EXPECT_EQ(slurp(folder() / "img" / "a.png"), "png");
  EXPECT_EQ(slurp(folder() / "project.json"), R"({"name":"A"})");
  EXPECT_EQ(slurp(folder() / "stage.json"), R"({"screens":[]})");
  EXPECT_FALSE(fs::exists(folder() / "stale.txt"));  // rebuilt on every presentation
}

TEST_F(Present, RefusalsAndThePlayerChoice) {
  EXPECT_EQ(present(), "ERROR 工程里没有 dist/index.html（编译产物缺失），无法演示");
  fs::remove(dir_ / "project.json");
  EXPECT_EQ(present(), "ERROR 这不是Tavik作品目录（缺 project.json）");
  put(dir_ / "project.json", "{}");
  put(dir_ / "dist" / "index.html", "<html></html>");

  // A chosen player that exists is used; one that does not falls back to the search.
  auto mine = recorder(t_ / "mine" / "player", t_ / "mine.txt");
  present({{"player", mine.string()}});
  EXPECT_EQ(wait_for(t_ / "mine.txt").value_or(""), "--content\n" + folder().string() + "\n--kiosk\n");
  present({{"player", (t_ / "none").string()}});
  EXPECT_EQ(played(), "--content\n" + folder().string() + "\n--kiosk\n");

  put(t_ / "plain", "not a program");
  EXPECT_EQ(present({{"player", (t_ / "plain").string()}}), "ERROR 启动播放器失败：Permission denied");

  if (fs::exists("/opt/cindrel/cindrel")) return;
  env_.set("QVX_PLAYER", std::nullopt);
  env_.set("PATH", "/usr/bin:/bin");
  if (playback::find_stage_player()) return;
  EXPECT_EQ(present(), "ERROR 没找到播放器 cindrel.exe，请先选择播放器程序");
}

TEST_F(Present, BuildsOnlyWhenASourceIsNewer) {
  if (!stage_project::node_runtime()) GTEST_SKIP() << "no Node.js and npm on PATH";
  put(dir_ / "package.json",
      R"({"scripts":{"build":"mkdir -p dist && echo '<html>built</html>' > dist/index.html && echo run >> runs.txt"}})");
  EXPECT_EQ(present(), "已用播放器演示：" + folder().string() + "（刚编译，按 Esc 退出回编辑器）");
  EXPECT_EQ(slurp(dir_ / "runs.txt"), "run\n");
  EXPECT_NE(slurp(folder() / "index.html").find("built"), std::string::npos);

  const auto built = fs::last_write_time(dir_ / "dist" / "index.html");
  set_mtime(dir_ / "package.json", built - std::chrono::hours(1));
  put(dir_ / "src" / "deep" / "main.ts", "x");
  set_mtime(dir_ / "src" / "deep" / "main.ts", built - std::chrono::hours(1));
  EXPECT_FALSE(present::needs_build(dir_));
  EXPECT_EQ(present(), "已用播放器演示：" + folder().string() + "（按 Esc 退出回编辑器）");
  EXPECT_EQ(slurp(dir_ / "runs.txt"), "run\n");

  // A newer file anywhere below src/ or assets/, or a newer named file, asks for a build.
  for (const char* rel : {"src/deep/main.ts", "assets/a/b.png", "tsconfig.json", "index.html"}) {
    put(dir_ / rel, "y");
    set_mtime(dir_ / rel, built + std::chrono::hours(1));
    EXPECT_TRUE(present::needs_build(dir_)) << rel;
    set_mtime(dir_ / rel, built - std::chrono::hours(1));
  }
  put(dir_ / "other" / "x.ts", "z");  // outside the watched places
  set_mtime(dir_ / "other" / "x.ts", built + std::chrono::hours(1));
  EXPECT_FALSE(present::needs_build(dir_));
  fs::remove(dir_ / "dist" / "index.html");
  EXPECT_TRUE(present::needs_build(dir_));
}

TEST_F(Present, AFailedBuildRepliesTheTailOfItsErrors) {
  if (!stage_project::node_runtime()) GTEST_SKIP() << "no Node.js and npm on PATH";
  const std::string head = "ERROR 编译失败，先修好再演示：\n";
  std::string errors;  // 600 characters
  for (int i = 0; i < 600; ++i) errors += "错";
  struct Case {
    const char* script;  // the build script's node program
    std::string tail;    // how the reply ends
  };
  const Case cases[] = {
      // Error output: its last 600 characters.
      {"process.stderr.write('错'.repeat(1000))", "\n" + errors},
      // The type checker writes to standard output, with nothing on standard error.
      {"process.stdout.write('src/main.ts(3,7): error TS2322: 类型不对')", "error TS2322: 类型不对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    put(dir_ / "package.json", nlohmann::json{{"scripts", {{"build", "node -e \"" + std::string(c.script) + "\" && exit 3"}}}}.dump());
    auto reply = present().get<std::string>();
    ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(c.tail)) << reply;
    EXPECT_EQ(reply.find("错" + errors), std::string::npos);
    EXPECT_FALSE(fs::exists(played_));
  }
}

TEST_F(Present, ALinkedDistOrAMissingPlayerLeavesNothingCopied) {
  // A dist that is a link, to a folder outside or to one inside the project,
  // is refused naming it, before anything is read or the player started.
  put(t_ / "elsewhere" / "index.html", "<html>elsewhere</html>");
  put(dir_ / "build" / "index.html", "<html>build</html>");
  for (const fs::path& to : {t_ / "elsewhere", dir_ / "build"}) {
    SCOPED_TRACE(to.string());
    fs::remove(dir_ / "dist");
    fs::create_directory_symlink(to, dir_ / "dist");
    EXPECT_EQ(present(), "ERROR 路径越界：「dist」是链接，工程里的文件夹不经由链接读写");
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(played_));
  }

  // The player is looked for before the build is copied.
  fs::remove(dir_ / "dist");
  put(dir_ / "dist" / "index.html", "<html>show</html>");
  env_.set("QVX_PLAYER", std::nullopt);
  env_.set("PATH", "/usr/bin:/bin");
  if (fs::exists("/opt/cindrel/cindrel") || playback::find_stage_player()) GTEST_SKIP() << "a player is installed";
  EXPECT_EQ(present(), "ERROR 没找到播放器 cindrel.exe，请先选择播放器程序");
  EXPECT_FALSE(fs::exists(folder()));
}

// A page or settings file far past the project files' bound (a sparse
// 3 GiB file) is refused by its size, naming it and the bound, before
// anything is copied or the player started.
TEST_F(Present, OversizedFilesAreRefusedBeforeAnythingIsCopied) {
  constexpr off_t kSize = off_t{3} << 30;
  struct Row {
    const char* file;
    std::string shown;
  };
  const Row rows[] = {{"dist/index.html", "dist/index.html"}, {"project.json", (dir_ / "project.json").string()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    put(dir_ / "project.json", R"({"name":"A"})");
    put(dir_ / "dist" / "index.html", "<html></html>");
    ASSERT_EQ(::truncate((dir_ / row.file).c_str(), kSize), 0);
    EXPECT_EQ(present(), "ERROR " + row.shown + " 太大（3221225472 字节，超过 16 MB），没有读它");
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(played_));
  }
}

}  // namespace
}  // namespace tavik::commands
