// One frame's light output: packing RGB pixels into universe buffers through
// the tile addresses, then writing one ArtDmx packet per universe. Beside it,
// the floor: writing the same packets alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine/bake/baker.hpp"
#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/artnet.hpp"

namespace {

using namespace tavik;

// Standard wiring: 170 tiles (510 channels) per universe, 3 channels per tile.
std::string standard_ranges(std::uint32_t tiles) {
  std::string text;
  for (std::uint32_t s = 0, u = 0; s < tiles; s += 170, ++u) {
    if (!text.empty()) text += ';';
    std::uint32_t e = std::min(s + 170, tiles);
    text += std::to_string(s + 1) + "-" + std::to_string(e) + ":" + std::to_string(u);
  }
  return text;
}

baker::BakeSettings settings(std::uint32_t tiles) {
  baker::BakeSettings s;
  s.universe_ranges = standard_ranges(tiles);
  s.layout = addr::PixelLayout::Snake;
  return s;
}

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31);
  return rgb;
}

// What the player sends each frame: the frame baked through the addressing
// its load worked out, then one ArtDmx packet per universe.
void BM_FrameOut(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const baker::BakePlan plan(w, h, settings(w * h));
  const auto rgb = picture(w, h);
  std::size_t universes = 0;
  for (auto _ : state) {
    auto packets = artnet::write_art_dmx(plan.bake(rgb));
    universes = packets.size();
    benchmark::DoNotOptimize(packets.data());
  }
  state.counters["universes"] = static_cast<double>(universes);
}

// The same with the addressing read from its text for every frame
// (bake_universes alone).
void BM_FrameOutUnplanned(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto s = settings(w * h);
  const auto rgb = picture(w, h);
  for (auto _ : state) {
    auto packets = artnet::write_art_dmx(baker::bake_universes(w, h, rgb, s));
    benchmark::DoNotOptimize(packets.data());
  }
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
BENCHMARK_CAPTURE(BM_FrameOutUnplanned, tiles_4096, 64, 64);
BENCHMARK_CAPTURE(BM_FrameOutUnplanned, tiles_43520, 256, 170);
BENCHMARK_CAPTURE(BM_WriteOnly, tiles_4096, 4096);
BENCHMARK_CAPTURE(BM_WriteOnly, tiles_43520, 43520);

}  // namespace

BENCHMARK_MAIN();
