// Device JSON forms, wiring texts and the built-in catalogue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "engine/engine/project/library.hpp"

namespace tavik::library {
namespace {

using Json = nlohmann::json;

// Checks how devices, ports and boxes are read from JSON, what the built-in catalogue holds and
// how stored wiring texts are rewritten. The error cases build on one minimal valid object, so
// that a message can be traced to a single change. Device and port decoding is strict and throws
// json::ReadError, while box reading is lenient and falls back to the device's own fields.
// Catalogue wiring and conversions are compared as whole texts, key order included, because the
// library migration compares stored wiring as text too.
Json required_only() {
  return Json::parse(R"({"id":"d","name":"N","model":"M","channels_per_unit":3,"dmx_outputs":4,
    "dmx_inputs":1,"max_units_per_output":128,"protocol":"ARTNET"})");
}

// Turns the outcome into text: the reader's bare message, or a marker that matches no expected
// message when decoding succeeds.
std::string error_of(const Json& v) {
  try {
    device_from_json(v);
  } catch (const json::ReadError& e) {
    return e.bare();
  }
  return "(no error)";
}

// Absent keys give 0 for numbers, except 6 for the judge window, an empty text for kind and
// numbering rule, and no value for the optional fields.
TEST(DeviceJson, RequiredKeysOnlyTakeDefaults) {
  auto list = device_from_json(Json::array({required_only()}));
  ASSERT_EQ(list.size(), 1u);
  const Device& d = list[0];
  EXPECT_EQ(d.id, "d");
  EXPECT_EQ(d.tile_count, 0u);
  EXPECT_EQ(d.port, 0u);
  EXPECT_EQ(d.judge_window_frames, 6u);
  EXPECT_EQ(d.universe_base, 0u);
  EXPECT_EQ(d.kind, "");
  EXPECT_EQ(d.numbering_rule, "");
  EXPECT_FALSE(d.dmx || d.pixel_order || d.ip || d.physical_spec || d.tx_ip || d.rx_ip || d.ports || d.boxes ||
               d.screens);
}

TEST(DeviceJson, Errors) {
  // Wraps the changed object in an array, since the decoder takes a list of devices.
  auto with = [](const char* key, Json value) {
    Json o = required_only();
    o[key] = value;
    return Json::array({o});
  };
  auto without = [](const char* key) {
    Json o = required_only();
    o.erase(key);
    return Json::array({o});
  };
  // Key names are case-sensitive: "Name" counts as an unknown key, so the error is about the
  // missing "name".
  Json capital = required_only();
  capital.erase("name");
  capital["Name"] = "N";
  // The numeric cases sit just outside the range: -1 and 4294967296, one above the u32 maximum. A
  // whole number written as 6000.0 is refused too, as are null for a required text and null for a
  // field that merely has a default. A positional device of 10 values stops before the protocol,
  // and one of 24 has a value too many.
  struct Case {
    Json value;
    std::string want;  // prefix of the message
  } cases[] = {
      {without("name"), "missing field `name`"},
      {without("id"), "missing field `id`"},
      {without("protocol"), "missing field `protocol`"},
      {Json::array({capital}), "missing field `name`"},
      {with("name", nullptr), "invalid type: null, expected a string"},
      {with("kind", nullptr), "invalid type: null, expected a string"},
      {with("port", -1), "invalid value: integer `-1`, expected u32"},
      {with("port", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {with("port", 6000.0), "invalid type: floating point `6000.0`, expected u32"},
      {with("port", "6000"), "invalid type: string \"6000\", expected u32"},
      {with("tile_count", nullptr), "invalid type: null, expected u32"},
      {with("ports", Json::array()), "invalid type: sequence, expected a string"},
      {required_only(), "invalid type: map, expected a sequence"},
      {Json::array({required_only(), 5}), "invalid type: integer `5`, expected struct Device"},
      {Json::array({Json::array({"d", "N", "M", 3, 4, 1, 128, 0, 0, 6})}),
       "invalid length 10, expected struct Device with 23 elements"},
      {Json::array({Json::array({"d", "N", "M", 3, 4, 1, 128, 0, 0, 6, "ARTNET", nullptr, nullptr, nullptr,
                                 nullptr, "", nullptr, nullptr, 0, "", nullptr, nullptr, nullptr, 1})}),
       "invalid length 24"},
  };
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  for (auto& c : cases) EXPECT_EQ(error_of(c.value).rfind(c.want, 0), 0u) << c.value.dump() << " → " << error_of(c.value);
}

// Null in an optional field equals absence, and unknown keys are skipped whatever kind of value
// they hold.
TEST(DeviceJson, NullOptionalsExtraKeysAndLimits) {
  Json o = required_only();
  o["dmx"] = nullptr;
  o["scope"] = "builtin";
  o["created_at"] = Json::object();
  // The largest u32, 2^32 - 1, is still accepted.
  o["port"] = 4294967295u;
  // The wiring is a JSON text inside a string; it is stored as given, not decoded here.
  o["ports"] = "[]";
  auto d = device_from_json(Json::array({o}));
  EXPECT_EQ(d[0].dmx, std::nullopt);
  EXPECT_EQ(d[0].port, 4294967295u);
  EXPECT_EQ(d[0].ports, "[]");
  EXPECT_TRUE(device_from_json(Json::array()).empty());
}

TEST(DeviceJson, PositionalForm) {
  // Eleven values reach exactly to the protocol, the last required field; the positions after it
  // take their defaults.
  auto d = device_from_json(Json::parse(R"([["d","N","M",3,4,1,128,49,6000,8,"ARTNET"]])"));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].tile_count, 49u);
  EXPECT_EQ(d[0].port, 6000u);
  EXPECT_EQ(d[0].judge_window_frames, 8u);
  EXPECT_EQ(d[0].protocol, "ARTNET");
  EXPECT_EQ(d[0].kind, "");
  EXPECT_FALSE(d[0].dmx);
  // Every position, round-tripping the object form.
  Device full = builtin_devices()[3];
  // All 23 positions in field order, with null for the optionals the simulator lacks. The
  // dereferenced ones are set in that template.
  Json arr = Json::array({full.id, full.name, full.model, full.channels_per_unit, full.dmx_outputs,
                          full.dmx_inputs, full.max_units_per_output, full.tile_count, full.port,
                          full.judge_window_frames, full.protocol, *full.dmx, *full.pixel_order, *full.ip, nullptr,
                          full.kind, *full.tx_ip, *full.rx_ip, full.universe_base, full.numbering_rule, nullptr,
                          nullptr, nullptr});
  EXPECT_EQ(device_from_json(Json::array({arr}))[0], full);
}

// Three accepted forms: an object with an unknown key, an object with nulls for optional members,
// and a positional array in the order box index, port, tile start, tile count, direction,
// universe. A missing or null direction reads as "forward".
TEST(DevicePorts, StrictReading) {
  auto ports = parse_ports(R"([{"port":1,"tileStart":0,"tileCount":49,"x":1},
                              {"boxIndex":null,"port":2,"tileStart":49,"tileCount":0,"direction":null,"universe":3},
                              [2,3,5,6,"snake",null]])");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], (DevicePort{std::nullopt, 1, 0, 49, "forward", std::nullopt}));
  EXPECT_EQ(ports[1], (DevicePort{std::nullopt, 2, 49, 0, "forward", 3u}));
  EXPECT_EQ(ports[2], (DevicePort{2u, 3, 5, 6, "snake", std::nullopt}));
  auto msg = [](const char* text) {
    try {
      parse_ports(text);
    } catch (const json::ReadError& e) {
      return e.bare();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(msg(R"([{"port":1,"tileStart":0}])"), "missing field `tileCount`");
  // A repeated key is an error; the last value does not silently win.
  EXPECT_EQ(msg(R"([{"port":1,"port":2,"tileStart":0,"tileCount":1}])"), "duplicate field `port`");
  EXPECT_EQ(msg("[7]"), "invalid type: integer `7`, expected struct DevicePort");
  // device_ports hides the errors that parse_ports throws: text that is not JSON and a port with
  // missing fields both give an empty list.
  EXPECT_TRUE(device_ports("not json").empty());
  EXPECT_TRUE(device_ports(R"([{"port":1}])").empty());
}

TEST(DeviceBoxes, DefaultBoxFromTheDevice) {
  Device d = builtin_devices()[3];
  d.tx_ip.reset();
  d.port = 0;
  d.dmx_outputs = 0;
  d.universe_base = 5;
  d.ports = R"([{"port":1,"tileStart":0,"tileCount":3},{"boxIndex":2,"port":1,"tileStart":3,"tileCount":3}])";
  // Absent, empty list, broken JSON and a non-array all lead to the same default box.
  for (std::optional<std::string> boxes : {std::optional<std::string>{}, std::optional<std::string>{"[]"},
                                           std::optional<std::string>{"{"}, std::optional<std::string>{"{}"}}) {
    d.boxes = boxes;
    auto b = device_boxes(d);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].index, 1u);
    EXPECT_EQ(b[0].name, d.name);
    EXPECT_EQ(b[0].ip, "127.0.0.1");
    EXPECT_EQ(b[0].port, 6000u);
    EXPECT_EQ(b[0].role, "tx");
    EXPECT_EQ(b[0].port_count, 1u);
    EXPECT_EQ(b[0].universe_base, 5u);
    // The default box takes all device-level ports, even the one of box 2; a port without a box
    // index gets 1.
    ASSERT_EQ(b[0].ports.size(), 2u);
    EXPECT_EQ(b[0].ports[0].box_index, 1u);
    EXPECT_EQ(b[0].ports[1].box_index, 2u);
  }
}

