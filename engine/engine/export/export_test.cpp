/*
 * Checks the level exporter from single helpers up to whole runs over a levels folder. Each
 * fixture opens a fresh database in a temporary folder, fills it through the store's upserts, and
 * compares the JSON, file names, file texts and warnings with literal values. The section tests
 * call the per-level export and touch no master file, while the folder tests write masters and
 * often a compile record first, since that record decides which files count as read. The expected
 * warning texts are compared whole in several places, so a change of wording or order in the
 * exporter must be made here too.
 */
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/export/test_util.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace tavik::export_ {
namespace {

using nlohmann::json;
using store::testing::TempDir;
namespace stdfs = std::filesystem;

// Goes through char8_t so that the bytes are taken as UTF-8 whatever the platform's narrow
// encoding is; the Chinese folder and file names depend on it.
stdfs::path u8(std::string_view s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

// A project on disk that lives as long as one test. The order of the first two members matters:
// the pool opens its file inside `dir`, so `dir` must be built before it, and on the way out the
// pool closes before the folder object goes.
struct Project {
  TempDir dir;
  store::PoolPtr pool = store::open(dir / "project.db");
  stdfs::path levels() const { return dir.path() / u8("关卡"); }

  // The id doubles as the name, which is why warnings in the tests quote ids such as "trap". The
  // kind comes from `cap` when it is given, else from `fi`: 0 gives ELIMINATE, 1 gives TRAP, and 3
  // gives no kind at all. An element with both, index 1 and "STATIC", counts as STATIC.
  void element(const std::string& id, std::optional<std::uint32_t> fi, std::optional<std::string> cap = {},
               std::optional<std::string> rgb = {}) {
    store::Element e;
    e.id = id;
    e.name = id;
    e.points = "[]";
    e.functional_index = fi;
    e.capability_type = cap;
    e.rgb = rgb;
    store::upsert_element(*pool, e);
  }
  // Stores the level and also returns a copy. Tests that change the copy afterwards hand it
  // straight to run_level; the row in the database keeps the first values unless it is upserted
  // again. `ord` counts from 0, whereas the ordinals in headings and file names count from 1.
  store::Canvas level(const std::string& id, const std::string& name, int ord, std::uint32_t w = 7,
                      std::uint32_t h = 7) {
    store::Canvas c;
    c.id = id;
    c.name = name;
    c.ord = ord;
    c.width = w;
    c.height = h;
    store::upsert_canvas(*pool, c);
    return c;
  }
  // Replaces a file of the same name, and writes in binary so that a later comparison of the bytes
  // sees exactly `text`. The stream is a temporary, so the file is closed before the function
  // returns.
  void write(const std::string& name, const std::string& text) const {
    stdfs::create_directories(levels());
    std::ofstream(levels() / u8(name), std::ios::binary) << text;
  }
  // A compile record saying that the last compile read these levels
  // (name, id) from the masters.
  void compiled(const std::vector<std::pair<std::string, std::string>>& levels_read) const {
    // Names key the ids, so a name given twice would keep its last id. A master without an "id"
    // member can be tied to a level through this map alone: the heading gives the name and the
    // record gives the id.
    compile::CompiledIndex record;
    for (const auto& [name, id] : levels_read) {
      record.levels.emplace_back(name, 0);
      record.ids[name] = id;
    }
    compile::save_compiled_index(record, dir.path());
  }
  std::string read(const std::string& name) const { return fsx::read_file(levels() / u8(name)); }
  bool has(const std::string& name) const { return stdfs::exists(levels() / u8(name)); }
};

// Runs the export of one level without the folder: nothing is written, and the last argument, the
// text of the file that already holds the level, is absent. The kinds are read from the database
// on each call, so elements must be added before it.
LevelExport run_level(Project& p, const store::Canvas& c, std::vector<std::string>& warnings, std::uint32_t ordinal,
                      const NamesMap& names = {}) {
  auto kinds = element_kinds(store::list_elements(*p.pool));
  return export_level(*p.pool, c, kinds, names, {}, {}, warnings, ordinal, std::nullopt);
}

// An id of the form "lv_c" plus the ordinal less one is left out, because the position already
// implies it. "lv_c0" is omitted at ordinal 1 but written at ordinal 2, where the implied id would
// be "lv_c1". Losing that member would give the level another identity at the next compile.
TEST(ExportLevel, SectionAtOrdinalOneAndTwo) {
  Project p;
  auto c = p.level("lv_c0", "开场", 0);
  std::vector<std::string> w;
  EXPECT_EQ(*run_level(p, c, w, 1).section,
            "## 第 1 关 · 开场\n\n```json\n{\n  \"audio\": [],\n  \"grid\": [7,7]\n}\n```\n");
  EXPECT_EQ(*run_level(p, c, w, 2).section,
            "## 第 2 关 · 开场\n\n```json\n{\n  \"audio\": [],\n  \"grid\": [7,7],\n  \"id\": \"lv_c0\"\n}\n```\n");
  EXPECT_TRUE(w.empty());
}

// The level's links become exits written by level name: the next level is "end", a win that leads
// back to the level itself is "@loop". The stored "screenEvent" turns into "screen", and its null
// "text" is dropped while "key" stays.
TEST(ExportLevel, HeadMembersAndExitExtras) {
  Project p;
  auto other = p.level("lv_x", "终点", 1);
  auto c = p.level("lv_c0", "开场", 0);
  c.game_params = R"({"mode":"score","lives":3})";
  c.on_win_level_id = "lv_c0";
  c.next_level_id = "lv_x";
  c.on_lose_level_id = "gone";
  c.on_lose_ext = R"({"clip":"big","reset":{"lights":true,"lives":true,"score":false},"screenEvent":{"key":"k","text":null},"sfx":"boom"})";
  std::vector<std::string> w;
  auto out = run_level(p, c, w, 1, {{"lv_c0", "开场"}, {"lv_x", "终点"}});
  auto block = first_json_block(*out.section);
  auto v = json::parse(*block);
  EXPECT_EQ(v["rule"], json::parse(R"({"mode":"score","lives":3})"));
  // The lose exit's level is gone: its target is not written (the text
  // compiles), its extras are, and it is named.
  EXPECT_EQ(v["exit"], json::parse(R"({"end":{"to":"终点"},"win":{"to":"@loop"},
      "lose":{"clip":"big","sfx":"boom","reset":{"lights":true,"lives":true,"score":false},
      "screen":{"key":"k"}}})"));
  EXPECT_EQ(std::count_if(w.begin(), w.end(),
                          [](const std::string& t) { return t.find("lose 出口指向的关卡「gone」已经不在了") != std::string::npos; }),
            1);
  // Clears the warning about the missing lose target before the same vector is passed on to the
  // calls below.
  w.clear();

  // A transition takes just "slot" from the game parameters. The "mode" beside it would make a
  // "rule" in an ordinary level, and here it must not.
  store::Canvas t = other;
  t.level_type = "TRANSITION";
  t.game_params = R"({"slot":"big","mode":"x"})";
  v = json::parse(*first_json_block(*run_level(p, t, w, 2).section));
  EXPECT_EQ(v["type"], "transition");
  EXPECT_EQ(v["slot"], "big");
  EXPECT_FALSE(v.contains("rule"));
  // Empty parameters and parameters that are not JSON end alike: the level is still exported,
  // without a "rule" member, and nothing is thrown.
  c.game_params = "{}";
  c.on_lose_ext.reset();
  EXPECT_FALSE(json::parse(*first_json_block(*run_level(p, c, w, 1).section)).contains("rule"));
  c.game_params = "not json";
  EXPECT_FALSE(json::parse(*first_json_block(*run_level(p, c, w, 1).section)).contains("rule"));
}

// Places thirteen instances in one row, one for each way a decoration's colour can be found or
// fail to be found, and checks the objects, the layers and the warnings together. The column
// number ties a row of the table to its cell in all three results.
TEST(ExportLevel, InstanceColourTexts) {
  Project p;
  p.element("deco", std::nullopt, "STATIC");
  p.element("trap", 1);
  p.element("unknown", 3);  // no kind: exported as ELIMINATE
  // Decoration elements of the designer's: one with a colour of its own (in
  // the functional colour mode), one with a functional index only.
  p.element("mine", std::nullopt, "STATIC", "[255,128,0]");
  p.element("lit", 1, "STATIC");
  // One in the colour modes the player reads: the colour of its index, not
  // the colour it holds too.
  store::Element fun;
  fun.id = fun.name = "fun";
  fun.points = "[]";
  fun.color_mode = "FUNCTIONAL";
  fun.functional_index = 2;
  fun.rgb = "[1,1,1]";
  fun.capability_type = "STATIC";
  store::upsert_element(*p.pool, fun);
  auto c = p.level("lv_c0", "L", 0);
  // Members left out of a row take their defaults: an empty mode and no index. Most rows therefore
  // test the colour texts alone.
  struct Row {
    std::string element;
    std::optional<std::string> rgb;
    std::string mode;  // as stored; "" a mode the player does not know
    std::optional<std::uint32_t> index;
  };
  // Counts the rows and is also the x position, so the row {"mine", "[7,7,7]"}, the ninth, stands
  // at (8,0). Columns 7 to 12 lie outside the 7-wide grid and are exported all the same.
  int n = 0;
  for (const auto& [el, rgb, mode, index] : std::vector<Row>{
           {"deco", "[1, 2, 3, word]"}, {"deco", "4,5"}, {"deco", "[1,256,3]"}, {"deco", std::nullopt},
           {"trap", std::nullopt}, {"unknown", std::nullopt}, {"mine", std::nullopt}, {"lit", std::nullopt},
           {"mine", "[7,7,7]"},
           {"mine", "[9,9,9]", "INHERIT"},             // an old colour: the element's shows
           {"deco", "[9,9,9]", "FUNCTIONAL", 2},       // the index's colour shows
           {"fun", std::nullopt, "INHERIT"},           // the element's index's colour
           {"deco", "[300,0,0]", "EXPLICIT"}}) {       // named with its cell, and kept
    store::Instance i;
    // The zero padding makes the ids sort as text in row order: "i09" comes before "i10", where a
    // plain "i9" would come after it.
    i.id = (n < 10 ? "i0" : "i") + std::to_string(n);
    i.object_id = i.id;
    i.canvas_id = c.id;
    i.element_id = el;
    // The increment has to come after the id above has been built from `n`; otherwise the id and
    // the column would be one apart.
    i.pos_x = static_cast<std::uint32_t>(n++);
    i.rgb = rgb;
    i.color_mode = mode;
    i.functional_index = index;
    store::upsert_instance(*p.pool, i);
  }
  std::vector<std::string> w;
  // Placements of one kind and colour share an entry, and the STATIC entries stand in the text
  // order of their colours, so [7,7,7] comes after [255,128,0]. "[1, 2, 3, word]" reads as
  // [1,2,3], because its first three numbers are enough. "4,5" is too short and 256 is beyond a
  // byte, so both fall back to [140,140,160].
  auto v = json::parse(*first_json_block(*run_level(p, c, w, 1).section));
  // Each placement goes on the layer the compiler gives its kind; a
  // decoration with the colour it shows (by its colour mode: its own, else
  // its element's); a colour that does not read is named with its cell,
  // which is written in the built-in decoration colour.
  EXPECT_EQ(v["objects"], json::parse(R"([{"element":"ELIMINATE","at":[[5,0]],"layer":"L_eliminate"},
      {"element":"TRAP","at":[[4,0]],"layer":"L_trap"},
      {"element":"STATIC","rgb":[0,255,0],"at":[[10,0],[11,0]],"layer":"L_deco"},
      {"element":"STATIC","rgb":[1,2,3],"at":[[0,0]],"layer":"L_deco"},
      {"element":"STATIC","rgb":[140,140,160],"at":[[1,0],[2,0],[3,0],[12,0]],"layer":"L_deco"},
      {"element":"STATIC","rgb":[255,0,0],"at":[[7,0]],"layer":"L_deco"},
      {"element":"STATIC","rgb":[255,128,0],"at":[[6,0],[9,0]],"layer":"L_deco"},
      {"element":"STATIC","rgb":[7,7,7],"at":[[8,0]],"layer":"L_deco"}])"));
  // Layers are listed by id, which is not the order of the objects above, and a kind without
  // placements gets no layer.
  EXPECT_EQ(v["layers"], json::parse(R"([{"id":"L_deco","name":"装饰","visible":true,"locked":false},
      {"id":"L_eliminate","name":"消灭","visible":true,"locked":false},
      {"id":"L_trap","name":"陷阱","visible":true,"locked":false}])"));
  // The project has no element of each ability: a compile adds the built-in
  // ones and places those.
  // The first decoration element by name ("deco") is the one a compile places.
  EXPECT_EQ(w, (std::vector<std::string>{
                   "关卡「L」(1,0) 的装饰对象的颜色「4,5」读不出：正本里写成 [140,140,160]，重新编译后是这个颜色",
                   "关卡「L」(2,0) 的装饰对象的颜色「[1,256,3]」读不出：正本里写成 [140,140,160]，重新编译后是这个颜色",
                   "关卡「L」(3,0) 的装饰对象没有颜色（对象和元件「deco」都没有）：正本里写成 [140,140,160]，"
                   "重新编译后是这个颜色",
                   "关卡「L」(4,0) 的元件「trap」：正本里只写得出它的类别 TRAP，重新编译后是元件「el_builtin_trap」（原元件只在库里）",
                   "关卡「L」(5,0) 的元件「unknown」没有功能类别：正本里只能写成 ELIMINATE，重新编译后是内置的 "
                   "ELIMINATE 元件（原元件只在库里）",
                   "关卡「L」(6,0) 的元件「mine」：正本里只写得出它的类别 STATIC，重新编译后是元件「deco」（原元件只在库里）",
                   "关卡「L」(7,0) 的元件「lit」：正本里只写得出它的类别 STATIC，重新编译后是元件「deco」（原元件只在库里）",
                   "关卡「L」(8,0) 的元件「mine」：正本里只写得出它的类别 STATIC，重新编译后是元件「deco」（原元件只在库里）",
                   "关卡「L」(9,0) 的元件「mine」：正本里只写得出它的类别 STATIC，重新编译后是元件「deco」（原元件只在库里）",
                   "关卡「L」(10,0) 的对象的功能序号 2 写不进正本（只在库里）",
                   "关卡「L」(11,0) 的元件「fun」：正本里只写得出它的类别 STATIC，重新编译后是元件「deco」（原元件只在库里）",
                   "关卡「L」(12,0) 的装饰对象的颜色「[300,0,0]」读不出：正本里写成 [140,140,160]，重新编译后是这个颜色"}));
}

// The empty "layers" matters: such a model goes through the older path of scenes, moves and
// events, whereas a model with a graphic layer of its own is exported by export_layers.
json model_with_tracks(const json& tracks, std::uint32_t total = 120) {
  return json{{"totalFrames", total}, {"layers", json::array()}, {"tracks", tracks}};
}

// Each tuple is an instance id, an element id, x and y. Using the same instance id in several
// keyframes makes them positions of one object.
json keyframe(std::uint32_t frame, const std::vector<std::tuple<std::string, std::string, int, int>>& objs) {
  json list = json::array();
  for (const auto& [id, el, x, y] : objs)
    list.push_back(json{{"id", id}, {"ref", {{"kind", "element"}, {"id", el}}}, {"x", x}, {"y", y}});
  return json{{"frame", frame}, {"objects", list}};
}

// Both cells move one row down between frames 0 and 10. That is a group move, yet two keyframes
// are too few for the detector to write an animation, so the level is skipped. The old file must
// outlast the skip even though its number is wrong, since it is the one master text of that level.
TEST(ExportLevel, GroupMoveSkipsTheLevelAndKeepsItsFile) {
  Project p;
  p.element("trap", 1);
  auto c = p.level("lv_keep", "移动", 0);
  json tracks = json::array({json{{"keyframes", json::array({keyframe(0, {{"a", "trap", 1, 1}, {"b", "trap", 3, 1}}),
                                                               keyframe(10, {{"a", "trap", 1, 2}, {"b", "trap", 3, 2}})})}}});
  // Stores the model in the database, because export_masters reads the frames from there and not
  // from the test's variables.
  store::save_frames(*p.pool, c.id, model_with_tracks(tracks).dump());
  p.write("07-旧名.md", "## 第 7 关 · 移动\n\n```json\n{\"id\": \"lv_keep\", \"grid\": [7,7]}\n```\n");
  auto report = export_masters(*p.pool, p.dir.path());
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0],
            "关卡「移动」含识别不出的整组移动（≥2 格同步位移）→ **已跳过导出**，库里的画面保持原样。"
            "请改用整组平移（animations），或把移动拆到独立图层再做。");
  EXPECT_TRUE(report.files.empty());
  EXPECT_TRUE(report.removed.empty());
  EXPECT_TRUE(p.has("07-旧名.md"));
}

// A detected move is not enough for an export: the moves are replayed and compared with the
// keyframes' scenes, and a level whose replay differs is left out with a warning instead of being
// written wrongly.
TEST(ExportLevel, MovesThatWouldRecompileElsewhereAreSkipped) {
  Project p;
  p.element("el", 0);
  p.element("trap", 1);
  auto c = p.level("lv_c0", "跳", 0);
  // The two ELIMINATE cells move as a group; the single TRAP cell moves too,
  // which no animation entry can carry (a kind needs two cells for one).
  json kfs = json::array();
  // Over frames 0, 10, 20 and 30 the ELIMINATE cells go right along rows 0 and 3, while the TRAP
  // cell goes down column 0.
  for (int i = 0; i < 4; ++i)
    kfs.push_back(keyframe(10 * i, {{"a", "el", i, 0}, {"b", "el", i, 3}, {"t", "trap", 0, i}}));
  auto model = model_with_tracks(json::array({json{{"keyframes", kfs}}}));
  auto kinds = element_kinds(store::list_elements(*p.pool));
  auto moves = detect_moves(model, kinds, {0, 10, 20, 30}, 16, 16);
  ASSERT_TRUE(moves);  // the detector alone reports the group's move
  EXPECT_EQ(json(*moves), json::parse(R"([{"element":"ELIMINATE","from":0,"move":[1,0],"step":10,"to":30}])"));
  // The replay leaves the TRAP cell at (0,0), but the keyframe at 10 has it at (0,1), so the
  // comparison fails.
  EXPECT_FALSE(moves_reproduce(scenes_at_keyframes(model, kinds), *moves, 16, 16));
  store::save_frames(*p.pool, c.id, model.dump());
  // Matches the 16 by 16 grid given to the detector above. Changing the copy is enough, since
  // run_level takes the grid from it.
  c.width = c.height = 16;
  std::vector<std::string> w;
  EXPECT_FALSE(run_level(p, c, w, 1).section);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("已跳过导出"), std::string::npos);
}

