// Devices: list, save, change the site fields of, and delete tile devices.
// The personal library is the source; every write goes to the library first
// and to the current project's database second. No revision is raised.
#include <fmt/format.h>

#include <algorithm>

#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/device_save.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace {

// Takes the place of a port of 0, both in the listing and when site fields are saved.
constexpr std::uint32_t kArtNetPort = 6454;
// Upper limit that save_device_site puts on the judge window, in frames.
constexpr std::uint32_t kMaxJudgeWindow = 60;

// Writes one device as a JSON object. The scope comes in separately because it is not a field of
// store::Device. The keys here are snake_case while the save commands take camelCase ones
// (channels_per_unit against channelsPerUnit), so a listed record cannot be sent back to them
// unchanged.
void write_device_dto(json::Writer& w, const store::Device& d, const std::string& scope) {
  Record(w)
      .text("id", d.id)
      .text("name", d.name)
      .text("model", d.model)
      .u32("channels_per_unit", d.channels_per_unit)
      .u32("dmx_outputs", d.dmx_outputs)
      .u32("dmx_inputs", d.dmx_inputs)
      .u32("max_units_per_output", d.max_units_per_output)
      .u32("tile_count", d.tile_count)
      .u32("port", d.port == 0 ? kArtNetPort : d.port)
      .u32("judge_window_frames", d.judge_window_frames)
      .text("protocol", d.protocol)
      .opt_text("dmx", d.dmx)
      .opt_text("pixel_order", d.pixel_order)
      .opt_text("ip", d.ip)
      .opt_text("physical_spec", d.physical_spec)
      .text("scope", scope)
      .text("kind", d.kind)
      .opt_text("tx_ip", d.tx_ip)
      .opt_text("rx_ip", d.rx_ip)
      .u32("universe_base", d.universe_base)
      .text("numbering_rule", d.numbering_rule)
      .opt_text("ports", d.ports)
      .opt_text("boxes", d.boxes)
      .opt_text("screens", d.screens)
      .end();
}

}  // namespace

// Listing also writes: each device of the library is copied into the project's database on the
// way. The reply is built from the library's rows alone, so a device found only in the project
// does not appear in it.
Reply load_devices(Args& args) {
  auto library = lib::resource_library();
  auto project = lib::project_library();
  auto rows = store::list_devices_with_scope(*library);
  for (const auto& row : rows) {
    // The try is inside the loop so that one device that cannot be copied stops neither the copies
    // after it nor the reply.
    try {
      store::upsert_device(*project, row.first);
    } catch (const std::exception&) {
      // The next listing copies it again.
    }
  }
  json::Writer w;
  w.begin_array();
  for (const auto& [device, scope] : rows) write_device_dto(w, device, scope);
  w.end_array();
  return Reply::json_text(w.take());
}

// Saves a whole device record, new or existing. The arguments are taken before either database is
// opened, so a missing or malformed one leaves both untouched, and the first bad one in this order
// is the one reported.
Reply save_device(Args& args) {
  lib::SaveDeviceArgs a;
  a.id = args.get<std::string>("id");
  a.name = args.get<std::string>("name");
  a.model = args.get<std::string>("model");
  a.channels_per_unit = args.get<std::uint32_t>("channelsPerUnit");
  a.dmx_outputs = args.get<std::uint32_t>("dmxOutputs");
  a.dmx_inputs = args.get<std::uint32_t>("dmxInputs");
  a.max_units_per_output = args.get<std::uint32_t>("maxUnitsPerOutput");
  a.protocol = args.get<std::string>("protocol");
  a.dmx = args.get<std::optional<std::string>>("dmx");
  a.pixel_order = args.get<std::optional<std::string>>("pixelOrder");
  a.ip = args.get<std::optional<std::string>>("ip");
  a.physical_spec = args.get<std::optional<std::string>>("physicalSpec");
  a.kind = args.get<std::optional<std::string>>("kind");
  a.tx_ip = args.get<std::optional<std::string>>("txIp");
  a.rx_ip = args.get<std::optional<std::string>>("rxIp");
  a.universe_base = args.get<std::optional<std::uint32_t>>("universeBase");
  a.numbering_rule = args.get<std::optional<std::string>>("numberingRule");
  a.ports = args.get<std::optional<std::string>>("ports");
  a.boxes = args.get<std::optional<std::string>>("boxes");
  a.tile_count = args.get<std::optional<std::uint32_t>>("tileCount");
  a.port = args.get<std::optional<std::uint32_t>>("port");
  a.judge_window_frames = args.get<std::optional<std::uint32_t>>("judgeWindowFrames");
  a.screens = args.get<std::optional<std::string>>("screens");

  // The library is the source of the device list: it is written first (and
  // the scope read there), the project's copy second.
  auto library = lib::resource_library();
  auto project = lib::project_library();
  const auto scope = store::device_scope(*library, a.id);
  // Has to come before the first upsert, or a built-in device would already be overwritten when
  // the refusal is thrown.
  if (lib::is_builtin_scope(scope)) throw Error(lib::kBuiltinDeviceRefused);
  const store::Device d = lib::device_from_args(a);
  store::upsert_device(*library, d);
  store::upsert_device(*project, d);
  // Only a device without a recorded scope becomes the user's; saving it again keeps the scope it
  // has.
  if (!scope) store::set_device_scope(*library, d.id, lib::kUserScope);
  return Reply::null();
}

