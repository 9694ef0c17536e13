/*
 * Pins down how a timeline document becomes drawable frames: JSON text is read into layers, tracks
 * and keyframes, keyframes are put in frame order, and objects are sampled between them with
 * easing and curved paths. Early cases check parsing, defaults and exact error text, since the
 * later ones build their input through the same reader. The middle cases check easing, sampling
 * and rounding on hand-worked numbers. A randomised case then holds the stateful sampler to the
 * frame-by-frame function, and the last one covers sound spans and sound counting. Tracks, sorted
 * keyframes and sampled objects are pointers or references into the parsed document, so each test
 * keeps that document alive while it looks at them.
 */
#include "engine/engine/compile/timeline.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tavik::compile {
namespace {

// Gives "ok" when the text parses, so an input that is wrongly accepted shows up as a mismatch
// with its expected message. Only Error is caught; an exception of another type escapes and fails
// the calling test.
std::string error_of(std::string_view text) {
  try {
    read_flash_state(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "ok";
}

TEST(Timeline, Defaults) {
  auto d = read_flash_state("{}");
  EXPECT_TRUE(d.layers.empty());
  EXPECT_TRUE(d.tracks.empty());
  EXPECT_TRUE(d.instance_meta.is_null());
  EXPECT_EQ(d.total_frames, 60u);

  // An explicit null for "sound" or "endFrame" reads as absent, unlike the null for "x" or
  // "totalFrames" that the Failures cases reject. The array in "instanceMeta" is accepted by the
  // reader and only later yields an empty map.
  auto l = read_flash_state(R"({"v": 2, "layers": [{"id": "L1", "locked": true}],
      "tracks": [{"layerId": "L1", "keyframes": [{"frame": 0, "objects": [{"id": "o"}], "sound": null}],
                  "endFrame": null}], "instanceMeta": [1]})");
  ASSERT_EQ(l.layers.size(), 1u);
  EXPECT_EQ(l.layers[0].name, "");
  EXPECT_TRUE(l.layers[0].visible);
  EXPECT_FALSE(l.layers[0].kind);
  EXPECT_FALSE(is_audio_layer(l.layers[0]));
  const auto& o = l.tracks[0].keyframes[0].objects[0];
  EXPECT_EQ(o.x, 0.0);
  EXPECT_TRUE(o.visible);
  EXPECT_FALSE(o.color_mode);
  EXPECT_FALSE(o.rotation);
  EXPECT_TRUE(o.params.is_null());
  EXPECT_FALSE(l.tracks[0].keyframes[0].sound);
  EXPECT_TRUE(instance_meta_map(l.instance_meta).empty());

  // A path point may be written as a pair or as an object with x and y, and both forms can be
  // mixed in one path. The track has no "layerId", which the reader also accepts.
  auto p = read_flash_state(R"({"tracks": [{"keyframes": [{"frame": 1, "objects": [{"id": "o", "x": 1.5,
      "path": [[1, 2], {"x": 3, "y": 4}], "rgb": "1,2,3", "params": {"a": 1}, "functionalIndex": -2}]}]}]})");
  const auto& q = p.tracks[0].keyframes[0].objects[0];
  EXPECT_EQ((*q.path)[1], (Point{3, 4}));
  EXPECT_EQ(*q.rgb, "1,2,3");
  EXPECT_EQ(q.params["a"], 1);
  EXPECT_EQ(*q.functional_index, -2);
}

