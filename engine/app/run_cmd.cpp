// Playing a project on its venue with a publish profile.
#include "engine/app/run_cmd.hpp"

#include "common/error.hpp"
#include "engine/app/cmd.hpp"
#include "engine/app/publish_cmd.hpp"
#include "common/text.hpp"
#include "engine/app/publish_version.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/artifact/publish.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

namespace tavik::run_cmd {

namespace {

namespace fs = std::filesystem;

// Plays a project folder from start to finish and reports the result. run_project opens the
// database, picks a level and publish profile, bakes the content into an artifact, then closes the
// database and hands the artifact to a player core, waiting until playing ends. Events leave the
// core through the listener below, which passes them to the caller's sink; event_line turns an
// event into console text. parse_to and is_this_machine serve the target override and the notice
// about frames leaving this computer. Failures surface as thrown Error.
class Forwarder : public player::PlayerListener {
public:
  explicit Forwarder(const EventSink& sink) : sink_(sink) {}
  void on_event(player::PlayerEvent event) override {
    if (sink_) sink_(event);
  }

private:
  // Held by value, so the listener does not depend on the lifetime of the reference it was built
  // from.
  EventSink sink_;
};

// The level a missing profile is made for: the named one (name or id), else
// the first that is not a transition.
store::Canvas profile_level(const std::vector<store::Canvas>& levels, const std::optional<std::string>& name) {
  // A named level may be a transition: the type filter applies only when no name is given.
  if (name) {
    for (const auto& c : levels)
      if (c.name == *name || c.id == *name) return c;
    throw Error(fmt::format("工程里没有关卡「{}」", *name));
  }
  for (const auto& c : levels)
    if (c.level_type != "TRANSITION") return c;
  throw Error("工程里没有可播放的关卡");
}

}  // namespace

RunOutcome run_project(const fs::path& folder, const RunOptions& options, const EventSink& on_event) {
  const fs::path db_path = folder / "data.sqlite";
  std::error_code ec;
  // With the error_code overload a file system failure counts as "not a regular file" and ends in
  // this Error instead of a filesystem exception.
  if (!fs::is_regular_file(db_path, ec)) throw Error(fmt::format("不是引擎工程目录（没有 data.sqlite）：{}", folder.string()));
  store::PoolPtr db = cmd::open_project_database(db_path);

  const std::vector<store::Canvas> levels = store::list_canvases(*db);
  // Resolved even when a profile already exists, so an unknown level name is refused before
  // anything is baked.
  const store::Canvas level = profile_level(levels, options.level);
  // Creating the automatic profile (and its device) writes into the
  // project: under the edit lock, like a compile.
  std::optional<store::PublishProfile> made;
  // Only a project without profiles, run without a named one, takes this branch; `made` then
  // spares the second ensure_profile call below.
  if (!options.profile && store::list_profiles(*db).empty()) {
    cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "播放", false);
    made = publish_cmd::ensure_profile(*db, level, options.profile);
    lock.release();
  }
  const store::PublishProfile profile = made ? *made : publish_cmd::ensure_profile(*db, level, options.profile);

  // The levels, the transition clips and the media they use, as a publish
  // puts them into its artifact.
  publish_cmd::EngineContent baked = publish_cmd::bake_content(*db, folder / project::u8path(project::kMediaDir));
  publish::ProfileContent content;
  content.levels = std::move(baked.levels);
  content.resources = std::move(baked.resources);
  auto [artifact, device] = publish::assemble_profile_artifact(*db, profile.id, std::move(content));
  artifact.clips = std::move(baked.clips);
  // Gives up this function's hold on the database before playing; everything after works from the
  // artifact, device and profile values.
  db.reset();

  player::PlayerConfig cfg;
  cfg.frame_cap = options.frames;
  cfg.send_address = profile.tx_target_ip;
  cfg.send_port = profile.tx_port;
  cfg.listen_address = profile.rx_listen_ip;
  cfg.listen_port = profile.rx_port;
  cfg.device_return_addresses = player::device_return_addresses(device);
  cfg.judge_window_frames = device.judge_window_frames;
  cfg.virtual_clock = false;
  // The override replaces address, port and return addresses together. Clearing the per-universe
  // targets makes the host list below fall back to cfg.send_address, so the notice names the
  // override.
  if (options.to) {
    const auto [host, port] = parse_to(*options.to, static_cast<std::uint16_t>(profile.tx_port));
    cfg.send_address = host;
    cfg.send_port = port;
    cfg.device_return_addresses = {host};
    artifact.universe_targets.clear();
  }

