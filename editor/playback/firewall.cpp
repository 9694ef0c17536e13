/*
 * Tells whether inbound step packets can pass the host's ufw firewall, and adds a rule when
 * needed. Both public calls first sort the system into one of four states by running `ufw status`.
 * No ufw, or an inactive one, counts as allowed and needs no rule. Adding a rule goes through
 * pkexec, so a person has to agree.
 */
#include "editor/playback/firewall.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "editor/preview/process.hpp"
#include "editor/stage/process.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;

namespace {

constexpr auto kStatusLimit = std::chrono::seconds(60);

// Searches PATH in order, then the extra folders, and takes the first regular file that this user
// may execute. Empty PATH entries are skipped instead of meaning the current folder.
std::optional<fs::path> find_ufw(const FirewallTools& tools) {
  std::vector<fs::path> dirs;
  if (const char* p = std::getenv("PATH")) {
    std::stringstream s(p);
    std::string dir;
    while (std::getline(s, dir, ':'))
      if (!dir.empty()) dirs.emplace_back(dir);
  }
  dirs.insert(dirs.end(), tools.extra_dirs.begin(), tools.extra_dirs.end());
  for (const auto& d : dirs) {
    fs::path candidate = d / "ufw";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

enum class UfwState { Missing, Inactive, Active, Unknown };

struct UfwStatus {
  UfwState state = UfwState::Missing;
  std::string output;
  std::optional<fs::path> program;
};

UfwStatus ufw_status(const FirewallTools& tools) {
  UfwStatus st;
  st.program = find_ufw(tools);
  if (!st.program) return st;
  // Set before the run, so a failed start, a non-zero exit or unfamiliar output all end as
  // Unknown, with the program path kept for add_firewall_rule.
  st.state = UfwState::Unknown;
  stage_project::ChildSpec spec;
  spec.argv = {st.program->string(), "status"};
  // The answer is recognised by its English words, so the run must not be translated.
  spec.env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"LANGUAGE", "C"}};
  try {
    auto r = stage_project::run_child(spec, kStatusLimit);
    if (r.exit_code != 0) return st;
    st.output = text::to_valid_utf8_lossy(r.out);
  } catch (const std::exception&) {
    return st;
  }
  if (st.output.find("Status: inactive") != std::string::npos) st.state = UfwState::Inactive;
  else if (st.output.find("Status: active") != std::string::npos) st.state = UfwState::Active;
  return st;
}

// A status line of our rule: its comment, or the two ports allowed together.
bool has_rule(const std::string& status) {
  std::istringstream in(status);
  std::string line;
  const std::string ports = step_port_text() + "/udp";
  while (std::getline(in, line)) {
    if (line.find(kFirewallRuleName) != std::string::npos) return true;
    // The line must begin with the joined ports; a match further along does not count.
    if (line.rfind(ports, 0) == 0 && line.find("ALLOW") != std::string::npos) return true;
  }
  return false;
}

void log_no_host_firewall() { std::cout << "[firewall] no host firewall" << std::endl; }

std::string allowed_text() { return "已放行入站 UDP " + step_port_text() + "（公用 / 专用 / 域 都生效）"; }

}  // namespace

std::string step_port_text() {
  std::string out;
  for (auto p : kStepPorts) {
    if (!out.empty()) out += ",";
    out += std::to_string(p);
  }
  return out;
}

std::string firewall_info_json(const FirewallInfo& info) {
  nlohmann::ordered_json j;
  j["allowed"] = info.allowed;
  j["rule"] = info.rule;
  j["ports"] = info.ports;
  return j.dump();
}

FirewallInfo firewall_rule_exists(const FirewallTools& tools) {
  FirewallInfo info;
  info.rule = std::string(kFirewallRuleName);
  info.ports.assign(kStepPorts.begin(), kStepPorts.end());
  const UfwStatus st = ufw_status(tools);
  switch (st.state) {
    case UfwState::Missing:
    case UfwState::Inactive:
      log_no_host_firewall();
      info.allowed = true;
      break;
    case UfwState::Active: info.allowed = has_rule(st.output); break;
    // A status that could not be read is reported as not allowed, not guessed.
    case UfwState::Unknown: info.allowed = false; break;
  }
  return info;
}

std::string add_firewall_rule(const FirewallTools& tools) {
  const UfwStatus st = ufw_status(tools);
  if (st.state == UfwState::Missing || st.state == UfwState::Inactive) {
    log_no_host_firewall();
    return allowed_text();
  }
  stage_project::ChildSpec spec;
  // Only Active and Unknown get here, and both imply that ufw was found, so the program path is
  // set.
  spec.argv = {"pkexec", st.program->string(), "allow", "proto", "udp", "to", "any", "port", step_port_text(),
               "comment", std::string(kFirewallRuleName)};
  int code = -1;
  try {
    auto child = stage_project::Child::spawn(spec, {stage_project::Redirect::null(), {}, {}});
    code = child.wait();
  } catch (const Error& e) {
    throw Error(std::string("调起提权失败：") + e.what());
  }
  // A declined prompt and a failing ufw both end in a non-zero code, hence the one text for both.
  if (code != 0) throw Error("没有获得管理员授权，或添加规则失败");
  return allowed_text();
}

}  // namespace tavik::playback
