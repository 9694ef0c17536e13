// Publishing a 128 × 128 level of 412 frames (an archive of about 95 MB)
// twice into a fresh project: the second publish compares the delivery copy
// with the newest archive before it writes, which must not read either
// whole. Counters: the archive's size and the peak of heap bytes live above
// what was live before each publish (counted by this program's operator
// new), for the first and the second publish, and their difference; the goal
// is a difference under 32 MB.
//
// Then `qvx publish`'s path through the engine bake for two 128 × 128 levels
// of 240 frames compiled from master text: one whose every cell changes
// colour every frame (a keyframe per frame holding all 16384 cells), and one
// with a single moving cell. Counters: the archive's size, the heap peak of
// the bake and publish above what was live before them, and that peak as a
// multiple of the archive's size (the goal: under 3).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <tuple>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "editor/publish/test_util.hpp"
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include "bench/bench_level.hpp"
#include "bench/heap_count.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik;

constexpr std::uint32_t kSide = 128, kFrames = 412, kBakedFrames = 240;

// The level as the front end hands it over.
const artifact::ArtifactLevel& level() {
  static const artifact::ArtifactLevel l = bench_level::moving_level(kSide, kSide, kFrames, 2);
  return l;
}

struct Project {
  fs::path dir;
  store::PoolPtr db;
  explicit Project(const std::string& masters =
                       "## 大格阵\n```json\n"
                       R"({"grid": [128, 128], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}]})"
                       "\n```\n") {
    std::string tmpl = (fs::temp_directory_path() / "tavik-publish-bench-XXXXXX").string();
    dir = fs::path(::mkdtemp(tmpl.data())) / "floor";
    project::NewProjectRequest req;
    req.name = "bench";
    req.grid_w = kSide;
    req.grid_h = kSide;
    log::Capture quiet;
    project::create_project(dir, req);
    db = store::open(dir / "data.sqlite");
    lib::testing::compile_with_loopback_profile(*db, dir, masters, kSide * kSide);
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

  // One publish of the compiled levels as `qvx publish` makes it: baked in
  // the engine, then written. The heap peak, the archive's size and its
  // digest.
  std::tuple<double, std::uint64_t, std::string> publish_baked() {
    log::Capture quiet;
    const std::size_t before = heap_count::mark();
    publish_cmd::EngineContent content = publish_cmd::bake_content(*db, dir / project::u8path(project::kMediaDir));
    publish_cmd::PublishRequest r;
    r.profile_id = "p1";
    publish_cmd::use_baked_levels(r, std::move(content.levels));
    r.clips = std::move(content.clips);
    r.resources = std::move(content.resources);
    publish_cmd::PublishPlace place;
    place.project_dir = dir;
    const auto result = publish_cmd::publish_version(*db, place, std::move(r));
    const double peak = heap_count::peak_mb_since(before);
    return {peak, result.bytes, hash::sha256_hex(fsx::read_file(result.archive_path))};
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

// Argument 0: every cell changes colour every frame; 1: one moving cell.
void BM_PublishEngineBake(benchmark::State& state) {
  const bool flowing = state.range(0) == 0;
  Project p(flowing ? bench_level::flowing_colours_master(kSide, kBakedFrames)
                          : bench_level::moving_object_master(kSide, kBakedFrames));
  double peak = 0;
  std::uint64_t bytes = 0;
  std::string digest;
  for (auto _ : state) {
    auto [mb, size, sha] = p.publish_baked();
    peak = std::max(peak, mb);
    bytes = size;
    digest = std::move(sha);
  }
  const double archive_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["archive_MB"] = archive_mb;
  state.counters["peak_MB"] = peak;
  state.counters["peak_over_archive"] = archive_mb > 0 ? peak / archive_mb : 0;
  state.SetLabel(std::string(flowing ? "colours change every frame" : "one moving cell") + ", archive sha256 " +
                 digest.substr(0, 16));
}

BENCHMARK(BM_PublishEngineBake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
