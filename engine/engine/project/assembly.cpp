/*
 * Reads the wiring of a venue from its JSON document, then checks it against a grid and numbers
 * it. Reading is lenient: wrong kinds of value fall back to defaults, while the check throws at
 * the first problem. The check flattens boxes and ports into segments in box and port order, which
 * settles the universe numbers, and then sorts them by first tile to prove that they tile the
 * grid. Only after that proof are tile order, ranges and targets filled in. The two halves meet
 * only in SiteAssembly, so one built by hand can be checked too.
 */
#include "engine/engine/project/assembly.hpp"

#include "common/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace tavik::assembly {

using nlohmann::json;

namespace {

// Cap for tile totals added up in 64 bits, so that they still fit 32-bit tile numbers.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Both the default and the upper limit for the tiles of one universe.
constexpr std::uint32_t kMaxUniverseTiles = 170;

// A JSON integer from 0 upwards, kept in its low 32 bits; anything else is
// treated as missing.
std::optional<std::uint32_t> whole_value(const json& v) {
  // Tested first because is_number_integer also holds for unsigned values, and a very large one
  // read as int64 would come out negative.
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(i);
  }
  // Negative numbers, fractions such as 2.5 and text such as "3" end here, so callers apply their
  // default.
  return std::nullopt;
}

// A missing key, a wrong kind of value and an `obj` that is no object all look alike to the
// caller.
std::optional<std::uint32_t> whole(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return whole_value(*it);
}

std::optional<std::string> text(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first of two keys that is present decides; a value of the wrong kind
// there gives nothing, and the second key is not consulted.
const json* first_present(const json& obj, const char* a, const char* b) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(a);
  if (it != obj.end()) return &*it;
  it = obj.find(b);
  if (it != obj.end()) return &*it;
  return nullptr;
}

// Null lets callers skip a missing or malformed list. An empty array is still returned, so a
// caller that minds emptiness must test for it.
const json* array_member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Cannot refuse a box: an entry that is no object, such as a bare 7, still becomes a box made of
// defaults.
AssemblyBox read_box(const json& b) {
  AssemblyBox box;
  box.index = whole(b, "index").value_or(1);
  box.name = text(b, "name").value_or("");
  box.port_count = whole(b, "portCount").value_or(4);
  box.ip = "127.0.0.1";
  if (const json* ip = first_present(b, "boxIp", "ip"); ip && ip->is_string()) box.ip = ip->get<std::string>();
  box.port = 6000;
  // A port of 0 is kept as read; check_assembly turns it into 6000 when it writes the address.
  if (const json* p = first_present(b, "boxPort", "port")) box.port = whole_value(*p).value_or(6000);
  box.role = text(b, "role").value_or("tx");
  // Left empty when absent, which differs from 0: an empty base continues the numbering of the box
  // before.
  box.universe_base = whole(b, "universeBase");
  box.max_tiles_per_port = whole(b, "maxTilesPerPort").value_or(kMaxUniverseTiles);
  return box;
}

// The box number comes from the port's own `boxIndex`, even for a port nested in a box. Without
// that key it belongs to box 1.
AssemblyPort read_port(const json& p) {
  AssemblyPort port;
  port.box_index = whole(p, "boxIndex").value_or(1);
  port.port = whole(p, "port").value_or(1);
  port.tile_start = whole(p, "tileStart").value_or(0);
  port.tile_count = whole(p, "tileCount").value_or(0);
  port.direction = text(p, "direction").value_or("forward");
  port.universe = whole(p, "universe");
  return port;
}

// Keeps (box_index, port) unique in the list, so the order in which parse_assembly calls this
// decides which duplicate survives.
void add_port(std::vector<AssemblyPort>& ports, AssemblyPort p) {
  for (const auto& q : ports)
    if (q.box_index == p.box_index && q.port == p.port) return;  // the first one read wins
  ports.push_back(std::move(p));
}

std::uint8_t channel_base(const json& site, const char* key) {
  auto v = whole(site, key).value_or(1);
  // Clamped before the narrowing cast: 0 becomes 1 and 999 becomes 255, whereas a bare cast would
  // wrap 256 to 0.
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(v, 1, 255));
}

// One light-box port with tiles, with what numbering needs of its box.
struct Segment {
  std::string ip;
  std::uint32_t port = 0;
  std::string direction;
  std::uint32_t tile_start = 0;
  std::uint32_t tile_count = 0;
  // Already limited to 1 to 170, so stepping by it moves forward.
  std::uint32_t universe_size = kMaxUniverseTiles;
  // Kept in 64 bits so that a huge configured universe plus its chunks cannot wrap round to a
  // small, acceptable number.
  std::uint64_t first_universe = 0;
};

