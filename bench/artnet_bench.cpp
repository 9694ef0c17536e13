// One frame's light output: packing RGB pixels into universe buffers through
// the tile addresses, then writing one ArtDmx packet per universe.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/artnet.hpp"

namespace {

using namespace tavik;

// Standard wiring: 170 tiles (510 channels) per universe, 3 channels per tile.
addr::RangeList standard_ranges(std::uint32_t tiles) {
  std::string text;
  for (std::uint32_t s = 0, u = 0; s < tiles; s += 170, ++u) {
    if (!text.empty()) text += ';';
    std::uint32_t e = std::min(s + 170, tiles);
    text += std::to_string(s + 1) + "-" + std::to_string(e) + ":" + std::to_string(u);
  }
  return addr::parse_universe_ranges(text, tiles);
}

void pack(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, const addr::RangeList& ranges,
          artnet::UniverseBuffers& out) {
  for (auto& [u, data] : out) std::fill(data.begin(), data.end(), 0);
  const std::uint32_t n = w * h;
  for (std::uint32_t t = 0; t < n; ++t) {
    auto a = addr::tile_address(t, ranges, 1, 3);
    if (!a) continue;
    auto [x, y] = addr::tile_xy(t, w, h, addr::PixelLayout::Snake);
    if (x >= w || y >= h) continue;
    auto& data = out[a->first];
    std::size_t at = a->second - 1u;
    if (data.size() < at + 3) data.resize(at + 3);
    const std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
    data[at] = px[1];  // GRB order on the wire
    data[at + 1] = px[0];
    data[at + 2] = px[2];
  }
}

void BM_FrameOut(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto ranges = standard_ranges(w * h);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31);
  artnet::UniverseBuffers buffers;
  for (auto _ : state) {
    pack(rgb, w, h, ranges, buffers);
    auto packets = artnet::write_art_dmx(buffers);
    benchmark::DoNotOptimize(packets.data());
  }
  state.counters["universes"] = static_cast<double>(buffers.size());
}

void BM_WriteOnly(benchmark::State& state, std::uint32_t tiles) {
  artnet::UniverseBuffers buffers;
  for (std::uint32_t s = 0, u = 0; s < tiles; s += 170, ++u)
    buffers[static_cast<std::uint8_t>(u)] = std::vector<std::uint8_t>(std::min(170u, tiles - s) * 3, 0x5A);
  for (auto _ : state) {
    auto packets = artnet::write_art_dmx(buffers);
    benchmark::DoNotOptimize(packets.data());
  }
}

BENCHMARK_CAPTURE(BM_FrameOut, tiles_49, 7, 7);
BENCHMARK_CAPTURE(BM_FrameOut, tiles_400, 20, 20);
BENCHMARK_CAPTURE(BM_FrameOut, tiles_4096, 64, 64);
BENCHMARK_CAPTURE(BM_FrameOut, tiles_43520, 256, 170);
BENCHMARK_CAPTURE(BM_WriteOnly, tiles_4096, 4096);
BENCHMARK_CAPTURE(BM_WriteOnly, tiles_43520, 43520);

}  // namespace

BENCHMARK_MAIN();