  // Frames to an address off this machine: say where they go and why.
  std::set<std::string> hosts;
  for (const auto& t : artifact.universe_targets) hosts.insert(std::string(text::trim(t.address.substr(0, t.address.rfind(':')))));
  if (artifact.universe_targets.empty()) hosts.insert(cfg.send_address);
  for (const auto& h : hosts) {
    std::string bare = h;
    // Brackets around an IPv6 host are removed for the address check only; the notice still shows
    // `h` as written.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (is_this_machine(bare)) continue;
    if (options.note)
      options.note(fmt::format("[run] 灯光帧会发到 {}（来自设备「{}」{}）；只在本机试跑请加 --to 127.0.0.1", h,
                               device.name, options.to ? std::string() : "，发布配置 " + profile.id));
  }

  player::PlayerCore core(std::move(cfg));
  // Listener, package and entry level are all set before start, so playing begins with them in
  // place.
  player::set_listener(core, std::make_shared<Forwarder>(on_event));
  player::load_package(core, std::move(artifact));
  if (options.level) player::set_entry_level(core, *options.level);
  core.start();
  while (player::is_playing(core)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  player::stop(core, 3000);

  const player::PlayerSnapshot snap = player::snapshot(core);
  // A failed play becomes an exception, so a returned RunOutcome never stands for the Failed
  // state.
  if (snap.state == player::PlayerState::Failed)
    throw Error(fmt::format("播放失败：{}", snap.error.value_or("")));
  return RunOutcome{profile.id, snap.frame, snap.score};
}

std::pair<std::string, std::uint16_t> parse_to(const std::string& text, std::uint16_t default_port) {
  const std::string_view t = text::trim(text);
  // Builds the Error without throwing it; each refusal below throws the result.
  auto bad = [&] { return Error(fmt::format("--to 写法不对：{}（应为 IP 或 IP:端口，例如 127.0.0.1 或 127.0.0.1:6454）", text)); };
  if (udp::parse_ip(t)) {
    if (default_port == 0) throw bad();
    return {std::string(t), default_port};
  }
  // Used purely as a syntax check; host and port are cut from the text itself.
  auto a = udp::parse_address(t);
  if (!a) throw bad();
  const auto colon = t.rfind(':');
  std::string host(t.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint32_t port = 0;
  const std::string_view p = t.substr(colon + 1);
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole remainder must be digits, so trailing characters are refused. Parsing into 32 bits
  // lets 65536 reach the range check instead of wrapping to 0.
  if (err != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) throw bad();
  return {host, static_cast<std::uint16_t>(port)};
}

// True for loopback or an address held by one of the local interfaces. Unparsable text and a
// failed interface query both give false, which makes run_project show its notice rather than stay
// silent.
bool is_this_machine(const std::string& ip) {
  auto a = udp::parse_ip(ip);
  if (!a) return false;
  if (udp::is_loopback(*a)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs may list interfaces without an address, and other families are skipped below.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (i->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    // The interface address goes through text so that both sides are compared in the udp module's
    // own form. A match ends the loop, and the list is still freed afterwards.
    if (auto b = udp::parse_ip(buf)) found = udp::same_ip(*a, *b);
  }
  ::freeifaddrs(list);
  return found;
}

// An empty optional means there is nothing to print, which is the case for per-frame events.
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
          // The index counts from zero, so the first level is printed as 1.
          return fmt::format("[run] 关卡 {}：{}（分数 {} 命 {}/{}）", e.level_index + 1, e.level_name, e.score, e.lives,
                             e.max_lives);
        } else if constexpr (std::is_same_v<T, ev::Screen>) {
          return e.text ? fmt::format("[run] 屏幕事件 {}：{}", e.key, *e.text) : fmt::format("[run] 屏幕事件 {}", e.key);
        } else if constexpr (std::is_same_v<T, ev::Finished>) {
          return fmt::format("[run] 播放结束：{} 帧，得分 {}", e.frames, e.score);
        } else {
          // Catches every remaining event type, so a new alternative in the variant needs a
          // `message` member or its own branch to compile.
          return fmt::format("[run] ✗ {}", e.message);
        }
      },
      event);
}

}  // namespace tavik::run_cmd
