// Writing one level: its row, palette and flow entries, its objects (through
// the declared or the automatic layers) and its timeline document, with the
// audio layers made from the master text or carried over from the stored one.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/json_write.hpp"
#include "common/sys.hpp"
#include "engine/engine/compile/frame_stream.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/timeline.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::compile {

using nlohmann::json;

std::string element_kind(std::string_view element) {
  if (element.rfind("STATIC:", 0) == 0) return "STATIC";
  return std::string(element);
}

std::string flow_text(double speed) { return tavik::json::format_f64_display(speed); }

std::vector<AudioPair> stored_audio_layers(const json& doc) {
  std::vector<AudioPair> out;
  if (!doc.is_object()) return out;
  auto layers = doc.find("layers");
  if (layers == doc.end() || !layers->is_array()) return out;
  const json* tracks = nullptr;
  if (auto t = doc.find("tracks"); t != doc.end() && t->is_array()) tracks = &*t;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) continue;
    auto kind = layer.find("kind");
    auto id = layer.find("id");
    if (kind == layer.end() || !kind->is_string() || *kind != "audio") continue;
    if (id == layer.end() || !id->is_string()) continue;
    if (!tracks) continue;
    for (const auto& track : *tracks) {
      if (!track.is_object()) continue;
      auto lid = track.find("layerId");
      if (lid != track.end() && *lid == *id) {
        out.emplace_back(layer, track);
        break;
      }
    }
  }
  return out;
}

// A stored text whose reading asks `check` before each piece.
class CheckedText : public FrameText {
public:
  CheckedText(std::unique_ptr<FrameText> text, const std::function<void()>* check)
      : text_(std::move(text)), check_(check) {}
  std::size_t size() const override { return text_->size(); }
  void read(std::size_t offset, std::size_t n, char* out) override {
    if (check_) (*check_)();
    text_->read(offset, n, out);
  }

private:
  std::unique_ptr<FrameText> text_;
  const std::function<void()>* check_;
};

std::optional<std::vector<FlashLayer>> stored_layers_in_pieces(store::Pool& db, const std::string& level_id,
                                                               bool& found, const std::function<void()>* check) {
  found = false;
  try {
    std::unique_ptr<FrameText> stored = stored_frame_text(db, level_id, found);
    if (!stored) return std::nullopt;
    CheckedText text(std::move(stored), check);
    StreamedModel streamed = stream_frame_layers(text);
    return std::move(streamed.model.layers);
  } catch (const NotStreamed&) {
  } catch (const Error&) {
    // A stop met in the reading stops the compile; anything else reads the
    // document whole instead.
    if (check) (*check)();
  }
  return std::nullopt;
}

