/*
 * Turns RGB frames into channel bytes for each light universe, and such bytes back into a picture.
 * Building a BakePlan parses the range text, sizes the buffers and resolves grid positions to a
 * pixel offset, a buffer index and a channel offset. Its bake then only clears buffers and copies
 * three bytes per slot. The one-shot functions build a temporary plan, and highlight_tiles paints
 * a frame and takes the same path. Decoding works out the addresses itself, without a plan.
 */
#include "engine/engine/bake/baker.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavik::baker {

namespace {

constexpr std::size_t kMaxChannels = 512;

// Must run before the sizing and the slots: size_buffers adds `channel_base - 1`, which base 0
// would make one too small, and bake writes three bytes for a tile.
void check_settings(const BakeSettings& s) {
  if (s.channel_base < 1) throw Error("bake: 起始通道必须从 1 开始");
  if (s.channels_per_tile < 3) throw Error(fmt::format("bake: 每块地砖至少 3 个通道（现为 {}）", s.channels_per_tile));
}

// The buffers every light universe of the ranges needs, zero-filled. A range
// that ends before it starts holds no tile and sizes nothing.
UniverseBuffers size_buffers(const std::vector<addr::UniverseRange>& ranges, const BakeSettings& s) {
  std::map<std::uint8_t, std::size_t> need;
  for (const auto& r : ranges) {
    if (r.end < r.start) continue;
    // Counts from channel 1 up to the end of the last tile: 6 tiles of 4 channels at base 7 need 6
    // * 4 + 7 - 1 = 30. The 64-bit sum keeps a huge range from wrapping to a small number that
    // would pass the limit.
    std::uint64_t n = (std::uint64_t{r.end} - r.start + 1) * s.channels_per_tile + s.channel_base - 1;
    if (n > kMaxChannels) {
      // Starts and ends are zero-based here; adding 1 shows them as the range text writes them.
      throw Error(fmt::format("bake: 段 {}-{} 需要 {} 个通道，超出一个 universe 的 {} 通道", std::uint64_t{r.start} + 1,
                              std::uint64_t{r.end} + 1, n, kMaxChannels));
    }
    // Ranges that share a universe overlap from the same base channel, so the largest need counts,
    // not the sum: needs of 30 and 60 give 60 bytes.
    auto& cur = need[r.tx_u];
    cur = std::max<std::size_t>(cur, static_cast<std::size_t>(n));
  }
  UniverseBuffers out;
  for (auto [u, n] : need) out.emplace(u, std::vector<std::uint8_t>(n, 0));
  return out;
}

void check_frame(std::uint32_t width, std::uint32_t height, std::size_t frame_len) {
  // Divides the length because three times a 64-bit pixel count could overflow. A partial pixel
  // does not count: 11 bytes hold 3 pixels, too few for a 2×2 grid. Longer frames pass.
  if (frame_len / 3 < std::uint64_t{width} * height) {
    throw Error(fmt::format("bake: 帧只有 {} 字节，{}×{} 格阵需要 {} 字节", frame_len, width, height,
                            std::uint64_t{width} * height * 3));
  }
}

UniverseBuffers bake(std::uint32_t width, std::uint32_t height, const std::uint8_t* frame, std::size_t frame_len,
                     const BakeSettings& s) {
  check_settings(s);
  check_frame(width, height, frame_len);
  UniverseBuffers out;
  BakePlan(width, height, s).bake(frame, frame_len, out);
  return out;
}

}  // namespace

BakePlan::BakePlan(std::uint32_t width, std::uint32_t height, const BakeSettings& s) : width_(width), height_(height) {
  check_settings(s);
  const std::uint32_t n = width * height;  // 32-bit, as the addressing counts tiles
  auto ranges = addr::parse_universe_ranges(s.universe_ranges, n);
  const UniverseBuffers sized = size_buffers(ranges, s);
  // Finds a universe's place in universes_. `sized` is walked in ascending order, which gives
  // universes_ the order that the binary search in bake relies on.
  std::map<std::uint8_t, std::uint16_t> index;
  for (const auto& [u, buf] : sized) {
    index.emplace(u, static_cast<std::uint16_t>(universes_.size()));
    universes_.emplace_back(u, buf.size());
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    auto [x, y] = addr::tile_xy(i, width, height, s.layout);
    if (x >= width || y >= height) continue;
    // Positions past the end of the map keep their own number, so the map {1} sends both position
    // 0 and position 1 to tile 1.
    std::uint32_t t = i < s.tile_map.size() ? s.tile_map[i] : i;
    auto a = addr::tile_address(t, ranges, s.channel_base, s.channels_per_tile);
    // A tile outside the ranges gets no slot, so its pixel is left out of the output.
    if (!a) continue;
    auto [u, c] = *a;
    auto it = index.find(u);
    if (it == index.end()) throw Error("bake: universe 缓冲未初始化（ranges.tx_u 与发色域必须一致）");
    // c counts from 1, so green, red and blue take bytes c - 1, c and c + 1. Bake writes without
    // bounds checks and depends on this test.
    if (c < 1 || std::size_t{c} + 1 >= universes_[it->second].second) continue;  // cannot happen within the limits
    slots_.push_back(Slot{(std::size_t{y} * width + x) * 3, it->second,
                          static_cast<std::uint16_t>(c - 1)});
  }
}

