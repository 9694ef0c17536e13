/*
 * Receives step packets over UDP and keeps the latest pressed state per canvas cell.
 * start_step_listener binds the sockets and starts one thread per socket running
 * run_step_receiver; there a datagram passes the source filter, read_packet, decode_tiles and the
 * tile-to-cell table before its states are written under the mutex. The threads and the
 * StepListener share one StepShared, through which the listener reads the counters and the table.
 * It also carries the stop flag, which must be raised before the threads are joined, because the
 * receive loop runs until it sees it.
 */
#include "engine/dmx-proto/step.hpp"

#include <chrono>
#include <cstring>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"

namespace tavik::step {

std::optional<StepPacket> read_packet(const std::uint8_t* buf, std::size_t len) {
  static constexpr std::uint8_t kId[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  // The length test comes first, so the identifier and the header bytes up to index 17 are read
  // only when they exist.
  if (len < 18 || std::memcmp(buf, kId, 8) != 0 || buf[8] != 0x00 || buf[9] != 0x50) return std::nullopt;
  StepPacket p;
  p.universe = buf[14];
  // Bytes 0x80 0x01 give 128 + 256 = 384.
  std::size_t declared = buf[16] + 256u * buf[17];
  std::size_t take = std::min(len - 18, declared);
  p.data.assign(buf + 18, buf + 18 + take);
  // Zeros added here never make a tile report: a tile reaching into them has 0 as its last marker
  // byte, and decode_tiles wants 1.
  if (declared <= 512 && take < declared) p.data.resize(declared, 0);
  return p;
}

std::map<std::uint32_t, bool> decode_tiles(std::uint8_t universe, const std::vector<std::uint8_t>& data,
                                           const addr::RangeList& ranges, std::uint8_t step_channel_base) {
  std::map<std::uint32_t, bool> out;
  // 64-bit arithmetic keeps offsets and tile numbers from wrapping when a range ends near the
  // 32-bit limit.
  const std::uint64_t n = data.size();
  auto first_containing = [&](std::uint32_t t) -> std::size_t {
    for (std::size_t j = 0; j < ranges.size(); ++j)
      if (ranges[j].start <= t && t <= ranges[j].end) return j;
    return ranges.size();
  };
  // A tile counts relative to the first range containing it, which must be a
  // range of this universe; only offsets whose three bytes lie inside the data
  // can report, so each range is walked over at most that many tiles.
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    // Walks the range from its first tile. With base 1, offset 1 gives s = 4 and reads bytes 3, 4
    // and 5, so it needs at least 6 bytes of data.
    const addr::UniverseRange& r = ranges[j];
    if (r.rx_u != universe || r.start > r.end) continue;
    for (std::uint64_t off = 0;; ++off) {
      std::uint64_t s = off * 3 + step_channel_base;
      if (s + 1 >= n) break;
      std::uint64_t t64 = r.start + off;
      if (t64 > r.end) break;
      auto t = static_cast<std::uint32_t>(t64);
      // Base 0 puts the first tile at s = 0, which has no byte before it, so that tile is skipped
      // and the walk goes on. A tile also held by an earlier range is left to that range, even
      // when that range is on another universe.
      if (s < 1 || first_containing(t) != j) continue;
      // Without both markers the tile is left out of the result, so its cell keeps its earlier
      // state instead of turning released.
      if (data[s - 1] != 1 || data[s + 1] != 1) continue;
      out[t] = data[s] == 1;
    }
  }
  return out;
}

// Inverts the numbering: numbering maps grid index to tile, the table maps tile to grid index. For
// a 3 x 1 grid, {2, 0, 1} becomes {1, 2, 0}. Tiles the numbering does not name keep their own
// number.
std::vector<std::uint32_t> tile_cell_table(std::uint32_t width, std::uint32_t height,
                                           const std::vector<std::uint32_t>& numbering) {
  std::uint64_t cells = static_cast<std::uint64_t>(width) * height;
  std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(cells, numbering.size()));
  std::vector<std::uint32_t> table(n);
  for (std::size_t k = 0; k < n; ++k) table[k] = static_cast<std::uint32_t>(k);
  for (std::size_t i = 0; i < numbering.size(); ++i)
    if (numbering[i] < n) table[numbering[i]] = static_cast<std::uint32_t>(i);
  return table;
}

