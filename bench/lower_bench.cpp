// The work of a compile before any level is written, on one level of
// side × side cells on two layers that each fill the grid: reading and
// lowering the master text, the level's checks and its fingerprint. Each
// size runs beside the smaller ones (ns per cell stays one figure when the
// work grows linearly), and beside a floor: writing the level's positions
// once into plain vectors.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"

namespace {

using namespace tavik;

std::string large_level_text(int side) {
  return "## 大\n```json\n{\"grid\": [" + std::to_string(side) + ", " + std::to_string(side) +
         "], \"totalFrames\": 60, \"layers\": [{\"name\": \"底\"}, {\"name\": \"玩\"}], \"objects\": [" +
         "{\"layer\": \"底\", \"element\": \"STATIC\", \"rgb\": [1, 2, 3], \"pattern\": \"all\"}, " +
         "{\"layer\": \"玩\", \"element\": \"TRAP\", \"pattern\": \"all\"}]}\n```\n";
}

void per_cell(benchmark::State& state, int side) {
  state.counters["ns_per_cell"] = benchmark::Counter(double(side) * side * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Floor: the level's cells and its objects on both layers as bare positions.
void BM_LowerFloor(benchmark::State& state) {
  const auto side = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<compile::CellXY> cells, objects;
    cells.reserve(std::size_t{side} * side);
    objects.reserve(2 * std::size_t{side} * side);
    for (int layer = 0; layer < 2; ++layer)
      for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
          if (layer == 0) cells.push_back({x, y});
          objects.push_back({x, y});
        }
    benchmark::DoNotOptimize(cells.data());
    benchmark::DoNotOptimize(objects.data());
  }
  per_cell(state, static_cast<int>(side));
}

void BM_ParseMaster(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::string text = large_level_text(side);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = compile::parse_master(text);
    const auto& l = parsed.levels.front();
    bytes = l.objects.capacity() * sizeof(compile::ObjectSpec) + l.cells.capacity() * sizeof(compile::CellSpec);
    benchmark::DoNotOptimize(parsed);
  }
  per_cell(state, side);
  state.counters["objects_cells_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_CheckLevel(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto parsed = compile::parse_master(large_level_text(side));
  const auto& level = parsed.levels.front();
  for (auto _ : state) {
    compile::CompileReport report;
    compile::check_level(level, side, side, true, report);
    benchmark::DoNotOptimize(report);
  }
  per_cell(state, side);
}

void BM_LevelFingerprint(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto parsed = compile::parse_master(large_level_text(side));
  for (auto _ : state) benchmark::DoNotOptimize(compile::level_fingerprint(parsed.levels.front()));
  per_cell(state, side);
}

#define TAVIK_SIDES ->ArgName("side")->Arg(100)->Arg(200)->Arg(512)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LowerFloor) TAVIK_SIDES;
BENCHMARK(BM_ParseMaster) TAVIK_SIDES;
BENCHMARK(BM_CheckLevel) TAVIK_SIDES;
BENCHMARK(BM_LevelFingerprint) TAVIK_SIDES;

}  // namespace
BENCHMARK_MAIN();
