/*
 * Builds JSON reports on the media files of a project and on the network settings of a publish
 * profile. The resource half reads records through the project library's pool: one call lists
 * every record with the state of its file, the other imports a chosen file and compares it with
 * the record it should restore. The network half runs bind, send and firewall steps in that order;
 * a step that reports failure does not stop the next, and the overall result holds only if all
 * three do. Firewall state comes from the caller's probe, else from a mutex-guarded slot shared by
 * the process, else from a default that says "not allowed".
 */
#include "editor/diagnostics/checks.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::diagnostics {

namespace fs = std::filesystem;

namespace {

// Linux paths are arbitrary bytes, while a JSON string must be UTF-8 when it is dumped. The result
// is for display; open files through the path itself.
std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

// ---- UDP ----

struct AddrList {
  // Owned here and freed once by the destructor, so hand the struct on by reference, as resolve
  // does.
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

// Resolves host and port for UDP; the error text when it does not resolve.
std::optional<std::string> resolve(const std::string& host, std::uint32_t port, int family, AddrList& out) {
  // Ports arrive as 32-bit values; 65536 and above are turned away before any lookup.
  if (port > 65535) return std::string("invalid port value");
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
  // EAI_SYSTEM means the real cause is in errno; other codes have their own texts.
  if (rc != 0) return std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  if (!out.head) return std::string("no address");
  return std::nullopt;
}

// Succeeds as soon as one resolved address can be bound. No address-reuse option is set, so a port
// already held by another socket makes the bind fail.
bool can_bind(const std::string& host, std::uint32_t port) {
  AddrList list;
  // A returned value is the error text, so "true" here means the lookup failed.
  if (resolve(host, port, AF_UNSPEC, list)) return false;
  for (addrinfo* a = list.head; a; a = a->ai_next) {
    fsx::Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    // The system may lack one address family, such as IPv6; the remaining addresses still get
    // their turn.
    if (s.get() < 0) continue;
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) == 0) return true;
  }
  return false;
}

nlohmann::json step(const char* key, const char* label, bool ok, std::string detail) {
  return {{"detail", std::move(detail)}, {"key", key}, {"label", label}, {"ok", ok}};
}

// Success means that the local system accepted the datagram. UDP gives no word of delivery, so a
// device that is switched off can still yield ok.
nlohmann::json send_step(const std::string& host, std::uint32_t port) {
  constexpr const char* kKey = "tx_send";
  constexpr const char* kLabel = "发色目标可达";
  fsx::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free source port, so this step does not compete for the
  // receive port.
  any.sin_port = 0;
  if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return step(kKey, kLabel, false, fmt::format("本机没有可用的 UDP 出口：{}", std::strerror(errno)));
  }
  auto fail = [&](const std::string& why) {
    return step(kKey, kLabel, false,
                fmt::format("发不出去（{}:{}）：{}。检查目标 IP 是否写错/本机是否连上网线", host, port, why));
  };
  AddrList list;
  // The socket is IPv4, so only IPv4 addresses are asked for.
  if (auto err = resolve(host, port, AF_INET, list)) return fail(*err);
  const std::string packet = artnet_poll_packet();
  // Only the first resolved address is used; a failure there is not retried on the others.
  const ssize_t n = ::sendto(s.get(), packet.data(), packet.size(), 0, list.head->ai_addr, list.head->ai_addrlen);
  if (n < 0) return fail(std::strerror(errno));
  return step(kKey, kLabel, true,
              fmt::format("已向 {}:{} 发出探测包（能否收到取决于盒子是否在线/同网段）", host, port));
}

struct ProbeSlot {
  std::mutex mu;
  FirewallProbe probe;
};

// The function-local static is built on first use, so a probe can be installed at any point of
// start-up, whatever the order of static initialisation.
ProbeSlot& probe_slot() {
  static ProbeSlot slot;
  return slot;
}

}  // namespace

// ---- Resources ----

nlohmann::json check_resources() {
  auto pool = lib::project_library();
  const fs::path dir = lib::resource_dir();
  std::vector<store::Resource> list;
  try {
    list = store::list_resources(*pool);
  } catch (const std::exception& e) {
    throw Error(fmt::format("读取素材列表失败：{}", error_text(e)));
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : list) {
    fs::path file;
    bool checked = true;
    try {
      file = resource::resource_path(*pool, dir, r.id);
    } catch (const std::exception&) {
      // Joining with an absolute id would discard dir, and ".." could climb out of it. The path is
      // still reported for such a record, but the disk is asked only when the plain-name test
      // passes.
      file = dir / project::u8path(r.id);
      // Only a plain id names a file inside the media folder.
      checked = fsx::is_plain_name(r.id);
    }
    std::error_code ec;
    // The error_code overload makes a file that cannot be examined count as missing instead of
    // ending the whole list.
    const bool exists = checked && fs::is_regular_file(file, ec);
    out.push_back({{"exists", exists},
                   {"hash", r.hash},
                   {"id", r.id},
                   {"kind", r.kind},
                   {"name", r.name},
                   {"path", path_text(file)}});
  }
  return out;
}

