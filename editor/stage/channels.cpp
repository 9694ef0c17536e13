#include "editor/stage/channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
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

namespace {

// A name pattern cut at its "{n}": the pieces between them, so that each
// channel's name is made in one pass over the pattern.
struct NamePattern {
  std::vector<std::string_view> pieces;
  explicit NamePattern(std::string_view pattern) {
    for (std::size_t from = 0;;) {
      const std::size_t at = pattern.find("{n}", from);
      pieces.push_back(pattern.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 3;
    }
  }
  std::string name(std::string_view num) const {
    std::string out;
    out.reserve(pieces.size() * num.size() + pieces.front().size() * 2);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out += num;
      out += pieces[i];
    }
    return out;
  }
};

void add_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
               const NamePattern& pattern, std::int64_t n) {
  const std::string num = std::to_string(n);
  nlohmann::json entry = nlohmann::json::object();
  entry["capabilities"] = capabilities;
  entry["channel"] = prefix + num;
  entry["name"] = pattern.name(num);
  list.push_back(std::move(entry));
}

// The `count` of an object description: 0 when it gives no channels.
// Throws the count error past kMaxChannelCount.
std::int64_t description_count(const nlohmann::json& description) {
  if (!description.is_object()) return 0;
  auto it = description.find("count");
  if (it == description.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxChannelCount)) throw Error(fmt::format("通道数量过大：{}（最多 {}）", u, kMaxChannelCount));
    return static_cast<std::int64_t>(u);
  }
  const auto count = it->get<std::int64_t>();
  if (count > kMaxChannelCount) throw Error(fmt::format("通道数量过大：{}（最多 {}）", count, kMaxChannelCount));
  return std::max<std::int64_t>(count, 0);
}

// Checks the counts of both descriptions before either is expanded, so a
// device refused for one of them has built nothing.
void check_counts(const nlohmann::json& inputs, const nlohmann::json& outputs) {
  (void)description_count(inputs);
  (void)description_count(outputs);
}

}  // namespace

void channel_entry(nlohmann::json& list, const std::string& prefix, const nlohmann::json& capabilities,
                   const std::string& pattern, std::int64_t n) {
  add_entry(list, prefix, capabilities, NamePattern(pattern), n);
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
  const std::int64_t count = description_count(description);
  if (count <= 0) return out;
  std::string prefix = text_or(description, "prefix", "ch");
  std::string pattern = text_or(description, "namePattern", "{n}");
  auto caps_it = description.find("capabilities");
  nlohmann::json caps = caps_it != description.end() ? *caps_it : nlohmann::json::array({"edge"});
  // Every channel gets its own copy of the capabilities and its own name:
  // the whole list is paid for before it is built.
  const std::uint64_t per_channel = kEntryCost + channel_value_cost(caps) + prefix.size() + 8 + 2 * pattern.size();
  budget.charge(per_channel * static_cast<std::uint64_t>(count));
  const NamePattern names(pattern);
  out.get_ref<nlohmann::json::array_t&>().reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) add_entry(out, prefix, caps, names, i);
  return out;
}

// A project-relative path as plain names joined with "/" ("/" or "\\"
// separators, empty and "." pieces dropped); nullopt with a ".." or no piece.
static std::optional<std::string> project_rel(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") out += (out.empty() ? "" : "/") + std::string(piece);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One device's channels. Throws Error when a description gives too many.
// What is charged to the budget stays charged, also when the device is
// refused: a refused device cannot make the next one spend it again.
static nlohmann::json device_entry(const fs::path& root, const nlohmann::json& dev, const std::string& id,
                                   ChannelBudget& budget) {
  nlohmann::json modules = dev.contains("modules") ? dev["modules"] : nlohmann::json::array();
  budget.charge(channel_value_cost(modules) + id.size() + kEntryCost);
  const nlohmann::json no_channels;
  auto member = [&](const nlohmann::json& obj, const char* key) -> const nlohmann::json& {
    auto it = obj.find(key);
    return it != obj.end() ? *it : no_channels;
  };
  check_counts(member(dev, "inputs"), member(dev, "outputs"));
  nlohmann::json inputs = expand_channels(member(dev, "inputs"), budget);
  nlohmann::json outputs = expand_channels(member(dev, "outputs"), budget);
  if (inputs.empty() && outputs.empty() && dev.contains("profile") && dev["profile"].is_string()) {
    // The profile is a file of the project, read by descriptor from the root
    // without following a link; a path leading out of it (also through a
    // link swapped in meanwhile) is treated like one that cannot be read.
    nlohmann::json profile;
    try {
      if (auto rel = project_rel(dev["profile"].get<std::string>())) profile = read_project_json(root, *rel);
    } catch (const Error&) {
    }
    if (profile.is_object()) {
      // Each device reads its profile anew: what was read is paid for too.
      budget.charge(channel_value_cost(profile));
      check_counts(member(profile, "inputs"), member(profile, "outputs"));
      inputs = expand_channels(member(profile, "inputs"), budget);
      outputs = expand_channels(member(profile, "outputs"), budget);
    }
  }
  if (inputs.empty() && outputs.empty() && text_or(dev, "model", "") == "velqo-io") {
    inputs = expand_channels({{"count", 32}, {"prefix", "in"}, {"capabilities", {"edge"}}}, budget);
    outputs = expand_channels({{"count", 32}, {"prefix", "out"}, {"capabilities", {"onoff"}}}, budget);
  }
  return {{"inputs", std::move(inputs)}, {"modules", std::move(modules)}, {"outputs", std::move(outputs)}};
}

nlohmann::json device_channels(std::string_view dir) {
  fs::path root = resolve_project_dir(dir);
  nlohmann::json project;
  try {
    project = read_project_json(root, "project.json");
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
    try {
      result[id] = device_entry(root, dev, id, budget);
    } catch (const Error& e) {
      // The project as a whole past the budget fails the command; a device
      // with too many channels is left out and the others are answered.
      // What it had built stays charged.
      if (budget.used > kMaxChannelCost) throw;
      result.erase(id);
      notes.push_back(fmt::format("设备 {} 已略去：{}", id, e.message()));
    }
  }
  if (!notes.empty()) result[kNotesKey] = {{"inputs", nlohmann::json::array()}, {"modules", nlohmann::json::array()},
                                           {"notes", std::move(notes)}, {"outputs", nlohmann::json::array()}};
  return result;
}

}  // namespace tavik::stage_project
