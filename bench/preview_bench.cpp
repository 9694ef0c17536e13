// Static preview server against a loopback client: files served per second
// (one request per connection, as browsers of the preview do), event-stream
// throughput from the event bus to a listener, and what large requests cost,
// measured in this one process (server and client together): a GET of a 2 GB
// sparse file (time to its first byte, growth of the resident memory while
// all of it is read) and 50 posts of 8 MB to /api/input (resident memory
// after them, against before).
#include "common/fs.hpp"
#include "editor/http/client.hpp"
#include "editor/preview/static_server.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tavik::stage_project;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSparseSize = 2ull << 30;
constexpr double kMB = 1024.0 * 1024.0;

struct Site {
  fs::path dir;
  std::uint16_t port;
  Site() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-preview-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "small.js") << "export const x = 1;\n";
    std::ofstream(dir / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    std::ofstream(dir / "index.html") << "<html><body>" << std::string(16 << 10, 'p') << "</body></html>";
    tavik::fsx::atomic_write(dir / "sparse.bin", "BIG!");
    if (::truncate((dir / "sparse.bin").c_str(), static_cast<off_t>(kSparseSize)) != 0) std::perror("truncate");
    port = start_static_preview(dir);
  }
  ~Site() {
    auto s = static_preview();
    stop_static_preview();
    if (s) s->server->wait(std::chrono::seconds(20));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Site& site() {
  static Site s;
  return s;
}

void get_file(benchmark::State& state, const char* path) {
  auto& s = site();
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string r = tavik::http::round_trip(s.port, req);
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
  c.read_until("\n\n", std::chrono::seconds(20), c.received().find("event: ready"));
  std::int64_t n = 0;
  std::size_t seen = c.received().size();
  for (auto _ : state) {
    for (int i = 0; i < 400; ++i) push_preview_event("input", nlohmann::json{{"i", i}, {"device", "pad"}, {"channel", "a"}});
    if (!c.read_until("\"i\":399", std::chrono::seconds(20), seen)) state.SkipWithError("events did not arrive");
    seen = c.received().size();
    n += 400;
  }
  state.SetItemsProcessed(n);
}

// The resident memory of this process in bytes.
std::int64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server answered early and closed
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// GET of the 2 GB sparse file, read to its end and thrown away block by block.
void BM_PreviewSparseGet(benchmark::State& state) {
  auto& s = site();
  const std::string req = "GET /sparse.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n";
  double first_byte_ms = 0, growth_mb = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    std::int64_t peak = before;
    int fd = connect_to(s.port);
    if (fd < 0) {
      state.SkipWithError("no connection");
      break;
    }
    const auto start = Clock::now();
    send_all(fd, req);
    static char buf[1 << 16];
    std::uint64_t got = 0, next_sample = 0;
    bool first = true;
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (first) {
        first_byte_ms = std::max(first_byte_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        first = false;
      }
      got += static_cast<std::uint64_t>(n);
      if (got >= next_sample) {
        peak = std::max(peak, resident_bytes());
        next_sample = got + (32u << 20);
      }
    }
    ::close(fd);
    peak = std::max(peak, resident_bytes());
    growth_mb = std::max(growth_mb, static_cast<double>(peak - before) / kMB);
    total += got;
    if (got < kSparseSize) state.SkipWithError("the answer ended early");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["first_byte_ms"] = first_byte_ms;
  state.counters["rss_growth_MB"] = growth_mb;
}

// 50 posts of 8 MB each to /api/input; then the resident memory against
// before the first.
void BM_PreviewLargeInputPosts(benchmark::State& state) {
  auto& s = site();
  const std::string body = "\"" + std::string((8u << 20) - 2, 'x') + "\"";
  const std::string head = "POST /api/input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  double growth_mb = 0, peak_mb = 0;
  std::int64_t refused = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    std::int64_t peak = before;
    for (int i = 0; i < 50; ++i) {
      int fd = connect_to(s.port);
      if (fd < 0) continue;
      send_all(fd, head);
      send_all(fd, body);
      char answer[512];
      const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
      if (n > 0 && std::string_view(answer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 413")) ++refused;
      ::close(fd);
      peak = std::max(peak, resident_bytes());
    }
    growth_mb = std::max(growth_mb, static_cast<double>(resident_bytes() - before) / kMB);
    peak_mb = std::max(peak_mb, static_cast<double>(peak - before) / kMB);
  }
  state.counters["rss_growth_MB"] = growth_mb;
  state.counters["rss_peak_growth_MB"] = peak_mb;
  state.counters["refused_413"] = static_cast<double>(refused);
}

// 600 events of nearly the largest size one may have: the bus keeps only
// its bound of them.
void BM_PreviewLargestEvents(benchmark::State& state) {
  const std::string big(kMaxPreviewEventText - 64, 'e');
  double growth_mb = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    for (int i = 0; i < 600; ++i) push_preview_event("input", big);
    growth_mb = std::max(growth_mb, static_cast<double>(resident_bytes() - before) / kMB);
  }
  std::size_t kept = 0;
  for (const auto& e : preview_events_after(0)) kept += e.text.size();
  state.counters["rss_growth_MB"] = growth_mb;
  state.counters["kept_MB"] = static_cast<double>(kept) / kMB;
}

}  // namespace

BENCHMARK(BM_PreviewSmallFile)->UseRealTime();
BENCHMARK(BM_PreviewHtmlWithAgent)->UseRealTime();
BENCHMARK(BM_PreviewOneMegabyteFile)->UseRealTime();
BENCHMARK(BM_PreviewEventStream)->UseRealTime();
BENCHMARK(BM_PreviewSparseGet)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewLargeInputPosts)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewLargestEvents)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
