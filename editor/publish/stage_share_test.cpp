#include "editor/publish/stage_share.hpp"

#include <gtest/gtest.h>

#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

struct ShareCase {
  const char* name;
  const char* page;
  const char* expected;  // page after the rewrite
  std::vector<std::string> log;
};

TEST(StageSharePage, RewritesThePage) {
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
    put(dir / "end.js", "const s = \"</script>\";");
    put(dir / "s.css", "body{color:red}");
    put(dir / "evil.css", "a{}</style><script>x</script></STYLE>");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_symlink(root / "outside.css", dir / "out/s.css");
    put(dir / "index.html", c.page);
    std::vector<std::string> log;
    inline_share_page(dir, log);
    EXPECT_EQ(slurp(dir / "index.html"), c.expected ? c.expected : c.page);
    EXPECT_EQ(log, c.log);
  }
}

TEST(StageSharePage, MissingPageLogsNothing) {
  TempDir dir;
  std::vector<std::string> log;
  inline_share_page(dir.path(), log);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "index.html"));
}

}  // namespace
}  // namespace tavik::stage_project
