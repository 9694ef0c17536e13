// Project database write rates: single-row upserts of a frame model and
// revision bumps through the store, beside the same statements run by the
// sqlite3 shell on a file with the same settings (WAL, synchronous NORMAL,
// foreign keys, 5 s busy time-out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavik;

fs::path bench_dir() {
  // The process id keeps two runs at the same time from deleting each other's databases.
  auto d = fs::temp_directory_path() / ("tavik-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// Builds 40 layers, l0 to l39, with a comma before each but the first. The text holds no single
// quote, which lets the shell benchmark put it into an SQL literal as it is.
std::string frame_payload() {
  std::string s = "{\"layers\":[";
  for (int i = 0; i < 40; ++i) s += (i ? "," : "") + std::string("{\"id\":\"l") + std::to_string(i) + "\",\"keys\":[1,2,3]}";
  return s + "]}";
}

store::PoolPtr fresh_pool(const std::string& name) {
  auto path = bench_dir() / name;
  fs::remove(path);
  // The -wal and -shm files belong to the database beside them; left behind, they could be taken
  // for the new file's own log.
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  auto pool = store::open(path);
  // The frame benchmarks save under the id cv1, so its canvas is created before they start.
  store::upsert_canvas(*pool, store::new_canvas("cv1", "关卡 1", "grid", 16, 32, "DIRECT"));
  return pool;
}

void BM_StoreSaveFrames(benchmark::State& state) {
  auto pool = fresh_pool("frames.sqlite");
  const auto payload = frame_payload();
  for (auto _ : state) store::save_frames(*pool, "cv1", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSaveFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreBumpRevision(benchmark::State& state) {
  auto pool = fresh_pool("revision.sqlite");
  for (auto _ : state) benchmark::DoNotOptimize(store::bump_revision(*pool, "editor"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreBumpRevision)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs `count` copies of `stmt` through the sqlite3 shell in one process;
// each statement commits on its own, as in the store.
void run_shell(const fs::path& db, const std::string& setup, const std::string& stmt, int count) {
  auto script = db.string() + ".sql";
  {
    std::ofstream out(script);
    // The busy time-out, foreign_keys and synchronous belong to a connection and not to the file,
    // so every shell process has to set them again.
    out << ".timeout 5000\nPRAGMA journal_mode=WAL;\nPRAGMA foreign_keys=ON;\nPRAGMA synchronous=NORMAL;\n"
        << setup;
    for (int i = 0; i < count; ++i) out << stmt << "\n";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The script becomes the shell's standard input and its output is dropped; standard error stays
  // connected, so SQL errors remain visible.
  posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string dbs = db.string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), dbs.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Waiting here puts the shell's whole run inside the timed loop and reaps the child.
  waitpid(pid, &status, 0);
}

// Spreads the cost of writing the script and starting the process: a start of 5 ms, say, adds 10
// µs to each of 500 statements.
constexpr int kShellBatch = 500;

void BM_ShellSaveFrames(benchmark::State& state) {
  auto pool = fresh_pool("shell-frames.sqlite");
  auto db = pool->path();
  std::string stmt =
      "INSERT INTO canvas_frames(canvas_id, payload, updated_at) VALUES('cv1', '" + frame_payload() +
      "', datetime('now')) ON CONFLICT(canvas_id) DO UPDATE SET payload=excluded.payload, "
      "updated_at=datetime('now');";
  for (auto _ : state) run_shell(db, "", stmt, kShellBatch);
  // Counts statements and not shell runs, so that items per second compare with
  // BM_StoreSaveFrames.
  state.SetItemsProcessed(state.iterations() * kShellBatch);
}
BENCHMARK(BM_ShellSaveFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellBumpRevision(benchmark::State& state) {
  auto pool = fresh_pool("shell-revision.sqlite");
  auto db = pool->path();
  // BEGIN IMMEDIATE takes the write lock before the old revision is read, so no other writer can
  // come between the read and the write. A missing row counts as 0 and becomes "1"; "9" becomes
  // "10", because the text is cast to an integer before the addition. Both rows go into one
  // commit.
  std::string stmt =
      "BEGIN IMMEDIATE;"
      "INSERT INTO project_meta(id,payload) VALUES('revision', "
      "CAST(COALESCE((SELECT CAST(payload AS INTEGER) FROM project_meta WHERE id='revision'),0)+1 AS TEXT)) "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now');"
      "INSERT INTO project_meta(id,payload) VALUES('last_writer','editor') "
      "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload, updated_at=datetime('now');"
      "COMMIT;";
  for (auto _ : state) run_shell(db, "", stmt, kShellBatch);
  state.SetItemsProcessed(state.iterations() * kShellBatch);
}
BENCHMARK(BM_ShellBumpRevision)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
