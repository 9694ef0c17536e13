// Opening files, folders and addresses (a stand-in xdg-open on PATH), the
// game window through its shell hook, the application identity and the
// stage player search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "editor/commands/dispatch.hpp"
#include "editor/commands/shell_hooks.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/stage/current.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;
using namespace testing;

class Opening : public ::testing::Test {
protected:
  void SetUp() override {
    recorder(t_ / "bin" / "xdg-open", opened_);
    env_.set("PATH", (t_ / "bin").string() + ":/usr/bin:/bin");
    project_ = t_ / "作品";
    put(project_ / "project.json", "{}");
    put(project_ / "assets" / "a b.png", "png");
    stage_project::set_editor_current_project(project_.string());
  }
  void TearDown() override { stage_project::set_editor_current_project(""); }

  // What the stand-in was given for one command that must succeed.
  std::string opened(std::string_view name, const json& args) {
    fs::remove(opened_);
    Answer a = call(name, Body::json_value(args));
    EXPECT_EQ(a.kind, Answer::Kind::Json) << name << " " << args.dump() << ": " << a.data;
    if (a.kind != Answer::Kind::Json) return "";
    auto got = wait_for(opened_);
    EXPECT_TRUE(got) << "xdg-open was not run";
    return got.value_or("");
  }
  // The error of a command that must fail without running anything.
  std::string refused(std::string_view name, const json& args) {
    fs::remove(opened_);
    Answer a = call(name, Body::json_value(args));
    EXPECT_EQ(a.kind, Answer::Kind::Error) << name << " " << args.dump() << " answered " << a.data;
    EXPECT_FALSE(fs::exists(opened_));
    return a.data;
  }

  TempDir t_;
  ScopedEnv env_;
  fs::path opened_ = t_ / "opened.txt";
  fs::path project_;
};

TEST_F(Opening, AddressRules) {
  struct Case {
    const char* command;
    const char* url;
    const char* result;  // the address opened, or the error
    bool ok;
  };
  const Case cases[] = {
      {"qvx_open_url_in_browser", "http://localhost:5173/game.html?lv=2#top", "http://localhost:5173/game.html?lv=2#top", true},
      {"qvx_open_url_in_browser", "HTTP://127.0.0.1:5173", "http://127.0.0.1:5173/", true},
      {"qvx_open_url_in_browser", "http://2130706433:5173/", "http://127.0.0.1:5173/", true},
      {"qvx_open_url_in_browser", "https://127.0.0.1:5173/", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "http://[::1]:5173/", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "http://127.0.0.2:5173/", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "http://localhost.evil.com/", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "file:///etc/passwd", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "localhost:5173", "只允许打开本机预览地址", false},
      {"qvx_open_url_in_browser", "/index.html", "预览地址无效：relative URL without a base", false},
      {"qvx_open_url_in_browser", "http://127.0.0.1:70000/", "预览地址无效：invalid port number", false},
      {"qvx_open_url_external", "https://example.com/a b?q=1", "https://example.com/a%20b?q=1", true},
      {"qvx_open_url_external", "https://例子.中国/", "https://xn--fsqu00a.xn--fiqs8s/", true},
      {"qvx_open_url_external", "http://example.com/", "只允许打开 https 地址", false},
      {"qvx_open_url_external", "javascript:alert(1)", "只允许打开 https 地址", false},
      {"qvx_open_url_external", "https://", "地址无效：empty host", false},
      {"qvx_open_url_external", "--help", "地址无效：relative URL without a base", false},
  };
  for (const auto& c : cases) {
    const json args = {{"url", c.url}};
    if (c.ok) EXPECT_EQ(opened(c.command, args), std::string(c.result) + "\n") << c.url;
    else EXPECT_EQ(refused(c.command, args), c.result) << c.url;
  }
}

TEST_F(Opening, FilesOnlyInsideTheOpenProject) {
  const auto inside = fs::canonical(project_ / "assets" / "a b.png");
  EXPECT_EQ(opened("qvx_open_external", {{"path", (project_ / "assets" / ".." / "assets" / "a b.png").string()}}),
            inside.string() + "\n");

  put(t_ / "outside.desktop", "[Desktop Entry]");
  fs::create_symlink(t_ / "outside.desktop", project_ / "assets" / "link.desktop");
  const std::string outside = (t_ / "outside.desktop").string();
  const std::string link = (project_ / "assets" / "link.desktop").string();
  EXPECT_EQ(refused("qvx_open_external", {{"path", outside}}), "只允许打开当前工程里的文件：" + outside);
  EXPECT_EQ(refused("qvx_open_external", {{"path", link}}), "只允许打开当前工程里的文件：" + link);
  const std::string folder = (project_ / "assets").string();
  EXPECT_EQ(refused("qvx_open_external", {{"path", folder}}), "文件不存在：" + folder);
  EXPECT_EQ(refused("qvx_open_external", {{"path", "/no/such/file"}}), "文件不存在：/no/such/file");
  // A project folder whose name starts like ours is another folder.
  put(t_ / "作品2" / "x.txt", "x");
  EXPECT_EQ(refused("qvx_open_external", {{"path", (t_ / "作品2" / "x.txt").string()}}),
            "只允许打开当前工程里的文件：" + (t_ / "作品2" / "x.txt").string());
  stage_project::set_editor_current_project("");
  EXPECT_EQ(refused("qvx_open_external", {{"path", inside.string()}}), "只允许打开当前工程里的文件：" + inside.string());
}

