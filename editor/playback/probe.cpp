/*
 * Lights chosen tiles over Art-Net, waits, then sends black to the same outputs. Both entry points
 * take the same path: read the canvas size, check the wiring against it, resolve the requested
 * cells to tiles, open the targets, build both frames, and only then send. They differ in where
 * the wiring, the target address and the channel base come from. The calling thread is blocked for
 * the whole hold, and the library pool is let go before that wait starts.
 */
#include "editor/playback/probe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/dmx-proto/artnet.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;

// The comparison is made on unsigned values before the cast, because a number above the signed
// 64-bit range would otherwise turn into a negative wait. With a nanosecond clock the limit is
// 9223372036854 ms, so the largest 64-bit input returns that, while 500 returns 500 ms.
std::chrono::milliseconds probe_hold(std::uint64_t hold_ms) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());
  return hold_ms >= static_cast<std::uint64_t>(longest.count()) ? longest : std::chrono::milliseconds(static_cast<std::int64_t>(hold_ms));
}
using json = nlohmann::json;

namespace {

// The canvas fields both probes need, copied out so they stay usable after the pool is released.
// The layout remains text until layout_of parses it.
struct Grid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string layout;
};

// Blank text means "row-major"; any other name the parser does not know throws, quoting the
// trimmed text.
addr::PixelLayout layout_of(const std::string& text) {
  std::string t(text::trim(text));
  if (t.empty()) t = "row-major";
  auto l = addr::parse_layout(t);
  if (!l) throw Error(fmt::format("未知 layout: {}", t));
  return *l;
}

// Formats items for the log: 4, 5 and 6 give "[4, 5, 6]", and an empty list gives "[]".
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{}", items[i]);
  }
  return s + "]";
}

std::string targets_text(const assembly::WiringLayout& wiring) {
  std::vector<std::string> items;
  for (const auto& t : wiring.targets) items.push_back(fmt::format("U{}→{}", t.universe, t.address));
  return list_text(items);
}

// The lit frame and the black frame of the same universes.
struct Frames {
  artnet::PacketList lit;
  artnet::PacketList black;
  std::vector<unsigned> universes;
};

// Both frames come from the same settings and differ only in the tile list, which is empty for
// black. Keep them in step: black has to address the same universes as the lit frame to turn its
// tiles off. Both are ready before anything is sent, so an error while building them cannot leave
// tiles lit.
Frames build_frames(const Grid& grid, const std::vector<std::uint32_t>& tiles,
                    const assembly::WiringLayout& wiring, addr::PixelLayout layout, std::uint8_t channel_base) {
  baker::BakeSettings s;
  s.universe_ranges = artifact::universe_ranges_text(wiring.ranges);
  s.tile_map = wiring.tile_order;
  s.layout = layout;
  s.channel_base = channel_base;
  s.channels_per_tile = 3;
  Frames f;
  const auto lit = baker::highlight_tiles(grid.width, grid.height, tiles, s);
  for (const auto& [u, data] : lit) f.universes.push_back(u);
  f.lit = artnet::write_art_dmx(lit);
  f.black = artnet::write_art_dmx(baker::highlight_tiles(grid.width, grid.height, {}, s));
  return f;
}

std::vector<std::pair<std::uint8_t, std::string>> universe_targets(const assembly::WiringLayout& wiring) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  for (const auto& t : wiring.targets) out.emplace_back(t.universe, t.address);
  return out;
}

// A failure of the lit send reaches the caller at once, without a hold. A failure of the black
// send is dropped, and the caller sees a normal return.
void send_and_restore(protocol::ArtNetTargets& targets, const Frames& frames, std::uint64_t hold_ms) {
  protocol::send_packets(targets, frames.lit);
  std::this_thread::sleep_for(probe_hold(hold_ms));
  try {
    protocol::send_packets(targets, frames.black);
  } catch (const std::exception&) {
  }
}

// A missing file and text that does not parse both give a null value, so callers test is_object()
// before they look up a key.
json read_site() {
  auto text = fsx::try_read_file(fs::u8path(lib::site_json_path()));
  if (!text) return json();
  json v = tavik::json::parse_generic(*text);
  return v.is_discarded() ? json() : v;
}

}  // namespace

