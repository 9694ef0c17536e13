#include "engine/engine/project/std_sfx.hpp"

#include <optional>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::std_sfx {

namespace data {
extern const unsigned char std_tile_correct_mp3[];
extern const std::size_t std_tile_correct_mp3_size;
extern const unsigned char std_tile_wrong_mp3[];
extern const std::size_t std_tile_wrong_mp3_size;
}  // namespace data

namespace {

std::string_view bytes_of(const unsigned char* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

const std::vector<StdSound>& std_sounds() {
  static const std::vector<StdSound> sounds = {
      {"res_std_tile_correct", "踩蓝色", bytes_of(data::std_tile_correct_mp3, data::std_tile_correct_mp3_size), 960},
      {"res_std_tile_wrong", "踩错", bytes_of(data::std_tile_wrong_mp3, data::std_tile_wrong_mp3_size), 1560},
  };
  return sounds;
}

std::uint32_t ensure_std_sfx(store::Pool& pool, const std::filesystem::path& media_dir) {
  // The folder is opened first: a link on the way is refused by name.
  fsx::Dir media;
  try {
    media = resource::media_folder(media_dir);
  } catch (const Error& e) {
    throw Error("写标准音效失败：" + e.message());
  }
  return ensure_std_sfx(pool, media);
}

std::uint32_t ensure_std_sfx(store::Pool& pool, const fsx::Dir& media) {
  std::uint32_t inserted = 0;
  for (const auto& s : std_sounds()) {
    const std::string hash = hash::sha256_hex(s.bytes);
    // The stored file's name is the content hash: one plain name, checked in
    // the folder held open (a link at the name is left alone).
    const std::string name = hash + ".mp3";
    auto row = store::get_resource(pool, std::string(s.id));
    if (fsx::kind_at(media, name) == fsx::Kind::none) {
      try {
        fsx::write_at(media, name, s.bytes);
      } catch (const Error& e) {
        throw Error("写标准音效失败：" + e.message());
      }
    }
    if (row) continue;
    // The same bytes imported by the user under another id: that row already
    // describes the stored file; leave it as it is rather than fail on the
    // unique hash at every call.
    if (store::find_resource_by_hash(pool, hash)) continue;
    store::Resource r;
    r.id = std::string(s.id);
    r.hash = hash;
    r.kind = "audio";
    r.name = std::string(s.name);
    r.mime = "audio/mpeg";
    r.ext = "mp3";
    r.size = static_cast<std::int64_t>(s.bytes.size());
    r.duration_ms = s.duration_ms;
    store::upsert_resource(pool, r);
    ++inserted;
  }
  return inserted;
}

}  // namespace tavik::std_sfx
