#include "editor/workspace/device_save.hpp"

#include <algorithm>

#include "common/error.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace {
constexpr std::uint32_t kDefaultPort = 6454;  // Art-Net
constexpr std::uint32_t kDefaultJudgeWindow = 6;
constexpr std::uint32_t kMaxJudgeWindow = 60;
}  // namespace

store::Device device_from_args(const SaveDeviceArgs& a) {
  store::Device d;
  d.id = a.id;
  d.name = a.name;
  d.model = a.model;
  d.channels_per_unit = a.channels_per_unit;
  d.dmx_outputs = a.dmx_outputs;
  d.dmx_inputs = a.dmx_inputs;
  d.max_units_per_output = a.max_units_per_output;
  d.tile_count = a.tile_count.value_or(0);
  d.port = a.port.value_or(kDefaultPort);
  d.judge_window_frames = std::min(a.judge_window_frames.value_or(kDefaultJudgeWindow), kMaxJudgeWindow);
  d.protocol = a.protocol;
  d.dmx = a.dmx;
  d.pixel_order = a.pixel_order;
  d.ip = a.ip;
  d.physical_spec = a.physical_spec;
  d.kind = a.kind.value_or("hardware");
  d.tx_ip = a.tx_ip;
  d.rx_ip = a.rx_ip;
  d.universe_base = a.universe_base.value_or(0);
  d.numbering_rule = a.numbering_rule.value_or("continuous");
  d.ports = a.ports;
  d.boxes = a.boxes;
  d.screens = a.screens;
  return d;
}

void save_device(const SaveDeviceArgs& args) {
  // The personal library is the source of the device list (the project holds
  // a copy of each library device): the scope is read there, the device is
  // written there first and then into the project, and a device new to the
  // library becomes the user's own.
  auto library = resource_library();
  auto project = project_library();
  const auto scope = store::device_scope(*library, args.id);
  if (is_builtin_scope(scope)) throw Error(kBuiltinDeviceRefused);
  const store::Device device = device_from_args(args);
  store::upsert_device(*library, device);
  store::upsert_device(*project, device);
  if (!scope) store::set_device_scope(*library, device.id, kUserScope);
}

}  // namespace tavik::lib