// Covers what older frame documents may lack. An object without an id is dropped, a colour of two
// numbers becomes the default [140,140,160], and a missing total becomes 60 frames. None of these
// gives a warning.
TEST(ExportLevel, BaseSceneOfAnOldFrameModel) {
  Project p;
  p.element("deco", std::nullopt, "STATIC");
  p.element("el", 0);
  auto c = p.level("lv_c0", "旧", 0);
  // The three objects are addressed by position in the next lines: 1 is the one that loses its id,
  // 2 the decoration.
  json kf = keyframe(0, {{"a", "el", 1, 1}, {"", "el", 2, 2}, {"d", "deco", 3, 3}});
  kf["objects"][1].erase("id");                 // no id: in no placement
  kf["objects"][2]["rgb"] = json::array({1, 2});  // unusable colour: the default
  json model = model_with_tracks(json::array({json{{"keyframes", {kf}}}}));
  model.erase("totalFrames");
  store::save_frames(*p.pool, c.id, model.dump());
  std::vector<std::string> w;
  auto v = json::parse(*first_json_block(*run_level(p, c, w, 1).section));
  EXPECT_EQ(v["objects"], json::parse(R"([{"element":"ELIMINATE","at":[[1,1]]},
      {"element":"STATIC","rgb":[140,140,160],"at":[[3,3]]}])"));
  EXPECT_EQ(v["totalFrames"], 60);
  EXPECT_EQ(v["audio"], json::array());
  EXPECT_TRUE(w.empty());
}

