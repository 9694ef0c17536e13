// The screen-page scheme: what a request address is answered with.
#include "editor/playback/scheme.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "editor/playback/state.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::playback {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What a response carries: a served file's bytes (read from its descriptor,
// as the shell streams them; never also in `body`), else the body.
std::string answered(ScreenResponse& r) {
  if (!r.file) return r.body;
  EXPECT_EQ(r.body, "");
  std::string out;
  const fsx::BoundedRead got = fsx::read_open_at_most(r.file.fd(), 1 << 20, out);
  EXPECT_EQ(got.err, 0);
  EXPECT_FALSE(got.too_big);
  EXPECT_EQ(out.size(), r.file.size());
  return out;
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
    fs::create_symlink("../../secret.txt", pages / "a" / "rel.html");
    fs::create_symlink("../AB/../..", pages / "a" / "in");  // inside, then out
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
      // Links leading out, named as links: absolute, to a file or folder,
      // and relative, climbing out.
      {"/a/out.html", 404, "text/plain; charset=utf-8", "路径越界：「屏幕/a/out.html」是链接，指向「屏幕」外面"},
      {"/up/secret.txt", 404, "text/plain; charset=utf-8", "路径越界：「屏幕/up」是链接，指向「屏幕」外面"},
      {"/a/rel.html", 404, "text/plain; charset=utf-8", "路径越界：「屏幕/a/rel.html」是链接，指向「屏幕」外面"},
      {"/a/in/secret.txt", 404, "text/plain; charset=utf-8", "路径越界：「屏幕/a/in」是链接，指向「屏幕」外面"},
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
    EXPECT_EQ(static_cast<bool>(r.file), c.status == 200);
    EXPECT_EQ(answered(r), c.body);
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
  auto serve = [](std::string_view address) {
    auto r = serve_screen_request(address);
    return answered(r);
  };
  EXPECT_EQ(serve("/a/INDEX.HTML"), "<p>A</p>");
  set_screen_root_override(env.root() / "unpacked");
  EXPECT_EQ(serve("/a/INDEX.HTML"), "<p>played</p>");
  EXPECT_EQ(serve("/a/blob"), "文件不存在");  // the project's pages are not mixed in
  set_screen_root_override(std::nullopt);
  EXPECT_EQ(serve("/a/INDEX.HTML"), "<p>A</p>");
}

// 屏幕 itself linked out of the project, or swapped with such a link over
// and over while pages are requested: nothing outside is ever served, and a
// link in place is named.
TEST_F(SchemeTest, PagesFolderThatIsALinkIsNeverFollowed) {
  const fs::path outside = env.root() / "outside";
  write(outside / "屏幕" / "a" / "INDEX.HTML", "OUTSIDE");
  write(outside / "屏幕" / "a" / "other.html", "OUTSIDE");
  fs::create_directory_symlink(outside / "屏幕", root / "swap");
  const std::string named = "路径越界：「屏幕」是链接，工程里的文件夹不经由链接读写";
  {
    hostile::ExchangeLoop loop(pages, root / "swap", 2000000);
    for (int i = 0; i < 400; ++i) {
      auto r = serve_screen_request(i % 2 ? "/a/INDEX.HTML" : "/a/other.html", root);
      const std::string got = answered(r);
      ASSERT_EQ(got.find("OUTSIDE"), std::string::npos) << "request " << i;
      if (r.status == 200) EXPECT_EQ(got, "<p>A</p>");
      else if (i % 2) EXPECT_EQ(got, named);
      else EXPECT_TRUE(got == named || got == "文件不存在") << got;  // other.html is only outside
    }
  }
  if (fs::is_symlink(pages)) fs::remove(pages), fs::rename(root / "swap", root / "real");
  else fs::rename(pages, root / "real"), fs::remove(root / "swap");
  // Planted: the link stands at 屏幕.
  fs::create_directory_symlink(outside / "屏幕", pages);
  for (const char* address : {"/a/INDEX.HTML", "/a/other.html", "/a/missing"}) {
    auto r = serve_screen_request(address, root);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(answered(r), named);
  }
  // The same for a played artifact's pages.
  set_screen_root_override(root);
  auto r = serve_screen_request("/a/INDEX.HTML");
  EXPECT_EQ(answered(r), named);
}

