#include "editor/playback/session.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "editor/events/sink.hpp"
#include "editor/playback/listener.hpp"
#include "editor/playback/played_screens.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/windows.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void play_line(std::string_view text) { log::info(fmt::format("play +{}ms", elapsed_ms()), text); }

// ---- the venue file ----

std::optional<std::uint32_t> u32_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

std::string text_or(const json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

struct SiteNetwork {
  std::string tx_target_ip = "127.0.0.1";
  std::uint32_t tx_port = 6454;
  std::string rx_listen_ip = "0.0.0.0";
  std::uint32_t rx_port = 6457;
};

SiteNetwork site_network(const json& site) {
  SiteNetwork n;
  const json network = site.is_object() && site.contains("network") ? site["network"] : json();
  n.tx_target_ip = text_or(network, "txTargetIp", n.tx_target_ip);
  n.tx_port = u32_of(network, "txPort").value_or(n.tx_port);
  n.rx_listen_ip = text_or(network, "rxListenIp", n.rx_listen_ip);
  n.rx_port = u32_of(network, "rxPort").value_or(n.rx_port);
  return n;
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The bindings signature of the venue's grid, when it has a bindings list.
std::optional<std::string> bindings_hash(const json& site) {
  if (!site.is_object() || !site.contains("grid")) return std::nullopt;
  const json& grid = site["grid"];
  if (!grid.is_object() || !grid.contains("bindings")) return std::nullopt;
  std::string joined;
  if (grid["bindings"].is_array()) {
    for (const auto& b : grid["bindings"])
      joined += fmt::format("{}:{}:{}:{};", text_or(b, "deviceUnitId", ""), u32_of(b, "port").value_or(0),
                            u32_of(b, "tileStart").value_or(0), u32_of(b, "tileCount").value_or(0));
  }
  return fmt::format("{:08x}", fnv1a32(joined));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> site_grid(const json& site) {
  if (!site.is_object() || !site.contains("grid")) return std::nullopt;
  auto cols = u32_of(site["grid"], "cols");
  auto rows = u32_of(site["grid"], "rows");
  if (!cols || !rows) return std::nullopt;
  return std::make_pair(*cols, *rows);
}

json read_site() {
  auto text = fsx::try_read_file(fs::u8path(lib::site_json_path()));
  if (!text) return json();
  json v = tavik::json::parse_generic(*text);
  return v.is_discarded() ? json() : v;
}

// ---- levels ----

std::vector<store::Canvas> select_levels(const std::vector<store::Canvas>& all,
                                         const std::optional<std::string>& start_level) {
  const std::string_view t = start_level ? text::trim(*start_level) : std::string_view();
  if (t.empty()) return all;
  for (const auto& c : all)
    if (c.id == t || c.name == t) return {c};
  bool digits = false, overflow = false;
  std::uint64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') continue;
    digits = true;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  if (digits && !overflow && n >= 1 && n <= all.size()) return {all[n - 1]};
  for (const auto& c : all)
    if (c.name.find(t) != std::string::npos || t.find(c.name) != std::string_view::npos) return {c};
  return all;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The artifact a session plays: where it was read from, its bytes, and
// what it is as messages name it ("版本 {v} 的归档 {path}", "交付副本 {path}").
struct Chosen {
  fs::path path;
  std::string bytes;
  std::string what;
};

// A file outside every project (the live simulation's own temporary file, a
// delivery copy in the working folder), read whole by path under the bound
// of unrecorded archives.
std::string read_outside_artifact(const fs::path& p) {
  std::uint64_t size = 0;
  std::optional<std::string> bytes;
  try {
    bytes = fsx::read_file_at_most(p, static_cast<std::size_t>(publish_cmd::kMaxUnrecordedArchiveBytes), size);
  } catch (const Error& e) {
    throw Error(fmt::format("读取产物失败: {}", e.message()));
  }
  if (!bytes)
    throw Error(fmt::format("读取产物失败: {}",
                            fsx::too_large_refusal(p, size, static_cast<std::size_t>(publish_cmd::kMaxUnrecordedArchiveBytes))));
  return std::move(*bytes);
}

// Where the archive of a version row lies in the current project's folder
// (交付产物/{profile}/{version}.vrka), whatever folder the row was written
// in: a copied or moved project plays its own files. None without a project
// folder or for names that are no plain names. It is read by descriptor
// from the project (publish_cmd::read_archive): a link on the way or at the
// archive is refused by name, and a file of another size than its row
// recorded (a database from another project, a damaged or replaced
// archive) before it is read.
std::optional<fs::path> archive_of(const std::optional<fs::path>& dir, const store::PublishVersion& row) {
  if (!dir) return std::nullopt;
  return publish_cmd::archive_path(*dir, row.profile_id, row.version);
}

// The newest version of a row of an earlier build (no digest) whose archive
// the delivery copy does not vouch for (the two differ, or the copy was
// written from the archive) plays as such versions always did, with a line
// that its archive could not be checked; only a digest of its own that
// differs refuses it (read_archive).
void say_unchecked(store::Pool& pool, const fs::path& dir, const store::PublishVersion& row) {
  std::optional<std::string> why;
  try {
    why = publish_cmd::unvouched_archive(pool, dir, row);
  } catch (const Error& e) {
    why = fmt::format("版本 {} 的归档没能核对（{}）", row.version, e.message());
  }
  if (why) log::warn("play", fmt::format("{}：照旧播放这个归档，它没法核对", *why));
}

// Step 9: the artifact to play.
Chosen choose_artifact(store::Pool& pool, const SessionRequest& req) {
  if (req.live_artifact) {
    if (!is_file(*req.live_artifact))
      throw Error(fmt::format("仿真临时产物不存在：{}（重新点「开始仿真」）", req.live_artifact->string()));
    log::info("play", fmt::format("现场烘焙产物：{}", req.live_artifact->string()));
    return {*req.live_artifact, read_outside_artifact(*req.live_artifact),
            fmt::format("仿真临时产物 {}", req.live_artifact->string())};
  }
  const auto dir = lib::current_project_dir();
  // What an interrupted publish left is put right first, so a version the
  // list shows is the one that plays.
  if (dir) publish_cmd::repair_published(pool, *dir, req.profile_id, "播放");
  if (req.version && !text::trim(*req.version).empty()) {
    const auto read = publish_cmd::read_version(*req.version);
    if (!read) throw Error(publish_cmd::version_refusal(*req.version));
    const std::string& version = *read;
    auto row = store::get_publish_version(pool, req.profile_id, version);
    if (!row) throw Error(fmt::format("版本 {} 不存在（可能已被删除），请刷新版本列表", version));
    const auto p = archive_of(dir, *row);
    std::optional<std::string> bytes;
    if (p) bytes = publish_cmd::read_archive(*dir, *row);
    if (!bytes) throw Error(fmt::format("版本 {} 的产物文件已删除：{}", version, p ? p->string() : row->artifact_path));
    say_unchecked(pool, *dir, *row);
    log::info("play", fmt::format("按指定版本播放：v{} → {}", version, p->string()));
    return {*p, std::move(*bytes), fmt::format("版本 {} 的归档 {}", version, p->string())};
  }
  std::optional<store::PublishVersion> latest;
  try {
    latest = store::latest_publish_version(pool, req.profile_id);
  } catch (const Error&) {
  }
  const auto latest_file = latest ? archive_of(dir, *latest) : std::nullopt;
  if (latest_file) {
    if (auto bytes = publish_cmd::read_archive(*dir, *latest)) {
      say_unchecked(pool, *dir, *latest);
      log::info("play", fmt::format("按最新发布版本播放：v{} → {}", latest->version, latest_file->string()));
      return {*latest_file, std::move(*bytes), fmt::format("版本 {} 的归档 {}", latest->version, latest_file->string())};
    }
    // A newest version listed without its archive (removed by hand, or by a
    // deletion of an earlier build stopped halfway) is refused as play by
    // version and export refuse it, never played from the delivery copy,
    // which may hold the removed bytes.
    throw Error(fmt::format("版本 {} 的产物文件已删除：{}", latest->version, latest_file->string()));
  }
  // The delivery copy of the profile; the profile id is used in a path only
  // when it is one plain name.
  const std::string name = fmt::format("artifact_{}.vrka", req.profile_id);
  const bool plain = fsx::is_plain_name(name);
  if (plain && dir) {
    if (auto bytes = publish_cmd::read_delivery_copy(*dir, req.profile_id)) {
      const fs::path at = *publish_cmd::delivery_copy_path(*dir, req.profile_id);
      return {at, std::move(*bytes), fmt::format("交付副本 {}", at.string())};
    }
  }
  const fs::path here = fs::path(".") / fs::u8path(name);
  if (!plain || !is_file(here))
    throw Error(fmt::format("还没有发布过：请先在「发布」面板点「发布」生成版本，再播放实测（缺少 {}）",
                            "./" + name));
  return {here, read_outside_artifact(here), fmt::format("交付副本 {}", here.string())};
}

template <class T>
std::string bracket(const std::vector<T>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{}", items[i]);
  }
  return s + "]";
}

// ---- watcher bookkeeping (tests wait for the threads to end) ----

struct Watchers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Watchers& watchers() {
  static auto* w = new Watchers;
  return *w;
}

}  // namespace

std::optional<std::string> play_loop(const SessionRequest& req, std::uint64_t session) try {
  // 1. Start.
  store::PoolPtr pool = lib::project_library();
  const std::string cap = req.max_frames && *req.max_frames != 0 ? fmt::format("{} 帧", *req.max_frames)
                                                                  : std::string("不限（循环到手动停止）");
  play_line(fmt::format("session={} 开始组配置（profile={}, 上限={}, 版本={}）", session, req.profile_id, cap,
                        req.version.value_or("最新")));

  // 2. Remove the previous kernel (its release stops its threads).
  {
    auto& slot = kernel_slot();
    std::lock_guard lock(slot.mu);
    if (slot.kernel) {
      play_line(fmt::format("session={} 摘掉上一局内核（Drop 会置停止位）", session));
      slot.kernel.reset();
      slot.session = 0;
    }
  }

  // 3. Reset the screen state.
  set_screen_state(
      json{{"playing", true}, {"score", 0}, {"delta", 0}, {"level", ""}, {"lives", 0}, {"maxLives", 0}});

  // 4. The host callback.
  auto listener = std::make_shared<EventListener>();

  // 5. The venue.
  const json site = read_site();
  const auto grid = site_grid(site);
  const auto binding = bindings_hash(site);
  const SiteNetwork net = site_network(site);
  log::info("play", fmt::format("现场端口（site.json）：发色 {}:{} | 收踩 {}:{}", net.tx_target_ip, net.tx_port,
                                net.rx_listen_ip, net.rx_port));

  // 6. The venue wiring.
  std::optional<assembly::SiteAssembly> wiring;
  std::vector<std::string> device_ids;
  if (site.is_object() && site.contains("deviceIds") && site["deviceIds"].is_array())
    for (const auto& id : site["deviceIds"])
      if (id.is_string()) device_ids.push_back(id.get<std::string>());
  if (!device_ids.empty()) {
    std::vector<store::Device> devices;
    for (const auto& id : device_ids) {
      try {
        if (auto d = store::get_device(*pool, id)) devices.push_back(std::move(*d));
      } catch (const Error&) {
      }
    }
    wiring = baker::device_wiring(devices);
  } else {
    wiring = assembly::parse_assembly(site);
  }
  std::string listen_text = fmt::format("{}:{}", net.rx_listen_ip, net.rx_port);
  if (wiring) {
    log::info("play", fmt::format("现场装配：{} 盒 / {} 路接线", wiring->boxes.size(), wiring->ports.size()));
    for (const auto& box : wiring->boxes) {
      if (box.role == "rx" && box.port != 0) {
        listen_text = fmt::format("{}:{}", net.rx_listen_ip, box.port);
        break;
      }
    }
  }

  // 7. Levels.
  const std::vector<store::Canvas> all_levels = store::list_canvases(*pool);
  const std::vector<store::Canvas> levels = select_levels(all_levels, req.start_level);
  if (levels.empty()) return "画布不存在";

  // 8. Elements and placed objects.
  std::vector<store::Element> elements = store::list_elements(*pool);
  std::vector<store::Instance> instances;
  for (const auto& l : levels) {
    auto list = store::list_instances(*pool, l.id);
    instances.insert(instances.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  if (instances.empty()) return fmt::format("画布 {} 没有实例，先摆放元件再播放", levels.front().id);

  // 9, 10. The artifact and its device.
  artifact::Artifact model;
  fs::path artifact_path;
  {
    Chosen chosen = choose_artifact(*pool, req);
    artifact_path = std::move(chosen.path);
    try {
      model = artifact::read_artifact(chosen.bytes);
    } catch (const std::exception& e) {
      // Read whole, yet no artifact: the file is damaged.
      return fmt::format("读取产物失败: {} 已损坏，读不出完整的产物（{}）", chosen.what, error_text(e));
    }
  }
  const auto artifact_device = store::get_device(*pool, model.device_id);
  if (!artifact_device) return fmt::format("产物归属设备不在库中: {}", model.device_id);
  log::info("play", fmt::format("使用已发布产物：{} → 设备 {}", artifact_path.string(), model.device_id));
  // The venue's device is the one of the profile being played: a package
  // published for another device is refused when it is loaded.
  std::optional<store::Device> device = artifact_device;
  if (const auto profile = store::get_profile(*pool, req.profile_id);
      profile && !profile->device_id.empty() && profile->device_id != model.device_id) {
    device = store::get_device(*pool, profile->device_id);
    if (!device) return fmt::format("发布配置 {} 的设备不在库中: {}", req.profile_id, profile->device_id);
  }

  // 11. Judge mode.
  const bool playback_only = model.judge == artifact::JudgeMode::Playback;
  log::info("play", fmt::format("判定模式：{}", artifact::judge_label(model.judge)));

  // 12. Screen windows of the venue.
  if (!req.simulate) layout_screen_windows();

  // 13. Screen pages.
  if (!model.screens.empty()) {
    std::optional<std::string> label_version;
    if (req.version && !text::trim(*req.version).empty()) label_version = *req.version;
    try {
      unpack_played_screens(model.screens, version_label(label_version));
    } catch (const Error& e) {
      // No private temporary folder: the pages of the project folder are used.
      log::info("screen", fmt::format("屏幕页解包失败：{}", e.message()));
    }
  } else {
    log::info("screen", "这份产物没带屏幕页，用工程目录那份");
  }

  // 14. Judge window.
  const std::uint32_t window = std::min<std::uint32_t>(device->judge_window_frames, 60);
  log::info("play", fmt::format("判定窗口：{} 帧（设备 {}）", window, model.device_id));

  // 15. Configure and create the kernel.
  player::PlayerConfig cfg;
  if (req.max_frames && *req.max_frames != 0) cfg.frame_cap = *req.max_frames;
  cfg.send_address = net.tx_target_ip;
  cfg.send_port = net.tx_port;
  cfg.listen_address = net.rx_listen_ip;
  cfg.listen_port = net.rx_port;
  cfg.device_id = device->id;
  cfg.elements = std::move(elements);
  cfg.instances = std::move(instances);
  cfg.venue_layout = levels.front().layout;
  cfg.site_assembly = wiring;
  cfg.device_return_addresses = player::device_return_addresses(*device);
  cfg.wiring_fingerprint = binding;
  cfg.judge_window_frames = window;
  cfg.venue_grid = grid;
  cfg.fps = 30;
  cfg.injected_input = req.simulate;
  cfg.no_lights = req.simulate;
  cfg.virtual_clock = req.simulate && req.turbo;
  cfg.playback_judge = playback_only;
  auto kernel = std::make_unique<player::PlayerCore>(std::move(cfg));
  player::set_listener(*kernel, listener);

  // 16. Load.
  const player::PackageInfo info = player::load_package(*kernel, std::move(model));

  // 17. Entry level.
  if (req.start_level && !text::trim(*req.start_level).empty()) {
    const std::string_view t = text::trim(*req.start_level);
    try {
      player::set_entry_level(*kernel, t);
      log::info("play", fmt::format("入口关：{}", t));
    } catch (const std::exception& e) {
      log::warn("play", fmt::format("入口关设置失败（从第一关开始）：{}", error_text(e)));
    }
  }

  // 18. Freeze frame.
  if (req.freeze) {
    try {
      player::freeze_frame(*kernel, *req.freeze);
      log::info("play", fmt::format("定格：第 {} 帧（画面不动，持续发色）", *req.freeze));
    } catch (const std::exception& e) {
      log::warn("play", fmt::format("定帧失败：{}", error_text(e)));
    }
  }

  // 19. Summary.
  log::info("play", fmt::format("装包：版本 {} / {}×{} / {} 关 / 发色 U{} / 踩踏 U{} / 目标 {} / 现场重算={}",
                                info.version.empty() ? std::string("(老产物)") : info.version, info.width,
                                info.height, info.level_count, bracket(info.light_universes),
                                bracket(info.step_universes), bracket(info.targets), info.site_recomputed));

  // 20. Superseded while configuring.
  if (play_session().load() != session) return "已被更新的一局播放接管";

  // No store work after this point.
  pool.reset();

  // 21. Publish the kernel.
  {
    auto& slot = kernel_slot();
    std::lock_guard lock(slot.mu);
    slot.kernel = std::move(kernel);  // an older kernel still there is released here
    slot.session = session;
  }
  play_line(fmt::format("内核已入全局 session={}", session));

  // 22. Start it.
  {
    auto& slot = kernel_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.kernel) return "播放内核丢失";
    slot.kernel->start();
  }
  play_line(fmt::format("帧线程已起 session={}", session));

  // 23. Observe.
  using clock = std::chrono::steady_clock;
  const std::uint64_t observe_start = elapsed_ms();
  auto last_status = clock::now();
  std::uint64_t last_status_frame = 0;
  bool warned_no_steps = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (play_session().load() != session) {
      play_line(fmt::format("session={} 观测退出：已被新局接管", session));
      return std::nullopt;
    }
    bool playing = false;
    player::PlayerSnapshot snap;
    {
      auto& slot = kernel_slot();
      std::lock_guard lock(slot.mu);
      if (!slot.kernel) {
        play_line(fmt::format("session={} 观测退出：全局槽已空", session));
        return std::nullopt;
      }
      playing = player::is_playing(*slot.kernel);
      snap = player::snapshot(*slot.kernel);
    }
    if (!warned_no_steps && elapsed_ms() - observe_start >= 8000 && snap.rx_packets == 0) {
      warned_no_steps = true;
      log::warn("play", fmt::format("已播 8 秒未收到任何踩踏包：检查 ①设备里的「踩踏回出口」是否为本机 {}②Windows "
                                    "防火墙放行 UDP ③盒子回传的 universe 是否等于踩踏域",
                                    listen_text));
    }
    if (clock::now() - last_status >= std::chrono::milliseconds(5000)) {
      log::info("play", fmt::format("status: state={} 帧={} (+{}) 关卡={}/{}({}) 得分={} 阶段={}",
                                    player::state_name(snap.state), snap.frame,
                                    snap.frame >= last_status_frame ? snap.frame - last_status_frame : 0,
                                    snap.level + 1, snap.level_count, snap.level_name, snap.score,
                                    player::stage_name(snap.stage)));
      last_status = clock::now();
      last_status_frame = snap.frame;
    }
    if (!playing) {
      play_line(fmt::format("session={} 帧线程结束：state={} 帧={} 关卡={} 得分={} 阶段={}", session,
                            player::state_name(snap.state), snap.frame, snap.level_name, snap.score,
                            player::stage_name(snap.stage)));
      if (snap.state == player::PlayerState::Failed) return snap.error.value_or("播放失败");
      return std::nullopt;
    }
  }
} catch (const std::exception& e) {
  return error_text(e);
}

std::optional<std::string> run_play_session(const SessionRequest& req) {
  const std::uint64_t session = play_session().fetch_add(1) + 1;
  const std::string version_text =
      req.live_artifact ? std::string("现场烘焙") : req.version.value_or("最新");
  play_line(fmt::format("▶ 开新一局 session={}（版本 {}）", session, version_text));
  if (auto err = play_loop(req, session)) return err;
  if (play_session().load() != session) {
    play_line(fmt::format("session={} 已被新局接管，本局不再动全局槽/不发事件", session));
    return std::nullopt;
  }
  if (take_screen_root_override()) {
    log::info("screen", "播放结束，屏幕页切回工程目录");
    reload_screen_windows();
  }
  // Only this session's own kernel is taken: a newer session that published
  // its kernel since the check above keeps it.
  std::unique_ptr<player::PlayerCore> taken;
  {
    auto& slot = kernel_slot();
    std::lock_guard lock(slot.mu);
    if (slot.kernel && slot.session == session) {
      taken = std::move(slot.kernel);
      slot.session = 0;
    }
  }
  if (!taken) {
    play_line(fmt::format("收尾 session={}：全局槽已空", session));
  } else {
    const player::PlayerSnapshot snap = player::snapshot(*taken);
    play_line(fmt::format("收尾 session={}：state={} 帧={} 关卡={} 得分={}", session, player::state_name(snap.state),
                          snap.frame, snap.level_name, snap.score));
  }
  play_line(fmt::format("emit play-finished session={}", session));
  events::emit("play-finished", nullptr);
  taken.reset();  // stops and waits for its frame thread
  return std::nullopt;
}

void play_watcher(SessionRequest request) {
  auto err = run_play_session(request);
  if (err) events::emit("play-error", *err);
}

void start_session(SessionRequest request) {
  auto& w = watchers();
  {
    std::lock_guard lk(w.mu);
    ++w.running;
  }
  try {
    std::thread([req = std::move(request)]() mutable {
      play_watcher(std::move(req));
      auto& w = watchers();
      std::lock_guard lk(w.mu);
      --w.running;
      w.cv.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lk(w.mu);
    --w.running;
    w.cv.notify_all();
    throw Error("播放线程起不来");
  }
}

bool wait_sessions_idle(std::chrono::milliseconds timeout) {
  auto& w = watchers();
  std::unique_lock lk(w.mu);
  return w.cv.wait_for(lk, timeout, [&] { return w.running == 0; });
}

}  // namespace tavik::playback