TEST(DeviceBoxes, LenientBoxes) {
  Device d = builtin_devices()[0];
  d.tx_ip = "10.0.0.1";
  d.port = 7000;
  d.ports = R"([{"port":1,"tileStart":0,"tileCount":3},{"boxIndex":2,"port":4,"tileStart":3,"tileCount":3}])";
  // The first box has values of the wrong kind, which count as missing: index "x" falls back to 1,
  // name 5 to an empty text and base 2.5 to none. Its address comes from "boxIp", and its port
  // from the device.
  d.boxes = R"([{"index":"x","name":5,"boxIp":"10.0.0.9","universeBase":2.5},
                {"ports":[{"boxIndex":9,"tileStart":1},{"port":7,"direction":"reverse","universe":4}],"role":"rx"},
                {"index":2,"ip":"10.0.0.2","port":6454,"portCount":8,"universeBase":3,"ports":[]}])";
  auto b = device_boxes(d);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].index, 1u);
  EXPECT_EQ(b[0].name, "");
  EXPECT_EQ(b[0].ip, "10.0.0.9");
  EXPECT_EQ(b[0].port, 7000u);
  EXPECT_EQ(b[0].port_count, 4u);
  EXPECT_EQ(b[0].universe_base, std::nullopt);
  ASSERT_EQ(b[0].ports.size(), 1u);  // the device-level port of box 1
  EXPECT_EQ(b[0].ports[0].tile_count, 3u);
  // Without an index the box takes its place in the list, here 2.
  EXPECT_EQ(b[1].index, 2u);
  EXPECT_EQ(b[1].ip, "10.0.0.1");
  EXPECT_EQ(b[1].role, "rx");
  ASSERT_EQ(b[1].ports.size(), 2u);
  // The box's own index replaces the 9 written in the port, and the missing port number and tile
  // count become 1 and 0.
  EXPECT_EQ(b[1].ports[0], (DevicePort{2u, 1, 1, 0, "forward", std::nullopt}));
  EXPECT_EQ(b[1].ports[1], (DevicePort{2u, 7, 0, 0, "reverse", 4u}));
  EXPECT_EQ(b[2].port_count, 8u);
  EXPECT_EQ(b[2].universe_base, 3u);
  // An empty port list falls back like a missing one, to the device-level port of box 2.
  ASSERT_EQ(b[2].ports.size(), 1u);
  EXPECT_EQ(b[2].ports[0].port, 4u);
}

