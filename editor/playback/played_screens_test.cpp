// Unpacking the screen pages of a played artifact.
#include "editor/playback/played_screens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/windows.hpp"

namespace tavik::playback {
namespace {

namespace fs = std::filesystem;

// Takes the content as plain bytes and encodes it here, so a test that needs broken base64 has to
// build the ArtifactFile itself.
artifact::ArtifactFile file_of(std::string path, std::string_view bytes, std::string sha = "") {
  return artifact::ArtifactFile{std::move(path), hash::base64_encode(bytes), std::move(sha)};
}

// Gives each test its own scratch folder and a count of window reloads. The root override and the
// window hooks outlive a single test, so they are reset both before and after each one.
class ScreensUnpack : public ::testing::Test {
protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one process. A folder left by an earlier run that had the same id is removed
    // before use.
    base_ = fs::temp_directory_path() / ("tavik-screens-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(base_);
    root_ = base_ / "vrk_play_screens";
    set_screen_root_override(std::nullopt);
    // The hook captures this fixture, so TearDown has to replace it before the object goes away.
    set_screen_window_hooks({{}, [this] { return ++reloads_; }, {}});
  }
  void TearDown() override {
    set_screen_window_hooks({});
    set_screen_root_override(std::nullopt);
    fs::remove_all(base_);
  }
  // A missing file yields a marker text instead of an exception, so a failed comparison shows
  // plainly that nothing was written.
  static std::string read(const fs::path& p) { return fsx::try_read_file(p).value_or("<missing>"); }

