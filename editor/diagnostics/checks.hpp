#pragma once
// Repair and safety checks of the current engine project: which media files
// are where they should be, re-attaching a resource whose file went missing,
// and the network self-check of a publish profile.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "editor/playback/firewall.hpp"

namespace tavik::diagnostics {

// Every resource of the current project, ordered by kind then name, as
// {exists, hash, id, kind, name, path} (keys sorted). Throws Error
// "读取素材列表失败：{}".
nlohmann::json check_resources();

// Imports the file at the trimmed `path` and replies {name, ok: true} when it
// is the content of resource `id`. Throws Error "素材记录不存在（可能已被删除）",
// "文件不存在：{}", "重新关联失败：{}", the content mismatch message (the
// import stays), or the database error.
nlohmann::json relink_resource(const std::string& id, std::string_view path);

// The state of the inbound firewall rule for the step ports.
using FirewallInfo = playback::FirewallInfo;
using FirewallProbe = std::function<FirewallInfo()>;

// The firewall check the self-check uses. The playback host installs the real
// one at start-up; until then the rule counts as missing.
void set_firewall_probe(FirewallProbe probe);
FirewallInfo probe_firewall();

// The 12-byte Art-Net OpPoll the self-check sends.
std::string artnet_poll_packet();

// The three-step self-check of publish profile `profile_id` of the current
// project: bind the receive address, send one poll datagram to the send
// address, the firewall rule. Failures are reported inside the reply
// ({error?, ok, steps, target?}, keys sorted), never thrown.
nlohmann::json net_selfcheck(const std::string& profile_id, const FirewallProbe& firewall);

}  // namespace tavik::diagnostics