TEST(Builtins, DeviceTemplates) {
  auto devs = builtin_devices();
  ASSERT_EQ(devs.size(), 4u);
  EXPECT_EQ(devs[0].id, "dev_builtin_qp49");
  // The exact text matters: the library migration rewrites a stored row whose wiring text differs
  // from this.
  EXPECT_EQ(devs[0].ports,
            R"([{"boxIndex":1,"direction":"snake","port":1,"tileCount":49,"tileStart":0,"universe":0}])");
  EXPECT_EQ(devs[0].boxes,
            R"([{"index":1,"ip":"192.168.3.84","name":"发色盒 1","port":6000,"portCount":4,"ports":[{"boxIndex":1,"direction":"snake","port":1,"tileCount":49,"tileStart":0,"universe":0}],"role":"tx","universeBase":0},{"index":2,"ip":"192.168.3.85","name":"回传盒 1","port":6454,"portCount":4,"ports":[{"boxIndex":2,"direction":"forward","port":1,"tileCount":0,"tileStart":0,"universe":0}],"role":"rx","universeBase":0}])");
  // The device-level port is 6454, although the light box in the text above has 6000.
  for (int i = 0; i < 3; ++i) {
    const Device& d = devs[i];
    EXPECT_EQ(d.channels_per_unit, 4u);
    EXPECT_EQ(d.dmx_outputs, 4u);
    EXPECT_EQ(d.port, 6454u);
    EXPECT_EQ(d.pixel_order, "GRB");
    EXPECT_EQ(d.kind, "hardware");
    EXPECT_EQ(d.tx_ip, "192.168.3.84");
    EXPECT_EQ(d.rx_ip, "192.168.3.85");
    EXPECT_FALSE(d.dmx || d.ip || d.physical_spec || d.screens);
  }
  auto b16 = device_boxes(devs[1]);
  ASSERT_EQ(b16.size(), 2u);
  ASSERT_EQ(b16[0].ports.size(), 2u);
  // 256 tiles at 128 per output need two ports; the second starts at tile 128 in universe 1.
  EXPECT_EQ(b16[0].ports[1], (DevicePort{1u, 2, 128, 128, "snake", 1u}));
  // Return ports repeat the port and universe numbers but cover no tiles.
  EXPECT_EQ(b16[1].ports[1], (DevicePort{2u, 2, 0, 0, "forward", 1u}));
  EXPECT_EQ(devs[1].max_units_per_output, 128u);
  auto b32 = device_boxes(devs[2]);
  EXPECT_EQ(b32[0].ports.size(), 4u);
  EXPECT_EQ(b32[1].ports.size(), 4u);
  // With 128 tiles per output the fourth port starts at 3 * 128 = 384.
  EXPECT_EQ(b32[0].ports[3].tile_start, 384u);
  EXPECT_EQ(devs[2].tile_count, 512u);
  const Device& sim = devs[3];
  EXPECT_EQ(sim.id, "dev_builtin_sim");
  EXPECT_EQ(sim.name, "本机仿真（不发灯）· 旧");
  EXPECT_EQ(sim.kind, "simulator");
  EXPECT_EQ(sim.max_units_per_output, 170u);
  EXPECT_EQ(sim.dmx, "3ch RGB");
  EXPECT_EQ(sim.ip, "127.0.0.1");
  EXPECT_EQ(sim.port, 6000u);
  // Without a boxes text, device_boxes gives the simulator its single default box.
  EXPECT_FALSE(sim.ports || sim.boxes || sim.screens);
}

