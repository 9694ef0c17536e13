/*
 * Turns a frame document in JSON into a FrameDoc, by one of two routes. read_frame_doc streams
 * through the text and accepts only a strict form, returning nullopt at the first departure from
 * it; frame_doc_of walks a parsed value and fills defaults where a member is missing or of the
 * wrong type. Both routes pass each object through settle_cell, so its cell is chosen by the same
 * rule. The result borrows rather than owns: objects hold views into the text or pointers into the
 * parsed value, and pointers into the kinds map, so these have to outlive the FrameDoc.
 */
#include "engine/engine/export/frames.hpp"

#include "common/json_read.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/export/level.hpp"

#include <limits>

namespace tavik::export_ {

using nlohmann::json;

namespace {

// The kind of an element whose id is not in the map. Objects keep a pointer to it, so it has to
// live as long as the program and not be a temporary.
const std::string kEliminate = "ELIMINATE";

// Element kinds by reference id, with the last answer kept (neighbouring
// objects mostly name the same element).
class KindOf {
public:
  // Keeps a reference to the map; the pointers handed out point at its entries and stay good only
  // while those entries do.
  explicit KindOf(const KindsMap& kinds) : kinds_(kinds) {}
  const std::string* operator()(std::string_view ref_id) {
    // A null last_ means nothing has been looked up yet. Without that test an empty id on the
    // first call would match the empty last_id_ and return null, which settle_cell dereferences.
    if (!last_ || ref_id != last_id_) {
      auto it = kinds_.find(std::string(ref_id));
      last_ = it == kinds_.end() ? &kEliminate : &it->second;
      last_id_ = ref_id;
    }
    return last_;
  }

private:
  const KindsMap& kinds_;
  const std::string* last_ = nullptr;
  std::string last_id_;
};

// The cell an object makes once its reference and colour are read.
void settle_cell(FrameObject& o, const std::optional<std::array<std::uint8_t, 3>>& colour, KindOf& kind_of) {
  // An asset has no element kind, so kind is null here and cell must be looked at before kind is
  // dereferenced.
  if (o.ref_kind == "asset") {
    o.cell = FrameObject::Cell::Asset;
    o.kind = nullptr;
    return;
  }
  o.kind = kind_of(o.ref_id);
  if (*o.kind == "STATIC") {
    o.cell = FrameObject::Cell::Colour;
    // A STATIC object without a readable colour is still a Colour cell and keeps the default
    // colour of FrameObject.
    if (colour) o.colour = *colour;
  } else {
    o.cell = FrameObject::Cell::Element;
  }
}

// ---- From the text ----

// Gives up on the plain form: the caller reads the generic value instead.
struct NotPlain {};

// Recursive descent over the text with one method per level: document, layer, track, keyframe,
// sound, object. Each reads its value whole from r_, so the order of calls is the order of the
// text. Keys may come in any order, and unknown ones are skipped except inside "ref". Giving up is
// done by throwing, which leaves the FrameDoc half filled; it must then be thrown away, as
// read_frame_doc does.
class PlainReader {
public:
  PlainReader(std::string_view text, const KindsMap& kinds, FrameDoc& doc, bool own_layers)
      : text_(text), r_(text), kind_of_(kinds), doc_(doc), own_layers_(own_layers) {}

