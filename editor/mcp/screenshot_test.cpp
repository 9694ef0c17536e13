/*
 * Tests the bitmap encoding, the rule on where the screenshot tool may write, and the reading of
 * pixels through X11. The encoding test reads header fields back from an encoded buffer. The tool
 * test goes through a harness with a fake host and looks at the files and error texts that result.
 * The capture test starts an X server, paints a window over one connection and captures it over
 * another; it is skipped when that server does not come up.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "editor/mcp/screenshot.hpp"
#include "editor/mcp/test_support.hpp"

// Last: the X11 headers define short macro names.
#include <X11/Xlib.h>

extern char** environ;

namespace tavik::stage_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testing::slurp;
using testing::TempDir;

// Goes from the highest byte down, so the little-endian field decodes alike on every machine:
// bytes 00 05 00 00 give 1280. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(McpScreenshot, BitmapLayout) {
  Capture c;
  c.width = 1280;
  c.height = 720;
  c.pixels.assign(1280u * 720u * 4u, '\x7f');
  const std::string b = encode_bmp(c);
  ASSERT_EQ(b.size(), 54u + 3686400u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  EXPECT_EQ(u32(b, 2), 54u + 3686400u);
  EXPECT_EQ(u32(b, 6), 0u);
  EXPECT_EQ(u32(b, 10), 54u);
  EXPECT_EQ(u32(b, 14), 40u);
  EXPECT_EQ(static_cast<std::int32_t>(u32(b, 18)), 1280);
  // A negative height marks the rows as stored top to bottom. The raw field is 4294966576, which
  // is -720 once read as signed.
  EXPECT_EQ(static_cast<std::int32_t>(u32(b, 22)), -720);
  EXPECT_EQ(u16(b, 26), 1);
  EXPECT_EQ(u16(b, 28), 32);
  EXPECT_EQ(u32(b, 30), 0u);
  EXPECT_EQ(u32(b, 34), 3686400u);
  EXPECT_EQ(u32(b, 38), 2835u);
  EXPECT_EQ(u32(b, 42), 2835u);
  EXPECT_EQ(u32(b, 46), 0u);
  EXPECT_EQ(u32(b, 50), 0u);
}

TEST(McpScreenshot, ToolWritesToTheTemporaryFolderOrTheProjectsQvxOnly) {
  auto host = std::make_shared<testing::FakeHost>();
  Harness h(host);
  TempDir tmp;
  testing::make_project(tmp / "p");
  *h.editor = fs::canonical(tmp / "p").string();
  // A temporary folder of its own, so that the project lies outside it.
  fs::create_directories(tmp / "systmp");
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (tmp / "systmp").c_str(), 1);
  // The destructor also runs when an ASSERT leaves the test early. `had` tells an unset variable
  // from one set to an empty string.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? (void)::setenv("TMPDIR", value.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  } restore{old_tmpdir != nullptr, saved_tmpdir};

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  json d = h.data("stage_screenshot");
  const fs::path written = d["path"].get<std::string>();
  EXPECT_EQ(written.parent_path(), tmp / "systmp");
  const std::string name = written.filename().string();
  ASSERT_TRUE(name.starts_with("qvx-mcp-shot-") && name.ends_with(".bmp")) << name;
  // 13 is the length of "qvx-mcp-shot-"; stoll stops at the dot of ".bmp". The number must be a
  // millisecond time no earlier than the one taken before the call.
  EXPECT_GE(std::stoll(name.substr(13)), before);
  EXPECT_EQ(d["width"], 3);
  EXPECT_EQ(d["height"], 2);
  const std::string bmp = slurp(written);
  fs::remove(written);
  // 3 × 2 pixels of 4 bytes make the 24 bytes after the header.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  EXPECT_EQ(bmp.substr(54, 4), std::string({0, 10, 20, char(0xff)}));

  const fs::path in_qvx = tmp / "p" / ".qvx" / "shots" / "a.bmp";
  EXPECT_EQ(h.data("stage_screenshot", {{"path", "  " + in_qvx.string() + " "}})["path"], in_qvx.string());
  EXPECT_EQ(slurp(in_qvx), bmp);

  const std::string refused = "截图只能写到系统临时目录或工程的 .qvx 目录里：";
  // The second path begins inside .qvx as spelled, but normalizes to p/src/b.bmp and so must be
  // refused too.
  for (const fs::path& bad : {tmp / "p" / "src" / "a.bmp", tmp / "p" / ".qvx" / ".." / "src" / "b.bmp"}) {
    const std::string e = h.error("stage_screenshot", {{"path", bad.string()}});
    EXPECT_TRUE(e.starts_with(refused)) << e;
  }
  EXPECT_FALSE(fs::exists(tmp / "p" / "src" / "a.bmp"));
  EXPECT_FALSE(fs::exists(tmp / "p" / "src" / "b.bmp"));
  // A link inside the allowed folder does not lead out.
  fs::create_directories(tmp / "outside");
  // Resolving the link turns out/c.bmp into outside/c.bmp, which is under no root, so the refusal
  // comes before any folder is opened.
  fs::create_directory_symlink(tmp / "outside", tmp / "p" / ".qvx" / "out");
  EXPECT_TRUE(h.error("stage_screenshot", {{"path", (tmp / "p" / ".qvx" / "out" / "c.bmp").string()}})
                  .starts_with(refused));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));

  // An error thrown while capturing must reach the caller with its text unchanged.
  host->capture = []() -> Capture { throw Error("没找到主窗口"); };
  EXPECT_EQ(h.error("stage_screenshot"), "没找到主窗口");
}

// An X server of our own for the capture.
class Xvfb {
public:
  // With -displayfd the server picks a free display number and writes it, ended by a newline, to
  // descriptor 3, the pipe's write end. On failure display() stays empty.
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // In a process group of its own, the server misses signals sent to the test's group, such as
    // Ctrl-C, so the destructor has to end it.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp", nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, &at, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[1]);
    if (rc != 0) {
      // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling some
      // other process.
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The parent's write end is closed by now, so a server that exits early gives end of file here
    // instead of a full wait. The 60 seconds apply to each byte.
    while (::poll(&p, 1, 60000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(McpScreenshot, CapturesTheScreenAreaOfAWindow) {
  Xvfb x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb could not be started (Debian package xvfb)";
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  const int screen = DefaultScreen(d);
  // A red window of 40 × 30 at (10, 20) on the 320 × 240 screen.
  XColor red{};
  red.red = 0xffff;
  red.flags = DoRed | DoGreen | DoBlue;
  // Fills in red.pixel, the value the window background needs.
  ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, screen), &red));
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 10, 20, 40, 30, 0, 0, red.pixel);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &attrs);
  XMapRaised(d, w);
  // The requests must have been processed by the server before the capture, which uses a separate
  // connection and would not flush this one.
  XSync(d, False);

  Capture shot;
  for (int tries = 0; tries < 100; ++tries) {  // until the server has painted it
    shot = capture_screen_area(x.display(), 10, 20, 40, 30);
    // Once 100 tries are used up, the last capture goes on to the assertions below and fails
    // there.
    if (shot.pixels.substr(0, 4) == std::string({0, 0, char(0xff), 0})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(shot.width, 40);
  ASSERT_EQ(shot.height, 30);
  ASSERT_EQ(shot.pixels.size(), 40u * 30u * 4u);
  for (std::size_t i = 0; i < shot.pixels.size(); i += 4)
    ASSERT_EQ(shot.pixels.substr(i, 3), std::string({0, 0, char(0xff)})) << "pixel " << i / 4;

  // Partly off the screen: the part outside is black, the window still red.
  Capture edge = capture_screen_area(x.display(), -5, 20, 20, 2);
  ASSERT_EQ(edge.pixels.size(), 20u * 2u * 4u);
  EXPECT_EQ(edge.pixels.substr(0, 3), std::string(3, '\0'));
  // The area starts at x = -5, so index 5 is screen column 0 and index 15 is column 10, the
  // window's left edge.
  EXPECT_EQ(edge.pixels.substr(15 * 4, 3), std::string({0, 0, char(0xff)}));
  // Nothing overlaps the screen, so the 4 × 4 × 4 = 64 zero bytes come back without an image being
  // requested.
  Capture gone = capture_screen_area(x.display(), 1000, 1000, 4, 4);
  EXPECT_EQ(gone.pixels, std::string(64, '\0'));
  XDestroyWindow(d, w);
  XCloseDisplay(d);

  EXPECT_THROW(capture_screen_area(":no-such-display", 0, 0, 1, 1), Error);
}

}  // namespace
}  // namespace tavik::stage_mcp
