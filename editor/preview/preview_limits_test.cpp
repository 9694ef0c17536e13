// What one request may cost the preview server: served files are streamed
// from disk and HEAD is answered from the file's size alone; events are
// bounded one by one and together.
#include "common/log.hpp"
#include "editor/http/budget.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/preview/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <random>

namespace tavik::stage_project {
namespace {

using namespace std::chrono_literals;
using http::RawClient;
using http::round_trip;
using testing::http_req;
using testing::preview_answer;
using testing::put;
using testing::TempDir;

constexpr const char* kPlain = "text/plain; charset=utf-8";

// A sparse file of `size` bytes whose first bytes are `start` and last
// bytes `end`.
void sparse_file(const fs::path& p, std::uint64_t size, std::string_view start, std::string_view end = "") {
  put(p, start);
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  if (end.empty()) return;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())), static_cast<ssize_t>(end.size()));
  ::close(fd);
}

class PreviewLimits : public ::testing::Test {
protected:
  void SetUp() override {
    port = start_static_preview(dir.path());
    server = static_preview()->server;
  }
  void TearDown() override {
    stop_static_preview();
    EXPECT_TRUE(server->wait(20s));
  }
  // A generous bound: a loaded machine may parse a large body slowly.
  std::string ask(std::string_view first_line, std::string_view body = "") {
    return round_trip(port, http_req(port, first_line, "", body), 120s);
  }
  TempDir dir;
  std::uint16_t port = 0;
  std::shared_ptr<http::Server> server;
};

TEST_F(PreviewLimits, FilesAreSentExactlyWhateverTheirSize) {
  // Sizes around the block the files are sent in.
  std::mt19937 rng(54);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{3 * 65536 + 17}}) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    put(dir / "f.bin", bytes);
    EXPECT_EQ(ask("GET /f.bin"), preview_answer("200 OK", "application/octet-stream", bytes)) << size;
    EXPECT_EQ(ask("HEAD /f.bin"), preview_answer("200 OK", "application/octet-stream", bytes, true)) << size;
  }
}

TEST_F(PreviewLimits, HugeFilesAreAnsweredWithoutReadingThemWhole) {
  // 5 GiB, far more than the test may hold in memory.
  const std::uint64_t size = 5ull << 30;
  sparse_file(dir / "src" / "big.bin", size, "BIG!");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) +
                           "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(ask("HEAD /src/big.bin"), head);
  // A GET starts sending at once; the client reads a little and goes away.
  {
    RawClient c(port);
    ASSERT_TRUE(c.send(http_req(port, "GET /src/big.bin")));
    ASSERT_TRUE(c.read_until(head + "BIG!", 60s)) << c.received().substr(0, 300);
    ASSERT_TRUE(c.read_until(std::string(65536, '\0'), 60s, head.size()));
    c.close();
  }
  // A page too large for the preview agent is sent as it is.
  const std::uint64_t page = kMaxPreviewAgentPage + 1;
  sparse_file(dir / "huge.html", page, "<html><body>");
  {
    log::Capture cap;
    const std::string page_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(page) +
                                  "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(ask("HEAD /huge.html"), page_head);
    EXPECT_NE(cap.err().find("页面太大"), std::string::npos) << cap.err();
  }
}