// The column is part of the contract. A missing field is reported at the closing brace of its
// object: in the first case that brace is character 25. A duplicate field is reported at the
// closing quote of the second key, and a wrong null at its last letter.
TEST(Timeline, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"layers": [{"name": "a"}]})", "missing field `id` at line 1 column 25"},
      {R"({"tracks": [{"keyframes": [{"objects": []}]}]})", "missing field `frame` at line 1 column 42"},
      {R"({"tracks": [{"keyframes": [{"frame": 0, "objects": [{"x": 1}]}]}]})",
       "missing field `id` at line 1 column 60"},
      {R"({"tracks": [{"keyframes": [{"frame": 0, "objects": [{"id": "o", "x": null}]}]}]})",
       "invalid type: null, expected f64 at line 1 column 73"},
      {R"({"tracks": [{"keyframes": [{"frame": 1.5}]}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"tracks": [{"keyframes": [{"frame": 0, "sound": {"offsetMs": -1}}]}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 64"},
      {R"({"layers": [[]]})", "invalid length 0, expected struct FlashLayer with 4 elements at line 1 column 14"},
      {R"({"tracks": [{"keyframes": [[]]}]})",
       "invalid length 0, expected struct Keyframe with 5 elements at line 1 column 29"},
      {R"({"tracks": [{"keyframes": [{"frame": 0, "objects": [[]]}]}]})",
       "invalid length 0, expected struct SceneObject with 17 elements at line 1 column 54"},
      {R"({"tracks": [{"keyframes": [{"frame": 0, "objects": [{"id": "o", "path": [[1]]}]}]}]})",
       "invalid length 1, expected struct Point with 2 elements at line 1 column 76"},
      {R"({"totalFrames": 1, "totalFrames": 2})", "duplicate field `totalFrames` at line 1 column 32"},
      {R"({"totalFrames": null})", "invalid type: null, expected u32 at line 1 column 20"},
      {R"({"layers": null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Timeline, InstanceMeta) {
  auto m = instance_meta_map(nlohmann::json::parse(R"({
      "a": {"assetId": "A_md1", "paramValues": {"c": 3}, "layerId": "L"},
      "b": 5,
      "c": {"paramValues": [1]},
      "d": ["A_md2", {"x": true}],
      "e": {}})"));
  // "a", "d" and "e" survive. "b" is dropped because it is a number and "c" because its
  // paramValues is an array; one bad entry does not discard the others. "d" gives its fields by
  // position, and "e" stays as an entry without an asset id.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("a").asset_id, "A_md1");
  EXPECT_EQ(m.at("a").param_values->at("c"), 3);
  EXPECT_EQ(m.at("d").asset_id, "A_md2");
  EXPECT_FALSE(m.at("e").asset_id);
  EXPECT_TRUE(instance_meta_map(nlohmann::json(7)).empty());
}

TEST(Timeline, KeyframeOrderAndTrackChoice) {
  auto d = read_flash_state(R"({"layers": [{"id": "L"}], "tracks": [
      {"layerId": "L", "keyframes": [{"frame": 30}, {"frame": 0}, {"frame": 10, "easing": "a"},
                                     {"frame": 10, "easing": "b"}]},
      {"layerId": "L", "keyframes": []}]})");
  const LayerTrack* t = track_of(d, "L");
  // Both tracks name layer "L"; the first in document order wins. The address comparison also
  // shows that the result points into the document and is not a copy.
  ASSERT_EQ(t, &d.tracks[0]);
  auto k = sorted_keyframes(*t);
  std::vector<std::uint32_t> frames;
  for (auto* x : k) frames.push_back(x->frame);
  EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 10, 10, 30}));
  // Two keyframes share frame 10, and the one written first must stay first, so the ordering has
  // to be stable.
  EXPECT_EQ(*k[1]->easing, "a");
  EXPECT_EQ(track_of(d, "M"), nullptr);
  // Without an "endFrame" the track runs to the last frame of the timeline: 60 frames are numbered
  // 0 to 59.
  EXPECT_EQ(track_end_frame(*t, 60), 59u);
}

// With no strength given the curves are quadratic: easeIn at 0.5 gives 0.25, and easeOut gives 1 -
// 0.25 = 0.75. The three strengths below fit an exponent of 1 + strength / 20, so 0 gives 1, 50
// gives 3.5 and 100 gives 6. A missing or unknown easing gives 0, the same as "hold".
TEST(Timeline, Easing) {
  EXPECT_EQ(ease_fraction(std::nullopt, std::nullopt, 0.5), 0.0);
  EXPECT_EQ(ease_fraction("hold", std::nullopt, 0.9), 0.0);
  EXPECT_EQ(ease_fraction("bounce", std::nullopt, 0.9), 0.0);
  EXPECT_DOUBLE_EQ(ease_fraction("linear", std::nullopt, 0.25), 0.25);
  EXPECT_DOUBLE_EQ(ease_fraction("easeIn", std::nullopt, 0.5), 0.25);
  EXPECT_DOUBLE_EQ(ease_fraction("easeOut", std::nullopt, 0.5), 0.75);
  EXPECT_DOUBLE_EQ(ease_fraction("easeInOut", std::nullopt, 0.25), 0.125);
  EXPECT_DOUBLE_EQ(ease_fraction("easeInOut", std::nullopt, 0.75), 0.875);
  EXPECT_DOUBLE_EQ(ease_fraction("easeIn", 0.0, 0.5), 0.5);              // p = 1
  EXPECT_DOUBLE_EQ(ease_fraction("easeIn", 250.0, 0.5), std::pow(0.5, 6));  // clamped to 100
  EXPECT_DOUBLE_EQ(ease_fraction("easeIn", 50.0, 0.5), std::pow(0.5, 3.5));
}

