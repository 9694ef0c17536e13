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

#include "bench/bench_level.hpp"
#include "bench/heap_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr std::uint32_t kSide = 128, kFrames = 412;

// The level as the front end hands it over.
const artifact::ArtifactLevel& level() {
  static const artifact::ArtifactLevel l = bench_level::moving_level(kSide, kSide, kFrames, 2);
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