  void read() {
    FrameDoc& doc = doc_;
    object([&](std::string_view key) {
      if (key == "layers") {
        once(0);
        list([&] {
          const std::size_t at = r_.offset();
          doc.layers.push_back(layer());
          // Must directly follow the reading of the layer: span takes the reader's present offset
          // as the layer's end.
          span(doc.layers.back(), at);
        });
      } else if (key == "tracks") {
        once(1);
        list([&] { doc.tracks.push_back(track()); });
      } else if (key == "totalFrames") {
        once(2);
        doc.total_frames = static_cast<std::uint32_t>(natural());
      } else {
        r_.skip();
      }
    });
    r_.finish();
  }

private:
  // Calls `member` with each key of an object, whose value it reads; a
  // known key given twice is not the plain form. (A value of another type
  // than the one asked for throws the reader's error: not the plain form
  // either.)
  template <class Fn>
  void object(Fn&& member) {
    std::uint32_t seen = 0;
    // The bits live in this call's frame and the stack holds their address, so a nested object
    // gets a fresh set and the outer one is back in force after the pop. An exception skips the
    // pop, after which the reader must not be used again.
    seen_.push_back(&seen);
    r_.begin_object();
    std::string_view key;
    while (r_.next_key(key)) member(key);
    seen_.pop_back();
  }
  // Bit numbers count per open object, so they need to differ only among the keys of one object.
  // The "id" of a scene object and the "kind" of its "ref" both use bit 0 without clashing, while
  // a second "id" in the same object finds bit 0 set and throws.
  void once(int bit) {
    std::uint32_t& seen = *seen_.back();
    if (seen & (1u << bit)) throw NotPlain{};
    seen |= 1u << bit;
  }
  template <class Fn>
  void list(Fn&& element) {
    r_.begin_array();
    while (r_.next_element()) element();
  }
  std::string text() { return std::string(r_.read_string_view()); }
  // A string as a view into the text, or into the document's own copy when
  // it was written with escapes.
  std::string_view text_view() {
    const std::string_view v = r_.read_string_view();
    if (v.data() >= text_.data() && v.data() + v.size() <= text_.data() + text_.size()) return v;
    // The view returned points at the new element, so texts has to keep its elements in place
    // while it grows.
    return doc_.texts.emplace_back(v);
  }
  bool boolean() { return r_.read_bool(); }
  std::uint64_t natural() {
    const tavik::json::Number n = r_.read_number();
    // Numbers the reader types as signed or floating are refused rather than converted; the
    // generic route then decides what they mean.
    if (n.type != tavik::json::Number::Unsigned) throw NotPlain{};
    return n.u;
  }
  std::uint32_t natural_u32() {
    const std::uint64_t v = natural();
    if (v > std::numeric_limits<std::uint32_t>::max()) throw NotPlain{};
    return static_cast<std::uint32_t>(v);
  }

  FrameLayer layer() {
    FrameLayer l;
    object([&](std::string_view key) {
      if (key == "id") {
        once(0);
        l.id = text();
        l.id_text = true;
      } else if (key == "kind") {
        once(1);
        l.kind = text();
      } else if (key == "name") {
        once(2);
        l.name = text();
      } else if (key == "visible") {
        once(3);
        l.visible = boolean();
      } else {
        r_.skip();
      }
    });
    if (!l.id_text) throw NotPlain{};
    // A graphic layer of the level's own: written with its layers from the
    // generic value.
    if (!own_layers_ && (!l.kind || *l.kind != "audio") && !compile::is_auto_layer_id(l.id)) throw NotPlain{};
    return l;
  }

  FrameTrack track() {
    FrameTrack t;
    object([&](std::string_view key) {
      if (key == "layerId") {
        once(0);
        t.layer_id = text();
        t.layer_id_text = true;
      } else if (key == "keyframes") {
        once(1);
        // Set even for an empty list, so that a track with no keyframes can be told from one
        // without the key.
        t.has_keyframes = true;
        list([&] { t.keyframes.push_back(keyframe()); });
      } else {
        r_.skip();
      }
    });
    if (!t.layer_id_text) throw NotPlain{};
    return t;
  }

  FrameKeyframe keyframe() {
    FrameKeyframe k;
    object([&](std::string_view key) {
      if (key == "frame") {
        once(0);
        const std::uint64_t frame = natural();
        if (own_layers_ && frame > std::numeric_limits<std::uint32_t>::max()) throw NotPlain{};
        k.frame = static_cast<std::uint32_t>(frame);
      } else if (key == "objects") {
        once(1);
        k.has_objects = true;
        // Sized by the keyframe read before, also across tracks, as a guess that saves regrowth; a
        // wrong guess changes nothing in the result.
        k.objects.reserve(objects_before_);
        list([&] {
          const std::size_t at = r_.offset();
          k.objects.push_back(scene_object());
          span(k.objects.back(), at);
        });
        objects_before_ = k.objects.size();
      } else if (key == "sound") {
        once(2);
        // A null sound is taken as no sound, as frame_doc_of does.
        if (!r_.take_null()) k.sound = sound();
      } else {
        r_.skip();
      }
    });
    if (!k.frame) throw NotPlain{};
    return k;
  }

  FrameSound sound() {
    FrameSound s;
    object([&](std::string_view key) {
      if (key == "resourceId") {
        once(0);
        s.resource_id = text();
      } else if (key == "offsetMs") {
        once(1);
        s.offset_ms = natural();
      } else if (key == "gain") {
        once(2);
        const tavik::json::Number n = r_.read_number();
        s.gain = n.type == tavik::json::Number::Unsigned ? static_cast<double>(n.u)
                 : n.type == tavik::json::Number::Signed ? static_cast<double>(n.i)
                                                  : n.f;
      } else {
        r_.skip();
      }
    });
    return s;
  }

