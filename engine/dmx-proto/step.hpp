#pragma once
// Step input: return boxes report every tile's step sensor as ArtDmx packets.
// `step` holds the decoding rules; `protocol` holds the receiver that listens
// on one or two UDP ports and keeps the latest state of every reporting cell.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/udp.hpp"

namespace tavik::step {

// Receive buffer of one datagram; a longer datagram is a receive error.
constexpr std::size_t kRecvBuffer = 1024;

// The universe and DMX data of an accepted step packet.
struct StepPacket {
  std::uint8_t universe = 0;
  std::vector<std::uint8_t> data;
};

// Header and data rules: at least 18 bytes, "Art-Net\0", OpCode 00 50; the
// universe is the SubUni byte. The data are the first min(L - 18, Length)
// bytes (Length low byte first), padded with zeros up to Length when Length
// is at most 512. None when the header is refused.
std::optional<StepPacket> read_packet(const std::uint8_t* buf, std::size_t len);

// The tiles a packet on `universe` reports, ordered by tile number (true =
// pressed). A tile t is decoded relative to the first range containing it,
// which must have step universe `universe`: step channel s = (t - start) x 3 +
// step_channel_base; data[s-1] and data[s+1] must both be 1, data[s] = 1 means
// pressed. Channels never wrap: only tiles whose bytes lie inside the data.
std::map<std::uint32_t, bool> decode_tiles(std::uint8_t universe, const std::vector<std::uint8_t>& data,
                                           const addr::RangeList& ranges, std::uint8_t step_channel_base);

// Wired tile number -> grid index: n = max(W x H, numbering length) entries,
// entry k = k, then entry numbering[i] = i for every grid index i with
// numbering[i] < n (later i win).
std::vector<std::uint32_t> tile_cell_table(std::uint32_t width, std::uint32_t height,
                                           const std::vector<std::uint32_t>& numbering);

// Folds one packet interval into the running average (ms, 0 = no estimate):
// dt in 1..2000 gives dt for a first estimate, else (dt + 3 x average) / 4;
// other dt leave it unchanged. Safe when several threads update it at once.
void update_interval_average(std::atomic<std::uint64_t>& average, std::uint64_t dt_ms);

// The sources step packets are accepted from.
using SourceSet = std::vector<udp::Address>;

// The venue's return boxes: the site assembly's return-box addresses when any
// of them reads as an IP address, else the device's return addresses. Texts
// are trimmed; "IP" and "IP:port" are read, anything else is skipped.
SourceSet return_box_sources(const std::vector<std::string>& site_return_ips,
                             const std::vector<std::string>& device_return_ips);

// Whether a sender passes the source filter: its IP (port ignored) is in the
// set; with an empty set (no return box known) only loopback senders pass.
bool source_accepted(const SourceSet& sources, const udp::Address& sender);

// "[0, 1]".
std::string bracket_list(const std::vector<std::uint32_t>& items);

}  // namespace tavik::step

namespace tavik::protocol {

// The latest state of every cell that reported: (x, y) -> pressed.
using StepCellMap = std::map<std::pair<std::uint32_t, std::uint32_t>, bool>;

// The shared state table: written by the receiving threads, copied by the
// frame loop once per frame.
struct StepCellStates {
  std::mutex mu;
  StepCellMap cells;
};

// What the receiving threads share with the frame loop.
struct StepShared {
  StepCellStates states;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> rx_packets{0};
  std::atomic<std::uint64_t> rx_dropped{0};
  // Datagrams that could not be received whole (longer than the buffer) or
  // failed otherwise; time-outs are not counted.
  std::atomic<std::uint64_t> rx_errors{0};
  std::atomic<std::uint64_t> avg_interval_ms{0};
};

// Everything one receiving thread owns.
struct StepThreadContext {
  udp::Socket socket;
  addr::RangeList ranges;
  std::vector<std::uint32_t> tile_cells;
  step::SourceSet sources;
  std::uint32_t width = 0, height = 0;
  addr::PixelLayout layout = addr::PixelLayout::RowMajor;
  std::uint8_t step_channel_base = 1;
  std::uint8_t channels_per_tile = 3;
  std::shared_ptr<StepShared> shared;
};

// The running receiver. Dropping it raises the stop flag and joins every
// receiving thread (each ends within one 200 ms receive time-out).
class StepListener {
public:
  StepListener();
  ~StepListener();
  StepListener(StepListener&&) noexcept;
  StepListener& operator=(StepListener&&) noexcept;

  // A copy of the state table.
  StepCellMap cells() const;
  std::uint64_t rx_packets() const;
  std::uint64_t rx_dropped() const;
  std::uint64_t rx_errors() const;
  std::uint64_t avg_interval_ms() const;
  // Local ports of the listening sockets (listen first, then backup).
  const std::vector<std::uint16_t>& local_ports() const { return ports_; }

private:
  friend StepListener start_step_listener(const std::string&, const std::optional<std::string>&,
                                          const addr::RangeList&, const std::vector<std::uint32_t>&,
                                          const step::SourceSet&, std::uint32_t, std::uint32_t,
                                          addr::PixelLayout, std::uint8_t);
  void stop_and_join();
  struct Threads;
  std::shared_ptr<StepShared> shared_;
  std::unique_ptr<Threads> threads_;
  std::vector<std::uint16_t> ports_;
};

// Binds the listen address ("IP:port") with a 200 ms receive time-out and,
// when given and different, the backup address; starts one receiving thread
// per socket. Throws Error "收踩监听启动失败（{listen}）: {error}" when the
// listen socket cannot be set up.
StepListener start_step_listener(const std::string& listen, const std::optional<std::string>& backup,
                                 const addr::RangeList& ranges, const std::vector<std::uint32_t>& numbering,
                                 const step::SourceSet& sources, std::uint32_t width, std::uint32_t height,
                                 addr::PixelLayout layout, std::uint8_t step_channel_base);

// The body of one receiving thread; returns once the stop flag is set.
void run_step_receiver(StepThreadContext& ctx);

}  // namespace tavik::protocol
