#pragma once
// Device channels of a stage project: the short channel descriptions of
// `project.json` devices (and their profiles) expanded into explicit lists.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// The largest `count` a description may give; more is refused before any
// channel is built.
constexpr std::int64_t kMaxChannelCount = 4096;

// What the channel lists of one project may hold in all, in about bytes:
// each channel entry counts its own object, its capabilities (values and
// text), its id and its name. Counted before a description is expanded.
constexpr std::uint64_t kMaxChannelCost = 24u << 20;
struct ChannelBudget {
  std::uint64_t used = 0;
  // Adds `cost`; throws Error "设备通道展开后过大：…" past the bound.
  void charge(std::uint64_t cost);
};
// The about-bytes cost of one JSON value (its values and its text).
std::uint64_t channel_value_cost(const nlohmann::json& value);

// A list is copied; an object {count, prefix, capabilities, namePattern}
// becomes `count` channel entries; anything else gives none. Throws Error
// "通道数量过大：{}（最多 4096）" for a count above the bound, and the
// budget's error when the expanded list would pass it.
nlohmann::json expand_channels(const nlohmann::json& description);
nlohmann::json expand_channels(const nlohmann::json& description, ChannelBudget& budget);

void channel_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
                   const std::string& pattern, std::int64_t n);

// The member of the device_channels answer that no device can take (device
// ids are never empty): its `notes` list the devices left out and why.
inline constexpr const char* kNotesKey = "";

// {device id: {inputs, modules, outputs}} for the project folder `dir`, all
// devices sharing one budget (past it: "设备通道展开后过大…"). A device whose
// description gives more than kMaxChannelCount channels is left out, with a
// note under kNotesKey (whose own lists are empty); the other devices are
// answered as usual. Both counts of a device (or of its profile) are checked
// before either list is built, and what a left-out device had charged to the
// budget stays charged.
nlohmann::json device_channels(std::string_view dir);

}  // namespace tavik::stage_project
