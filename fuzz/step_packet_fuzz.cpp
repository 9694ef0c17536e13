// A step packet from a return box (one UDP datagram): the header, then the
// tiles it reports on a 16 × 16 floor wired in the default universe ranges.
#include "engine/dmx-proto/addr.hpp"
#include "engine/dmx-proto/step.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  static const addr::RangeList ranges = addr::default_universe_ranges(256);
  if (size > step::kRecvBuffer) return 0;  // the receiver refuses longer datagrams
  const auto packet = step::read_packet(data, size);
  if (!packet) return 0;
  for (std::uint8_t base : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{255}})
    (void)step::decode_tiles(packet->universe, packet->data, ranges, base);
  return 0;
}
