// Loading a published artifact into the kernel: the venue check, the
// addressing of frames and steps, the levels and the entry level.
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/dmx-proto/step.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/content.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/player/thread.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavik::player {

namespace {

// Formats for the log: 1 and 2 become [1, 2], and with quoted set each item stands in double
// quotes.
template <class T>
std::string bracket_list(const std::vector<T>& items, bool quoted) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    if (quoted) s += '"';
    s += fmt::format("{}", items[i]);
    if (quoted) s += '"';
  }
  s += ']';
  return s;
}

std::uint8_t at_least_one(std::uint8_t v) { return v == 0 ? 1 : v; }

// Every frame of a level or clip must cover the grid exactly; the frame loop
// then never meets a frame it cannot send.
void check_frame_sizes(const artifact::ArtifactLevel& level, std::string_view kind, std::uint32_t w,
                       std::uint32_t h) {
  // A 10×5 grid has 50 cells, so a colour frame must hold 150 bytes and an index frame 50. The
  // product is made in 64 bits, and an empty frame list passes.
  const std::uint64_t cells = std::uint64_t(w) * h;
  auto check = [&](const std::vector<artifact::ByteList>& frames, std::string_view what, std::uint64_t want) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].size() != want)
        throw Error(fmt::format("产物帧与格阵不符：{}「{}」的{}第 {} 帧有 {} 字节，{}×{} 格阵应为 {} 字节", kind,
                                level.name, what, i + 1, frames[i].size(), w, h, want));
    }
  };
  check(level.frames, "", cells * 3);
  check(level.object_index_frames, "对象索引", cells);
  check(level.part_index_frames, "部件索引", cells);
}

}  // namespace

