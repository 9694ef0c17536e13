// Compile of a generated master text: 100 levels on a 20x20 grid, each with
// two declared layers, a decoration pattern, ability cells, animations,
// per-frame cells and an audio clip. Reports levels per second and the
// process's peak resident memory. Then the growth with size, and the memory
// of large moving levels against what the compile stores for them.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_level.hpp"
#include "bench/heap_count.hpp"
#include "common/fs.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/sql.hpp"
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

// Growth with size: one level of side × side cells on two layers that each
// fill the grid, and many small levels. Each size runs beside the smaller
// ones: ns per cell (or per level) stays one figure across the sizes when the
// compile grows linearly.
std::string large_level_text(int side) {
  return "## 大\n```json\n{\"grid\": [" + std::to_string(side) + ", " + std::to_string(side) +
         "], \"totalFrames\": 60, \"layers\": [{\"name\": \"底\"}, {\"name\": \"玩\"}], \"objects\": [" +
         "{\"layer\": \"底\", \"element\": \"STATIC\", \"rgb\": [1, 2, 3], \"pattern\": \"all\"}, " +
         "{\"layer\": \"玩\", \"element\": \"TRAP\", \"pattern\": \"all\"}]}\n```\n";
}

std::string small_levels_text(int count) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += "## L" + std::to_string(i) + "\n```json\n{\"grid\": [4, 4], \"totalFrames\": 30, \"layers\": [{\"name\": \"玩\"}], " +
         "\"objects\": [{\"layer\": \"玩\", \"element\": \"TRAP\", \"at\": [[1, 1], [2, 2]]}]}\n```\n\n";
  return s;
}

void compile_once(benchmark::State& state, const std::string& text, double units) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-compile-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pool = store::open(dir / "data.sqlite");
  for (auto _ : state) {
    auto report = compile::compile_masters(*pool, text, std::nullopt, "bench", {});
    benchmark::DoNotOptimize(report);
  }
  state.counters["ns_per_unit"] = benchmark::Counter(units * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  pool.reset();
  fs::remove_all(dir);
}

void BM_CompileLargeLevel(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  compile_once(state, large_level_text(side), double(side) * side);
}
BENCHMARK(BM_CompileLargeLevel)
    ->ArgName("side")
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Floor of the large level: SQLite alone storing what the compile stored.
// The rows and the frame document of one compile are read back, and a fresh
// project database of the same schema and connection settings takes them in
// one transaction through one prepared statement each, with the compile's
// cache size; the commit moves them from the log into the file as the
// compile's does. What the compile takes beyond this is its own work.
struct Sql {
  sqlite3* db = nullptr;
  explicit Sql(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Sql() { sqlite3_close(db); }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m);
    }
  }
};

constexpr const char* kInstanceColumns =
    "id,object_id,canvas_id,element_id,pos_x,pos_y,color_mode,functional_index,rgb,visible";
constexpr int kInstanceColumnCount = 10;

