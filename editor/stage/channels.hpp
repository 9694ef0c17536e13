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

// A list is copied; an object {count, prefix, capabilities, namePattern}
// becomes `count` channel entries; anything else gives none. Throws Error
// "通道数量过大：{}（最多 4096）" for a count above the bound.
nlohmann::json expand_channels(const nlohmann::json& description);

void channel_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
                   const std::string& pattern, std::int64_t n);

// The member of the device_channels answer that no device can take (device
// ids are never empty): its `notes` list the devices left out and why.
inline constexpr const char* kNotesKey = "";

// {device id: {inputs, modules, outputs}} for the project folder `dir`. A
// device whose description gives more than kMaxChannelCount channels is left
// out, with a note under kNotesKey (whose own lists are empty); the other
// devices are answered as usual.
nlohmann::json device_channels(std::string_view dir);

}  // namespace tavik::stage_project
