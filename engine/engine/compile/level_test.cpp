// The rules below the compile driver: cell states from frame events,
// animation displacement, colours, set trails, frame counts, audio layers
// and the manual-layer warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {
namespace {

using nlohmann::json;

TEST(CompileLevel, EventsAtCell) {
  FrameEvents ev;
  ev.set = {{5, 1, 1, "TRAP"}};
  ev.toggle = {{8, 1, 1}, {9, 1, 1}, {8, 2, 2}};
  ev.clear = {{5, 2, 2}};
  struct Case {
    std::uint32_t x, y, frame;
    CellEventState state;
    std::string element;
  };
  const std::vector<Case> cases = {
      {1, 1, 4, CellEventState::None, ""},    {1, 1, 5, CellEventState::Set, "TRAP"},
      {1, 1, 8, CellEventState::Cleared, ""},  // a toggle hides the set cell
      {1, 1, 9, CellEventState::Set, "TRAP"},  // toggled back
      {2, 2, 5, CellEventState::Cleared, ""},  {2, 2, 8, CellEventState::None, ""},  // base cell again
      {0, 0, 9, CellEventState::None, ""},
  };
  for (const auto& c : cases) {
    const auto got = events_at_cell(ev, c.x, c.y, c.frame);
    EXPECT_EQ(got.state, c.state) << c.x << "," << c.y << "@" << c.frame;
    EXPECT_EQ(got.element, c.element) << c.x << "," << c.y << "@" << c.frame;
  }
}

TEST(CompileLevel, RelayOffset) {
  const Anim a{"", std::nullopt, 0, 10, 1, 0, 5};
  const Anim later{"", std::nullopt, 20, 30, 0, 2, 1};
  const std::vector<const Anim*> anims = {&later, &a};  // ordered by `from` inside
  const std::vector<std::pair<std::uint32_t, std::pair<std::int64_t, std::int64_t>>> cases = {
      {0, {0, 0}}, {4, {0, 0}}, {5, {1, 0}}, {10, {2, 0}}, {15, {2, 0}}, {20, {2, 0}}, {22, {2, 4}}, {40, {2, 20}}};
  for (const auto& [frame, want] : cases) EXPECT_EQ(relay_offset(anims, frame), want) << frame;
}

TEST(CompileLevel, KeyframeObjectsAreCountedOverTheLayers) {
  LevelSpec level;
  level.name = "长关";
  std::uint64_t total = 0;
  count_keyframe_objects(level, 100000, 40, total);  // 4,000,000
  count_keyframe_objects(level, 0, 1000000, total);
  count_keyframe_objects(level, kMaxKeyframeObjects - total, 1, total);
  EXPECT_EQ(total, kMaxKeyframeObjects);  // exactly at the limit is still a level
  try {
    count_keyframe_objects(level, 1, 1, total);
    ADD_FAILURE() << "one more object accepted";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("关卡「长关」的时间线太大"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("有 flow"), std::string::npos) << e.message();
  }
  // In an automatic level with a flow every frame is a keyframe: the message says so.
  level.flow_speed = 1.0;
  total = 0;
  try {
    count_keyframe_objects(level, 432000, 49, total);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("有 flow 时每一帧都是关键帧"), std::string::npos) << e.message();
  }
}

