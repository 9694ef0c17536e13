/*
 * Checks how device_wiring turns stored device rows into the boxes and ports of an assembly. A
 * test fills a row with device(), which carries ports and boxes as JSON text, and compares the
 * result with ports built by port(). The cases pin two manners of reading: a faulty ports text on
 * the device gives no ports, while faults inside the boxes text fall back field by field. The last
 * test calls box_ports directly on ports that are already parsed.
 */
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/store/types.hpp"

#include <gtest/gtest.h>

namespace tavik::baker {
namespace {

using assembly::AssemblyBox;
using assembly::AssemblyPort;

store::Device device(std::optional<std::string> ports = std::nullopt, std::optional<std::string> boxes = std::nullopt) {
  store::Device d;
  d.id = "dev";
  d.name = "地砖";
  d.dmx_outputs = 2;
  d.max_units_per_output = 64;
  d.universe_base = 3;
  d.ports = std::move(ports);
  d.boxes = std::move(boxes);
  return d;
}

// Expected ports are compared whole, so the defaults here state what an entry without those fields
// must read as: no tiles, "forward", no universe.
AssemblyPort port(std::uint32_t box, std::uint32_t p, std::uint32_t start = 0, std::uint32_t count = 0,
                  std::string dir = "forward", std::optional<std::uint32_t> universe = std::nullopt) {
  AssemblyPort a;
  a.direction = std::move(dir);
  a.universe = universe;
  a.box_index = box;
  a.port = p;
  a.tile_start = start;
  a.tile_count = count;
  return a;
}

TEST(DeviceWiring, NoDevices) {
  auto w = device_wiring({});
  EXPECT_TRUE(w.boxes.empty());
  EXPECT_TRUE(w.ports.empty());
  EXPECT_EQ(w.channel_base, 1);
  EXPECT_EQ(w.step_channel_base, 1);
  EXPECT_FALSE(w.step_universe_base);
}

TEST(DeviceWiring, DefaultBox) {
  auto w = device_wiring({device()});
  ASSERT_EQ(w.boxes.size(), 1u);
  const AssemblyBox& b = w.boxes[0];
  EXPECT_EQ(b.name, "地砖");
  EXPECT_EQ(b.ip, "127.0.0.1");
  EXPECT_EQ(b.role, "tx");
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.port_count, 2u);
  EXPECT_EQ(b.port, 6000u);
  EXPECT_EQ(b.universe_base, 3u);
  EXPECT_EQ(b.max_tiles_per_port, 64u);
  EXPECT_TRUE(w.ports.empty());

  // Zero outputs still give one port, and an empty tx_ip stays empty instead of turning into
  // 127.0.0.1.
  auto d = device();
  d.dmx_outputs = 0;
  d.tx_ip = "";
  d.port = 7000;
  w = device_wiring({d});
  EXPECT_EQ(w.boxes[0].port_count, 1u);
  EXPECT_EQ(w.boxes[0].ip, "");
  EXPECT_EQ(w.boxes[0].port, 7000u);
}

TEST(DeviceWiring, TilesPerPortAreClamped) {
  // The limit is held to 1 through 170: 0 rises to 1, 500 drops to 170 and 64 passes unchanged.
  for (auto [given, used] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {500, 170}, {64, 64}}) {
    auto d = device();
    d.max_units_per_output = given;
    EXPECT_EQ(device_wiring({d}).boxes[0].max_tiles_per_port, used) << given;
  }
}

TEST(DeviceWiring, DeviceLevelPortsOnTheDefaultBox) {
  // The middle entry is in list form, its values taken by position. A null boxIndex counts as
  // absent and means box 1, and the unknown key x is skipped.
  auto w = device_wiring({device(R"([{"port":1,"tileStart":0,"tileCount":49},
                                     [2,2,49,10,"snake",4],{"port":3,"tileStart":59,"tileCount":1,"boxIndex":null,"x":[]}])")});
  EXPECT_EQ(w.ports, (std::vector<AssemblyPort>{port(1, 1, 0, 49), port(2, 2, 49, 10, "snake", 4), port(1, 3, 59, 1)}));
}

TEST(DeviceWiring, UnreadablePortsTextGivesNoPorts) {
  // In turn: a missing tileCount, a repeated key, a negative port, an object in place of the list,
  // and text that is no JSON. None of them may throw.
  for (std::string bad : {R"([{"port":1,"tileStart":0}])", R"([{"port":1,"port":2,"tileStart":0,"tileCount":1}])",
                          R"([{"port":-1,"tileStart":0,"tileCount":1}])", R"({"port":1})", "nope"}) {
    EXPECT_TRUE(device_wiring({device(bad)}).ports.empty()) << bad;
  }
}

TEST(DeviceWiring, BoxesTakeTheirDevicePorts) {
  // Ports come out grouped by box, not in text order: the entry for box 5 is second in the text
  // but last in the result. The first box has no index and takes its position, 1. Its address
  // falls back to tx_ip, but its port count is 4 and its universe base empty, not the device's 2
  // and 3.
  auto d = device(R"([{"port":1,"tileStart":0,"tileCount":10},{"port":1,"tileStart":10,"tileCount":5,"boxIndex":5},
                      {"port":2,"tileStart":15,"tileCount":5,"boxIndex":1,"direction":null}])",
                  R"([{"role":"rx"},{"ip":"10.0.0.5","index":5}])");
  d.tx_ip = "10.0.0.1";
  auto w = device_wiring({d});
  ASSERT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.boxes[0].index, 1u);
  EXPECT_EQ(w.boxes[0].ip, "10.0.0.1");
  EXPECT_EQ(w.boxes[0].role, "rx");
  EXPECT_EQ(w.boxes[0].port_count, 4u);
  EXPECT_FALSE(w.boxes[0].universe_base);
  EXPECT_EQ(w.boxes[0].name, "");
  EXPECT_EQ(w.boxes[1].index, 5u);
  EXPECT_EQ(w.boxes[1].ip, "10.0.0.5");
  EXPECT_EQ(w.boxes[1].role, "tx");
  EXPECT_EQ(w.boxes[1].port_count, 4u);
  EXPECT_EQ(w.ports, (std::vector<AssemblyPort>{port(1, 1, 0, 10), port(1, 2, 15, 5), port(5, 1, 10, 5)}));
}

