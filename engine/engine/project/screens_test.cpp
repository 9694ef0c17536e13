/*
 * Runs the screen functions on small inputs and checks their exact results, including the full
 * wording of most warnings and errors. The name and size parsers get plain strings. The gathering
 * tests build a real project tree in a temporary folder, run the collector over it, and then
 * compare either the returned bundles and warnings or the message of the thrown Error. Screens and
 * warnings come back in folder-name order, so the folder names chosen in a test decide the
 * expected sequence, and in the size test also which file meets the full total.
 */
#include "engine/engine/project/screens.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace tavik;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct ScreensTmp {
  fs::path path;
  ScreensTmp() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/tavik-screens-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScreensTmp() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((path / rel).parent_path());
    fsx::atomic_write(path / rel, bytes);
    return path / rel;
  }
  // A file of `size` zero bytes that takes no disk space.
  void sparse(const std::string& rel, std::uintmax_t size) {
    put(rel, "");
    // Growing the empty file leaves a hole that reads as zeros, so a size limit can be reached
    // without writing that many bytes.
    fs::resize_file(path / rel, size);
  }
};

// Sorted, so that expectations do not depend on the order in which the walk meets the files.
std::vector<std::string> paths(const artifact::ArtifactScreen& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Spaces turn into dashes before trimming, so in " \t左屏\t " the outer dashes shield the tabs from
// the trim. U+3000 is not replaced and is trimmed away. Names made of nothing but dots end up
// empty and get the fallback.
TEST(Screens, SafeScreenName) {
  const std::pair<const char*, const char*> cases[] = {
      {"主屏 A", "主屏-A"}, {"a/b:c", "a_b_c"}, {"..主屏..", "主屏"}, {"", "屏幕"}, {"...", "屏幕"},
      {"\"*<>?\\|", "_______"}, {" \t左屏\t ", "-\t左屏\t-"}, {"\u3000右屏\u3000", "右屏"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(screens::safe_screen_name(in), want) << in;
}

TEST(Screens, ParseScreens) {
  // Width 0 is raised to 1. The string "800", the fraction 800.5 and the negative -3 are no usable
  // sizes and give the defaults 1920 and 1080. The second 右 entry overwrites the first, while the
  // blank name, the missing name and the bare 7 are skipped.
  auto m = screens::parse_screens(R"({"screens":[
      {"name":" 主屏 A ","width":0,"height":720},
      {"name":"左","width":"800","height":800.5},
      {"name":"右","width":-3},
      {"name":"  "},{"width":5},7,
      {"name":"右","width":640,"height":480}]})");
  EXPECT_EQ(m, (screens::ScreenSizes{{"主屏 A", {1, 720}}, {"左", {1920, 1080}}, {"右", {640, 480}}}));
  EXPECT_THAT(screens::parse_screens("not json"), IsEmpty());
  EXPECT_THAT(screens::parse_screens(R"({"screens":{}})"), IsEmpty());
}

TEST(Screens, CollectBundlesWarningsAndManifest) {
  ScreensTmp t;
  const std::string page = "<script src=\"https://cdn.example.com/lib.js\"></script>\n"
                           "<a href='http://other.example.com/'>x</a>";
  t.put("屏幕/b/index.html", page);
  // The png extension is not among the scanned ones, so this address raises no warning.
  t.put("屏幕/b/img/logo.png", "https://not-scanned.example.com");
  // Both addresses contain a local host name, so the scan passes over them and finds nothing to
  // report.
  t.put("屏幕/a/index.html", "<iframe src=\"http://vrk-screen.localhost/a/x.html\"></iframe> http://127.0.0.1:8080/");
  t.put("屏幕/主屏-A/pages/index.html", "<p>hi</p>");
  // The extension is lowercased before the check, so CSS is scanned; the reported address ends
  // before the closing bracket.
  t.put("屏幕/主屏-A/style.CSS", "body{background:url(file:///C:/x.png)}");
  fs::create_directories(t.path / "屏幕" / "empty");
  t.put("屏幕/not-a-screen.txt", "x");

  auto got = screens::collect_screen_pages(t.path, {{"主屏 A", {1, 1}}, {"b", {640, 480}}});
  ASSERT_EQ(got.screens.size(), 3u);
  // Names are compared byte by byte, which puts the UTF-8 name after the ASCII ones.
  EXPECT_EQ(got.screens[0].id, "a");
  EXPECT_EQ(got.screens[1].id, "b");
  EXPECT_EQ(got.screens[2].id, "主屏-A");
  EXPECT_EQ(got.screens[0].width, 1920u);
  EXPECT_EQ(got.screens[1].width, 640u);
  EXPECT_EQ(got.screens[1].height, 480u);
  EXPECT_EQ(got.screens[2].height, 1080u);  // sizes are looked up by folder name
  EXPECT_THAT(paths(got.screens[1]), ElementsAre("img/logo.png", "index.html"));
  EXPECT_THAT(paths(got.screens[2]), ElementsAre("pages/index.html", "style.CSS"));

  const auto& f = got.screens[0].files.at(0);
  EXPECT_EQ(hash::base64_decode(f.data_b64), fsx::read_file(t.path / "屏幕/a/index.html"));
  EXPECT_EQ(f.sha256, hash::sha256_hex(fsx::read_file(t.path / "屏幕/a/index.html")));

  // Address warnings arise while files are packed, the missing-page warning after the folder has
  // been walked. A pages/index.html does not count as the entry page.
  EXPECT_THAT(got.warnings,
              ElementsAre("屏幕「b」的 index.html 引用了外部地址 https://cdn.example.com/lib.js：现场断网会加载失败，"
                          "建议把这些文件放到屏幕目录里一起打包（不要依赖 CDN）",
                          "屏幕「empty」里没有可打包的文件",
                          "屏幕「主屏-A」的 style.CSS 引用了外部地址 file:///C:/x.png：现场断网会加载失败，"
                          "建议把这些文件放到屏幕目录里一起打包（不要依赖 CDN）",
                          "屏幕「主屏-A」缺 index.html（播放时会空白）"))
      << ::testing::PrintToString(got.warnings);

  auto manifest = screens::screens_manifest(got.screens);
  EXPECT_EQ(manifest["b"]["index.html"], hash::sha256_hex(page));
  EXPECT_EQ(manifest.dump().rfind("{\"a\":{\"index.html\":", 0), 0u);
  EXPECT_EQ(manifest.size(), 3u);
}

TEST(Screens, AddressIsCutAtEightyBytesOnACharacterBoundary) {
  ScreensTmp t;
  std::string addr = "https://cdn.example.com/";
  while (addr.size() < 78) addr += 'x';
  // The address fills 78 bytes and 素 takes three, so a cut at 80 would split it. The cut moves
  // back over two continuation bytes to 78.
  t.put("屏幕/s/index.html", "src=" + addr + "素材素材'");
  auto got = screens::collect_screen_pages(t.path, {});
  ASSERT_EQ(got.warnings.size(), 1u);
  const std::string& w = got.warnings[0];
  auto start = w.find("https://");
  auto end = w.find("：现场断网");
  std::string shown = w.substr(start, end - start);
  EXPECT_LE(shown.size(), 80u);
  EXPECT_EQ(shown.rfind(addr, 0), 0u);
  EXPECT_TRUE(text::is_valid_utf8(shown));
}

TEST(Screens, SizeLimits) {
  ScreensTmp t;
  // 20 MiB: over the single-file limit (a file beside the page; an
  // oversized page itself fails the gathering, below).
  t.sparse("屏幕/big/clip.mp4", 20u << 20);
  // Exactly 16 MiB each, 64 MiB together: every one is taken.
  for (int i = 0; i < 4; ++i) t.sparse("屏幕/c/part" + std::to_string(i) + ".bin", 16u << 20);
  // One byte more does not fit; an empty file walked later still does.
  t.put("屏幕/d/index.html", "x");
  // With the total at exactly 64 MiB, adding 0 bytes does not exceed it, whereas the one byte in d
  // does.
  t.put("屏幕/e/index.html", "");

  // The oversized clip adds nothing to the total. A page refused for the total, as in d, is a
  // warning, unlike one over the single-file limit.
  auto got = screens::collect_screen_pages(t.path, {});
  EXPECT_THAT(got.warnings, ElementsAre("屏幕「big」的 clip.mp4 有 20.0MB，超过单文件 16MB 上限，已跳过（页面里会 404）",
                                        "屏幕「big」里没有可打包的文件",
                                        "屏幕「c」缺 index.html（播放时会空白）",
                                        "屏幕页面总量超过 64MB，index.html 及之后的文件已跳过（大视频请现场单独放）",
                                        "屏幕「d」里没有可打包的文件"));
  ASSERT_EQ(got.screens.size(), 2u);
  EXPECT_EQ(got.screens[0].id, "c");
  EXPECT_EQ(got.screens[0].files.size(), 4u);
  EXPECT_EQ(got.screens[1].id, "e");
}

// A screen's page that cannot be packed (past the size limit, a FIFO,
// unreadable) fails the gathering, naming it: the version would show
// that screen blank. The same beside the page is a warning naming the file.
TEST(Screens, APageThatCannotBePackedFailsNamingIt) {
  struct Row {
    const char* name;
    // Creates the obstacle at the given path, whose parent folder already exists.
    std::function<void(const fs::path& file)> make;
    const char* why;
    bool needs_permissions;
  };
  const Row rows[] = {
      {"3 GiB", [](const fs::path& f) {
         fsx::atomic_write(f, "");
         // The shift is done in off_t because 3 << 30 does not fit a 32-bit int. 3 GiB is shown as
         // 3072.0MB, and the size check refuses the file before reading it.
         ASSERT_EQ(::truncate(f.c_str(), off_t{3} << 30), 0);
       },
       "有 3072.0MB，超过单文件 16MB 上限", false},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "不是普通文件", false},
      {"unreadable", [](const fs::path& f) {
         fsx::atomic_write(f, "<p>");
         fs::permissions(f, fs::perms::none);
       },
       "读取失败：Permission denied", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_permissions && ::geteuid() == 0) continue;  // root reads it all the same
    // The same obstacle is tried as the page, which must throw, and beside a good page, which must
    // warn and keep the screen.
    for (const char* file : {"index.html", "clip.mp4"}) {
      SCOPED_TRACE(file);
      ScreensTmp t;
      t.put("屏幕/a/index.html", "<p>a</p>");
      t.put("屏幕/s/style.css", "p{}");
      if (std::string_view(file) != "index.html") t.put("屏幕/s/index.html", "<p>s</p>");
      row.make(t.path / "屏幕/s" / file);
      if (std::string_view(file) == "index.html") {
        try {
          screens::collect_screen_pages(t.path, {});
          ADD_FAILURE() << "the page was passed over";
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), std::string("屏幕「s」的页面 index.html ") + row.why + "，打包不了（播放时这块屏会空白）");
        }
      } else {
        const auto got = screens::collect_screen_pages(t.path, {});
        ASSERT_EQ(got.screens.size(), 2u);
        EXPECT_THAT(paths(got.screens[1]), ::testing::Contains("index.html"));
        // Just the start is matched, since the rest of the warning differs by cause.
        EXPECT_THAT(got.warnings, ::testing::Contains(::testing::HasSubstr(std::string("屏幕「s」的 clip.mp4 "))));
      }
    }
  }
}

