// The `manifest.json` of an existing content pack: writing a play into the
// pack reads it, merges the play and writes it back.
#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/artifact/content_pack.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::filesystem::path pack = fuzz::scratch_dir() / "pack";
  std::error_code ec;
  std::filesystem::remove_all(pack, ec);
  std::filesystem::create_directories(pack);
  fsx::atomic_write(pack / "manifest.json", fuzz::json_input(data, size));
  content_pack::ContentPackRequest request;
  request.play_id = "p1";
  try {
    (void)content_pack::write_content_pack(pack, artifact::Artifact{}, request);
  } catch (const Error&) {
  }
  return 0;
}
