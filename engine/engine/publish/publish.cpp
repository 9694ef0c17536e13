/*
 * Turns a stored publish profile into an artifact whose tiles have fixed addresses.
 * assemble_profile_artifact reads the rows, refuses a grid beyond 256 universes and cuts the rest
 * into blocks; the tile addresses, the venue requirement and the preview all derive from those
 * same blocks, so they agree. The grid functions are plain 64-bit arithmetic and build on one
 * another: check_grid_fits throws the text of grid_overflow, which counts with universes_needed
 * and suggests a size from largest_fitting_grid.
 */
#include "engine/engine/publish/publish.hpp"

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/compile/scans.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tavik::publish {

namespace {

// The local wiring check: only logged, never fails the assembly (a database
// failure while looking up the devices it names does).
void check_local_wiring(store::Pool& pool, const std::string& site_text, std::uint32_t w, std::uint32_t h) {
  nlohmann::json site = tavik::json::parse_generic(text::trim(site_text));
  if (site.is_discarded()) return;
  std::optional<assembly::SiteAssembly> wiring = assembly::parse_assembly(site);
  // An assembly spelled out in the site wins; its device ids are read only when parse_assembly
  // gives none.
  if (!wiring) {
    auto ids = site.is_object() ? site.find("deviceIds") : site.end();
    if (!site.is_object() || ids == site.end() || !ids->is_array()) return;
    std::vector<std::string> names;
    for (const auto& v : *ids) {
      if (v.is_string()) names.push_back(v.get<std::string>());
    }
    if (names.empty()) return;
    std::vector<store::Device> devices;
    for (const auto& id : names) {
      // An id without a row is skipped. When no device is found, the empty list still goes on to
      // the check below.
      if (auto d = store::get_device(pool, id)) devices.push_back(std::move(*d));
    }
    wiring = baker::device_wiring(devices);
  }
  // Only an Error raised in this block becomes a warning; one thrown above, by get_device for
  // example, reaches the caller.
  try {
    auto layout = assembly::check_assembly(*wiring, w, h);
    log::info("publish",
              fmt::format("本机调试装配校验通过：{} 盒 / {} 个 universe", wiring->boxes.size(), layout.ranges.size()));
  } catch (const Error& e) {
    log::warn("publish", fmt::format("本机调试装配不可用：{}（不影响发布）", e.message()));
  }
}

}  // namespace

// Ranges are 0-based with inclusive ends: 400 tiles give 0-169 on universe 0, 170-339 on 1 and
// 340-399 on 2. Zero tiles give an empty list.
std::vector<addr::UniverseRange> standard_universes(std::uint64_t tiles) {
  std::vector<addr::UniverseRange> out;
  std::uint64_t s = 0;
  std::uint32_t k = 0;
  while (s < tiles) {
    // Tested only while tiles remain: 43520 tiles leave the loop with k at 256 and pass, one more
    // throws. This also keeps k within the 8 bits it is cast to below.
    if (k > 255) throw Error("universe 超出 255 上限，请缩小格阵");
    std::uint64_t n = std::min<std::uint64_t>(tiles - s, kTilesPerUniverse);
    out.push_back(addr::UniverseRange{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s + n - 1),
                                      static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k)});
    s += n;
    ++k;
  }
  return out;
}

// Division rounded up: 170 tiles need 1, 171 need 2, 0 need none.
std::uint64_t universes_needed(std::uint64_t tiles) { return (tiles + kTilesPerUniverse - 1) / kTilesPerUniverse; }

std::pair<std::uint32_t, std::uint32_t> largest_fitting_grid(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t most = kMaxStandardUniverses * kTilesPerUniverse;
  // A side of 0 counts as 1, which keeps the divisions below away from zero.
  const std::uint64_t w0 = std::max<std::uint32_t>(width, 1), h0 = std::max<std::uint32_t>(height, 1);
  if (w0 * h0 <= most) return {static_cast<std::uint32_t>(w0), static_cast<std::uint32_t>(h0)};
  // The same shape scaled down, then trimmed to fit and grown by a column or
  // row where that fits without leaving the shape.
  const double scale = std::sqrt(static_cast<double>(most) / (static_cast<double>(w0) * static_cast<double>(h0)));
  // Rounding down can turn a thin side into 0, hence the lower bound of 1. For 513 x 85 this gives
  // 512 x 84, and growing either side would leave the shape, so that is the result.
  std::uint64_t w = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(w0) * scale), 1, w0);
  std::uint64_t h = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(h0) * scale), 1, h0);
  // Raising one side to 1 can leave the other far too long: 1 x 4294967295 still has a height in
  // the millions here, cut to 43520. The cap also keeps most / h at 1 or more.
  h = std::min(h, most);
  w = std::max<std::uint64_t>(std::min(w, most / h), 1);
  h = std::min(h, most / w);
  while (w < w0 && (w + 1) * h <= most && (w + 1) * h0 <= w0 * h) ++w;
  while (h < h0 && w * (h + 1) <= most && (h + 1) * w0 <= h0 * w) ++h;
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::optional<std::string> grid_overflow(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t tiles = std::uint64_t{width} * height;
  const std::uint64_t needed = universes_needed(tiles);
  if (needed <= kMaxStandardUniverses) return std::nullopt;
  const auto [w, h] = largest_fitting_grid(width, height);
  return fmt::format("{}×{} 共 {} 格要 {} 个 universe（每个 {} 格；universe 编号 0~{}，最多 {} 个，即 {} 格），能放下的最大格阵约 {}×{}",
                     width, height, tiles, needed, kTilesPerUniverse, kMaxStandardUniverses - 1, kMaxStandardUniverses,
                     kMaxStandardUniverses * kTilesPerUniverse, w, h);
}

