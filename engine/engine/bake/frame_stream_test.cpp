// A frame model read in pieces gives the model, and the bake, that the whole
// read gives; a document the piecewise reading does not follow is left to the
// whole read; and the bake holds the objects of at most two keyframes of a
// layer at once.
#include "engine/engine/compile/frame_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::bake_db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Asset A fills three cells of its 2 by 2 square. The random documents also name an element "x"
// that has no entry here, so references without a known element are baked too.
BakeContext stream_context() {
  BakeContext c;
  c.element_caps = {{"e", "ELIMINATE"}, {"t", "TRAP"}, {"s", "SAFE"}};
  compile::Asset a;
  a.id = "A";
  a.w = 2;
  a.h = 2;
  a.parts = {compile::SymbolPart{"e", 0, 0}, compile::SymbolPart{"t", 1, 0}, compile::SymbolPart{"s", 1, 1}};
  c.assets["A"] = a;
  return c;
}

// A random document of a few layers and tracks, its keys in random order and
// laid out with or without white space, with keys the reader skips.
std::string random_document(unsigned seed, int& side) {
  // The generator's numbers are fixed by the standard, but std::shuffle and the real distribution
  // are not, so a seed may give another document under another standard library.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const char* easings[] = {"linear", "easeIn", "hold", "easeInOut"};
  const char* elements[] = {"e", "t", "s", "x"};
  side = 4 + pick(6);
  const std::uint32_t total = 5 + static_cast<std::uint32_t>(pick(30));
  // Members of an object in a random order.
  auto shuffled = [&](std::vector<std::pair<std::string, ordered_json>> members) {
    // ordered_json keeps the order of insertion, so the shuffle reaches the text; plain json would
    // sort the keys again.
    std::shuffle(members.begin(), members.end(), rng);
    ordered_json o = ordered_json::object();
    for (auto& [k, v] : members) o[k] = std::move(v);
    return o;
  };
  ordered_json layers = ordered_json::array(), tracks = ordered_json::array();
  const int layer_count = 1 + pick(3);
  for (int l = 0; l < layer_count; ++l) {
    const std::string lid = "L" + std::to_string(l);
    layers.push_back(shuffled({{"id", lid}, {"name", "层 " + lid}, {"visible", pick(5) != 0}}));
    ordered_json keys = ordered_json::array();
    std::uint32_t frame = static_cast<std::uint32_t>(pick(3));
    std::vector<ordered_json> unordered;
    // Frames run up to total + 2, so some keyframes can lie past the end of the document.
    while (frame < total + 3) {
      ordered_json objects = ordered_json::array();
      const int count = pick(6);
      for (int i = 0; i < count; ++i) {
        // Only six ids exist per layer, so an id comes back in later keyframes and can occur twice
        // within one.
        const std::string id = lid + "o" + std::to_string(pick(6));
        const bool asset = pick(6) == 0;
        std::vector<std::pair<std::string, ordered_json>> m = {
            {"id", id},
            {"x", std::floor(real(-1, side + 1))},
            {"y", pick(3) == 0 ? real(-1, side + 1) : std::floor(real(0, side))},
            {"ref", shuffled({{"kind", asset ? "asset" : "element"}, {"id", asset ? "A" : elements[pick(4)]}})}};
        if (pick(3) == 0) m.push_back({"rgb", ordered_json::array({pick(256), pick(256), pick(256)})});
        if (pick(4) == 0) m.push_back({"alpha", real(0, 1.2)});
        if (pick(4) == 0) m.push_back({"rotation", 90.0 * pick(4)});
        if (pick(5) == 0) m.push_back({"visible", false});
        if (pick(4) == 0) m.push_back({"easing", easings[pick(4)]});
        // Quotes, brackets and a backslash inside strings: a reader that counted brackets without
        // following strings and escapes would lose the end of the keyframe here.
        if (pick(5) == 0) m.push_back({"params", shuffled({{"a", "x\"]}\\"}, {"b", ordered_json::array({1, {{"c", "["}}})}})});
        if (pick(6) == 0) m.push_back({"path", ordered_json::array({shuffled({{"x", real(0, side)}, {"y", real(0, side)}})})});
        objects.push_back(shuffled(std::move(m)));
      }
      std::vector<std::pair<std::string, ordered_json>> km = {{"frame", frame}, {"objects", std::move(objects)}};
      if (pick(2) == 0) km.push_back({"easing", easings[pick(4)]});
      if (pick(6) == 0) km.push_back({"sound", shuffled({{"resourceId", "snd"}, {"gain", 0.5}})});
      if (pick(5) == 0) km.push_back({"note", "skipped {["});
      unordered.push_back(shuffled(std::move(km)));
      // About one step in four is zero, which puts two keyframes of a track on the same frame; the
      // others advance 1 to 6 frames.
      frame += static_cast<std::uint32_t>(pick(4) == 0 ? 0 : 1 + pick(6));
    }
    // Keyframes out of frame order now and then.
    if (pick(3) == 0) std::reverse(unordered.begin(), unordered.end());
    for (auto& k : unordered) keys.push_back(std::move(k));
    std::vector<std::pair<std::string, ordered_json>> tm = {{"layerId", lid}, {"keyframes", std::move(keys)}};
    // The end falls on either side of the document's own: with a total of 10 it lies between 5 and
    // 14.
    if (pick(3) == 0) tm.push_back({"endFrame", total / 2 + static_cast<std::uint32_t>(pick(static_cast<int>(total)))});
    if (pick(4) == 0) tm.push_back({"extra", ordered_json::array({"]"})});
    tracks.push_back(shuffled(std::move(tm)));
  }
  // The audio layer gets no track, so a layer without keyframes is covered too.
  if (pick(3) == 0) layers.push_back(shuffled({{"id", "S"}, {"name", "声音"}, {"kind", "audio"}}));
  std::vector<std::pair<std::string, ordered_json>> dm = {{"totalFrames", total}, {"layers", layers}, {"tracks", tracks}};
  if (pick(2) == 0) dm.push_back({"instanceMeta", shuffled({{"L0o1", shuffled({{"assetId", "A"}})}})});
  if (pick(3) == 0) dm.push_back({"version", 3});
  return shuffled(std::move(dm)).dump(pick(2) == 0 ? -1 : 1 + pick(3));
}

