// Venue wiring from the devices of a project: their `boxes` and `ports` texts.
#include "engine/engine/bake/baker.hpp"

#include "common/json_read.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/store/types.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tavik::baker {
namespace {

// One entry of a device's `ports` text as it is written.
struct WirePort {
  // Optional, so that a missing index stays distinct from 0: box_ports counts missing as box 1,
  // while 0 matches only box 0.
  std::optional<std::uint32_t> box_index;
  std::uint32_t port = 0;
  std::uint32_t tile_start = 0;
  std::uint32_t tile_count = 0;
  std::optional<std::string> direction;
  std::optional<std::uint32_t> universe;
};

}  // namespace
}  // namespace tavik::baker

// Ties the JSON keys to the fields. The port number, tile start and tile count are required; box
// index, direction and universe may be left out.
template <>
struct tavik::json::Schema<tavik::baker::WirePort> {
  static constexpr const char* name = "struct DevicePort";
  static auto fields() {
    using P = tavik::baker::WirePort;
    return json::fields(opt("boxIndex", &P::box_index), req("port", &P::port), req("tileStart", &P::tile_start),
                        req("tileCount", &P::tile_count), opt("direction", &P::direction),
                        opt("universe", &P::universe));
  }
};

namespace tavik::baker {

using nlohmann::json;

std::vector<store::DevicePort> read_device_ports(std::string_view ports_json) {
  std::vector<WirePort> wire;
  try {
    wire = tavik::json::read<std::vector<WirePort>>(ports_json);
  } catch (const Error&) {
    // One faulty entry costs the whole list, not just itself, so a caller cannot tell bad text
    // from an empty list.
    return {};
  }
  std::vector<store::DevicePort> out;
  out.reserve(wire.size());
  for (auto& w : wire) {
    store::DevicePort p;
    p.box_index = w.box_index;
    p.port = w.port;
    p.tile_start = w.tile_start;
    p.tile_count = w.tile_count;
    // Fills in only a missing direction. An empty text passes through here and is replaced later,
    // in box_ports or to_assembly_port.
    p.direction = w.direction.value_or("forward");
    p.universe = w.universe;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<store::DevicePort> box_ports(const std::vector<store::DevicePort>& ports, std::uint32_t box_index) {
  std::vector<store::DevicePort> out;
  for (const auto& p : ports) {
    // Matches on the index a box carries, not on its place in the list.
    if (p.box_index.value_or(1) != box_index) continue;
    out.push_back(p);
    if (out.back().direction.empty()) out.back().direction = "forward";
  }
  return out;
}

namespace {

// A non-negative JSON integer, kept to its low 32 bits; anything else is none.
std::optional<std::uint32_t> loose_u32(const json& obj, const char* key) {
  auto it = obj.find(key);
  // The parser stores non-negative integers as unsigned, so negative numbers, fractions and quoted
  // numbers count as missing. The cast below then drops the high bits: 4294967297 becomes 1.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// A value of another type, such as a number or null, counts as missing, so the caller's default
// applies.
std::optional<std::string> loose_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The box index comes from the caller, because the port's own may be missing.
assembly::AssemblyPort to_assembly_port(const store::DevicePort& p, std::uint32_t box_index) {
  assembly::AssemblyPort a;
  a.direction = p.direction.empty() ? "forward" : p.direction;
  a.universe = p.universe;
  a.box_index = box_index;
  a.port = p.port;
  a.tile_start = p.tile_start;
  a.tile_count = p.tile_count;
  return a;
}

}  // namespace

// Gives each device either one default box or a box per entry of its `boxes` array, and appends
// the ports in the same order. The JSON is read loosely: a missing or mistyped value falls back to
// a default instead of dropping the entry.
assembly::SiteAssembly device_wiring(const std::vector<store::Device>& devices) {
  assembly::SiteAssembly out;
  for (const auto& d : devices) {
    // Held between 1 and 170: 0 becomes 1 and 300 becomes 170.
    const std::uint32_t tiles_per_port = std::clamp<std::uint32_t>(d.max_units_per_output, 1, 170);
    const std::string address = d.tx_ip.value_or("127.0.0.1");
    // Port 0 stands for unset and becomes 6000; boxes without a port of their own inherit the
    // result.
    const std::uint32_t port = d.port == 0 ? 6000 : d.port;
    const std::vector<store::DevicePort> device_ports =
        d.ports ? read_device_ports(*d.ports) : std::vector<store::DevicePort>{};

    json boxes = d.boxes ? tavik::json::parse_generic(*d.boxes) : json();
    // A missing text, a value that is not an array and an empty array all lead to the single
    // default box.
    if (!boxes.is_array() || boxes.empty()) {
      assembly::AssemblyBox box;
      box.name = d.name;
      box.ip = address;
      box.role = "tx";
      box.universe_base = d.universe_base;
      box.index = 1;
      box.port_count = d.dmx_outputs == 0 ? 1 : d.dmx_outputs;
      box.port = port;
      box.max_tiles_per_port = tiles_per_port;
      out.boxes.push_back(std::move(box));
      // The device ports are not filtered here: each keeps its own box index, or gets 1 when it
      // has none.
      for (const auto& p : device_ports) out.ports.push_back(to_assembly_port(p, p.box_index.value_or(1)));
      continue;
    }

    std::uint32_t position = 0;
    for (const auto& el : boxes) {
      // Counts from 1 and includes entries that are not objects, so a second entry without an
      // index gets 2 whatever the first one was.
      ++position;
      const json empty = json::object();
      // An entry that is not an object is read as an empty one and still yields a box, made of
      // defaults. `empty` must outlive the reference, so it is a named local.
      const json& b = el.is_object() ? el : empty;
      assembly::AssemblyBox box;
      box.index = loose_u32(b, "index").value_or(position);
      // The presence of `ip` decides, not its type: with a number there, the device address is
      // used and `boxIp` is not looked at.
      if (b.contains("ip")) box.ip = loose_text(b, "ip").value_or(address);
      else box.ip = loose_text(b, "boxIp").value_or(address);
      box.port = loose_u32(b, "port").value_or(port);
      box.role = loose_text(b, "role").value_or("tx");
      box.port_count = loose_u32(b, "portCount").value_or(4);
      box.universe_base = loose_u32(b, "universeBase");
      box.max_tiles_per_port = tiles_per_port;
      box.name = loose_text(b, "name").value_or("");

      auto own = b.find("ports");
      // Only a non-empty array replaces the device-level ports; an empty one falls through to
      // them.
      if (own != b.end() && own->is_array() && !own->empty()) {
        std::uint32_t pos = 0;
        for (const auto& pe : *own) {
          ++pos;
          const json& po = pe.is_object() ? pe : empty;
          assembly::AssemblyPort p;
          // Without a number of its own, a port takes its place in the list, counted from 1.
          p.port = loose_u32(po, "port").value_or(pos);
          p.tile_start = loose_u32(po, "tileStart").value_or(0);
          p.tile_count = loose_u32(po, "tileCount").value_or(0);
          p.direction = loose_text(po, "direction").value_or("forward");
          p.universe = loose_u32(po, "universe");
          // Ports listed inside a box belong to that box; a box index written in the entry is not
          // read.
          p.box_index = box.index;
          out.ports.push_back(std::move(p));
        }
      } else {
        // Selects by the box's index: a box with index 3 gets the ports marked 3, and a box with
        // index 1 also those without a mark.
        for (const auto& p : box_ports(device_ports, box.index)) out.ports.push_back(to_assembly_port(p, box.index));
      }
      out.boxes.push_back(std::move(box));
    }
  }
  out.channel_base = 1;
  out.step_channel_base = 1;
  out.step_universe_base.reset();
  return out;
}

}  // namespace tavik::baker
