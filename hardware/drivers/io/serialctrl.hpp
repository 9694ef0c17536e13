#pragma once
// SerialCtrl: the byte protocol between the host and an I/O module whose
// outputs and inputs are ports 1 to 32. Frames begin FF FA L (L = the whole
// frame length). This codec has no threads and no state; the receive buffer
// belongs to the caller and is kept between calls.
#include "hardware/device-core/io_error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tavik::serialctrl {

// The module-ID query sent when a line is opened.
inline constexpr std::array<std::uint8_t, 6> MODULE_ID_QUERY{0xFF, 0xFA, 0x06, 0x00, 0x00, 0x00};

using OutputFrame = std::array<std::uint8_t, 10>;

// The 8-bit wrapping sum of the bytes; 0 for none.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

// How long the module holds an output: 0 → 0xFF (latched), 1..100 → 0x00
// (100 ms), 101..1000 → 0x01 (1 s), up to 254000 → ceil(ttl/1000) seconds,
// above → 0xFE.
std::uint8_t time_code(std::uint64_t ttl_ms);

// The output command FF FA 0A id C5 01 port switch time-code checksum.
// Checks, first failure returned: module must be 1 ("未知通道：串口设备模块号恒为
// 1，收到 {}"), port 1..32 ("未知通道：端口超出 1..32：{}"), module_id not 0
// ("读不到模块 ID（E_MODULE_ID）").
io::IoResult<OutputFrame> output_frame(std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms,
                                       std::uint8_t module_id);

struct ModuleIdFrame {
  std::uint8_t module_id = 0;
  bool operator==(const ModuleIdFrame&) const = default;
};
struct InputFrame {
  bool active = false;     // level byte 0x00
  std::uint8_t module = 0; // the frame's module id byte
  std::uint8_t port = 0;   // as received
  bool operator==(const InputFrame&) const = default;
};
using SerialCtrlFrame = std::variant<ModuleIdFrame, InputFrame>;

// Appends `received` to `buffer` and returns every frame completed, in order.
// Bad lengths cost one byte; frames of other kinds or with a wrong checksum
// are dropped whole. Afterwards the buffer holds fewer than 3 bytes, a lone
// trailing FF that may begin the next frame, or the start of one incomplete
// frame.
std::vector<SerialCtrlFrame> parse_frames(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> received);

}  // namespace tavik::serialctrl