// Counts the keyframes whose objects are loaded at once.
class CountingLoader final : public compile::KeyframeLoader {
public:
  // Holds only a reference, so the wrapped loader must outlive this one.
  explicit CountingLoader(compile::KeyframeLoader& inner) : inner_(inner) {}
  void load(const compile::Keyframe& key) override {
    // The inner load runs first, so one that throws is not counted as held.
    inner_.load(key);
    // The count is raised before the comparison, so the peak includes the keyframe just loaded.
    // Loading the same keyframe twice counts twice.
    most_ = std::max(most_, ++held_);
  }
  void unload(const compile::Keyframe& key) override {
    inner_.unload(key);
    --held_;
  }
  int held_ = 0, most_ = 0;

private:
  compile::KeyframeLoader& inner_;
};

// Uses EXPECT throughout, so one run shows each field that differs, and what names the seed or
// level it came from.
void expect_same_bake(const BakedLevel& a, const BakedLevel& b, const std::string& what) {
  EXPECT_EQ(a.frames, b.frames) << what;
  EXPECT_EQ(a.object_index_frames, b.object_index_frames) << what;
  EXPECT_EQ(a.part_index_frames, b.part_index_frames) << what;
  EXPECT_EQ(a.objects, b.objects) << what;
  EXPECT_EQ(a.sounds, b.sounds) << what;
  EXPECT_EQ(a.warnings, b.warnings) << what;
}

TEST(FrameStream, RandomDocumentsReadInPiecesMatchTheWholeRead) {
  const BakeContext base = stream_context();
  for (unsigned seed = 1; seed <= 60; ++seed) {
    int side = 0;
    const std::string text = random_document(seed, side);
    const std::string what = "seed " + std::to_string(seed);
    const compile::FlashState whole = compile::read_flash_state(text);
    auto source = compile::text_in_memory(text);
    compile::StreamedModel streamed = compile::stream_frame_model(*source);

    // A fresh copy for each seed keeps the instance meta of one document out of the next.
    BakeContext ctx = base;
    read_instance_meta(ctx, whole.instance_meta);
    const BakedLevel want = bake_level(whole, ctx, "id", "n", side, side);
    // The counter sits between the bake and the real loader, so both see the same calls. The
    // reference bake above takes no loader, as its model already holds its objects.
    CountingLoader counting(*streamed.loader);
    const BakedLevel got = bake_level(streamed.model, &counting, ctx, "id", "n", side, side);
    expect_same_bake(got, want, what);
    // The counter is shared by the layers of the document, so two is the bound for all of them
    // together, not for each one.
    EXPECT_LE(counting.most_, 2) << what;
    // Zero at the end means that loads and unloads were paired, the last keyframes included.
    EXPECT_EQ(counting.held_, 0) << what;

    // Every keyframe loaded: the whole read's model.
    for (const auto& t : streamed.model.tracks)
      for (const auto& k : t.keyframes) streamed.loader->load(k);
    // The models can be compared only after the loads above, since a streamed keyframe has its
    // objects only while it is loaded.
    EXPECT_EQ(streamed.model, whole) << what;
  }
}

