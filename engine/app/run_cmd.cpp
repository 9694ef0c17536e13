// Playing a project on its venue with a publish profile.
#include "engine/app/run_cmd.hpp"

#include "common/error.hpp"
#include "engine/app/publish_cmd.hpp"
#include "engine/app/publish_version.hpp"
#include "engine/engine/artifact/publish.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <chrono>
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

// The level a missing profile is made for: the named one (name or id), else
// the first that is not a transition.
store::Canvas profile_level(const std::vector<store::Canvas>& levels, const std::optional<std::string>& name) {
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
  if (!fs::is_regular_file(db_path, ec)) throw Error(fmt::format("不是引擎工程目录（没有 data.sqlite）：{}", folder.string()));
  store::PoolPtr db = store::open(db_path);

  const std::vector<store::Canvas> levels = store::list_canvases(*db);
  const store::Canvas level = profile_level(levels, options.level);
  const store::PublishProfile profile = publish_cmd::ensure_profile(*db, level, options.profile);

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
  cfg.device_return_addresses = player::device_return_addresses(device);
  cfg.judge_window_frames = device.judge_window_frames;
  cfg.virtual_clock = false;

  player::PlayerCore core(std::move(cfg));
  player::set_listener(core, std::make_shared<Forwarder>(on_event));
  player::load_package(core, std::move(artifact));
  if (options.level) player::set_entry_level(core, *options.level);
  core.start();
  while (player::is_playing(core)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  player::stop(core, 3000);

  const player::PlayerSnapshot snap = player::snapshot(core);
  if (snap.state == player::PlayerState::Failed)
    throw Error(fmt::format("播放失败：{}", snap.error.value_or("")));
  return RunOutcome{profile.id, snap.frame, snap.score};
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