TEST(Timeline, Sampling) {
  // The keyframes are written as 20, 10, 30 on purpose, so sampling has to order them itself.
  // Frame 15 lies halfway between 10 and 20, which makes the linear fraction 0.5.
  auto d = read_flash_state(R"({"totalFrames": 40, "tracks": [{"keyframes": [
      {"frame": 20, "objects": [{"id": "a", "x": 10, "rotation": 90, "alpha": 0.5, "visible": false}]},
      {"frame": 10, "easing": "linear", "objects": [
         {"id": "a", "x": 0, "y": 0, "rotations": 1},
         {"id": "b", "x": 5, "y": 5},
         {"id": "c", "x": 1, "easing": "hold"}]},
      {"frame": 30, "objects": [{"id": "c", "x": 2}]}], "endFrame": 35}]})");
  const auto& t = d.tracks[0];
  // Nothing is shown before the first keyframe; its objects are not extended backwards.
  EXPECT_TRUE(sample_track(t, 40, 9).empty());
  auto at10 = sample_track(t, 40, 10);
  ASSERT_EQ(at10.size(), 3u);
  EXPECT_EQ(at10[0].x, 0.0);
  auto mid = sample_track(t, 40, 15);
  ASSERT_EQ(mid.size(), 3u);
  EXPECT_DOUBLE_EQ(mid[0].x, 5.0);
  EXPECT_DOUBLE_EQ(mid[0].rotation, 225.0);  // half of 90 + 360
  EXPECT_DOUBLE_EQ(mid[0].alpha, 0.75);
  EXPECT_FALSE(mid[0].visible);              // partner hidden
  EXPECT_DOUBLE_EQ(mid[1].x, 5.0);           // no partner: keeps its state
  EXPECT_DOUBLE_EQ(mid[2].x, 1.0);           // "c" holds
  auto at25 = sample_track(t, 40, 25);
  ASSERT_EQ(at25.size(), 1u);                // only "a" at frame 20; "c" appears at 30
  EXPECT_EQ(at25[0].object->id, "a");
  // The track's own end frame, 35, is inclusive and takes precedence over the 40 frames passed in:
  // frame 35 still shows "c", frame 36 shows nothing.
  EXPECT_EQ(sample_track(t, 40, 35).size(), 1u);
  EXPECT_TRUE(sample_track(t, 40, 36).empty());
}

TEST(Timeline, CurvedPath) {
  Point a{0, 0}, b{4, 0};
  std::vector<Point> path{{2, 2}};
  // The curve passes through the path point itself. A quadratic Bézier using (2, 2) as its control
  // point would reach only y = 1 here.
  Point mid = path_position(a, path, b, 0.5);
  EXPECT_DOUBLE_EQ(mid.x, 2.0);
  EXPECT_DOUBLE_EQ(mid.y, 2.0);
  EXPECT_EQ(path_position(a, path, b, 0.0), a);
  EXPECT_EQ(path_position(a, path, b, 1.0), b);
  // With no path points the motion is a straight line: a quarter of the way from 0 to 4 is 1.
  EXPECT_EQ(path_position(a, {}, b, 0.25), (Point{1, 0}));
  // Halves round away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(nearest_cell(2.5), 3);
  EXPECT_EQ(nearest_cell(-2.5), -3);
  EXPECT_EQ(nearest_cell(2.49), 2);
}

