// The screen pages of a played artifact: screen ids and file paths from the
// artifact, unpacked under a scratch root. Nothing may be written outside it.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "editor/playback/played_screens.hpp"
#include "editor/playback/state.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  namespace fs = std::filesystem;
  static log::Capture quiet;
  // Lines of the input: screen id, then pairs of path and content.
  std::vector<std::string> lines;
  std::string cur;
  for (char c : fuzz::text_of(data, size)) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  lines.push_back(cur);
  artifact::ArtifactScreen screen;
  screen.id = lines[0];
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2)
    screen.files.push_back(artifact::ArtifactFile{lines[i], hash::base64_encode(lines[i + 1]), ""});

  const fs::path outer = fuzz::scratch_dir() / "outer";
  const fs::path root = outer / "root";
  std::error_code ec;
  fs::remove_all(outer, ec);
  fs::create_directories(root);
  playback::unpack_played_screens({screen}, "latest", root);
  for (const auto& entry : fs::directory_iterator(outer))
    if (entry.path() != root) std::abort();
  playback::set_screen_root_override(std::nullopt);
  return 0;
}