// Position along the wiring of offset m in a segment, or the offset itself
// where the direction does not reorder.
std::uint64_t wired_position(const Segment& seg, std::uint64_t m, std::uint64_t w, std::uint64_t h) {
  const std::uint64_t n = seg.tile_count;
  const std::string& d = seg.direction;
  if (d == "reverse") return n - 1 - m;
  const bool rows = d == "snake" || d == "snake-r" || d == "col-snake-r";
  // An unknown direction, or a run that is not made of whole rows, keeps its order. `w` must not
  // be 0 here, which the grid check ensures.
  if (!rows || n % w != 0) return m;
  const std::uint64_t r = m / w, c = m % w;
  // Odd rows run backwards: with w = 3, offset 3 has r = 1 and c = 0 and gives 3 + 2 = 5.
  if (d == "snake") return r % 2 == 0 ? r * w + c : r * w + (w - 1 - c);
  if (d == "snake-r") return r % 2 == 0 ? r * w + (w - 1 - c) : r * w + c;
  // Columns are counted from the right and use the height of the whole grid, not of the run. On
  // 3×2, offset 0 has a = 2 and gives 2 * 2 + 0 = 4; offset 1 has a = 1 and gives 2 + 1 = 3. On a
  // shorter run the result can pass its end, which the caller must check.
  const std::uint64_t a = w - 1 - c;  // col-snake-r
  return a % 2 == 0 ? a * h + r : a * h + (h - 1 - r);
}

}  // namespace

// Collects the boxes and ports of all entries into two flat lists; ports find their box later by
// number, not by where they were nested.
std::optional<SiteAssembly> parse_assembly(const json& site) {
  const json* entries = array_member(site, "assembly");
  if (!entries || entries->empty()) return std::nullopt;
  SiteAssembly out;
  for (const json& entry : *entries) {
    const json* boxes = array_member(entry, "boxes");
    if (boxes)
      for (const json& b : *boxes) out.boxes.push_back(read_box(b));
    // The entry's own ports are read before those nested in its boxes, so they win when both give
    // the same box and port number.
    if (const json* ports = array_member(entry, "ports"))
      for (const json& p : *ports) add_port(out.ports, read_port(p));
    if (boxes)
      for (const json& b : *boxes)
        if (const json* ports = array_member(b, "ports"))
          for (const json& p : *ports) add_port(out.ports, read_port(p));
  }
  if (out.boxes.empty()) return std::nullopt;
  out.channel_base = channel_base(site, "channelBase");
  out.step_channel_base = channel_base(site, "stepChannelBase");
  // Capped at 255 before narrowing, so 300 gives 255. It stays empty when absent, because 0 is a
  // valid base.
  if (auto v = whole(site, "stepUniverseBase")) out.step_universe_base = static_cast<std::uint8_t>(std::min<std::uint32_t>(*v, 255));
  return out;
}

