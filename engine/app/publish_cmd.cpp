/*
 * Picks the publish profile for a build by falling through three sources: the requested id, the
 * stored profiles, then a new one. Only the last path writes to the store, adding a device first
 * if none is stored, so a later call without an id finds a stored profile and returns early.
 */
#include "engine/app/publish_cmd.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::publish_cmd {

using store::Device;
using store::PublishProfile;

store::PublishProfile ensure_profile(store::Pool& db, const store::Canvas& level,
                                     const std::optional<std::string>& profile_id) {
  std::string id = profile_id ? std::string(text::trim(*profile_id)) : std::string();
  // An id of only spaces trims to empty and falls through to the defaults; a non-blank unknown id
  // throws instead of quietly using another profile.
  if (!id.empty()) {
    if (auto p = store::get_profile(db, id)) return *p;
    throw Error("发布配置不存在：" + id + "（qvx profile list 看看有哪些）");
  }
  auto profiles = store::list_profiles(db);
  if (!profiles.empty()) return profiles.front();

  auto devices = store::list_devices(db);
  Device device;
  if (!devices.empty()) {
    device = devices.front();
  } else {
    auto templates = library::builtin_devices();
    // Points into templates, so that vector must outlive the copy into device below.
    const Device* pick = nullptr;
    for (const auto& d : templates)
      if (d.kind != "simulator") { pick = &d; break; }
    // Simulators are considered only once the first pass has found no other kind.
    if (!pick)
      for (const auto& d : templates)
        if (d.kind == "simulator") { pick = &d; break; }
    if (!pick) throw Error("没有可用设备");
    device = *pick;
    store::upsert_device(db, device);
    log::out("（工程库里没有设备，已补一台「" + device.name + "」）");
  }

  PublishProfile p;
  p.id = kAutoProfileId;
  p.name = kAutoProfileName;
  // Ties the stored profile to this level: a later call for another level gets the same canvas_id
  // and layout back.
  p.canvas_id = level.id;
  p.device_id = device.id;
  p.layout = level.layout;
  p.universe_ranges = "";
  p.channel_base = 1;
  p.step_channel_base = 1;
  p.tx_target_ip = device.tx_ip ? *device.tx_ip : "127.0.0.1";
  p.tx_port = device.port;
  p.rx_listen_ip = "0.0.0.0";
  p.rx_port = 6454;
  p.topology_mode = "star";
  p.numbering_rule = device.numbering_rule;
  store::upsert_profile(db, p);
  log::out("（工程里没有发布配置，已自动建一条「自动试跑」，设备 " + device.name + "）");
  return p;
}

}  // namespace tavik::publish_cmd
