// The MCP server against a loopback client that reads its answers as they
// come: time and peak heap (the server's side; the client keeps nothing) of
// the largest batches a request may hold, and of file reads at the read
// limit whose text is escaped the most; and a ping beside 64 clients that
// read their large answers a byte at a time.
#include "bench/heap_count.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "editor/http/budget.hpp"
#include "editor/http/client.hpp"
#include "editor/mcp/server.hpp"
#include "editor/mcp/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik::stage_mcp;

// The largest batch a request may hold.
constexpr int kBatch = 128;
constexpr std::size_t kFileLimit = 512 * 1024;

struct Site {
  fs::path dir;
  std::shared_ptr<McpServerState> state = std::make_shared<McpServerState>();
  std::shared_ptr<tavik::http::Server> server;
  std::uint16_t port = 0;
  Site() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-mcp-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "src");
    std::ofstream(dir / "project.json") << R"({"name":"bench","screens":[],"devices":[]})";
    std::ofstream(dir / "stage.json") << R"({"screens":[]})";
    // Control bytes are escaped the most (7 bytes each in the answer);
    // plain text not at all.
    std::ofstream(dir / "src" / "control.txt", std::ios::binary) << std::string(kFileLimit, '\x01');
    std::ofstream(dir / "src" / "plain.ts", std::ios::binary) << std::string(kFileLimit, 'x');
    const std::string project = dir.string();
    state->current_project = [project] { return std::optional<std::string>(project); };
    auto started = start_server(state, 0);
    if (auto* s = std::get_if<std::shared_ptr<tavik::http::Server>>(&started)) {
      server = *s;
      port = server->port();
    }
  }
  ~Site() {
    if (server) {
      server->stop();
      server->wait(std::chrono::seconds(20));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Site& site() {
  static Site s;
  return s;
}

std::string request_of(std::uint16_t port, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One exchange; the bytes of the answer, read and dropped as they come
// (0 when the exchange failed).
std::size_t exchange(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = request_of(port, body);
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    static thread_local char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

std::string batch_of(const std::string& message, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + message;
  return out + "]";
}

std::string read_call(const char* path) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stage_read_file","arguments":{"path":")") +
         path + R"("}}})";
}

void run(benchmark::State& state, const std::string& body) {
  auto& s = site();
  if (!s.server) {
    state.SkipWithError("the server did not start");
    return;
  }
  double peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t base = heap_count::mark();
    bytes = exchange(s.port, body);
    peak = std::max(peak, heap_count::peak_mb_since(base));
    if (bytes == 0) state.SkipWithError("no answer");
  }
  state.counters["peak_MB"] = peak;
  state.counters["answer_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["body_KB"] = static_cast<double>(body.size()) / 1024.0;
}

void BM_McpBatchOfToolsList(benchmark::State& state) {
  run(state, batch_of(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", kBatch));
}
// One message holding nearly as many values as a body may hold (its id,
// 131,000 empty objects, echoed in the answer).
void BM_McpMessageOfManyValues(benchmark::State& state) {
  std::string id = "[{}";
  for (int i = 1; i < 131000; ++i) id += ",{}";
  run(state, R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "]}");
}
// A batch far past the bound: a million zeros (2 MB), which no project is
// needed for.
void BM_McpMillionZeros(benchmark::State& state) {
  std::string zeros = "[0";
  for (int i = 1; i < 1000000; ++i) zeros += ",0";
  run(state, zeros + "]");
}
void BM_McpBatchOfFileReads(benchmark::State& state) { run(state, batch_of(read_call("src/control.txt"), kBatch)); }
void BM_McpFileReadAtTheLimitControlBytes(benchmark::State& state) { run(state, read_call("src/control.txt")); }
void BM_McpFileReadAtTheLimitPlainText(benchmark::State& state) { run(state, read_call("src/plain.ts")); }

// 64 clients each ask for a read at the read limit (a 3.7 MB answer) and
// read it a byte every 100 ms; beside them, pings are sent and read whole.
// The time is the pings'; the counters are the peak of the answer budget's
// accounting (the slow readers fill it up to its bound, not beyond), the
// peak heap of the whole process meanwhile, and the answers still waiting.
void BM_McpPingBesideSlowReaders(benchmark::State& state) {
  auto& s = site();
  if (!s.server) {
    state.SkipWithError("the server did not start");
    return;
  }
  const std::size_t base = heap_count::mark();
  tavik::http::reset_answer_peak();
  {
    tavik::http::SlowReaders slow(s.port, 64, request_of(s.port, read_call("src/control.txt")),
                                  std::chrono::milliseconds(100));
    // Until every call has been served and the budget has filled.
    if (!tavik::http::holds_within(std::chrono::minutes(5), [&] {
          return slow.sent() == 64 && s.server->active_connections() == 0 && s.server->waiting_connections() == 0 &&
                 tavik::http::answer_bytes_peak() > tavik::http::kAnswerBudget / 2;
        })) {
      state.SkipWithError("the slow readers were not served");
      return;
    }
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    for (auto _ : state)
      if (exchange(s.port, ping) == 0) state.SkipWithError("no answer");
    state.counters["budget_peak_MB"] = static_cast<double>(tavik::http::answer_bytes_peak()) / (1024.0 * 1024.0);
    state.counters["heap_peak_MB"] = heap_count::peak_mb_since(base);
    state.counters["answers_waiting"] = static_cast<double>(s.server->writing_connections());
  }
  // The readers gone, their answers are let go before the next benchmark.
  tavik::http::holds_within(std::chrono::seconds(30), [&] { return s.server->writing_connections() == 0; });
}

}  // namespace

BENCHMARK(BM_McpBatchOfToolsList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpMessageOfManyValues)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpMillionZeros)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpBatchOfFileReads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpFileReadAtTheLimitControlBytes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpFileReadAtTheLimitPlainText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpPingBesideSlowReaders)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
