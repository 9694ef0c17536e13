#pragma once
// Row records of the project database. Plain values; the store maps them to
// and from their rows (store.hpp), the library builds the built-in ones.
#include <cstdint>
#include <optional>
#include <string>

namespace tavik::store {

// A tile device of the library or a project. Fields in declaration order,
// which is also the order of the positional JSON form.
struct Device {
  std::string id;
  std::string name;
  std::string model;
  std::uint32_t channels_per_unit = 0;
  std::uint32_t dmx_outputs = 0;
  std::uint32_t dmx_inputs = 0;
  std::uint32_t max_units_per_output = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t port = 0;  // 0 stands for 6000
  std::uint32_t judge_window_frames = 6;
  std::string protocol;
  std::optional<std::string> dmx;
  std::optional<std::string> pixel_order;
  std::optional<std::string> ip;
  std::optional<std::string> physical_spec;
  std::string kind;  // "hardware" or "simulator"
  std::optional<std::string> tx_ip;
  std::optional<std::string> rx_ip;
  std::uint32_t universe_base = 0;
  std::string numbering_rule;
  std::optional<std::string> ports;    // JSON text: array of DevicePort
  std::optional<std::string> boxes;    // JSON text: array of DeviceBox
  std::optional<std::string> screens;  // JSON text, stored unchanged

  bool operator==(const Device&) const = default;
};

// One wired port of a device (device-level `ports` text or a box's ports).
struct DevicePort {
  std::optional<std::uint32_t> box_index;  // absent: box 1
  std::uint32_t port = 0;                  // counted from 1
  std::uint32_t tile_start = 0;
  std::uint32_t tile_count = 0;
  std::string direction = "forward";  // forward, reverse, snake, snake-r, col-snake-r
  std::optional<std::uint32_t> universe;  // numbering restarts here when present

  bool operator==(const DevicePort&) const = default;
};

// One element definition (the row's scope travels beside it).
struct Element {
  std::string id;
  std::string name;
  std::string category;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::string points;  // JSON text
  std::string color_mode;
  std::optional<std::uint32_t> functional_index;
  std::optional<std::string> rgb;
  std::optional<std::string> capability_type;
  std::optional<std::string> sound_resource_id;
  float sound_gain = 1.0f;

  bool operator==(const Element&) const = default;
};

// One object placed on a level.
struct Instance {
  std::string id;
  std::string object_id;
  std::string canvas_id;  // the level that created it
  std::string element_id;
  std::uint32_t pos_x = 0;
  std::uint32_t pos_y = 0;
  std::string color_mode;
  std::optional<std::uint32_t> functional_index;
  std::optional<std::string> rgb;
  bool visible = true;

  bool operator==(const Instance&) const = default;
};

// A link of an object to a level it is shown on besides its own (a row of
// object_levels), with the object row of that id as it stands (none where
// there is none).
struct ObjectLink {
  std::string object_id, canvas_id;
  std::optional<Instance> object;
};

// One level row.
struct Canvas {
  std::string id;
  std::string name;
  std::string mode = "grid";
  std::uint32_t width = 16;
  std::uint32_t height = 32;
  std::string coord_mode = "DIRECT";
  std::string layout = "row-major";
  std::int32_t ord = 0;
  std::string level_type = "NORMAL";
  std::optional<std::string> game_mode;
  std::optional<std::string> game_params;
  std::optional<std::string> next_level_id;
  std::optional<std::string> on_win_level_id;
  std::optional<std::string> on_lose_level_id;
  std::optional<std::string> next_ext;
  std::optional<std::string> on_win_ext;
  std::optional<std::string> on_lose_ext;

  bool operator==(const Canvas&) const = default;
};

// A media file stored in a project, named by its content hash.
struct Resource {
  std::string id;
  std::string hash;  // SHA-256, 64 lower-case hex digits
  std::string kind = "file";  // audio, image, video, font, file
  std::string name;
  std::optional<std::string> mime;
  std::optional<std::string> ext;  // without the dot, lower case
  std::int64_t size = 0;
  std::optional<std::uint32_t> duration_ms;
  std::string created_at;  // never written by the store

  bool operator==(const Resource&) const = default;
};

// How a project is published to one venue.
struct PublishProfile {
  std::string id;
  std::string name;
  std::string canvas_id;
  std::string device_id;
  std::string layout = "row-major";
  std::string universe_ranges;
  std::uint32_t channel_base = 1;
  std::uint32_t step_channel_base = 1;
  std::string tx_target_ip = "127.0.0.1";
  std::uint32_t tx_port = 6454;
  std::string rx_listen_ip = "0.0.0.0";
  std::uint32_t rx_port = 6454;
  std::string topology_mode = "star";
  std::string numbering_rule = "continuous";

  bool operator==(const PublishProfile&) const = default;
};

// One published artifact version.
struct PublishVersion {
  std::string id;
  std::string profile_id;
  std::string version;  // "x.y.z"
  std::string artifact_path;
  std::int64_t bytes = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t universe_count = 0;
  std::uint32_t level_count = 0;
  std::optional<std::string> note;
  std::string created_at;  // set by the database; ignored on insert
  // Lower-case hexadecimal SHA-256 of the archive as it was written; absent
  // in rows of earlier builds (and read as absent when it is no text).
  std::optional<std::string> sha256;

  bool operator==(const PublishVersion&) const = default;
};

// One reading of the edit lock.
struct LockState {
  std::optional<std::string> owner;
  std::int64_t heartbeat = 0;
  std::int64_t age_secs = 0;
  bool stale = false;

  bool operator==(const LockState&) const = default;
};

}  // namespace tavik::store