TEST(Builtins, Elements) {
  auto els = builtin_elements();
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[0].id, "el_builtin_eliminate");
  EXPECT_EQ(els[0].name, "消灭[蓝]");
  EXPECT_EQ(els[0].sound_resource_id, "res_std_tile_correct");
  EXPECT_EQ(els[1].name, "陷阱[红]");
  EXPECT_EQ(els[1].functional_index, 1u);
  EXPECT_EQ(els[1].sound_resource_id, "res_std_tile_wrong");
  EXPECT_EQ(els[2].id, "el_builtin_safe");
  EXPECT_EQ(els[2].name, "安全[绿]");
  EXPECT_EQ(els[2].sound_resource_id, std::nullopt);
  for (auto& e : els) {
    EXPECT_EQ(e.category, "BASIC");
    EXPECT_EQ(e.points, "[[0,0]]");
    EXPECT_EQ(e.color_mode, "FUNCTIONAL");
    EXPECT_FALSE(e.rgb);
    EXPECT_EQ(e.sound_gain, 1.0f);
  }
  auto deco = deco_color_element();
  EXPECT_EQ(deco.id, "el_deco_color");
  EXPECT_EQ(deco.name, "装饰色块");
  // An explicit colour needs the rgb text beside it; the functional elements above carry none.
  EXPECT_EQ(deco.color_mode, "EXPLICIT");
  EXPECT_EQ(deco.rgb, "[140,140,160]");
  EXPECT_EQ(deco.capability_type, "STATIC");
  EXPECT_FALSE(deco.functional_index || deco.sound_resource_id);
}