// Scenes that differ without a group move are written as "set" and "clear" events that lead from
// the first scene to each later one.
TEST(ExportLevel, FrameEventsReplayToEveryScene) {
  Project p;
  p.element("el", 0);
  p.element("trap", 1);
  p.element("deco", std::nullopt, "STATIC");
  // Upserts the same level id on each call, so the second set of keyframes replaces the first and
  // the two checks do not mix. The helper also demands that no warning came up, then returns just
  // the "frames" member.
  auto events_of = [&](std::vector<json> kfs) {
    auto c = p.level("lv_c0", "事件", 0);
    store::save_frames(*p.pool, c.id, model_with_tracks(json::array({json{{"keyframes", kfs}}})).dump());
    std::vector<std::string> w;
    auto out = run_level(p, c, w, 1);
    EXPECT_TRUE(w.empty());
    return json::parse(*first_json_block(*out.section)).value("frames", json());
  };
  // Compared with frame 0 each time: set and clear at both frames.
  EXPECT_EQ(events_of({keyframe(0, {{"a", "el", 1, 1}}), keyframe(5, {{"a", "el", 2, 1}}),
                       keyframe(10, {{"a", "el", 2, 1}})}),
            json::parse(R"({"set":[{"at":5,"cells":[[2,1,"ELIMINATE"]]},{"at":10,"cells":[[2,1,"ELIMINATE"]]}],
                            "clear":[{"at":5,"cells":[[1,1]]},{"at":10,"cells":[[1,1]]}]})"));
  // A cell that comes and goes, a base cell that goes and comes back, a
  // decoration that goes.
  EXPECT_EQ(events_of({keyframe(0, {{"a", "el", 1, 1}, {"d", "deco", 0, 0}}),
                       keyframe(5, {{"t", "trap", 3, 3}, {"d", "deco", 0, 0}}),
                       keyframe(10, {{"a", "el", 1, 1}})}),
            json::parse(R"({"set":[{"at":5,"cells":[[3,3,"TRAP"]]},{"at":10,"cells":[[1,1,"ELIMINATE"]]}],
                            "clear":[{"at":5,"cells":[[1,1]]},{"at":10,"cells":[[0,0],[3,3]]}]})"));
}

using tavik::export_::testing::all_nodes;

