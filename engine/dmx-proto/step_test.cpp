/*
 * Tests the step input in two layers. The first part calls the decoding rules directly with tables
 * of packets, ranges and addresses. The second starts real listeners on loopback, sends datagrams
 * from a Sender and watches counters, cells and captured log text. Since the receiving threads
 * work on their own time, these tests poll with wait_for before they check a result, and two of
 * them replace the listener with an empty one to join its threads before reading the log.
 */
#include "engine/dmx-proto/step.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/dmx-proto/artnet.hpp"

namespace tavik::step {
namespace {

using Bytes = std::vector<std::uint8_t>;
using R = addr::UniverseRange;

// Builds a datagram around data. By default Length matches the data; passing declared makes the
// header claim another size without changing the bytes sent.
Bytes packet(std::uint8_t u, const Bytes& data, int declared = -1) {
  std::size_t d = declared < 0 ? data.size() : static_cast<std::size_t>(declared);
  Bytes p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 0x0E, 0, 0, u, 0,
             static_cast<std::uint8_t>(d & 0xFF), static_cast<std::uint8_t>(d >> 8)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(StepPacket, HeaderAndDataTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
    std::size_t data_len;
  };
  Bytes wrong_id = packet(0, {1, 1, 1});
  wrong_id[3] = '_';
  Bytes wrong_op = packet(0, {1, 1, 1});
  wrong_op[9] = 0x52;
  // An empty packet is exactly the 18 header bytes, so removing one gives the longest datagram
  // that must still be refused.
  Bytes short17 = packet(0, {});
  short17.pop_back();
  Bytes six = {1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"length 0", packet(0, {}), true, 0},
      {"17-byte datagram", short17, false, 0},
      {"wrong identifier", wrong_id, false, 0},
      {"wrong OpCode", wrong_op, false, 0},
      {"declared 12, 6 arrived", packet(0, six, 12), true, 12},
      {"declared 3, 6 arrived", packet(0, six, 3), true, 3},
      {"declared 600, 600 arrived", packet(0, Bytes(600, 1)), true, 600},
      {"declared 600, 6 arrived", packet(0, six, 600), true, 6},
  };
  // In the last two rows Length is above 512: data that arrived is kept, but missing data is not
  // padded, so 6 bytes stay 6.
  for (const auto& c : cases) {
    auto p = read_packet(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(p.has_value(), c.accepted) << c.name;
    if (p) {
      EXPECT_EQ(p->data.size(), c.data_len) << c.name;
    }
  }
  // 24 is the 18 header bytes plus the 6 data bytes that arrived, against a declared 12.
  auto padded = read_packet(packet(4, six, 12).data(), 24);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->universe, 4);
  EXPECT_EQ(padded->data, (Bytes{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));
}

TEST(StepPacket, DecodeTable) {
  struct Case {
    const char* name;
    std::uint8_t universe;
    Bytes data;
    addr::RangeList ranges;
    std::uint8_t base;
    std::map<std::uint32_t, bool> want;
  };
  // In R the first three values are the first tile, the last tile and the step universe.
  const addr::RangeList one = {R{0, 1, 0, 0}};
  // With base 0 the tiles sit at s = 0, 3 and 6: the first has no left marker, the other two fit
  // into 8 bytes. With base 4 the only tile reads bytes 3 to 5. In the overlap row, offsets 0 to 4
  // of the second range are tiles 5 to 9, which the first range owns; offset 5 is tile 10 at s =
  // 16, whose last byte, 17, is the end of the 18.
  const Case cases[] = {
      {"pressed and released", 0, {1, 1, 1, 1, 0, 1}, one, 1, {{0, true}, {1, false}}},
      {"other state byte is released", 0, {1, 7, 1}, one, 1, {{0, false}}},
      {"markers not both 1", 0, {1, 1, 0, 2, 1, 1}, one, 1, {}},
      {"length 0", 0, {}, one, 1, {}},
      {"other universe", 1, {1, 1, 1}, one, 1, {}},
      {"base 0 never reports the first tile", 0, {1, 1, 1, 1, 1, 1, 1, 1}, {R{0, 2, 0, 0}}, 0,
       {{1, true}, {2, true}}},
      {"base 4", 0, {0, 0, 0, 1, 1, 1}, one, 4, {{0, true}}},
      {"last tile needs all three bytes", 0, {1, 1, 1, 1, 1}, one, 1, {{0, true}}},
      {"second range on its own universe", 3, {1, 1, 1, 1, 0, 1}, {R{0, 1, 0, 0}, R{2, 3, 3, 0}}, 1,
       {{2, true}, {3, false}}},
      // Tile 7 belongs to the first range (universe 0), so universe 1 never
      // reports it; tile 10 is the sixth tile of the second range.
      {"overlap: first range wins", 1, Bytes(3 * 6, 1), {R{0, 9, 0, 0}, R{5, 20, 1, 1}}, 1,
       {{10, true}}},
      {"range ending before its start", 0, {1, 1, 1}, {R{5, 2, 0, 0}}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tiles(c.universe, c.data, c.ranges, c.base), c.want) << c.name;
}

TEST(StepPacket, HugeRangeDecodesOnlyWhatTheDataHolds) {
  // A range of four billion tiles: the channels never wrap back onto the
  // first bytes, and decoding stays bounded by the data length.
  addr::RangeList huge = {R{0, 0xFFFFFFFEu, 0, 0}};
  // 1006 is what a 1024-byte receive buffer can hold after the 18-byte header. Offset 334 reads up
  // to byte 1004 and fits; offset 335 would need byte 1007, which leaves tiles 0 to 334.
  Bytes data(1006, 1);
  auto tiles = decode_tiles(0, data, huge, 1);
  EXPECT_EQ(tiles.size(), 335u);
  EXPECT_EQ(tiles.rbegin()->first, 334u);
}

TEST(StepPacket, TileCellTable) {
  // Grid index 0 carries tile 2, index 1 tile 0 and index 2 tile 1; read the other way round,
  // tiles 0, 1 and 2 lie at 1, 2 and 0.
  EXPECT_EQ(tile_cell_table(3, 1, {2, 0, 1}), (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(tile_cell_table(2, 2, {}), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Numbering longer than the grid, an entry past the table, a repeat.
  EXPECT_EQ(tile_cell_table(2, 1, {1, 9, 1}), (std::vector<std::uint32_t>{0, 2, 2}));
}

TEST(StepPacket, IntervalAverage) {
  std::atomic<std::uint64_t> avg{0};
  update_interval_average(avg, 40);
  EXPECT_EQ(avg, 40u);
  update_interval_average(avg, 40);
  EXPECT_EQ(avg, 40u);
  update_interval_average(avg, 2500);  // not averaged
  update_interval_average(avg, 0);     // same millisecond
  EXPECT_EQ(avg, 40u);
  update_interval_average(avg, 80);
  EXPECT_EQ(avg, 50u);  // (80 + 3 x 40) / 4
}

TEST(StepPacket, IntervalAverageFromTwoThreads) {
  // Every update is a whole read-modify-write: with all intervals equal the
  // average can only ever be that value.
  std::atomic<std::uint64_t> avg{0};
  auto work = [&] {
    // The first update stores 25, and each later one gives (25 + 75) / 4 = 25. Any other result
    // would mean that an update mixed values from different moments.
    for (int i = 0; i < 20000; ++i) update_interval_average(avg, 25);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(avg, 25u);
}

TEST(StepSources, ReturnBoxesOnly) {
  // Covers trimming, an unreadable text that is skipped and the form with a port. The device
  // address must not appear, because the site list yields entries.
  auto site = return_box_sources({" 192.0.2.10 ", "bad", "192.0.2.11:6454"}, {"192.0.2.99"});
  ASSERT_EQ(site.size(), 2u);
  EXPECT_EQ(site[0].ip_text(), "192.0.2.10");
  EXPECT_EQ(site[1].ip_text(), "192.0.2.11");
  // Neither site text reads as an IP, so the device list takes over.
  auto dev = return_box_sources({"box-a", ""}, {"192.0.2.99"});
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0].ip_text(), "192.0.2.99");
  EXPECT_TRUE(return_box_sources({}, {"nope"}).empty());
}

TEST(StepSources, FilterTable) {
  auto from = [](const char* t) { return *udp::parse_address(t); };
  SourceSet set = return_box_sources({"192.0.2.10"}, {});
  EXPECT_TRUE(source_accepted(set, from("192.0.2.10:6454")));
  EXPECT_TRUE(source_accepted(set, from("192.0.2.10:1")));  // port does not count
  EXPECT_FALSE(source_accepted(set, from("192.0.2.11:6454")));
  // Once a box is configured, loopback loses its special standing and is refused like any other
  // sender.
  EXPECT_FALSE(source_accepted(set, from("127.0.0.1:6454")));
  // No return box known: loopback only.
  EXPECT_TRUE(source_accepted({}, from("127.0.0.1:6454")));
  EXPECT_TRUE(source_accepted({}, from("127.5.0.1:6454")));
  EXPECT_TRUE(source_accepted({}, from("[::1]:6454")));
  EXPECT_FALSE(source_accepted({}, from("192.0.2.10:6454")));
  EXPECT_FALSE(source_accepted({}, from("[2001:db8::1]:6454")));
}

// ---- the receiver over loopback ----

struct Sender {
  // Bound to a chosen local IP, which the receiver sees as the source; this is how a test plays a
  // box or a stranger.
  udp::Socket sock;
  explicit Sender(const char* ip = "127.0.0.1") { sock = udp::Socket::bind(*udp::parse_address(std::string(ip) + ":0")); }
  void send(std::uint16_t port, const Bytes& b) {
    sock.send_to(*udp::parse_address("127.0.0.1:" + std::to_string(port)), b.data(), b.size());
  }
};

// Until `done` holds (the minute bounds a hang, however busy the machine).
template <class F>
bool wait_for(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, in case the condition became true during the final sleep.
  return done();
}

TEST(StepReceiver, LoopbackSenderDrivesADecodedStep) {
  // Set up before the listener so that the warning printed during start is captured too.
  log::Capture cap;
  // Tile 4 is wired but lies outside the 2 x 2 grid.
  auto l = protocol::start_step_listener("127.0.0.1:0", std::nullopt, {R{0, 4, 0, 0}}, {}, {}, 2, 2,
                                         addr::PixelLayout::Snake, 1);
  ASSERT_EQ(l.local_ports().size(), 1u);
  std::uint16_t port = l.local_ports()[0];
  ASSERT_NE(port, 0);
  Sender s;
  // Tile 2 (snake: second row runs right to left -> cell (1, 1)) pressed,
  // tile 3 -> cell (0, 1) released.
  s.send(port, packet(0, {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
  ASSERT_TRUE(wait_for([&] { return l.cells().size() == 2; }));
  protocol::StepCellMap want = {{{1, 1}, true}, {{0, 1}, false}};
  EXPECT_EQ(l.cells(), want);
  // The count rises before the cells are written, so once the cells are visible it needs no
  // further wait.
  EXPECT_EQ(l.rx_packets(), 1u);
  EXPECT_EQ(l.rx_dropped(), 0u);
  // The same cell released by a later packet.
  s.send(port, packet(0, {0, 0, 0, 0, 0, 0, 1, 0, 1}));
  ASSERT_TRUE(wait_for([&] { return l.rx_packets() == 2; }));
  // A separate wait: the packet count reaches 2 before the table is updated.
  ASSERT_TRUE(wait_for([&] { return !l.cells().at({1, 1}); }));
  // A packet on a universe without tiles is dropped; a bad header is not counted.
  s.send(port, packet(9, {1, 1, 1}));
  // 17 zero bytes fail the header check, so this datagram moves neither rx_packets nor rx_dropped.
  s.send(port, Bytes(17, 0));
  ASSERT_TRUE(wait_for([&] { return l.rx_dropped() == 1; }));
  // Three, because the packet on universe 9 had a valid header and was counted before it was
  // dropped.
  EXPECT_EQ(l.rx_packets(), 3u);
  // A datagram longer than the receive buffer is a receive error, not a
  // truncated packet.
  s.send(port, packet(0, Bytes(1100, 1), 512));
  // 18 + 1100 = 1118 bytes exceed the 1024-byte buffer. The declared 512 would fit, so accepting a
  // cut-off datagram would show up as a fourth packet.
  ASSERT_TRUE(wait_for([&] { return l.rx_errors() == 1; }));
  EXPECT_EQ(l.rx_packets(), 3u);
  // Joining here guarantees that the threads have written their last log line before the text is
  // read.
  l = protocol::StepListener();  // stops and joins
  const std::string out = cap.out();
  EXPECT_NE(out.find("[step] ⚠ 未配置回传盒地址"), std::string::npos) << out;
  EXPECT_NE(out.find("[step] 已收到踩踏包：本机端口 " + std::to_string(port) + " ← 来源 127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_NE(out.find("universe=0 解析出 3 块砖（链路通，等待踩踏）"), std::string::npos) << out;
  // Tile 4 is reported as pressed but has no cell in the 2 x 2 grid, so two tiles stand beside one
  // coordinate.
  EXPECT_NE(out.find("砖 [2, 4] → 画布 [(1, 1)]"), std::string::npos) << out;
  EXPECT_NE(out.find("universe=9 不在踩踏域（本机踩踏域 [0]），已忽略"), std::string::npos) << out;
}

TEST(StepReceiver, SendersOutsideTheSourceSetAreDroppedAndCounted) {
  log::Capture cap;
  auto sources = return_box_sources({"127.0.0.2"}, {});
  auto l = protocol::start_step_listener("127.0.0.1:0", std::nullopt, {R{0, 0, 0, 0}}, {}, sources, 1, 1,
                                         addr::PixelLayout::RowMajor, 1);
  std::uint16_t port = l.local_ports()[0];
  Sender other("127.0.0.1"), box("127.0.0.2");
  other.send(port, packet(0, {1, 1, 1}));
  other.send(port, packet(0, {1, 1, 1}));
  ASSERT_TRUE(wait_for([&] { return l.rx_dropped() == 2; }));
  // Both packets are well formed, so a zero here shows that the source filter runs before the
  // packet is counted.
  EXPECT_EQ(l.rx_packets(), 0u);
  EXPECT_TRUE(l.cells().empty());
  box.send(port, packet(0, {1, 1, 1}));
  ASSERT_TRUE(wait_for([&] { return l.rx_packets() == 1; }));
  ASSERT_TRUE(wait_for([&] { return l.cells().size() == 1; }));
  // Still two: the packet from the box adds nothing to the dropped count.
  EXPECT_EQ(l.rx_dropped(), 2u);
  l = protocol::StepListener();
  const std::string out = cap.out();
  // Throttled: one line for the two foreign packets.
  const std::string line = "[play] ⚠ 丢弃非本工程设备的踩踏包：来源 127.0.0.1:";
  auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // Searching on from just past the first match finds no second line, although two packets were
  // dropped.
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  EXPECT_NE(out.find("（已配盒子 1 个）"), std::string::npos);
  EXPECT_EQ(out.find("未配置回传盒地址"), std::string::npos);
}

TEST(StepReceiver, BackupPort) {
  log::Capture cap;
  // Same address: no second socket, no line.
  {
    // Both texts use port 0, so two binds could have succeeded on different ports; a single port
    // shows that the addresses were compared first.
    auto l = protocol::start_step_listener("127.0.0.1:0", "127.0.0.1:0", {R{0, 0, 0, 0}}, {}, {}, 1, 1,
                                           addr::PixelLayout::RowMajor, 1);
    EXPECT_EQ(l.local_ports().size(), 1u);
  }
  EXPECT_EQ(cap.out().find("同时在听"), std::string::npos);
  // A backup that cannot bind is logged and ignored.
  udp::Socket taken = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  // The socket stays open for the rest of the test, which keeps its port occupied while the
  // listener tries to bind it.
  std::string taken_addr = taken.local_address().text();
  {
    auto l = protocol::start_step_listener("127.0.0.1:0", taken_addr, {R{0, 0, 0, 0}}, {}, {}, 1, 1,
                                           addr::PixelLayout::RowMajor, 1);
    // The listener runs on with its main port alone.
    EXPECT_EQ(l.local_ports().size(), 1u);
  }
  EXPECT_NE(cap.out().find("[step] ⚠ 备端口 " + taken_addr + " 绑不上（忽略，只听 127.0.0.1:0）："), std::string::npos)
      << cap.out();
  // Two sockets: both deliver into the same table.
  auto l = protocol::start_step_listener("127.0.0.1:0", "127.0.0.3:0", {R{0, 1, 0, 0}}, {}, {}, 2, 1,
                                         addr::PixelLayout::RowMajor, 1);
  ASSERT_EQ(l.local_ports().size(), 2u);
  EXPECT_NE(cap.out().find("[step] 同时在听 127.0.0.3:0（另一个端口也不放过，谁先来包用谁）"), std::string::npos);
  Sender s;
  s.send(l.local_ports()[0], packet(0, {1, 1, 1}));
  // The first packet carries tile 0 and this one tile 1, each through its own socket, so two cells
  // appear only if both threads write to the same table. The 24 bytes are the 18 header bytes and
  // 6 data bytes.
  s.sock.send_to(*udp::parse_address("127.0.0.3:" + std::to_string(l.local_ports()[1])),
                 packet(0, {0, 0, 0, 1, 1, 1}).data(), 24);
  ASSERT_TRUE(wait_for([&] { return l.cells().size() == 2; }));
  EXPECT_EQ(l.rx_packets(), 2u);
}

TEST(StepReceiver, ListenFailure) {
  udp::Socket taken = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  std::string addr = taken.local_address().text();
  try {
    protocol::start_step_listener(addr, std::nullopt, {}, {}, {}, 1, 1, addr::PixelLayout::RowMajor, 1);
    FAIL() << "no error";
  } catch (const Error& e) {
    // rfind with position 0 matches only at the start, so the text after the prefix, which comes
    // from the system, stays open.
    EXPECT_EQ(e.message().rfind("收踩监听启动失败（" + addr + "）: ", 0), 0u) << e.message();
  }
  // A host name is not resolved; it fails while the address is parsed, before a socket is bound.
  EXPECT_THROW(protocol::start_step_listener("localhost:6454", std::nullopt, {}, {}, {}, 1, 1,
                                             addr::PixelLayout::RowMajor, 1),
               Error);
}

}  // namespace
}  // namespace tavik::step
