// Playing a project on its venue with a publish profile.
#include "engine/app/run_cmd/run_cmd.hpp"

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "common/text.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/publish/publish.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

namespace tavik::run_cmd {

namespace {

namespace fs = std::filesystem;

class Forwarder : public player::PlayerListener {
public:
  explicit Forwarder(const EventSink& sink) : sink_(sink) {}
  void on_event(player::PlayerEvent event) override {
    if (sink_) sink_(event);
  }

private:
  EventSink sink_;
};

// The level a missing profile is made for: the named one (name or id, else
// found among the playable levels as the player finds its entry level: by
// number or part of the name), else the first that is not a transition. A
// name that finds none is refused as the player refuses it, listing the
// levels.
store::Canvas profile_level(const std::vector<store::Canvas>& levels, const std::optional<std::string>& name) {
  std::vector<const store::Canvas*> playable;
  for (const auto& c : levels)
    if (c.level_type != "TRANSITION") playable.push_back(&c);
  if (name) {
    for (const auto& c : levels)
      if (c.name == *name || c.id == *name) return c;
    std::vector<artifact::ArtifactLevel> keys(playable.size());
    for (std::size_t i = 0; i < playable.size(); ++i) {
      keys[i].id = playable[i]->id;
      keys[i].name = playable[i]->name;
    }
    if (auto i = player::find_level(keys, *name)) return *playable[*i];
    std::string names;
    for (const auto* c : playable) names += (names.empty() ? "" : " / ") + c->name;
    throw Error(fmt::format("找不到关卡「{}」。可用的有：{}", *name, names));
  }
  if (playable.empty()) throw Error("工程里没有可播放的关卡");
  return *playable.front();
}

// The step port of the automatic try-run profile.
constexpr std::uint16_t kStepPort = 6454;
// How long a play that has ended by itself is given to finish its clean-up.
constexpr std::uint64_t kCleanUpWaitMs = 30000;

const in_addr* ipv4_of(const udp::Address& a) {
  if (a.family() != AF_INET) return nullptr;
  return &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr;
}

// 0.0.0.0 (or ::): "any address", which only a listener may name.
bool is_unspecified(const udp::Address& a) {
  if (const in_addr* v4 = ipv4_of(a)) return v4->s_addr == htonl(INADDR_ANY);
  if (a.family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
  return false;
}

// 255.255.255.255, the loopback network's 127.255.255.255, or the broadcast
// address of one of this machine's networks (its address with every host
// bit set, also on networks that do not announce one).
bool is_broadcast(const udp::Address& a) {
  const in_addr* v4 = ipv4_of(a);
  if (!v4) return false;
  if (v4->s_addr == htonl(INADDR_BROADCAST) || v4->s_addr == htonl(0x7fffffffu)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == v4->s_addr) {
      found = true;
      break;
    }
    if (!i->ifa_netmask || i->ifa_netmask->sa_family != AF_INET) continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // A /31 or /32 network has no broadcast address.
    if (mask >= 0xfffffffeu) continue;
    const std::uint32_t own = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    found = (own | ~mask) == ntohl(v4->s_addr);
  }
  ::freeifaddrs(list);
  return found;
}

// Frames sent to the port this run hears steps on come straight back as
// steps, and a receiver on this machine cannot have that port: refused,
// naming a port to use.
void check_own_step_port(const std::string& target, const std::string& listen_address, std::uint32_t listen_port) {
  const auto a = udp::parse_address(target);
  if (!a || a->port() != listen_port || !is_this_machine(a->ip_text())) return;
  const auto listen = udp::parse_ip(listen_address);
  const bool any = text::trim(listen_address).empty() || (listen && is_unspecified(*listen));
  if (!any && !(listen && udp::same_ip(*listen, *a))) return;
  const std::uint32_t other = listen_port >= 65535 ? listen_port - 1 : listen_port + 1;
  const std::string host = a->family() == AF_INET ? a->ip_text() : "127.0.0.1";
  throw Error(fmt::format(
      "灯光帧会发到本机 {}，而 qvx run 自己在 {} 端口收踩踏包：它会把自己发的帧当成踩踏，本机的接收程序也绑不上这个端口。"
      "请换一个端口，例如 --to {}:{}",
      a->text(), listen_port, host, other));
}

// Whether a datagram socket can be bound at `address` now: false only when
// the address is in use.
bool address_in_use(const udp::Address& address) {
  const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
                      errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

// The inodes of this machine's UDP sockets bound to local port `port`, from
// /proc/net/udp and udp6 (read line by line, at most kMaxLines each).
std::set<std::string> udp_port_inodes(std::uint16_t port) {
  constexpr std::size_t kMaxLines = 1u << 16;
  std::set<std::string> inodes;
  const std::string hex_port = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (local.size() > hex_port.size() && local.ends_with(hex_port) && inode != "0") inodes.insert(inode);
    }
  }
  return inodes;
}

// The process of this user that holds one of `inodes`, as "pid" and its
// command line (arguments joined by spaces, at most 4 KiB read).
std::optional<std::pair<long, std::string>> socket_holder(const std::set<std::string>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    long pid = 0;
    auto [at, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || at != name.data() + name.size() || pid == static_cast<long>(::getpid())) continue;
    std::error_code fec;
    for (fs::directory_iterator fd(proc->path() / "fd", fec); !fec && fd != end; fd.increment(fec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(fd->path(), lec).string();
      if (lec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      if (!inodes.count(target.substr(8, target.size() - 9))) continue;
      std::string command;
      std::ifstream cmdline(proc->path() / "cmdline", std::ios::binary);
      char buf[4096];
      cmdline.read(buf, sizeof buf);
      command.assign(buf, static_cast<std::size_t>(cmdline.gcount()));
      while (!command.empty() && command.back() == '\0') command.pop_back();
      for (char& c : command)
        if (c == '\0' || c == '\n' || c == '\r') c = ' ';
      if (command.size() > 300) command = command.substr(0, 300) + "…";
      return std::pair{pid, text::to_valid_utf8_lossy(command)};
    }
  }
  return std::nullopt;
}

// A step port already taken on this machine: the start's failure with who
// holds the port (when this user's processes show it) and what to do.
std::optional<std::string> port_taken_advice(const std::string& failure) {
  static constexpr std::string_view kPrefix = "收踩监听启动失败（";
  if (!failure.starts_with(kPrefix)) return std::nullopt;
  const auto close = failure.find("）", kPrefix.size());
  if (close == std::string::npos) return std::nullopt;
  const auto address = udp::parse_address(std::string_view(failure).substr(kPrefix.size(), close - kPrefix.size()));
  if (!address || !address_in_use(*address)) return std::nullopt;
  const std::uint16_t port = address->port();
  const auto holder = socket_holder(udp_port_inodes(port));
  std::string who = "另一个程序（多半是另一个 qvx run，或编辑器在试玩/播放）";
  std::string stop = "先结束它";
  if (holder) {
    const auto& [pid, command] = *holder;
    const std::string program = fs::path(command.substr(0, command.find(' '))).filename().string();
    if (program == "qvx" && command.find(" run ") != std::string::npos)
      who = fmt::format("另一个 qvx run（进程 {}：{}）", pid, command);
    else if (program.starts_with("tavik-editor"))
      who = fmt::format("编辑器（进程 {}）的试玩或播放", pid);
    else
      who = fmt::format("进程 {}（{}）", pid, command);
    stop = fmt::format("先结束它（在它的终端按 Ctrl-C，或 kill {}）", pid);
  }
  return fmt::format("{}\n收踩端口 {} 已被{}占着：一台电脑上同一个端口只能有一个播放在收踩踏包。{}，再运行这次 qvx run", failure,
                     port, who, stop);
}

}  // namespace

RunOutcome run_project(const fs::path& folder, const RunOptions& options, const EventSink& on_event) {
  // The --to text is checked before the project is touched.
  if (options.to) (void)parse_to(*options.to, kStepPort);
  const fs::path db_path = folder / "data.sqlite";
  std::error_code ec;
  if (auto refusal = cmd::project_folder_refusal(folder)) throw Error(*refusal);
  if (auto refusal = cmd::stage_project_refusal(folder, "运行只用于关卡工程")) throw Error(*refusal);
  if (!fs::is_regular_file(db_path, ec)) throw Error(fmt::format("不是引擎工程目录（没有 data.sqlite）：{}", folder.string()));
  store::PoolPtr db = cmd::open_project_database(db_path);
  publish_cmd::check_bakeable(*db);

  const std::vector<store::Canvas> levels = store::list_canvases(*db);
  const store::Canvas level = profile_level(levels, options.level);
  // Creating the automatic profile (and its device), or moving it to a
  // level that exists, writes into the project: under the edit lock, like a
  // compile.
  std::optional<store::PublishProfile> ready = publish_cmd::ready_profile(*db, options.profile);
  std::optional<publish_cmd::ProfilePlan> plan;
  if (!ready) plan = publish_cmd::plan_profile(*db, level, options.profile);
  const store::PublishProfile profile = ready ? *ready : plan->profile;
  // A grid the light output cannot carry is refused before anything is
  // written or baked.
  publish_cmd::check_profile_grid(*db, profile);
  // A --to target is checked against the step port before anything is
  // written or baked.
  if (options.to) {
    const auto [host, port] = parse_to(*options.to, static_cast<std::uint16_t>(profile.tx_port));
    check_own_step_port(fmt::format("{}:{}", host, port), profile.rx_listen_ip, profile.rx_port);
  }
  if (plan) {
    cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "播放", false);
    publish_cmd::apply_profile(*db, *plan);
    lock.release();
  }

