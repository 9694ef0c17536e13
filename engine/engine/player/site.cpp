// The venue's site assembly as the player reads it.
#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/thread.hpp"

#include <fmt/format.h>

namespace tavik::player {

SiteWiring check_site(const assembly::SiteAssembly& site, std::uint32_t width, std::uint32_t height) {
  assembly::WiringLayout wiring;
  try {
    wiring = assembly::check_assembly(site, width, height);
  } catch (const std::exception& e) {
    throw Error(fmt::format("现场装配不可用：{}", error_text(e)));
  }
  SiteWiring out;
  out.ranges = std::move(wiring.ranges);
  for (auto& t : wiring.targets) out.targets.emplace_back(t.universe, std::move(t.address));
  out.tile_order = std::move(wiring.tile_order);
  // Step packets may come from any box of the site: a combined box that is
  // listed as a light box also returns steps.
  for (const auto& box : site.boxes) {
    out.return_box_addresses.emplace_back(text::trim(box.ip));
    if (!out.rx_box_port && box.role == "rx" && box.port != 0) out.rx_box_port = box.port;
  }
  out.channel_base = site.channel_base;
  out.step_channel_base = site.step_channel_base;
  return out;
}

std::vector<std::string> device_return_addresses(const store::Device& device) {
  std::vector<std::string> out;
  auto add = [&](std::string_view ip) {
    const auto t = text::trim(ip);
    if (!t.empty()) out.emplace_back(t);
  };
  if (device.rx_ip) add(*device.rx_ip);
  if (device.boxes)
    for (const auto& box : library::device_boxes(device)) add(box.ip);
  return out;
}

}  // namespace tavik::player