WiringLayout check_assembly(const SiteAssembly& assembly, std::uint32_t width, std::uint32_t height) {
  // Multiplied in 64 bits: 70000×70000 is 4900000000, which does not fit in 32.
  const std::uint64_t grid = std::min<std::uint64_t>(std::uint64_t{width} * height, kU32Max);
  if (grid == 0) throw Error("格阵尺寸为 0");
  if (width > kMaxGridSide || height > kMaxGridSide)
    throw Error(fmt::format("格阵 {}×{} 太大：每边最多 {} 格", width, height, kMaxGridSide));
  if (assembly.boxes.empty()) throw Error("现场装配为空：没有配置任何盒子");
  if (std::none_of(assembly.ports.begin(), assembly.ports.end(), [](const AssemblyPort& p) { return p.tile_count != 0; }))
    throw Error("现场装配里的接线格数都是 0");

  // Segments: light boxes by index, their ports by port number.
  std::vector<const AssemblyBox*> boxes;
  for (const auto& b : assembly.boxes) boxes.push_back(&b);
  // Sorts pointers, leaving the caller's assembly untouched. Boxes sharing an index keep their
  // document order; if two light ones do and have tiles, both take the same ports and the coverage
  // check refuses the repeated run.
  std::stable_sort(boxes.begin(), boxes.end(), [](auto* a, auto* b) { return a->index < b->index; });
  std::vector<Segment> segments;
  // Next universe to hand out, carried from port to port and box to box until a configured number
  // resets it.
  std::uint64_t running = 0;
  for (const AssemblyBox* box : boxes) {
    // Return boxes carry no light tiles and use up no light universe; their bases are picked up
    // further down.
    if (box->role == "rx") continue;
    const std::uint32_t size = (box->max_tiles_per_port >= 1 && box->max_tiles_per_port <= kMaxUniverseTiles)
                                   ? box->max_tiles_per_port
                                   : kMaxUniverseTiles;
    if (box->universe_base) running = *box->universe_base;
    std::vector<const AssemblyPort*> ports;
    for (const auto& p : assembly.ports)
      if (p.box_index == box->index) ports.push_back(&p);
    std::stable_sort(ports.begin(), ports.end(), [](auto* a, auto* b) { return a->port < b->port; });
    for (const AssemblyPort* p : ports) {
      // Skipped before its `universe` is looked at, so a port without tiles cannot shift the
      // numbering.
      if (p->tile_count == 0) continue;
      if (p->universe) running = *p->universe;
      segments.push_back(Segment{box->ip, box->port, p->direction, p->tile_start, p->tile_count, size, running});
      // Rounds up to whole universes: 10 tiles at 4 per universe take (10 + 3) / 4 = 3.
      running += (p->tile_count + size - 1) / size;
    }
  }
  // Reached when the ports that have tiles belong only to return boxes or to box numbers that do
  // not exist.
  if (segments.empty()) throw Error("现场装配里没有可用的接线");

  // Coverage: the segments must follow each other from tile 0 to the end.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.tile_start < b.tile_start; });
  std::uint64_t covered = 0;
  for (const Segment& s : segments) {
    // One comparison finds both gaps and overlaps: a start above `covered` leaves a gap, one below
    // it overlaps.
    if (s.tile_start != covered)
      throw Error(fmt::format("接线未连续覆盖：第 {} 格应为起点 {}（前面存在遗漏或重叠）", s.tile_start, covered));
    covered = std::min<std::uint64_t>(covered + s.tile_count, kU32Max);
    // Checked at each step, so a run past the end is reported as such and not as a gap at the next
    // segment.
    if (covered > grid) throw Error(fmt::format("接线超出格阵范围：已排到第 {} 格，格阵只有 {} 格", covered, grid));
  }
  if (covered < grid) throw Error(fmt::format("接线未覆盖全部格子：已覆盖 {} / {}", covered, grid));

  // Numbering. Segments now tile the grid exactly, so every index below is
  // inside it.
  WiringLayout out;
  out.tile_order.resize(grid);
  for (std::uint32_t t = 0; t < grid; ++t) out.tile_order[t] = t;
  // One slot for each return box in document order, not by index. A box without a base keeps an
  // empty slot, so later boxes stay matched to their chunk.
  std::vector<std::optional<std::uint32_t>> return_bases;
  for (const auto& b : assembly.boxes)
    if (b.role == "rx") return_bases.push_back(b.universe_base);
  // Counts universe chunks over all segments in tile order; it selects the return box and is the
  // offset added to a step base.
  std::uint64_t k = 0;
  std::set<std::uint64_t> used;

  for (const Segment& seg : segments) {
    for (std::uint64_t m = 0; m < seg.tile_count; ++m) {
      const std::uint64_t y = wired_position(seg, m, width, height);
      // A direction may only reorder tiles within its own run; anything else
      // would light one tile twice and leave another dark.
      if (y >= seg.tile_count)
        throw Error(fmt::format(
            "接线方向 {} 排不进第 {}～{} 格这一段：按 {}×{} 格阵换算会排到段外（col-snake-r 需要整块格阵）",
            seg.direction, seg.tile_start, seg.tile_start + seg.tile_count - 1, width, height));
      // Both sides are shifted by the run's start: in a run from tile 4 on a grid 4 wide, snake
      // offset 4 gives 7, so tile 8 gets position 11.
      out.tile_order[seg.tile_start + m] = static_cast<std::uint32_t>(seg.tile_start + y);
    }
    const std::uint32_t port = seg.port == 0 ? 6000 : seg.port;
    const std::string address = fmt::format("{}:{}", seg.ip, port);
    std::uint64_t u = seg.first_universe;
    // Cuts the run into chunks of one universe each: tiles 0 to 9 at 4 per universe give 0–3, 4–7
    // and 8–9.
    for (std::uint64_t s = seg.tile_start, end = std::uint64_t{seg.tile_start} + seg.tile_count; s < end;
         s += seg.universe_size, ++u) {
      const std::uint64_t n = std::min<std::uint64_t>(seg.universe_size, end - s);
      // Must precede the casts to 8 bits below, which would turn 256 into 0.
      if (u > 255) throw Error("universe 超出 255 上限，请减少分区或调整起始 universe");
      if (!used.insert(u).second)
        throw Error(fmt::format("universe {} 被多个盒子/多路重复使用：多盒必须错开 universe（可留空自动接续）", u));
      // Without any base the step universe equals the light universe.
      std::uint64_t step = u;
      std::optional<std::uint64_t> base;
      // The k-th return box's own base goes before the site-wide one.
      if (k < return_bases.size() && return_bases[k]) base = *return_bases[k];
      else if (assembly.step_universe_base) base = *assembly.step_universe_base;
      if (base) {
        // The base is offset by the chunk count, not by the light universe: chunk 1 with base 20
        // gives 21.
        step = k + *base;
        if (step > 255) throw Error("踩踏 universe 超出 255，请调小踩踏域起点");
      }
      // The last tile is inclusive, hence the - 1; the step universe goes before the light one.
      out.ranges.push_back(addr::UniverseRange{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s + n - 1),
                                               static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(u)});
      ++k;
      const auto u8 = static_cast<std::uint8_t>(u);
      if (std::none_of(out.targets.begin(), out.targets.end(), [&](const UniverseTarget& t) { return t.universe == u8; }))
        out.targets.push_back(UniverseTarget{u8, address});
    }
  }
  return out;
}

}  // namespace tavik::assembly