TEST(FrameStream, DocumentsLeftToTheWholeRead) {
  // These two fragments are valid by themselves, so a case built on them is refused for the one
  // thing it changes.
  const std::string one_key = R"({"frame":0,"objects":[{"id":"a","x":0,"y":0}]})";
  const std::string one_track = R"({"layerId":"L","keyframes":[)" + one_key + "]}";
  struct Case {
    const char* what;
    std::string text;
    bool whole_reads;  // the whole read takes it
  };
  const std::vector<Case> cases = {
      {"tracks twice", R"({"tracks":[],"tracks":[)" + one_track + "]}", false},
      {"keyframes twice", R"({"tracks":[{"keyframes":[],"keyframes":[)" + one_key + "]}]}", false},
      {"layers twice", R"({"layers":[],"layers":[],"tracks":[]})", false},
      {"layer id twice in a track", R"({"tracks":[{"layerId":"a","layerId":"b"}]})", false},
      {"a faulty keyframe", R"({"tracks":[{"keyframes":[{"frame":-1}]}]})", false},
      {"a keyframe cut short", R"({"tracks":[{"keyframes":[{"frame":0,"objects":[}]}]})", false},
      {"text after the document", R"({"tracks":[]} x)", false},
      {"tracks null", R"({"tracks":null})", false},
      {"a string no UTF-8", "{\"tracks\":[{\"layerId\":\"\xff\"}]}", false},
      {"keyframes nested too deep",
       R"({"tracks":[{"keyframes":[{"frame":0,"objects":[{"id":"a","params":)" + std::string(130, '[') +
           std::string(130, ']') + "}]}]}]}",
       false},
      {"an escaped key", R"({"tr\u0061cks":[)" + one_track + "]}", true},
      {"a track in list form", R"({"tracks":[["L",[)" + one_key + "]]]}", true},
      {"the document in list form", "[[],[" + one_track + "]]", true},
  };
  for (const auto& c : cases) {
    auto source = compile::text_in_memory(c.text);
    // The exact type matters: NotStreamed tells the caller to turn to the whole text, even for a
    // faulty document, where the whole read then reports the error.
    EXPECT_THROW(compile::stream_frame_model(*source), compile::NotStreamed) << c.what;
    bool read = true;
    // Only an Error counts as a refusal; an exception of another type would escape and fail the
    // test.
    try {
      compile::read_flash_state(c.text);
    } catch (const Error&) {
      read = false;
    }
    EXPECT_EQ(read, c.whole_reads) << c.what;
  }
}

class StoredFrames : public ::testing::Test {
protected:
  void SetUp() override { db = store::open(dir / "p.db"); }
  void level(const std::string& id, std::int32_t ord, const std::string& frames, int side) {
    store::Canvas c = store::new_canvas(id, id, "grid", static_cast<std::uint32_t>(side),
                                        static_cast<std::uint32_t>(side), "DIRECT");
    // The expected bakes are compared by position, so ord has to follow the order in which the
    // documents were added.
    c.ord = ord;
    store::upsert_canvas(*db, c);
    store::save_frames(*db, id, frames);
  }
  // Declared before db on purpose: members are destroyed in reverse order, so the fixture lets go
  // of the database before its directory.
  store::testing::TempDir dir;
  store::PoolPtr db;
};

// The project bake reads stored models in pieces, and those it cannot from
// the whole text: both give what baking the whole read gives.
TEST_F(StoredFrames, ProjectBakeMatchesTheWholeRead) {
  std::vector<std::pair<std::string, int>> docs;
  for (unsigned seed = 100; seed < 108; ++seed) {
    int side = 0;
    docs.emplace_back(random_document(seed, side), side);
  }
  // The escaped key keeps this document from being read in pieces, so the project bake has to take
  // the whole text for it.
  docs.emplace_back(R"({"totalFrames":3,"layers":[{"id":"L"}],"tr\u0061cks":[{"layerId":"L","keyframes":[)"
                    R"({"frame":0,"objects":[{"id":"a","x":1,"y":1,"ref":{"kind":"element","id":"e"}}]}]}]})",
                    3);
  std::vector<BakedLevel> want;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Starting at 10 keeps the ids at two digits, lv10 to lv18, so sorting them as text gives the
    // same order as ord.
    const std::string id = "lv" + std::to_string(10 + i);
    level(id, static_cast<std::int32_t>(i), docs[i].first, docs[i].second);
    const compile::FlashState whole = compile::read_flash_state(docs[i].first);
    // Holds nothing but the instance meta, because the test stores no elements or assets that the
    // project bake could pick up.
    BakeContext ctx;
    read_instance_meta(ctx, whole.instance_meta);
    want.push_back(bake_level(whole, ctx, id, id, docs[i].second, docs[i].second));
  }
  // The stored random documents are read in pieces from the database.
  for (std::size_t i = 0; i + 1 < docs.size(); ++i) {
    bool found = false;
    auto stored = compile::stored_frame_text(*db, "lv" + std::to_string(10 + i), found);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(found);
    EXPECT_EQ(stored->size(), docs[i].first.size());
    // The loop stops before the last document, for which this call would throw NotStreamed.
    compile::StreamedModel streamed = compile::stream_frame_model(*stored);
    for (const auto& t : streamed.model.tracks)
      for (const auto& k : t.keyframes) streamed.loader->load(k);
    EXPECT_EQ(streamed.model, compile::read_flash_state(docs[i].first)) << i;
  }
  // Starts as true so that the check below proves the call clears it for an unknown id.
  bool found = true;
  EXPECT_FALSE(compile::stored_frame_text(*db, "none", found));
  EXPECT_FALSE(found);

  const std::vector<BakedLevel> got = bake_project(*db, false);
  // Has to stop the test on a mismatch, since the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) expect_same_bake(got[i], want[i], "level " + std::to_string(i));
}

}  // namespace
}  // namespace tavik::bake_db
