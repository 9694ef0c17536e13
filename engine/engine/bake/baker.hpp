#pragma once
// The universe baker: an RGB frame of the W × H grid becomes the DMX data of
// every light universe a venue's addressing names (green, red, blue per tile),
// a highlight frame lights chosen tiles, and universe data decodes back into
// a picture.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/artnet.hpp"

namespace tavik::store {
struct Device;
struct DevicePort;
}  // namespace tavik::store
namespace tavik::assembly {
struct SiteAssembly;
}  // namespace tavik::assembly

namespace tavik::baker {

// The venue's addressing as the baker sees it.
struct BakeSettings {
  std::string universe_ranges;          // "start-end:step[:light]" items joined by ";"
  std::vector<std::uint32_t> tile_map;  // entry i: tile number of layout position i
  addr::PixelLayout layout = addr::PixelLayout::RowMajor;
  std::uint8_t channel_base = 1;        // at least 1
  std::uint8_t channels_per_tile = 3;   // at least 3
};

// Light universe → its DMX data (byte k is channel k + 1), ascending order;
// the form the ArtDmx writer takes.
using UniverseBuffers = artnet::UniverseBuffers;

using Rgb = std::array<std::uint8_t, 3>;
// H rows of W pixels, top row first.
using Picture = std::vector<std::vector<Rgb>>;

// Bakes an RGB frame (at least W × H pixels, row by row). Throws Error when the
// settings or the frame break the baker's limits (channel base 0, fewer than 3
// channels per tile, a frame shorter than the grid, a range past 512 channels).
UniverseBuffers bake_universes(std::uint32_t width, std::uint32_t height, std::string_view frame_rgb,
                               const BakeSettings& settings);
UniverseBuffers bake_universes(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& frame_rgb,
                               const BakeSettings& settings);

// The addressing of one W × H grid worked out once (a load keeps it for every
// frame it sends): where each pixel's green, red and blue go. Bakes exactly
// what bake_universes bakes with the same settings.
class BakePlan {
public:
  BakePlan() = default;
  // Throws Error like bake_universes when the settings break the limits.
  BakePlan(std::uint32_t width, std::uint32_t height, const BakeSettings& settings);

  // Bakes an RGB frame (at least W × H pixels) into `out`, which is given
  // the universes of the plan, each zero-filled before the pixels go in;
  // buffers already there are reused. Throws Error for a short frame.
  void bake(const std::uint8_t* frame, std::size_t frame_len, UniverseBuffers& out) const;
  UniverseBuffers bake(const std::vector<std::uint8_t>& frame_rgb) const;

private:
  struct Slot {
    std::size_t pixel = 0;      // byte offset of the pixel in the frame
    std::uint16_t buffer = 0;   // index into universes_
    std::uint16_t channel = 0;  // byte offset of green in the buffer
  };
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::pair<std::uint8_t, std::size_t>> universes_;  // ascending, with their sizes
  std::vector<Slot> slots_;                                      // in tile order
};

// Bakes a frame in which the listed layout positions are white and every
// other tile black; positions outside the grid are ignored.
UniverseBuffers highlight_tiles(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& tiles,
                                const BakeSettings& settings);

// Decodes universe data back into a picture; tiles without an address, a
// buffer or enough bytes stay black.
Picture unbake_universes(const UniverseBuffers& buffers, std::uint32_t width, std::uint32_t height,
                         const BakeSettings& settings);

// ---- Device wiring ---------------------------------------------------------

// The venue wiring of a list of devices: each device's boxes (its `boxes`
// text, or one default light box) with their ports (a box's own list, or the
// device-level `ports` of that box), channel bases 1. Never fails.
assembly::SiteAssembly device_wiring(const std::vector<store::Device>& devices);

// The device-level ports of box `box_index` (a missing box index counts as 1),
// in order, each with direction "forward" when it had none.
std::vector<store::DevicePort> box_ports(const std::vector<store::DevicePort>& ports, std::uint32_t box_index);

// A device's `ports` text read strictly: any fault gives an empty list.
std::vector<store::DevicePort> read_device_ports(std::string_view ports_json);

}  // namespace tavik::baker