  fs::path base_;
  fs::path root_;
  int reloads_ = 0;
};

TEST_F(ScreensUnpack, PagesAreCheckedAndSwappedIn) {
  const std::string page = "<h1>hi</h1>";
  artifact::ArtifactScreen main{"main", 1920, 1080, {}};
  main.files = {
      file_of("index.html", page, "  " + [&] {
        std::string h = hash::sha256_hex(page);
        for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return h;
      }()),                                   // upper-case digest with spaces passes
      file_of("js//app.js", "x()", "   "),    // blank digest counts as absent; empty piece ignored
      file_of("../escape.txt", "bad"),        // skipped
      file_of("a/./b.txt", "bad"),            // skipped
      file_of("/etc/x.txt", "abs"),           // leading slash: an empty piece, stays inside
  };
  // Joined to the pages folder, the name ".." would put x.txt directly in the version folder,
  // which is why that place is checked below.
  artifact::ArtifactScreen hostile{"..", 10, 10, {file_of("x.txt", "bad")}};
  log::Capture quiet;
  // The label becomes "1.0_rc" first; with its slash kept, it would name two nested folders.
  unpack_played_screens({main, hostile}, version_label(std::string("1.0/rc")), root_);

  const fs::path dir = root_ / "1.0_rc";
  EXPECT_EQ(screen_root_override(), dir);
  // Two screens were passed in, yet the windows reload once for the whole unpack.
  EXPECT_EQ(reloads_, 1);
  const fs::path pages = dir / fs::u8path("屏幕") / "main";
  EXPECT_EQ(read(pages / "index.html"), page);
  EXPECT_EQ(read(pages / "js" / "app.js"), "x()");
  EXPECT_EQ(read(pages / "etc" / "x.txt"), "abs");
  EXPECT_FALSE(fs::exists(pages / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / fs::u8path("屏幕") / "escape.txt"));
  EXPECT_FALSE(fs::exists(pages / "a"));
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  EXPECT_FALSE(fs::exists(root_ / "x.txt"));
  EXPECT_FALSE(fs::exists(root_ / ".1.0_rc.tmp"));
  // The count covers the screens handed in, so it says 2 although the ".." screen leaves no file
  // in the places checked above.
  EXPECT_NE(quiet.out().find("[screen] 已从产物解出 2 块屏幕页 → " + dir.string()), std::string::npos) << quiet.out();
}

TEST_F(ScreensUnpack, BadDigestKeepsThePreviousPages) {
  log::Capture quiet;
  artifact::ArtifactScreen good{"main", 1, 1, {file_of("index.html", "v1")}};
  unpack_played_screens({good}, "latest", root_);
  ASSERT_EQ(read(root_ / "latest" / fs::u8path("屏幕") / "main" / "index.html"), "v1");
  // Cleared so that the later check proves the failed unpack itself points the override back at
  // the earlier copy.
  set_screen_root_override(std::nullopt);

  // index.html carries no digest and comes before the mismatching b.js, so this also shows that
  // one bad file discards the good ones listed ahead of it.
  artifact::ArtifactScreen bad{"main", 1, 1, {file_of("index.html", "v2"), file_of("b.js", "evil", std::string(64, '0'))}};
  unpack_played_screens({bad}, "latest", root_);
  // Nothing of the bad unpack reached the final folder; the earlier pages are used.
  EXPECT_EQ(read(root_ / "latest" / fs::u8path("屏幕") / "main" / "index.html"), "v1");
  EXPECT_FALSE(fs::exists(root_ / "latest" / fs::u8path("屏幕") / "main" / "b.js"));
  EXPECT_FALSE(fs::exists(root_ / ".latest.tmp"));
  EXPECT_EQ(screen_root_override(), root_ / "latest");
  EXPECT_EQ(reloads_, 1);  // no reload for the failed unpack
  EXPECT_NE(quiet.out().find("[screen] 屏幕页解包失败，沿用上一版（latest）：屏幕「main」的 b.js 校验失败（产物里记的是 " +
                             std::string(64, '0') + "，解出来是 " + hash::sha256_hex("evil") + "）"),
            std::string::npos)
      << quiet.out();

  // An override already set stays; bad base64 is refused too.
  set_screen_root_override(base_ / "other");
  unpack_played_screens({artifact::ArtifactScreen{"main", 1, 1, {{"a.txt", "!!!", ""}}}}, "latest", root_);
  EXPECT_EQ(screen_root_override(), base_ / "other");
  EXPECT_NE(quiet.out().find("屏幕「main」的 a.txt base64 解不开"), std::string::npos);
}

TEST_F(ScreensUnpack, OnlyTheTwoNewestCopiesAreKept) {
  log::Capture quiet;
  for (const char* v : {"1.0.0", "1.0.1", "1.0.2"}) {
    unpack_played_screens({artifact::ArtifactScreen{"main", 1, 1, {file_of("index.html", v)}}}, v, root_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct modification times
  }
  // The limit of two includes the copy just unpacked: the third unpack leaves 1.0.1 and 1.0.2 and
  // drops 1.0.0.
  EXPECT_FALSE(fs::exists(root_ / "1.0.0"));
  EXPECT_TRUE(fs::exists(root_ / "1.0.1"));
  EXPECT_TRUE(fs::exists(root_ / "1.0.2"));
  EXPECT_EQ(screen_root_override(), root_ / "1.0.2");

  // A label that is not one plain folder name is refused.
  set_screen_root_override(std::nullopt);
  // Under root_ the label ".." means base_, so a wrongly accepted label would create the pages
  // folder there.
  unpack_played_screens({artifact::ArtifactScreen{"main", 1, 1, {file_of("index.html", "x")}}}, "..", root_);
  EXPECT_FALSE(fs::exists(base_ / fs::u8path("屏幕")));
  EXPECT_EQ(screen_root_override(), root_ / "1.0.2");  // the newest earlier copy
}

TEST(PlaybackVersionLabel, ReservedCharactersBecomeUnderscores) {
  EXPECT_EQ(version_label(std::nullopt), "latest");
  EXPECT_EQ(version_label(std::string("1.0/rc")), "1.0_rc");
  // The raw string holds the backslash and the quote unescaped. Each reserved character turns into
  // exactly one underscore, so the length stays the same.
  EXPECT_EQ(version_label(std::string(R"(a\b:c*d?e"f<g>h|i)")), "a_b_c_d_e_f_g_h_i");
}

}  // namespace
}  // namespace tavik::playback
