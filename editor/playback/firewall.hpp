#pragma once
// The host firewall rule that lets the step packets of the return boxes (UDP
// 6454 and 6457) reach the editor. On Linux the host firewall is ufw: when it
// is installed and active the rule is looked up in its status and added
// through pkexec; without an active ufw nothing blocks the ports and the rule
// counts as present ("no host firewall" in the log).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::playback {

inline constexpr std::string_view kFirewallRuleName = "Orvane 收踩端口";
inline constexpr std::array<std::uint16_t, 2> kStepPorts{6454, 6457};

struct FirewallInfo {
  bool allowed = false;
  std::string rule;
  std::vector<std::uint16_t> ports;
};
// {"allowed":…,"rule":…,"ports":[…]} in that order.
std::string firewall_info_json(const FirewallInfo& info);

// Where ufw is looked for: the search path, then these folders (sbin is not
// on a user's search path).
struct FirewallTools {
  std::vector<std::filesystem::path> extra_dirs{"/usr/sbin", "/sbin"};
};

// The step ports joined by "," ("6454,6457").
std::string step_port_text();

FirewallInfo firewall_rule_exists(const FirewallTools& tools = {});
// Adds the rule (the user confirms through pkexec) and waits; returns the
// reply text. Throws Error "调起提权失败：{}" or
// "没有获得管理员授权，或添加规则失败".
std::string add_firewall_rule(const FirewallTools& tools = {});

}  // namespace tavik::playback