void update_interval_average(std::atomic<std::uint64_t>& average, std::uint64_t dt_ms) {
  if (dt_ms < 1 || dt_ms > 2000) return;
  std::uint64_t cur = average.load();
  std::uint64_t next;
  do {
    // The division rounds down, so 41 after 40 leaves 40. With both inputs at least 1 the result
    // is at least 1, so a running average never falls back to the 0 that means no estimate.
    next = cur == 0 ? dt_ms : (dt_ms + 3 * cur) / 4;
  } while (!average.compare_exchange_weak(cur, next));
}

namespace {
std::optional<udp::Address> read_source(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  // A bare IP is tried before the IP:port form; either will do, as sources are compared by IP
  // alone.
  if (auto ip = udp::parse_ip(text)) return ip;
  if (auto sa = udp::parse_address(text)) return sa;
  return std::nullopt;
}

void add_sources(SourceSet& set, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto a = read_source(t);
    if (!a) continue;
    bool dup = false;
    // One box listed with and without a port would otherwise enter the set twice and raise the box
    // count in the log.
    for (const auto& have : set) dup = dup || udp::same_ip(have, *a);
    if (!dup) set.push_back(*a);
  }
}
}  // namespace

SourceSet return_box_sources(const std::vector<std::string>& site_return_ips,
                             const std::vector<std::string>& device_return_ips) {
  SourceSet set;
  add_sources(set, site_return_ips);
  // The device addresses stand in only when no site text could be read; the two lists are never
  // mixed.
  if (set.empty()) add_sources(set, device_return_ips);
  return set;
}

bool source_accepted(const SourceSet& sources, const udp::Address& sender) {
  if (sources.empty()) return udp::is_loopback(sender);
  for (const auto& s : sources)
    if (udp::same_ip(s, sender)) return true;
  return false;
}

std::string bracket_list(const std::vector<std::uint32_t>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(items[i]);
  }
  return s + "]";
}

}  // namespace tavik::step

