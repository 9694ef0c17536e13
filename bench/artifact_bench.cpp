// Writing and reading back the artifact of one 64 × 64 level of 9000 frames
// (colour, object-index and part-index frames), with simdjson walking the
// same file for comparison. Counters: MB/s of artifact text, the peak
// resident memory of the process during the run and the part of it above the
// memory held before the run (the artifact in memory is held throughout).
#include "bench/bench_level.hpp"
#include "common/fs.hpp"
#include "engine/engine/artifact/artifact.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tavik::artifact::Artifact;
using tavik::artifact::ArtifactLevel;

constexpr std::uint32_t kW = 64, kH = 64, kFrames = 9000;

// Resident memory figures of this process in MiB ("VmRSS" / "VmHWM").
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

// Lowers the peak figure to the current resident size.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

const Artifact& level_artifact() {
  static const Artifact a = [] {
    Artifact a;
    a.device_id = "dev_bench";
    a.width = kW;
    a.height = kH;
    a.topology_mode = "star";
    a.universe_ranges = "1-170:0:0;171-340:1:1";
    a.layout = "row-major";
    a.levels.push_back(bench_level::moving_level(kW, kH, kFrames, 4));
    return a;
  }();
  return a;
}

const fs::path kBenchFile =
    fs::temp_directory_path() / ("tavik-artifact-bench-" + std::to_string(::getpid()) + ".vrka");
const fs::path& bench_file() { return kBenchFile; }

void ensure_file() {
  if (!fs::exists(bench_file())) tavik::artifact::write_artifact(level_artifact(), bench_file());
}

void finish(benchmark::State& state, std::uint64_t bytes, double before_mb) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["file_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_MB"] = status_mb("VmHWM:");
  state.counters["extra_peak_MB"] = status_mb("VmHWM:") - before_mb;
}

void BM_ArtifactWrite(benchmark::State& state) {
  const Artifact& a = level_artifact();
  reset_peak();
  double before = status_mb("VmRSS:");
  for (auto _ : state) tavik::artifact::write_artifact(a, bench_file());
  finish(state, fs::file_size(bench_file()), before);
}

void BM_ArtifactRead(benchmark::State& state) {
  level_artifact();
  ensure_file();
  reset_peak();
  double before = status_mb("VmRSS:");
  for (auto _ : state) {
    std::string text = tavik::fsx::read_file(bench_file());
    Artifact back = tavik::artifact::read_artifact(text);
    benchmark::DoNotOptimize(back.levels.data());
  }
  finish(state, fs::file_size(bench_file()), before);
}

// simdjson on demand, taking every byte list into vectors as the reader does.
void BM_SimdjsonRead(benchmark::State& state) {
  level_artifact();
  ensure_file();
  reset_peak();
  double before = status_mb("VmRSS:");
  for (auto _ : state) {
    simdjson::padded_string text = simdjson::padded_string::load(bench_file().string());
    simdjson::ondemand::parser parser;
    auto doc = parser.iterate(text);
    std::vector<std::vector<std::vector<std::uint8_t>>> lists;
    for (auto field : doc.get_object()) {
      std::string_view key = field.unescaped_key().value();
      if (key != "levels") continue;
      for (auto level : field.value().get_array()) {
        for (auto lf : level.get_object()) {
          std::string_view k = lf.unescaped_key().value();
          if (k != "frames" && k != "objectIndexFrames" && k != "partIndexFrames") continue;
          auto& out = lists.emplace_back();
          for (auto frame : lf.value().get_array()) {
            auto& bytes = out.emplace_back();
            for (auto v : frame.get_array()) bytes.push_back(static_cast<std::uint8_t>(v.get_uint64().value()));
          }
        }
      }
    }
    benchmark::DoNotOptimize(lists.data());
  }
  finish(state, fs::file_size(bench_file()), before);
}

BENCHMARK(BM_ArtifactWrite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ArtifactRead)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SimdjsonRead)->Unit(benchmark::kMillisecond)->Iterations(2);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove(bench_file(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
