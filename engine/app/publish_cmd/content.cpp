// The content the engine bakes itself, with the media it uses, shared by
// publishing and by playing from qvx.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

// ---- Content baked in the engine ----

std::vector<artifact::ArtifactLevel> engine_levels(store::Pool& pool) {
  // Declared outside the try so that only a failed bake gets the prefix; errors from the steps
  // below pass through unchanged.
  std::vector<bake_db::BakedLevel> baked;
  try {
    baked = bake_db::bake_project(pool, false);
  } catch (const Error& e) {
    throw Error(fmt::format("engine 烘焙失败：{}", e.message()));
  }
  auto levels = bake_db::build_artifact_levels(std::move(baked), store::list_canvases(pool));
  std::vector<std::string> entries;
  for (const auto& l : levels) entries.push_back(fmt::format("{}:{}帧", log_text(l.name), l.frames.size()));
  log::info(kTag, fmt::format("使用 engine 烘焙：{} 关（{}）", levels.size(), fmt::join(entries, " / ")));
  return levels;
}

// Keeps first-seen order and skips an absent id: pushing a, b, a leaves a, b. The search is
// linear.
void push_unique(std::vector<std::string>& ids, const std::optional<std::string>& id) {
  if (!id) return;
  if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
}

// The order of the ids becomes the order of the embedded resources: everything from levels first,
// then what only clips add. A sound shared by several levels is listed once, so it is read and
// embedded once.
std::vector<std::string> media_ids(const std::vector<artifact::ArtifactLevel>& levels,
                                   const std::vector<artifact::ArtifactLevel>& clips) {
  std::vector<std::string> ids;
  for (const auto* list : {&levels, &clips}) {
    for (const auto& l : *list) {
      for (const auto& s : l.sounds) push_unique(ids, s.resource_id);
      for (const auto& o : l.objects) push_unique(ids, o.sound_resource_id);
      // Each of the three is tested before its sfx is read, as it may be unset.
      for (const auto* ext : {&l.next_ext, &l.on_win_ext, &l.on_lose_ext})
        if (*ext) push_unique(ids, (*ext)->sfx);
    }
  }
  return ids;
}

// A sound that cannot be read is logged and left out while the rest are still collected, so the
// result can be shorter than the id list.
std::vector<artifact::ArtifactResource> collect_media(store::Pool& pool, const fs::path& media_dir,
                                                      const std::vector<artifact::ArtifactLevel>& levels,
                                                      const std::vector<artifact::ArtifactLevel>& clips) {
  std::vector<artifact::ArtifactResource> out;
  for (const auto& id : media_ids(levels, clips)) {
    std::string bytes;
    try {
      // A sound is embedded whole, and never one larger than an import
      // takes in: a file past that is refused from its size, unread.
      bytes = resource::read_resource(pool, media_dir, id, static_cast<std::size_t>(resource::kMaxAudioImportBytes));
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::outside_project) throw;  // a link there fails the publish, naming it
      log::warn(kTag, fmt::format("素材 {} 读不到，产物里不会有它：{}", log_text(id), log_text(e.message())));
      continue;
    }
    // The generic type stays when the resource row is missing, has no mime or cannot be looked up;
    // the bytes are already in hand, so the sound is still embedded.
    std::string mime = "application/octet-stream";
    try {
      if (auto r = store::get_resource(pool, id); r && r->mime) mime = *r->mime;
    } catch (const Error&) {
    }
    // Base64 turns every 3 bytes into 4 characters, so 3 MB of sound takes 4 MB here.
    out.push_back(artifact::ArtifactResource{id, std::move(mime), hash::base64_encode(bytes)});
  }
  return out;
}

// The split comes before the media step, because collect_media needs both lists to gather the
// sounds of clips as well.
EngineContent bake_content(store::Pool& pool, const fs::path& media_dir) {
  std::vector<bake_db::BakedLevel> baked;
  try {
    baked = bake_db::bake_project(pool, true);
  } catch (const Error& e) {
    throw Error(fmt::format("engine 烘焙失败：{}", e.message()));
  }
  EngineContent c;
  // Each entry is moved into one of the two lists, keeping its relative order: A, a TRANSITION, B
  // gives levels A, B and one clip.
  for (auto& l : bake_db::build_artifact_levels(std::move(baked), store::list_canvases(pool)))
    (l.level_type == "TRANSITION" ? c.clips : c.levels).push_back(std::move(l));
  // Checked before any media is read; a project of nothing but clips ends here, as does an empty
  // bake.
  if (c.levels.empty()) throw Error("工程里没有可玩的关卡（全是转场片段？）");
  c.resources = collect_media(pool, media_dir, c.levels, c.clips);
  return c;
}

// The request's single-level fields mirror the first baked level, and with no levels they are
// cleared so nothing from an earlier value remains.
void use_baked_levels(PublishRequest& request, std::vector<artifact::ArtifactLevel> levels) {
  if (levels.empty()) {
    request.frames.reset();
    request.object_index_frames.reset();
    request.objects.reset();
  } else {
    request.frames = levels.front().frames;
    request.object_index_frames = levels.front().object_index_frames;
    request.objects = levels.front().objects;
  }
  // Must stay last: the copies above read levels.front(), which the move leaves unusable.
  request.levels = std::move(levels);
}

}  // namespace tavik::publish_cmd
