// Project bake, game parameters, exit extras of level rows and the artifact
// level records.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/frame_stream.hpp"
#include "engine/engine/compile/rule.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::bake_db {

nlohmann::json parse_params(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  // Malformed text comes back as a discarded value rather than an exception, so bad parameters
  // fall back to defaults and do not stop the caller.
  nlohmann::json v = tavik::json::parse_generic(*text);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  return v;
}

std::uint32_t max_lives(const std::optional<std::string>& game_params) {
  const std::int64_t n = compile::param_int(parse_params(game_params), "maxLives", 3);
  // Clamped while still signed 64-bit: -1 becomes 0 here, where narrowing first would turn it into
  // a huge count.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 99));
}

std::vector<BakedLevel> bake_project(store::Pool& pool, bool include_transitions) {
  // Tables shared by the whole project, filled once. Each level bakes with its own copy, because
  // instance_meta belongs to a single level.
  BakeContext base;
  std::vector<store::Element> elements;
  try {
    elements = store::list_elements(pool);
  } catch (const Error& e) {
    throw e.context("读元件表");
  }
  for (const auto& el : elements) {
    if (el.capability_type) base.element_caps[el.id] = *el.capability_type;
    if (el.sound_resource_id) {
      const std::string_view sound = text::trim(*el.sound_resource_id);
      // A blank sound id gets no entry, which keeps ElementSound's rule that resource_id is never
      // empty.
      if (!sound.empty()) base.element_sounds[el.id] = ElementSound{std::string(sound), el.sound_gain};
    }
  }
  std::vector<std::pair<std::string, std::string>> asset_rows;
  try {
    asset_rows = store::list_asset_payloads_with_scope(pool);
  } catch (const Error& e) {
    throw e.context("读组合资产");
  }
  for (const auto& [payload, scope] : asset_rows) {
    try {
      compile::Asset a = compile::read_asset(payload);
      std::string key = a.id;
      // When two payloads carry the same asset id, the later row wins. The key is copied out first
      // because the asset is moved in the same call.
      base.assets.insert_or_assign(std::move(key), std::move(a));
    } catch (const json::ReadError&) {
      // Not an asset payload: left out.
    }
  }

  std::vector<store::Canvas> levels = store::list_canvases(pool);
  // Stable, so levels with equal ord keep the order in which the store listed them.
  std::stable_sort(levels.begin(), levels.end(),
                   [](const store::Canvas& a, const store::Canvas& b) { return a.ord < b.ord; });
  std::vector<BakedLevel> out;
  for (const auto& level : levels) {
    if (!include_transitions && level.level_type == "TRANSITION") continue;
    const auto side = [](std::uint32_t v) {
      // Saturates instead of wrapping: 0x80000000 becomes 2147483647, which bake_level rejects as
      // too large, not a negative side.
      return static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7fffffffu));
    };
    // The stored text read in pieces; a document that reading does not take
    // is read whole, as before, for its model or its message.
    std::unique_ptr<compile::FrameText> stored;
    // Declared after `stored` so that it is destroyed first, also when an exception leaves the
    // loop.
    std::optional<compile::StreamedModel> streamed;  // reads from `stored`
    bool found = false;
    try {
      stored = compile::stored_frame_text(pool, level.id, found);
      if (stored) streamed = compile::stream_frame_model(*stored);
    } catch (const compile::NotStreamed&) {
      // The model goes before the text it reads from.
      streamed.reset();
      stored.reset();  // its read of the database ends here
    }
    // Frame data exists but could not be streamed. The whole-document path either yields a model
    // or throws an error naming the level.
    if (found && !streamed) {
      const std::optional<std::string> text = store::load_frames(pool, level.id);
      if (!text) continue;
      compile::FlashState model;
      try {
        model = compile::read_flash_state(*text);
      } catch (const Error& e) {
        throw e.context("关卡 " + level.id + " 的帧数据解析失败");
      }
      BakeContext context = base;
      read_instance_meta(context, model.instance_meta);
      out.push_back(bake_level(model, context, level.id, level.name, side(level.width), side(level.height)));
      continue;
    }
    // The level has no stored frames, so it is skipped; only a project where no level was baked is
    // an error.
    if (!streamed) continue;
    BakeContext context = base;
    read_instance_meta(context, streamed->model.instance_meta);
    // The loader brings in keyframe objects on demand, so `streamed` and `stored` must both stay
    // alive until this call returns.
    out.push_back(bake_level(streamed->model, streamed->loader.get(), context, level.id, level.name,
                             side(level.width), side(level.height)));
  }
  if (out.empty()) throw Error("工程里没有可烘焙的关卡（没有任何帧数据）");
  return out;
}

