/*
 * Builds small site folders in temporary directories, runs check_references over them and compares
 * the issues that come back. A table pairs a scanned body with at most one issue; later tests pin
 * message texts, the JSON form, the skipping of a huge script and the handling of links, even
 * while a folder is being exchanged with one. The last test calls the text helpers directly,
 * without files.
 */
#include "editor/publish/stage_refs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/dir.hpp"
#include "testing/hostile.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::put;
using testing::TempDir;

// `level` is compared only when `code` is set; a row with an empty `code` expects no issue at all.
struct RefCase {
  const char* name;
  const char* file;  // scanned file, relative
  const char* body;
  const char* code;  // expected single issue code, "" for none
  const char* level;
};

TEST(StageRefs, JudgesEachReference) {
  // In the pinned row x.png is looked up beside assets/index.js, giving assets/x.png; the inner
  // address is a reference of its own, so both files must exist. /sdk/qvx.js passes although it
  // starts with a slash and is not in the folder.
  const RefCase cases[] = {
      {"absolute", "index.html", R"(<img src="/assets/a.png">)", "absolute-path", "error"},
      {"sdk", "index.html", R"(<script src="/sdk/qvx.js"></script>)", "", ""},
      {"external", "index.html", R"(<a href="https://x.test/a.png"></a><img src="data:x">)", "", ""},
      {"unquoted css with blank", "style.css", "body{background:url( img/logo.png )} a{b:url(assets/a b.png)}",
       "", ""},
      {"case", "index.html", R"(<img src="./img/Logo.png">)", "case-mismatch", "warn"},
      {"missing", "index.html", R"(<img src="./img/Nope.png">)", "missing-file", "error"},
      {"outside", "index.html", R"(<img src="../x.png">)", "outside-root", "error"},
      {"reserved", "index.html", R"(<img src="img/logo.png?v=2">)", "url-reserved", "error"},
      {"comment not collected", "main.js", "// new URL('gone.png', import.meta.url)\n/* new URL('gone2.png') */ let x = 1;", "", ""},
      {"string literal collected", "main.js", "const a = `x`; const u = new URL('nope.png', import.meta.url);",
       "missing-file", "error"},
      {"pinned base", "index.html",
       R"(<script type="module">const u = new URL("x.png", (new URL("assets/index.js", document.baseURI).href));</script>)",
       "", ""},
      {"origin", "main.js", "fetch(location.origin + '/assets/x.png')", "absolute-path", "error"},
      {"data-src matches", "index.html", R"(<img data-src="/a.png">)", "absolute-path", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir / "img/logo.png", "p");
    put(dir / "assets/x.png", "p");
    put(dir / "assets/a b.png", "p");
    put(dir / "assets/index.js", "");
    put(dir / c.file, c.body);
    auto issues = check_references(dir.path());
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(issues.empty()) << (issues.empty() ? "" : issues[0].detail);
      continue;
    }
    // Fatal, since the lines below index issues[0]; a failure here also ends the remaining rows.
    ASSERT_EQ(issues.size(), 1u) << (issues.empty() ? "" : issues[0].detail);
    EXPECT_EQ(issues[0].code, c.code);
    EXPECT_EQ(issues[0].level, c.level);
    EXPECT_EQ(issues[0].file, c.file);
  }
}

TEST(StageRefs, DetailsNameTheFileAndTheDiskName) {
  TempDir dir;
  put(dir / "img/logo.png", "p");
  // The first reference has blanks around it and climbs out of pages/: pages/../img/LOGO.png
  // becomes img/LOGO.png, which differs from the file on disk only in case.
  put(dir / "pages/a.html", R"(<img src=" ../img/LOGO.png "><img src="/b.png">)");
  auto issues = check_references(dir.path());
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].detail, "pages/a.html 里的 ../img/LOGO.png：实际文件是 img/logo.png，大小写不一致（安卓/Linux 会 404）");
  EXPECT_EQ(issues[1].detail, "pages/a.html 里的 /b.png：以 / 开头，发布后会被解析到站点根，通常直接 404");
  EXPECT_EQ(to_json(issues[1]).dump(),
            R"({"level":"error","code":"absolute-path","detail":"pages/a.html 里的 /b.png：以 / 开头，发布后会被解析到站点根，通常直接 404","file":"pages/a.html"})");
}

