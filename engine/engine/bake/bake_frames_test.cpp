// The level bake draws frame after frame from state it keeps between frames
// (the pairing of keyframes, the painters of a keyframe's objects, the part
// offsets of a composite). Here every frame is checked against a frame drawn
// from nothing: each object sampled on its own for that frame alone and
// painted through resolve_colour.
#include "engine/engine/bake/bake_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "engine/engine/compile/model.hpp"

namespace tavik::bake_db {
namespace {

using nlohmann::json;

// Holds the same three images per frame as BakedLevel, so the two can be compared byte for byte.
struct Images {
  std::vector<artifact::ByteList> rgb, obj, part;
};

// Puts the sampled position, turn, scale, alpha and visibility over a copy of the keyframe's
// object. Everything else, such as id and colour, stays as the keyframe has it. The sample only
// points at that object, so the model must outlive it.
compile::SceneObject with_sample(const compile::SampledObject& s) {
  compile::SceneObject o = *s.object;
  o.x = s.x;
  o.y = s.y;
  o.rotation = s.rotation;
  o.scale_x = s.scale_x;
  o.scale_y = s.scale_y;
  o.alpha = s.alpha;
  o.visible = s.visible;
  return o;
}

// The frames drawn one by one from the track records alone.
Images reference(const compile::FlashState& model, const BakeContext& ctx, int width, int height) {
  // A level of zero frames still gets one, as in the bake.
  const std::uint32_t frames = model.total_frames == 0 ? 1 : model.total_frames;
  std::vector<const compile::LayerTrack*> tracks;
  for (const auto& layer : model.layers) {
    // The tracks are gathered in layer order, which is also the painting order: a later layer
    // overwrites an earlier one.
    if (!layer.visible || compile::is_audio_layer(layer)) continue;
    const compile::LayerTrack* t = compile::track_of(model, layer.id);
    if (t && !t->keyframes.empty()) tracks.push_back(t);
  }
  auto sample = [&](const compile::LayerTrack* t, std::uint32_t f) { return compile::sample_track(*t, frames, f); };
  // Slots: ids shown at some frame, in byte order, present at frame 0 with a
  // capability on their first cell.
  std::set<std::string> ids;
  // An id counts if it is visible in any frame, so all frames have to be sampled before the first
  // slot can be given out.
  for (std::uint32_t f = 0; f < frames; ++f)
    for (const auto* t : tracks)
      for (const auto& s : sample(t, f))
        if (s.visible) ids.insert(s.object->id);
  // try_emplace keeps the first state found, so for an id on several layers the lowest layer
  // decides. Visibility is not asked here: an object hidden at frame 0 but shown later can still
  // get a slot.
  std::map<std::string, compile::SceneObject> at_zero;
  for (const auto* t : tracks)
    for (const auto& s : sample(t, 0)) at_zero.try_emplace(s.object->id, with_sample(s));
  std::map<std::string, std::uint8_t> slots;
  for (const auto& id : ids) {
    auto z = at_zero.find(id);
    if (z == at_zero.end()) continue;
    const auto cells = resolve_colour(z->second, ctx);
    // The first cell's element decides the capability. Once kMaxSlots are taken, the remaining ids
    // are passed over and stay without an index.
    if (cells.empty() || !ctx.element_caps.count(cells.front().element_id) || slots.size() >= kMaxSlots) continue;
    // Counts from 1 because 0 marks a cell without an object: the first id finds the map empty and
    // gets 0 + 1.
    slots.emplace(id, static_cast<std::uint8_t>(slots.size() + 1));
  }
  const std::size_t n = static_cast<std::size_t>(width) * height;
  Images out;
  for (std::uint32_t f = 0; f < frames; ++f) {
    artifact::ByteList rgb(n * 3, 0), obj(n, 0), part(n, 0);
    for (const auto* t : tracks)
      for (const auto& s : sample(t, f)) {
        if (!s.visible) continue;
        auto slot = slots.find(s.object->id);
        for (const PaintCell& c : resolve_colour(with_sample(s), ctx)) {
          // Has to come before the cast to size_t, which would turn a negative coordinate into a
          // huge index.
          if (c.x < 0 || c.y < 0 || c.x >= width || c.y >= height) continue;
          const std::size_t at = static_cast<std::size_t>(c.y) * width + static_cast<std::size_t>(c.x);
          const Rgb colour = cell_colour(c.colour, c.functional_index, c.element_id, ctx);
          // Below full alpha the colour is scaled towards black and not mixed with what lies under
          // it: 255 at alpha 0.5 gives 127.5, rounded to 128. The clamp brings a negative alpha to
          // 0.
          for (int k = 0; k < 3; ++k)
            rgb[at * 3 + k] = c.alpha >= 1.0 ? colour[k]
                                             : static_cast<std::uint8_t>(std::clamp(std::round(colour[k] * c.alpha), 0.0, 255.0));
          // An object without a slot changes the colour only. The index of an indexed object
          // beneath it stays, so colour and index may belong to different objects on one cell.
          if (slot != slots.end()) {
            obj[at] = slot->second;
            part[at] = c.part_index;
          }
        }
      }
    out.rgb.push_back(std::move(rgb));
    out.obj.push_back(std::move(obj));
    out.part.push_back(std::move(part));
  }
  return out;
}

// The sizes are compared first because the loop indexes both sides by frame. A failed ASSERT
// leaves only this function, so the calling test goes on with its next case.
void expect_same(const BakedLevel& baked, const Images& want, const std::string& what) {
  ASSERT_EQ(baked.frames.size(), want.rgb.size()) << what;
  for (std::size_t f = 0; f < want.rgb.size(); ++f) {
    ASSERT_EQ(baked.frames[f], want.rgb[f]) << what << ": colours of frame " << f;
    ASSERT_EQ(baked.object_index_frames[f], want.obj[f]) << what << ": object index of frame " << f;
    ASSERT_EQ(baked.part_index_frames[f], want.part[f]) << what << ": part index of frame " << f;
  }
}

// The element "x" is used below but has no capability here, so objects made of it are painted
// without getting a slot.
BakeContext context() {
  BakeContext c;
  c.element_caps = {{"e", "ELIMINATE"}, {"t", "TRAP"}, {"s", "SAFE"}};
  compile::Asset a;
  a.id = "A";
  a.w = 3;
  a.h = 2;
  a.parts = {compile::SymbolPart{"e", 0, 0}, compile::SymbolPart{"t", 2, 0}, compile::SymbolPart{"s", 1, 1}};
  c.assets["A"] = a;
  compile::Asset nest;  // holds A and a part of its own
  nest.id = "N";
  nest.w = 4;
  nest.h = 4;
  nest.parts = {compile::SymbolPart{"A", 1, 1}, compile::SymbolPart{"x", 0, 3}};
  c.assets["N"] = nest;
  return c;
}

json object(const std::string& id, double x, double y, const std::string& ref, bool asset = false) {
  return json{{"id", id}, {"x", x}, {"y", y}, {"ref", {{"kind", asset ? "asset" : "element"}, {"id", ref}}}};
}

// Eases by default, so most stretches have in-between frames to compare.
json keyframe(std::uint32_t frame, json objects, const char* easing = "linear") {
  return json{{"frame", frame}, {"easing", easing}, {"objects", std::move(objects)}};
}

// Writes the scene out and reads it back, so the tests get models built by the real reader.
compile::FlashState document(std::uint32_t total, json layers, json tracks, json meta = nullptr) {
  return compile::read_flash_state(
      json{{"totalFrames", total}, {"layers", std::move(layers)}, {"tracks", std::move(tracks)}, {"instanceMeta", meta}}
          .dump());
}

json layer(const char* id, bool visible = true) { return json{{"id", id}, {"name", id}, {"visible", visible}}; }

TEST(BakeFrames, HandWrittenStretchesMatchFramesDrawnAlone) {
  const BakeContext ctx = context();
  struct Case {
    const char* what;
    compile::FlashState model;
  };
  std::vector<Case> cases;
  {
    // A standing object that comes in at a later keyframe and goes again.
    json k0 = keyframe(0, json::array({object("a", 1, 1, "e")}));
    // "late" is not there at frame 0 and so must be painted without an index, while "a" stands
    // still and keeps its slot through all three keyframes.
    json k1 = keyframe(4, json::array({object("a", 1, 1, "e"), object("late", 3, 3, "t")}));
    json k2 = keyframe(8, json::array({object("a", 1, 1, "e")}));
    cases.push_back({"an object comes mid-level", document(12, json::array({layer("L")}),
                                                           json::array({{{"layerId", "L"}, {"keyframes", {k0, k1, k2}}}}))});
  }
  {
    // Turned on one keyframe only, eased there and back; hidden at its end.
    json a0 = object("c", 4, 4, "A", true);
    // The turn takes three frames, so frames 1 and 2 show angles in between, and the way back is
    // done in a single step from 3 to 4. Nothing turns between 4 and 7, so offsets left over from
    // the turn would show there.
    json a1 = a0;
    a1["rotation"] = 90;
    json a2 = a0;
    a2["visible"] = false;
    cases.push_back({"a rotation on one keyframe only",
                     document(10, json::array({layer("L")}),
                              json::array({{{"layerId", "L"},
                                            {"keyframes", {keyframe(0, {a0}), keyframe(3, {a1}, "easeInOut"),
                                                           keyframe(4, {a0}), keyframe(7, {a2})}}}}))});
  }
  {
    // Keyframes out of order, two on one frame, an end frame before the
    // last, a second layer drawn over the first, a hidden layer.
    json top = keyframe(2, json::array({object("b", 2, 2, "s")}));
    // The keyframes of "L" are listed out of order on purpose, and two share frame 6 with
    // different places and elements. Its last keyframe, 11, lies beyond endFrame 9 but within the
    // 14 frames of the level.
    json tracks = json::array(
        {{{"layerId", "L"},
          {"endFrame", 9},
          {"keyframes",
           {keyframe(6, json::array({object("a", 5, 0, "e")})), keyframe(0, json::array({object("a", 0, 0, "e")})),
            keyframe(6, json::array({object("a", 0, 5, "t")})), keyframe(11, json::array({object("a", 5, 5, "e")}))}}},
         {{"layerId", "T"}, {"keyframes", {top, keyframe(5, json::array({object("b", 0, 0, "s")}))}}},
         {{"layerId", "H"}, {"keyframes", {keyframe(0, json::array({object("h", 1, 1, "t")}))}}}});
    cases.push_back({"order, duplicates, end frame and layers",
                     document(14, json::array({layer("L"), layer("T"), layer("H", false)}), tracks)});
  }
  for (const auto& c : cases) {
    const auto baked = bake_level(c.model, ctx, "id", "n", 8, 8);
    expect_same(baked, reference(c.model, ctx, 8, 8), c.what);
  }
}

// Many objects with every kind of change, at random.
TEST(BakeFrames, RandomTracksMatchFramesDrawnAlone) {
  const BakeContext base = context();
  const char* easings[] = {"linear", "easeIn", "easeOut", "easeInOut", "hold", "bounce"};
  const char* elements[] = {"e", "t", "s", "x"};
  // The seed goes into the failure text, so a failing document can be built again on its own.
  for (unsigned seed = 1; seed <= 9; ++seed) {
    // From seed 7 on, crowded keyframes: objects easing in more ways than
    // the sampler shares, and more objects on a cell.
    const int crowd = seed <= 6 ? 12 : 48;
    std::mt19937 rng(seed);
    // pick gives 0 to n - 1. Both helpers draw from the same generator, so adding or removing one
    // draw changes everything that follows it for that seed.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    // Gives a square grid of 6 to 11 cells a side and a level of 20 to 59 frames.
    const int side = 6 + pick(6);
    const std::uint32_t total = 20 + static_cast<std::uint32_t>(pick(40));
    json tracks = json::array(), layers = json::array(), meta = json::object();
    for (int l = 0; l < 3; ++l) {
      const std::string lid = "L" + std::to_string(l);
      // The third layer is hidden for odd seeds, so both the skipping and the drawing of it are
      // covered.
      layers.push_back(layer(lid.c_str(), l != 2 || seed % 2 == 0));
      json keys = json::array();
      // The first keyframe may come as late as frame 2, leaving frames before it, and the loop
      // below runs up to four frames past the level's end.
      std::uint32_t frame = static_cast<std::uint32_t>(pick(3));
      while (frame < total + 5) {
        json objects = json::array();
        const int count = 3 + pick(crowd);
        for (int i = 0; i < count; ++i) {
          // Ids repeat and come and go; in crowds mostly in the same order.
          const int n = seed <= 6 || pick(4) == 0 ? pick(crowd + 4) : i;
          // The layer's name is part of the id, so ids repeat within a track but never across
          // layers.
          const std::string id = lid + "o" + std::to_string(n);
          const int kind = pick(10);
          json o = kind == 0   ? object(id, 0, 0, "A", true)
                   : kind == 1 ? object(id, 0, 0, "N", true)
                               : object(id, 0, 0, elements[pick(4)]);
          // One in eight lies anywhere up to three cells off the grid. The rest sit on whole
          // cells, a quarter of them moved onto an exact half to test the rounding.
          o["x"] = pick(8) == 0 ? real(-3, side + 3) : std::floor(real(0, side)) + (pick(4) == 0 ? 0.5 : 0.0);
          // Halves go down here instead of up, so a y of 0 can become -0.5, which rounds away from
          // zero to -1 and leaves the grid.
          o["y"] = pick(8) == 0 ? real(-3, side + 3) : std::floor(real(0, side)) + (pick(4) == 0 ? -0.5 : 0.0);
          if (pick(3) == 0) o["rotation"] = 90.0 * pick(4) + (pick(2) ? 0.0 : real(0, 90));
          if (pick(4) == 0) o["rotations"] = pick(3) - 1;
          if (pick(4) == 0) o["scaleX"] = real(0.5, 2);
          if (pick(5) == 0) o["scaleY"] = real(0.5, 2);
          // Reaches past both ends of 0 to 1, to cover the clamp and the full-alpha case.
          if (pick(4) == 0) o["alpha"] = real(-0.2, 1.2);
          if (pick(6) == 0) o["visible"] = false;
          if (pick(3) == 0) o["easing"] = easings[pick(6)];
          if (pick(4) == 0) o["easeAmount"] = real(-10, 120);
          if (pick(6) == 0) o["path"] = json::array({{{"x", real(0, side)}, {"y", real(0, side)}}});
          if (pick(5) == 0) o["rgb"] = json::array({pick(256), pick(256), pick(256)});
          if (pick(6) == 0) o["functionalIndex"] = pick(4);
          // The metadata is kept by id, so this switches the asset from "A" to "N" in every
          // keyframe where the object refers to an asset.
          if (kind == 0 && pick(3) == 0) meta[id] = json{{"assetId", "N"}};
          objects.push_back(std::move(o));
        }
        keys.push_back(keyframe(frame, std::move(objects), easings[pick(6)]));
        frame += static_cast<std::uint32_t>(pick(4) == 0 ? 0 : 1 + pick(9));  // two keyframes on one frame now and then
      }
      json track{{"layerId", lid}, {"keyframes", std::move(keys)}};
      // The end frame may fall anywhere from the middle of the level to well past its last frame.
      if (pick(3) == 0) track["endFrame"] = total / 2 + static_cast<std::uint32_t>(pick(static_cast<int>(total)));
      tracks.push_back(std::move(track));
    }
    const auto model = document(total, layers, tracks, meta);
    BakeContext ctx = base;
    // Bake and reference take the same context, so the metadata must be read into it before either
    // of them runs.
    read_instance_meta(ctx, model.instance_meta);
    const auto baked = bake_level(model, ctx, "id", "n", side, side);
    expect_same(baked, reference(model, ctx, side, side), "seed " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace tavik::bake_db
