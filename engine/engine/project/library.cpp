/*
 * Decodes devices and their wiring from JSON, works out the boxes of a device, supplies the
 * built-in devices and elements, and rewrites universe numbers in wiring text. A device carries
 * its ports and boxes as JSON text, so decoding has two stages: the Schema specialisations read
 * the device itself, and device_boxes later parses the text inside it. hardware_device goes the
 * other way and dumps that text. Strict readers throw on bad input, whereas device_ports and
 * device_boxes fall back to defaults and the two rewriting functions return nullopt. The functions
 * share no changing state and need no order of calls.
 */
#include "engine/engine/project/library.hpp"

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/project/std_sound.hpp"

namespace tavik::json {

// Lists 23 fields, the number device_from_json uses as its limit for a device given as an array; a
// field added here has to be counted there too. Keys are snake_case, unlike the camelCase of the
// ports.
template <>
struct Schema<store::Device> {
  using D = store::Device;
  static constexpr const char* name = "struct Device";
  static auto fields() {
    return json::fields(
        req("id", &D::id), req("name", &D::name), req("model", &D::model),
        req("channels_per_unit", &D::channels_per_unit), req("dmx_outputs", &D::dmx_outputs),
        req("dmx_inputs", &D::dmx_inputs), req("max_units_per_output", &D::max_units_per_output),
        def("tile_count", &D::tile_count, std::uint32_t{0}).seq_required(),
        def("port", &D::port, std::uint32_t{0}).seq_required(),
        def("judge_window_frames", &D::judge_window_frames, std::uint32_t{6}).seq_required(),
        req("protocol", &D::protocol), opt("dmx", &D::dmx), opt("pixel_order", &D::pixel_order),
        opt("ip", &D::ip), opt("physical_spec", &D::physical_spec), def("kind", &D::kind, std::string()),
        opt("tx_ip", &D::tx_ip), opt("rx_ip", &D::rx_ip),
        def("universe_base", &D::universe_base, std::uint32_t{0}),
        def("numbering_rule", &D::numbering_rule, std::string()), opt("ports", &D::ports),
        opt("boxes", &D::boxes), opt("screens", &D::screens));
  }
};

// These camelCase keys are the ones port_json writes, so the two must change together.
template <>
struct Schema<store::DevicePort> {
  using P = store::DevicePort;
  static constexpr const char* name = "struct DevicePort";
  static auto fields() {
    using Presence = FieldDef<P>::Presence;
    return json::fields(opt("boxIndex", &P::box_index), req("port", &P::port), req("tileStart", &P::tile_start),
                        req("tileCount", &P::tile_count),
                        custom<P>("direction", Presence::Default,
                                  [](Reader& r, P& p) {
                                    // An explicit null direction is taken as "forward"; any other
                                    // value goes through the ordinary string read.
                                    if (r.take_null())
                                      p.direction = "forward";
                                    else
                                      read_value(r, p.direction);
                                  }),
                        opt("universe", &P::universe));
  }
};

}  // namespace tavik::json

