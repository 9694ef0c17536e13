#pragma once
// Tile probes: chosen tiles of the floor lit white for a moment to check the
// wiring, then the same universes sent black. They do not touch the player
// kernel. Frames go only to the wiring's box addresses and the configured
// default light address.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "editor/playback/status.hpp"

namespace tavik::playback {

struct ProbeRequest {
  std::vector<std::uint32_t> tiles;
  std::optional<std::vector<Cell>> cells;  // when not empty, replaces tiles
  std::optional<std::uint64_t> hold_ms;
};

// The hold as a wait the clock can keep: any value above the longest one the
// steady clock can measure (about 292 years) waits that longest one.
std::chrono::milliseconds probe_hold(std::uint64_t hold_ms);

// With a publish profile: its level and the venue wiring of site.json. The
// hold defaults to 500 ms. Throws Error with the user's message.
void probe_profile_tiles(const std::string& profile_id, const ProbeRequest& request);

// With one device of the project and the project's first level. The hold
// defaults to 600 ms. Throws Error with the user's message.
void probe_device_tiles(const std::string& device_id, const ProbeRequest& request);

}  // namespace tavik::playback
