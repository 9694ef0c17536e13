// Reading a large artifact-like document (lists of byte lists) into typed
// records, beside simdjson parsing the same file in the same run.
#include "common/fs.hpp"
#include "common/json_read.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <sys/resource.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct BigDoc {
  std::string device_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::vector<std::uint8_t>> object_index_frames;
  std::vector<std::array<std::uint8_t, 3>> pixels;
};

}  // namespace

// A specialization has to stand in a namespace enclosing the template, so the unnamed namespace is
// closed before it and reopened after. The keys must match those doc_path writes; note that the
// member pixels is read from "preview_pixels".
template <>
struct tavik::json::Schema<BigDoc> {
  static constexpr const char* name = "struct BigDoc";
  static auto fields() {
    return json::fields(json::req("device_id", &BigDoc::device_id), json::req("width", &BigDoc::width),
                        json::req("height", &BigDoc::height), json::def("frames", &BigDoc::frames),
                        json::def("object_index_frames", &BigDoc::object_index_frames),
                        json::def("preview_pixels", &BigDoc::pixels));
  }
};

namespace {

// The file is made at most once per process, and one above 100,000,000 bytes is reused from
// earlier runs. After a change to the generator, delete the old file or the change has no effect.
const std::string& doc_path() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / "tavik-json-bench.json").string();
    if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 100'000'000) return p;
    // A fixed seed and plain remainders give the same document everywhere, as the standard fixes
    // the output of mt19937 but not that of its distributions.
    std::mt19937 rng(7);
    const int w = 64, h = 64;
    std::string s = "{\"device_id\":\"dev_bench\",\"width\":64,\"height\":64,\"frames\":[";
    std::size_t target = 100u * 1000u * 1000u;
    bool first = true;
    std::string idx;
    // Frames fill the first 75,000,000 characters. Each holds 64 * 64 * 3 = 12,288 values, roughly
    // 44 KB of text, which makes about 1,700 frames.
    while (s.size() < target * 3 / 4) {
      if (!first) s += ',';
      first = false;
      s += '[';
      for (int i = 0; i < w * h * 3; ++i) {
        if (i) s += ',';
        s += std::to_string(rng() % 256);
      }
      s += ']';
    }
    s += "],\"object_index_frames\":[";
    first = true;
    // The extra 1000 bytes put the finished file above the size the reuse check asks for.
    while (s.size() < target + 1000) {
      if (!first) s += ',';
      first = false;
      s += '[';
      for (int i = 0; i < w * h; ++i) {
        if (i) s += ',';
        s += std::to_string(rng() % 8);
      }
      s += ']';
    }
    s += "],\"preview_pixels\":[[1,2,3],[4,5,6]]}";
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << s;
    return p;
  }();
  return path;
}

// Counts capacity rather than size, so spare room inside the inner lists shows up in the result.
std::size_t typed_bytes(const BigDoc& d) {
  std::size_t n = sizeof d + d.device_id.capacity();
  for (const auto& f : d.frames) n += sizeof f + f.capacity();
  for (const auto& f : d.object_index_frames) n += sizeof f + f.capacity();
  return n + d.pixels.capacity() * 3;
}

void BM_TypedRead(benchmark::State& state) {
  std::string text = tavik::fsx::read_file(doc_path());
  std::size_t result_bytes = 0;
  for (auto _ : state) {
    // The record is built and destroyed in every pass, so freeing its lists is part of the
    // measured time.
    BigDoc d = tavik::json::read<BigDoc>(text);
    result_bytes = typed_bytes(d);
    benchmark::DoNotOptimize(d.frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["result_MB"] = static_cast<double>(result_bytes) / 1e6;
  // Peak resident size of the process so far (text + one result + the
  // reader's constant overhead; runs before the simdjson benchmark).
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1e3;
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
// Benchmarks run in the order they are registered. Keep this one above BM_Simdjson, since the peak
// resident size never falls and would otherwise include simdjson's memory.
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Simdjson(benchmark::State& state) {
  simdjson::padded_string text = simdjson::padded_string::load(doc_path());
  // One parser serves all passes, so its buffers are reused; each parse invalidates the previous
  // document.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc = parser.parse(text);
    // Summing reads every value in "frames"; the other lists are parsed but not walked.
    std::uint64_t sum = 0;
    for (auto frame : doc["frames"].get_array())
      for (auto v : frame.get_array()) sum += std::uint64_t(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Simdjson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