TEST(StageRefs, OversizedScriptIsNotScanned) {
  TempDir dir;
  std::string big(9 * 1024 * 1024, ' ');
  // If scanned, this would give a missing-file error as in the table above, so an empty result
  // shows the reference was not collected.
  big += "new URL('missing.png', import.meta.url)";
  put(dir / "big.js", big);
  EXPECT_TRUE(check_references(dir.path()).empty());
}

// The files are read as the walk from the held folder reached them: a
// folder linked out, or exchanged with such a link while the check runs, is
// never read through, and a linked file is read only when it lies inside.
TEST(StageRefs, NothingIsReadThroughALinkOut) {
  TempDir root;
  const auto dir = root / "site";
  const auto outside = root / "outside";
  // Reading either outside file would put OUTSIDE into a detail; the names match those in js/ so
  // that they still resolve after an exchange.
  put(outside / "a.js", "fetch(location.origin + '/OUTSIDE.png')");
  put(outside / "b.js", "fetch(location.origin + '/OUTSIDE.png')");
  put(dir / "index.html", "<p>");
  put(dir / "js" / "a.js", "let own = 1;");
  put(dir / "js" / "b.js", "fetch(location.origin + '/inside.png')");
  std::filesystem::create_symlink(outside / "a.js", dir / "out.js");
  // Leads to a file inside the folder, but while js/ is exchanged it resolves to outside/b.js.
  std::filesystem::create_symlink("js/b.js", dir / "in.js");
  std::filesystem::create_directory_symlink(outside, dir / "swap");
  auto details = [](const std::vector<RefIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.detail);
    return out;
  };
  const std::vector<std::string> own = {
      "in.js 里的 /inside.png：以 / 开头，发布后会被解析到站点根，通常直接 404",
      "js/b.js 里的 /inside.png：以 / 开头，发布后会被解析到站点根，通常直接 404"};
  EXPECT_EQ(details(check_references(dir)), own);
  hostile::ExchangeLoop loop(dir / "js", dir / "swap", 2000000);
  for (int i = 0; i < 200; ++i) {
    // Which issues come back depends on the moment of the exchange, so only the absence of outside
    // text is asserted.
    for (const auto& d : details(check_references(fsx::open_root(dir))))
      ASSERT_EQ(d.find("OUTSIDE"), std::string::npos) << "run " << i << ": " << d;
  }
}

TEST(StageRefs, HelpersFollowTheirRules) {
  // A block comment leaves nothing behind, so a and b join; a line comment ends before its
  // newline, which stays.
  EXPECT_EQ(strip_js_comments("a/* x */b // c\nd / e '//k' \"/*\""), "ab \nd / e '//k' \"/*\"");
  EXPECT_EQ(normalize_path("a/./b/../c"), std::filesystem::path("a/c"));
  EXPECT_EQ(normalize_path("a/../.."), std::nullopt);
  EXPECT_EQ(html_attr(R"(<script data-x=1 src='/app.js')", "src"), "/app.js");
  EXPECT_EQ(html_attr("<script src=app.js", "src"), std::nullopt);
  // Four calls but three references: new URL(c) has no string literal to collect.
  auto refs = find_js_refs(R"(new URL("a.png", (new URL("x/y/index.js", b)) new URL("b.png") new URL(c))");
  ASSERT_EQ(refs.size(), 3u);  // the inner "new URL(" is a reference of its own
  EXPECT_EQ(refs[0].base, std::optional<std::string>("x/y"));
  EXPECT_EQ(refs[1].url, "x/y/index.js");
  EXPECT_EQ(refs[2].url, "b.png");
  EXPECT_EQ(refs[2].base, std::nullopt);
}

}  // namespace
}  // namespace tavik::stage_project
