/*
 * Builds output commands and finds frames in a received byte stream. output_frame fills a fixed
 * layout using time_code and closes it with checksum, and parse_frames applies the same sum to
 * input reports. A frame split over several reads is completed by passing the same buffer again.
 */
#include "hardware/drivers/io/serialctrl.hpp"

#include <string>

namespace tavik::serialctrl {

using io::IoError;
using io::IoErrorKind;

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

std::uint8_t time_code(std::uint64_t ttl_ms) {
  if (ttl_ms == 0) return 0xFF;
  if (ttl_ms <= 100) return 0x00;
  if (ttl_ms <= 1000) return 0x01;
  // Rounds up, so an output is not held shorter than asked: 1001 gives 2, and 254000 gives 254.
  if (ttl_ms <= 254000) return static_cast<std::uint8_t>((ttl_ms + 999) / 1000);
  return 0xFE;
}

io::IoResult<OutputFrame> output_frame(std::uint8_t module, std::uint8_t port, bool on, std::uint64_t ttl_ms,
                                       std::uint8_t module_id) {
  if (module != 1)
    return IoError(IoErrorKind::NoSuchChannel, "串口设备模块号恒为 1，收到 " + std::to_string(module));
  if (port < 1 || port > 32) return IoError(IoErrorKind::NoSuchChannel, "端口超出 1..32：" + std::to_string(port));
  if (module_id == 0) return IoError(IoErrorKind::NoModuleId);
  OutputFrame f{0xFF, 0xFA, 0x0A, module_id, 0xC5, 0x01, port, static_cast<std::uint8_t>(on ? 0x00 : 0x01),
                time_code(ttl_ms), 0};
  f[9] = checksum(std::span(f.data(), 9));
  return f;
}

std::vector<SerialCtrlFrame> parse_frames(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> received) {
  buffer.insert(buffer.end(), received.begin(), received.end());
  std::vector<SerialCtrlFrame> out;
  std::size_t pos = 0;  // bytes before pos are consumed
  const std::size_t size = buffer.size();
  // Three bytes are the least that show the head and the length.
  while (size - pos >= 3) {
    if (!(buffer[pos] == 0xFF && buffer[pos + 1] == 0xFA)) {
      std::size_t i = pos;
      while (i + 1 < size && !(buffer[i] == 0xFF && buffer[i + 1] == 0xFA)) ++i;
      if (i + 1 >= size) {
        // No head in the buffer. A trailing FF may be the first byte of the
        // next frame: keep it so that frame is not lost across reads.
        pos = buffer[size - 1] == 0xFF ? size - 1 : size;
        break;
      }
      pos = i;
      if (size - pos < 3) break;
    }
    const std::size_t len = buffer[pos + 2];
    if (len < 6 || len > 64) {
      // The head may be chance data, so move on by one byte and search again; a real head inside
      // the supposed frame is still found.
      ++pos;
      continue;
    }
    // The frame is incomplete: leave it from its head on for the next call.
    if (size - pos < len) break;
    const std::uint8_t* f = buffer.data() + pos;
    pos += len;
    if (len == 6 && f[4] == 0x00) {
      out.emplace_back(ModuleIdFrame{f[3]});
    } else if (len >= 8 && f[4] == 0xC6 && f[len - 1] == checksum(std::span(f, len - 1))) {
      out.emplace_back(InputFrame{f[6] == 0x00, f[3], f[5]});
    }
  }
  // Erased once at the end, because f points into the buffer during the loop.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

}  // namespace tavik::serialctrl