TEST(CompileLevel, Colours) {
  const std::vector<Rgb> palette = {{255, 0, 0}, {0, 0, 255}};
  EXPECT_EQ(ramp_color(palette, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(ramp_color(palette, 0.5), (Rgb{128, 0, 128}));
  EXPECT_EQ(ramp_color(palette, 1.5), (Rgb{128, 0, 128}));  // back from the last to the first
  EXPECT_EQ(ramp_color(palette, -0.5), (Rgb{128, 0, 128}));
  EXPECT_EQ(ramp_color(palette, 3), (Rgb{0, 0, 255}));
  // A position with no remainder stands at the first entry instead of indexing with NaN.
  for (double t : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(ramp_color(palette, t), (Rgb{255, 0, 0})) << t;
  EXPECT_EQ(ramp_color(palette, 1e300), ramp_color(palette, std::fmod(1e300, 2.0)));

  struct Case {
    const char* text;
    std::optional<Rgb> lenient, strict;
  };
  const std::vector<Case> cases = {
      {"STATIC:10,20,30", Rgb{10, 20, 30}, Rgb{10, 20, 30}},
      {"STATIC: +10 , 20,30", Rgb{10, 20, 30}, Rgb{10, 20, 30}},
      {"STATIC:10,x,20,30", Rgb{10, 20, 30}, std::nullopt},
      {"STATIC:10,20", std::nullopt, std::nullopt},
      {"STATIC:256,0,0", std::nullopt, std::nullopt},
      {"STATIC:1,2,3,4", std::nullopt, std::nullopt},
      {"STATIC:1,2,3,", Rgb{1, 2, 3}, std::nullopt},  // an empty fourth piece
      {"TRAP", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = element_params(c.text);
    EXPECT_EQ(p.rgb, c.lenient) << c.text;
    EXPECT_EQ(p.mode, c.lenient ? "EXPLICIT" : "INHERIT") << c.text;
    EXPECT_EQ(parse_static_rgb(c.text), c.strict) << c.text;
  }
  LevelSpec level;
  EXPECT_EQ(deco_colour_at(level, 1, 1), std::nullopt);
  level.palette = palette;
  EXPECT_EQ(deco_colour_at(level, UINT32_MAX, UINT32_MAX), (Rgb{255, 0, 0}));  // sum without overflow
}

TEST(CompileLevel, ElementIdsAndInstanceIds) {
  const ElementIds ids{"e", "t", "s", "d"};
  const ComponentElements components{{"A_mdx", "t"}};
  EXPECT_EQ(symbol_for_capability(ids, components, "asset:A_mdx"), "t");
  EXPECT_EQ(symbol_for_capability(ids, components, "asset:A_mdy"), "e");
  EXPECT_EQ(symbol_for_capability(ids, components, ""), "e");
  EXPECT_EQ(symbol_for_capability(ids, components, "STATIC:1,2,3"), "d");
  EXPECT_EQ(symbol_for_capability(ids, components, "SAFE"), "s");
  EXPECT_EQ(element_for_kind(ids, "whatever"), "s");
  EXPECT_EQ(instance_ids(3, "STATIC", 1, 2), (std::pair<std::string, std::string>{"i_c3_1_2_d", "o_c3_1_2_d"}));
  EXPECT_EQ(instance_ids(0, "other", 0, 0).first, "i_c0_0_0_g");
}

TEST(CompileLevel, SetTrails) {
  LevelSpec level;
  for (std::uint32_t i = 0; i < 5; ++i) level.events.set.push_back({i, i, 0, "ELIMINATE"});
  EXPECT_EQ(detect_set_trails(level), (std::vector<SetTrail>{{"ELIMINATE", 4, 5}}));
  for (std::uint32_t i = 1; i < 5; ++i) level.events.clear.push_back({i, i - 1, 0});
  EXPECT_TRUE(detect_set_trails(level).empty());
  LevelSpec single;
  single.cells = {{0, 0, "TRAP"}};
  single.events.set = {{1, 1, 1, "TRAP"}};
  EXPECT_TRUE(detect_set_trails(single).empty());
}

TEST(CompileLevel, TotalFrames) {
  LevelSpec level;
  EXPECT_EQ(total_frames(level), 60u);
  level.anims = {Anim{"ELIMINATE", std::nullopt, 0, 90, 1, 0, 1}};
  level.events.toggle = {{120, 0, 0}, {3, 0, 0}};
  EXPECT_EQ(total_frames(level), 121u);
  EXPECT_EQ(event_frames(level.events), (std::vector<std::uint32_t>{3, 120}));
  LevelSpec zero;
  zero.total_frames = 0;
  EXPECT_EQ(total_frames(zero), 1u);
}

TEST(CompileLevel, AudioLayersOfTheDocument) {
  const json doc = json::parse(R"({"layers": [{"id": "L_a", "kind": "audio"}, {"id": "L_b", "kind": "audio"},
      {"id": "x"}, {"kind": "audio"}], "tracks": [{"layerId": "x"}, {"layerId": "L_a", "keyframes": [{"sound": {}}]}]})");
  const auto pairs = stored_audio_layers(doc);
  ASSERT_EQ(pairs.size(), 1u);  // L_b has no track, the last layer no id
  EXPECT_EQ(pairs[0].first["id"], "L_a");
  EXPECT_EQ(pairs[0].second["layerId"], "L_a");
  EXPECT_TRUE(stored_audio_layers(json::parse(R"({"tracks": []})")).empty());

  std::vector<AudioClipSpec> clips = {{"a b", 40, 0, 1.0f, false, std::nullopt, "r1", ""},
                                      {"a_b", 0, 0, 1.0f, false, std::nullopt, "r2", ""},
                                      {"a b", 0, 0, 1.0f, false, std::nullopt, "r3", ""},
                                      {"a b", 20, 0, 1.0f, false, std::nullopt, "r4", ""}};
  const json out = json::parse(frame_model_json(json::array(), json::array(), clips, pairs, json::object(), 41));
  const std::string base = "L_audio_" + encode_name("a b");
  ASSERT_EQ(out["layers"].size(), 3u);
  EXPECT_EQ(out["layers"][0]["id"], base);
  EXPECT_EQ(out["layers"][1]["id"], base + "_2");
  EXPECT_EQ(out["layers"][2]["id"], "L_a");  // the kept layer comes last
  std::vector<std::uint32_t> frames;
  for (const auto& k : out["tracks"][0]["keyframes"]) frames.push_back(k["frame"]);
  EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 20, 40}));
  EXPECT_EQ(out["tracks"][0]["endFrame"], 40);
}