// A screen folder swapped with a link out while its pages are requested.
TEST_F(SchemeTest, AScreenFolderSwappedForALinkOutIsNeverServed) {
  const fs::path outside = env.root() / "outside";
  write(outside / "INDEX.HTML", "OUTSIDE");
  fs::create_directory_symlink(outside, pages / "swap");
  hostile::ExchangeLoop loop(pages / "a", pages / "swap", 2000000);
  for (int i = 0; i < 400; ++i) {
    auto r = serve_screen_request("/a/INDEX.HTML", root);
    const std::string got = answered(r);
    ASSERT_EQ(got.find("OUTSIDE"), std::string::npos) << "request " << i;
    if (r.status == 200) EXPECT_EQ(got, "<p>A</p>");
    else EXPECT_EQ(got, "路径越界：「屏幕/a」是链接，指向「屏幕」外面");
  }
}

// A page file far past any size worth reading (a sparse 3 GiB video) is
// answered at once with its descriptor and length, none of it read; a FIFO
// is no file, and a link to a device outside is refused: neither is opened.
TEST_F(SchemeTest, LargeFilesAreHandedOverUnreadAndSpecialFilesAreNotServed) {
  constexpr off_t kSize = off_t{3} << 30;
  const fs::path video = pages / "a" / "clip.mp4";
  write(video, "");
  ASSERT_EQ(::truncate(video.c_str(), kSize), 0);
  ASSERT_EQ(::mkfifo((pages / "a" / "pipe.html").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", pages / "a" / "zero.html");

  auto r = serve_screen_request("/a/clip.mp4", root);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(r.file);
  EXPECT_EQ(r.file.size(), static_cast<std::uint64_t>(kSize));
  EXPECT_EQ(::lseek(r.file.fd(), 0, SEEK_CUR), 0);  // nothing read yet
  EXPECT_EQ(r.headers[0].second, "video/mp4");
  char head[4096];
  ASSERT_EQ(::read(r.file.fd(), head, sizeof head), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), std::string(sizeof head, '\0'));

  for (const auto& [address, text] : {std::pair{"/a/pipe.html", "文件不存在"}, std::pair{"/a/zero.html", "路径越界：「屏幕/a/zero.html」是链接，指向「屏幕」外面"}}) {
    SCOPED_TRACE(address);
    auto e = serve_screen_request(address, root);
    EXPECT_EQ(e.status, 404);
    EXPECT_FALSE(e.file);
    EXPECT_EQ(e.body, text);
  }
}

TEST_F(SchemeTest, PageFoldersAreListedAsTheSchemeServesThem) {
  const fs::path outside = env.root() / "outside";
  write(outside / "x" / "index.html", "OUTSIDE");
  fs::create_directory_symlink(outside / "x", pages / "0-out");
  fs::create_directory_symlink(pages / "AB", pages / "0-in");
  write(pages / "AB" / "index.html", "ab");
  EXPECT_EQ(screen_page_folders(root), (std::vector<std::string>{"0-in", "AB", "a", "主屏"}));
  EXPECT_TRUE(screen_page_servable(root, "0-in"));
  EXPECT_FALSE(screen_page_servable(root, "0-out"));
  EXPECT_FALSE(screen_page_servable(root, "a"));  // INDEX.HTML is not index.html
  EXPECT_TRUE(screen_page_servable(root, "主屏"));
  EXPECT_FALSE(screen_page_servable(root, ".."));
  fs::rename(pages, root / "real");
  fs::create_directory_symlink(root / "real", pages);  // even one leading inside the project
  EXPECT_EQ(screen_page_folders(root), std::nullopt);
  EXPECT_FALSE(screen_page_servable(root, "主屏"));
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
