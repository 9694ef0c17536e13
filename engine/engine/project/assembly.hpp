#pragma once
// Site assembly: how the tile floor of a venue is wired (light boxes, their
// ports and tile ranges, universe numbering, return boxes), and the check
// that proves such a wiring covers a level grid exactly once, deriving the
// universe ranges, the network target of each light universe and the tile
// order along the wiring.
#include "engine/dmx-proto/addr.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::assembly {

struct AssemblyBox {
  std::string name;
  std::string ip;
  std::string role;  // "rx" return box; anything else a light box
  std::optional<std::uint32_t> universe_base;
  std::uint32_t index = 1;
  std::uint32_t port_count = 4;
  std::uint32_t port = 6000;  // UDP port; 0 stands for 6000
  std::uint32_t max_tiles_per_port = 170;  // 0 and above 170 count as 170

  bool operator==(const AssemblyBox&) const = default;
};

struct AssemblyPort {
  std::string direction = "forward";  // forward, reverse, snake, snake-r, col-snake-r
  std::optional<std::uint32_t> universe;
  std::uint32_t box_index = 1;
  std::uint32_t port = 1;
  std::uint32_t tile_start = 0;
  std::uint32_t tile_count = 0;

  bool operator==(const AssemblyPort&) const = default;
};

struct SiteAssembly {
  std::vector<AssemblyBox> boxes;
  std::vector<AssemblyPort> ports;  // never two with the same (box_index, port)
  std::optional<std::uint8_t> step_universe_base;
  std::uint8_t channel_base = 1;       // carried for the callers
  std::uint8_t step_channel_base = 1;  // carried for the callers

  bool operator==(const SiteAssembly&) const = default;
};

// Network target of one light universe: "ip:port".
struct UniverseTarget {
  std::uint8_t universe = 0;
  std::string address;

  bool operator==(const UniverseTarget&) const = default;
};

struct WiringLayout {
  std::vector<addr::UniverseRange> ranges;  // one per universe chunk, in tile order
  std::vector<UniverseTarget> targets;      // light universes in order of first use
  std::vector<std::uint32_t> tile_order;    // entry t: position of tile t along the wiring
};

// Largest grid side the check accepts.
inline constexpr std::uint32_t kMaxGridSide = 512;

// Reads the `assembly` list of a venue's site document; nullopt when it has
// no usable assembly (missing, empty, or no box at all). Malformed values
// take their defaults.
std::optional<SiteAssembly> parse_assembly(const nlohmann::json& site);

// Checks the wiring against a width × height grid. Throws Error with the
// user-facing message at the first fault.
WiringLayout check_assembly(const SiteAssembly& assembly, std::uint32_t width, std::uint32_t height);

}  // namespace tavik::assembly