std::optional<std::vector<AudioPair>> audio_layers_in_pieces(FrameText& text) {
  try {
    const StreamedModel streamed = stream_frame_layers(text);
    const auto& layers = streamed.model.layers;
    if (std::none_of(layers.begin(), layers.end(), is_audio_layer) || !streamed.layers_text)
      return std::vector<AudioPair>{};
    // The document as far as its audio layers go: its layers, and the tracks
    // that may belong to one of them, in their order (the first track of a
    // layer is its track).
    json doc = json::object();
    doc["layers"] = tavik::json::parse_generic(text_of(text, *streamed.layers_text));
    if (doc["layers"].is_discarded()) return std::nullopt;
    std::set<std::string> audio_ids;
    if (doc["layers"].is_array())
      for (const auto& layer : doc["layers"]) {
        if (!layer.is_object()) continue;
        auto kind = layer.find("kind");
        auto id = layer.find("id");
        if (kind != layer.end() && kind->is_string() && *kind == "audio" && id != layer.end() && id->is_string())
          audio_ids.insert(id->get<std::string>());
      }
    json tracks = json::array();
    for (std::size_t i = 0; i < streamed.model.tracks.size(); ++i) {
      if (!audio_ids.count(streamed.model.tracks[i].layer_id)) continue;
      json track = tavik::json::parse_generic(text_of(text, streamed.track_texts.at(i)));
      if (track.is_discarded()) return std::nullopt;
      tracks.push_back(std::move(track));
    }
    doc["tracks"] = std::move(tracks);
    return stored_audio_layers(doc);
  } catch (const NotStreamed&) {
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::optional<std::vector<AudioPair>> stored_audio_in_pieces(store::Pool& db, const std::string& level_id,
                                                             bool& found, const std::function<void()>* check) {
  found = false;
  std::unique_ptr<FrameText> stored;
  try {
    stored = stored_frame_text(db, level_id, found);
  } catch (const NotStreamed&) {
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!stored) return found ? std::nullopt : std::optional<std::vector<AudioPair>>(std::vector<AudioPair>{});
  CheckedText text(std::move(stored), check);
  auto pairs = audio_layers_in_pieces(text);
  // A stop met in the reading stops the compile; anything else reads the
  // document whole instead.
  if (!pairs && check) (*check)();
  return pairs;
}

json keyframes_json(const std::vector<const AudioClipSpec*>& clips) {
  json out = json::array();
  for (const auto* clip : clips) {
    json sound = json::object();
    sound["resourceId"] = clip->resource_id;
    sound["offsetMs"] = clip->offset_ms;
    sound["gain"] = static_cast<double>(clip->gain);
    out.push_back(json{{"frame", clip->at},
                       {"easing", "hold"},
                       {"objects", json::array()},
                       {"sound", std::move(sound)}});
  }
  return out;
}

namespace {

void append_uint(std::string& out, std::uint64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

void append_int(std::string& out, std::int64_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

// A finite number as the generic writer gives a double.
void append_number(std::string& out, const char* key, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return;
  out += key;
  out += tavik::json::number_f64(*v);
}

}  // namespace

void append_scene_object(std::string& out, const SceneObjectText& o) {
  const FrameCellSpec* c = o.cell;
  out += '{';
  if (c && c->alpha && std::isfinite(*c->alpha)) {
    out += "\"alpha\":";
    out += tavik::json::number_f64(*c->alpha);
    out += ',';
  }
  out += "\"colorMode\":";
  const bool explicit_colour = o.rgb && o.rgb->has_value();
  out += explicit_colour ? "\"EXPLICIT\"" : "\"INHERIT\"";
  if (c && c->ease_amount) {
    out += ",\"easeAmount\":";
    append_uint(out, *c->ease_amount);
  }
  out += ",\"easing\":";
  tavik::json::append_string(out, o.easing);
  out += ",\"functionalIndex\":null,\"id\":";
  tavik::json::append_string(out, o.id);
  out += ",\"params\":";
  if (o.params) tavik::json::append(out, *o.params);
  else out += "{}";
  if (c && c->path) {
    out += ",\"path\":[";
    bool first = true;
    for (const auto& p : *c->path) {
      if (!std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
      if (!first) out += ',';
      first = false;
      out += '[';
      out += tavik::json::number_f64(p[0]);
      out += ',';
      out += tavik::json::number_f64(p[1]);
      out += ']';
    }
    out += ']';
  }
  out += ",\"ref\":{\"id\":";
  tavik::json::append_string(out, o.ref_id);
  out += ",\"kind\":";
  tavik::json::append_string(out, o.ref_kind);
  out += "},\"rgb\":";
  if (explicit_colour) {
    const Rgb& rgb = **o.rgb;
    out += '[';
    append_uint(out, rgb[0]);
    out += ',';
    append_uint(out, rgb[1]);
    out += ',';
    append_uint(out, rgb[2]);
    out += ']';
  } else {
    out += "null";
  }
  if (c) {
    append_number(out, ",\"rotation\":", c->rotation);
    append_number(out, ",\"rotations\":", c->rotations);
    append_number(out, ",\"scaleX\":", c->scale_x);
    append_number(out, ",\"scaleY\":", c->scale_y);
  }
  out += o.visible ? ",\"visible\":true,\"x\":" : ",\"visible\":false,\"x\":";
  append_int(out, o.x);
  out += ",\"y\":";
  append_int(out, o.y);
  out += '}';
}

void begin_track(std::string& out, std::uint32_t end_frame) {
  out += "{\"endFrame\":";
  append_uint(out, end_frame);
  out += ",\"keyframes\":[";
}

void end_track(std::string& out, std::string_view layer_id) {
  out += "],\"layerId\":";
  tavik::json::append_string(out, layer_id);
  out += '}';
}

void begin_keyframe(std::string& out, std::uint32_t frame) {
  out += "{\"easing\":\"hold\",\"frame\":";
  append_uint(out, frame);
  out += ",\"objects\":[";
}

void end_keyframe(std::string& out) { out += "]}"; }

std::vector<json> add_audio_layers(LayerOutput& layers_out, const std::optional<std::vector<AudioClipSpec>>& clips,
                                   const std::vector<AudioPair>& kept, std::uint32_t total_frames) {
  json& layers = layers_out.layers;
  std::vector<json> tracks;  // the audio and kept tracks, after the layers' own
  if (clips) {
    // Tracks in order of first occurrence, clips in text order.
    std::vector<std::pair<std::string, std::vector<const AudioClipSpec*>>> groups;
    for (const auto& clip : *clips) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == clip.layer; });
      if (it == groups.end()) {
        groups.emplace_back(clip.layer, std::vector<const AudioClipSpec*>{});
        it = std::prev(groups.end());
      }
      it->second.push_back(&clip);
    }
    std::vector<std::string> used;
    for (auto& [name, group] : groups) {
      std::stable_sort(group.begin(), group.end(),
                       [](const AudioClipSpec* a, const AudioClipSpec* b) { return a->at < b->at; });
      const std::string base = "L_audio_" + encode_name(name);
      std::string id = base;
      for (std::uint64_t n = 2; std::find(used.begin(), used.end(), id) != used.end(); ++n)
        id = base + "_" + std::to_string(n);
      used.push_back(id);
      const bool visible =
          std::none_of(group.begin(), group.end(), [](const AudioClipSpec* c) { return c->mute; });
      layers.push_back(
          json{{"id", id}, {"name", name}, {"visible", visible}, {"locked", false}, {"kind", "audio"}});
      tracks.push_back(json{{"layerId", id},
                            {"keyframes", keyframes_json(group)},
                            {"endFrame", total_frames == 0 ? 0u : total_frames - 1}});
    }
  }
  for (const auto& [layer, track] : kept) {
    layers.push_back(layer);
    tracks.push_back(track);
  }
  return tracks;
}

void write_frame_model(const LayerOutput& out, const std::vector<json>& audio_tracks, std::uint32_t total_frames,
                       TextPieces& pieces) {
  // Keys in byte order: instanceMeta, layers, totalFrames, tracks, v.
  std::string& text = pieces.text;
  text += "{\"instanceMeta\":";
  out.write_meta(pieces);
  text += ",\"layers\":";
  tavik::json::append(text, out.layers);
  text += ",\"totalFrames\":";
  append_uint(text, total_frames);
  text += ",\"tracks\":[";
  pieces.piece_done();
  const std::uint64_t before = pieces.written();
  out.write_tracks(pieces);
  bool any = pieces.written() != before;
  for (const auto& t : audio_tracks) {
    if (any) text += ',';
    any = true;
    tavik::json::append(text, t);
    pieces.piece_done();
  }
  text += "],\"v\":2}";
}

std::string frame_model_text(LayerOutput layers_out, const std::optional<std::vector<AudioClipSpec>>& clips,
                             const std::vector<AudioPair>& kept, std::uint32_t total_frames) {
  const std::vector<json> tracks = add_audio_layers(layers_out, clips, kept, total_frames);
  // The scene objects make up nearly all of the text: room for them is taken
  // at once (pages never written are never touched), in huge pages when large.
  TextPieces pieces;
  pieces.text.reserve(4096 + layers_out.keyframe_objects * 512);
  sys::advise_huge_pages(pieces.text.data(), pieces.text.capacity());
  write_frame_model(layers_out, tracks, total_frames, pieces);
  // What the tracks were written from is let go before the text is stored.
  layers_out.write_tracks = nullptr;
  layers_out.write_meta = nullptr;
  return std::move(pieces.text);
}

std::uint64_t& piecewise_keyframe_objects() {
  // About 32 MiB of text and more.
  static std::uint64_t objects = 200'000;
  return objects;
}

std::string frame_model_json(json layers, json tracks, const std::optional<std::vector<AudioClipSpec>>& clips,
                             const std::vector<AudioPair>& kept, json instance_meta,
                             std::uint32_t total_frames) {
  LayerOutput out;
  out.layers = std::move(layers);
  out.write_meta = [&](TextPieces& pieces) { tavik::json::append(pieces.text, instance_meta); };
  out.write_tracks = [&](TextPieces& pieces) {
    bool first = true;
    for (const auto& t : tracks) {
      if (!first) pieces.text += ',';
      first = false;
      tavik::json::append(pieces.text, t);
    }
  };
  return frame_model_text(std::move(out), clips, kept, total_frames);
}

namespace {

// The audio layers of the level's stored document, with their tracks:
// taken in pieces, or, where the piecewise reading does not take the
// document, from it read whole.
std::vector<AudioPair> kept_audio(const LevelContext& ctx) {
  bool found = false;
  if (auto pairs = stored_audio_in_pieces(ctx.db, ctx.level_id, found, ctx.check)) return std::move(*pairs);
  if (!found) return {};
  if (auto stored = store::load_frames(ctx.db, ctx.level_id)) {
    const json doc = tavik::json::parse_generic(*stored);
    if (!doc.is_discarded()) return stored_audio_layers(doc);
  }
  return {};
}

// The bytes of the document `out` and the audio tracks make, counted as they
// are written; `check`, when given, is called before each piece is counted.
std::uint64_t document_size(const LayerOutput& out, const std::vector<json>& audio_tracks,
                            std::uint32_t total_frames, const std::function<void()>* check) {
  std::uint64_t size = 0;
  TextPieces pieces;
  pieces.emit = [&](std::string_view piece) {
    if (check) (*check)();
    size += piece.size();
  };
  write_frame_model(out, audio_tracks, total_frames, pieces);
  pieces.flush();
  return size;
}

}  // namespace

void check_document_size(const LevelSpec& level, std::uint64_t size, std::uint64_t room) {
  if (size <= room) return;
  const bool flows = level.layers.empty() && level.flow_speed.has_value();
  throw Error(fmt::format(
      "关卡「{}」的时间线太大：帧数据有 {} 字节，超过数据库一项能存的上限 {} 字节{} → "
      "请缩短关卡（totalFrames、动画的 from 到 to）、加大动画的 step，或减少格子",
      level.name, size, room, flows ? "（有 flow 时每一帧都是关键帧）" : ""));
}

void check_document(const LevelContext& ctx) {
  const LevelSpec& level = ctx.level;
  std::vector<AudioPair> kept;
  if (!level.audio) kept = kept_audio(ctx);
  LayerOutput out = level.layers.empty() ? compile_auto_layers(ctx) : compile_layers(ctx);
  const std::vector<json> audio_tracks = add_audio_layers(out, level.audio, kept, ctx.total_frames);
  check_document_size(level, document_size(out, audio_tracks, ctx.total_frames, ctx.check),
                      store::frames_room(ctx.db, ctx.level_id));
}

std::uint64_t compile_level(const LevelContext& ctx) {
  const LevelSpec& level = ctx.level;
  const auto check = [&] {
    if (ctx.check) (*ctx.check)();
  };
  // A statement that cannot stop part-way.
  const auto whole = [&](const std::function<void()>& step) {
    if (ctx.whole) (*ctx.whole)(step);
    else step();
  };
  // 1. Audio layers of the stored document, kept when the master says nothing.
  std::vector<AudioPair> kept;
  std::uint64_t kept_sounds = 0;
  if (!level.audio) {
    kept = kept_audio(ctx);
    std::vector<std::pair<const json*, const json*>> pairs;
    for (const auto& [layer, track] : kept) pairs.emplace_back(&layer, &track);
    kept_sounds = count_sound_keyframes(pairs);
  }

  // 2. Remove the level's document, objects and row (its links stay: the
  // compile keeps them, ObjectLinks).
  check();
  whole([&] { store::clear_canvas_within(ctx.db, ctx.level_id); });
  if (ctx.owners) ctx.owners->drop_level(ctx.level_id);

  // 3. The level row.
  const bool transition = level.level_type == "TRANSITION";
  store::Canvas row = store::new_canvas(ctx.level_id, level.name, "grid", ctx.width, ctx.height, "DIRECT");
  row.layout = level.layout.value_or("row-major");
  row.ord = static_cast<std::int32_t>(ctx.ord);
  row.level_type = level.level_type;
  // A transition keeps its slot where the level row holds a transition's
  // settings, so that the master text written back names it again.
  if (transition && level.slot) row.game_params = tavik::json::dump(nlohmann::json{{"slot", *level.slot}});
  if (!transition) {
    row.game_mode = "score";
    row.game_params = tavik::json::dump(level.params);
    auto target = [](const std::optional<ExitCfg>& e) -> std::optional<std::string> {
      return e ? e->to : std::nullopt;
    };
    auto ext = [](const std::optional<ExitCfg>& e) -> std::optional<std::string> {
      return e ? exit_ext_json(e->ext) : std::nullopt;
    };
    row.next_level_id = target(level.exits.end);
    row.on_win_level_id = target(level.exits.win);
    row.on_lose_level_id = target(level.exits.lose);
    row.next_ext = ext(level.exits.end);
    row.on_win_ext = ext(level.exits.win);
    row.on_lose_ext = ext(level.exits.lose);
  }
  store::upsert_canvas(ctx.db, row);

  // 4, 5. Palette and flow entries; a failed write changes nothing.
  std::string palette;
  if (level.palette && !level.palette->empty()) {
    json p = json::array();
    for (const auto& c : *level.palette) p.push_back(json::array({c[0], c[1], c[2]}));
    palette = tavik::json::dump(p);
  }
  std::string flow;
  if (level.flow_speed && *level.flow_speed > 0) flow = flow_text(*level.flow_speed);
  // A write that a stop ended (which ends the compile's transaction with it)
  // stops the compile there; nothing is written after it.
  try {
    store::set_meta(ctx.db, "md_palette:" + ctx.level_id, palette);
  } catch (const Error&) {
    check();
  }
  try {
    store::set_meta(ctx.db, "md_flow:" + ctx.level_id, flow);
  } catch (const Error&) {
    check();
  }

  // 6. Objects and tracks.
  check();
  LayerOutput out = level.layers.empty() ? compile_auto_layers(ctx) : compile_layers(ctx);
  check();

  // 7. The timeline document: built whole, or, when large, counted first
  // and then written into its row in pieces, so that it is never held whole.
  // A document longer than its row can hold is refused with the level's name.
  const std::uint64_t room = store::frames_room(ctx.db, ctx.level_id);
  if (out.keyframe_objects < piecewise_keyframe_objects()) {
    const std::string doc = frame_model_text(std::move(out), level.audio, kept, ctx.total_frames);
    check_document_size(level, doc.size(), room);
    if (ctx.let_go) empty_level(*ctx.let_go);  // `level` is not read from here on
    whole([&] { store::save_frames(ctx.db, ctx.level_id, doc); });
    return kept_sounds;
  }
  const std::vector<json> audio_tracks = add_audio_layers(out, level.audio, kept, ctx.total_frames);
  const std::uint64_t size = document_size(out, audio_tracks, ctx.total_frames, ctx.check);
  check_document_size(level, size, room);
  check();
  // The row is made with the document's room in one statement.
  std::optional<store::FramesWriter> made;
  whole([&] { made.emplace(ctx.db, ctx.level_id, size); });
  store::FramesWriter& writer = *made;
  {
    TextPieces pieces;
    pieces.emit = [&](std::string_view piece) {
      check();
      writer.write(piece);
    };
    write_frame_model(out, audio_tracks, ctx.total_frames, pieces);
    pieces.flush();
  }
  writer.finish();
  out.write_tracks = nullptr;
  out.write_meta = nullptr;
  if (ctx.let_go) empty_level(*ctx.let_go);
  return kept_sounds;
}

void empty_level(LevelSpec& level) {
  std::string name = std::move(level.name);
  level = LevelSpec{};
  level.name = std::move(name);
}

std::set<std::string> placed_components(const LevelSpec& level) {
  std::set<std::string> placed;
  for (const auto& a : level.assets) placed.insert(a.asset);
  auto element = [&](std::string_view e) {
    if (e.starts_with("asset:")) placed.insert(std::string(e.substr(6)));
  };
  for (const auto& o : level.objects) element(std::string_view(o.element));
  for (const auto& c : level.frame_cells) element(c.element);
  return placed;
}

}  // namespace tavik::compile