  // The levels, the transition clips and the media they use, as a publish
  // puts them into its artifact.
  publish_cmd::EngineContent baked = publish_cmd::bake_content(*db, folder / project::u8path(project::kMediaDir));
  publish::ProfileContent content;
  content.levels = std::move(baked.levels);
  content.resources = std::move(baked.resources);
  auto [artifact, device] = publish::assemble_profile_artifact(*db, profile.id, std::move(content));
  artifact.clips = std::move(baked.clips);
  db.reset();

  player::PlayerConfig cfg;
  cfg.frame_cap = options.frames;
  cfg.send_address = profile.tx_target_ip;
  cfg.send_port = profile.tx_port;
  cfg.listen_address = profile.rx_listen_ip;
  cfg.listen_port = profile.rx_port;
  cfg.device_id = device.id;
  cfg.device_return_addresses = player::device_return_addresses(device);
  cfg.judge_window_frames = device.judge_window_frames;
  cfg.virtual_clock = false;
  if (options.to) {
    const auto [host, port] = parse_to(*options.to, static_cast<std::uint16_t>(profile.tx_port));
    cfg.send_address = host;
    cfg.send_port = port;
    cfg.device_return_addresses = {host};
    artifact.universe_targets.clear();
  }

  // Where the frames go: "IP:port" texts.
  std::set<std::string> targets;
  for (const auto& t : artifact.universe_targets) targets.insert(std::string(text::trim(t.address)));
  if (artifact.universe_targets.empty()) targets.insert(fmt::format("{}:{}", cfg.send_address, cfg.send_port));