// Changes only the fields that were given. Absent and null both arrive as an empty optional and
// keep the stored value, so null cannot clear a field, while an empty string counts as given and
// is stored. The scope is not consulted here, unlike in save_device and delete_device.
Reply save_device_site(Args& args) {
  auto id = args.get<std::string>("id");
  auto tx_ip = args.get<std::optional<std::string>>("txIp");
  auto rx_ip = args.get<std::optional<std::string>>("rxIp");
  auto universe_base = args.get<std::optional<std::uint32_t>>("universeBase");
  auto numbering_rule = args.get<std::optional<std::string>>("numberingRule");
  auto ports = args.get<std::optional<std::string>>("ports");
  auto boxes = args.get<std::optional<std::string>>("boxes");
  auto tile_count = args.get<std::optional<std::uint32_t>>("tileCount");
  auto port = args.get<std::optional<std::uint32_t>>("port");
  auto judge = args.get<std::optional<std::uint32_t>>("judgeWindowFrames");

  auto library = lib::resource_library();
  auto project = lib::project_library();
  auto found = store::get_device(*library, id);
  // An unknown id ends the command before any write, so this command never creates a device.
  if (!found) throw Error(fmt::format("设备不存在: {}", id));
  // Starting from the full library record carries the name, model and channel counts through the
  // upserts below.
  store::Device d = std::move(*found);
  if (tx_ip) d.tx_ip = tx_ip;
  if (rx_ip) d.rx_ip = rx_ip;
  if (universe_base) d.universe_base = *universe_base;
  if (numbering_rule) d.numbering_rule = *numbering_rule;
  if (ports) d.ports = ports;
  if (boxes) d.boxes = boxes;
  if (tile_count) d.tile_count = *tile_count;
  // A given 0 is stored as 6454, while an absent port leaves the stored one alone.
  if (port) d.port = *port == 0 ? kArtNetPort : *port;
  // A window of 90 is stored as 60; 0 to 60 are kept as given.
  if (judge) d.judge_window_frames = std::min(*judge, kMaxJudgeWindow);
  store::upsert_device(*library, d);
  // The project receives the whole merged record, not just the changed fields.
  store::upsert_device(*project, d);
  return Reply::null();
}

Reply delete_device(Args& args) {
  auto id = args.get<std::string>("id");
  auto library = lib::resource_library();
  auto project = lib::project_library();
  std::optional<std::string> scope;
  // Without the scope a built-in device could not be told from a user's, so a failed read ends the
  // command before anything is deleted.
  try {
    scope = store::device_scope(*library, id);
  } catch (const std::exception& e) {
    throw Error(fmt::format("读取设备来源失败: {}", error_text(e)));
  }
  if (lib::is_builtin_scope(scope)) throw Error("这是编辑器内置的设备型号，不能删除。");
  // Both copies have to go: a device left in the library would be copied back into the project by
  // the next load_devices.
  store::delete_device(*library, id);
  store::delete_device(*project, id);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
