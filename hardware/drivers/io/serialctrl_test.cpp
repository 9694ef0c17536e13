/*
 * Fixes the SerialCtrl wire format in both directions with literal bytes. The codec tests cover
 * the time code, the checksum, whole output frames and the order in which bad arguments are
 * refused. The parser tests pass reads to parse_frames with a buffer that the caller keeps between
 * calls, since a frame may be spread over several reads, and check both the frames found and the
 * bytes left waiting.
 */
#include "hardware/drivers/io/serialctrl.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavik::serialctrl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero has its own code 0xFF, values up to 100 give 0x00, and above that the code is ttl / 1000
// rounded up: 1001 gives 2. 254001 would round up to 255, the code for zero, so results stop at
// 0xFE. The largest value guards the rounding, as adding 999 to it would wrap to 998.
TEST(SerialCtrlCodec, TimeCodeTable) {
  struct Case {
    std::uint64_t ttl;
    std::uint8_t code;
  };
  const Case cases[] = {
      {0, 0xFF},      {1, 0x00},      {100, 0x00},    {101, 0x01},
      {1000, 0x01},   {1001, 0x02},   {1500, 0x02},   {2000, 0x02},
      {2001, 0x03},   {253001, 0xFE}, {254000, 0xFE}, {254001, 0xFE},
      {std::numeric_limits<std::uint64_t>::max(), 0xFE},
  };
  for (const auto& c : cases) EXPECT_EQ(time_code(c.ttl), c.code) << "ttl " << c.ttl;
}

// The sum keeps its low byte only: 0xFF + 0xFA + 0x08 is 0x201, which gives 0x01.
TEST(SerialCtrlCodec, Checksum) {
  EXPECT_EQ(checksum({}), 0);
  const Bytes wrap{0xFF, 0xFA, 0x08};
  EXPECT_EQ(checksum(wrap), static_cast<std::uint8_t>(0xFF + 0xFA + 0x08));
}

// On is sent as 0x00 and off as 0x01. The ninth byte is the time code, so ttl 500 gives 0x01, and
// the last is the checksum of the nine before it: the first row sums to 0x3CC, hence 0xCC.
TEST(SerialCtrlCodec, GoldenOutputFrames) {
  struct Case {
    std::uint8_t port;
    bool on;
    std::uint64_t ttl;
    Bytes frame;
  };
  const Case cases[] = {
      {3, true, 0, {0xFF, 0xFA, 0x0A, 0x01, 0xC5, 0x01, 0x03, 0x00, 0xFF, 0xCC}},
      {3, false, 0, {0xFF, 0xFA, 0x0A, 0x01, 0xC5, 0x01, 0x03, 0x01, 0xFF, 0xCD}},
      {3, true, 500, {0xFF, 0xFA, 0x0A, 0x01, 0xC5, 0x01, 0x03, 0x00, 0x01, 0xCE}},
      {3, false, 500, {0xFF, 0xFA, 0x0A, 0x01, 0xC5, 0x01, 0x03, 0x01, 0x01, 0xCF}},
      {32, true, 1500, {0xFF, 0xFA, 0x0A, 0x01, 0xC5, 0x01, 0x20, 0x00, 0x02, 0xEC}},
  };
  for (const auto& c : cases) {
    auto f = output_frame(1, c.port, c.on, c.ttl, 1);
    ASSERT_TRUE(f.ok()) << f.error().display();
    EXPECT_EQ(Bytes(f.value().begin(), f.value().end()), c.frame) << "port " << int(c.port) << " ttl " << c.ttl;
  }
}

// Rows with several bad arguments fix the order: module, then port, then module ID. {2, 40, 0}
// breaks all three and reports the module; {1, 33, 0} reports the port.
TEST(SerialCtrlCodec, OutputChecksInOrder) {
  struct Case {
    std::uint8_t module, port, module_id;
    io::IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {2, 3, 1, io::IoErrorKind::NoSuchChannel, "未知通道：串口设备模块号恒为 1，收到 2"},
      {2, 40, 0, io::IoErrorKind::NoSuchChannel, "未知通道：串口设备模块号恒为 1，收到 2"},
      {1, 0, 1, io::IoErrorKind::NoSuchChannel, "未知通道：端口超出 1..32：0"},
      {1, 33, 0, io::IoErrorKind::NoSuchChannel, "未知通道：端口超出 1..32：33"},
      {1, 1, 0, io::IoErrorKind::NoModuleId, "读不到模块 ID（E_MODULE_ID）"},
  };
  for (const auto& c : cases) {
    auto f = output_frame(c.module, c.port, true, 0, c.module_id);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind(), c.kind);
    EXPECT_EQ(f.error().display(), c.text);
  }
}

// Written out by hand, so that input_report, which uses the checksum function itself, is compared
// with bytes that do not depend on it.
const Bytes kInput5Active{0xFF, 0xFA, 0x08, 0x01, 0xC6, 0x05, 0x00, 0xCD};

