// Static preview server against a loopback client: files served per second
// (one request per connection, as browsers of the preview do) and event-stream
// throughput from the event bus to a listener.
#include "editor/http/client.hpp"
#include "editor/preview/static_server.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tavik::stage_project;

struct Site {
  fs::path dir;
  std::uint16_t port;
  Site() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-preview-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "small.js") << "export const x = 1;\n";
    std::ofstream(dir / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    std::ofstream(dir / "index.html") << "<html><body>" << std::string(16 << 10, 'p') << "</body></html>";
    port = start_static_preview(dir);
  }
  ~Site() {
    // The handle is taken before the stop, so the server can still be waited for afterwards; the
    // folder goes only after that wait, which lasts 20 s at most.
    auto s = static_preview();
    stop_static_preview();
    if (s) s->server->wait(std::chrono::seconds(20));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Site& site() {
  // Built on first use and shared by all the benchmarks here, so one server and one folder last
  // until the program exits.
  static Site s;
  return s;
}

void get_file(benchmark::State& state, const char* path) {
  auto& s = site();
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string r = tavik::http::round_trip(s.port, req);
    // rfind with position 0 is a prefix test: only an answer that starts with this status line
    // passes.
    if (r.rfind("HTTP/1.1 200 OK", 0) != 0) state.SkipWithError("no 200 answer");
    bytes += r.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_PreviewSmallFile(benchmark::State& state) { get_file(state, "/small.js"); }
void BM_PreviewHtmlWithAgent(benchmark::State& state) { get_file(state, "/index.html"); }
void BM_PreviewOneMegabyteFile(benchmark::State& state) { get_file(state, "/big.bin"); }

// Events pushed in bursts of 400 reach one listener of /api/events.
void BM_PreviewEventStream(benchmark::State& state) {
  auto& s = site();
  tavik::http::RawClient c(s.port);
  c.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n");
  c.read_until("event: ready");
  // The search for the blank line starts at the ready event; from the beginning it would stop at
  // the blank line that ends the response headers.
  c.read_until("\n\n", std::chrono::seconds(20), c.received().find("event: ready"));
  std::int64_t n = 0;
  std::size_t seen = c.received().size();
  for (auto _ : state) {
    for (int i = 0; i < 400; ++i) push_preview_event("input", nlohmann::json{{"i", i}, {"device", "pad"}, {"channel", "a"}});
    // The last event of the burst stands for all 400. Searching from seen keeps the "i":399 of an
    // earlier burst from matching at once.
    if (!c.read_until("\"i\":399", std::chrono::seconds(20), seen)) state.SkipWithError("events did not arrive");
    seen = c.received().size();
    n += 400;
  }
  state.SetItemsProcessed(n);
}

}  // namespace

BENCHMARK(BM_PreviewSmallFile)->UseRealTime();
BENCHMARK(BM_PreviewHtmlWithAgent)->UseRealTime();
BENCHMARK(BM_PreviewOneMegabyteFile)->UseRealTime();
BENCHMARK(BM_PreviewEventStream)->UseRealTime();

BENCHMARK_MAIN();