nlohmann::json relink_resource(const std::string& id, std::string_view raw_path) {
  auto pool = lib::project_library();
  const fs::path dir = lib::resource_dir();
  // Read before the import, so the comparison below uses the hash as it stood beforehand and an
  // unknown id imports nothing.
  auto old = store::get_resource(*pool, id);
  if (!old) throw Error("素材记录不存在（可能已被删除）");
  const std::string path(text::trim(raw_path));
  const fs::path source = project::u8path(path);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw Error(fmt::format("文件不存在：{}", path));
  store::Resource imported;
  try {
    imported = resource::import_file(*pool, dir, source).resource;
  } catch (const std::exception& e) {
    throw Error(fmt::format("重新关联失败：{}", error_text(e)));
  }
  // Either match is enough: the same id, or another id with the same hash. Only when both differ
  // is the file refused, and by then it has been imported.
  if (imported.id != id && imported.hash != old->hash) {
    throw Error(fmt::format(
        "内容不匹配：选的「{}」和原来那份不是同一个文件（可能选错了）。\n如果确认要换成它，请在素材面板删除旧素材后重新导入。",
        path_text(source.filename())));
  }
  return {{"name", imported.name}, {"ok", true}};
}

// ---- Network self-check ----

void set_firewall_probe(FirewallProbe probe) {
  std::lock_guard lock(probe_slot().mu);
  probe_slot().probe = std::move(probe);
}

FirewallInfo probe_firewall() {
  FirewallProbe probe;
  {
    std::lock_guard lock(probe_slot().mu);
    // Copied under the lock but called after it is released, so a slow probe does not block
    // set_firewall_probe and one that calls it cannot deadlock.
    probe = probe_slot().probe;
  }
  if (probe) return probe();
  const auto& ports = playback::kStepPorts;
  return FirewallInfo{false, std::string(playback::kFirewallRuleName), {ports.begin(), ports.end()}};
}

std::string artnet_poll_packet() {
  static constexpr char kPoll[12] = {'A', 'r', 't', '-', 'N', 'e', 't', '\0', 0x00, 0x20, 0x00, 0x0e};
  // The size is passed because the data contains zero bytes: built from the pointer alone, the
  // string would end after "Art-Net", at 7 bytes instead of 12.
  return std::string(kPoll, sizeof kPoll);
}

nlohmann::json net_selfcheck(const std::string& profile_id, const FirewallProbe& firewall) {
  // Used when no step could run: the reply then has an error text and an empty steps array, but no
  // target.
  auto no_check = [](std::string error) {
    return nlohmann::json{{"error", std::move(error)}, {"ok", false}, {"steps", nlohmann::json::array()}};
  };
  std::optional<store::PublishProfile> profile;
  try {
    profile = store::get_profile(*lib::project_library(), profile_id);
  } catch (const std::exception& e) {
    return no_check(error_text(e));
  }
  if (!profile) return no_check("发布配置不存在，请先在发布面板建一个配置");

  const std::string rx_host(text::trim(profile->rx_listen_ip));
  const std::string tx_host(text::trim(profile->tx_target_ip));
  const std::string rx = fmt::format("{}:{}", rx_host, profile->rx_port);
  const std::string tx = fmt::format("{}:{}", tx_host, profile->tx_port);

  nlohmann::json steps = nlohmann::json::array();
  if (can_bind(rx_host, profile->rx_port)) {
    steps.push_back(step("rx_bind", "收踩端口监听", true, fmt::format("{} 可以监听", rx)));
  } else {
    // can_bind returns only a bool, so the text has to name both likely causes.
    steps.push_back(step("rx_bind", "收踩端口监听", false,
                         fmt::format("{} 监听失败：被别的程序占用（正在播放时属正常），或 IP 不是本机地址", rx)));
  }
  steps.push_back(send_step(tx_host, profile->tx_port));
  // An empty function falls back to the installed probe.
  const FirewallInfo fw = firewall ? firewall() : probe_firewall();
  if (fw.allowed) {
    steps.push_back(step("firewall", "收踩端口放行（防火墙）", true,
                         fmt::format("规则「{}」已存在（UDP [{}]）", fw.rule, fmt::join(fw.ports, ", "))));
  } else {
    steps.push_back(step("firewall", "收踩端口放行（防火墙）", false,
                         "没有放行规则：踩踏包会被系统丢掉（表现为踩了没反应、没声音）。点「一键放行」"));
  }
  // With bind and send true but firewall false, ok becomes false while all three steps stay in the
  // reply.
  bool ok = true;
  for (const auto& s : steps) ok = ok && s["ok"].get<bool>();
  return {{"ok", ok}, {"steps", std::move(steps)}, {"target", {{"rx", rx}, {"tx", tx}}}};
}

}  // namespace tavik::diagnostics
