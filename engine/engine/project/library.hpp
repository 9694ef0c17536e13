#pragma once
// The device model's JSON forms and wiring texts, and the built-in catalogue:
// device templates, built-in and decoration elements, transition slot keys,
// and the universe conversions of stored wiring texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/engine/store/types.hpp"

namespace tavik::store {
class Pool;
}

namespace tavik::library {

using store::Device;
using store::DevicePort;
using store::Element;

// One box of a device's `boxes` text.
struct DeviceBox {
  std::uint32_t index = 1;
  std::string name;
  std::string ip;
  std::uint32_t port = 6000;
  std::string role = "tx";  // "tx" light box, "rx" return box; other texts count as "tx"
  std::uint32_t port_count = 4;
  std::optional<std::uint32_t> universe_base;  // absent: no restart
  std::vector<DevicePort> ports;

  bool operator==(const DeviceBox&) const = default;
};

// Decodes a JSON array of devices (object or positional form). Throws
// json::ReadError with the reader's message at the first problem.
std::vector<Device> device_from_json(const nlohmann::json& value);

// The device-level `ports` text, decoded strictly; a text that does not
// decode gives an empty list.
std::vector<DevicePort> device_ports(std::string_view ports_text);
// Strict decode of a `ports` text; throws json::ReadError.
std::vector<DevicePort> parse_ports(std::string_view ports_text);

// The boxes of a device, read leniently from its `boxes` text (a value of
// the wrong kind counts as missing); the single default light box when the
// text is absent, not JSON, not an array or empty.
std::vector<DeviceBox> device_boxes(const Device& device);

// The four device templates: QP49, QP256, zenta, the local simulator.
std::vector<Device> builtin_devices();
Device hardware_device(const std::string& id, const std::string& name, const std::string& model,
                       std::uint32_t tile_count, std::uint32_t tiles_per_output,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& port_ranges);

// Eliminate, trap and safe, in this order.
std::vector<Element> builtin_elements();
Element builtin_element(const std::string& id, const std::string& name, std::uint32_t functional_index,
                        const std::string& capability);
Element deco_color_element();

// The canonical key of a transition slot name ("大关转场" → "big"); an
// unknown name is returned trimmed.
std::string transition_slot_key(std::string_view name);

// Adds `delta` to every integer `universe` / `universeBase` member (held at
// 0); nullopt when the text is not JSON.
std::optional<std::string> shift_universes(std::string_view wiring, std::int64_t delta);
// Moves each box's non-zero `universeBase` into its ports' universes;
// nullopt when the text is not a JSON array.
std::optional<std::string> normalize_boxes(std::string_view boxes);

// ---- Personal library ----

// Brings a library database in line with the built-in elements and devices;
// while its user version is at most 6, also migrates the wiring of built-in
// devices, removes the retired ones and sets the version to 7. Returns the
// number of changes; throws the first database error.
std::uint64_t seed_builtins(store::Pool& library);

// Writes every library element and device into the project, then removes
// project elements the library lacks and no placed object uses. Returns the
// number of rows written; throws the first database error.
std::uint64_t sync_elements(store::Pool& source, store::Pool& target);

}  // namespace tavik::library
