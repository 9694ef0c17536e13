#include "editor/stage/channels.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

std::string text_or(const nlohmann::json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

void channel_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
                   const std::string& pattern, std::int64_t n) {
  std::string num = std::to_string(n);
  std::string name = pattern;
  text::replace_all(name, "{n}", num);
  list.push_back({{"capabilities", capabilities}, {"channel", prefix + num}, {"name", std::move(name)}});
}

nlohmann::json expand_channels(const nlohmann::json& description) {
  if (description.is_array()) return description;
  nlohmann::json out = nlohmann::json::array();
  if (!description.is_object()) return out;
  auto it = description.find("count");
  if (it == description.end() || !it->is_number_integer()) return out;
  std::int64_t count = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxChannelCount)) throw Error(fmt::format("通道数量过大：{}（最多 {}）", u, kMaxChannelCount));
    count = static_cast<std::int64_t>(u);
  } else {
    count = it->get<std::int64_t>();
    if (count > kMaxChannelCount) throw Error(fmt::format("通道数量过大：{}（最多 {}）", count, kMaxChannelCount));
  }
  if (count <= 0) return out;
  std::string prefix = text_or(description, "prefix", "ch");
  std::string pattern = text_or(description, "namePattern", "{n}");
  auto caps_it = description.find("capabilities");
  nlohmann::json caps = caps_it != description.end() ? *caps_it : nlohmann::json::array({"edge"});
  for (std::int64_t i = 1; i <= count; ++i) channel_entry(out, prefix, caps, pattern, i);
  return out;
}

// One device's channels. Throws Error when a description gives too many.
static nlohmann::json device_entry(const fs::path& root, const nlohmann::json& dev) {
  nlohmann::json modules = dev.contains("modules") ? dev["modules"] : nlohmann::json::array();
  nlohmann::json inputs = expand_channels(dev.value("inputs", nlohmann::json()));
  nlohmann::json outputs = expand_channels(dev.value("outputs", nlohmann::json()));
  if (inputs.empty() && outputs.empty() && dev.contains("profile") && dev["profile"].is_string()) {
    // The profile is a file of the project; a path leading out of it is
    // treated like one that cannot be read.
    nlohmann::json profile;
    try {
      profile = read_json(resolve_in_root(root, dev["profile"].get<std::string>()));
    } catch (const Error&) {
    }
    if (profile.is_object()) {
      inputs = expand_channels(profile.value("inputs", nlohmann::json()));
      outputs = expand_channels(profile.value("outputs", nlohmann::json()));
    }
  }
  if (inputs.empty() && outputs.empty() && text_or(dev, "model", "") == "velqo-io") {
    inputs = expand_channels({{"count", 32}, {"prefix", "in"}, {"capabilities", {"edge"}}});
    outputs = expand_channels({{"count", 32}, {"prefix", "out"}, {"capabilities", {"onoff"}}});
  }
  return {{"inputs", inputs}, {"modules", modules}, {"outputs", outputs}};
}

nlohmann::json device_channels(std::string_view dir) {
  fs::path root = resolve_project_dir(dir);
  nlohmann::json project;
  try {
    project = read_json(root / "project.json");
  } catch (const Error&) {
    project = nlohmann::json::object();
  }
  nlohmann::json result = nlohmann::json::object();
  auto devices = project.is_object() ? project.find("devices") : project.end();
  if (!project.is_object() || devices == project.end() || !devices->is_array()) return result;
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& dev : *devices) {
    if (!dev.is_object()) continue;
    std::string id = text_or(dev, "id", "");
    if (id.empty()) continue;
    try {
      result[id] = device_entry(root, dev);
    } catch (const Error& e) {
      // Too many channels: this device is left out, the others are answered.
      result.erase(id);
      notes.push_back(fmt::format("设备 {} 已略去：{}", id, e.message()));
    }
  }
  if (!notes.empty()) result[kNotesKey] = {{"inputs", nlohmann::json::array()}, {"modules", nlohmann::json::array()},
                                           {"notes", std::move(notes)}, {"outputs", nlohmann::json::array()}};
  return result;
}

}  // namespace tavik::stage_project