namespace tavik::library {

namespace {

using Json = nlohmann::json;

// A JSON integer fitting u32, else nullopt.
std::optional<std::uint32_t> as_u32(const Json* v) {
  // Accepts a null pointer so that it can wrap member() directly. Both integer forms are checked
  // because nlohmann stores a parsed 5 as unsigned but a negative number as signed. A float such
  // as 3.0 gives nullopt, as do -1 and 4294967296.
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= UINT32_MAX) return static_cast<std::uint32_t>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0 && i <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// A JSON integer fitting i64, else nullopt.
std::optional<std::int64_t> as_i64(const Json& v) {
  // Unsigned has to be tested first: is_number_integer is true for unsigned values too, and one
  // above INT64_MAX would turn negative in the signed read.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Treats a missing key and a null value alike. The pointer refers into obj and is good only while
// obj lives unchanged.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> as_string(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Turns a parse error into nullopt, so that callers can choose their own fallback.
std::optional<Json> parse(std::string_view text) {
  try {
    return tavik::json::read<Json>(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// max(0, v + delta) without overflow.
std::uint64_t shifted(std::int64_t v, std::int64_t delta) {
  // The 128-bit sum can't overflow, and its largest value, twice INT64_MAX, still fits the
  // unsigned result. For example, 2 shifted by -5 gives -3 and so returns 0.
  __int128 s = static_cast<__int128>(v) + delta;
  return s <= 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Walks the whole tree, so both keys are found at any depth, in a bare port list as well as in
// boxes holding ports. Only values are replaced, never keys, which keeps the iterator valid.
void shift_walk(Json& v, std::int64_t delta) {
  if (v.is_array()) {
    for (auto& e : v) shift_walk(e, delta);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "universe" || it.key() == "universeBase") {
        // A value under these keys that isn't an integer is not replaced but walked like any
        // other, in case it holds more wiring.
        if (auto i = as_i64(it.value())) {
          it.value() = shifted(*i, delta);
          continue;
        }
      }
      shift_walk(it.value(), delta);
    }
  }
}

Json port_json(std::uint32_t box, std::uint32_t port, std::uint32_t start, std::uint32_t count,
               const char* direction, std::uint32_t universe) {
  return Json{{"boxIndex", box}, {"port", port},           {"tileStart", start},
              {"tileCount", count}, {"direction", direction}, {"universe", universe}};
}

}  // namespace

std::vector<Device> device_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return tavik::json::from_value<std::vector<Device>>(value);  // throws: a sequence expected
  std::vector<Device> out;
  out.reserve(value.size());
  for (const auto& el : value) {
    // Elements are decoded one at a time so that this length check can run before each; 23 is the
    // number of fields in the Device schema.
    if (el.is_array() && el.size() > 23)
      throw tavik::json::ReadError(tavik::json::ReadError::Fault::InvalidLength, "fewer elements in array",
                                   "invalid length " + std::to_string(el.size()) + ", expected fewer elements in array");
    out.push_back(tavik::json::from_value<Device>(el));
  }
  return out;
}

std::vector<DevicePort> parse_ports(std::string_view text) { return tavik::json::read<std::vector<DevicePort>>(text); }

// The forgiving form of parse_ports: one bad entry makes the whole list come back empty.
std::vector<DevicePort> device_ports(std::string_view text) {
  try {
    return parse_ports(text);
  } catch (const Error&) {
    return {};
  }
}

// Returns at least one box. The device's own address, port and port list serve as defaults for
// whatever its boxes text leaves out.
std::vector<DeviceBox> device_boxes(const Device& d) {
  const std::string dev_ip = d.tx_ip.value_or("127.0.0.1");
  // Port 0 means not set.
  const std::uint32_t dev_port = d.port == 0 ? 6000 : d.port;
  const auto level_ports = d.ports ? device_ports(*d.ports) : std::vector<DevicePort>{};
  std::optional<Json> parsed;
  if (d.boxes) parsed = parse(*d.boxes);
  // Missing, unreadable, non-array and empty boxes text all lead here, to a single tx box numbered
  // 1 that is built from the device's own fields.
  if (!parsed || !parsed->is_array() || parsed->empty()) {
    DeviceBox b;
    b.index = 1;
    b.name = d.name;
    b.ip = dev_ip;
    b.port = dev_port;
    b.role = "tx";
    b.port_count = d.dmx_outputs == 0 ? 1 : d.dmx_outputs;
    b.universe_base = d.universe_base;
    // Copies each port, since the box number is filled in. Every device-level port goes into this
    // one box, even one that names another box number, which it keeps.
    for (auto p : level_ports) {
      if (!p.box_index) p.box_index = 1;
      b.ports.push_back(std::move(p));
    }
    return {b};
  }
  std::vector<DeviceBox> out;
  // Counts from 1 and stands in for a missing index, so the second element without one becomes box
  // 2.
  std::uint32_t pos = 0;
  for (const auto& el : *parsed) {
    ++pos;
    static const Json empty = Json::object();
    // An element that isn't an object still yields a box, made of defaults only. The shared empty
    // object lets o stay a reference, where a temporary would force a copy of each element.
    const Json& o = el.is_object() ? el : empty;
    DeviceBox b;
    b.index = as_u32(member(o, "index")).value_or(pos);
    b.name = as_string(member(o, "name")).value_or("");
    auto ip = as_string(member(o, "ip"));
    // boxIp is tried when ip is missing, null or not a string; after that the device's address
    // applies.
    if (!ip) ip = as_string(member(o, "boxIp"));
    b.ip = ip.value_or(dev_ip);
    b.port = as_u32(member(o, "port")).value_or(dev_port);
    b.role = as_string(member(o, "role")).value_or("tx");
    b.port_count = as_u32(member(o, "portCount")).value_or(4);
    // Left unset when absent, so a caller can tell that apart from a base of 0.
    b.universe_base = as_u32(member(o, "universeBase"));
    const Json* ports = member(o, "ports");
    // A box's own ports win if the list has entries. Otherwise the device-level ports whose
    // boxIndex matches are used, with a missing boxIndex counted as box 1.
    if (ports && ports->is_array() && !ports->empty()) {
      std::uint32_t ppos = 0;
      for (const auto& pe : *ports) {
        // Counted before the skip, so a bad entry still takes up its place: in a list of a number
        // and then an empty object, the object becomes port 2.
        ++ppos;
        if (!pe.is_object()) continue;
        DevicePort p;
        p.box_index = b.index;
        p.port = as_u32(member(pe, "port")).value_or(ppos);
        p.tile_start = as_u32(member(pe, "tileStart")).value_or(0);
        p.tile_count = as_u32(member(pe, "tileCount")).value_or(0);
        p.direction = as_string(member(pe, "direction")).value_or("forward");
        p.universe = as_u32(member(pe, "universe"));
        b.ports.push_back(std::move(p));
      }
    } else {
      for (const auto& p : level_ports)
        if (p.box_index.value_or(1) == b.index) b.ports.push_back(p);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Describes a device with two boxes, box 1 for sending and box 2 for the return. Each pair in
// port_ranges is the first tile and the tile count of one output.
Device hardware_device(const std::string& id, const std::string& name, const std::string& model,
                       std::uint32_t tile_count, std::uint32_t tiles_per_output,
                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& port_ranges) {
  Json light = Json::array(), ret = Json::array();
  // Ports count from 1 and universes from 0. With ranges {0,128} and {128,128}, port 2 starts at
  // tile 128 on universe 1. The return box gets a matching port for each output, with no tiles
  // assigned.
  for (std::uint32_t i = 0; i < port_ranges.size(); ++i) {
    light.push_back(port_json(1, i + 1, port_ranges[i].first, port_ranges[i].second, "snake", i));
    ret.push_back(port_json(2, i + 1, 0, 0, "forward", i));
  }
  Json boxes = Json::array();
  boxes.push_back(Json{{"index", 1}, {"name", "发色盒 1"}, {"ip", "192.168.3.84"}, {"port", 6000}, {"role", "tx"},
                       {"portCount", 4}, {"universeBase", 0}, {"ports", light}});
  boxes.push_back(Json{{"index", 2}, {"name", "回传盒 1"}, {"ip", "192.168.3.85"}, {"port", 6454}, {"role", "rx"},
                       {"portCount", 4}, {"universeBase", 0}, {"ports", ret}});
  Device d;
  d.id = id;
  d.name = name;
  d.model = model;
  // At 4 channels a tile, the 128 tiles of a full output take 512 channels, exactly one DMX
  // universe.
  d.channels_per_unit = 4;
  d.dmx_outputs = 4;
  d.dmx_inputs = 1;
  d.max_units_per_output = tiles_per_output;
  d.tile_count = tile_count;
  // Differs from the 6000 of box 1, but device_boxes prefers a port written in the box, so this
  // value doesn't reach it.
  d.port = 6454;
  d.judge_window_frames = 6;
  d.protocol = "ARTNET";
  d.pixel_order = "GRB";
  d.kind = "hardware";
  d.tx_ip = "192.168.3.84";
  d.rx_ip = "192.168.3.85";
  d.universe_base = 0;
  d.numbering_rule = "continuous";
  // Holds the sending ports only; the return ports appear solely in the boxes text.
  d.ports = light.dump();
  d.boxes = boxes.dump();
  return d;
}

// For each hardware entry the ranges follow on without gaps and add up to the tile count, for
// example 4 times 128 for 512 tiles. Keep that when adding one.
std::vector<Device> builtin_devices() {
  std::vector<Device> out;
  out.push_back(hardware_device("dev_builtin_qp49", "QP49", "QP49-7X7", 49, 49, {{0, 49}}));
  out.push_back(hardware_device("dev_builtin_qp256", "QP256", "QP256-16X16", 256, 128, {{0, 128}, {128, 128}}));
  out.push_back(hardware_device("dev_builtin_zenta", "zenta", "ZENTA-32X16", 512, 128,
                                {{0, 128}, {128, 128}, {256, 128}, {384, 128}}));
  Device sim;
  sim.id = "dev_builtin_sim";
  sim.name = "本机仿真（不发灯）· 旧";
  sim.model = "QP-SIM";
  sim.channels_per_unit = 3;
  sim.dmx_outputs = 4;
  sim.dmx_inputs = 1;
  sim.max_units_per_output = 170;
  sim.tile_count = 0;
  sim.port = 6000;
  sim.judge_window_frames = 6;
  sim.protocol = "ARTNET";
  sim.dmx = "3ch RGB";
  sim.pixel_order = "GRB";
  sim.ip = "127.0.0.1";
  sim.kind = "simulator";
  sim.tx_ip = "127.0.0.1";
  sim.rx_ip = "127.0.0.1";
  sim.universe_base = 0;
  sim.numbering_rule = "continuous";
  out.push_back(std::move(sim));
  return out;
}

// A one-cell element whose colour is chosen by functional_index and whose sound is looked up from
// its capability.
Element builtin_element(const std::string& id, const std::string& name, std::uint32_t functional_index,
                        const std::string& capability) {
  Element e;
  e.id = id;
  e.name = name;
  e.category = "BASIC";
  e.width = 1;
  e.height = 1;
  e.points = "[[0,0]]";
  e.color_mode = "FUNCTIONAL";
  e.functional_index = functional_index;
  e.capability_type = capability;
  e.sound_resource_id = project::std_sound_for(capability);
  e.sound_gain = 1.0f;
  return e;
}

std::vector<Element> builtin_elements() {
  return {builtin_element("el_builtin_eliminate", "消灭[蓝]", 0, "ELIMINATE"),
          builtin_element("el_builtin_trap", "陷阱[红]", 1, "TRAP"),
          builtin_element("el_builtin_safe", "安全[绿]", 2, "SAFE")};
}

// Unlike the built-in elements it carries its own RGB value, and it is given neither a functional
// index nor a sound.
Element deco_color_element() {
  Element e;
  e.id = "el_deco_color";
  e.name = "装饰色块";
  e.category = "BASIC";
  e.width = 1;
  e.height = 1;
  e.points = "[[0,0]]";
  e.color_mode = "EXPLICIT";
  e.rgb = "[140,140,160]";
  e.capability_type = "STATIC";
  e.sound_gain = 1.0f;
  return e;
}

// Accepts either the key or its Chinese alias, so both "big" and " 大关转场 " give "big". The
// comparison is case-sensitive, and an unknown name comes back trimmed but otherwise unchanged.
std::string transition_slot_key(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> slots[] = {
      {"big", "大关转场"}, {"small", "小关转场"}, {"war", "战争转场"}, {"t3", "转场3"},
      {"t4", "转场4"},     {"t5", "转场5"},       {"t6", "转场6"},
  };
  std::string_view t = text::trim(name);
  for (auto& [key, alias] : slots)
    if (t == key || t == alias) return std::string(key);
  return std::string(t);
}

// Adds delta to each universe and universeBase and stops at 0: with -2, universes 1 and 5 become 0
// and 3. The text is written anew, so spacing and key order may change even when delta is 0.
std::optional<std::string> shift_universes(std::string_view wiring, std::int64_t delta) {
  auto v = parse(wiring);
  if (!v) return std::nullopt;
  shift_walk(*v, delta);
  return v->dump();
}

// Moves each box to base 0 and takes the old base off its ports: base 4 with universes 4 and 5
// becomes base 0 with 0 and 1. Running it again changes nothing, because a base of 0 is skipped.
std::optional<std::string> normalize_boxes(std::string_view boxes) {
  auto v = parse(boxes);
  if (!v || !v->is_array()) return std::nullopt;
  for (auto& box : *v) {
    if (!box.is_object()) continue;
    auto it = box.find("universeBase");
    if (it == box.end()) continue;
    auto b = as_i64(*it);
    // A base that is zero or not an integer leaves the box and its ports as they are.
    if (!b || *b == 0) continue;
    *it = 0;
    auto ports = box.find("ports");
    if (ports == box.end() || !ports->is_array()) continue;
    for (auto& p : *ports) {
      if (!p.is_object()) continue;
      auto u = p.find("universe");
      if (u == p.end()) continue;
      if (auto uv = as_i64(*u)) {
        // Uses the base copied into b, since the field itself is already 0 here. The wider type
        // covers extreme values, and a port below the base ends at 0.
        __int128 s = static_cast<__int128>(*uv) - *b;
        *u = s <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s);
      }
    }
  }
  return v->dump();
}

}  // namespace tavik::library