std::optional<artifact::ExitExt> parse_exit_ext(const std::optional<std::string>& text, std::string_view level_name,
                                                std::string_view exit_label) {
  if (!text) return std::nullopt;
  const std::string_view body = text::trim(*text);
  if (body.empty()) return std::nullopt;
  try {
    json::Reader r(body);
    // A JSON null is refused here, so absence is expressed only by missing or blank text, never by
    // a stored null.
    if (r.peek() == json::Kind::Null) r.invalid_type("struct ExitExt");
    std::optional<artifact::ExitExt> ext = artifact::read_exit_ext(r);
    r.finish();
    return ext;
  } catch (const Error& e) {
    // Adds the level name and exit label, since the parse error alone does not say which of a
    // level's three texts was bad.
    throw e.context(fmt::format("关卡「{}」的 {} 出口配置解析失败", level_name, exit_label));
  }
}

namespace {

// One body for both overloads: Levels deduces as const for the copying one and non-const for the
// one that gives its images up.
template <class Levels>
std::vector<artifact::ArtifactLevel> build_levels(Levels& baked, const std::vector<store::Canvas>& rows) {
  constexpr bool take = !std::is_const_v<Levels>;
  std::vector<artifact::ArtifactLevel> out;
  out.reserve(baked.size());
  for (auto& b : baked) {
    artifact::ArtifactLevel a;
    const store::Canvas* row = nullptr;
    // The first row with the baked level's id is used. Without a match the level is still
    // produced, as "NORMAL" and with no exits or game settings.
    for (const auto& r : rows)
      if (r.id == b.id) {
        row = &r;
        break;
      }
    a.level_type = row && !row->level_type.empty() ? row->level_type : "NORMAL";
    // The slot key derives from the level's name, so renaming a transition level can change the
    // slot it fills.
    if (a.level_type == "TRANSITION") a.slot = library::transition_slot_key(b.name);
    a.id = b.id;
    a.name = b.name;
    if (row) {
      a.game_mode = row->game_mode;
      a.game_params = row->game_params;
      a.next_level_id = row->next_level_id;
      a.on_win_level_id = row->on_win_level_id;
      a.on_lose_level_id = row->on_lose_level_id;
      a.next_ext = parse_exit_ext(row->next_ext, b.name, "end");
      a.on_win_ext = parse_exit_ext(row->on_win_ext, b.name, "win");
      a.on_lose_ext = parse_exit_ext(row->on_lose_ext, b.name, "lose");
    }
    // Moving happens after this level's exit extras have parsed, but a throw at a later level
    // leaves the earlier ones already emptied. Warnings are not carried into the artifact in
    // either branch.
    if constexpr (take) {
      a.frames = std::move(b.frames);
      a.object_index_frames = std::move(b.object_index_frames);
      a.part_index_frames = std::move(b.part_index_frames);
      a.objects = std::move(b.objects);
      a.sounds = std::move(b.sounds);
    } else {
      a.frames = b.frames;
      a.object_index_frames = b.object_index_frames;
      a.part_index_frames = b.part_index_frames;
      a.objects = b.objects;
      a.sounds = b.sounds;
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<artifact::ArtifactLevel> build_artifact_levels(const std::vector<BakedLevel>& baked,
                                                           const std::vector<store::Canvas>& rows) {
  return build_levels(baked, rows);
}

std::vector<artifact::ArtifactLevel> build_artifact_levels(std::vector<BakedLevel>&& baked,
                                                           const std::vector<store::Canvas>& rows) {
  // A named rvalue reference is an lvalue, so Levels deduces as a plain non-const vector and the
  // moving branch is chosen. Afterwards the caller's levels keep their id, name and warnings, but
  // their images, objects and sounds have been moved out.
  return build_levels(baked, rows);
}

}  // namespace tavik::bake_db
