#include "editor/stage/channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

std::string text_or(const nlohmann::json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

constexpr std::uint64_t kValueCost = 48;   // one JSON value
constexpr std::uint64_t kEntryCost = 384;  // a channel object with its three members

}  // namespace

void ChannelBudget::charge(std::uint64_t cost) {
  used += std::min(cost, kMaxChannelCost + 1);
  if (used > kMaxChannelCost)
    throw Error(fmt::format("设备通道展开后过大：超过 {} MB（count × capabilities、namePattern 太大），请减少通道数或描述",
                            kMaxChannelCost >> 20));
}

std::uint64_t channel_value_cost(const nlohmann::json& value) {
  std::uint64_t cost = 0;
  std::vector<const nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    cost += kValueCost;
    if (v->is_string()) cost += v->get_ref<const std::string&>().size();
    else if (v->is_array())
      for (const auto& x : *v) todo.push_back(&x);
    else if (v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it) {
        cost += it.key().size() + kValueCost;
        todo.push_back(&it.value());
      }
  }
  return cost;
}

void channel_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
                   const std::string& pattern, std::int64_t n) {
  std::string num = std::to_string(n);
  std::string name = pattern;
  text::replace_all(name, "{n}", num);
  list.push_back({{"capabilities", capabilities}, {"channel", prefix + num}, {"name", std::move(name)}});
}

nlohmann::json expand_channels(const nlohmann::json& description) {
  ChannelBudget budget;
  return expand_channels(description, budget);
}

nlohmann::json expand_channels(const nlohmann::json& description, ChannelBudget& budget) {
  if (description.is_array()) {
    budget.charge(channel_value_cost(description));
    return description;
  }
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
  // Every channel gets its own copy of the capabilities and its own name:
  // the whole list is paid for before it is built.
  const std::uint64_t per_channel = kEntryCost + channel_value_cost(caps) + prefix.size() + 8 + 2 * pattern.size();
  budget.charge(per_channel * static_cast<std::uint64_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) channel_entry(out, prefix, caps, pattern, i);
  return out;
}

// One device's channels. Throws Error when a description gives too many.
static nlohmann::json device_entry(const fs::path& root, const nlohmann::json& dev, const std::string& id,
                                   ChannelBudget& budget) {
  nlohmann::json modules = dev.contains("modules") ? dev["modules"] : nlohmann::json::array();
  budget.charge(channel_value_cost(modules) + id.size() + kEntryCost);
  nlohmann::json inputs = expand_channels(dev.value("inputs", nlohmann::json()), budget);
  nlohmann::json outputs = expand_channels(dev.value("outputs", nlohmann::json()), budget);
  if (inputs.empty() && outputs.empty() && dev.contains("profile") && dev["profile"].is_string()) {
    // The profile is a file of the project; a path leading out of it is
    // treated like one that cannot be read.
    nlohmann::json profile;
    try {
      profile = read_json(resolve_in_root(root, dev["profile"].get<std::string>()));
    } catch (const Error&) {
    }
    if (profile.is_object()) {
      inputs = expand_channels(profile.value("inputs", nlohmann::json()), budget);
      outputs = expand_channels(profile.value("outputs", nlohmann::json()), budget);
    }
  }
  if (inputs.empty() && outputs.empty() && text_or(dev, "model", "") == "velqo-io") {
    inputs = expand_channels({{"count", 32}, {"prefix", "in"}, {"capabilities", {"edge"}}}, budget);
    outputs = expand_channels({{"count", 32}, {"prefix", "out"}, {"capabilities", {"onoff"}}}, budget);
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
  ChannelBudget budget;
  auto devices = project.is_object() ? project.find("devices") : project.end();
  if (!project.is_object() || devices == project.end() || !devices->is_array()) return result;
  nlohmann::json notes = nlohmann::json::array();
  for (const auto& dev : *devices) {
    if (!dev.is_object()) continue;
    std::string id = text_or(dev, "id", "");
    if (id.empty()) continue;
    const std::uint64_t used_before = budget.used;
    try {
      result[id] = device_entry(root, dev, id, budget);
    } catch (const Error& e) {
      // The project as a whole past the budget fails the command; a device
      // with too many channels is left out and the others are answered.
      if (budget.used > kMaxChannelCost) throw;
      budget.used = used_before;
      result.erase(id);
      notes.push_back(fmt::format("设备 {} 已略去：{}", id, e.message()));
    }
  }
  if (!notes.empty()) result[kNotesKey] = {{"inputs", nlohmann::json::array()}, {"modules", nlohmann::json::array()},
                                           {"notes", std::move(notes)}, {"outputs", nlohmann::json::array()}};
  return result;
}

}  // namespace tavik::stage_project
