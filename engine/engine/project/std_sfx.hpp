#pragma once
// The two standard step sounds every project carries: MP3 clips compiled
// into the program, their files in the project's media folder and their
// rows in its database.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tavik::store {
class Pool;
}

namespace tavik::fsx {
class Dir;
}

namespace tavik::std_sfx {

struct StdSound {
  std::string_view id;
  std::string_view name;
  std::string_view bytes;  // the embedded MP3 clip
  std::uint32_t duration_ms;
};

// "res_std_tile_correct" ("踩蓝色", 960 ms), then "res_std_tile_wrong"
// ("踩错", 1560 ms).
const std::vector<StdSound>& std_sounds();

// Puts each standard sound's file (named by its content hash) into
// `media_dir` when missing, and inserts its row when the database has none.
// The folder is opened (and made) by descriptor from the project folder
// above it: a link on the way is refused, naming it.
// Returns how many rows it inserted (0, 1 or 2). Throws Error with the
// message text at the first failure.
std::uint32_t ensure_std_sfx(store::Pool& pool, const std::filesystem::path& media_dir);
// The same into the media folder held open as `media`.
std::uint32_t ensure_std_sfx(store::Pool& pool, const fsx::Dir& media);

}  // namespace tavik::std_sfx
