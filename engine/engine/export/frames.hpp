#pragma once
// The frame document of a level as the export reads it: typed records that
// hold what the export looks at, with the lenient meaning of the generic
// reading (a missing member or one of another type takes its default), and
// each object's element kind resolved once.
//
// Two ways in: `read_frame_doc` reads the stored text straight into the
// records and gives up (none) on anything outside the plain form the
// compiler and the editor write, and `frame_doc_of` takes any generic value.
// Both give the same records for a document the first one reads. The texts
// of the objects are views into the text or the generic value read, which
// must outlive the records.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::export_ {

using KindsMap = std::map<std::string, std::string>;  // element id → "STATIC", "ELIMINATE", "TRAP", "SAFE"

struct FrameObject {
  enum class Cell : std::uint8_t { Element, Asset, Colour };
  std::string_view id;        // "" when not a string
  std::string_view ref_kind;  // "ref"."kind", "" when not a string
  std::string_view ref_id;    // "ref"."id", "" when not a string
  std::uint32_t x = 0;   // a non-negative integer's low 32 bits, else 0
  std::uint32_t y = 0;
  Cell cell = Cell::Element;
  const std::string* kind = nullptr;  // element kind; null for a component
  std::array<std::uint8_t, 3> colour{140, 140, 160};  // a colour cell's colour
  bool has_rgb = false;  // "rgb" is there and not null
  // Where the object's value lies in the text it was read from (read from
  // text with the level's own layers; else empty).
  std::size_t text_at = 0;
  std::uint32_t text_size = 0;

  // What a keyframe shows of the object (id, place, reference, colour,
  // visibility), compared as the generic values compare: the members of the
  // generic value it was read from (`source`), or (read from text) the plain
  // members below.
  const nlohmann::json* source = nullptr;
  std::array<std::uint8_t, 3> rgb{};  // plain "rgb" as written
  std::int8_t visible = -1;           // plain "visible": -1 absent or null, 0 false, 1 true
  bool same_shown(const FrameObject& o) const;
};

struct FrameSound {
  std::string resource_id;  // "" when not a string
  std::optional<std::uint64_t> offset_ms;  // a non-negative integer
  std::optional<double> gain;              // any number
};

struct FrameKeyframe {
  std::optional<std::uint32_t> frame;  // a non-negative integer's low 32 bits
  bool has_objects = false;            // "objects" is a list
  std::vector<FrameObject> objects;
  std::optional<FrameSound> sound;  // "sound" is there and not null
};

struct FrameTrack {
  std::string layer_id;  // "" when not a string
  bool layer_id_text = false;
  bool has_keyframes = false;  // "keyframes" is a list
  std::vector<FrameKeyframe> keyframes;
};

struct FrameLayer {
  std::string id;  // "" when not a string
  bool id_text = false;
  std::optional<std::string> kind;  // when a string
  std::optional<std::string> name;  // when a string
  std::optional<bool> visible;      // when a boolean
  // Where the layer's value lies in the text it was read from (read from
  // text with the level's own layers; else empty).
  std::size_t text_at = 0;
  std::uint32_t text_size = 0;
};

struct FrameDoc {
  std::vector<FrameLayer> layers;
  std::vector<FrameTrack> tracks;
  std::uint32_t total_frames = 60;
  std::deque<std::string> texts;  // object texts written with escapes, unescaped
};

// The document read from its text; none when the text is not in the plain
// form (then read it as a generic value), or when it declares a graphic layer
// of its own (written with the generic value's layers) and `own_layers` is
// false. With `own_layers`, such a document is read too, and each layer and
// object keeps where its value lies in the text, so that the layers can be
// written from the pieces of the text (a frame beyond 32 bits is then not the
// plain form either).
std::optional<FrameDoc> read_frame_doc(std::string_view text, const KindsMap& kinds, bool own_layers = false);
FrameDoc frame_doc_of(const nlohmann::json& model, const KindsMap& kinds);

}  // namespace tavik::export_