TEST(Builtins, TransitionSlotKeys) {
  // Known names map to short keys, and keys map to themselves. Unknown texts such as "Big" and
  // "t7" come back unchanged, so matching is case-sensitive. The last case shows that full-width
  // spaces are trimmed as well.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"  big ", "big"}, {"大关转场", "big"}, {"小关转场", "small"}, {"war", "war"},
               {"转场6", "t6"},   {"Big", "Big"},      {"t7", "t7"},         {"", ""},
               {"\u3000转场3\u3000", "t3"}};
  for (auto& c : cases) EXPECT_EQ(transition_slot_key(c.in), c.want) << c.in;
}

TEST(Builtins, ShiftUniverses) {
  // 3 - 2 = 1, while the nested base 1 - 2 is held at 0.
  EXPECT_EQ(shift_universes(R"([{"universe":3,"x":{"universeBase":1}}])", -2),
            R"([{"universe":1,"x":{"universeBase":0}}])");
  // A fractional universe is not an integer and stays as it is.
  EXPECT_EQ(shift_universes(R"([{"universe":2.5}])", 1), R"([{"universe":2.5}])");
  // The text "3" stays, but an object stored under "universe" is searched in turn, so its 1
  // becomes 2. Writing the result back sorts the keys and drops the spaces.
  EXPECT_EQ(shift_universes(R"( { "b" : [ {"universe": "3"} ], "a" : {"universe":{"universe":1}} } )", 1),
            R"({"a":{"universe":{"universe":2}},"b":[{"universe":"3"}]})");
  EXPECT_EQ(shift_universes("not json", 1), std::nullopt);
  EXPECT_EQ(shift_universes("[]", 1), "[]");
  // The sum exceeds the signed 64-bit range but fits the unsigned one, and must come out exact.
  EXPECT_EQ(shift_universes(R"([{"universe":9223372036854775807}])", INT64_MAX),
            R"([{"universe":18446744073709551614}])");
}

TEST(Builtins, NormalizeBoxes) {
  // The base is subtracted: 5 - 2 = 3, and 1 - 2 is held at 0. The base then becomes 0.
  EXPECT_EQ(normalize_boxes(R"([{"universeBase":2,"ports":[{"universe":5},{"universe":1}]}])"),
            R"([{"ports":[{"universe":3},{"universe":0}],"universeBase":0}])");
  EXPECT_EQ(normalize_boxes(R"([{"universeBase":0,"ports":[{"universe":5}]}])"),
            R"([{"ports":[{"universe":5}],"universeBase":0}])");
  // A base given as text is not applied, and an entry that is not an object passes through.
  EXPECT_EQ(normalize_boxes(R"([{"universeBase":"2","ports":[{"universe":5}]},7])"),
            R"([{"ports":[{"universe":5}],"universeBase":"2"},7])");
  // Valid JSON that is not an array is refused just like text that does not parse.
  EXPECT_EQ(normalize_boxes("{}"), std::nullopt);
  EXPECT_EQ(normalize_boxes("["), std::nullopt);
}

}  // namespace
}  // namespace tavik::library