// The three documents cover the three ways motion is written: animations, set and clear events,
// and layers with cells. Each is compiled first, so that the damage is done to a document with the
// shape the compiler really stores.
TEST(ExportLevel, MangledFrameDocumentsAreReadLeniently) {
  // Compiled documents with values of every other type put in at random
  // places: the export writes something or skips the level, never fails.
  const char* levels[] = {
      R"({"grid": [5, 5], "totalFrames": 20, "objects": [{"element": "TRAP", "at": [[0, 0], [2, 0]]},
          {"element": "STATIC", "rgb": [1, 2, 3], "at": [[4, 4]]}, {"asset": "小怪", "at": [[1, 3]]}],
          "animations": [{"element": "TRAP", "from": 0, "to": 10, "move": [1, 0], "step": 2}],
          "palette": [[1, 1, 1], [9, 9, 9]]})",
      R"({"grid": [5, 5], "totalFrames": 20, "objects": [{"element": "SAFE", "at": [[0, 0], [2, 0]]}],
          "frames": {"set": [{"at": 3, "cells": [[1, 1, "TRAP"]]}], "clear": [{"at": 6, "cells": [[0, 0]]}]}})",
      R"({"grid": [5, 5], "totalFrames": 20, "layers": [{"name": "a"}],
          "objects": [{"layer": "a", "element": "TRAP", "at": [[0, 0]]},
                      {"layer": "a", "asset": "小怪", "at": [[2, 2]], "params": {"x": 1}}],
          "frames": {"cells": [{"layer": "a", "frame": 4, "id": "q", "x": 1, "y": 1, "ref": "SAFE", "alpha": 0.5}]}})"};
  // One value of each JSON type, with numbers chosen at the edges: -1 is below any unsigned range,
  // 300 is above a byte, and 4294967296 is one more than 32 bits hold.
  const json values[] = {json(nullptr), json(-1),          json(1.5),  json("x"), json::array(), json::object(),
                         json(true),    json(4294967296u), json(300), json::array({1, 2, 3})};
  // The fixed seed repeats the same choices on each run with the same standard library, so a
  // failing document can be produced again.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1. `n` must not be 0, as n - 1 would wrap to the largest size.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (const char* text : levels) {
    Project p;
    // Catches the log lines that compiling and the many exports below would otherwise print.
    log::Capture quiet;
    compile::compile_masters(*p.pool,
                             "## 元件 · 小怪\n```json\n{\"parts\": [{\"element\": \"TRAP\"}]}\n```\n\n## L\n```json\n" +
                                 std::string(text) + "\n```\n",
                             p.dir.path(), "qvx", {});
    // Kept unchanged as the starting point of all sixty rounds; the database row itself is
    // overwritten in each round.
    const json compiled = json::parse(*store::load_frames(*p.pool, "lv_c0"));
    for (int i = 0; i < 60; ++i) {
      json doc = compiled;
      for (int k = 0; k < 3; ++k) {
        // The pointers are gathered again before each replacement. Overwriting a node destroys its
        // children, so pointers from the step before may no longer be valid.
        std::vector<json*> nodes;
        all_nodes(doc, nodes);
        *nodes[pick(nodes.size())] = values[pick(std::size(values))];
      }
      store::save_frames(*p.pool, "lv_c0", doc.dump());
      // A skipped level also passes; what is ruled out is an exception. The document is printed on
      // failure, which is enough to repeat that one case by hand.
      EXPECT_NO_THROW(export_masters(*p.pool, p.dir.path())) << doc.dump();
    }
  }
}

// The detector needs one common shift, at least three samples and even spacing, and it takes the
// grid as wrapping round at its edges. The decoration that stands still at (0,6) must not stop the
// ELIMINATE cells from being reported.
TEST(ExportMoves, DetectsUniformWrapAroundMoves) {
  KindsMap kinds{{"el", "ELIMINATE"}, {"deco", "STATIC"}};
  // Puts two ELIMINATE cells in one column, at rows 0 and 2, and moves that column to the given x
  // at each frame. Two cells are used because a single cell is no group.
  auto run = [&](std::vector<int> xs_per_frame, std::uint32_t w, std::vector<std::uint32_t> frames) {
    json kfs = json::array();
    for (std::size_t i = 0; i < frames.size(); ++i)
      kfs.push_back(keyframe(frames[i], {{"a", "el", xs_per_frame[i], 0}, {"b", "el", xs_per_frame[i], 2},
                                         {"d", "deco", 0, 6}}));
    return detect_moves(model_with_tracks(json::array({json{{"keyframes", kfs}}})), kinds, frames, w, 7);
  };
  // Columns 0 to 3 at frames 0, 30, 60 and 90 give one step right per 30 frames, from 0 to 90.
  auto m = run({0, 1, 2, 3}, 7, {0, 30, 60, 90});
  ASSERT_TRUE(m);
  EXPECT_EQ(json(*m), json::parse(R"([{"element":"ELIMINATE","from":0,"move":[1,0],"step":30,"to":90}])"));
  // The last step goes from column 6 to 0, which on a grid 7 wide is again +1 and not -6.
  EXPECT_EQ((*run({4, 5, 6, 0}, 7, {0, 10, 20, 30}))[0]["move"], json::parse("[1,0]"));
  EXPECT_FALSE(run({0, 1, 2, 3}, 7, {0, 10, 20, 40}));  // uneven spacing
  EXPECT_FALSE(run({0, 1}, 7, {0, 10}));               // two samples
  EXPECT_FALSE(run({2, 2, 2}, 7, {0, 10, 20}));        // no motion
  // The shorter way round wins. From 0 to 4 is +4 or -3 on a width of 7, so -3 is taken; on a
  // width of 8 both ways are 4 long, and the positive one is chosen.
  EXPECT_EQ(wrap_shift(0, 4, 7), -3);
  EXPECT_EQ(wrap_shift(0, 4, 8), 4);
  EXPECT_EQ(wrap_shift(6, 0, 7), 1);
  EXPECT_EQ(wrap_shift(0, 5, 8), -3);
}

// When a kind's points cannot be one move, the log names the frame where the fit fails. The lines
// are compared whole, including the newline.
TEST(ExportMoves, LogsWhyNoMoveFits) {
  KindsMap kinds{{"el", "ELIMINATE"}};
  auto model = [](std::vector<std::vector<std::tuple<std::string, std::string, int, int>>> frames) {
    json kfs = json::array();
    // The keyframes land at 0, 10 and 20, the frames quoted in the expected lines.
    for (std::size_t i = 0; i < frames.size(); ++i) kfs.push_back(keyframe(10 * i, frames[i]));
    return model_with_tracks(json::array({json{{"keyframes", kfs}}}));
  };
  struct Case {
    json model;
    std::string line;
  } cases[] = {
      {model({{{"a", "el", 0, 0}, {"b", "el", 1, 0}, {"c", "el", 2, 0}},
              {{"a", "el", 1, 0}, {"b", "el", 2, 0}, {"c", "el", 3, 0}},
              {{"a", "el", 2, 0}, {"b", "el", 3, 0}}}),
       "[export] 层 ELIMINATE 第 20 帧点数 2 ≠ 基线 3 → 退回事件\n"},
      {model({{{"a", "el", 0, 0}, {"b", "el", 1, 0}}, {{"a", "el", 0, 0}, {"b", "el", 3, 0}},
              {{"a", "el", 0, 0}, {"b", "el", 1, 0}}}),
       "[export] 层 ELIMINATE 第 10 帧找不到统一位移 → 退回事件\n"},
      // Uneven spacing gives nothing without a line.
      {model({{{"a", "el", 0, 0}, {"b", "el", 0, 2}}, {{"a", "el", 1, 0}, {"b", "el", 1, 2}},
              {{"a", "el", 2, 0}, {"b", "el", 2, 2}}}),
       ""},
  };
  // Moves the last keyframe of the third case from 20 to 35, so its gaps are 10 and 25. Its shifts
  // are uniform, which leaves the spacing as the one reason to refuse.
  cases[2].model["tracks"][0]["keyframes"][2]["frame"] = 35;
  for (const auto& c : cases) {
    // A new capture for each case, so that a line from one case is not counted in the next.
    log::Capture cap;
    // The third frame is read back from the model because it is 35 in the last case and 20 in the
    // others.
    EXPECT_FALSE(detect_moves(c.model, kinds, {0, 10, lenient_u32(&c.model["tracks"][0]["keyframes"][2]["frame"]).value()},
                              16, 16));
    EXPECT_EQ(cap.err(), c.line);
  }
}

