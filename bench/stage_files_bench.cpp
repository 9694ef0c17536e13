// Small stage project files that declare a lot: the device channels answer
// (as the command gives it, dumped to text) and the inputs text of the
// preview's ready event, for the worst files of a few KB to a few hundred KB
// found so far. Each case reports the file's size and the peak heap it took
// (counter "peak_MB"); the goal is well under a second and under 100 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/stage/channels.hpp"

#include "bench/heap_count.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = tavik::stage_project;
using nlohmann::json;

struct Project {
  fs::path dir;
  std::size_t bytes = 0;
  explicit Project(const std::string& project_json, const std::string& profile = {}) {
    std::string tmpl = (fs::temp_directory_path() / "tavik-stage-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    tavik::fsx::atomic_write(dir / "project.json", project_json);
    if (!profile.empty()) tavik::fsx::atomic_write(dir / "p.json", profile);
    bytes = project_json.size() + profile.size();
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// `n` capabilities: zeros (the cheapest value the budget counts) or
// one-letter texts (each its own allocation).
json caps(int n, bool texts = false) {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back(texts ? json(std::string(1, static_cast<char>('a' + i % 26))) : json(0));
  return a;
}

// Devices of the given shape (ids d0, d1, …) until the file reaches `bytes`.
std::string devices_up_to(std::size_t bytes, json device) {
  json list = json::array();
  std::size_t size = 16;
  for (int i = 0; size < bytes; ++i) {
    device["id"] = "d" + std::to_string(i);
    size += device.dump().size() + 1;
    list.push_back(device);
  }
  return json{{"devices", list}}.dump();
}

void run_channels(benchmark::State& state, const Project& p) {
  std::size_t answer = 0;
  const std::size_t base = heap_count::mark();
  for (auto _ : state) {
    try {
      answer = sp::device_channels(p.dir.string()).dump().size();
    } catch (const tavik::Error&) {
      answer = 0;  // past the budget: refused as a whole
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["file_KB"] = static_cast<double>(p.bytes) / 1024;
  state.counters["answer_MB"] = static_cast<double>(answer) / (1 << 20);
  state.counters["peak_MB"] = heap_count::peak_mb_since(base);
}

// Each device declares 4096 inputs × 118 capabilities (just inside the
// budget) and outputs of count 4097, which is refused.
void BM_ChannelsRefusedDevices(benchmark::State& state) {
  const Project p(devices_up_to(static_cast<std::size_t>(state.range(0)) << 10,
                                json{{"inputs", {{"count", 4096}, {"capabilities", caps(118)}}}, {"outputs", {{"count", 4097}}}}));
  run_channels(state, p);
}

// Every device names one profile of 303 bytes: 4096 inputs × 118
// capabilities and outputs of count 4097.
void BM_ChannelsRefusedProfile(benchmark::State& state) {
  const json profile = {{"inputs", {{"count", 4096}, {"capabilities", caps(118)}}}, {"outputs", {{"count", 4097}}}};
  const Project p(devices_up_to(static_cast<std::size_t>(state.range(0)) << 10, json{{"profile", "p.json"}}),
                  profile.dump());
  run_channels(state, p);
}

// One device: inputs and outputs of count 4096 with `range(0)` capabilities
// each, zeros or one-letter texts (`range(1)`): 54 zeros or 53 texts are the
// most that the budget takes; 55 zeros pass it once the inputs are built.
void BM_ChannelsOneDevice(benchmark::State& state) {
  const json c = caps(static_cast<int>(state.range(0)), state.range(1) != 0);
  const json d = {{"id", "d"},
                  {"inputs", {{"count", 4096}, {"capabilities", c}}},
                  {"outputs", {{"count", 4096}, {"capabilities", c}}}};
  const Project p(json{{"devices", {d}}}.dump());
  run_channels(state, p);
}

// A name pattern of 87,341 × "{n}" for as many channels as the budget takes.
void BM_ChannelsLongNamePattern(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 87341; ++i) pattern += "{n}";
  const json d = {{"id", "d"}, {"inputs", {{"count", state.range(0)}, {"namePattern", pattern}}}};
  const Project p(json{{"devices", {d}}}.dump());
  run_channels(state, p);
}

void BM_ReplaceAllLongPattern(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 87341; ++i) pattern += "{n}";
  for (auto _ : state) {
    std::string s = pattern;
    benchmark::DoNotOptimize(tavik::text::replace_all(s, "{n}", "4096"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pattern.size()));
}

// The preview's ready text for a 14 KB project.json: a device id of
// 1680 × U+0001 (written as "\u0001"), 1024 modules and 8 inputs. Two copies
// of the project are read in turn, so the text is built every time.
void BM_PreviewReadyText(benchmark::State& state) {
  json modules = json::array();
  for (int i = 0; i < 1024; ++i) modules.push_back(i);
  json inputs = json::array();
  for (int i = 0; i < 8; ++i) inputs.push_back({{"channel", "c" + std::to_string(i)}});
  const std::string text =
      json{{"devices", {{{"id", std::string(1680, '\1')}, {"modules", modules}, {"inputs", inputs}}}}}.dump();
  const Project a(text), b(text);
  tavik::log::set_sink([](tavik::log::Stream, std::string_view) {});  // the cut is logged every time
  std::size_t size = 0;
  const std::size_t base = heap_count::mark();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    size = sp::preview_inputs_text(flip ? a.dir : b.dir)->size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["file_KB"] = static_cast<double>(a.bytes) / 1024;
  state.counters["answer_MB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_MB"] = heap_count::peak_mb_since(base);
}

}  // namespace

BENCHMARK(BM_ChannelsRefusedDevices)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelsRefusedProfile)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelsOneDevice)->Args({54, 0})->Args({53, 1})->Args({55, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelsLongNamePattern)->Arg(45)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAllLongPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewReadyText)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
