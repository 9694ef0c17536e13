// The artifact of a publish profile, before its content is completed.
#include "engine/engine/artifact/artifact.hpp"

#include "engine/dmx-proto/addr.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

namespace tavik::artifact {

// Ranges are held from 0 with both ends included and written from 1, so a range from 0 to 169
// becomes "1-170" followed by its two universe numbers unchanged. Widening before the + 1 keeps
// the largest 32-bit index from wrapping to 0. No ranges give an empty string.
std::string universe_ranges_text(const std::vector<addr::UniverseRange>& ranges) {
  std::string out;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& u = ranges[i];
    if (i) out += ';';
    out += fmt::format("{}-{}:{}:{}", std::uint64_t{u.start} + 1, std::uint64_t{u.end} + 1, u.rx_u, u.tx_u);
  }
  return out;
}

// The lists are taken by value and moved, so a caller that moves its own in copies no pixels.
// Members not assigned here, such as levels, clips and layout, are left for the caller to fill.
Artifact new_profile_artifact(std::uint32_t width, std::uint32_t height, const store::PublishProfile& profile,
                              const std::vector<addr::UniverseRange>& universes,
                              std::vector<PrecomputedEntry> precomputed, std::vector<std::vector<Pixel>> preview,
                              std::vector<ByteList> object_index_frames, std::vector<ArtifactObject> objects) {
  Artifact a;
  a.device_id = profile.device_id;
  a.judge = JudgeMode::Score;
  a.width = width;
  a.height = height;
  a.topology_mode = profile.topology_mode;
  a.universe_ranges = universe_ranges_text(universes);
  a.precomputed = std::move(precomputed);
  a.preview_pixels = std::move(preview);
  a.object_index_frames = std::move(object_index_frames);
  a.objects = std::move(objects);
  a.step_channel_base = 1;
  a.step_channels_per_tile = 3;
  a.rx_port = 0;
  return a;
}

std::uint64_t resources_kb(const std::vector<ArtifactResource>& resources) {
  std::uint64_t kb = 0;
  // Base64 holds 3 bytes in 4 characters, so length × 3 / 4 / 1024 is length × 3 / 4096. Each
  // resource is rounded down on its own: two of 2048 characters count 1 + 1 = 2, not 3.
  for (const auto& r : resources) kb += std::uint64_t{r.data_b64.size()} * 3 / 4096;
  return kb;
}

}  // namespace tavik::artifact