// A group may stand still before and after its move, and the entry then covers just the moving
// part.
TEST(ExportMoves, LateStartAndEarlyEnd) {
  KindsMap kinds{{"el", "ELIMINATE"}};
  // Keyframes at 0, 10, 20, 30 and the level's last frame 39: the group
  // stands until 10, moves one row up at 20 and 30, then stands.
  json kfs = json::array();
  // Paired with the frames below: y is 3 at frames 0 and 10, 2 at 20, and 1 at 30 and 39.
  const int ys[] = {3, 3, 2, 1, 1};
  const int frames[] = {0, 10, 20, 30, 39};
  for (int i = 0; i < 5; ++i) kfs.push_back(keyframe(frames[i], {{"a", "el", 0, ys[i]}, {"b", "el", 2, ys[i]}}));
  auto model = model_with_tracks(json::array({json{{"keyframes", kfs}}}), 40);
  // "from" is 10, the last frame before the first shift, and the first step falls one "step"
  // later, at 20. The final gap of 9 frames does not break the even spacing, since nothing moves
  // in it.
  auto m = detect_moves(model, kinds, {0, 10, 20, 30, 39}, 6, 6);
  ASSERT_TRUE(m);
  EXPECT_EQ(json(*m), json::parse(R"([{"element":"ELIMINATE","from":10,"move":[0,-1],"step":10,"to":30}])"));
  EXPECT_TRUE(moves_reproduce(scenes_at_keyframes(model, kinds), *m, 6, 6));
}

// A group move takes at least two cells of a kind with the same shift. One moving cell, or two
// cells with shifts (0,1) and (1,0), can be written as events and so do not count.
TEST(ExportMoves, GroupMoveTest) {
  auto scene = [](std::vector<std::pair<int, int>> cells) {
    Scene s;
    int n = 0;
    // Ids follow the position in the list, so the first cell is "o0" in both scenes and the pairs
    // line up.
    for (auto [x, y] : cells)
      s["o" + std::to_string(n++)] = SceneCell{SceneCell::Kind::Element, "TRAP", {}, std::uint32_t(x), std::uint32_t(y)};
    return s;
  };
  EXPECT_TRUE(has_group_move(scene({{1, 1}, {3, 1}}), scene({{1, 2}, {3, 2}})));
  EXPECT_FALSE(has_group_move(scene({{1, 1}}), scene({{1, 2}})));
  EXPECT_FALSE(has_group_move(scene({{1, 1}, {3, 1}}), scene({{1, 2}, {4, 1}})));
}

// Colours in a frame document are clamped at 255, unlike the instance colours in the database,
// where 256 makes the whole text unreadable.
TEST(ExportScene, ColoursAreClampedLikeTheBake) {
  KindsMap kinds{{"deco", "STATIC"}, {"el", "ELIMINATE"}};
  json obj = {{"id", "a"}, {"ref", {{"kind", "element"}, {"id", "el"}}}, {"x", 1}, {"y", 2}, {"rgb", {10, 300, 20}}};
  // The element is an ELIMINATE, but a readable colour turns the reference into a decoration. 300
  // becomes 255; masking with 0xff would have given 44.
  auto ref = resolve_object_ref(obj, kinds, {});
  EXPECT_EQ(ref.text, "STATIC:10,255,20");  // not 300 & 0xff
  // A negative part makes the colour unusable instead of being clamped to 0. The reference falls
  // back to the element's kind, and for the STATIC element below to the default colour.
  obj["rgb"] = {10, -1, 20};
  EXPECT_EQ(resolve_object_ref(obj, kinds, {}).text, "ELIMINATE");
  obj["ref"]["id"] = "deco";
  EXPECT_EQ(resolve_object_ref(obj, kinds, {}).text, "STATIC:140,140,160");
  obj["rgb"] = {10, 300, 20};
  // The scene reader must clamp in the same way as the reference text, or the two would disagree
  // about one object.
  auto s = scene_at_frame(json{{"tracks", {{{"keyframes", {{{"frame", 0}, {"objects", {obj}}}}}}}}}, 0, kinds);
  EXPECT_EQ(s.at("a").rgb, (Rgb{10, 255, 20}));
}

// A layer is written as an animation when a recompile would give the same keyframes, else as cells
// for each instance and frame.
TEST(ExportLayers, MoveCellsAndPlacements) {
  Project p;
  KindsMap kinds{{"el", "ELIMINATE"}, {"trap", "TRAP"}};
  // The second layer is an audio one, and the expected results show that it is not written among
  // the graphic layers.
  auto layer_model = [](json kfs) {
    return json{{"layers", {{{"id", "L1"}}, {{"id", "au"}, {"kind", "audio"}}}},
                {"tracks", {{{"layerId", "L1"}, {"keyframes", kfs}}}}};
  };
  // Starts with an "objects" and a "frames" member to show that the export replaces the first and
  // takes the second away when the layer needs no cells.
  json level = {{"objects", json::array()}, {"frames", {{"set", json::array()}}}};
  // "a" goes from column 6 to 0 and "b" from 2 to 3, both +1 on a width of 7. Two keyframes are
  // enough here, unlike in detect_moves, because a layer's move belongs to that layer and not to a
  // kind.
  export_layers(*p.pool, layer_model({keyframe(0, {{"a", "el", 6, 1}, {"b", "el", 2, 1}}),
                                      keyframe(30, {{"a", "el", 0, 1}, {"b", "el", 3, 1}})}),
                kinds, level, 7, 7);
  EXPECT_EQ(level, json::parse(R"({"layers":[{"id":"L1","name":"","visible":true,"locked":false}],
      "animations":[{"layer":"L1","from":0,"to":30,"move":[1,0],"step":30}],
      "objects":[{"layer":"L1","element":"ELIMINATE","at":[[6,1],[2,1]]}]})"));

  // A longer last interval with a standing group would take further steps
  // when recompiled: cells instead.
  level = json::object();
  // With a step of 10 from frame 0, a move lasting until 45 would shift again at 30 and 40, but
  // the object stands at x = 2 from frame 20 on.
  export_layers(*p.pool, layer_model({keyframe(0, {{"a", "el", 0, 0}}), keyframe(10, {{"a", "el", 1, 0}}),
                                      keyframe(20, {{"a", "el", 2, 0}}), keyframe(45, {{"a", "el", 2, 0}})}),
                kinds, level, 7, 7);
  EXPECT_FALSE(level.contains("animations"));
  // One instance in four keyframes makes four cells, the standing one included.
  EXPECT_EQ(level["frames"]["cells"].size(), 4u);
  level = json::object();
  // The last gap is now 5, shorter than the step of 10. The next shift would fall at 30, past the
  // end at 25, so the animation can run to the last keyframe.
  export_layers(*p.pool, layer_model({keyframe(0, {{"a", "el", 0, 0}}), keyframe(10, {{"a", "el", 1, 0}}),
                                      keyframe(20, {{"a", "el", 2, 0}}), keyframe(25, {{"a", "el", 2, 0}})}),
                kinds, level, 7, 7);
  EXPECT_EQ(level["animations"], json::parse(R"([{"layer":"L1","from":0,"to":25,"move":[1,0],"step":10}])"));

  // Instance missing from a keyframe: rule and cells; hold easing left out.
  json kf1 = keyframe(0, {{"a", "trap", 1, 1}, {"b", "trap", 2, 2}});
  kf1["objects"][0]["easing"] = "hold";
  kf1["objects"][0]["alpha"] = 0.5;
  // "linear" is written out in the result while "hold" is not, and the alpha of 0.5 stays with
  // frame 0 and is not carried to frame 10.
  json kf2 = keyframe(10, {{"a", "trap", 1, 1}});
  kf2["objects"][0]["easing"] = "linear";
  level = json::object();
  export_layers(*p.pool, layer_model({kf1, kf2}), kinds, level, 7, 7);
  // Here the objects carry ids, because the cells refer to instances by id.
  EXPECT_EQ(level["objects"], json::parse(R"([{"layer":"L1","id":"a","element":"TRAP","at":[[1,1]]},
      {"layer":"L1","id":"b","element":"TRAP","at":[[2,2]]}])"));
  // Cells are grouped by instance and then ordered by frame, so both cells of "a" come before the
  // one of "b".
  EXPECT_EQ(level["frames"]["cells"], json::parse(R"([
      {"layer":"L1","frame":0,"id":"a","x":1,"y":1,"ref":"TRAP","alpha":0.5},
      {"layer":"L1","frame":10,"id":"a","x":1,"y":1,"ref":"TRAP","easing":"linear"},
      {"layer":"L1","frame":0,"id":"b","x":2,"y":2,"ref":"TRAP"}])"));
}