TEST_F(PreviewLimits, OneEventIsBoundedWithAClearAnswer) {
  const std::string too_large = preview_answer("413 Payload Too Large", kPlain, kPreviewEventTooLarge);
  const std::uint64_t before = preview_event_counter();
  // Announced too large: refused before the body is read.
  for (const char* path : {"POST /api/input", "POST /api/device/input", "POST /api/output"}) {
    RawClient c(port);
    ASSERT_TRUE(c.send(std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Length: " + std::to_string(kMaxPreviewEventBody + 1) + "\r\n\r\n"));
    EXPECT_EQ(c.read_all(20s), too_large) << path;
  }
  // A body within the bound whose event would be larger (short numbers
  // written out in full): refused too, no id taken.
  std::string grows = "[";
  while (grows.size() < kMaxPreviewEventText / 3) grows += "1e9,";
  grows += "1]";
  EXPECT_EQ(ask("POST /api/input", grows), too_large);
  {
    log::Capture cap;
    EXPECT_EQ(ask("POST /api/output", grows), too_large);
    EXPECT_EQ(cap.out(), "");
  }
  EXPECT_EQ(preview_event_counter(), before);
  // The largest event that fits is taken.
  const std::string fits = "\"" + std::string(kMaxPreviewEventText - 40, 'x') + "\"";
  EXPECT_EQ(ask("POST /api/input", fits), preview_answer("204 No Content", kPlain, ""));
  EXPECT_EQ(preview_event_counter(), before + 1);
}

TEST_F(PreviewLimits, TheOutputLineIsCapped) {
  log::Capture cap;
  const std::string value = "\"" + std::string(kMaxPreviewLogText - 2, 'a') + "你好\"";
  EXPECT_EQ(ask("POST /api/output", value), preview_answer("204 No Content", kPlain, ""));
  // Cut before the first character that no longer fits whole.
  EXPECT_EQ(cap.out(), "[preview:output] \"" + std::string(kMaxPreviewLogText - 2, 'a') + "…（共 " +
                           std::to_string(value.size()) + " 字节）\n");
  // The event itself is whole.
  const auto events = preview_events_after(preview_event_counter() - 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "event: output\ndata: " + value + "\n\n");
}

// The resident memory of this process in bytes.
std::int64_t resident_now() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// A connection to the preview server; with `receive_buffer` its receive
// buffer is set that small before it connects, so the server keeps what it
// does not read.
int loopback_socket(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

void send_until_refused(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server answered early and closed
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Memory, not time: a whole GET of a 2 GB sparse file, read and thrown away
// block by block in this process, and 50 posts of 8 MB leave the resident
// memory of the process (server and client) near where it was.
TEST_F(PreviewLimits, LargeRequestsCostLittleMemory) {
  const std::uint64_t size = 2ull << 30;
  sparse_file(dir / "src" / "big.bin", size, "BIG!");
  const std::int64_t before_get = resident_now();
  std::int64_t peak = before_get;
  std::uint64_t got = 0;
  {
    int fd = loopback_socket(port);
    ASSERT_GE(fd, 0);
    send_until_refused(fd, http_req(port, "GET /src/big.bin"));
    static char block[1 << 16];
    for (std::uint64_t next = 0;;) {
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      if (got >= next) {
        peak = std::max(peak, resident_now());
        next = got + (32u << 20);
      }
    }
    ::close(fd);
  }
  const std::string head = preview_head("200 OK", "application/octet-stream", size);
  EXPECT_EQ(got, head.size() + size);
  const double get_growth = static_cast<double>(peak - before_get) / (1 << 20);
  EXPECT_LT(get_growth, 50.0);

  const std::string body = "\"" + std::string((8u << 20) - 2, 'x') + "\"";
  const std::string post_head = "POST /api/input HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::int64_t before_posts = resident_now();
  int refused = 0;
  for (int i = 0; i < 50; ++i) {
    int fd = loopback_socket(port);
    ASSERT_GE(fd, 0);
    send_until_refused(fd, post_head);
    send_until_refused(fd, body);
    char answer[256];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n > 0 && std::string_view(answer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 413 ")) ++refused;
    ::close(fd);
  }
  const double posts_growth = static_cast<double>(resident_now() - before_posts) / (1 << 20);
  EXPECT_LT(posts_growth, 100.0);
  std::printf("[memory] 2 GB GET: peak growth %.1f MB; 50 x 8 MB posts: growth %.1f MB, %d answered 413\n",
              get_growth, posts_growth, refused);
}

// A page at the agent's size bound, stored sparse: HEAD is answered from
// its size, and eight GETs at once stream it with the agent inserted before
// its last "</body>", a block at a time.
TEST_F(PreviewLimits, PagesAreStreamedWithTheAgent) {
  const std::uint64_t size = kMaxPreviewAgentPage;
  const std::string start = "<html><body>", end = "</body><!-- </BODY> --></body></html>";
  sparse_file(dir / "big.html", size, start, end);
  const std::string& agent = preview_agent_script();
  const std::string head = preview_head("200 OK", "text/html; charset=utf-8", size + agent.size());
  EXPECT_EQ(ask("HEAD /big.html"), head);

  const std::string tail = "</body><!-- </BODY> -->" + agent + "</body></html>";
  const std::int64_t before = resident_now();
  std::atomic<std::int64_t> peak{before};
  std::vector<std::thread> readers;
  std::vector<std::string> first(8), last(8);
  std::vector<std::uint64_t> got(8, 0);
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&, i] {
      int fd = loopback_socket(port);
      if (fd < 0) return;
      send_until_refused(fd, http_req(port, "GET /big.html"));
      std::vector<char> block(1 << 16);
      for (std::uint64_t next = 0;;) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n <= 0) break;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        if (first[i].size() < head.size() + start.size()) first[i] += bytes.substr(0, head.size() + start.size());
        last[i] += bytes;
        if (last[i].size() > 2 * tail.size()) last[i].erase(0, last[i].size() - tail.size());
        got[i] += static_cast<std::uint64_t>(n);
        if (got[i] >= next) {
          std::int64_t now = resident_now(), seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          next = got[i] + (8u << 20);
        }
      }
      ::close(fd);
    });
  for (auto& t : readers) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i], head.size() + size + agent.size()) << i;
    EXPECT_EQ(first[i].substr(0, head.size() + start.size()), head + start) << i;
    ASSERT_GE(last[i].size(), tail.size()) << i;
    EXPECT_EQ(last[i].substr(last[i].size() - tail.size()), tail) << i;
  }
  const double growth = static_cast<double>(peak.load() - before) / (1 << 20);
  // Read whole, each page would cost 32 MB several times over.
  EXPECT_LT(growth, 100.0);
  std::printf("[memory] 8 GETs of a 32 MB page at once: peak growth %.1f MB\n", growth);
}

