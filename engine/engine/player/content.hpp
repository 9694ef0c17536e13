#pragma once
// What a load hands the frame loop: the levels, clips and media of the
// artifact and how frames reach the tiles. Shared with the frame thread
// while it runs and not changed then.
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/udp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::player {

struct VenueAddressing {
  std::string layout_text;
  addr::RangeList ranges;
  // (universe, "IP:port") each light universe's frames go to.
  std::vector<std::pair<std::uint8_t, std::string>> universe_targets;
  std::vector<std::uint32_t> tile_order;
  // Exactly what the baker needs for one frame.
  baker::BakeSettings bake;
  // The same addressing worked out once for the grid: what each frame bakes with.
  baker::BakePlan plan;
  // Step packets are accepted only from these senders (the port does not
  // count): the venue's return boxes. Empty: none known, loopback only.
  std::vector<udp::Address> step_sources;
  std::uint32_t width = 0, height = 0;
  std::uint16_t listen_port = 0;
  bool site_recomputed = false;
  addr::PixelLayout layout = addr::PixelLayout::RowMajor;
  std::uint8_t channel_base = 1;
  std::uint8_t step_channel_base = 1;
};

struct PlayerContent {
  std::optional<std::uint64_t> freeze_frame;
  std::vector<artifact::ArtifactLevel> levels;
  std::vector<artifact::ArtifactLevel> clips;
  std::vector<artifact::ArtifactResource> resources;
  VenueAddressing addressing;
  std::size_t entry_level = 0;
};

}  // namespace tavik::player