// Layers written from the pieces of a document's text are the layers the
// document's generic value gives, whatever its objects hold and however they
// are written.
TEST(ExportLayers, FromTheTextAsFromTheGenericValue) {
  // Both overloads of export_layers are run on the same documents, and their output must be equal
  // to the byte.
  Project p;
  const KindsMap kinds{{"el", "ELIMINATE"}, {"trap", "TRAP"}, {"deco", "STATIC"}};
  const std::string a0 = R"({"id":"a","ref":{"kind":"element","id":"el"},"x":0,"y":0})";
  const std::string a1 = R"({"id":"a","ref":{"kind":"element","id":"el"},"x":1,"y":0})";
  // The empty track of the audio layer comes first, so a track has to be found by its layer id and
  // not by its position.
  auto doc = [](const std::string& layers, const std::string& keyframes) {
    return R"({"totalFrames":60,"layers":)" + layers + R"(,"tracks":[{"layerId":"L2","keyframes":[]},)" +
           R"({"layerId":"L1","keyframes":)" + keyframes + "}]}";
  };
  // L1 has a name and is locked, L2 is audio, and L3 has neither a name nor a track.
  const std::string two = R"([{"id":"L1","name":"走","locked":true},{"id":"L2","kind":"audio"},{"id":"L3"}])";
  const std::string cases[] = {
      // A move of the layer.
      doc(two, "[{\"frame\":0,\"objects\":[" + a0 + "]},{\"frame\":10,\"objects\":[" + a1 + "]}]"),
      // Keyframes out of order; an instance that comes and goes.
      doc(two, "[{\"frame\":20,\"objects\":[" + a1 + "]},{\"frame\":0,\"objects\":[" + a0 +
                   R"(,{"id":"b","ref":{"kind":"element","id":"trap"},"x":2,"y":2}]}])"),
      // The same object written with its keys in another order and blanks:
      // a placement; parameters, a colour, drawing properties, hidden.
      doc(two, "[{\"frame\":0,\"objects\":[" + a0 +
                   R"(,{"id":"c","ref":{"kind":"asset","id":"as"},"x":3,"y":3,"params":{"n":1}},)"
                   R"({"id":"d","ref":{"kind":"element","id":"deco"},"x":4,"y":4,"rgb":[1,2,3],"alpha":0.5},)"
                   R"({"id":"e","ref":{"kind":"element","id":"trap"},"x":5,"y":5,"visible":false}]},)"
                   R"({"frame":5,"objects":[ { "y":0, "x":0, "ref":{"id":"el","kind":"element"}, "id":"a" },)"
                   R"({"id":"c","ref":{"kind":"asset","id":"as"},"x":3,"y":3,"params":{"n":1}},)"
                   R"({"id":"d","ref":{"kind":"element","id":"deco"},"x":4,"y":4,"rgb":[1,2,3],"alpha":0.5},)"
                   R"({"id":"e","ref":{"kind":"element","id":"trap"},"x":5,"y":5,"visible":false}]}])"),
      // An integer and a decimal number of the same value differ; an
      // unknown key given twice keeps its last value; an escaped id.
      doc(two, R"([{"frame":0,"objects":[{"id":"\u0061","ref":{"kind":"element","id":"el"},"x":0,"y":0,"rotation":1,"easing":"linear","easing":"hold"}]},)"
               R"({"frame":7,"objects":[{"id":"a","ref":{"kind":"element","id":"el"},"x":0,"y":0,"rotation":1.0}]}])"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The last argument lets the reading accept a document with graphic layers of its own; without
    // it such a document is refused, as checked after the loop.
    const auto plain = read_frame_doc(text, kinds, true);
    ASSERT_TRUE(plain.has_value());
    // The second value is copied from the first before either export runs, so both start equal.
    json from_text = {{"objects", json::array()}}, from_value = from_text;
    // Takes the text beside the parsed document because the layers are written from pieces of it;
    // it must be the same text that read_frame_doc was given.
    export_layers(*p.pool, *plain, text, kinds, from_text, 7, 7);
    export_layers(*p.pool, json::parse(text), kinds, from_value, 7, 7);
    // Compares the dumps, not the values: nlohmann::json holds 1 and 1.0 equal, and the last case
    // is there to tell them apart.
    EXPECT_EQ(from_text.dump(), from_value.dump());
  }
  // Without its own layers the reading still refuses a graphic layer of the
  // level's own; with them, a frame beyond 32 bits is not read from the text.
  EXPECT_FALSE(read_frame_doc(cases[0], kinds).has_value());
  // 4294967296 is 2 to the power 32, the first frame number that a 32-bit field cannot hold.
  EXPECT_FALSE(read_frame_doc(doc(two, "[{\"frame\":4294967296,\"objects\":[]}]"), kinds, true).has_value());
}

// Dropping the table makes the asset query throw. The level must then be exactly as it was, so
// export_layers has to finish its queries before it changes any member.
TEST(ExportLayers, FailingAssetQueryLeavesTheLevelAlone) {
  Project p;
  store::testing::exec(*p.pool, "DROP TABLE assets");
  json level = {{"grid", {3, 3}}, {"objects", json::array({json{{"element", "TRAP"}}})}};
  const json before = level;
  json model = {{"layers", {{{"id", "L1"}}}}, {"tracks", json::array()}};
  EXPECT_THROW(export_layers(*p.pool, model, {}, level, 3, 3), Error);
  EXPECT_EQ(level, before);
}

// Two sources can give these members: the meta rows of the level, and the text of the file that
// holds it. The meta rows come first, and a row that does not read falls back to the file.
TEST(ExportLevel, PaletteAndFlowFromMetaElseFromTheFile) {
  Project p;
  auto c = p.level("lv_c0", "流", 0);
  store::save_frames(*p.pool, c.id, model_with_tracks(json::array()).dump());
  p.write("01-流.md", "## 第 1 关 · 流\n\n```json\n{\"flow\": {\"speed\": 3}, \"palette\": [[1,2,3]]}\n```\n");
  const auto file = p.levels() / u8("01-流.md");
  // Passes the file's text on each call, since export_level itself does not look in the folder.
  auto blocks = [&] {
    std::vector<std::string> w;
    auto kinds = element_kinds(store::list_elements(*p.pool));
    auto out = export_level(*p.pool, c, kinds, {}, {}, {}, w, 1, fsx::read_file(file));
    return json::parse(*first_json_block(*out.section));
  };
  // The blanks around the number are ignored, and the result is the decimal 2.0. The file's own 3,
  // used further down, comes through as the integer it was written as.
  store::set_meta(*p.pool, "md_flow:lv_c0", " 2 ");
  store::set_meta(*p.pool, "md_palette:lv_c0", "[[9,9,9]]");
  auto v = blocks();
  EXPECT_EQ(v["flow"], json::parse(R"({"speed":2.0})"));
  EXPECT_EQ(v["palette"], json::parse("[[9,9,9]]"));
  // Not a number, an empty palette: the existing file's values.
  store::set_meta(*p.pool, "md_flow:lv_c0", "fast");
  store::set_meta(*p.pool, "md_palette:lv_c0", "  ");
  v = blocks();
  EXPECT_EQ(v["flow"], json::parse(R"({"speed":3})"));
  EXPECT_EQ(v["palette"], json::parse("[[1,2,3]]"));
  EXPECT_EQ(v["totalFrames"], 120);
}

// Members with a default value are left out: a gain of 1, a layer named "音频" and no offset. A
// hidden layer gives "mute", and a gain is rounded to three decimals, so 0.1234 becomes 0.123.
TEST(ExportAudio, Entries) {
  // The keyframe with a blank resource id gives no entry. The second track of layer "a2" gives
  // none either: its sound at frame 1 does not appear, so a layer's first track is the one that
  // counts.
  json model = json::parse(R"({"layers":[{"id":"a1","kind":"audio","name":"音频"},
      {"id":"a2","kind":"audio","name":"人声","visible":false},{"id":"g","name":"x"}],
    "tracks":[{"layerId":"a1","keyframes":[{"frame":0,"sound":{"resourceId":"r1","gain":1}},
                                           {"frame":5,"sound":{"resourceId":"  "}}]},
              {"layerId":"a2","keyframes":[{"frame":45,"sound":{"resourceId":"r2","offsetMs":500,"gain":0.7}},
                                           {"frame":50,"sound":{"resourceId":"d1","gain":0.1234}}]},
              {"layerId":"a2","keyframes":[{"frame":1,"sound":{"resourceId":"r1"}}]}]})");
  NamesMap names{{"r1", "鼓"}, {"r2", "人"}, {"d1", "同"}, {"d2", "同"}};
  // "同" names both d1 and d2, so the name would be ambiguous and the entry carries the id "d1"
  // instead. "鼓" has a count of 1 and is written by name.
  auto out = export_audio(model, names, duplicate_names({{"鼓", 1}, {"同", 2}}));
  EXPECT_EQ(json(out), json::parse(R"([{"at":0,"resource":"鼓"},
      {"at":45,"gain":0.7,"layer":"人声","mute":true,"offsetMs":500,"resource":"人"},
      {"at":50,"gain":0.123,"layer":"人声","mute":true,"resource":"d1"}])"));
  // Without the layers nothing says which tracks are audio, and the result is empty, not an error.
  model.erase("layers");
  EXPECT_TRUE(export_audio(model, names, {}).empty());
}