void BM_StoreFloorLargeLevel(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("tavik-compile-floor-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto pool = store::open(dir / "a.sqlite");
    compile::compile_masters(*pool, large_level_text(side), std::nullopt, "bench", {});
  }
  store::open(dir / "b.sqlite").reset();  // the same schema, empty
  // Each row's values as text (SQLite gives integers back as the same numbers).
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
  std::string payload;
  {
    Sql a(dir / "a.sqlite");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(a.db, (std::string("SELECT ") + kInstanceColumns + " FROM instances ORDER BY rowid").c_str(),
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& r = rows.emplace_back();
      auto& n = nulls.emplace_back();
      for (int c = 0; c < kInstanceColumnCount; ++c) {
        const auto* t = sqlite3_column_text(st, c);
        n.push_back(t == nullptr);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(a.db, "SELECT payload FROM canvas_frames", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW)
      payload.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
  }
  {
    Sql b(dir / "b.sqlite");
    b.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL");
    b.exec("ATTACH '" + (dir / "a.sqlite").string() + "' AS a");
    b.exec("INSERT OR IGNORE INTO main.elements SELECT * FROM a.elements");
    b.exec("INSERT INTO main.canvases SELECT * FROM a.canvases");
    b.exec("DETACH a");
    const std::uint64_t cache_mib = std::min<std::uint64_t>(rows.size() * 128 >> 20, 16);
    b.exec("PRAGMA cache_size = " + std::to_string(-static_cast<std::int64_t>(cache_mib) * 1024));
    for (auto _ : state) {
      b.exec("BEGIN IMMEDIATE");
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(b.db, (std::string("INSERT INTO instances (") + kInstanceColumns +
                                ") VALUES (?,?,?,?,?,?,?,?,?,?)").c_str(),
                         -1, &ins, nullptr);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int c = 0; c < kInstanceColumnCount; ++c) {
          if (nulls[i][c]) sqlite3_bind_null(ins, c + 1);
          else if (c == 4 || c == 5 || c == 9) sqlite3_bind_int64(ins, c + 1, std::stoll(rows[i][c]));
          else sqlite3_bind_text(ins, c + 1, rows[i][c].data(), static_cast<int>(rows[i][c].size()), SQLITE_STATIC);
        }
        if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(b.db));
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      sqlite3_stmt* doc = nullptr;
      sqlite3_prepare_v2(b.db, "INSERT INTO canvas_frames(canvas_id, payload) VALUES ('lv_c0', ?)", -1, &doc, nullptr);
      sqlite3_bind_text(doc, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      if (sqlite3_step(doc) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(b.db));
      sqlite3_finalize(doc);
      b.exec("COMMIT");
    }
  }
  state.counters["ns_per_unit"] = benchmark::Counter(double(side) * side * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["document_MiB"] = static_cast<double>(payload.size()) / (1 << 20);
  fs::remove_all(dir);
}

void BM_CompileSmallLevels(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  compile_once(state, small_levels_text(count), count);
}
BENCHMARK(BM_CompileSmallLevels)
    ->ArgName("levels")
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond)->Iterations(1);

// Memory of the compile of one large moving level, against what it stores:
// the level whose every cell takes a new colour every frame (a keyframe per
// frame holding every cell), and one declared layer filling the grid that
// moves a cell every frame. Counters: the stored document in MiB, the peak of
// heap bytes live during the compile (counted by this program's operator
// new), the peak resident memory of the process during the compile (SQLite's
// own copy of the row included), each also as a multiple of the stored
// document.
std::string moving_layer_master(int side, int frames) {
  const std::string n = std::to_string(side);
  return "## 移动\n```json\n{\"grid\": [" + n + ", " + n + "], \"totalFrames\": " + std::to_string(frames) +
         ", \"layers\": [{\"name\": \"玩\"}], \"objects\": [{\"layer\": \"玩\", \"element\": \"ELIMINATE\", "
         "\"pattern\": \"all\"}], \"animations\": [{\"layer\": \"玩\", \"from\": 0, \"to\": " +
         std::to_string(frames - 1) + ", \"move\": [1, 0]}]}\n```\n";
}

// The peak resident memory since the last reset, in bytes; resets it.
std::uint64_t resident_peak(bool reset) {
  std::uint64_t kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %llu kB", reinterpret_cast<unsigned long long*>(&kib)) == 1) break;
    std::fclose(f);
  }
  if (reset)
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
  return kib * 1024;
}

