// Request addresses of the screen-page scheme, served from a small page
// folder with a link leading out of it; and the venue's screen list with the
// window grid made from it.
#include <fstream>

#include "common/fs.hpp"
#include "editor/playback/scheme.hpp"
#include "editor/playback/screens.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    const fs::path r = fuzz::scratch_dir() / "proj";
    fs::create_directories(r / "屏幕" / "a");
    std::ofstream(r / "屏幕" / "a" / "index.html") << "<p>a</p>";
    std::ofstream(r / "secret.txt") << "secret";
    std::error_code ec;
    fs::create_symlink(r / "secret.txt", r / "屏幕" / "a" / "out.html", ec);
    return r;
  }();
  const std::string_view text = fuzz::text_of(data, size);
  auto r = playback::serve_screen_request(text, root);
  if (r.file) {
    std::string served;
    (void)fsx::read_open_at_most(r.file.fd(), 64, served);
    if (served == "secret") std::abort();  // left the served folder
  }
  const auto list = playback::parse_stage_screens(text);
  if (!list.empty() && list.size() <= 64) (void)playback::compute_screen_grid(list, {0, 0, 1920, 1040});
  return 0;
}