// The audio layers of a stored document taken in pieces are the ones the
// whole document gives: only its layers and the tracks of its audio layers
// are read as values. A document the piecewise reading does not take is
// left to the whole read.
TEST(CompileLevel, AudioLayersOfAStoredDocumentInPieces) {
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  store::upsert_canvas(*db, store::new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  const std::string moving =
      R"({"endFrame":9,"keyframes":[{"easing":"hold","frame":0,"objects":[{"id":"a","x":1,"y":2}]},)"
      R"({"easing":"hold","frame":5,"objects":[{"id":"a","x":2,"y":2}]}],"layerId":"L_play"})";
  const std::string sound = R"({"endFrame":9,"keyframes":[{"easing":"hold","frame":0,"objects":[],)"
                            R"("sound":{"gain":0.5,"offsetMs":0,"resourceId":"r1"}}],"layerId":"L_s","extra":"音"})";
  const std::string layers = R"([{"id":"L_play","locked":false,"name":"玩","visible":true},)"
                             R"({"id":"L_s","kind":"audio","locked":false,"name":"音","visible":false},)"
                             R"({"id":"L_t","kind":"audio","name":"无轨"}])";
  struct Doc {
    const char* what;
    std::string text;
    bool in_pieces;  // the piecewise reading takes it
  };
  const std::vector<Doc> docs = {
      {"as the compiler writes it", R"({"instanceMeta":{},"layers":)" + layers + R"(,"totalFrames":10,"tracks":[)" + moving +
                                        "," + sound + R"(],"v":2})",
       true},
      {"a second track of the layer, the first wins, white space",
       "{ \"layers\" : " + layers + ",\n \"tracks\": [" + sound + ", " + moving + ",\n" +
           R"({"layerId":"L_s","keyframes":[]}] })",
       true},
      {"tracks before the layers", R"({"tracks":[)" + moving + "," + sound + R"(],"layers":)" + layers + "}", true},
      {"no audio layer", R"({"layers":[{"id":"L_play"}],"tracks":[)" + moving + "]}", true},
      {"an audio layer without an id", R"({"layers":[{"kind":"audio"}],"tracks":[)" + sound + "]}", false},
      {"the layers twice", R"({"layers":[],"tracks":[)" + sound + R"(],"layers":)" + layers + "}", false},
      {"no JSON", R"({"layers":)" + layers + R"(,"tracks":[)" + sound, false},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.what);
    store::save_frames(*db, "L", d.text);
    const json whole = tavik::json::parse_generic(d.text);
    const auto want = whole.is_discarded() ? std::vector<AudioPair>{} : stored_audio_layers(whole);
    bool found = false;
    const auto got = stored_audio_in_pieces(*db, "L", found);
    EXPECT_TRUE(found);
    EXPECT_EQ(got.has_value(), d.in_pieces);
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
  ASSERT_EQ(stored_audio_layers(tavik::json::parse_generic(docs[1].text)).size(), 1u);
  EXPECT_EQ(stored_audio_layers(tavik::json::parse_generic(docs[1].text))[0].second["keyframes"].size(), 1u);
  bool found = true;
  const auto none = stored_audio_in_pieces(*db, "none", found);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(found);
}

// Generated documents, seeded: the sound layers and the manual-layer
// warning a compile takes from a stored document in pieces (its keyframes
// checked, never built) are those of the document read whole; a document
// with a keyframe the typed reader refuses but JSON allows is still taken in
// pieces, and one with a keyframe that is no JSON (at any depth, the
// nesting limit included) is never taken.
TEST(CompileLevel, LayersInPiecesEqualTheWholeRead) {
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  store::upsert_canvas(*db, store::new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
  LevelSpec level;
  level.name = "关";
  // A keyframe in its place: `{` at depth 5 of the document.
  const auto nested = [](int depth) {
    return R"({"frame":1,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Keyframes JSON allows (the typed reader refuses all but the last).
  const std::vector<std::string> untyped = {R"({"frame":"x"})", R"({"frame":1,"objects":{"a":1}})", "7", "null",
                                            R"({"frame":1,"objects":[{"x":1}]})", R"({"frame":1,"frame":2})",
                                            nested(122)};
  // Keyframes that are no JSON, or not at their depth.
  const std::vector<std::string> broken = {R"({"frame":1,})",     R"({"frame":01})",
                                           R"({"frame":1e999})",  "{\"frame\":1,\"s\":\"\x01\"}",
                                           "{\"s\":\"\xff\"}",    R"({"frame":1 "objects":[]})",
                                           R"({"frame":[1}})",    R"({"s":"\uDC00"})",
                                           R"(tru)",              nested(123)};
  std::size_t taken = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto gap = [&] { return std::string(pick(3), " \n\t"[pick(3)]); };
    std::vector<std::string> ids;
    json layers = json::array();
    for (std::size_t i = 0, n = pick(5); i < n; ++i) {
      ids.push_back(pick(4) ? "L_" + std::to_string(pick(3)) : std::string("L_trap"));
      json layer = {{"id", ids.back()}, {"name", "层" + std::to_string(i)}, {"visible", pick(2) == 0}};
      if (pick(2)) layer["kind"] = pick(4) ? "audio" : "graphic";
      layers.push_back(std::move(layer));
    }
    ids.push_back("L_auto");
    std::vector<std::string> keyframes;  // every keyframe's text, in order
    std::vector<std::string> tracks;
    for (std::size_t t = 0, n = pick(5); t < n; ++t) {
      std::string keys;
      for (std::size_t k = 0, m = pick(4); k < m; ++k) {
        json key = {{"frame", pick(30)}, {"easing", "hold"}, {"objects", json::array()}};
        for (std::size_t o = 0, c = pick(3); o < c; ++o)
          key["objects"].push_back({{"id", "o" + std::to_string(o)},
                                    {"x", pick(7)},
                                    {"y", static_cast<double>(pick(70)) / 10},
                                    {"params", {{"speed", pick(9)}, {"path", {{1, 2}, {3, {4, "五"}}}}}},
                                    {"rgb", {pick(256), 0, 255}}});
        if (pick(3) == 0) key["sound"] = {{"resourceId", "r" + std::to_string(pick(3))}, {"gain", 0.5}};
        keys += std::string(keys.empty() ? "" : ",") + gap();
        keyframes.push_back(key.dump(pick(2) ? -1 : 1));
        keys += "\x01" + std::to_string(keyframes.size() - 1) + "\x01";
      }
      std::string track = "{" + gap() + R"("layerId":)" + gap() + "\"" + ids[pick(ids.size())] + "\"," + gap() +
                          R"("keyframes":[)" + keys + gap() + "]";
      if (pick(2)) track += R"(,"endFrame":)" + std::to_string(pick(40));
      tracks.push_back(track + "}");
    }
    // One keyframe in four is swapped for one JSON allows and the typed
    // reader refuses, one in eight for one that is no JSON.
    enum { Fine, Untyped, Broken } fault = Fine;
    if (!keyframes.empty() && pick(4) == 0) {
      keyframes[pick(keyframes.size())] = untyped[pick(untyped.size())];
      fault = Untyped;
    } else if (!keyframes.empty() && pick(2) == 0) {
      keyframes[pick(keyframes.size())] = broken[pick(broken.size())];
      fault = Broken;
    }
    std::vector<std::string> members = {R"("layers":)" + gap() + layers.dump(pick(2) ? -1 : 2),
                                        R"("tracks":[)" + [&] {
                                          std::string joined;
                                          for (const auto& t : tracks) joined += (joined.empty() ? "" : ",") + gap() + t;
                                          return joined;
                                        }() + "]",
                                        R"("totalFrames":30)", R"("instanceMeta":{"o0":{"assetId":"a"}})",
                                        R"("v":2)"};
    std::shuffle(members.begin(), members.end(), rng);
    std::string text = "{" + gap();
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," + gap() : "") + members[i];
    text += gap() + "}";
    // The keyframes go in last: their texts hold no marks of their own.
    for (std::size_t k = 0; k < keyframes.size(); ++k) {
      const std::string mark = "\x01" + std::to_string(k) + "\x01";
      text.replace(text.find(mark), mark.size(), keyframes[k]);
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    store::save_frames(*db, "L", text);

    const json whole = tavik::json::parse_generic(text);
    ASSERT_EQ(whole.is_discarded(), fault == Broken);
    bool found = false;
    const auto sound = stored_audio_in_pieces(*db, "L", found);
    EXPECT_TRUE(found);
    const auto layer_list = stored_layers_in_pieces(*db, "L", found);
    if (fault == Broken) {
      EXPECT_FALSE(sound.has_value());
      EXPECT_FALSE(layer_list.has_value());
      continue;
    }
    // Every document that is JSON and holds layers and tracks as the typed
    // reader reads them is taken in pieces.
    ASSERT_TRUE(sound.has_value());
    ASSERT_TRUE(layer_list.has_value());
    ++taken;
    EXPECT_EQ(*sound, stored_audio_layers(whole));
    EXPECT_EQ(stored_manual_layer_warning(level, *db, "L"), manual_layer_warning(level, text));
    std::vector<std::string> whole_ids;
    for (const auto& l : whole["layers"]) whole_ids.push_back(l["id"].get<std::string>());
    std::vector<std::string> piece_ids;
    for (const auto& l : *layer_list) piece_ids.push_back(l.id);
    EXPECT_EQ(piece_ids, whole_ids);
  }
  EXPECT_GT(taken, 200u);
}

TEST(CompileLevel, ManualLayerWarning) {
  LevelSpec level;
  level.name = "关";
  EXPECT_EQ(manual_layer_warning(level, std::nullopt), std::nullopt);
  EXPECT_EQ(manual_layer_warning(level, "not json"), std::nullopt);
  const std::string automatic =
      R"({"layers": [{"id": "L_deco"}, {"id": "L_safe"}, {"id": "L_eliminate"}, {"id": "L_trap"},)"
      R"( {"id": "L_symbol"}, {"id": "au", "kind": "audio"}]})";
  EXPECT_EQ(manual_layer_warning(level, automatic), std::nullopt);
  EXPECT_EQ(manual_layer_warning(level, R"({"layers": [{"id": "L_deco"}, {"id": "bg"}, {}]})"),
            "关卡「关」库里有 2 个手工图层，但正本还没写 `layers`：本次会按能力重新分层（那些层会丢）。先在编辑器里保存一次"
            "（保存会把图层写进正本），或在正本里补 `layers` + `layer` 字段。");
}

TEST(CompileLevel, Texts) {
  EXPECT_EQ(duration_text(std::nullopt), "时长未知");
  EXPECT_EQ(duration_text(999), "999ms");
  EXPECT_EQ(duration_text(2500), "2.5s");
  EXPECT_EQ(flow_text(2), "2");
  EXPECT_EQ(flow_text(0.5), "0.5");
  EXPECT_EQ(element_kind("STATIC:1,2,3"), "STATIC");
  EXPECT_EQ(element_kind("TRAP"), "TRAP");
}

// A level with declared layers counts each object once, by its id, else by
// "layer|x|y", with the element it first comes with: an id spelled like such
// a key is that object.
TEST(CompileLevel, ObjectsAreCountedOncePerKey) {
  LevelSpec level;
  level.name = "甲";
  level.layers = {{"L", "一", true, false}, {"a|b", "二", true, false}};
  level.objects = {
      {"L", "TRAP", std::nullopt, std::nullopt, 1, 2},
      {"L", "SAFE", "L|1|2", std::nullopt, 0, 0},        // the object above
      {"L", "SAFE", "L|01|2", std::nullopt, 0, 0},       // another spelling: another object
      {"a|b", "ELIMINATE", std::nullopt, std::nullopt, 0, 0},
      {"L", "TRAP", "a|b|0|0", std::nullopt, 2, 2},      // the object above, from another layer
      {"L", "SAFE", std::nullopt, std::nullopt, 1, 2},   // the first object again
      {"L", "asset:x", "q", std::nullopt, 2, 0},
  };
  auto cell = [](std::string id, std::string element) {
    FrameCellSpec c;
    c.layer = "L";
    c.id = std::move(id);
    c.element = std::move(element);
    return c;
  };
  level.frame_cells = {cell("L|1|2", "SAFE"), cell("L|2|2", "ELIMINATE"), cell("z", ""), cell("fresh", "TRAP")};
  CompileReport report;
  check_level(level, 3, 3, true, report);
  ASSERT_EQ(report.levels.size(), 1u);
  const LevelSummary& s = report.levels[0];
  EXPECT_EQ(s.object_count, 6u);  // L|1|2, L|01|2, a|b|0|0, q, L|2|2, fresh
  EXPECT_EQ(s.eliminate_count, 2u);
  EXPECT_EQ(s.trap_count, 2u);
  EXPECT_EQ(s.safe_count, 1u);
}

TEST(CompileLevel, InstanceOwners) {
  InstanceOwners owners;
  owners.add("a", "L1");
  owners.add("a", "L2");  // has an owner already
  owners.set("b", "L1");
  owners.set("c", "L1");
  owners.set("c", "L2");  // given to another level
  owners.set("d", "L3");
  owners.drop_level("L1");
  EXPECT_EQ(owners.owner("a"), nullptr);
  EXPECT_EQ(owners.owner("b"), nullptr);
  ASSERT_NE(owners.owner("c"), nullptr);
  EXPECT_EQ(*owners.owner("c"), "L2");
  EXPECT_EQ(*owners.owner("d"), "L3");
  owners.set("a", "L1");  // a level written again owns its rows again
  EXPECT_EQ(*owners.owner("a"), "L1");
  owners.drop_level("L2");
  EXPECT_EQ(owners.owner("c"), nullptr);
  EXPECT_EQ(*owners.owner("a"), "L1");
}

TEST(CompileLevel, InstanceOwnersAgreeWithAPlainMap) {
  // Thousands of rows over three levels (the table grows many times; ids
  // share long beginnings and are prefixes of one another), given, added,
  // claimed and dropped in a fixed random order.
  InstanceOwners owners;
  std::map<std::string, std::string> model;  // row id → owning level
  std::uint64_t state = 7;
  auto below = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  auto row = [](std::uint64_t k) { return k == 0 ? std::string() : "i_md_L_" + std::to_string(k % 7) + "_" + std::to_string(k); };
  const std::vector<std::string> levels = {"lv_c0", "lv_c1", "lv_c10"};
  for (int step = 0; step < 40000; ++step) {
    const std::string id = row(below(12000));
    const std::string& level = levels[below(levels.size())];
    const std::uint64_t op = below(1000);
    if (op < 450) {
      owners.set(id, level);
      model[id] = level;
    } else if (op < 800) {
      owners.add(id, level);
      model.try_emplace(id, level);
    } else if (op < 997) {
      const std::string expected = model.try_emplace(id, level).first->second;
      ASSERT_EQ(owners.claim(id, level), expected) << id;
    } else {
      owners.drop_level(level);
      std::erase_if(model, [&](const auto& entry) { return entry.second == level; });
    }
  }
  for (std::uint64_t k = 0; k < 12001; ++k) {
    const std::string id = row(k);
    const std::string* got = owners.owner(id);
    auto it = model.find(id);
    if (it == model.end()) {
      EXPECT_EQ(got, nullptr) << id;
    } else {
      ASSERT_NE(got, nullptr) << id;
      EXPECT_EQ(*got, it->second) << id;
    }
  }
}

}  // namespace
}  // namespace tavik::compile