// 64 clients that each ask for a 32 MiB page and read it a byte at a time
// hold no worker: the page is sent from disk by the writing thread as they
// read, a health probe beside them is answered, and the answer budget's own
// accounting stays far below its bound.
TEST_F(PreviewLimits, SlowReadersOfALargePageHoldNoWorker) {
  const std::uint64_t size = kMaxPreviewAgentPage;
  // Its end tag in its last block, where the agent's place is looked for first.
  sparse_file(dir / "big.html", size, "<html><body>", "</body></html>");
  const std::size_t before = http::answer_bytes_held();
  http::reset_answer_peak();
  const std::string health =
      preview_answer("200 OK", "application/json; charset=utf-8", R"({"mode":"editor-preview","ok":true})");
  {
    http::SlowReaders slow(port, 64, http_req(port, "GET /big.html"), 100ms);
    ASSERT_TRUE(http::holds_within(120s, [&] {
      return slow.sent() == 64 && server->writing_connections() == 64 && server->active_connections() == 0;
    })) << server->writing_connections() << " " << server->active_connections();
    // A generous bound: the point is that it is answered, not how fast.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(port, http_req(port, "GET /api/health"), 60s), health) << i;
    EXPECT_LE(http::answer_bytes_peak(), http::kAnswerBudget);
    // Files take nothing from it: only the heads and the agent, a few KB each.
    EXPECT_LT(http::answer_bytes_peak(), before + 64 * 16 * 1024);
  }
  EXPECT_TRUE(http::holds_within(60s, [&] { return server->writing_connections() == 0 && http::answer_bytes_held() == before; }));
}

// What a client read of its answer: its first and last bytes, and how many.
struct Read {
  std::string first, last;
  std::uint64_t bytes = 0;
};

// Reads every connection of `fds` at once until each is closed (or the time
// runs out), keeping `first` and `last` bytes of each; closes them.
std::vector<Read> read_all_at_once(std::vector<int> fds, std::size_t first, std::size_t last,
                                   std::chrono::seconds within) {
  std::vector<Read> got(fds.size());
  std::vector<char> block(1 << 16);
  // Reading now: a window as large as the connection allows.
  const int window = 1 << 20;
  for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  const auto until = std::chrono::steady_clock::now() + within;
  for (std::size_t open = fds.size(); open > 0 && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0) {
        polled.push_back(pollfd{fds[i], POLLIN, 0});
        of.push_back(i);
      }
    if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!polled[k].revents) continue;
      const std::size_t i = of[k];
      const ssize_t n = ::recv(fds[i], block.data(), block.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        --open;
        continue;
      }
      const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
      Read& r = got[i];
      if (r.first.size() < first) r.first += bytes.substr(0, first - r.first.size());
      r.last += bytes;
      if (r.last.size() > 2 * last) r.last.erase(0, r.last.size() - last);
      r.bytes += static_cast<std::uint64_t>(n);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return got;
}