// With 120 levels the numbers are padded to three digits, so "关 1" becomes 001-关-1.md, its blank
// turned into a hyphen. Files that are not masters stay: the read-me, other extensions including
// the upper-case ".MD", and a folder whose name ends in .md.
TEST(ExportMasters, NumbersFilesAndCleansUp) {
  Project p;
  for (int i = 0; i < 120; ++i) p.level("lv_" + std::to_string(1000 + i), "关 " + std::to_string(i + 1), i);
  p.write("README.md", "说明");
  p.write("notes.txt", "x");
  p.write("old.MD", "x");
  p.write("999-stale.md", "## 第 999 关 · stale\n\n```json\n{\"id\": \"nobody\"}\n```\n");
  p.compiled({{"stale", "nobody"}});  // read by the last compile, deleted since
  stdfs::create_directories(p.levels() / "sub.md");
  auto report = export_masters(*p.pool, p.dir.path());
  ASSERT_EQ(report.files.size(), 120u);
  EXPECT_EQ(report.files.front(), "关卡/001-关-1.md");
  EXPECT_EQ(report.files.back(), "关卡/120-关-120.md");
  EXPECT_EQ(report.removed, std::vector<std::string>{"999-stale.md"});
  EXPECT_EQ(p.read("README.md"), "说明");
  EXPECT_TRUE(p.has("notes.txt") && p.has("old.MD") && stdfs::is_directory(p.levels() / "sub.md"));
  EXPECT_EQ(report.audio_clips, 0u);
}

// A level finds its file by the id in the text, or by the number when no level has claimed that
// file. The numbers in the names must match the new order afterwards.
TEST(ExportMasters, ReusesFilesByTopLevelIdAndByNumber) {
  Project p;
  p.level("lv_c0", "开场", 0);
  p.level("lv_b", "中段", 1);
  p.level("lv_c2", "收尾", 2);
  p.level("cv9", "空白", 3);  // editor level, no file, no objects: exported all the same
  // The layer's "id" comes first in the text, the level's id is lv_b.
  p.write("05-中段旧.md", "## 第 5 关 · 中段\n\n```json\n{\"layers\": [{\"id\": \"L\"}], \"id\": \"lv_b\"}\n```\n");
  p.write("03-旧名.md", "## 第 3 关 · 旧名\n\n```json\n{\"grid\": [7,7]}\n```\n");
  // The file numbered 3 has no id, so this record is what marks its level "旧名" as one the database
  // has read; without it the file would be kept as unread.
  p.compiled({{"开场", "lv_c0"}, {"中段", "lv_b"}, {"旧名", "lv_c2"}});
  auto index = index_master_files(p.levels());
  // The index goes by ids in the text alone, so the file without one is not in it.
  EXPECT_EQ(index, (std::map<std::string, std::string>{{"lv_b", "05-中段旧.md"}}));
  // The file with lv_b carries number 5 while the level is now second, so it is replaced by
  // 02-中段.md. The third level keeps the old file name "旧名", because number 3 already fits, and
  // just its heading changes to "收尾".
  auto report = export_masters(*p.pool, p.dir.path());
  EXPECT_EQ(report.files, (std::vector<std::string>{"关卡/01-开场.md", "关卡/02-中段.md", "关卡/03-旧名.md",
                                                    "关卡/04-空白.md"}));
  EXPECT_EQ(report.removed, std::vector<std::string>{"05-中段旧.md"});
  EXPECT_EQ(p.read("03-旧名.md"), "## 第 3 关 · 收尾\n\n```json\n{\n  \"audio\": [],\n  \"grid\": [7,7]\n}\n```\n");
  EXPECT_NE(p.read("02-中段.md").find("\n  \"id\": \"lv_b\"\n"), std::string::npos);
}

// A file can hold component sections beside a level. The export replaces the level's section and
// leaves the rest byte for byte.
TEST(ExportMasters, KeepsComponentSections) {
  Project p;
  p.level("lv_c0", "开场", 0);
  p.level("lv_b", "中段", 1);
  const std::string small = "## 元件 · 小怪\n\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"at\": [0, 0]}]}\n```\n";
  const std::string big = "## 组合 · 大怪\n\n```json\n{\"parts\": [{\"element\": \"SAFE\", \"at\": [0, 0]}]}\n```\n";
  p.write("01-开场.md", "## 第 1 关 · 开场\n\n```json\n{\"grid\": [3,3]}\n```\n\n说明文字\n\n" + small);
  p.write("00-元件.md", "# 元件\n\n说明\n\n" + big);
  // Its level belongs at number 2, so the section leaves this file. The component left behind is
  // what keeps the file from being removed.
  p.write("05-旧.md", "## 第 5 关 · 中段\n\n```json\n{\"id\": \"lv_b\"}\n```\n\n" + big);
  p.compiled({{"开场", "lv_c0"}, {"中段", "lv_b"}});
  auto report = export_masters(*p.pool, p.dir.path());
  EXPECT_EQ(report.files, (std::vector<std::string>{"关卡/01-开场.md", "关卡/02-中段.md"}));
  EXPECT_TRUE(report.removed.empty());
  // The note after the level's block stays with it.
  EXPECT_EQ(p.read("01-开场.md"),
            "## 第 1 关 · 开场\n\n```json\n{\n  \"audio\": [],\n  \"grid\": [7,7]\n}\n```\n\n说明文字\n\n" + small);
  EXPECT_EQ(p.read("00-元件.md"), "# 元件\n\n说明\n\n" + big);  // no level: untouched
  EXPECT_EQ(p.read("05-旧.md"), big);                           // its level moved to 02-中段.md
  EXPECT_EQ(index_master_files(p.levels()).count("lv_b"), 1u);
}

