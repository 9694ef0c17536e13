// The screen-page scheme: what a request address is answered with.
#include "editor/playback/scheme.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "editor/playback/state.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::playback {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class SchemeTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = env.root() / "proj";
    pages = root / "屏幕";
    write(pages / "主屏" / "index.html", "<p>main</p>");
    write(pages / "主屏" / "app.JS", "x()");
    write(pages / "a" / "INDEX.HTML", "<p>A</p>");
    write(pages / "a" / "notes.txt", "n");
    write(pages / "a" / "blob", "b");
    write(pages / "AB" / "f.css", "c");
    write(root / "secret.txt", "secret");
    fs::create_directories(pages / "a" / "dir");
    fs::create_symlink(root / "secret.txt", pages / "a" / "out.html");
    fs::create_symlink(root, pages / "up");
    fs::create_symlink(pages / "AB" / "f.css", pages / "a" / "in.css");
  }
  void TearDown() override { set_screen_root_override(std::nullopt); }

  lib::testing::WorkspaceEnv env;
  fs::path root, pages;
};

TEST_F(SchemeTest, AnswersTable) {
  struct Case {
    const char* address;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"vrk-screen://localhost/%E4%B8%BB%E5%B1%8F/index.html?t=1", 200, "text/html; charset=utf-8", "<p>main</p>"},
      {"vrk-screen://localhost/%E4%B8%BB%E5%B1%8F/app.JS", 200, "text/javascript; charset=utf-8", "x()"},
      {"/a/INDEX.HTML", 200, "text/html; charset=utf-8", "<p>A</p>"},
      {"/a/notes.txt", 200, "application/octet-stream", "n"},
      {"/a/blob", 200, "application/octet-stream", "b"},
      {"/%41%42/f.css", 200, "text/css; charset=utf-8", "c"},
      {"///a/in.css", 200, "text/css; charset=utf-8", "c"},  // a link that stays inside
      {"vrk-screen://localhost", 404, "text/plain; charset=utf-8", "缺路径"},
      {"vrk-screen://localhost/", 404, "text/plain; charset=utf-8", "缺路径"},
      {"/", 404, "text/plain; charset=utf-8", "缺路径"},
      {"/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/%2E%2E/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/../secret.txt", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/./blob", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a//blob", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/dir/", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/out.html", 404, "text/plain; charset=utf-8", "路径不合法"},   // link leading out
      {"/up/secret.txt", 404, "text/plain; charset=utf-8", "路径不合法"},  // folder link leading out
      {"/a/x%00y", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/x%5C..%5Csecret.txt", 404, "text/plain; charset=utf-8", "路径不合法"},
      {"/a/dir", 404, "text/plain; charset=utf-8", "文件不存在"},
      {"/a/missing.html", 404, "text/plain; charset=utf-8", "文件不存在"},
      {"/a/%4", 404, "text/plain; charset=utf-8", "文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = serve_screen_request(c.address, root);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", c.type}));
    if (c.status == 200) {
      EXPECT_EQ(r.headers.size(), 3u);
      EXPECT_EQ(r.headers[1].second, "no-store");
    }
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
  }
}

TEST_F(SchemeTest, NoRootIsNoProject) {
  auto r = serve_screen_request("/a/blob", std::nullopt);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "没有当前工程");
}

TEST_F(SchemeTest, ServesThePlayedArtifactWhileItPlays) {
  env.use_project("proj");
  write(env.root() / "unpacked" / "屏幕" / "a" / "INDEX.HTML", "<p>played</p>");
  EXPECT_EQ(serve_screen_request("/a/INDEX.HTML").body, "<p>A</p>");
  set_screen_root_override(env.root() / "unpacked");
  EXPECT_EQ(serve_screen_request("/a/INDEX.HTML").body, "<p>played</p>");
  EXPECT_EQ(serve_screen_request("/a/blob").body, "文件不存在");  // the project's pages are not mixed in
  set_screen_root_override(std::nullopt);
  EXPECT_EQ(serve_screen_request("/a/INDEX.HTML").body, "<p>A</p>");
}

TEST(PercentCoding, DecodeAndEncode) {
  EXPECT_EQ(percent_decode_bytes("%41%42"), "AB");
  EXPECT_EQ(percent_decode_bytes("a%4"), "a%4");
  EXPECT_EQ(percent_decode_bytes("%zz%"), "%zz%");
  EXPECT_EQ(percent_decode_bytes("%+a"), "\n");  // an unsigned hex parse takes "+" before one digit
  EXPECT_EQ(percent_decode_bytes("%2e%2E"), "..");
  EXPECT_EQ(percent_encode("主屏"), "%E4%B8%BB%E5%B1%8F");
  EXPECT_EQ(percent_encode("a-b_c.d~e f/"), "a-b_c.d~e%20f%2F");
  EXPECT_EQ(screen_page_address("左 屏"), "vrk-screen://localhost/%E5%B7%A6%20%E5%B1%8F/index.html");
}

}  // namespace
}  // namespace tavik::playback