// More clients than answers may wait for them ask for a large page and do
// not read: those past the bound are refused (503, before any byte of their
// answer), never given a 200 cut short. Each of them, and a client that
// reads at once beside them, gets the whole page or the refusal.
TEST_F(PreviewLimits, AnswersPastTheWaitingBoundAreRefusedNeverCutShort) {
  // Larger than the system's socket buffers take of an answer.
  const std::uint64_t size = 6u << 20;
  const std::string end = "</body></html>";
  sparse_file(dir / "big.html", size, "<html><body>", end);
  const std::string& agent = preview_agent_script();
  const std::string head = preview_head("200 OK", "text/html; charset=utf-8", size + agent.size());
  const std::string tail = agent + end;
  const std::string place_refused = preview_answer("503 Service Unavailable", kPlain, "too many answers waiting");
  const std::string cap_refused = preview_answer("503 Service Unavailable", kPlain, "too many connections");
  // Whether a client's answer is the whole page (1), a refusal (0), or
  // anything else (-1), from its first `first` bytes and its last ones.
  const std::size_t first = std::max({head.size() + 12, place_refused.size(), cap_refused.size()});
  const auto outcome = [&](const Read& r) {
    if (r.first == place_refused || r.first == cap_refused) return r.bytes == r.first.size() ? 0 : -1;
    const bool whole = r.bytes == head.size() + size + agent.size() && r.first.starts_with(head + "<html><body>") &&
                       r.last.size() >= tail.size() && r.last.ends_with(tail);
    return whole ? 1 : -1;
  };
  const std::size_t bound = http::Options{}.max_writing;
  std::vector<int> idle;
  // One at a time, each until its answer (or refusal) has begun.
  for (std::size_t i = 0; i < bound + 14; ++i) {
    const int fd = loopback_socket(port, http::kSmallReceiveBuffer);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    send_until_refused(fd, http_req(port, "GET /big.html"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << i;
  }
  ASSERT_TRUE(http::holds_within(60s, [&] {
    return server->active_connections() == 0 && server->waiting_connections() == 0;
  }));
  EXPECT_LE(server->writing_connections(), bound);
  // A client that reads at once beside them.
  Read beside;
  {
    const std::string got = round_trip(port, http_req(port, "GET /big.html"), 120s);
    beside.first = got.substr(0, first);
    beside.last = got.substr(got.size() - std::min(got.size(), tail.size()));
    beside.bytes = got.size();
  }
  EXPECT_NE(outcome(beside), -1) << beside.bytes << " bytes: " << beside.first;
  // The idle clients read now: each gets its whole answer or its refusal.
  std::size_t whole = 0, refused = 0;
  const auto got = read_all_at_once(idle, first, tail.size(), 300s);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const int o = outcome(got[i]);
    EXPECT_NE(o, -1) << i << ": " << got[i].bytes << " bytes: " << got[i].first;
    whole += o == 1;
    refused += o == 0;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_LE(whole, bound);
  EXPECT_EQ(whole + refused, idle.size());
  EXPECT_TRUE(http::holds_within(60s, [&] { return server->writing_connections() == 0; }));
}

TEST_F(PreviewLimits, SlowClientsDoNotShutOthersOut) {
  http::SlowClients slow(port, 80, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ",
                         200ms);
  for (int i = 0; i < 200 && server->waiting_connections() <= 64; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(server->waiting_connections(), 64u);
  const std::string health =
      preview_answer("200 OK", "application/json; charset=utf-8", R"({"mode":"editor-preview","ok":true})");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(round_trip(port, http_req(port, "GET /api/health"), 10s), health) << i;
    std::this_thread::sleep_for(300ms);
  }
}

TEST(PreviewEventBusBytes, KeepsTheNewestWithinItsBytes) {
  const std::string big(kMaxPreviewEventText - 100, 'b');
  const std::uint64_t before = preview_event_counter();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(push_preview_event("input", nlohmann::json{{"i", i}, {"s", big}}));
  const auto kept = preview_events_after(0);
  std::size_t bytes = 0;
  for (const auto& e : kept) bytes += e.text.size();
  EXPECT_LE(bytes, kPreviewEventBytes);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().id, before + 12);
  EXPECT_GT(bytes + kept.front().text.size(), kPreviewEventBytes);  // as many as fit
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, kept[i - 1].id + 1);
  // Small events afterwards refill it up to the count bound.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(push_preview_event("input", nlohmann::json(i)));
  EXPECT_EQ(preview_events_after(0).size(), kPreviewEventCap);
  // One too large is refused and takes no id.
  const std::uint64_t now = preview_event_counter();
  EXPECT_FALSE(push_preview_event("input", std::string(kMaxPreviewEventText, 'c')));
  EXPECT_EQ(preview_event_counter(), now);
}

}  // namespace
}  // namespace tavik::stage_project
