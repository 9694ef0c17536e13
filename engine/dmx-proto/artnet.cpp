/*
 * Builds ArtDMX packets from per-universe channel data and sends them over UDP. write_art_dmx
 * turns a set of buffers into a list of universe and packet pairs, and send_packets routes each
 * pair by its universe to that universe's own target or to the default one. The targets come from
 * open_targets, which must have succeeded before anything is sent.
 */
#include "engine/dmx-proto/artnet.hpp"

#include <cstring>

#include "common/error.hpp"
#include "engine/dmx-proto/udp.hpp"

namespace tavik::artnet {

void write_art_dmx_packet(std::uint8_t universe, const std::uint8_t* data, std::size_t n,
                          std::vector<std::uint8_t>& out) {
  // Checked before the resize, so a refused call leaves the caller's buffer as it was.
  if (n > kMaxChannels) throw Error("DMX 数据最多 512 通道");
  out.resize(kHeaderBytes + n);
  std::uint8_t* p = out.data();
  static constexpr std::uint8_t kHead[14] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50, 0x00, 14, 0, 0};
  std::memcpy(p, kHead, sizeof kHead);
  p[14] = universe;
  p[15] = 0;
  p[16] = static_cast<std::uint8_t>(n & 0xFF);
  p[17] = static_cast<std::uint8_t>(n >> 8);
  // An empty buffer may come with a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (n > 0) std::memcpy(p + kHeaderBytes, data, n);
}

PacketList write_art_dmx(const UniverseBuffers& buffers) {
  // All buffers are checked before the first packet is built, so one oversized universe fails the
  // whole call.
  for (const auto& [u, data] : buffers)
    if (data.size() > kMaxChannels) throw Error("DMX 数据最多 512 通道");
  PacketList out;
  out.reserve(buffers.size());
  for (const auto& [u, data] : buffers) {
    std::vector<std::uint8_t> packet;
    packet.reserve(kHeaderBytes + data.size());
    write_art_dmx_packet(u, data.data(), data.size(), packet);
    out.emplace_back(u, std::move(packet));
  }
  return out;
}

}  // namespace tavik::artnet

namespace tavik::protocol {

struct ArtNetTargets::Target {
  udp::Address address;
  udp::Socket socket;
};

namespace {

std::unique_ptr<ArtNetTargets::Target> open_target(const std::string& text) {
  auto addr = udp::parse_address(text);
  if (!addr) throw Error("无效的地址「" + text + "」：应为 IP:端口");
  auto t = std::make_unique<ArtNetTargets::Target>();
  // Each target owns its socket, so destroying the target also closes it.
  t->address = *addr;
  t->socket = udp::Socket::bind_any(AF_INET);
  return t;
}

}  // namespace

// These are defaulted here rather than in the class because destroying a unique_ptr needs the
// complete Target type, which is defined above.
ArtNetTargets::ArtNetTargets() = default;
ArtNetTargets::~ArtNetTargets() = default;
ArtNetTargets::ArtNetTargets(ArtNetTargets&&) noexcept = default;
ArtNetTargets& ArtNetTargets::operator=(ArtNetTargets&&) noexcept = default;

std::string ArtNetTargets::default_address() const { return default_ ? default_->address.text() : ""; }

std::string ArtNetTargets::universe_address(std::uint8_t u) const {
  auto it = per_universe_.find(u);
  // Empty means that the universe has no target of its own, in which case send_packets uses the
  // default.
  return it == per_universe_.end() ? "" : it->second->address.text();
}

std::size_t ArtNetTargets::universe_target_count() const { return per_universe_.size(); }

ArtNetTargets open_targets(const std::vector<std::pair<std::uint8_t, std::string>>& universe_targets,
                           const std::string& default_address) {
  ArtNetTargets t;  // on a throw every socket opened so far closes with it
  // A universe listed twice keeps the last address; the earlier target is destroyed when it is
  // replaced.
  for (const auto& [u, text] : universe_targets) t.per_universe_[u] = open_target(text);
  t.default_ = open_target(default_address);
  return t;
}

void send_packets(ArtNetTargets& targets, const artnet::PacketList& packets) {
  for (const auto& [u, packet] : packets) {
    ArtNetTargets::Target* t = targets.default_.get();
    // A universe's own target replaces the default for its packets; they are not sent to both.
    if (auto it = targets.per_universe_.find(u); it != targets.per_universe_.end()) t = it->second.get();
    // Reached with a default-constructed ArtNetTargets, which has no default target. Packets
    // earlier in the list may already have been sent by then.
    if (!t) throw Error("ArtNet 目标未打开");
    t->socket.send_to(t->address, packet.data(), packet.size());
  }
}

}  // namespace tavik::protocol
