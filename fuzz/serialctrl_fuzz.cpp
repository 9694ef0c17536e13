// SerialCtrl frames from an I/O module: the bytes arrive in pieces (the first
// input byte sets the piece size), and the receive buffer carries over.
#include "hardware/drivers/io/serialctrl.hpp"
#include "fuzz/fuzz_util.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> buffer;
  while (!rest.empty()) {
    const std::size_t n = std::min(piece, rest.size());
    (void)serialctrl::parse_frames(buffer, rest.first(n));
    rest = rest.subspan(n);
    if (buffer.size() > 64) std::abort();  // the buffer never grows without bound
  }
  return 0;
}
