// A stage project on site: deleting the project folder, the serial ports of
// the machine, the project's site.json and the channels of its I/O devices.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/serial_ports.hpp"
#include "editor/stage/channels.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/project_files.hpp"

namespace tavik::commands {

// Turns the machine's serial ports into a sorted JSON list, and serves the site commands as thin
// handlers. These read their arguments, pass them to editor/stage or the driver, and wrap the
// result. The listing is separate from the handler, so it can be run on made-up ports. Names sort
// as plain text, so ttyUSB10 comes before ttyUSB2.
nlohmann::ordered_json serial_port_list(std::vector<driver::PortCandidate> ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : ports) {
    if (p.name.empty()) continue;
    // "1A86:7523" gives vid 1A86 and pid 7523. Without a colon both stay empty, whatever the text
    // holds.
    const auto colon = p.vid_pid.find(':');
    std::string vid = colon == std::string::npos ? std::string() : p.vid_pid.substr(0, colon);
    std::string pid = colon == std::string::npos ? std::string() : p.vid_pid.substr(colon + 1);
    nlohmann::ordered_json j;
    j["port"] = p.name;
    j["name"] = p.description;
    // A bare ":" has neither half, so it is reported as an empty id.
    j["deviceId"] = vid.empty() && pid.empty() ? std::string() : p.vid_pid;
    j["vid"] = vid;
    j["pid"] = pid;
    list.push_back(std::move(j));
  }
  return list;
}

namespace handlers {

namespace sp = stage_project;

Reply qvx_project_delete(Args& args) {
  auto dir = args.get<std::string>("dir");
  sp::delete_project(dir);
  return Reply::null();
}

Reply qvx_list_serial_ports(Args&) { return Reply::json_text(json::dump(serial_port_list(driver::list_ports()))); }

Reply qvx_site_read(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::value(sp::read_site(dir));
}

Reply qvx_site_write(Args& args) {
  auto dir = args.get<std::string>("dir");
  auto site = args.get<std::string>("site");
  sp::write_site(dir, site);
  return Reply::null();
}

Reply qvx_device_channels(Args& args) {
  auto dir = args.get<std::string>("dir");
  return Reply::value(sp::device_channels(dir));
}

}  // namespace handlers
}  // namespace tavik::commands
