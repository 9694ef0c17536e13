#pragma once
// Art-Net output: ArtDmx packets carrying one universe's DMX data each, and
// the UDP targets the packets of a frame are sent to.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavik::artnet {

// DMX data per universe (index 0 = channel 1), iterated in ascending order.
using UniverseBuffers = std::map<std::uint8_t, std::vector<std::uint8_t>>;
// (universe, ArtDmx packet bytes), in ascending universe order.
using PacketList = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kMaxChannels = 512;

// One ArtDmx packet per buffer: "Art-Net\0", OpCode 00 50, version 00 0E,
// sequence 0, physical 0, SubUni = universe, Net 0, Length low byte first,
// then the data unchanged. Throws Error "DMX 数据最多 512 通道" when any
// buffer holds more than 512 bytes (no packet list then).
PacketList write_art_dmx(const UniverseBuffers& buffers);

// Writes the packet of one universe into `out` (resized to 18 + n bytes).
// Throws like write_art_dmx.
void write_art_dmx_packet(std::uint8_t universe, const std::uint8_t* data, std::size_t n,
                          std::vector<std::uint8_t>& out);

}  // namespace tavik::artnet

namespace tavik::udp {
struct Address;
class Socket;
}  // namespace tavik::udp

namespace tavik::protocol {

// Where ArtDmx packets go: a default target and optional per-universe targets,
// each with a UDP socket of its own bound to 0.0.0.0 (system-chosen port).
// Owned by one thread at a time; dropping it closes every socket.
class ArtNetTargets {
public:
  struct Target;
  ArtNetTargets();
  ~ArtNetTargets();
  ArtNetTargets(ArtNetTargets&&) noexcept;
  ArtNetTargets& operator=(ArtNetTargets&&) noexcept;

  // "IP:port" of the default target.
  std::string default_address() const;
  // "IP:port" of universe u's own target, or empty when it has none.
  std::string universe_address(std::uint8_t u) const;
  std::size_t universe_target_count() const;

private:
  friend ArtNetTargets open_targets(const std::vector<std::pair<std::uint8_t, std::string>>&,
                                    const std::string&);
  friend void send_packets(ArtNetTargets&, const artnet::PacketList&);
  std::unique_ptr<Target> default_;
  std::unordered_map<std::uint8_t, std::unique_ptr<Target>> per_universe_;
};

// Opens the targets: each (universe, "IP:port") in order (a later entry for the
// same universe replaces the earlier one, whose socket is closed at once), then
// the default address. Throws Error for an address that is not a literal
// socket address or a socket that cannot be opened; nothing stays open then.
ArtNetTargets open_targets(const std::vector<std::pair<std::uint8_t, std::string>>& universe_targets,
                           const std::string& default_address);

// Sends each packet as one datagram to its universe's target, else to the
// default target. The first failing send throws its error; later packets are
// not sent.
void send_packets(ArtNetTargets& targets, const artnet::PacketList& packets);

}  // namespace tavik::protocol
