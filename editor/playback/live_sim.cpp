/*
 * Builds an artifact from the current project and starts a simulated session on it. The levels are
 * baked, split into playable ones and transition clips, and joined with media, site text and the
 * profile's device; the result is written to a fixed path that the session request names. Failures
 * of the profile, the bake, the assembly and the write are each rethrown with a message that tells
 * the user which stage failed. The session starts only after the file has been written.
 */
#include "editor/playback/live_sim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/temp_dir.hpp"
#include "editor/playback/session.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/publish_cmd/publish_cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/publish/publish.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/project/screens.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Takes the text of an Error from message() and that of any other exception from what().
std::string message_of(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

}  // namespace

// The name is fixed, so each live simulation replaces the file of the one before.
fs::path live_artifact_path() { return sys::private_temp_dir() / "vrk_sim_live.vrka"; }

json start_live_simulation(std::optional<std::uint32_t> frames, std::optional<std::string> start_level, bool turbo) {
  store::PoolPtr pool = lib::project_library();

  std::vector<store::Canvas> levels = store::list_canvases(*pool);
  // Stable, so levels with the same ord keep the order in which they were listed.
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.ord < b.ord; });
  const auto first = std::find_if(levels.begin(), levels.end(),
                                  [](const store::Canvas& c) { return c.level_type != "TRANSITION"; });
  // Must come before first is dereferenced for the profile; a project with nothing but transitions
  // stops here too.
  if (first == levels.end()) throw Error("工程里还没有关卡：先放几格再仿真");

  store::PublishProfile profile;
  try {
    profile = publish_cmd::ensure_profile(*pool, *first, std::nullopt);
  } catch (const std::exception& e) {
    throw Error(fmt::format("准备设备/配置失败：{}", message_of(e)));
  }
  // A grid the light output cannot carry is refused before the bake.
  publish_cmd::check_profile_grid(*pool, profile);

  std::vector<bake_db::BakedLevel> baked;
  try {
    baked = bake_db::bake_project(*pool, true);
  } catch (const std::exception& e) {
    throw Error(fmt::format("烘焙失败：{}", message_of(e)));
  }
  std::vector<artifact::ArtifactLevel> playable, clips;
  // The returned vector lives as long as the loop, so its levels can be moved out; both lists keep
  // its order.
  for (auto& l : bake_db::build_artifact_levels(std::move(baked), levels))
    (l.level_type == "TRANSITION" ? clips : playable).push_back(std::move(l));
  // Checks what the bake produced, whereas the test above looked only at the stored canvases.
  if (playable.empty()) throw Error("作品里没有可玩的关卡（全是转场片段？）");

  const fs::path media = lib::resource_dir();
  // A failure here is logged and the simulation goes on. The step comes before collect_media,
  // which is given the same library and folder.
  try {
    std_sfx::ensure_std_sfx(*pool, media);
  } catch (const std::exception& e) {
    log::warn("sim", fmt::format("出厂标准音效补齐失败（忽略）：{}", error_text(e)));
  }
  // Has to run before playable is moved into content, which leaves the list unusable.
  std::vector<artifact::ArtifactResource> resources = publish_cmd::collect_media(*pool, media, playable, clips);

  const std::optional<std::string> site_text = fsx::try_read_file(fs::u8path(lib::site_json_path()));

  publish::ProfileContent content;
  content.levels = std::move(playable);
  content.resources = std::move(resources);
  content.compatible_products = publish_cmd::compatible_products(*pool);
  content.site_text = site_text;
  std::pair<artifact::Artifact, store::Device> assembled;
  try {
    assembled = publish::assemble_profile_artifact(*pool, profile.id, std::move(content));
  } catch (const std::exception& e) {
    throw Error(fmt::format("组装产物失败（设备/画布/接线有问题？）：{}", message_of(e)));
  }
  // Refers into the assembled pair. Clips, version, judge mode and screen pages are not part of
  // the content handed to the assembly, so they are set on its result.
  artifact::Artifact& a = assembled.first;
  a.clips = std::move(clips);
  a.version = "现场";
  a.judge = artifact::is_playback_kind(lib::work_kind(*pool)) ? artifact::JudgeMode::Playback
                                                                : artifact::JudgeMode::Score;

  if (auto dir = lib::current_project_dir()) {
    // Without site text the sizes keep their defaults and the pages are still collected.
    screens::ScreenSizes sizes;
    if (auto site = fsx::try_read_file(fs::u8path(lib::site_json_path()))) sizes = screens::parse_screens(*site);
    screens::Collected got = screens::collect_screen_pages(*dir, sizes);
    // When no page is found, the screens the assembly left in the artifact stay as they are.
    if (!got.screens.empty()) a.screens = std::move(got.screens);
  }

  fs::path out;
  try {
    out = live_artifact_path();
    artifact::write_artifact(a, out);
  } catch (const std::exception& e) {
    throw Error(fmt::format("写临时产物失败：{}", message_of(e)));
  }
  // Counts the frames of the levels only; the clips are kept apart and do not enter the logged
  // total.
  std::uint64_t frame_total = 0;
  for (const auto& l : a.levels) frame_total += l.frames.size();
  log::info("sim", fmt::format("现场烘焙：{} 关 / {} 帧 / {} 素材 → {}（设备 {}）", a.levels.size(), frame_total,
                               a.resources.size(), out.string(), assembled.second.name));

  SessionRequest req;
  req.max_frames = frames;
  req.start_level = std::move(start_level);
  req.simulate = true;
  req.turbo = turbo;
  req.live_artifact = out;
  // Gives up this function's hold on the library before the session starts.
  pool.reset();
  start_session(std::move(req));
  return json{{"live", true}};
}

}  // namespace tavik::playback