// Converting a double outside the range of int64 is undefined behaviour in C++, so the limits must
// be applied before the cast. 9.3e18 lies just above the largest value, about 9.22e18, and NaN
// maps to 0.
TEST(Timeline, NearestCellSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {1e308, kMax}, {-1e308, kMin}, {inf, kMax}, {-inf, kMin}, {std::nan(""), 0},
      {9.3e18, kMax}, {-9223372036854775808.0, kMin}, {-9.3e18, kMin}, {-0.4, 0},
  };
  for (const auto& [z, want] : cases) EXPECT_EQ(nearest_cell(z), want) << z;
}

// The sampler keeps a stretch's pairing, differences and shared easings from
// frame to frame; sample_sorted works each frame out from the records. They
// agree exactly, frame after frame, over random tracks: every easing kind
// and strength (more strengths than the sampler shares), paths, turns, ids
// in the order of the keyframe before or not, ids that repeat or come and
// go, keyframes on one frame and end frames.
TEST(Timeline, SamplerMatchesFramesSampledAlone) {
  // "bounce" stands for an easing name the code does not know, so the fallback to no movement is
  // compared too.
  const char* easings[] = {"linear", "easeIn", "easeOut", "easeInOut", "hold", "bounce"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // One generator per seed, with the seed in each failure message, lets a failing track be
    // rebuilt. Adding, removing or reordering a draw below changes every track that follows from
    // it.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. n must be above zero, which is why the edits to copied ids first check
    // that there are any.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const int most = seed % 3 == 0 ? 60 : 8;  // enough objects to ease in more than 16 ways
    LayerTrack track;
    std::uint32_t frame = static_cast<std::uint32_t>(pick(3));
    while (frame < 50) {
      Keyframe k;
      k.frame = frame;
      if (pick(4) != 0) k.easing = easings[pick(6)];
      // The range goes past both 0 and 100 so that clamping of the strength is compared as well.
      if (pick(3) == 0) k.ease_amount = real(-10, 120);
      // Often the ids of the keyframe before in the same order (as an
      // editor copies a keyframe), with one dropped, one repeated or two
      // swapped now and then.
      const bool follow = !track.keyframes.empty() && pick(2) == 0;
      // Fresh ids come from a pool half as large again as the greatest object count (12 names for
      // 8 objects), so repeats within a keyframe and objects without a partner in the next one
      // both turn up often.
      std::vector<std::string> ids;
      if (follow)
        for (const auto& o : track.keyframes.back().objects) ids.push_back(o.id);
      else
        for (int i = pick(most + 1); i > 0; --i) ids.push_back("o" + std::to_string(pick(most + most / 2)));
      if (follow && !ids.empty()) {
        const auto at = static_cast<std::size_t>(pick(static_cast<int>(ids.size())));
        // The value 3 leaves the copied ids untouched, which keeps the case of identical order in
        // the mix.
        const int change = pick(4);
        if (change == 0) ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        else if (change == 1) ids.push_back(ids[at]);
        else if (change == 2) std::swap(ids[at], ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]);
      }
      for (const auto& id : ids) {
        SceneObject o;
        o.id = id;
        // One position in five is put on a whole number, and y on a half, so exact values occur
        // beside arbitrary ones.
        o.x = pick(5) == 0 ? std::floor(real(-4, 20)) : real(-4, 20);
        o.y = pick(5) == 0 ? std::floor(real(-4, 20)) + 0.5 : real(-4, 20);
        o.visible = pick(6) != 0;
        if (pick(2) == 0) o.easing = easings[pick(6)];
        if (pick(2) == 0) o.ease_amount = real(-10, 120);
        if (pick(3) == 0) o.rotation = real(-360, 360);
        if (pick(4) == 0) o.rotations = pick(5) - 2;
        if (pick(3) == 0) o.scale_x = real(0, 3);
        if (pick(3) == 0) o.scale_y = real(0, 3);
        if (pick(3) == 0) o.alpha = real(-0.5, 1.5);
        if (pick(5) == 0) {
          // The path can be present yet empty, a different state from having no path at all.
          o.path = std::vector<Point>{};
          for (int p = pick(3); p > 0; --p) o.path->push_back(Point{real(0, 16), real(0, 16)});
        }
        k.objects.push_back(std::move(o));
      }
      track.keyframes.push_back(std::move(k));
      // One step in five is zero, putting two keyframes on the same frame; the others advance by 1
      // to 12.
      frame += static_cast<std::uint32_t>(pick(5) == 0 ? 0 : 1 + pick(12));
    }
    // Shuffled: the sampler sees them in frame order.
    std::shuffle(track.keyframes.begin(), track.keyframes.end(), rng);
    // The end lies between 20 and 69 while keyframes start before 50, so some tracks are cut off
    // early and others hold their last keyframe.
    const std::uint32_t end = 20 + static_cast<std::uint32_t>(pick(50));
    // Taken after the shuffle because the entries point into the track's keyframes, which must not
    // move or change from here on.
    const auto keys = sorted_keyframes(track);
    TrackSampler sampler(keys, end);
    // Frames are asked for in ascending order from one sampler, so state carried over from earlier
    // frames is what gets tested. The two frames past the end check that it stops showing objects.
    for (std::uint32_t f = 0; f <= end + 2; ++f) {
      const std::vector<SampledObject> want = sample_sorted(keys, end, f);
      const std::vector<SampledObject>& got = sampler.at(f);
      ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " frame " << f;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const SampledObject &g = got[i], &w = want[i];
        const auto what = [&] { return "seed " + std::to_string(seed) + " frame " + std::to_string(f) + " object " + w.object->id; };
        // Compares addresses, not ids: with repeated ids, an equal id could still be the wrong
        // record.
        ASSERT_EQ(g.object, w.object) << what();
        // Exact equality is deliberate, here and below: both routes must give the same double to
        // the last bit, so a tolerance would hide a difference in the arithmetic.
        EXPECT_EQ(g.x, w.x) << what();
        EXPECT_EQ(g.y, w.y) << what();
        EXPECT_EQ(g.rotation, w.rotation) << what();
        EXPECT_EQ(g.scale_x, w.scale_x) << what();
        EXPECT_EQ(g.scale_y, w.scale_y) << what();
        EXPECT_EQ(g.alpha, w.alpha) << what();
        EXPECT_EQ(g.visible, w.visible) << what();
      }
    }
  }
}

