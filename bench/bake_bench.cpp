// Baking generated levels, sweeping the grid (7×7, 20×20, 64×64), the length
// (60, 1800, 9000 frames) and the objects per keyframe (10, 200, 2000; every
// tenth a rotating 2×2 composite asset). Beside each bake, the memory floor:
// allocating the same output arrays zeroed and copying one frame into each
// colour array.
//
// Counters: ns per frame·tile, output MiB, and the peak of heap bytes live
// during one bake (counted by this program's operator new) as a multiple of
// the output size.
//
// The default run leaves out the largest cases (9000 frames with more than 10
// objects, and 2000 objects at 64×64); TAVIK_BAKE_BENCH_FULL=1 runs them all.
#include "engine/engine/bake/bake_db.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/heap_count.hpp"

namespace {

using tavik::bake_db::BakeContext;
using tavik::bake_db::BakedLevel;
namespace compile = tavik::compile;

// The heap keeps the pages it frees: otherwise whether one bake's output is
// handed back to the system and faulted in again by the next depends on the
// order of its frees, and the page faults swamp what is measured. Holds for
// the bakes and the floor alike.
const bool kKeepFreedPages = [] { return mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1; }();

BakeContext context() {
  BakeContext c;
  c.element_caps = {{"e", "ELIMINATE"}, {"t", "TRAP"}, {"s", "SAFE"}};
  compile::Asset a;
  a.id = "A";
  a.w = 2;
  a.h = 2;
  for (int k = 0; k < 4; ++k) {
    compile::SymbolPart p;
    p.element_id = k % 2 ? "t" : "e";
    p.dx = double(k % 2);
    p.dy = double(k / 2);
    a.parts.push_back(std::move(p));
  }
  c.assets["A"] = a;
  return c;
}

// One layer; a keyframe every 30 frames with every object at a new place,
// linear easing between them.
compile::FlashState level(int side, std::uint32_t frames, int objects) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, side - 1);
  compile::FlashState s;
  s.total_frames = frames;
  s.layers.push_back(compile::FlashLayer{"L", "layer", true, std::nullopt});
  compile::LayerTrack t;
  t.layer_id = "L";
  for (std::uint32_t f = 0; f < frames; f += 30) {
    compile::Keyframe k;
    k.frame = f;
    k.easing = "linear";
    for (int i = 0; i < objects; ++i) {
      compile::SceneObject o;
      o.id = "o" + std::to_string(i);
      o.x = pos(rng);
      o.y = pos(rng);
      if (i % 10 == 9) {
        o.ref = compile::ObjRef{"asset", "A"};
        o.rotation = (f / 30) % 2 ? 90.0 : 0.0;
      } else {
        o.ref = compile::ObjRef{"element", i % 3 == 0 ? "e" : i % 3 == 1 ? "t" : "s"};
      }
      k.objects.push_back(std::move(o));
    }
    t.keyframes.push_back(std::move(k));
  }
  s.tracks.push_back(std::move(t));
  return s;
}

void counters(benchmark::State& state, int side, std::uint32_t frames, double peak_mb) {
  const double tiles = double(side) * side;
  const double out_bytes = double(frames) * tiles * 5;
  state.counters["ns_per_frame_tile"] =
      benchmark::Counter(double(frames) * tiles * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
  state.counters["out_MiB"] = out_bytes / (1024.0 * 1024.0);
  state.counters["peak_over_out"] = peak_mb * 1024.0 * 1024.0 / out_bytes;
}

void BM_Bake(benchmark::State& state) {
  const int side = int(state.range(0));
  const auto frames = std::uint32_t(state.range(1));
  const int objects = int(state.range(2));
  const auto model = level(side, frames, objects);
  const BakeContext ctx = context();
  double peak = 0;
  benchmark::DoNotOptimize(kKeepFreedPages);
  for (auto _ : state) {
    const std::size_t before = heap_count::mark();
    BakedLevel b = tavik::bake_db::bake_level(model, ctx, "lv", "bench", side, side);
    peak = std::max(peak, heap_count::peak_mb_since(before));
    benchmark::DoNotOptimize(b.frames.data());
  }
  counters(state, side, frames, peak);
}

void BM_MemoryFloor(benchmark::State& state) {
  const int side = int(state.range(0));
  const auto frames = std::uint32_t(state.range(1));
  const std::size_t cells = std::size_t(side) * side;
  const std::vector<std::uint8_t> source(cells * 3, 77);
  double peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap_count::mark();
    std::vector<std::vector<std::uint8_t>> rgb, obj, part;
    rgb.reserve(frames);
    obj.reserve(frames);
    part.reserve(frames);
    for (std::uint32_t f = 0; f < frames; ++f) {
      rgb.emplace_back(cells * 3, 0);
      std::memcpy(rgb.back().data(), source.data(), source.size());
      obj.emplace_back(cells, 0);
      part.emplace_back(cells, 0);
    }
    peak = std::max(peak, heap_count::peak_mb_since(before));
    benchmark::DoNotOptimize(rgb.data());
  }
  counters(state, side, frames, peak);
}

bool full_run() {
  const char* v = std::getenv("TAVIK_BAKE_BENCH_FULL");
  return v && std::string(v) == "1";
}

void bake_args(benchmark::internal::Benchmark* b) {
  for (int side : {7, 20, 64})
    for (int frames : {60, 1800, 9000})
      for (int objects : {10, 200, 2000}) {
        const bool huge = (frames == 9000 && objects > 10) || (side == 64 && objects == 2000);
        if (huge && !full_run()) continue;
        b->Args({side, frames, objects});
      }
}

void floor_args(benchmark::internal::Benchmark* b) {
  for (int side : {7, 20, 64})
    for (int frames : {60, 1800, 9000}) b->Args({side, frames, 0});
}

BENCHMARK(BM_Bake)->Apply(bake_args)->ArgNames({"side", "frames", "objects"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryFloor)->Apply(floor_args)->ArgNames({"side", "frames", "objects"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