Bytes input_report(std::uint8_t port, bool active, std::uint8_t module = 1) {
  Bytes f{0xFF, 0xFA, 0x08, module, 0xC6, port, static_cast<std::uint8_t>(active ? 0x00 : 0x01), 0};
  f[7] = checksum(std::span(f.data(), 7));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SerialCtrlParser, GoldenInputReport) {
  EXPECT_EQ(input_report(5, true), kInput5Active);
  Bytes buf;
  auto frames = parse_frames(buf, kInput5Active);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], SerialCtrlFrame(InputFrame{true, 1, 5}));
  EXPECT_TRUE(buf.empty());
}

TEST(SerialCtrlParser, Cases) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<SerialCtrlFrame> frames;
    std::size_t left;  // bytes left in the buffer at the end
  };
  // A checksum here would be 0x06; the 0x5A shows that the reply is accepted without checking its
  // sixth byte.
  const Bytes reply{0xFF, 0xFA, 0x06, 0x07, 0x00, 0x5A};
  // A length of 5 or 65 is out of range and costs one byte, after which the search for a head goes
  // on. Skipping five bytes would swallow the FF FA of the next frame, and waiting for 65 would
  // hold it back. Length 7 is in range, so that frame is consumed whole although it yields
  // nothing.
  const Case cases[] = {
      {"two frames back to back", {cat({input_report(5, true), input_report(6, false)})},
       {InputFrame{true, 1, 5}, InputFrame{false, 1, 6}}, 0},
      {"garbage then a frame", {cat({{0x00, 0x12, 0xFA, 0xFF, 0x33}, input_report(2, true)})},
       {InputFrame{true, 1, 2}}, 0},
      {"frame split after its FA", {{0xFF, 0xFA}, {0x08, 0x01, 0xC6}, {0x05, 0x00, 0xCD}}, {InputFrame{true, 1, 5}}, 0},
      {"frame split after its FF", {{0xFF}, {0xFA, 0x08, 0x01, 0xC6, 0x05, 0x00, 0xCD}}, {InputFrame{true, 1, 5}}, 0},
      {"trailing FF after garbage survives",
       {{0xAA, 0xBB, 0xFF}, {0xFA, 0x08, 0x01, 0xC6, 0x05, 0x00, 0xCD}},
       {InputFrame{true, 1, 5}},
       0},
      {"garbage without a head is dropped", {{0xAA, 0xBB, 0xCC, 0xDD}}, {}, 0},
      {"module-ID reply, any sixth byte", {reply}, {ModuleIdFrame{7}}, 0},
      {"6-byte frame of another kind dropped", {cat({{0xFF, 0xFA, 0x06, 0x07, 0x01, 0x00}, reply})},
       {ModuleIdFrame{7}}, 0},
      {"length 5 costs one byte", {cat({{0xFF, 0xFA, 0x05}, input_report(1, true)})}, {InputFrame{true, 1, 1}}, 0},
      {"length 65 costs one byte", {cat({{0xFF, 0xFA, 0x41}, input_report(1, true)})}, {InputFrame{true, 1, 1}}, 0},
      {"length 7 dropped whole", {cat({{0xFF, 0xFA, 0x07, 1, 0xC6, 1, 0}, input_report(4, true)})},
       {InputFrame{true, 1, 4}}, 0},
      {"wrong checksum dropped, next kept",
       {cat({{0xFF, 0xFA, 0x08, 0x01, 0xC6, 0x05, 0x00, 0xCE}, input_report(9, false)})},
       {InputFrame{false, 1, 9}},
       0},
      {"long report ignores its extra bytes",
       {[] {
         Bytes f{0xFF, 0xFA, 0x0A, 0x02, 0xC6, 0x03, 0x00, 0x55, 0x66, 0};
         // The checksum sits in the last byte of the stated length and covers the extra bytes too,
         // although their values are not used.
         f[9] = checksum(std::span(f.data(), 9));
         return f;
       }()},
       {InputFrame{true, 2, 3}},
       0},
      {"incomplete frame waits", {{0xFF, 0xFA, 0x08, 0x01}}, {}, 4},
  };
  for (const auto& c : cases) {
    // One buffer serves all reads of a case, carrying a partial frame from one call to the next.
    Bytes buf;
    std::vector<SerialCtrlFrame> got;
    for (const auto& r : c.reads) {
      auto f = parse_frames(buf, r);
      got.insert(got.end(), f.begin(), f.end());
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(buf.size(), c.left) << c.name;
  }
}

// An empty read must neither drop nor complete the seven waiting bytes; the eighth then finishes
// the frame.
TEST(SerialCtrlParser, NoNewBytesGoesOverTheBuffer) {
  Bytes buf{0xFF, 0xFA, 0x08, 0x01, 0xC6, 0x05, 0x00};
  EXPECT_TRUE(parse_frames(buf, {}).empty());
  EXPECT_EQ(buf.size(), 7u);
  const Bytes last{0xCD};
  EXPECT_EQ(parse_frames(buf, last).size(), 1u);
}

}  // namespace
}  // namespace tavik::serialctrl
