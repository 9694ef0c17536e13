// Publishing a 128 × 128 level of 412 frames (an archive of about 95 MB)
// twice into a fresh project: the second publish compares the delivery copy
// with the newest archive before it writes, which must not read either
// whole. Counters: the archive's size and the peak of heap bytes live above
// what was live before each publish (counted by this program's operator
// new), for the first and the second publish, and their difference; the goal
// is a difference under 32 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "common/log.hpp"
#include "editor/publish/test_util.hpp"
#include "engine/app/publish_version.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/store.hpp"

#include "bench/heap_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr std::uint32_t kSide = 128, kFrames = 412;

// The level as the front end hands it over: colour, object-index and
// part-index frames with a moving pattern.
const artifact::ArtifactLevel& level() {
  static const artifact::ArtifactLevel l = [] {
    artifact::ArtifactLevel l;
    l.id = "lv_bench";
    l.name = "bench";
    l.level_type = "NORMAL";
    constexpr std::uint32_t tiles = kSide * kSide;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      std::vector<std::uint8_t> rgb(tiles * 3), obj(tiles, 0), part(tiles, 0);
      for (std::uint32_t i = 0; i < tiles; ++i) {
        const std::uint32_t x = i % kSide, y = i / kSide;
        rgb[i * 3] = static_cast<std::uint8_t>((x * 2 + f) & 0xFF);
        rgb[i * 3 + 1] = static_cast<std::uint8_t>((y * 2 + f * 3) & 0xFF);
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(((x ^ y) * 4) & 0xFF);
        if ((x + f) % 16 < 2 && y % 8 < 2) {
          obj[i] = static_cast<std::uint8_t>(1 + (x / 16) % 8);
          part[i] = static_cast<std::uint8_t>(x % 2 + 2 * (y % 2));
        }
      }
      l.frames.push_back(std::move(rgb));
      l.object_index_frames.push_back(std::move(obj));
      l.part_index_frames.push_back(std::move(part));
    }
    for (std::uint8_t s = 1; s <= 8; ++s) l.objects.push_back({s, "ELIMINATE", 100, "res_std_hit", 1.0f, 4});
    return l;
  }();
  return l;
}

struct Project {
  fs::path dir;
  store::PoolPtr db;
  Project() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-publish-bench-XXXXXX").string();
    dir = fs::path(::mkdtemp(tmpl.data())) / "floor";
    project::NewProjectRequest req;
    req.name = "bench";
    req.grid_w = kSide;
    req.grid_h = kSide;
    log::Capture quiet;
    project::create_project(dir, req);
    db = store::open(dir / "data.sqlite");
    lib::testing::compile_with_loopback_profile(
        *db, dir,
        "## 大格阵\n```json\n"
        R"({"grid": [128, 128], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}]})"
        "\n```\n",
        kSide * kSide);
  }
  ~Project() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }

  // One publish of the level; the heap peak above what was live before it,
  // in MiB, and the archive's size.
  std::pair<double, std::uint64_t> publish() {
    publish_cmd::PublishRequest r;
    r.profile_id = "p1";
    r.levels = std::vector<artifact::ArtifactLevel>{level()};
    publish_cmd::PublishPlace place;
    place.project_dir = dir;
    log::Capture quiet;
    const std::size_t before = heap_count::mark();
    const auto result = publish_cmd::publish_version(*db, place, std::move(r));
    return {heap_count::peak_mb_since(before), result.bytes};
  }
};

void BM_PublishTwice(benchmark::State& state) {
  level();
  double first = 0, second = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    Project p;
    auto [a, size] = p.publish();
    auto [b, size2] = p.publish();
    first = std::max(first, a);
    second = std::max(second, b);
    bytes = std::max(size, size2);
  }
  state.counters["archive_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["first_peak_MB"] = first;
  state.counters["second_peak_MB"] = second;
  state.counters["second_minus_first_MB"] = second - first;
}

BENCHMARK(BM_PublishTwice)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
