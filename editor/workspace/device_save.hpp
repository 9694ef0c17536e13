#pragma once
// The save_device command body: stores one device of the current project as
// the designer edited it.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "engine/engine/store/types.hpp"

namespace tavik::lib {

inline constexpr const char* kBuiltinDeviceRefused =
    "这是编辑器内置的设备型号，不可修改（可在「我的设备」里新建）。";

// The command's arguments (camelCase keys in the front end), in the order
// they are read. Absent optional values take the defaults below.
struct SaveDeviceArgs {
  std::string id;
  std::string name;
  std::string model;
  std::uint32_t channels_per_unit = 0;
  std::uint32_t dmx_outputs = 0;
  std::uint32_t dmx_inputs = 0;
  std::uint32_t max_units_per_output = 0;
  std::string protocol;
  std::optional<std::string> dmx;
  std::optional<std::string> pixel_order;
  std::optional<std::string> ip;
  std::optional<std::string> physical_spec;
  std::optional<std::string> kind;                    // default "hardware"
  std::optional<std::string> tx_ip;
  std::optional<std::string> rx_ip;
  std::optional<std::uint32_t> universe_base;         // default 0
  std::optional<std::string> numbering_rule;          // default "continuous"
  std::optional<std::string> ports;
  std::optional<std::string> boxes;
  std::optional<std::uint32_t> tile_count;            // default 0
  std::optional<std::uint32_t> port;                  // default 6454
  std::optional<std::uint32_t> judge_window_frames;   // default 6, at most 60
  std::optional<std::string> screens;
};

// The device the arguments describe, defaults filled in.
store::Device device_from_args(const SaveDeviceArgs& args);

// Starts the personal library, refuses a device whose stored scope in the
// current project is "builtin" (Error kBuiltinDeviceRefused), writes the
// device and marks it "user". Database failures pass through with their
// text. Does not raise the project revision.
void save_device(const SaveDeviceArgs& args);

}  // namespace tavik::lib
