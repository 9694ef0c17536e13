/*
 * Chooses the publish profile of a build in two steps: plan_profile only reads the store and
 * returns what would change, and apply_profile writes that plan and logs its notes. ensure_profile
 * runs one after the other. plan_profile and ready_profile start from the same lookup, so a named
 * profile that does not exist throws from either. The two checks at the end only read, so a caller
 * can run them ahead of its writes.
 */
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/publish/publish.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavik::publish_cmd {

using store::Device;
using store::PublishProfile;

namespace {

std::string trimmed_id(const std::optional<std::string>& profile_id) {
  return profile_id ? std::string(text::trim(*profile_id)) : std::string();
}

// The profile a call would use as it is stored: the named one, else the
// first by name; none when the project has no profile.
std::optional<PublishProfile> stored_profile(store::Pool& db, const std::string& id) {
  if (!id.empty()) {
    // A named id never falls back to another profile, so a mistyped one cannot build under the
    // wrong profile.
    if (auto p = store::get_profile(db, id)) return p;
    throw Error("发布配置不存在：" + id + "（qvx profile list 看看有哪些）");
  }
  auto profiles = store::list_profiles(db);
  if (profiles.empty()) return std::nullopt;
  return profiles.front();
}

// The automatic profile follows the project: its level must still exist.
bool is_stale(store::Pool& db, const PublishProfile& p) {
  return p.id == kAutoProfileId && !store::get_canvas(db, p.canvas_id);
}

// The device of a new automatic profile: the project's default device
// (stored in the project, or a built-in template of that id), else the
// project's first device, else the first hardware template (then the
// simulator). A template is to be stored in the project first: then the
// note saying so comes with it.
std::pair<Device, std::optional<std::string>> profile_device(store::Pool& db) {
  const auto devices = store::list_devices(db);
  const auto templates = library::builtin_devices();
  const std::string wanted = std::string(text::trim(store::get_meta(db, "default_device").value_or("")));
  const Device* pick = nullptr;
  if (!wanted.empty()) {
    // Stored devices are searched before the templates, so a device kept under a template's id
    // wins and nothing new is stored.
    for (const auto& d : devices)
      if (d.id == wanted) return {d, std::nullopt};
    for (const auto& d : templates)
      if (d.id == wanted) { pick = &d; break; }
  }
  // A default id found in neither list ends here too: "dev_gone" beside stored devices gives the
  // first of those.
  if (!pick && !devices.empty()) return {devices.front(), std::nullopt};
  if (!pick)
    for (const auto& d : templates)
      if (d.kind != "simulator") { pick = &d; break; }
  if (!pick)
    for (const auto& d : templates)
      if (d.kind == "simulator") { pick = &d; break; }
  if (!pick) throw Error("没有可用设备");
  // With devices present, a template can only have been picked through the wanted id, so that note
  // names the id.
  std::string note = devices.empty() ? "（工程库里没有设备，已补一台「" + pick->name + "」）"
                                     : fmt::format("（工程库里没有设备 {}，已补一台「{}」）", pick->id, pick->name);
  return {*pick, std::move(note)};
}

}  // namespace

std::optional<PublishProfile> ready_profile(store::Pool& db, const std::optional<std::string>& profile_id) {
  auto p = stored_profile(db, trimmed_id(profile_id));
  if (!p || is_stale(db, *p)) return std::nullopt;
  return p;
}

ProfilePlan plan_profile(store::Pool& db, const store::Canvas& level, const std::optional<std::string>& profile_id) {
  ProfilePlan plan;
  if (auto p = stored_profile(db, trimmed_id(profile_id))) {
    plan.profile = *p;
    // A level that is not stored itself makes its automatic profile stale, but with the ids equal
    // there is nowhere to move it; store_profile stays false.
    if (!is_stale(db, *p) || p->canvas_id == level.id) return plan;
    // Only the level and its layout change; device, addresses and ports keep their stored values.
    plan.profile.canvas_id = level.id;
    plan.profile.layout = level.layout;
    plan.store_profile = true;
    plan.notes.push_back(fmt::format("（「自动试跑」配置的关卡 {} 已不在工程里，改用「{}」）", p->canvas_id, level.name));
    return plan;
  }

  auto [device, device_note] = profile_device(db);
  if (device_note) {
    plan.new_device = device;
    plan.notes.push_back(std::move(*device_note));
  }
  PublishProfile& p = plan.profile;
  // The fixed id lets a later call find this row through stored_profile instead of creating a
  // second one.
  p.id = kAutoProfileId;
  p.name = kAutoProfileName;
  p.canvas_id = level.id;
  p.device_id = device.id;
  p.layout = level.layout;
  p.universe_ranges = "";
  p.channel_base = 1;
  p.step_channel_base = 1;
  // A device without an address gets the loopback address.
  p.tx_target_ip = device.tx_ip ? *device.tx_ip : "127.0.0.1";
  p.tx_port = device.port;
  p.rx_listen_ip = "0.0.0.0";
  p.rx_port = 6454;
  p.topology_mode = "star";
  p.numbering_rule = device.numbering_rule;
  plan.store_profile = true;
  plan.notes.push_back("（工程里没有发布配置，已自动建一条「自动试跑」，设备 " + device.name + "）");
  return plan;
}

store::PublishProfile apply_profile(store::Pool& db, const ProfilePlan& plan) {
  // The device goes in before the profile that names it by device_id, and the notes are logged
  // only after both writes have returned.
  if (plan.new_device) store::upsert_device(db, *plan.new_device);
  if (plan.store_profile) store::upsert_profile(db, plan.profile);
  for (const auto& note : plan.notes) log::out(log_text(note));
  return plan.profile;
}

store::PublishProfile ensure_profile(store::Pool& db, const store::Canvas& level,
                                     const std::optional<std::string>& profile_id) {
  return apply_profile(db, plan_profile(db, level, profile_id));
}

void check_bakeable(store::Pool& db) {
  // Remembers that some transition level has frames, which decides the message below: frames on
  // transitions alone, or no frames at all.
  bool any = false;
  for (const auto& c : store::list_canvases(db)) {
    if (!store::has_frames(db, c.id)) continue;
    if (c.level_type != "TRANSITION") return;
    any = true;
  }
  if (any) throw Error("工程里没有可玩的关卡（全是转场片段？）");
  throw Error(
      "工程里没有可烘焙的关卡（没有任何帧数据）：关卡/ 里的正本还没编译进工程库，先运行 qvx compile <工程目录>，"
      "再播放或发布");
}

void check_profile_grid(store::Pool& db, const store::PublishProfile& profile) {
  // When the profile's level is not stored there is no grid to measure, and the check passes.
  if (auto level = store::get_canvas(db, profile.canvas_id)) publish::check_grid_fits(level->width, level->height);
}

}  // namespace tavik::publish_cmd
