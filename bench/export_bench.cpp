// Master export of compiled levels on a 20x20 grid: one whose palette flows
// (a keyframe on every frame), one whose cells move as a group, and one with
// declared layers and per-frame cells. Reports frames exported per second;
// beside it, reading the same level's frame document into a generic JSON
// value, in frames read per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_read.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

// Builds a JSON array of all 400 [x,y] pairs, x in the outer loop: "[[0,0],[0,1],...,[19,19]]".
// The comma goes in front of a pair only once the text is non-empty, so there is none at either
// end.
std::string all_cells() {
  std::string at;
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 20; ++y) at += (at.empty() ? "" : ",") + ("[" + std::to_string(x) + "," + std::to_string(y) + "]");
  return "[" + at + "]";
}

// The head leaves the JSON object open and each case closes it, so a new case has to end with its
// own brace. Kinds other than 0 and 1 fall to the layered level.
std::string level_text(int kind, int frames) {
  const std::string head = "{\"grid\": [20, 20], \"totalFrames\": " + std::to_string(frames) + ", ";
  switch (kind) {
    case 0:
      return head + "\"objects\": [{\"element\": \"ELIMINATE\", \"at\": " + all_cells() +
             "}], \"palette\": [[255, 0, 0], [0, 0, 255], [0, 255, 0]], \"flow\": {\"speed\": 0.5}}";
    case 1:
      // Frame indexes start at 0, so the range ends at frames - 1: 299 for a level of 300 frames.
      return head + "\"objects\": [{\"element\": \"TRAP\", \"pattern\": \"checkerboard\"}, {\"element\": \"SAFE\", \"at\": [[0, 0]]}], " +
             "\"animations\": [{\"element\": \"TRAP\", \"from\": 0, \"to\": " + std::to_string(frames - 1) +
             ", \"move\": [1, 0], \"step\": 2}]}";
    default:
      // Both cell entries share the id "r", at (0,0) on frame 10 and at (19,19) on the last frame.
      // The frame count must therefore stay above 11 for the second entry to come after the first.
      return head + "\"layers\": [{\"name\": \"底\"}, {\"name\": \"玩\"}], \"objects\": [{\"layer\": \"底\", \"element\": " +
             "\"STATIC\", \"rgb\": [1, 2, 3], \"pattern\": \"checkerboard\"}, {\"layer\": \"玩\", \"element\": \"TRAP\", " +
             "\"at\": [[1, 1], [2, 2]]}], \"frames\": {\"cells\": [{\"layer\": \"玩\", \"frame\": 10, \"id\": \"r\", \"x\": 0, " +
             "\"y\": 0, \"ref\": \"SAFE\"}, {\"layer\": \"玩\", \"frame\": " + std::to_string(frames - 1) +
             ", \"id\": \"r\", \"x\": 19, \"y\": 19, \"easing\": \"linear\"}]}}";
  }
}

void BM_ExportLevel(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  // The process id keeps two runs at the same time out of each other's directory; clearing it
  // first drops what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tavik-export-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The inner block ends the pool's life before the directory holding its database is removed.
    // Compiling happens once, ahead of the timed loop, so only the export is measured.
    auto pool = store::open(dir / "data.sqlite");
    compile::compile_masters(*pool, "## 关\n```json\n" + level_text(kind, frames) + "\n```\n", dir, "bench", {});
    for (auto _ : state) {
      auto report = export_::export_masters(*pool, dir);
      if (report.files.size() != 1) state.SkipWithError("the level was not written");
      benchmark::DoNotOptimize(report);
    }
  }
  // Frames per pass times passes, divided by the measured time: 10 passes over 300 frames count as
  // 3000 frames.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}

void BM_ReadFrameDocument(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int frames = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("tavik-export-bench-read-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::size_t size = 0;
  {
    auto pool = store::open(dir / "data.sqlite");
    compile::compile_masters(*pool, "## 关\n```json\n" + level_text(kind, frames) + "\n```\n", dir, "bench", {});
    // The text is loaded before timing starts, so the loop measures parsing alone. Without a
    // canvas, at(0) throws; without a frame document, "{}" is parsed and the bytes counter shows
    // 2.
    const std::string text = store::load_frames(*pool, store::list_canvases(*pool).at(0).id).value_or("{}");
    size = text.size();
    for (auto _ : state) benchmark::DoNotOptimize(json::read<nlohmann::json>(text));
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(size);
  fs::remove_all(dir);
}

// Runs kind 0 only, at the same two lengths as the export below, so the rows can be compared pair
// by pair.
BENCHMARK(BM_ReadFrameDocument)
    ->ArgNames({"kind", "frames"})
    ->Args({0, 300})
    ->Args({0, 1800})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ExportLevel)
    ->ArgNames({"kind", "frames"})
    ->Args({0, 300})
    ->Args({0, 1800})
    ->Args({1, 300})
    ->Args({2, 300})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