namespace tavik::protocol {

namespace {

using Clock = std::chrono::steady_clock;

// Cuts off fractions, so 4.9 s counts as 4 and a 5 s throttle needs the full five seconds;
// negative spans become 0.
std::uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// An Error from here is fatal for the listen address and only logged for the backup, as
// start_step_listener decides.
udp::Socket bind_listen(const std::string& text) {
  auto a = udp::parse_address(text);
  if (!a) throw Error("无效的地址「" + text + "」：应为 IP:端口");
  return udp::Socket::bind(*a);
}

}  // namespace

// Completed only in this file, which is why the constructor, destructor and moves of StepListener
// are defined here and not in the header.
struct StepListener::Threads {
  std::vector<sys::Thread> list;
};

StepListener::StepListener() = default;
StepListener::~StepListener() { stop_and_join(); }
// The threads refer to StepShared and their own contexts, never to the listener, so moving it does
// not disturb them. The source is left with null pointers and has nothing to join.
StepListener::StepListener(StepListener&& o) noexcept = default;
StepListener& StepListener::operator=(StepListener&& o) noexcept {
  if (this != &o) {
    // The old threads must end before their handles are overwritten.
    stop_and_join();
    shared_ = std::move(o.shared_);
    threads_ = std::move(o.threads_);
    ports_ = std::move(o.ports_);
  }
  return *this;
}

void StepListener::stop_and_join() {
  // Raised before the joins, which would otherwise wait for threads that keep receiving.
  if (shared_) shared_->stop.store(true);
  if (threads_) {
    for (auto& t : threads_->list)
      if (t.joinable()) t.join();
    threads_.reset();
  }
}

StepCellMap StepListener::cells() const {
  // A default-constructed or moved-from listener has no shared state; it reports an empty table
  // and zero counters.
  if (!shared_) return {};
  std::lock_guard lk(shared_->states.mu);
  return shared_->states.cells;
}
std::uint64_t StepListener::rx_packets() const { return shared_ ? shared_->rx_packets.load() : 0; }
std::uint64_t StepListener::rx_dropped() const { return shared_ ? shared_->rx_dropped.load() : 0; }
std::uint64_t StepListener::rx_errors() const { return shared_ ? shared_->rx_errors.load() : 0; }
std::uint64_t StepListener::avg_interval_ms() const { return shared_ ? shared_->avg_interval_ms.load() : 0; }

StepListener start_step_listener(const std::string& listen, const std::optional<std::string>& backup,
                                 const addr::RangeList& ranges, const std::vector<std::uint32_t>& numbering,
                                 const step::SourceSet& sources, std::uint32_t width, std::uint32_t height,
                                 addr::PixelLayout layout, std::uint8_t step_channel_base) {
  // All binding happens before a thread starts, so a failing listen address throws with nothing
  // running.
  std::vector<udp::Socket> sockets;
  std::vector<std::uint16_t> ports;
  try {
    udp::Socket s = bind_listen(listen);
    s.set_recv_timeout(std::chrono::milliseconds(200));
    ports.push_back(s.local_address().port());
    sockets.push_back(std::move(s));
  } catch (const Error& e) {
    throw Error("收踩监听启动失败（" + listen + "）: " + e.message());
  }
  if (backup) {
    auto b = udp::parse_address(*backup);
    auto l = udp::parse_address(listen);
    // Compares the parsed addresses as well as the texts, so a backup that means the same endpoint
    // opens no second socket.
    bool same = b && l && b->same(*l);
    if (!same && *backup != listen) {
      try {
        udp::Socket s = bind_listen(*backup);
        try {
          s.set_recv_timeout(std::chrono::milliseconds(200));
        } catch (const Error&) {
        }
        // Stays 0 when the port cannot be read, so ports still lines up with sockets.
        std::uint16_t port = 0;
        try {
          port = s.local_address().port();
        } catch (const Error&) {
        }
        ports.push_back(port);
        sockets.push_back(std::move(s));
        log::out("[step] 同时在听 " + *backup + "（另一个端口也不放过，谁先来包用谁）");
      } catch (const Error& e) {
        log::out("[step] ⚠ 备端口 " + *backup + " 绑不上（忽略，只听 " + listen + "）：" + e.message());
      }
    }
  }
  if (sources.empty())
    log::out("[step] ⚠ 未配置回传盒地址：只接收本机回环地址（127.0.0.1 / ::1）发来的踩踏包");

  // Holds the threads from the start: if a later step here throws, its destructor stops and joins
  // those already running.
  StepListener l;
  l.shared_ = std::make_shared<StepShared>();
  l.threads_ = std::make_unique<StepListener::Threads>();
  l.ports_ = ports;
  const auto table = step::tile_cell_table(width, height, numbering);
  for (auto& sock : sockets) {
    auto ctx = std::make_shared<StepThreadContext>();
    ctx->socket = std::move(sock);
    ctx->ranges = ranges;
    ctx->tile_cells = table;
    ctx->sources = sources;
    ctx->width = width;
    ctx->height = height;
    ctx->layout = layout;
    ctx->step_channel_base = step_channel_base;
    ctx->shared = l.shared_;
    // The lambda's copy of ctx keeps the context, and through it StepShared, alive as long as the
    // thread needs them.
    l.threads_->list.emplace_back("step-rx", sys::kDefaultStack, [ctx] {
      try {
        run_step_receiver(*ctx);
      } catch (...) {
        // An internal fault ends this thread only.
      }
    });
  }
  return l;
}

void run_step_receiver(StepThreadContext& ctx) {
  StepShared& sh = *ctx.shared;
  const Clock::time_point start = Clock::now();
  // Starting 30 s in the past lets the first message of each kind through its 5 s, 10 s or 2 s
  // throttle at once. The clocks are local, so each receiving thread throttles on its own.
  Clock::time_point foreign_clock = start - std::chrono::seconds(30);
  Clock::time_point empty_clock = foreign_clock;
  Clock::time_point press_clock = foreign_clock;
  std::optional<Clock::time_point> previous;
  bool first_delivered = false;
  std::uint16_t local_port = 0;
  try {
    local_port = ctx.socket.local_address().port();
  } catch (const Error&) {
  }
  std::string rx_list;
  {
    std::vector<std::uint32_t> us;
    for (const auto& r : ctx.ranges) us.push_back(r.rx_u);
    rx_list = step::bracket_list(us);
  }

  std::vector<std::uint8_t> buf(step::kRecvBuffer);
  while (!sh.stop.load()) {
    std::size_t got = 0;
    udp::Address from;
    udp::RecvStatus st = ctx.socket.recv_from(buf.data(), buf.size(), got, from);
    // The time-out is what brings an idle thread back to the stop flag.
    if (st == udp::RecvStatus::TimedOut) continue;
    if (st != udp::RecvStatus::Ok) {
      sh.rx_errors.fetch_add(1);
      continue;
    }
    if (from.family() != AF_INET && from.family() != AF_INET6) continue;

    // Filtering comes before parsing: a foreign datagram counts as dropped, never as a packet,
    // whatever it contains.
    if (!step::source_accepted(ctx.sources, from)) {
      sh.rx_dropped.fetch_add(1);
      auto now = Clock::now();
      if (whole_seconds(now - foreign_clock) >= 5) {
        log::out("[play] ⚠ 丢弃非本工程设备的踩踏包：来源 " + from.text() + "（已配盒子 " +
                 std::to_string(ctx.sources.size()) + " 个）");
        foreign_clock = now;
      }
      continue;
    }

    auto packet = step::read_packet(buf.data(), got);
    // A refused header from an accepted source changes no counter.
    if (!packet) continue;
    sh.rx_packets.fetch_add(1);

    auto now = Clock::now();
    // Intervals are measured per thread, thus per port, but all feed one shared average. Packets
    // that report no tile count as well, since previous is set before decoding.
    if (previous) {
      auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous).count();
      step::update_interval_average(sh.avg_interval_ms, dt < 0 ? 0 : static_cast<std::uint64_t>(dt));
    }
    previous = now;

    auto tiles = step::decode_tiles(packet->universe, packet->data, ctx.ranges, ctx.step_channel_base);
    if (tiles.empty()) {
      // Such a packet was already counted in rx_packets, so it appears in both counters.
      sh.rx_dropped.fetch_add(1);
      if (whole_seconds(now - empty_clock) >= 10) {
        log::out("[step] ⚠ 收到 " + from.text() + " 的 ArtDmx，但 universe=" + std::to_string(packet->universe) +
                 " 不在踩踏域（本机踩踏域 " + rx_list + "），已忽略");
        empty_clock = now;
      }
      continue;
    }

    std::vector<std::uint32_t> pressed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
    for (const auto& [t, on] : tiles)
      if (on) pressed.push_back(t);
    {
      // One lock covers the whole packet, so cells() never copies a half-applied one; the log text
      // is built after it is released.
      std::lock_guard lk(sh.states.mu);
      for (const auto& [t, on] : tiles) {
        // A tile number past the table is used directly as the grid index.
        std::uint32_t g = t < ctx.tile_cells.size() ? ctx.tile_cells[t] : t;
        auto [x, y] = addr::tile_xy(g, ctx.width, ctx.height, ctx.layout);
        // Tiles that fall outside the canvas are not stored. They still count as decoded and can
        // appear in the pressed list of the log without a cell beside them.
        if (x < ctx.width && y < ctx.height) {
          sh.states.cells[{x, y}] = on;
          if (on) cells.emplace_back(x, y);
        }
      }
    }

    if (!first_delivered) {
      log::out("[step] 已收到踩踏包：本机端口 " + std::to_string(local_port) + " ← 来源 " + from.text() +
               " universe=" + std::to_string(packet->universe) + " 解析出 " + std::to_string(tiles.size()) +
               " 块砖（链路通，等待踩踏）");
      first_delivered = true;
    }
    if (!pressed.empty() && now - press_clock >= std::chrono::milliseconds(2000)) {
      std::string c = "[";
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) c += ", ";
        c += "(" + std::to_string(cells[i].first) + ", " + std::to_string(cells[i].second) + ")";
      }
      c += "]";
      log::out("[step] 踩踏：来源 " + from.text() + " universe=" + std::to_string(packet->universe) + " 砖 " +
               step::bracket_list(pressed) + " → 画布 " + c);
      press_clock = now;
    }
  }
}

}  // namespace tavik::protocol