// A new project's first level is held back until something is placed on it, while other empty
// levels are exported.
TEST(ExportMasters, EditorLevelsAreExportedEmptyButTheUntouchedFirstLevel) {
  Project p;
  p.element("el", 0);
  p.level("cv1", "关卡 1", 0);  // a new project's first level, no master holds it
  p.level("lv_c0", "开场", 1);
  p.level("cv9", "画的", 2);
  // The level held back takes no ordinal either: "开场" stands second in the database but gets
  // number 1.
  auto report = export_masters(*p.pool, p.dir.path());
  EXPECT_EQ(report.files, (std::vector<std::string>{"关卡/01-开场.md", "关卡/02-画的.md"}));
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_NE(report.warnings[0].find("关卡「关卡 1」是新工程里没动过的空关卡"), std::string::npos);
  // One object is enough to make the first level count as touched.
  store::Instance i;
  i.id = "i1";
  i.object_id = "o1";
  i.canvas_id = "cv1";
  i.element_id = "el";
  i.pos_x = 2;
  store::upsert_instance(*p.pool, i);
  // With the first level counted, the others move up by one, so "画的" goes from 02 to 03.
  report = export_masters(*p.pool, p.dir.path());
  // The first level takes the unclaimed file numbered 1 (written for 开场
  // without an id), 开场 its own name.
  EXPECT_EQ(report.files, (std::vector<std::string>{"关卡/01-开场.md", "关卡/02-开场.md", "关卡/03-画的.md"}));
  // The warning about the untouched level is gone; what remains is the one about the element's
  // kind.
  EXPECT_EQ(report.warnings, std::vector<std::string>{"关卡「关卡 1」(2,0) 的元件「el」：正本里只写得出它的类别 ELIMINATE，"
                                                      "重新编译后是元件「el_builtin_eliminate」（原元件只在库里）"});
  EXPECT_NE(p.read("01-开场.md").find(R"("objects": [{"at":[[2,0]],"element":"ELIMINATE","layer":"L_eliminate"}])"),
            std::string::npos)
      << p.read("01-开场.md");
}

// Files that hold a level the database has not read, or no level at all,
// are neither removed, rewritten nor given to another level; each is named.
TEST(ExportMasters, KeepsMastersItHasNotRead) {
  // Each case gives the files in the folder, what the last compile read, and which files must come
  // through unchanged.
  struct Case {
    const char* what;
    bool record;  // a compile record that read "旧" (lv_c0)
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> guarded;
    // The last compile read the level "新" (cv2) too; when no readable file
    // holds it, it may be in an unreadable one: it is not written elsewhere.
    bool new_compiled = false;
    bool withheld = false;
  };
  // Has no id, and no record below lists the name "L1", so this text counts as a level the
  // database has not read.
  const std::string hand = "## 第 1 关 · L1\n\n```json\n{\"grid\": [7,7], \"objects\": []}\n```\n";
  const std::string other_id = "## 第 1 关 · X\n\n```json\n{\"id\": \"lv_x\"}\n```\n";
  // Its name "旧" is in the record when `record` is set, but its level lv_c0 is not in the
  // database. The file is then stale and may be rewritten or removed.
  const std::string read_one = "## 第 1 关 · 旧\n\n```json\n{\"grid\": [7,7]}\n```\n";
  // In the cases with `withheld`, "新" was compiled before and no readable file holds it, so it may
  // sit in the unreadable one. In the last case a readable master holds it, and the export goes
  // ahead in spite of bad.md.
  const Case cases[] = {
      {"hand-written, never compiled", false, {{"01-L1.md", hand}, {"02-L2.md", hand}}, {"01-L1.md", "02-L2.md"}},
      {"hand-written after the last compile", true, {{"01-L1.md", hand}, {"01-旧.md", read_one}}, {"01-L1.md"}},
      {"an id the database does not hold", true, {{"01-X.md", other_id}}, {"01-X.md"}},
      {"a read level and an unread one in one file", true, {{"01-旧.md", read_one + "\n" + hand}}, {"01-旧.md"}},
      {"notes", false, {{"notes.md", "# my notes\n"}}, {"notes.md"}},
      {"NUL bytes", true, {{"zero.md", std::string(100, '\0')}}, {"zero.md"}},
      {"not UTF-8", false, {{"bad.md", "## 第 1 关 · \xff\n"}}, {"bad.md"}},
      {"a compiled level's master not UTF-8", false, {{"01-新.md", "## 第 1 关 · 新\n\xff\n"}}, {"01-新.md"}, true, true},
      {"a compiled level's master too big to read", false,
       {{"01-新.md", "## 第 1 关 · 新\n" + std::string(project::kMaxMasterBytes, ' ')}}, {"01-新.md"}, true, true},
      {"a compiled level in a readable master beside one not UTF-8", false,
       {{"01-新.md", "## 第 1 关 · 新\n\n```json\n{\"grid\": [7,7]}\n```\n"}, {"bad.md", "\xff"}}, {"bad.md"}, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.level("cv2", "新", 0);  // ordinal 1, as the files' numbers
    for (const auto& [name, text] : c.files) p.write(name, text);
    std::vector<std::pair<std::string, std::string>> read;
    if (c.record) read.emplace_back("旧", "lv_c0");
    if (c.new_compiled) read.emplace_back("新", "cv2");
    // With nothing read no record is written at all, which is the state of a project that has not
    // been compiled.
    if (!read.empty()) p.compiled(read);
    auto report = export_masters(*p.pool, p.dir.path());
    // The database holds a single level, so the export writes one file, or none when that level is
    // withheld.
    ASSERT_EQ(report.files.size(), c.withheld ? 0u : 1u);
    if (c.withheld) {
      // Nothing new in the folder; the level is named with the file.
      EXPECT_EQ(static_cast<std::size_t>(std::distance(stdfs::directory_iterator(p.levels()), {})), c.files.size());
      EXPECT_TRUE(std::any_of(report.warnings.begin(), report.warnings.end(), [&](const std::string& w) {
        return w.find("关卡「新」不在读得出的正本里") != std::string::npos &&
               w.find("「关卡/" + c.guarded.front() + "」") != std::string::npos;
      })) << ::testing::PrintToString(report.warnings);
    }
    for (const auto& f : report.files)
      for (const auto& g : c.guarded) EXPECT_NE(f, "关卡/" + g);
    for (const auto& [name, text] : c.files) {
      const bool guarded = std::find(c.guarded.begin(), c.guarded.end(), name) != c.guarded.end();
      // Files that are not guarded have no expectation here, since the export may reuse or remove
      // them.
      if (!guarded) continue;
      ASSERT_TRUE(p.has(name)) << name;
      EXPECT_EQ(p.read(name), text) << name;
      EXPECT_EQ(std::count_if(report.warnings.begin(), report.warnings.end(),
                              [&](const std::string& w) { return w.find("关卡/" + name) != std::string::npos; }),
                c.withheld ? 2 : 1)  // kept, and where the level withheld may be
          << name;
    }
    // Counts all warnings, so an extra one about a file or level that needs none fails the case as
    // well.
    EXPECT_EQ(report.warnings.size(), c.guarded.size() + (c.withheld ? 1u : 0u));
    for (const auto& r : report.removed)
      EXPECT_EQ(std::find(c.guarded.begin(), c.guarded.end(), r), c.guarded.end()) << r;
  }
}

// No record exists, so the file counts as unread although its name is just what the level would
// get. The new file takes the suffix "-2" instead of writing over it.
TEST(ExportMasters, ALevelWhoseNameIsAnUnreadFileGoesBesideIt) {
  Project p;
  p.level("cv2", "L1", 0);
  const std::string hand = "## 第 1 关 · L1\n\n```json\n{\"grid\": [7,7]}\n```\n";
  p.write("01-L1.md", hand);
  auto report = export_masters(*p.pool, p.dir.path());
  EXPECT_EQ(report.files, std::vector<std::string>{"关卡/01-L1-2.md"});
  EXPECT_EQ(p.read("01-L1.md"), hand);
}

// Removal depends on the record: "lv_a" was read and is no longer in the database, so its file
// goes even though no level is left to write.
TEST(ExportMasters, EmptyProjectRemovesMasters) {
  Project p;
  p.write("01-a.md", "## 第 1 关 · a\n\n```json\n{\"id\": \"lv_a\"}\n```\n");
  p.compiled({{"a", "lv_a"}});
  p.write("README.md", "r");
  p.write("readme.md", "r");  // the read-me in any letter case
  auto report = export_masters(*p.pool, p.dir.path());
  EXPECT_TRUE(report.files.empty());
  EXPECT_EQ(report.removed, std::vector<std::string>{"01-a.md"});
  EXPECT_TRUE(p.has("README.md"));
  EXPECT_TRUE(p.has("readme.md"));
}

}  // namespace
}  // namespace tavik::export_
