/*
 * Walks two frame documents in step, one read from text and one from the generic value, and
 * returns the place of the first mismatch as text. Counts are compared before the entries they
 * bound, so indexing the second document by the first one's positions stays in range. What a
 * keyframe shows is checked apart from the typed members: the text-read object is rebuilt as a
 * JSON array and compared with the members its counterpart's `source` holds. Where a value lay in
 * the text is not compared.
 */
#pragma once
// For tests and fuzzing: where a document read from its text differs from the
// same document read as a generic value ("" when the records agree).
#include "engine/engine/export/frames.hpp"

#include <string>

namespace tavik::export_ {

// What a keyframe shows of an object read from text, as the generic value.
inline nlohmann::json plain_shown(const FrameObject& o) {
  using nlohmann::json;
  json rgb = o.has_rgb ? json::array({o.rgb[0], o.rgb[1], o.rgb[2]}) : json();
  // -1 becomes null, the same value the comparison puts in for a missing member, so absent and
  // null agree.
  json visible = o.visible < 0 ? json() : json(o.visible == 1);
  return json::array({std::string(o.id), o.x, o.y,
                      json{{"kind", std::string(o.ref_kind)}, {"id", std::string(o.ref_id)}}, rgb, visible});
}

inline std::string frame_doc_difference(const FrameDoc& plain, const FrameDoc& generic) {
  // Pieces chain from the outside in: a sound mismatch reads "track 2: keyframe 0: sound".
  auto at = [](const char* what, std::size_t i) { return std::string(what) + " " + std::to_string(i) + ": "; };
  if (plain.total_frames != generic.total_frames) return "totalFrames";
  if (plain.layers.size() != generic.layers.size()) return "layer count";
  for (std::size_t i = 0; i < plain.layers.size(); ++i) {
    const auto &a = plain.layers[i], &b = generic.layers[i];
    if (a.id != b.id || a.id_text != b.id_text || a.kind != b.kind || a.name != b.name || a.visible != b.visible)
      return at("layer", i) + "members";
  }
  if (plain.tracks.size() != generic.tracks.size()) return "track count";
  for (std::size_t t = 0; t < plain.tracks.size(); ++t) {
    const auto &a = plain.tracks[t], &b = generic.tracks[t];
    if (a.layer_id != b.layer_id || a.layer_id_text != b.layer_id_text || a.has_keyframes != b.has_keyframes ||
        a.keyframes.size() != b.keyframes.size())
      return at("track", t) + "members";
    for (std::size_t k = 0; k < a.keyframes.size(); ++k) {
      const auto &ka = a.keyframes[k], &kb = b.keyframes[k];
      if (ka.frame != kb.frame || ka.has_objects != kb.has_objects || ka.objects.size() != kb.objects.size() ||
          ka.sound.has_value() != kb.sound.has_value())
        return at("track", t) + at("keyframe", k) + "members";
      if (ka.sound && (ka.sound->resource_id != kb.sound->resource_id || ka.sound->offset_ms != kb.sound->offset_ms ||
                       ka.sound->gain != kb.sound->gain))
        return at("track", t) + at("keyframe", k) + "sound";
      for (std::size_t i = 0; i < ka.objects.size(); ++i) {
        const auto &oa = ka.objects[i], &ob = kb.objects[i];
        // Two kinds agree by their text, not their address; if either pointer is null, both must
        // be.
        const bool kinds = oa.kind && ob.kind ? *oa.kind == *ob.kind : oa.kind == ob.kind;
        if (oa.id != ob.id || oa.ref_kind != ob.ref_kind || oa.ref_id != ob.ref_id || oa.x != ob.x || oa.y != ob.y ||
            oa.cell != ob.cell || !kinds || oa.has_rgb != ob.has_rgb ||
            (oa.cell == FrameObject::Cell::Colour && oa.colour != ob.colour))
          return at("track", t) + at("keyframe", k) + at("object", i) + "members";
        nlohmann::json shown = nlohmann::json::array();
        // The keys must keep the order of the array `plain_shown` builds, since arrays compare
        // position by position.
        for (const char* key : {"id", "x", "y", "ref", "rgb", "visible"}) {
          // The empty iterator only fills the other branch; the object test below keeps it from
          // being compared or read.
          auto it = ob.source && ob.source->is_object() ? ob.source->find(key) : nlohmann::json::const_iterator();
          shown.push_back(ob.source && ob.source->is_object() && it != ob.source->end() ? *it : nlohmann::json());
        }
        if (oa.source || !ob.source || plain_shown(oa) != shown)
          return at("track", t) + at("keyframe", k) + at("object", i) + "what it shows";
      }
    }
  }
  return {};
}

}  // namespace tavik::export_