TEST(Timeline, SoundsAndCount) {
  auto d = read_flash_state(R"({"totalFrames": 100, "layers": [{"id": "A", "kind": "audio"},
      {"id": "H", "kind": "audio", "visible": false}, {"id": "O"}],
      "tracks": [{"layerId": "A", "keyframes": [
          {"frame": 50, "sound": {"resourceId": "res_b", "gain": 0.5}},
          {"frame": 0, "sound": {"resourceId": "res_a", "offsetMs": 200}},
          {"frame": 10, "sound": {"resourceId": "  "}},
          {"frame": 60}]}]})");
  auto spans = sound_spans(d.layers[0], d.tracks[0], d.total_frames);
  ASSERT_EQ(spans.size(), 2u);
  // The first sound ends at 9 because the keyframe at 10 closes it, although its blank resource id
  // starts no span of its own. Likewise the soundless keyframe at 60 ends the second at 59. Gain
  // defaults to 1 and the offset to 0.
  EXPECT_EQ(spans[0], (SoundSpan{"res_a", 0, 9, 200, 1.0f}));
  EXPECT_EQ(spans[1], (SoundSpan{"res_b", 50, 59, 0, 0.5f}));
  // The same track gives no spans under a hidden audio layer, nor under a layer that is not audio.
  EXPECT_TRUE(sound_spans(d.layers[1], d.tracks[0], 100).empty());
  EXPECT_TRUE(sound_spans(d.layers[2], d.tracks[0], 100).empty());

  auto doc = nlohmann::json::parse(R"({"layers": [{"id": "A"}, {"id": "B"}], "tracks": [
      {"layerId": "A", "keyframes": [{"sound": {"resourceId": "x"}}, {"sound": null}, {}, 5]},
      {"layerId": "B"}]})");
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pairs = {
      {&doc["layers"][0], &doc["tracks"][0]}, {&doc["layers"][1], &doc["tracks"][1]}};
  // Counting works on raw JSON and tolerates odd shapes: a null sound, a keyframe without one, the
  // bare 5 and a track with no keyframes each add nothing.
  EXPECT_EQ(count_sound_keyframes(pairs), 1u);
}

}  // namespace
}  // namespace tavik::compile