void compile_memory(benchmark::State& state, const std::string& text) {
  const fs::path dir = fs::temp_directory_path() / ("tavik-compile-memory-" + std::to_string(::getpid()));
  double heap_peak = 0, rss_peak = 0, stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto pool = store::open(dir / "data.sqlite");
    resident_peak(true);
    const std::size_t base = heap_count::mark();
    state.ResumeTiming();
    auto report = compile::compile_masters(*pool, text, std::nullopt, "bench", {});
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    heap_peak = std::max(heap_peak, heap_count::peak_mb_since(base) * 1024.0 * 1024.0);
    rss_peak = std::max(rss_peak, static_cast<double>(resident_peak(false)));
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir / "data.sqlite").c_str(), &raw) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(raw, "SELECT sum(length(CAST(payload AS BLOB))) FROM canvas_frames", -1, &st, nullptr);
      if (st && sqlite3_step(st) == SQLITE_ROW) stored = static_cast<double>(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    pool.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["stored_MiB"] = stored / kMiB;
  state.counters["heap_peak_MiB"] = heap_peak / kMiB;
  state.counters["rss_peak_MiB"] = rss_peak / kMiB;
  state.counters["heap_over_stored"] = stored > 0 ? heap_peak / stored : 0;
  state.counters["rss_over_stored"] = stored > 0 ? rss_peak / stored : 0;
}