void probe_profile_tiles(const std::string& profile_id, const ProbeRequest& req) {
  store::PoolPtr pool = lib::project_library();
  const auto profile = store::get_profile(*pool, profile_id);
  if (!profile) throw Error(fmt::format("发布配置不存在: {}", profile_id));
  const auto level = store::get_canvas(*pool, profile->canvas_id);
  if (!level) throw Error("画布不存在");
  const Grid grid{level->width, level->height, level->layout};

  const json site = read_site();
  std::vector<std::string> ids;
  if (site.is_object() && site.contains("deviceIds") && site["deviceIds"].is_array())
    for (const auto& id : site["deviceIds"])
      if (id.is_string()) ids.push_back(id.get<std::string>());
  assembly::SiteAssembly wiring_src;
  // A list of device ids takes precedence over the assembly stored in the site file. Ids that are
  // unknown or fail to load are skipped and the rest are used; even when none loads, the stored
  // assembly is not consulted.
  if (!ids.empty()) {
    std::vector<store::Device> devices;
    for (const auto& id : ids) {
      try {
        if (auto d = store::get_device(*pool, id)) devices.push_back(std::move(*d));
      } catch (const Error&) {
      }
    }
    wiring_src = baker::device_wiring(devices);
  } else {
    auto parsed = assembly::parse_assembly(site);
    if (!parsed) throw Error("现场装配为空：先在「舞台」面板配置盒子与接线");
    wiring_src = std::move(*parsed);
  }
  const assembly::WiringLayout wiring = assembly::check_assembly(wiring_src, grid.width, grid.height);
  const addr::PixelLayout layout = layout_of(grid.layout);
  const std::vector<std::uint32_t> tiles = cells_to_tiles(req.cells, req.tiles, grid.width, grid.height, layout);

  // Address and port fall back separately, to this machine and to the standard Art-Net port. A
  // negative, fractional or quoted port in the file is not an unsigned number, so it keeps the
  // default.
  std::string ip = "127.0.0.1";
  std::uint64_t port = 6454;
  if (site.is_object() && site.contains("network") && site["network"].is_object()) {
    const json& n = site["network"];
    if (n.contains("txTargetIp") && n["txTargetIp"].is_string()) ip = n["txTargetIp"].get<std::string>();
    if (n.contains("txPort") && n["txPort"].is_number_unsigned()) port = n["txPort"].get<std::uint64_t>();
  }
  protocol::ArtNetTargets targets = protocol::open_targets(universe_targets(wiring), fmt::format("{}:{}", ip, port));
  // Only the low byte of the profile's channel base is used: 257 becomes 1.
  const Frames frames =
      build_frames(grid, tiles, wiring, layout, static_cast<std::uint8_t>(profile->channel_base & 0xFF));
  log::info("probe", fmt::format("点亮 {} | 目标 {} | 包 {} 个 | universes {}", list_text(tiles), targets_text(wiring),
                                 frames.lit.size(), list_text(frames.universes)));
  // Everything needed from the library has been copied by now, so this function's hold on the pool
  // ends before the sleep, which the request can make very long.
  pool.reset();
  send_and_restore(targets, frames, req.hold_ms.value_or(500));
}

void probe_device_tiles(const std::string& device_id, const ProbeRequest& req) {
  store::PoolPtr pool = lib::project_library();
  const auto device = store::get_device(*pool, device_id);
  if (!device) throw Error(fmt::format("设备不存在: {}", device_id));
  const auto levels = store::list_canvases(*pool);
  if (levels.empty()) throw Error("当前工程还没有画布");
  // A device has no canvas of its own here, so the first one listed supplies the size and layout
  // that its wiring is checked against.
  const Grid grid{levels.front().width, levels.front().height, levels.front().layout};
  const assembly::WiringLayout wiring =
      assembly::check_assembly(baker::device_wiring({*device}), grid.width, grid.height);
  const addr::PixelLayout layout = layout_of(grid.layout);
  const std::vector<std::uint32_t> tiles = cells_to_tiles(req.cells, req.tiles, grid.width, grid.height, layout);

  // An address that is absent or only spaces falls back to this machine; otherwise the surrounding
  // spaces are removed.
  const std::string ip =
      device->tx_ip && !text::trim(*device->tx_ip).empty() ? std::string(text::trim(*device->tx_ip)) : "127.0.0.1";
  // Port 0 counts as not set and becomes 6454.
  const std::uint32_t port = device->port == 0 ? 6454 : device->port;
  protocol::ArtNetTargets targets = protocol::open_targets(universe_targets(wiring), fmt::format("{}:{}", ip, port));
  // No profile is involved, so the channel base is fixed at 1.
  const Frames frames = build_frames(grid, tiles, wiring, layout, 1);
  log::info("probe-dev", fmt::format("{} 点亮 {} | 格阵 {}x{} | 目标 {} | 包 {} 个", device->name, list_text(tiles),
                                     grid.width, grid.height, targets_text(wiring), frames.lit.size()));
  pool.reset();
  send_and_restore(targets, frames, req.hold_ms.value_or(600));
}

}  // namespace tavik::playback
