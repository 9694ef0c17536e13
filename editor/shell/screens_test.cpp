// The body the screen scheme hands to the web view: a served page file is
// streamed from its descriptor, never read here.
#include "editor/shell/screens.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "editor/playback/scheme.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::shell {
namespace {

namespace fs = std::filesystem;

// Reads up to `n` bytes from the start of the stream.
std::string stream_head(GInputStream* stream, std::size_t n) {
  std::string out(n, '\x01');
  gsize got = 0;
  EXPECT_TRUE(g_input_stream_read_all(stream, out.data(), n, &got, nullptr, nullptr));
  out.resize(got);
  return out;
}

TEST(ScreenBody, AServedFileStreamsFromItsDescriptor) {
  stage_project::testing::TempDir t;
  const fs::path video = t / "proj" / "屏幕" / "a" / "clip.mp4";
  fs::create_directories(video.parent_path());
  std::ofstream(video) << "";
  constexpr off_t kSize = off_t{3} << 30;  // sparse: nothing of it is on disk
  ASSERT_EQ(::truncate(video.c_str(), kSize), 0);

  playback::ScreenResponse r = playback::serve_screen_request("/a/clip.mp4", t / "proj");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.file);
  const int fd = r.file.fd();
  std::int64_t length = 0;
  GInputStream* stream = screen_body_stream(r, length);
  EXPECT_EQ(length, kSize);
  EXPECT_FALSE(r.file);  // the stream owns the descriptor now
  // A stream that cannot be polled is read in GLib's worker threads when the
  // web view reads it asynchronously: never on the window's thread.
  ASSERT_TRUE(G_IS_POLLABLE_INPUT_STREAM(stream));
  EXPECT_FALSE(g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream)));
  EXPECT_EQ(stream_head(stream, 65536), std::string(65536, '\0'));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 65536);  // read as asked, not whole
  g_object_unref(stream);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the stream
}

TEST(ScreenBody, AnErrorIsItsText) {
  playback::ScreenResponse r = playback::serve_screen_request("/", fs::path("/nonexistent"));
  std::int64_t length = 0;
  GInputStream* stream = screen_body_stream(r, length);
  EXPECT_EQ(length, static_cast<std::int64_t>(std::string("缺路径").size()));
  EXPECT_EQ(stream_head(stream, 64), "缺路径");
  g_object_unref(stream);
}

}  // namespace
}  // namespace tavik::shell