  FrameObject scene_object() {
    FrameObject o;
    std::optional<std::array<std::uint8_t, 3>> colour;
    // Zero and the empty string are valid values, so whether a key was present has to be noted
    // apart from the value.
    bool id = false, x = false, y = false, ref = false;
    object([&](std::string_view key) {
      if (key == "id") {
        once(0);
        o.id = text_view();
        id = true;
      } else if (key == "x") {
        once(1);
        o.x = natural_u32();
        x = true;
      } else if (key == "y") {
        once(2);
        o.y = natural_u32();
        y = true;
      } else if (key == "ref") {
        once(3);
        ref = true;
        bool ref_kind = false, ref_id = false;
        object([&](std::string_view k) {
          if (k == "kind") {
            once(0);
            o.ref_kind = text_view();
            ref_kind = true;
          } else if (k == "id") {
            once(1);
            o.ref_id = text_view();
            ref_id = true;
          } else {
            // Other objects skip unknown keys, but same_shown compares only kind and id of a
            // reference read from text, against the whole "ref" of a generic one. An extra member
            // would be lost to that comparison, so it goes the generic way.
            throw NotPlain{};
          }
        });
        if (!ref_kind || !ref_id) throw NotPlain{};
      } else if (key == "rgb") {
        once(4);
        // Leaves only this key's handler: has_rgb stays unset, as if the key were absent.
        if (r_.take_null()) return;
        std::array<std::uint8_t, 3> c{};
        std::size_t n = 0;
        list([&] {
          const std::uint64_t v = natural();
          // The count is tested before the write, so a fourth component throws instead of running
          // past c. [255,0,16] passes, [1,2] fails the test after the list with n at 2, and
          // [256,0,0] fails here.
          if (n >= 3 || v > 255) throw NotPlain{};
          c[n++] = static_cast<std::uint8_t>(v);
        });
        if (n != 3) throw NotPlain{};
        o.has_rgb = true;
        o.rgb = c;
        colour = c;
      } else if (key == "visible") {
        once(5);
        if (!r_.take_null()) o.visible = boolean() ? 1 : 0;
      } else {
        r_.skip();
      }
    });
    if (!id || !x || !y || !ref) throw NotPlain{};
    // Waits for the end of the object, because "rgb" may come before or after "ref" and the cell
    // depends on both.
    settle_cell(o, colour, kind_of_);
    return o;
  }
  // Where the value just read (from `at`) lies, when the layers are written
  // from the text.
  template <class T>
  void span(T& value, std::size_t at) {
    // Offsets are bytes into the text: a value read from 120 to 168 gets text_at 120 and text_size
    // 48.
    if (!own_layers_) return;
    const std::size_t end = r_.offset();
    if (end - at > std::numeric_limits<std::uint32_t>::max()) throw NotPlain{};
    value.text_at = at;
    value.text_size = static_cast<std::uint32_t>(end - at);
  }

