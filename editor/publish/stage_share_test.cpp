/*
 * Runs inline_share_page on scratch folders and compares the index.html left on disk and the log
 * lines. A table covers the rewriting rules; the other tests cover a folder without a page, links
 * leading out of the folder (planted beforehand or exchanged during the run) and files far past
 * the size bound. The function reports failures through the log alone, so the log is checked
 * wherever the outcome is fixed.
 */
#include "editor/publish/stage_share.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dir.hpp"
#include "testing/hostile.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

// A null `expected` means the page must come back byte for byte as it was given.
struct ShareCase {
  const char* name;
  const char* page;
  const char* expected;  // page after the rewrite
  std::vector<std::string> log;
};

TEST(StageSharePage, RewritesThePage) {
  // Scripts are handled in a first pass and links in a second, so a script without a closing tag
  // ends the first pass while the style sheet is still inlined. A dropped modulepreload does not
  // count as inlined: alone it leaves the count at 0 and the page is not written back.
  const ShareCase cases[] = {
      {"module pinned twice", R"(<script type="module" crossorigin src="/app.js"></script>)",
       "<script type=\"module\">\nconst a=(new URL(\"app.js\", document.baseURI).href);"
       "const b=(new URL(\"app.js\", document.baseURI).href);\n</script>",
       {"可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩", "可分享包：钉住模块地址 2 处"}},
      {"closing tag in script", R"(<script src="end.js">old</script>)",
       "<script type=\"module\">\nconst s = \"<\\/script>\";\n</script>",
       {"可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
      {"external and unquoted stay",
       R"(<script src="https://x.test/a.js"></script><script src="//cdn/a.js"></script><script src=end.js></script>)",
       nullptr, {}},
      {"modulepreload alone is not written", R"(<link rel="modulepreload" href="/app.js"><p>)", nullptr, {}},
      {"stylesheet inlined, icon kept, preload dropped",
       R"(<link rel="icon" href="/i.png"><link rel="modulepreload" href="/app.js"><link rel="stylesheet" href="/s.css">)",
       "<link rel=\"icon\" href=\"/i.png\"><style>\nbody{color:red}\n</style>",
       {"可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
      {"no closing script stops scripts only", R"(<script src="/app.js"><link rel="stylesheet" href="s.css">)",
       "<script src=\"/app.js\"><style>\nbody{color:red}\n</style>",
       {"可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
      {"missing file kept", R"(<script src="nope.js"></script>)", nullptr, {"可分享包：无法内联 nope.js，保留外链"}},
      {"outside the folder is never read", R"(<script src="../../secret.js"></script><link rel="stylesheet" href="out/s.css">)",
       nullptr, {"可分享包：无法内联 ../../secret.js，保留外链", "可分享包：无法内联 out/s.css，保留外链"}},
      {"style end escaped", R"(<link rel="stylesheet" href="evil.css">)",
       "<style>\na{}<\\/style><script>x</script><\\/STYLE>\n</style>",
       {"可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto dir = root / "site";
    put(root / "secret.js", "secret");
    put(root / "outside.css", "x{}");
    put(dir / "app.js", "const a=import.meta.url;const b=import.meta.url;");
    // Copied unescaped, this string would end the script element early; in JavaScript "<\/script>"
    // has the same value.
    put(dir / "end.js", "const s = \"</script>\";");
    put(dir / "s.css", "body{color:red}");
    put(dir / "evil.css", "a{}</style><script>x</script></STYLE>");
    std::filesystem::create_directories(dir / "out");
    // out/s.css lies inside the folder by its name and is refused only when opened, because it is
    // a link; ../../secret.js already fails normalisation, before anything is opened.
    std::filesystem::create_symlink(root / "outside.css", dir / "out/s.css");
    put(dir / "index.html", c.page);
    std::vector<std::string> log;
    inline_share_page(dir, log);
    EXPECT_EQ(slurp(dir / "index.html"), c.expected ? c.expected : c.page);
    EXPECT_EQ(log, c.log);
  }
}

// With no index.html the open fails with ENOENT and the function returns before it logs or writes.
TEST(StageSharePage, MissingPageLogsNothing) {
  TempDir dir;
  std::vector<std::string> log;
  inline_share_page(dir.path(), log);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "index.html"));
}

// The page and what it links are read from the folder held open, never
// through a link: a page or a folder linked out, or exchanged with such a
// link over and over while the page is made, never brings an outside byte in.
TEST(StageSharePage, NothingIsReadThroughALink) {
  TempDir root;
  const auto dir = root / "site";
  const auto outside = root / "outside";
  put(outside / "index.html", "<script src=\"js/a.js\"></script>");
  put(outside / "a.js", "OUTSIDE");
  put(outside / "s.css", "OUTSIDE");
  const std::string page = "<script src=\"js/a.js\"></script><link rel=\"stylesheet\" href=\"css/s.css\">";
  // Needed before each run: the previous one may have rewritten the page and left links behind.
  // remove_all deletes a link itself, not its target, so the outside folder survives.
  auto fresh = [&] {
    std::filesystem::remove_all(dir);
    put(dir / "index.html", page);
    put(dir / "js" / "a.js", "own()");
    put(dir / "css" / "s.css", "p{}");
  };
  // Planted: each a link out.
  struct Row {
    const char* link;
    const char* target;
    std::vector<std::string> log;
  };
  // A linked index.html ends the run silently, hence the empty log. With js or css/s.css linked,
  // one file is refused and the other still inlined, which gives one refusal line and a count of
  // 1.
  const Row rows[] = {
      {"index.html", "index.html", {}},
      {"js", "", {"可分享包：无法内联 js/a.js，保留外链", "可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
      {"css/s.css", "s.css", {"可分享包：无法内联 css/s.css，保留外链", "可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    fresh();
    std::filesystem::remove_all(dir / row.link);
    std::filesystem::create_symlink(outside / row.target, dir / row.link);
    std::vector<std::string> log;
    inline_share_page(dir, log);
    EXPECT_EQ(log, row.log);
    EXPECT_EQ(slurp(dir / "index.html").find("OUTSIDE"), std::string::npos);
  }
  // Swapped: js/ exchanged with a link to the outside folder.
  for (int i = 0; i < 40; ++i) {
    fresh();
    std::filesystem::create_directory_symlink(outside, dir / "swap");
    std::vector<std::string> log;
    {
      // Scoped so that the loop is gone before the page is read back. The log is not compared, as
      // js/a.js may be inlined or refused depending on timing.
      hostile::ExchangeLoop loop(dir / "js", dir / "swap", 2000000);
      inline_share_page(fsx::open_root(dir), log);
    }
    ASSERT_EQ(slurp(dir / "index.html").find("OUTSIDE"), std::string::npos) << "run " << i;
  }
}

// A page or script far past the bound (a sparse 3 GiB file) is not read:
// the page is named with its size and the bound, a script stays linked.
TEST(StageSharePage, OversizedFilesAreNotRead) {
  // Shifted as off_t because 3 << 30, which is 3221225472, does not fit a 32-bit int.
  constexpr off_t kSize = off_t{3} << 30;
  TempDir dir;
  put(dir / "index.html", "");
  ASSERT_EQ(::truncate((dir / "index.html").c_str(), kSize), 0);
  std::vector<std::string> log;
  inline_share_page(dir.path(), log);
  EXPECT_EQ(log, std::vector<std::string>{"可分享包：index.html 太大（3221225472 字节，超过 16 MB），没有读它"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  // st_blocks counts units of 512 bytes, so the limit is 512 KiB: the page is still a hole and was
  // not written out in full.
  EXPECT_LT(st.st_blocks, 1024);

  put(dir / "index.html", "<script src=\"big.js\"></script><link rel=\"stylesheet\" href=\"s.css\">");
  put(dir / "big.js", "");
  ASSERT_EQ(::truncate((dir / "big.js").c_str(), kSize), 0);
  put(dir / "s.css", "p{}");
  // The function appends to the log, so the lines of the first run must go.
  log.clear();
  inline_share_page(dir.path(), log);
  EXPECT_EQ(log, (std::vector<std::string>{"可分享包：无法内联 big.js，保留外链",
                                            "可分享包：index.html 已内联 1 个本地 JS/CSS，双击即玩"}));
  EXPECT_EQ(slurp(dir / "index.html"), "<script src=\"big.js\"></script><style>\np{}\n</style>");
}

}  // namespace
}  // namespace tavik::stage_project
