/*
 * Checks the bytes that write_art_dmx produces and where send_packets delivers them. The packet
 * tests compare whole packets with a hand-built header followed by the data. The target tests open
 * real UDP sockets on loopback, let open_targets map universes to Receiver addresses and read back
 * what arrived. A Receiver that should get nothing is checked by letting its 300 ms time-out run
 * out.
 */
#include "engine/dmx-proto/artnet.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "engine/dmx-proto/udp.hpp"

namespace tavik::artnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected 18-byte header; the length bytes are passed in separately, so the tests state the byte
// order themselves instead of recomputing it.
Bytes header(std::uint8_t u, std::uint8_t len_lo, std::uint8_t len_hi) {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 0x0E, 0, 0, u, 0, len_lo, len_hi};
}

TEST(ArtDmx, EmptyBufferGolden) {
  auto packets = write_art_dmx({{2, {}}});
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].first, 2);
  EXPECT_EQ(packets[0].second, header(2, 0, 0));
}

TEST(ArtDmx, SixBytesGolden) {
  auto packets = write_art_dmx({{7, {1, 2, 3, 0xFF, 0, 0x80}}});
  ASSERT_EQ(packets.size(), 1u);
  Bytes want = header(7, 6, 0);
  want.insert(want.end(), {1, 2, 3, 0xFF, 0, 0x80});
  EXPECT_EQ(packets[0].second, want);  // no padding to an even length
  EXPECT_EQ(packets[0].second.size(), 24u);
}

TEST(ArtDmx, FullUniverseGolden) {
  Bytes data(512);
  // The step of 7 is odd, so the low byte runs through 256 different values before repeating;
  // shifted or swapped data would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto packets = write_art_dmx({{255, data}});
  ASSERT_EQ(packets.size(), 1u);
  // 512 is 0x0200, hence low byte 0x00 and high byte 0x02.
  Bytes want = header(255, 0x00, 0x02);
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(packets[0].second, want);
  // 18 + 512 = 530: the packet buffer has no spare room.
  EXPECT_EQ(packets[0].second.capacity(), 530u);
}

TEST(ArtDmx, LengthIsLowByteFirst) {
  struct Case {
    std::size_t n;
    std::uint8_t b16, b17;
  };
  // 384 = 0x0180 gives 80 01, and 510 = 0x01FE gives FE 01.
  for (auto c : {Case{384, 0x80, 0x01}, Case{510, 0xFE, 0x01}, Case{511, 0xFF, 0x01}, Case{1, 1, 0}}) {
    auto p = write_art_dmx({{0, Bytes(c.n, 9)}})[0].second;
    ASSERT_EQ(p.size(), 18 + c.n);
    EXPECT_EQ(p[16], c.b16) << c.n;
    EXPECT_EQ(p[17], c.b17) << c.n;
  }
}

TEST(ArtDmx, OversizedBufferFailsTheWholeCall) {
  try {
    // The oversized buffer sits between two valid ones, so one bad universe must fail the call for
    // its neighbours too.
    write_art_dmx({{0, Bytes(10)}, {1, Bytes(513)}, {2, Bytes(3)}});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "DMX 数据最多 512 通道");
  }
}

TEST(ArtDmx, PacketsInAscendingUniverseOrder) {
  UniverseBuffers b;
  b[3] = {3};
  b[0] = {0};
  b[1] = {1};
  auto packets = write_art_dmx(b);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].first, 0);
  EXPECT_EQ(packets[1].first, 1);
  EXPECT_EQ(packets[2].first, 3);
  // Byte 14 is the universe and byte 18 the first data byte, so both must follow the universe's
  // own buffer.
  EXPECT_EQ(packets[2].second[14], 3);
  EXPECT_EQ(packets[2].second[18], 3);
}

// A loopback receiver with a short time-out.
struct Receiver {
  udp::Socket sock;
  std::string addr;
  Receiver() {
    // Port 0 lets the system pick a free port; the address is read back afterwards.
    sock = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
    sock.set_recv_timeout(std::chrono::milliseconds(300));
    addr = sock.local_address().text();
  }
  // The bytes of the next datagram, empty when none came.
  Bytes next() {
    Bytes buf(2048);
    std::size_t got = 0;
    udp::Address from;
    if (sock.recv_from(buf.data(), buf.size(), got, from) != udp::RecvStatus::Ok) return {};
    buf.resize(got);
    return buf;
  }
};

TEST(ArtNetTargets, PerUniverseAndDefaultTargets) {
  Receiver def, u3a, u3b;
  // Universe 3 is listed twice, and the later entry must win.
  auto targets = protocol::open_targets({{3, u3a.addr}, {3, u3b.addr}}, def.addr);
  EXPECT_EQ(targets.universe_target_count(), 1u);
  EXPECT_EQ(targets.universe_address(3), u3b.addr);
  EXPECT_EQ(targets.default_address(), def.addr);

  UniverseBuffers b;
  b[1] = {0x11};
  b[3] = {0x33, 0x34};
  protocol::send_packets(targets, write_art_dmx(b));
  Bytes got_def = def.next();
  ASSERT_EQ(got_def.size(), 19u);
  EXPECT_EQ(got_def[14], 1);
  Bytes got_b = u3b.next();
  ASSERT_EQ(got_b.size(), 20u);
  EXPECT_EQ(got_b[14], 3);
  EXPECT_TRUE(u3a.next().empty());  // the replaced target gets nothing
}

TEST(ArtNetTargets, InvalidAddressesFailTheOpening) {
  for (const char* bad : {"127.0.0.1", "localhost:6454", "127.0.0.1:65536", "127.0.0.1:", "1.2.3:80",
                          "[::1]", "::1:80", "127.0.0.01:80"}) {
    EXPECT_THROW(protocol::open_targets({}, bad), Error) << bad;
    // The same text is tried as a universe target, with a valid default, so the failure can come
    // only from that entry.
    EXPECT_THROW(protocol::open_targets({{0, bad}}, "127.0.0.1:6454"), Error) << bad;
  }
  EXPECT_NO_THROW(protocol::open_targets({{1, "[::1]:6454"}}, "127.0.0.1:6454"));
}

TEST(ArtNetTargets, FirstFailingSendStopsTheRest) {
  Receiver ok;
  // An IPv6 target cannot be reached from the IPv4 socket: the first send fails.
  auto targets = protocol::open_targets({{0, "[::1]:6454"}}, ok.addr);
  UniverseBuffers b;
  b[0] = {1};
  b[1] = {2};
  b[2] = {3};
  EXPECT_THROW(protocol::send_packets(targets, write_art_dmx(b)), Error);
  // Universes 1 and 2 would go to the default target; silence there shows that sending stopped at
  // universe 0.
  EXPECT_TRUE(ok.next().empty());
}

}  // namespace
}  // namespace tavik::artnet