  for (const auto& t : targets) check_own_step_port(t, cfg.listen_address, cfg.listen_port);

  // Frames to an address off this machine: say where they go and why.
  std::set<std::string> hosts;
  for (const auto& t : targets) hosts.insert(std::string(text::trim(t.substr(0, t.rfind(':')))));
  for (const auto& h : hosts) {
    std::string bare = h;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (is_this_machine(bare)) continue;
    if (options.note) options.note(off_machine_note(h, options.to.has_value(), device.name, profile.id));
  }

  player::PlayerCore core(std::move(cfg));
  player::set_listener(core, std::make_shared<Forwarder>(on_event));
  player::load_package(core, std::move(artifact));
  if (options.level) player::set_entry_level(core, *options.level);
  try {
    core.start();
  } catch (const Error& e) {
    if (auto advice = port_taken_advice(e.message())) throw Error(*advice);
    throw;
  }
  while (player::is_playing(core)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The play has ended by itself (its frames sent, or failed): what is left
  // is the frame thread's clean-up, whose waits are short and bounded (the
  // step receivers wait out their 200 ms receive time-out, the audio output
  // closes). A busy machine may stretch it past the 3 s a stop of a running
  // play is given; only a thread that never ends fails the run.
  player::stop(core, kCleanUpWaitMs);

  const player::PlayerSnapshot snap = player::snapshot(core);
  if (snap.state == player::PlayerState::Failed)
    throw Error(fmt::format("播放失败：{}", snap.error.value_or("")));
  return RunOutcome{profile.id, snap.frame, snap.score};
}

std::pair<std::string, std::uint16_t> parse_to(const std::string& text, std::uint16_t default_port) {
  const std::string_view t = text::trim(text);
  auto bad = [&] {
    return Error(fmt::format("--to 写法不对：{}（应为 IPv4 地址或 IPv4:端口，例如 127.0.0.1:{}）", text, kStepPort + 1));
  };
  std::string host;
  std::uint16_t port = default_port;
  if (udp::parse_ip(t)) {
    host = std::string(t);
  } else {
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos || !udp::parse_address(t)) throw bad();
    host = std::string(t.substr(0, colon));
    std::uint32_t p = 0;
    const std::string_view digits = t.substr(colon + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (err != std::errc() || end != digits.data() + digits.size() || p == 0 || p > 65535) throw bad();
    port = static_cast<std::uint16_t>(p);
  }
  // Frames go to one IPv4 host: the player sends and listens on IPv4.
  const auto ip = udp::parse_ip(host);
  if (!ip || ip->family() != AF_INET) throw bad();
  if (port == 0) throw bad();
  if (is_unspecified(*ip))
    throw Error(fmt::format("--to {} 不是一台机器的地址（0.0.0.0 只用于监听）：在本机试跑请用 --to 127.0.0.1:{}", host,
                            kStepPort + 1));
  if (is_broadcast(*ip))
    throw Error(fmt::format("--to {} 是广播地址，灯光帧会发给整个网段：请写一台机器的地址（在本机试跑用 --to 127.0.0.1:{}）",
                            host, kStepPort + 1));
  return {host, port};
}

bool is_this_machine(const std::string& ip) {
  auto a = udp::parse_ip(ip);
  if (!a) return false;
  if (udp::is_loopback(*a)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (i->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    if (auto b = udp::parse_ip(buf)) found = udp::same_ip(*a, *b);
  }
  ::freeifaddrs(list);
  return found;
}

std::string off_machine_note(const std::string& host, bool from_to, const std::string& device_name,
                             const std::string& profile_id) {
  if (from_to)
    return fmt::format("[run] 灯光帧会发到 {}（--to 给的地址，不在本机）；只在本机试跑请改用 --to 127.0.0.1:{}", host,
                       kStepPort + 1);
  return fmt::format("[run] 灯光帧会发到 {}（来自设备「{}」，发布配置 {}）；只在本机试跑请加 --to 127.0.0.1:{}", host,
                     device_name, profile_id, kStepPort + 1);
}

std::optional<std::string> event_line(const player::PlayerEvent& event) {
  namespace ev = player::event;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Frame>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, ev::Step>) {
          return fmt::format("[run] 第 {} 帧 踩中 {} 处 得分 {:+} 消除 {} 命 {}/{}", e.frame, e.hits.size(), e.delta,
                             e.vanished.size(), e.lives, e.max_lives);
        } else if constexpr (std::is_same_v<T, ev::LevelChange>) {
          return fmt::format("[run] 关卡 {}：{}（分数 {} 命 {}/{}）", e.level_index + 1, e.level_name, e.score, e.lives,
                             e.max_lives);
        } else if constexpr (std::is_same_v<T, ev::Screen>) {
          return e.text ? fmt::format("[run] 屏幕事件 {}：{}", e.key, *e.text) : fmt::format("[run] 屏幕事件 {}", e.key);
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          return fmt::format("[run] 播放结束：{} 帧，得分 {}", e.frames, e.score);
        } else {
          return fmt::format("[run] ✗ {}", e.message);
        }
      },
      event);
}

}  // namespace tavik::run_cmd