TEST_F(Opening, RevealShowsTheFolder) {
  const auto assets = fs::canonical(project_ / "assets").string();
  EXPECT_EQ(opened("qvx_reveal_path", {{"path", (project_ / "assets" / "a b.png").string()}}), assets + "\n");
  EXPECT_EQ(opened("qvx_reveal_path", {{"path", (project_ / "assets").string()}}), assets + "\n");
  EXPECT_EQ(refused("qvx_reveal_path", {{"path", "/no/such/path"}}), "路径不存在：/no/such/path");
  EXPECT_EQ(refused("qvx_reveal_path", json::object()),
            "invalid args `path` for command `qvx_reveal_path`: command qvx_reveal_path missing required key path");
}

TEST_F(Opening, WithoutAnOpenerTheStartFails) {
  env_.set("PATH", (t_ / "empty").string());
  EXPECT_EQ(refused("qvx_reveal_path", {{"path", project_.string()}}), "打开失败：No such file or directory");
  EXPECT_EQ(refused("qvx_open_url_in_browser", {{"url", "http://127.0.0.1:1/"}}),
            "打开浏览器失败：No such file or directory");
  EXPECT_EQ(refused("qvx_open_url_external", {{"url", "https://example.com/"}}),
            "打开链接失败：No such file or directory");
}

TEST(GameWindow, SizeForTheAskedSize) {
  struct Case {
    std::uint32_t w, h;
    SizeLimit limit;
    double width, height;
  };
  const SizeLimit full_hd = game_window_limit(1920, 1080);
  const Case cases[] = {
      {100, 100, full_hd, 320, 240},
      {0, 0, full_hd, 320, 240},
      {1280, 720, full_hd, 1280, 720},
      {3840, 2160, full_hd, 1766.4, 993.6},
      {3840, 2160, SizeLimit{}, 1766.4, 993.6},  // no monitor known
      {1000, 4000, game_window_limit(1000, 1000), 230, 920},
  };
  for (const auto& c : cases) {
    auto s = game_window_size(c.w, c.h, c.limit);
    EXPECT_NEAR(s.width, c.width, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(s.height, c.height, 0.01) << c.w << "x" << c.h;
  }
}

TEST(GameWindow, CheckedAddressGoesToTheShell) {
  std::vector<GameWindowRequest> got;
  set_shell_hooks({{}, [&](const GameWindowRequest& r) { got.push_back(r); }});
  Answer a = call("qvx_open_game_window", R"({"url":"http://LOCALHOST:5173/x/../g.html","title":"关卡","w":800,"h":600})");
  EXPECT_EQ(a.data, "null");
  Answer refused = call("qvx_open_game_window", R"({"url":"https://localhost/","title":"t","w":1,"h":1})");
  EXPECT_EQ(refused.data, "只允许打开本机预览地址");
  Answer bad = call("qvx_open_game_window", R"({"url":"http://localhost/","title":"t","w":-1,"h":1})");
  EXPECT_EQ(bad.data, "invalid args `w` for command `qvx_open_game_window`: invalid value: integer `-1`, expected u32");
  set_shell_hooks({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "http://localhost:5173/g.html");
  EXPECT_EQ(got[0].title, "关卡");
  EXPECT_EQ(got[0].width, 800u);
  EXPECT_EQ(got[0].height, 600u);
  // Without a shell there is no window to make.
  EXPECT_EQ(call("qvx_open_game_window", R"({"url":"http://localhost/","title":"t","w":1,"h":1})").data,
            "创建游戏窗口失败：没有窗口系统");
}

TEST(AppInfo, Identity) {
  EXPECT_EQ(call("qvx_app_info").data,
            R"({"identifier":"com.qmdr.orvane.editor","product":"Tavik · 互动影像设计器","skillVersion":"1.9.0","version":"1.0.16"})");
}

TEST(PlayerProbe, ChosenThenSearched) {
  TempDir t;
  ScopedEnv env;
  env.set("QVX_PLAYER", std::nullopt);
  env.set("XDG_DATA_HOME", (t / "data").string());
  env.set("PATH", (t / "bin").string());
  if (fs::exists("/opt/cindrel/cindrel")) GTEST_SKIP() << "a stage player is installed in /opt";
  EXPECT_EQ(call("qvx_player_probe").data, "null");
  EXPECT_EQ(call("qvx_player_probe", R"({"player":"/no/such/cindrel"})").data, "null");
  auto chosen = script(t / "mine" / "player", "exit 0");
  EXPECT_EQ(call("qvx_player_probe", json({{"player", chosen.string()}}).dump()).data, json(chosen.string()).dump());
  auto named = script(t / "named" / "cindrel", "exit 0");
  env.set("QVX_PLAYER", named.string());
  // A chosen player that does not exist, or a blank one, falls back to the search.
  EXPECT_EQ(call("qvx_player_probe", R"({"player":"/no/such/cindrel"})").data, json(named.string()).dump());
  EXPECT_EQ(call("qvx_player_probe", R"({"player":"  "})").data, json(named.string()).dump());
}

}  // namespace
}  // namespace tavik::commands