TEST(Screens, WalkStaysInsideTheScreenFolder) {
  ScreensTmp t;
  t.put("outside/secret.txt", "secret");
  t.put("项目/屏幕/s/index.html", "<p>");
  const fs::path project = t.path / "项目";
  const fs::path s = project / "屏幕" / "s";
  fs::create_directory_symlink(".", s / "self");        // would loop
  fs::create_symlink("gone.html", s / "dangling.html");  // holds nothing
  fs::create_symlink("index.html", s / "alias.html");   // a file inside: taken
  t.put("项目/策划/notes.md", "n");
  // The target is relative to the 屏幕 folder holding the link. The screen takes its id from the
  // link's name, plan, not from the folder it points to.
  fs::create_directory_symlink("../策划", project / "屏幕" / "plan");  // inside the project

  auto got = screens::collect_screen_pages(project, {});
  ASSERT_EQ(got.screens.size(), 2u);
  EXPECT_EQ(got.screens[0].id, "plan");
  EXPECT_THAT(paths(got.screens[0]), ElementsAre("notes.md"));
  EXPECT_EQ(got.screens[1].id, "s");
  // The alias is packed as a file under its own name; the self link is inside but is a folder, so
  // it is not entered.
  EXPECT_THAT(paths(got.screens[1]), ElementsAre("alias.html", "index.html"));
}