void BM_CompileFlowingColours(benchmark::State& state) {
  compile_memory(state, bench_level::flowing_colours_master(static_cast<std::uint32_t>(state.range(0)),
                                                            static_cast<std::uint32_t>(state.range(1))));
}
BENCHMARK(BM_CompileFlowingColours)
    ->ArgNames({"side", "frames"})
    ->Args({32, 240})
    ->Args({64, 240})
    ->Args({128, 240})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_CompileMovingLayer(benchmark::State& state) {
  compile_memory(state, moving_layer_master(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
}
BENCHMARK(BM_CompileMovingLayer)
    ->ArgNames({"side", "frames"})
    ->Args({50, 450})
    ->Args({100, 450})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A compile that changes nothing and a save, of many one-cell levels: the
// compile finds every level unchanged through the compile record, the save
// writes each level's master file again. ns per level stays one figure
// across the counts when both grow linearly with the levels. The compile
// also reports the time of the first compile of the text, which writes
// every level.
std::string one_cell_levels_text(int count) {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += "## L" + std::to_string(i) + "\n```json\n{\"grid\": [8, 8], \"totalFrames\": 30, \"layers\": [{\"name\": \"玩\"}], " +
         "\"objects\": [{\"layer\": \"玩\", \"element\": \"TRAP\", \"at\": [[" + std::to_string(i % 8) + ", 1]]}]}\n```\n\n";
  return s;
}

// A project folder with its database, compiled from `text` once (so that it
// has its compile record); removed when it goes.
struct BenchProject {
  fs::path dir;
  store::PoolPtr pool;
  explicit BenchProject(const std::string& name) {
    dir = fs::temp_directory_path() / ("tavik-compile-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    pool = store::open(dir / "data.sqlite");
    store::Resource bgm;
    bgm.id = "res_00000000b9a1";
    bgm.hash = std::string(64, 'c');
    bgm.kind = "audio";
    bgm.name = "bgm";
    store::upsert_resource(*pool, bgm);
  }
  ~BenchProject() {
    pool.reset();
    fs::remove_all(dir);
  }
};

void per_level(benchmark::State& state, int count) {
  state.counters["ns_per_level"] = benchmark::Counter(count * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
}

void BM_CompileUnchanged(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchProject p("unchanged");
  const std::string text = one_cell_levels_text(count);
  // The first compile writes every level: its time, beside.
  const auto start = std::chrono::steady_clock::now();
  compile::compile_masters(*p.pool, text, p.dir, "bench", {});
  state.counters["first_compile_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) {
    auto report = compile::compile_masters(*p.pool, text, p.dir, "bench", {});
    if (report.unchanged_count != static_cast<std::uint64_t>(count)) state.SkipWithError("levels were rebuilt");
    benchmark::DoNotOptimize(report);
  }
  per_level(state, count);
}
BENCHMARK(BM_CompileUnchanged)
    ->ArgName("levels")
    ->Arg(250)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// One master of `count` levels under one heading and one block (a
// designer's placeholders), compiled again unchanged, or with one level's
// block edited by hand each time (range 1): which row each level is stays
// one pass over the levels, however many share a name and a block.
void BM_CompileOneName(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool edited = state.range(1) != 0;
  BenchProject p("one-name");
  const fs::path levels = p.dir / project::u8path(project::kLevelsDir);
  fs::create_directories(levels);
  const fs::path master = levels / "01-占位.md";
  auto write = [&](int trap_x) {
    std::string s;
    for (int i = 0; i < count; ++i)
      s += "## 占位\n```json\n{\"grid\": [8, 8], \"layers\": [{\"name\": \"玩\"}], \"objects\": [" +
           (i == count - 1 && trap_x >= 0
                ? "{\"layer\": \"玩\", \"element\": \"TRAP\", \"at\": [[" + std::to_string(trap_x) + ", 1]]}"
                : std::string()) +
           "]}\n```\n\n";
    fsx::atomic_write(master, s);
  };
  write(-1);
  compile::compile_master_files({master}, "bench", *p.pool, false, false);
  int round = 0;
  for (auto _ : state) {
    if (edited) {
      state.PauseTiming();
      write(round++ % 8);
      state.ResumeTiming();
    }
    auto report = compile::compile_master_files({master}, "bench", *p.pool, false, false);
    if (report.levels.size() != static_cast<std::size_t>(count)) state.SkipWithError("levels were lost");
    if (!edited && report.unchanged_count != static_cast<std::uint64_t>(count)) state.SkipWithError("levels were rebuilt");
    benchmark::DoNotOptimize(report);
  }
  per_level(state, count);
}
BENCHMARK(BM_CompileOneName)
    ->ArgNames({"levels", "edited"})
    ->Args({2000, 0})
    ->Args({3000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_SaveLevels(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchProject p("save");
  compile::compile_masters(*p.pool, one_cell_levels_text(count), p.dir, "bench", {});
  export_::export_masters(*p.pool, p.dir);  // the master files as a save writes them
  for (auto _ : state) {
    auto report = export_::export_masters(*p.pool, p.dir);
    if (report.files.size() != static_cast<std::size_t>(count)) state.SkipWithError("levels were not written");
    benchmark::DoNotOptimize(report);
  }
  per_level(state, count);
}
BENCHMARK(BM_SaveLevels)->ArgName("levels")->Arg(250)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

// The editor's save when the levels' number changed (a master added before
// each save): its compile judges each level by its base (rebuilding only
// the level added), then it writes the masters back. ns per level stays one
// figure across the counts.
void BM_SaveAfterAMasterAdded(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  BenchProject p("save-whole");
  compile::compile_masters(*p.pool, one_cell_levels_text(count), p.dir, "bench", {});
  export_::export_masters(*p.pool, p.dir);
  cmd::sync_masters(p.dir, *p.pool);
  const fs::path levels = p.dir / project::u8path(project::kLevelsDir);
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++added;
    fsx::atomic_write(levels / ("zz-" + std::to_string(added) + ".md"),
                      "## 多一关" + std::to_string(added) +
                          "\n```json\n{\"grid\": [8, 8], \"totalFrames\": 30, \"layers\": [{\"name\": \"玩\"}], "
                          "\"objects\": []}\n```\n");
    state.ResumeTiming();
    auto dto = cmd::sync_masters(p.dir, *p.pool);
    if (dto.compiled.empty()) state.SkipWithError("nothing was compiled");
    benchmark::DoNotOptimize(dto);
  }
  per_level(state, count);
}
BENCHMARK(BM_SaveAfterAMasterAdded)->ArgName("levels")->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

// The first compile of a database whose levels' bases an earlier version
// kept (where each level's text stood, with a digest of its name and block
// together) after every level's trap was moved by hand in place: which
// stored level each level is stays one pass over the levels (ns per level
// one figure across the counts), and no level loses its row.
void BM_CompileOlderBasesMovedInPlace(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    BenchProject p("older-bases");
    const fs::path levels = p.dir / project::u8path(project::kLevelsDir);
    fs::create_directories(levels);
    const fs::path master = levels / "01-关卡.md";
    auto write = [&](int shift) {
      std::string s;
      for (int i = 0; i < count; ++i)
        s += "## 第 " + std::to_string(i + 1) + " 关 · L" + std::to_string(i) +
             "\n```json\n{\"grid\": [8, 8], \"layers\": [{\"name\": \"玩\"}], \"objects\": [{\"layer\": \"玩\", "
             "\"element\": \"TRAP\", \"at\": [[" +
             std::to_string((i + shift) % 8) + ", " + std::to_string((i / 8 + shift) % 8) + "]]}]}\n```\n\n";
      fsx::atomic_write(master, s);
      return s;
    };
    const std::string text = write(0);
    compile::compile_master_files({master}, "bench", *p.pool, false, false);
    // The bases as the earlier version kept them.
    std::map<std::string, std::string> named;  // level name → digest of its name and block
    for (const auto& m : compile::mark_sections(text)) named[m.name] = m.named_digest;
    nlohmann::json bases = nlohmann::json::parse(store::get_meta(*p.pool, project::kLevelBasesKey).value_or("{}"));
    for (auto& [id, base] : bases.items())
      if (base.is_array() && base.size() == 4 && base[3].is_object() && base[3].contains("block")) {
        base[3]["digest"] = named[base[3].value("name", "")];
        base[3].erase("block");
      }
    store::set_meta(*p.pool, project::kLevelBasesKey, bases.dump());
    write(1);
    state.ResumeTiming();
    const auto report = compile::compile_master_files({master}, "bench", *p.pool, false, false);
    state.PauseTiming();
    if (report.deleted_count != 0) state.SkipWithError("levels lost their rows");
    state.ResumeTiming();
  }
  per_level(state, count);
}
BENCHMARK(BM_CompileOlderBasesMovedInPlace)
    ->ArgName("levels")
    ->Arg(250)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A large level compiled once, then compiled again after a change of its
// text that leaves its document as it was (its exit), or saved: the
// 64x64 layer moving a cell every frame for 300 frames (about 240 MB of
// document). The second text has no "audio" key, so the compile looks for
// sound layers in the stored document to carry them over: with `audio` 1
// the first compile gave it one; with 0 it has none. With 2 the second text
// says "audio": [], so nothing of the stored document is read: the cost of
// the compile itself, the floor of the other two. Counters as for the
// compiles above: the stored document, the peaks during the timed step and
// their multiples of the document.
std::string large_level_master(const char* audio, int setting) {
  std::string s = moving_layer_master(64, 300);
  const std::string extra =
      std::string(", \"exit\": {\"end\": {\"to\": \"") + (setting == 1 ? "@loop" : "@stop") + "\"}}" + audio;
  s.insert(s.rfind("}\n```"), extra);
  return s;
}
constexpr const char* kNoAudioKey = "";
constexpr const char* kSounds =
    ", \"audio\": [{\"resource\": \"bgm\", \"at\": 0}, {\"resource\": \"bgm\", \"layer\": \"效果\", \"at\": 60}]";
constexpr const char* kNoSounds = ", \"audio\": []";

constexpr double kMiB = 1024.0 * 1024.0;

// The bytes of every stored document.
double stored_bytes(store::Pool& pool) {
  auto c = pool.acquire();
  auto st = c->prepare("SELECT sum(length(CAST(payload AS BLOB))) AS v FROM canvas_frames");
  return st.step() ? static_cast<double>(st.integer("v").value_or(0)) : 0;
}

void peak_counters(benchmark::State& state, store::Pool& pool, double heap_peak, double rss_peak) {
  const double stored = stored_bytes(pool);
  state.counters["stored_MiB"] = stored / kMiB;
  state.counters["heap_peak_MiB"] = heap_peak / kMiB;
  state.counters["rss_peak_MiB"] = rss_peak / kMiB;
  state.counters["heap_over_stored"] = stored > 0 ? heap_peak / stored : 0;
  state.counters["rss_over_stored"] = stored > 0 ? rss_peak / stored : 0;
}

void BM_RecompileLargeLevel(benchmark::State& state) {
  const bool audio = state.range(0) == 1;
  double heap_peak = 0, rss_peak = 0;
  BenchProject p("recompile");
  for (auto _ : state) {
    state.PauseTiming();
    compile::compile_masters(*p.pool, large_level_master(audio ? kSounds : kNoAudioKey, 1), p.dir, "bench", {});
    resident_peak(true);
    const std::size_t base = heap_count::mark();
    state.ResumeTiming();
    auto report = compile::compile_masters(
        *p.pool, large_level_master(state.range(0) == 2 ? kNoSounds : kNoAudioKey, 2), p.dir, "bench", {});
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    heap_peak = std::max(heap_peak, heap_count::peak_mb_since(base) * 1024.0 * 1024.0);
    rss_peak = std::max(rss_peak, static_cast<double>(resident_peak(false)));
    if (report.unchanged_count != 0) state.SkipWithError("the level was not compiled again");
    if (audio && report.audio_notes.empty()) state.SkipWithError("no sound was carried over");
    state.ResumeTiming();
  }
  peak_counters(state, *p.pool, heap_peak, rss_peak);
}
BENCHMARK(BM_RecompileLargeLevel)
    ->ArgName("audio")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SaveLargeLevel(benchmark::State& state) {
  double heap_peak = 0, rss_peak = 0;
  BenchProject p("save-large");
  compile::compile_masters(*p.pool, large_level_master(kSounds, 1), p.dir, "bench", {});
  for (auto _ : state) {
    state.PauseTiming();
    resident_peak(true);
    const std::size_t base = heap_count::mark();
    state.ResumeTiming();
    auto report = export_::export_masters(*p.pool, p.dir);
    benchmark::DoNotOptimize(report);
    state.PauseTiming();
    heap_peak = std::max(heap_peak, heap_count::peak_mb_since(base) * 1024.0 * 1024.0);
    rss_peak = std::max(rss_peak, static_cast<double>(resident_peak(false)));
    state.ResumeTiming();
  }
  peak_counters(state, *p.pool, heap_peak, rss_peak);
}
BENCHMARK(BM_SaveLargeLevel)->Unit(benchmark::kMillisecond)->Iterations(1);

// What the recompiles above without an "audio" key pay on their own: the
// sound layers of the large level's stored document (about 228 MiB), read
// in pieces as the compile reads them, with (`audio` 1) or without a sound
// layer in it.
void BM_StoredSoundLayersOfLargeLevel(benchmark::State& state) {
  BenchProject p("stored-sounds");
  compile::compile_masters(*p.pool, large_level_master(state.range(0) ? kSounds : kNoAudioKey, 1), p.dir, "bench", {});
  std::string level_id;
  {
    auto c = p.pool->acquire();
    auto st = c->prepare("SELECT canvas_id AS id FROM canvas_frames");
    if (st.step()) level_id = st.text("id").value_or("");
  }
  for (auto _ : state) {
    bool found = false;
    auto pairs = compile::stored_audio_in_pieces(*p.pool, level_id, found);
    if (!found || !pairs || pairs->empty() != (state.range(0) == 0))
      state.SkipWithError("the stored document was not read in pieces");
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["stored_MiB"] = stored_bytes(*p.pool) / kMiB;
}
BENCHMARK(BM_StoredSoundLayersOfLargeLevel)->ArgName("audio")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Last: what it holds to replay the rows would raise the peak memory the
// benchmarks before it report.
BENCHMARK(BM_StoreFloorLargeLevel)->ArgName("side")->Arg(200)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