TEST(DeviceWiring, BoxOwnPortsAreReadLoosely) {
  // Ports listed inside a box belong to that box, so boxIndex 9 is overruled by 2. A tileCount of
  // the wrong type reads as 0 and the entry is kept.
  auto w = device_wiring({device(std::nullopt, R"([{"index":2,"ports":[{},{"port":7,"boxIndex":9,"tileCount":"x"}],
                                                   "port":6001,"portCount":8,"universeBase":4,"name":"盒"}])")});
  ASSERT_EQ(w.boxes.size(), 1u);
  EXPECT_EQ(w.boxes[0].port, 6001u);
  EXPECT_EQ(w.boxes[0].port_count, 8u);
  EXPECT_EQ(w.boxes[0].universe_base, 4u);
  EXPECT_EQ(w.boxes[0].name, "盒");
  EXPECT_EQ(w.ports, (std::vector<AssemblyPort>{port(2, 1), port(2, 7)}));
}

TEST(DeviceWiring, AddressKeysAndWrongTypes) {
  // An ip of the wrong type leads to tx_ip, not to boxIp; boxIp counts when ip is absent. The bad
  // index -1 gives way to the position, 2, and even the bare string "x" yields a box with
  // defaults.
  auto d = device(std::nullopt, R"([{"ip":5,"boxIp":"10.0.0.9"},{"boxIp":"10.0.0.8","index":-1,"port":1.5},"x"])");
  d.tx_ip = "10.0.0.1";
  auto w = device_wiring({d});
  ASSERT_EQ(w.boxes.size(), 3u);
  EXPECT_EQ(w.boxes[0].ip, "10.0.0.1");
  EXPECT_EQ(w.boxes[1].ip, "10.0.0.8");
  EXPECT_EQ(w.boxes[1].index, 2u);
  EXPECT_EQ(w.boxes[1].port, 6000u);
  EXPECT_EQ(w.boxes[2].index, 3u);
  EXPECT_EQ(w.boxes[2].role, "tx");
}

TEST(DeviceWiring, EmptyOrBrokenBoxesGiveTheDefaultBox) {
  auto plain = device_wiring({device(R"([{"port":1,"tileStart":0,"tileCount":4}])")});
  for (std::string boxes : {"[]", "not json", "{}"}) {
    EXPECT_EQ(device_wiring({device(R"([{"port":1,"tileStart":0,"tileCount":4}])", boxes)}), plain) << boxes;
  }
}

TEST(DeviceWiring, DevicesInOrder) {
  // Both ports are expected on box 1, so box indexes are not made unique across devices; the order
  // of the devices is what tells them apart.
  auto a = device(R"([{"port":1,"tileStart":0,"tileCount":4}])");
  auto b = device(R"([{"port":1,"tileStart":4,"tileCount":4}])");
  b.name = "乙";
  auto w = device_wiring({a, b});
  ASSERT_EQ(w.boxes.size(), 2u);
  EXPECT_EQ(w.boxes[1].name, "乙");
  EXPECT_EQ(w.ports, (std::vector<AssemblyPort>{port(1, 1, 0, 4), port(1, 1, 4, 4)}));
}

TEST(DeviceWiring, BoxPortsPicksOneBox) {
  // p1 has no box index and so counts as box 1, p2 is left out, and the empty direction of p3
  // becomes "forward".
  store::DevicePort p1, p2, p3;
  p1.port = 1;
  p2.port = 2;
  p2.box_index = 2;
  p3.port = 3;
  p3.box_index = 1;
  p3.direction = "";
  auto got = box_ports({p1, p2, p3}, 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].port, 1u);
  EXPECT_EQ(got[1].port, 3u);
  EXPECT_EQ(got[1].direction, "forward");
}

}  // namespace
}  // namespace tavik::baker