// Checks first and installs last: a package rejected by one of the checks leaves the kernel's
// earlier content and package info in place. The artifact is taken by value because its levels,
// clips and resources are moved out along the way.
PackageInfo load_package(PlayerCore& core, artifact::Artifact art) {
  const PlayerConfig& cfg = core.config_;
  if (is_playing(core)) throw Error("正在播放：先 stop 再换包");
  if (!cfg.device_id.empty() && cfg.device_id != art.device_id)
    throw Error(fmt::format("产物归属设备 {}，宿主提供的设备是 {}（换设备需按现场重新发布）", art.device_id, cfg.device_id));
  const std::uint32_t w = art.width, h = art.height;
  if (w == 0 || h == 0) throw Error("产物格阵尺寸为 0");
  if (cfg.venue_grid) {
    const auto [cols, rows] = *cfg.venue_grid;
    if (cols != w || rows != h)
      throw Error(fmt::format("内容与场地不符：产物是 {}×{}，本机场地是 {}×{}。请按当前场地重新发布。", w, h, cols, rows));
    core_line(fmt::format("场地校验通过：{}×{}", cols, rows));
  }
  // The limit is tested on the 64-bit product before it is narrowed to tiles; in 32 bits,
  // 65536×65536 would come out as 0 and pass.
  if (std::uint64_t(w) * h > artifact::kMaxTiles)
    throw Error(fmt::format("产物格阵太大：{}×{}，最多 {} 格", w, h, artifact::kMaxTiles));
  const auto tiles = static_cast<std::uint32_t>(std::uint64_t(w) * h);
  // Compared only when both sides know their wiring, and a difference is just logged: loading goes
  // on.
  if (!art.binding_hash.empty() && cfg.wiring_fingerprint && *cfg.wiring_fingerprint != art.binding_hash)
    log::warn("core", fmt::format("接线已变更：发布时 {}=本机 {}，灯位顺序可能不一致（不阻止播放）", art.binding_hash,
                                  *cfg.wiring_fingerprint));

  // Layout.
  std::string layout_text = "row-major";
  // The package's layout comes first, then the venue's, then row-major. Blank text counts as
  // absent, but a layout that is given and cannot be parsed is an error, not a reason to try the
  // next one.
  if (!text::trim(art.layout).empty())
    layout_text = art.layout;
  else if (cfg.venue_layout && !text::trim(*cfg.venue_layout).empty())
    layout_text = *cfg.venue_layout;
  const auto layout = addr::parse_layout(layout_text);
  if (!layout) throw Error(fmt::format("未知 layout: {}", layout_text));

  // Addressing.
  VenueAddressing va;
  va.layout_text = layout_text;
  va.layout = *layout;
  va.width = w;
  va.height = h;
  std::string range_text;
  std::optional<std::uint32_t> rx_box_port;
  std::vector<std::string> site_return_addresses;
  // A site assembly replaces the package's addressing as a whole: ranges, targets, tile order and
  // both channel bases. Without one, the package supplies ranges, targets and step base, the
  // colour base is 1 and the tile order keeps its default.
  if (cfg.site_assembly) {
    SiteWiring site = check_site(*cfg.site_assembly, w, h);
    va.channel_base = at_least_one(site.channel_base);
    va.step_channel_base = at_least_one(site.step_channel_base);
    site_return_addresses = std::move(site.return_box_addresses);
    core_line(fmt::format("使用现场装配：{} 段 / {} 个 universe", site.ranges.size(), site.targets.size()));
    // The ranges are logged before they are moved out of site just below.
    for (const auto& r : site.ranges)
      core_line(fmt::format("  段 {}-{}  发色 U{}  踩踏 U{}", r.start, r.end, r.tx_u, r.rx_u));
    va.ranges = std::move(site.ranges);
    va.universe_targets = std::move(site.targets);
    va.tile_order = std::move(site.tile_order);
    // Written back from va.ranges because site.ranges has been moved from by now.
    range_text = artifact::universe_ranges_text(va.ranges);
    va.site_recomputed = true;
    rx_box_port = site.rx_box_port;
  } else {
    va.channel_base = 1;
    va.step_channel_base = at_least_one(art.step_channel_base);
    va.ranges = addr::parse_universe_ranges(art.universe_ranges, tiles);
    for (const auto& t : art.universe_targets) va.universe_targets.emplace_back(t.universe, t.address);
    range_text = art.universe_ranges;
  }
  core_line(fmt::format("烘焙 universe：{}", range_text));
  // The baker gets the ranges as text while step input uses va.ranges, so both must describe the
  // same ranges. Each branch above derives one from the other or both from the same source.
  va.bake.universe_ranges = range_text;
  va.bake.tile_map = va.tile_order;
  va.bake.layout = va.layout;
  va.bake.channel_base = va.channel_base;
  va.bake.channels_per_tile = 3;

  // Step packets come from the venue's boxes: every box of the site
  // assembly, else the device's boxes, else the hosts the frames go to. With
  // none of them known, only this machine is heard (the receiver says so).
  va.step_sources = step::return_box_sources(site_return_addresses, cfg.device_return_addresses);
  if (va.step_sources.empty()) {
    std::vector<std::string> target_addresses;
    for (const auto& [u, address] : va.universe_targets) target_addresses.push_back(address);
    va.step_sources = step::return_box_sources(target_addresses, {});
  }

  // Listen port.
  va.listen_port = static_cast<std::uint16_t>(cfg.listen_port);
  // A port set on the return boxes wins over the configured one. The configured port is not lost:
  // start_step_input passes it on as the backup when the two differ.
  if (rx_box_port) {
    const auto box_port = static_cast<std::uint16_t>(*rx_box_port);
    if (box_port != static_cast<std::uint16_t>(cfg.listen_port))
      log::warn("core", fmt::format("回传端口不一致：回传盒配 {}，现场网络配 {} → 已按**回传盒**监听 {}", box_port,
                                    cfg.listen_port, box_port));
    va.listen_port = box_port;
  }

  // Levels.
  std::vector<artifact::ArtifactLevel> levels = std::move(art.levels);
  // A package without levels gets one made from its top-level frames, or an empty one if it has
  // none. From here on levels has at least one entry, which the indexing by entry and the frame
  // loop rely on.
  if (levels.empty()) {
    artifact::ArtifactLevel only;
    only.id = "main";
    if (!art.frames.empty()) {
      only.name = "主关卡";
      only.level_type = "NORMAL";
      only.frames = std::move(art.frames);
      only.object_index_frames = std::move(art.object_index_frames);
      only.objects = std::move(art.objects);
    } else {
      only.name = "静态";
    }
    levels.push_back(std::move(only));
  }

  // Whatever a frame carries must fit the grid and the universes, checked once
  // here rather than failing frame after frame.
  for (const auto& l : levels) check_frame_sizes(l, "关卡", w, h);
  for (const auto& c : art.clips) check_frame_sizes(c, "转场片段", w, h);
  try {
    // A trial run with an all-black frame: the packets are thrown away, but addressing that the
    // baker or the packet writer refuses fails the load here instead of the first frame of play.
    const std::vector<std::uint8_t> black(std::size_t(tiles) * 3, 0);
    artnet::write_art_dmx(baker::bake_universes(w, h, black, va.bake));
    // Built once and kept in the addressing, since bake_and_send uses this plan for each frame it
    // sends.
    va.plan = baker::BakePlan(w, h, va.bake);
  } catch (const std::exception& e) {
    throw Error(fmt::format("产物的灯位编址放不进 DMX：{}", error_text(e)));
  }

  if (levels.size() >= 2) {
    std::string names;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i) names += " → ";
      names += levels[i].name;
    }
    core_line(fmt::format("关卡 {} 个：{}", levels.size(), names));
  }

  PackageInfo info;
  info.version = art.version;
  info.layout = layout_text;
  // The summary is taken while levels, va and the resources are still intact; they are moved into
  // the content further down.
  for (const auto& l : levels) {
    info.levels.push_back(LevelInfo{l.id, l.name, l.level_type, l.game_mode, l.frames.size(),
                                    l.object_index_frames.size(), l.objects.size(), l.sounds.size()});
    if (!l.frames.empty()) info.has_frames = true;
    if (!l.object_index_frames.empty()) info.has_object_index = true;
  }
  for (const auto& r : va.ranges) {
    info.light_universes.push_back(r.tx_u);
    info.step_universes.push_back(r.rx_u);
  }
  for (auto* list : {&info.light_universes, &info.step_universes}) {
    // Several ranges may share a universe. Sorting comes first because std::unique drops only
    // neighbouring duplicates: 3, 1, 3 becomes 1, 3.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (const auto& [u, address] : va.universe_targets) info.targets.push_back(fmt::format("U{}→{}", u, address));
  info.binding_hash = art.binding_hash;
  info.required_topology = art.required_topology;
  info.resource_count = art.resources.size();
  info.level_count = levels.size();
  info.width = w;
  info.height = h;
  info.tile_count = tiles;
  info.site_recomputed = va.site_recomputed;
  info.channel_base = va.channel_base;
  info.step_channel_base = va.step_channel_base;

  std::vector<unsigned> light(info.light_universes.begin(), info.light_universes.end());
  std::vector<unsigned> step(info.step_universes.begin(), info.step_universes.end());
  core_line(fmt::format("装包完成：{}×{} / {} 关 / 发色 U{} / 踩踏 U{} / 目标 {}", w, h, levels.size(),
                        bracket_list(light, false), bracket_list(step, false), bracket_list(info.targets, true)));
  core_line(fmt::format("音频：{} 个素材随包载入（播到才解码）{}", art.resources.size(),
                        cfg.audio_on ? "" : "（本次静音）"));
  for (const auto& l : levels) {
    const auto with_sound = std::count_if(l.objects.begin(), l.objects.end(),
                                          [](const artifact::ArtifactObject& o) { return o.sound_resource_id.has_value(); });
    core_line(fmt::format("对象表「{}」：{} 个对象，其中 {} 个带提示音", l.name, l.objects.size(), with_sound));
  }

  // From here on the kernel changes.
  auto& s = *core.status_;
  s.grid_width.store(w, std::memory_order_relaxed);
  s.grid_height.store(h, std::memory_order_relaxed);
  s.level_count.store(levels.size(), std::memory_order_relaxed);

  std::size_t entry = 0;
  // A missing or blank entry level starts at the first level without a word, an unknown one starts
  // there with a warning, and only a later level is announced. An entry of index 1 among 4 levels
  // is logged as level 2 of 4.
  if (art.entry_level) {
    const auto found = find_level(levels, *art.entry_level);
    if (found && *found > 0) {
      entry = *found;
      core_line(fmt::format("入口关：{}（第 {} / {} 关，前面的关本次不播）", levels[entry].name, entry + 1,
                            levels.size()));
    } else if (!found && !text::trim(*art.entry_level).empty()) {
      log::warn("core", fmt::format("入口关「{}」在产物里找不到，从第一关开始", *art.entry_level));
    }
  }
  // Reads the name from levels, so it has to come before levels is moved into the content.
  set_current_level(s, entry, levels[entry].name);
  s.set_state(PlayerState::Ready);
  s.set_stage(PlayerStage::Idle);

  // The content is filled completely before the kernel points to it. start() shares this pointer
  // with the frame thread, so replacing it here does not take the levels away from a context that
  // still holds the old one.
  auto content = std::make_shared<PlayerContent>();
  content->levels = std::move(levels);
  content->clips = std::move(art.clips);
  content->resources = std::move(art.resources);
  content->addressing = std::move(va);
  content->entry_level = entry;
  core.content_ = std::move(content);
  core.package_info_ = info;
  return info;
}

}  // namespace tavik::player
