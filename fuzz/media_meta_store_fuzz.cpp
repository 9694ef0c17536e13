// Small readers of outside bytes: sound decoding of embedded media (WAV,
// FLAC, Ogg Vorbis, MP3), an engine project's project.json through
// read_project_meta, and the store's stored revision and edit-lock heartbeat
// texts. The input, split at NUL bytes, gives the sound, the project file
// and the two texts; the whole input is decoded as a sound too.
// links: tavik_engine
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/engine/audio/audio.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"
#include "fuzz/fuzz_util.hpp"

// The Vorbis library keeps the info block of a stream whose identification
// header it refuses: a leak inside the library, which the player meets at
// most once per sound and run.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view in = fuzz::text_of(data, size);
  const auto parts = fuzz::parts_of(in, 4);
  bool too_large = false;
  std::string why;
  if (auto pcm = audio::decode(in, &why, &too_large)) (void)audio::duration_ms(*pcm);
  if (parts[0].size() != in.size()) (void)audio::decode(parts[0], &why, &too_large);

  const std::filesystem::path folder = fuzz::scratch_dir() / "meta";
  fuzz::put_file(folder / "project.json", parts[1]);
  if (auto meta = project::read_project_meta(folder)) (void)meta->name.size();

  (void)store::parse_revision(parts[2]);
  (void)store::parse_heartbeat(parts[3]);
  for (std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1700000000}, ~std::uint64_t{0}}) {
    (void)store::lock_state_from(std::string(parts[2]), std::string(parts[3]), now);
    (void)store::lock_state_from(std::nullopt, std::string(parts[3]), now);
  }
  return 0;
}
