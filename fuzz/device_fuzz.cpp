// Device JSON (library and project device lists): the devices, then their
// ports and boxes texts and the universe conversions of those texts.
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "engine/engine/project/library.hpp"
#include "fuzz/fuzz_util.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text = fuzz::json_input(data, size);
  (void)library::normalize_boxes(text);
  (void)library::shift_universes(text, 3);
  (void)library::shift_universes(text, -1000);
  try {
    (void)library::parse_ports(text);
  } catch (const Error&) {
  }
  std::vector<library::Device> devices;
  try {
    devices = library::device_from_json(json::read<nlohmann::json>(text));
  } catch (const Error&) {
    return 0;
  }
  for (const auto& d : devices) {
    (void)library::device_boxes(d);
    if (d.ports) (void)library::device_ports(*d.ports);
  }
  return 0;
}
