// Compile of a generated master text: 100 levels on a 20x20 grid, each with
// two declared layers, a decoration pattern, ability cells, animations,
// per-frame cells and an audio clip. Reports levels per second and the
// process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/engine/compile/compile.hpp"
#include "engine/engine/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr int kLevels = 100;

std::string master_text() {
  std::string s = "# 基准\n\n## 元件 · 块\n```json\n{\"parts\": [{\"element\": \"蓝\"}, {\"element\": \"红\", \"at\": [1, 0]}]}\n```\n\n";
  for (int i = 0; i < kLevels; ++i) {
    s += "## 第" + std::to_string(i + 1) + "关\n```json\n{\"grid\": [20, 20], \"totalFrames\": 120,\n";
    s += "\"layers\": [{\"name\": \"底纹\"}, {\"name\": \"玩法\"}],\n";
    s += "\"objects\": [{\"layer\": \"底纹\", \"element\": \"STATIC\", \"rgb\": [10, 20, " + std::to_string(i % 256) +
         "], \"pattern\": \"checkerboard\"},\n";
    s += "  {\"layer\": \"玩法\", \"element\": \"蓝\", \"at\": [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5]]},\n";
    s += "  {\"layer\": \"玩法\", \"element\": \"红\", \"at\": [[10, 1], [11, 2], [12, 3]]},\n";
    s += "  {\"layer\": \"玩法\", \"asset\": \"块\", \"at\": [[15, 15]], \"id\": \"boss\"}],\n";
    s += "\"animations\": [{\"layer\": \"玩法\", \"from\": 0, \"to\": 59, \"move\": [1, 0], \"step\": 30},\n";
    s += "  {\"layer\": \"玩法\", \"from\": 60, \"to\": 119, \"move\": [0, 1], \"step\": 30}],\n";
    s += "\"frames\": {\"cells\": [{\"layer\": \"玩法\", \"frame\": 30, \"id\": \"runner\", \"x\": 0, \"y\": 19, \"ref\": \"绿\"},\n";
    s += "  {\"layer\": \"玩法\", \"frame\": 90, \"id\": \"runner\", \"x\": 19, \"y\": 19, \"easing\": \"easeOut\"}]},\n";
    s += "\"audio\": [{\"resource\": \"bgm\", \"at\": 0}, {\"resource\": \"bgm\", \"layer\": \"效果\", \"at\": 60, \"gain\": 0.5}]";
    if (i + 1 < kLevels) s += ",\n\"exit\": {\"win\": {\"to\": \"第" + std::to_string(i + 2) + "关\"}}";
    s += "}\n```\n\n";
  }
  return s;
}

void BM_CompileMaster(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-compile-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pool = store::open(dir / "data.sqlite");
  store::Resource bgm;
  bgm.id = "res_00000000b9a1";
  bgm.hash = std::string(64, 'c');
  bgm.kind = "audio";
  bgm.name = "bgm";
  store::upsert_resource(*pool, bgm);
  const std::string text = master_text();
  for (auto _ : state) {
    // Without a project folder there is no compile record: every level is
    // written on every run.
    auto report = compile::compile_masters(*pool, text, std::nullopt, "bench", {});
    benchmark::DoNotOptimize(report);
  }
  state.counters["levels_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kLevels, benchmark::Counter::kIsRate);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetLabel(std::to_string(text.size()) + " bytes of master text");
  pool.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_CompileMaster)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