void check_grid_fits(std::uint32_t width, std::uint32_t height) {
  if (auto why = grid_overflow(width, height)) throw Error("universe 超出 255 上限，请缩小格阵：" + *why);
}

std::pair<artifact::Artifact, store::Device> assemble_profile_artifact(store::Pool& pool,
                                                                       const std::string& profile_id,
                                                                       ProfileContent content) {
  auto profile = store::get_profile(pool, profile_id);
  if (!profile) throw Error(fmt::format("发布配置不存在: {}", profile_id));
  auto device = store::get_device(pool, profile->device_id);
  if (!device) throw Error(fmt::format("设备不存在: {}", profile->device_id));
  auto canvas = store::get_canvas(pool, profile->canvas_id);
  if (!canvas) throw Error(fmt::format("画布不存在: {}", profile->canvas_id));
  const std::uint32_t w = canvas->width, h = canvas->height;
  // Counted in 64 bits: a grid whose tile count would wrap in 32 bits is
  // refused by the universe limit instead of passing as a small grid.
  const std::uint64_t n = std::uint64_t{w} * h;
  // Must come before the 32-bit casts and the reserve below: past this line n is at most 43520.
  check_grid_fits(w, h);

  const auto universes = standard_universes(n);
  // An empty grid has no universe but still asks for one port.
  const artifact::RequiredTopology required{static_cast<std::uint32_t>(n),
                                            std::max<std::uint32_t>(static_cast<std::uint32_t>(universes.size()), 1),
                                            kTilesPerUniverse};

  if (content.site_text) check_local_wiring(pool, *content.site_text, w, h);

  std::vector<artifact::PrecomputedEntry> precomputed;
  precomputed.reserve(n);
  // Channels count from 1, three per tile: tile 48 gets universe 0, channel 145; tile 170 starts
  // universe 1 at channel 1.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (auto a = addr::tile_address(i, universes, 1, 3)) precomputed.push_back({i, a->first, a->second, 3});
  }

  const std::vector<std::uint8_t> pattern = compile::test_pattern_rgb(w, h);

  std::string layout_text = canvas->layout;
  // Trimmed only to see whether it is blank; a name with a space around it goes to parse_layout as
  // it stands.
  if (text::trim(layout_text).empty()) layout_text = "row-major";
  auto layout = addr::parse_layout(layout_text);
  if (!layout) throw Error(fmt::format("未知 layout: {}", layout_text));

  baker::BakeSettings settings;
  settings.layout = *layout;
  settings.channel_base = 1;
  settings.channels_per_tile = 3;
  settings.universe_ranges = artifact::universe_ranges_text(universes);
  // The test pattern is baked into universes and read back with the same settings, so the preview
  // has passed through this artifact's own layout and ranges.
  baker::Picture preview = baker::unbake_universes(baker::bake_universes(w, h, pattern, settings), w, h, settings);

  artifact::Artifact a = artifact::new_profile_artifact(
      w, h, *profile, universes, std::move(precomputed), std::move(preview),
      content.object_index_frames ? std::move(*content.object_index_frames) : std::vector<artifact::ByteList>{},
      content.objects ? std::move(*content.objects) : std::vector<artifact::ArtifactObject>{});
  if (content.frames) a.frames = std::move(*content.frames);
  a.layout = layout_text;
  a.compatible_products = content.compatible_products ? std::move(*content.compatible_products)
                                                      : std::vector<std::string>{};
  a.required_topology = required;
  if (content.binding_hash) a.binding_hash = std::move(*content.binding_hash);
  if (content.levels && !content.levels->empty()) {
    // The name has to be taken before the next line moves the levels away.
    a.entry_level = content.levels->front().name;
    a.levels = std::move(*content.levels);
  }
  // A list that is present but empty is logged too, with a count of 0.
  if (content.resources) {
    a.resources = std::move(*content.resources);
    log::info("publish", fmt::format("内嵌音频素材 {} 个（{} KB）", a.resources.size(),
                                     artifact::resources_kb(a.resources)));
  }
  return {std::move(a), std::move(*device)};
}

}  // namespace tavik::publish