  std::string_view text_;
  tavik::json::Reader r_;
  KindOf kind_of_;
  FrameDoc& doc_;
  bool own_layers_ = false;
  std::size_t objects_before_ = 0;  // objects of the keyframe read last
  std::vector<std::uint32_t*> seen_;  // per open object: the known keys read
};

// ---- From a generic value ----

std::optional<std::uint64_t> natural_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The unsigned test has to come first: is_number_integer also holds for unsigned values, and one
  // above the int64 range would look negative here.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The text of a JSON string, else "" (a view into the value).
std::string_view view_of(const json* v) {
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return {};
}

// Never refuses an object: an unreadable coordinate becomes 0 and an unreadable string becomes
// empty. The original value is kept in source, and same_shown compares through it, so these
// defaults do not make two different objects look alike.
FrameObject object_of(const json& o, KindOf& kind_of) {
  FrameObject out;
  out.id = view_of(member(o, "id"));
  out.x = lenient_u32(member(o, "x")).value_or(0);
  out.y = lenient_u32(member(o, "y")).value_or(0);
  const json* ref = member(o, "ref");
  out.ref_kind = ref ? view_of(member(*ref, "kind")) : std::string_view();
  out.ref_id = ref ? view_of(member(*ref, "id")) : std::string_view();
  const json* rgb = member(o, "rgb");
  // True for any non-null value, even one that gives no colour: [1,2] sets has_rgb but leaves
  // colour empty.
  out.has_rgb = rgb && !rgb->is_null();
  std::optional<std::array<std::uint8_t, 3>> colour;
  if (rgb && rgb->is_array() && rgb->size() == 3) {
    auto r = rgb_component(*rgb, 0), g = rgb_component(*rgb, 1), b = rgb_component(*rgb, 2);
    if (r && g && b) colour = std::array<std::uint8_t, 3>{*r, *g, *b};
  }
  out.source = &o;
  settle_cell(out, colour, kind_of);
  return out;
}

}  // namespace

// Whether two objects agree in the members that count for display. Objects from different routes
// are reported as different even when their values match, so compare only within documents read
// the same way.
bool FrameObject::same_shown(const FrameObject& o) const {
  if (source || o.source) {
    if (!source || !o.source) return false;
    // A null value stands in for a missing member, so {"rgb": null} equals an object with no
    // "rgb", just as both leave has_rgb unset when read from text.
    static const json kAbsent;
    for (const char* key : {"id", "x", "y", "ref", "rgb", "visible"}) {
      const json* a = member(*source, key);
      const json* b = member(*o.source, key);
      if (!(*(a ? a : &kAbsent) == *(b ? b : &kAbsent))) return false;
    }
    return true;
  }
  return id == o.id && x == o.x && y == o.y && ref_kind == o.ref_kind && ref_id == o.ref_id &&
         has_rgb == o.has_rgb && (!has_rgb || rgb == o.rgb) && visible == o.visible;
}

// Nullopt covers both malformed JSON and valid JSON outside the strict form; the two are not told
// apart. Other exceptions pass through.
std::optional<FrameDoc> read_frame_doc(std::string_view text, const KindsMap& kinds, bool own_layers) {
  try {
    FrameDoc doc;
    PlainReader(text, kinds, doc, own_layers).read();
    return doc;
  } catch (const NotPlain&) {
    return std::nullopt;
  } catch (const tavik::json::ReadError&) {
    return std::nullopt;
  }
}

// Has no failure result: a "layers" or "tracks" that is missing or no array leaves that list
// empty.
FrameDoc frame_doc_of(const json& model, const KindsMap& kinds) {
  FrameDoc doc;
  KindOf kind_of(kinds);
  if (const json* layers = member(model, "layers"); layers && layers->is_array()) {
    for (const auto& l : *layers) {
      FrameLayer layer;
      const json* id = member(l, "id");
      // Records whether the id really was a string, since text_or gives a string either way.
      layer.id_text = id && id->is_string();
      layer.id = text_or(id);
      if (const json* k = member(l, "kind"); k && k->is_string()) layer.kind = k->get<std::string>();
      if (const json* n = member(l, "name"); n && n->is_string()) layer.name = n->get<std::string>();
      if (const json* v = member(l, "visible"); v && v->is_boolean()) layer.visible = v->get<bool>();
      doc.layers.push_back(std::move(layer));
    }
  }
  if (const json* tracks = member(model, "tracks"); tracks && tracks->is_array()) {
    for (const auto& t : *tracks) {
      FrameTrack track;
      const json* lid = member(t, "layerId");
      track.layer_id_text = lid && lid->is_string();
      track.layer_id = text_or(lid);
      const json* kfs = member(t, "keyframes");
      track.has_keyframes = kfs && kfs->is_array();
      if (track.has_keyframes) {
        for (const auto& k : *kfs) {
          FrameKeyframe kf;
          // Stays empty when the number cannot be read, and the keyframe is kept all the same; the
          // text route gives up there.
          kf.frame = lenient_u32(member(k, "frame"));
          const json* objects = member(k, "objects");
          kf.has_objects = objects && objects->is_array();
          if (kf.has_objects)
            for (const auto& o : *objects) kf.objects.push_back(object_of(o, kind_of));
          if (const json* sound = member(k, "sound"); sound && !sound->is_null()) {
            FrameSound s;
            s.resource_id = text_or(member(*sound, "resourceId"));
            s.offset_ms = natural_of(member(*sound, "offsetMs"));
            if (const json* gain = member(*sound, "gain"); gain && gain->is_number()) s.gain = gain->get<double>();
            kf.sound = std::move(s);
          }
          track.keyframes.push_back(std::move(kf));
        }
      }
      doc.tracks.push_back(std::move(track));
    }
  }
  // A missing or unreadable length counts as 60 frames.
  doc.total_frames = lenient_u32(member(model, "totalFrames")).value_or(60);
  return doc;
}

}  // namespace tavik::export_