// A link in a screen folder that leads out of it (to a file or a folder,
// outside the project or elsewhere in it) is refused by name: passing it over
// would drop what a link swapped in during the walk stands for.
TEST(Screens, ALinkOutOfTheScreenFolderIsRefusedByName) {
  struct Row {
    const char* link;    // below 屏幕/s
    const char* target;  // below the temporary folder
    bool folder;
  };
  // The rows cover a file outside the project, a folder above the screen, a file inside the
  // project but outside the screen, and a link one level down, whose message must carry the sub
  // folder too.
  const Row rows[] = {{"secret.txt", "outside/secret.txt", false},
                      {"up", "项目", true},
                      {"plan.md", "项目/策划/notes.md", false},
                      {"sub/deep.txt", "outside/secret.txt", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    ScreensTmp t;
    t.put("outside/secret.txt", "secret");
    t.put("项目/策划/notes.md", "n");
    t.put("项目/屏幕/s/index.html", "<p>");
    t.put("项目/屏幕/s/sub/a.txt", "a");
    const fs::path link = t.path / "项目/屏幕/s" / row.link;
    if (row.folder) fs::create_directory_symlink(t.path / row.target, link);
    else fs::create_symlink(t.path / row.target, link);
    try {
      screens::collect_screen_pages(t.path / "项目", {});
      ADD_FAILURE() << "a link out of the screen folder was passed over";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("路径越界：「屏幕/s/") + row.link + "」是链接，指向屏幕文件夹外面，屏幕页不经由它打包");
    }
  }
}

// A screen folder, or the screens folder, that is a link leading out of the
// project is refused by name, never dropped from the version in silence.
TEST(Screens, ALinkOutOfTheProjectIsRefusedByName) {
  struct Row {
    const char* link;  // below the project
    const char* named;
  };
  // The first row is caught while the screen folders are listed, the second by the check on 屏幕
  // itself before listing.
  const Row rows[] = {{"屏幕/主屏", "屏幕/主屏"}, {"屏幕", "屏幕"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    ScreensTmp t;
    t.put("outside/index.html", "<p>outside</p>");
    t.put("项目/屏幕/副屏/index.html", "<p>");
    const fs::path project = t.path / "项目";
    // For 屏幕 this clears the real folder so that a link can take its place; for 主屏 nothing is
    // there and the call does nothing.
    fs::remove_all(project / row.link);
    fs::create_directory_symlink(t.path / "outside", project / row.link);
    try {
      screens::collect_screen_pages(project, {});
      ADD_FAILURE() << "a linked screen folder was passed over";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("路径越界：「") + row.named + "」是链接，指向工程外面，屏幕页不经由它打包");
    }
  }
}