void BakePlan::bake(const std::uint8_t* frame, std::size_t frame_len, UniverseBuffers& out) const {
  // Checked before `out` is touched, so a short frame leaves the caller's buffers as they were.
  check_frame(width_, height_, frame_len);
  // The buffers in plan order; any other universe in `out` goes.
  std::vector<std::uint8_t*> data(universes_.size());
  for (auto it = out.begin(); it != out.end();) {
    // The comparison looks at the universe number only; the size 0 in the searched pair plays no
    // part.
    const bool kept = std::binary_search(universes_.begin(), universes_.end(), std::pair(it->first, std::size_t{0}),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
    it = kept ? std::next(it) : out.erase(it);
  }
  for (std::size_t k = 0; k < universes_.size(); ++k) {
    auto& buf = out[universes_[k].first];
    // Clears bytes of the previous frame, including channels no slot writes. The pointer is taken
    // afterwards because assign may reallocate.
    buf.assign(universes_[k].second, 0);
    data[k] = buf.data();
  }
  // Where two slots share channels, the later position overwrites the earlier one, so the slot
  // order matters.
  for (const Slot& s : slots_) {
    const std::uint8_t* px = frame + s.pixel;
    std::uint8_t* d = data[s.buffer] + s.channel;
    // The frame holds red, green, blue and the buffer green, red, blue: pixel 10, 20, 30 is
    // written as 20, 10, 30.
    d[0] = px[1];
    d[1] = px[0];
    d[2] = px[2];
  }
}

UniverseBuffers BakePlan::bake(const std::vector<std::uint8_t>& frame_rgb) const {
  UniverseBuffers out;
  bake(frame_rgb.data(), frame_rgb.size(), out);
  return out;
}

UniverseBuffers bake_universes(std::uint32_t width, std::uint32_t height, std::string_view frame_rgb,
                               const BakeSettings& settings) {
  return bake(width, height, reinterpret_cast<const std::uint8_t*>(frame_rgb.data()), frame_rgb.size(), settings);
}

UniverseBuffers bake_universes(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& frame_rgb,
                               const BakeSettings& settings) {
  return bake(width, height, frame_rgb.data(), frame_rgb.size(), settings);
}

UniverseBuffers highlight_tiles(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& tiles,
                                const BakeSettings& settings) {
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 3, 0);
  // With an empty grid no position lies on it (and the cell of a position
  // cannot be worked out without dividing by zero).
  if (width > 0 && height > 0) {
    // The list names layout positions, so the bake still renumbers them through the tile map.
    for (std::uint32_t v : tiles) {
      auto [x, y] = addr::tile_xy(v, width, height, settings.layout);
      if (x < width && y < height) {
        std::size_t p = (std::size_t{y} * width + x) * 3;
        frame[p] = frame[p + 1] = frame[p + 2] = 255;
      }
    }
  }
  return bake_universes(width, height, frame, settings);
}

Picture unbake_universes(const UniverseBuffers& buffers, std::uint32_t width, std::uint32_t height,
                         const BakeSettings& settings) {
  const std::uint32_t n = width * height;
  auto ranges = addr::parse_universe_ranges(settings.universe_ranges, n);
  Picture pic(height, std::vector<Rgb>(width, Rgb{0, 0, 0}));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto [x, y] = addr::tile_xy(i, width, height, settings.layout);
    if (x >= width || y >= height) continue;
    auto a = addr::tile_address(i, ranges, settings.channel_base, settings.channels_per_tile);
    if (!a) continue;
    auto [u, c] = *a;
    auto it = buffers.find(u);
    if (it == buffers.end()) continue;
    const auto& buf = it->second;
    // A caller's buffer may be shorter than the ranges call for: with 4 bytes, a tile at channel 4
    // would need bytes 3 to 5 and stays black.
    if (c < 1 || std::size_t{c} + 1 >= buf.size()) continue;
    pic[y][x] = Rgb{buf[c], buf[c - 1], buf[c + 1]};
  }
  return pic;
}

}  // namespace tavik::baker
