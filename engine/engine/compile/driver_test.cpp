// End-to-end compiles of small master texts into a fresh project database.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "common/error.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {
namespace {

namespace fs = std::filesystem;
using store::testing::scalar;
using store::testing::TempDir;

// A throwaway project for one test: a temporary folder with a fresh database file in it. The
// helpers compile a text into it and read the result back as plain strings, so that a failed check
// prints both sides readably.
struct Project {
  TempDir dir;
  // Must stay declared after dir: its initializer needs the folder's path, and members are
  // destroyed in reverse order, so the pool lets go of the file before the folder goes. Some tests
  // reset and reopen it to swap the file or change a limit.
  store::PoolPtr db = store::open(dir / "data.sqlite");
  fs::path root() const { return dir.path(); }

  // With with_dir false the compiler gets no project folder. Then no compile record is written and
  // levels are not found unchanged, as WithoutProjectFolder checks. The "qvx" passed here is what
  // comes back as last_writer in project_meta. In the options, written by position, the first flag
  // is the dry run and the second demands declared layers.
  CompileReport compile(const std::string& text, CompileOptions options = {}, bool with_dir = true) {
    return compile_masters(*db, text, with_dir ? std::optional<fs::path>(root()) : std::nullopt, "qvx", options);
  }
  std::string frames(const std::string& level) { return store::load_frames(*db, level).value_or("<none>"); }
  // Reads one value as text. The queries in these tests name their single column v, and where
  // several rows matter they are joined in SQL by group_concat over an ordered subquery, which
  // makes the result comparable as one string.
  std::string q(const std::string& sql) { return scalar(*db, sql); }
  // The parent folders come first because an ofstream does not create them. The stream is a
  // temporary, so the file is flushed and closed by the end of the statement and a compile on the
  // next line reads it whole.
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }
};

// One section of a master text: a heading and its fenced json block. The blank line at the end
// lets sections be joined with +, and their order in the text gives the default ids lv_c0, lv_c1
// and so on. A name starting with "元件 · " makes the section a component, which takes no level
// number.
std::string level(const std::string& name, const std::string& json) {
  return "## " + name + "\n```json\n" + json + "\n```\n\n";
}

// Runs f and gives the message of the Error it throws. "<no error>" stands for a normal return, so
// a missing refusal shows up in the comparison, and a test can also expect it. Exceptions of other
// types pass through and fail the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The tail of the warning for a level whose cells were sorted into layers automatically. The tests
// put 关卡「name」 in front of it.
const std::string kAutoWarning =
    "没有声明 `layers`：已按能力自动分层（装饰/安全/消灭/陷阱/组合）。建议显式写出层 —— 在编辑器里保存一次会自动补上。";

// The smallest useful level, checked through everything a compile leaves behind: the level row,
// the object rows, the frame document, the project's metadata and the report. Cells are sorted by
// what their element does, so one ELIMINATE and one 红 cell give a 消灭 layer followed by a 陷阱 layer,
// and no layer appears for kinds the level does not use.
TEST(Compile, LevelWithoutLayers) {
  Project p;
  const auto report = p.compile(level("第一关", R"({"grid": [3, 2], "objects": [
      {"element": "ELIMINATE", "at": [[0, 0]]}, {"element": "红", "at": [[1, 0]]}]})"));
  // Nothing but the grid and the objects is given, so these are the defaults: the id comes from
  // the position in the text (lv_c0 for the first), and an exit that is not configured stays NULL.
  EXPECT_EQ(p.q("SELECT id || '|' || name || '|' || width || 'x' || height || '|' || ord || '|' || level_type || '|' "
                "|| game_mode || '|' || coalesce(next_level_id, 'NULL') AS v FROM canvases"),
            "lv_c0|第一关|3x2|0|NORMAL|score|NULL");
  // An automatic object's id is built from the level number, x, y and a letter for the kind:
  // i_c0_1_0_r is the red cell at (1,0) of level 0. The object id has the same form with o_ in
  // front.
  EXPECT_EQ(p.q("SELECT group_concat(id || ':' || object_id || ':' || element_id || ':' || pos_x || ',' || pos_y || "
                "':' || color_mode || ':' || visible, ' ') AS v FROM (SELECT * FROM instances ORDER BY id)"),
            "i_c0_0_0_b:o_c0_0_0_b:el_builtin_eliminate:0,0:INHERIT:1 "
            "i_c0_1_0_r:o_c0_1_0_r:el_builtin_trap:1,0:INHERIT:1");
  // The document is compared as exact text, so key order and number format count too. Keys come
  // out in alphabetical order. The level gives no totalFrames and gets 60, hence endFrame 59, and
  // since nothing moves there is a single keyframe at frame 0 for each layer.
  EXPECT_EQ(p.frames("lv_c0"),
            R"({"instanceMeta":{},"layers":[{"id":"L_eliminate","locked":false,"name":"消灭","visible":true},)"
            R"({"id":"L_trap","locked":false,"name":"陷阱","visible":true}],"totalFrames":60,"tracks":[)"
            R"({"endFrame":59,"keyframes":[{"easing":"hold","frame":0,"objects":[{"colorMode":"INHERIT","easing":"linear",)"
            R"("functionalIndex":null,"id":"i_c0_0_0_b","params":{},"ref":{"id":"el_builtin_eliminate","kind":"element"},)"
            R"("rgb":null,"visible":true,"x":0,"y":0}]}],"layerId":"L_eliminate"},)"
            R"({"endFrame":59,"keyframes":[{"easing":"hold","frame":0,"objects":[{"colorMode":"INHERIT","easing":"linear",)"
            R"("functionalIndex":null,"id":"i_c0_1_0_r","params":{},"ref":{"id":"el_builtin_trap","kind":"element"},)"
            R"("rgb":null,"visible":true,"x":1,"y":0}]}],"layerId":"L_trap"}],"v":2})");
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'md_palette:lv_c0'"), "");
  // The first compile into a new database moves the revision from 0 to 1, as revision_before and
  // revision_after report below.
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'revision'"), "1");
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'last_writer'"), "qvx");
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'compiler_version'"), "8");
  ASSERT_EQ(report.levels.size(), 1u);
  // Filled by position: the name, 2 cells of which one is blue and one red, and further on the 60
  // frames and whether the level is a transition.
  EXPECT_EQ(report.levels[0], (LevelSummary{"第一关", 2, 1, 1, 0, 0, 0, 60, false}));
  // The empty cells are counted against the grid: 3×2 gives 6, two are placed, so 4 are reported.
  // The layer warning comes before it.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"关卡「第一关」" + kAutoWarning, "第一关：4 个空格（3×2=6 格，摆了 2）"}));
  EXPECT_EQ(report.revision_before, 0u);
  EXPECT_EQ(report.revision_after, 1u);
  // The list is looked up by the path of the database file, not through the open pool or the
  // report.
  EXPECT_EQ(last_rebuilt_levels(p.root() / "data.sqlite"), std::vector<std::string>{"第一关"});
}

// A palette colors the blue cells of a level without declared layers, and a frame event takes one
// of them away. Both show in the keyframes of the blue layer.
TEST(Compile, PaletteFlowAndFrameEvents) {
  Project p;
  p.compile(level("关", R"({"grid": [2, 1], "palette": [[255, 0, 0], [0, 0, 255]], "flow": {"speed": 0.5},
      "totalFrames": 2, "objects": [{"element": "STATIC", "rgb": [1, 2, 3], "at": [[0, 0]]}, {"element": "蓝", "at": [[1, 0]]}],
      "frames": {"clear": [{"at": 1, "cells": [[1, 0]]}]}})"));
  // The palette and the flow speed are also kept in project_meta, under keys ending in the level's
  // id.
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'md_palette:lv_c0'"), "[[255,0,0],[0,0,255]]");
  EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'md_flow:lv_c0'"), "0.5");
  // The STATIC cell becomes the decoration element and keeps its own rgb [1,2,3], although the
  // palette has a color for its place. The blue cell changes from INHERIT to EXPLICIT and its row
  // holds the color of frame 0, here the second palette entry.
  EXPECT_EQ(p.q("SELECT group_concat(id || ':' || element_id || ':' || color_mode || ':' || coalesce(rgb, 'NULL'), ' ') AS v "
                "FROM (SELECT * FROM instances ORDER BY id)"),
            "i_c0_0_0_d:el_deco_color:EXPLICIT:[1,2,3] i_c0_1_0_b:el_builtin_eliminate:EXPLICIT:[0,0,255]");
  // The clear has to leave a keyframe with an empty object list at frame 1. Keyframes hold until
  // the next one, so without it the cell would stay on show to the end of the level.
  const std::string doc = p.frames("lv_c0");
  // Blue at frame 0 sits on the ramp at t = 1; cleared at frame 1.
  EXPECT_NE(doc.find(R"({"easing":"hold","frame":0,"objects":[{"colorMode":"EXPLICIT","easing":"linear","functionalIndex":null,)"
                     R"("id":"i_c0_1_0_b","params":{},"ref":{"id":"el_builtin_eliminate","kind":"element"},"rgb":[0,0,255],)"
                     R"("visible":true,"x":1,"y":0}]},{"easing":"hold","frame":1,"objects":[]}])"),
            std::string::npos)
      << doc;
}

// With declared layers the text names the layer for each object and animation, and an object may
// carry its own id. The layer id is derived from the name as L_md_玩法 when the text gives none.
TEST(Compile, DeclaredLayersWithAnimation) {
  Project p;
  p.compile(level("关", R"({"grid": [4, 4], "layers": [{"name": "玩法"}],
      "objects": [{"layer": "玩法", "element": "蓝", "at": [[3, 1]], "id": "hero"}],
      "animations": [{"layer": "玩法", "from": 0, "to": 2, "move": [1, 0]}], "totalFrames": 3})"));
  // The row holds the place at frame 0, as written in the text. The movement lives in the frame
  // document alone.
  EXPECT_EQ(p.q("SELECT id || ':' || object_id || ':' || canvas_id || ':' || pos_x || ',' || pos_y || ':' || visible "
                "AS v FROM instances"),
            "hero:o_hero:lv_c0:3,1:1");
  // The object's text at a given x. The keyframes differ in that one number: from x = 3 on a grid
  // 4 wide, one cell per frame gives 3, then (3+1) mod 4 = 0, then 1. No step is given, so the
  // object moves on each frame.
  auto obj = [](int x) {
    return R"({"colorMode":"INHERIT","easing":"hold","functionalIndex":null,"id":"hero","params":{},)"
           R"("ref":{"id":"el_builtin_eliminate","kind":"element"},"rgb":null,"visible":true,"x":)" +
           std::to_string(x) + R"(,"y":1})";
  };
  // Moving right from x = 3 wraps to the left edge.
  EXPECT_EQ(p.frames("lv_c0"),
            R"({"instanceMeta":{"hero":{"layerId":"L_md_玩法"}},"layers":[{"id":"L_md_玩法","locked":false,)"
            R"("name":"玩法","visible":true}],"totalFrames":3,"tracks":[{"endFrame":2,"keyframes":[)"
            R"({"easing":"hold","frame":0,"objects":[)" + obj(3) + R"(]},{"easing":"hold","frame":1,"objects":[)" +
                obj(0) + R"(]},{"easing":"hold","frame":2,"objects":[)" + obj(1) +
                R"(]}],"layerId":"L_md_玩法"}],"v":2})");
}

// A component placed in two ways: by an object rule with the id boss, and by a per-frame cell with
// the id c that no object rule declares. Both refer to the component in the document as an asset,
// not as an element.
TEST(Compile, PerFrameCellsAndComponents) {
  Project p;
  const auto report = p.compile(
      level("元件 · 小怪", R"({"parts": [{"element": "TRAP", "at": [0, 0]}, {"element": "SAFE", "at": [1, 0]}]})") +
      level("关", R"({"grid": [3, 3], "layers": [{"name": "a", "id": "la"}],
        "objects": [{"layer": "la", "asset": "小怪", "at": [[1, 1]], "id": "boss"}],
        "frames": {"cells": [{"layer": "la", "frame": 2, "id": "c", "x": 0, "y": 2, "ref": "小怪", "visible": false,
                              "easing": "linear", "rotation": 90}]}, "totalFrames": 3})"));
  // The id depends on the component's name, so the test asks the compiler's own function instead
  // of spelling the id out.
  const std::string cid = component_id("小怪");
  EXPECT_EQ(report.component_lines,
            std::vector<std::string>{"✔ 元件「小怪」（组合元件）：2 格（蓝 0 / 红 1 / 绿 1），2×1"});
  EXPECT_EQ(p.q("SELECT id || '|' || name || '|' || kind || '|' || width || 'x' || height || '|' || scope AS v FROM assets"),
            cid + "|小怪|symbol|2x1|user");
  // Width and height follow from the parts: cells at x 0 and 1 and y 0 give w 2 and h 1. Part
  // positions are stored as offsets dx and dy.
  EXPECT_EQ(p.q("SELECT payload AS v FROM assets"),
            R"({"h":1,"id":")" + cid + R"(","kind":"symbol","name":"小怪","originX":0.5,"originY":0.5,"params":[],"parts":[)"
            R"({"colorMode":"INHERIT","dx":0,"dy":0,"elementId":"el_builtin_trap","functionalIndex":null,"paramValues":{},"rgb":null},)"
            R"({"colorMode":"INHERIT","dx":1,"dy":0,"elementId":"el_builtin_safe","functionalIndex":null,"paramValues":{},"rgb":null}],"w":2})");
  // The element_id column of a component's row holds an element too, here that of the component's
  // first part, TRAP. What the object really shows is in the document's ref.
  EXPECT_EQ(p.q("SELECT group_concat(id || ':' || element_id || ':' || pos_x || ',' || pos_y || ':' || visible, ' ') AS v "
                "FROM (SELECT * FROM instances ORDER BY id)"),
            "boss:el_builtin_trap:1,1:1 c:el_builtin_trap:0,2:0");
  const std::string boss = R"({"colorMode":"INHERIT","easing":"hold","functionalIndex":null,"id":"boss","params":{},)"
                           R"("ref":{"id":")" + cid + R"(","kind":"asset"},"rgb":null,"visible":true,"x":1,"y":1})";
  // The text of c at its two keyframes. It is first named at frame 2, yet it is listed from frame
  // 0 with the same place and visibility. Its easing and rotation apply from frame 2 on. The
  // rotation key is left out where none is set and is written as 90.0 where it is.
  auto c = [&](bool at2) {
    return std::string(R"({"colorMode":"INHERIT","easing":")") + (at2 ? "linear" : "hold") +
           R"(","functionalIndex":null,"id":"c","params":{},"ref":{"id":")" + cid + R"(","kind":"asset"},"rgb":null,)" +
           (at2 ? R"("rotation":90.0,)" : "") + R"("visible":false,"x":0,"y":2})";
  };
  // There are keyframes at 0 and 2 and none at 1, where nothing changes. A keyframe lists the
  // whole layer, so boss is repeated at frame 2 although it did not change; leaving it out would
  // make it vanish.
  EXPECT_EQ(p.frames("lv_c0"),
            R"({"instanceMeta":{"boss":{"assetId":")" + cid + R"(","layerId":"la","paramValues":{}},"c":{"assetId":")" +
                cid + R"(","layerId":"la","paramValues":{}}},"layers":[{"id":"la","locked":false,"name":"a","visible":true}],)"
                R"("totalFrames":3,"tracks":[{"endFrame":2,"keyframes":[{"easing":"hold","frame":0,"objects":[)" +
                boss + "," + c(false) + R"(]},{"easing":"hold","frame":2,"objects":[)" + boss + "," + c(true) +
                R"(]}],"layerId":"la"}],"v":2})");
}

// Without declared layers, components get a layer of their own, L_symbol. Their ids have an s
// before the coordinates and no kind letter: i_c0_s1_0 is the one at (1,0). A level of one frame
// ends at frame 0.
TEST(Compile, AutomaticComponentLayer) {
  Project p;
  p.compile(level("元件 · 块", R"({"parts": [{"element": "蓝"}]})") +
            level("关", R"({"grid": [2, 1], "objects": [{"asset": "块", "at": [[1, 0]]}], "totalFrames": 1})"));
  const std::string cid = component_id("块");
  EXPECT_EQ(p.q("SELECT id || ':' || object_id || ':' || element_id AS v FROM instances"),
            "i_c0_s1_0:o_c0_s1_0:el_builtin_eliminate");
  EXPECT_EQ(p.frames("lv_c0"),
            R"({"instanceMeta":{"i_c0_s1_0":{"assetId":")" + cid + R"(","layerId":"L_symbol","paramValues":{}}},)"
            R"("layers":[{"id":"L_symbol","locked":false,"name":"组合","visible":true}],"totalFrames":1,"tracks":[)"
            R"({"endFrame":0,"keyframes":[{"easing":"hold","frame":0,"objects":[{"colorMode":"INHERIT","easing":"linear",)"
            R"("functionalIndex":null,"id":"i_c0_s1_0","params":{},"ref":{"id":")" + cid +
                R"(","kind":"asset"},"rgb":null,"visible":true,"x":1,"y":0}]}],"layerId":"L_symbol"}],"v":2})");
}

// How exits are stored and what a transition level keeps. Level 一 leads to 二, which comes later in
// the text, so names can be turned into ids only once the ids of the whole text are known.
TEST(Compile, ExitsAndExtras) {
  Project p;
  // Stored before the compile, because the exit names its sound 叮 and the compiler has to find the
  // resource by that name.
  store::Resource ding;
  ding.id = "res_000000000001";
  ding.hash = std::string(64, 'a');
  ding.kind = "audio";
  ding.name = "叮";
  store::upsert_resource(*p.db, ding);
  const auto report = p.compile(
      level("一", R"({"grid": [1, 1], "objects": [{"element": "SAFE", "at": [[0, 0]]}],
          "exit": {"end": {"to": "二", "sfx": "叮", "clip": "big"}, "win": {"to": "@next"}, "lose": {"sfx": "无"}}})") +
      level("二", R"({"grid": [1, 1], "objects": [{"element": "SAFE", "at": [[0, 0]]}], "exit": {"end": {"to": "一"}}})") +
      level("转", R"({"grid": [1, 1], "type": "transition", "slot": "small", "exit": {"end": {"to": "一"}}})"));
  // A level name becomes that level's id, an @ target is stored as written, and the lose exit,
  // which gives a sound but no target, leaves its column NULL.
  EXPECT_EQ(p.q("SELECT next_level_id || '|' || on_win_level_id || '|' || coalesce(on_lose_level_id, 'NULL') AS v "
                "FROM canvases WHERE id = 'lv_c0'"),
            "lv_c1|@next|NULL");
  // The sound is stored as the id of the resource found. The clip stays as written even though no
  // transition level has the slot "big"; that is a warning, not a refusal.
  const std::string next_ext = p.q("SELECT next_ext AS v FROM canvases WHERE id = 'lv_c0'");
  EXPECT_NE(next_ext.find(R"("sfx":"res_000000000001")"), std::string::npos) << next_ext;
  EXPECT_NE(next_ext.find(R"("clip":"big")"), std::string::npos) << next_ext;
  // A sound name that matches no resource is kept as the name, so the exit's settings are not
  // lost, and a warning asks for the import.
  EXPECT_NE(p.q("SELECT on_lose_ext AS v FROM canvases WHERE id = 'lv_c0'").find(R"("sfx":"无")"), std::string::npos);
  EXPECT_EQ(p.q("SELECT coalesce(game_mode, 'NULL') || coalesce(game_params, 'NULL') || coalesce(next_level_id, 'NULL') "
                "|| coalesce(next_ext, 'NULL') AS v FROM canvases WHERE id = 'lv_c2'"),
            R"(NULL{"slot":"small"}NULLNULL)");  // a transition keeps its slot
  // A normal level without a rule gets the complete set of default game parameters, so a reader of
  // the row need not know the defaults.
  EXPECT_EQ(p.q("SELECT game_params AS v FROM canvases WHERE id = 'lv_c1'"),
            R"({"eliminateScore":100,"failMode":"timeout","loseOnMissCount":3,"maxLives":3,"moveReward":0.1,)"
            R"("safeScore":0,"targetScore":0,"timeLimit":0,"trapDisappear":false,"trapScore":-50,"winBonus":100,)"
            R"("winCondition":"clearAll"})");
  // The order is part of the check: both exit warnings of 一 come before the layer warnings. 转 has
  // the slot "small", which is why the clip "big" finds nothing. It places no cells and so draws
  // no layer warning.
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{"一：end 出口配了转场片段「big」，但工程里没有这个槽位的转场关卡（播放时会直接跳过）",
                                      "一：lose 出口的提示音「无」在素材库里找不到（先导入素材）", "关卡「一」" + kAutoWarning,
                                      "关卡「二」" + kAutoWarning,
                                      "转：这是转场片段：不参与关卡链，出口配置不会执行（出口要配在普通关卡上）"}));
  EXPECT_TRUE(report.levels[2].is_transition);
}

// Follows the audio of one level through five compiles into the same project. They build on each
// other: import of a file, the same file again, a text without the audio key, and at last an empty
// list.
TEST(Compile, AudioByResourceAndByFile) {
  Project p;
  store::Resource bgm;
  bgm.id = "res_0000000000b1";
  bgm.hash = std::string(64, 'b');
  bgm.kind = "audio";
  bgm.name = "bgm";
  store::upsert_resource(*p.db, bgm);
  // The bytes are no real wave file. The import still succeeds, and the length is reported as
  // unknown.
  p.write("sfx/hit.wav", "not really a wave file");
  // In the raw string the doubled backslash is a JSON escape, so the path reads sfx\hit.wav; the
  // report names it with a forward slash. The two bgm entries give no layer and share the default
  // one, 音频, and they are listed out of order, 40 before 0.
  const std::string master = level("关", R"({"grid": [1, 1], "layers": [{"name": "a"}], "totalFrames": 90,
      "audio": [{"resource": "bgm", "at": 40}, {"resource": "bgm"}, {"file": "sfx\\hit.wav", "layer": "效果", "at": 5,
                 "gain": 0.8, "offsetMs": 20, "mute": true}]})");
  const auto report = p.compile(master);
  // The id of an imported resource is not known beforehand, so it is read back by the name, which
  // is the file name without its extension.
  const std::string rid = p.q("SELECT id AS v FROM resources WHERE name = 'hit'");
  ASSERT_EQ(rid.rfind("res_", 0), 0u);
  EXPECT_EQ(report.audio_notes, std::vector<std::string>{"关：音频素材已导入 sfx/hit.wav → hit（" + rid + "，时长未知）"});
  // Audio layer ids carry the layer's name in encoded form, so the expected ids are built with the
  // same function.
  const std::string a1 = "L_audio_" + encode_name("音频"), a2 = "L_audio_" + encode_name("效果");
  // Entries are sorted by frame within their layer, a muted one makes its layer invisible, and the
  // empty declared layer a does not appear at all. The gain is kept as a float: 0.8 has no exact
  // form there and reads 0.800000011920929 when printed as a double.
  EXPECT_EQ(p.frames("lv_c0"),
            R"({"instanceMeta":{},"layers":[{"id":")" + a1 + R"(","kind":"audio","locked":false,"name":"音频","visible":true},)"
            R"({"id":")" + a2 + R"(","kind":"audio","locked":false,"name":"效果","visible":false}],"totalFrames":90,"tracks":[)"
            R"({"endFrame":89,"keyframes":[{"easing":"hold","frame":0,"objects":[],"sound":{"gain":1.0,"offsetMs":0,"resourceId":"res_0000000000b1"}},)"
            R"({"easing":"hold","frame":40,"objects":[],"sound":{"gain":1.0,"offsetMs":0,"resourceId":"res_0000000000b1"}}],"layerId":")" + a1 + R"("},)"
            R"({"endFrame":89,"keyframes":[{"easing":"hold","frame":5,"objects":[],"sound":{"gain":0.800000011920929,"offsetMs":20,"resourceId":")" +
                rid + R"("}}],"layerId":")" + a2 + R"("}],"v":2})");
  // Counts the sounds, not the layers they lie on: two on 音频 and one on 效果, the muted one
  // included.
  EXPECT_EQ(report.levels[0].audio_count, 3u);

  // The same file again is found by its content.
  const auto again = p.compile(level("关", R"({"grid": [1, 1], "layers": [{"name": "a"}], "totalFrames": 90,
      "audio": [{"file": "sfx/hit.wav"}]})"));
  // The same id as before: no second resource is made. This text has a single entry and replaces
  // the three earlier ones, which is why the next compile finds one to keep.
  EXPECT_EQ(again.audio_notes, std::vector<std::string>{"关：音频素材已存在，sfx/hit.wav → hit（" + rid + "，时长未知）"});
  // Without an audio key the stored audio layers are kept and reported.
  const auto kept = p.compile(level("关", R"({"grid": [1, 1], "layers": [{"name": "a"}], "totalFrames": 90})"));
  EXPECT_EQ(kept.audio_notes,
            std::vector<std::string>{
                "关：音频未进正本，已保留库里 1 段（在编辑器保存一次即写入正本；要彻底删掉请写 \"audio\": []）"});
  EXPECT_EQ(kept.levels[0].audio_count, 1u);
  EXPECT_NE(p.frames("lv_c0").find(R"("kind":"audio")"), std::string::npos);
  // An empty list is a statement and removes the audio, while a missing key leaves the stored
  // audio alone. Treating the two alike would either drop sounds placed in the editor or make them
  // impossible to remove from the text.
  p.compile(level("关", R"({"grid": [1, 1], "layers": [{"name": "a"}], "totalFrames": 90, "audio": []})"));
  EXPECT_EQ(p.frames("lv_c0").find(R"("kind":"audio")"), std::string::npos);
}

// A file may be imported from inside the project folder only. The three paths leave it in
// different ways: by .., by an absolute path and through a link. They are refused with the same
// words.
TEST(Compile, AudioFileMustStayInsideTheProject) {
  Project p;
  TempDir outside;
  { std::ofstream(outside / "x.wav") << "sound"; }
  // The path link/x.wav looks harmless as text, with no .. and no leading slash. It is found out
  // only when the link is followed to the real location, so a check of the spelling alone would
  // let it pass.
  fs::create_symlink(outside.path(), p.root() / "link");
  for (const std::string& file : {std::string("../x.wav"), outside.path().string() + "/x.wav", std::string("link/x.wav")}) {
    const std::string msg = message_of([&] {
      p.compile(level("关", R"({"grid": [1, 1], "layers": [{"name": "a"}], "audio": [{"file": ")" + file + R"("}]})"));
    });
    EXPECT_EQ(msg, "关卡「关」的音频文件「" + file +
                       "」不在工程目录里：只能写相对工程目录的路径（不能是绝对路径、不能含 ..，也不能经链接指到工程外）")
        << file;
  }
  // The refusals come before anything is stored: after three attempts there is no resource row.
  EXPECT_EQ(p.q("SELECT count(*) AS v FROM resources"), "0");
}

// One level that sets off several checks at once, compared as a whole list because the order is
// fixed as well. At 30 frames a second a step of 29 is 0.97 s, just under the 1 s limit for blue,
// and a step of 11 is 0.37 s, under the 0.4 s limit for red. The red animation with move [0, 0]
// has a step of 1 but goes nowhere and is not reported. Three blue cells set one after another,
// plus the one already there, make the 4 at once.
TEST(Compile, WarningsInOrder) {
  Project p;
  const auto report = p.compile(
      level("元件 · 块", R"({"parts": [{"element": "蓝"}]})") +
      level("关", R"({"grid": [9, 1], "objects": [{"element": "蓝", "at": [[0, 0]]}, {"element": "红", "at": [[8, 0]]},
          {"asset": "块", "at": [[4, 0]]}],
          "animations": [{"element": "蓝", "from": 0, "to": 10, "move": [1, 0], "step": 29},
                         {"element": "红", "from": 0, "to": 10, "move": [0, 0], "step": 1},
                         {"element": "红", "from": 11, "to": 20, "move": [1, 0], "step": 11}],
          "frames": {"set": [{"at": 1, "cells": [[1, 0, "蓝"]]}, {"at": 2, "cells": [[2, 0, "蓝"]]},
                             {"at": 3, "cells": [[3, 0, "蓝"]]}]}})"));
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "关卡「关」" + kAutoWarning,
                "关：疑似用 frames.set 一格一格画蓝格移动（3 处，同屏最多会累积到 4 个）——灯上越走越多（拖尾），而且每格是新对象、"
                "判定追不上；移动请改用 animations（多段接力可画折线/绕圈），故意新增格子可忽略本条",
                "关：组合元件不会跟着 animations 动（动画只作用于蓝/红/绿格子）",
                "关：蓝格每格只停 0.97s（step=29，30fps），低于 1s 下限——人踩不到；建议 step ≥ 30",
                "关：红格每格只停 0.37s，移动可能看不清（观感下限 0.4s）"}));
}

// What a level with declared layers does not use, a time limit the level
// never reaches and a level of "totalFrames": 0 are reported naming the
// level.
TEST(Compile, IgnoredKeysOfALayeredLevelAreReported) {
  struct Case {
    const char* extra;     // keys added to a 2x1 level with one declared layer
    const char* expected;  // a piece of the warning
  };
  // One key per case, and each has to give exactly one warning. For the time limit, the level has
  // the default 60 frames, 2 seconds at 30 a second, far short of the 30 seconds asked for.
  const Case cases[] = {
      {R"("animations": [{"element": "蓝", "from": 0, "to": 59, "move": [1, 0], "step": 30}])", "1 段动画没写 layer"},
      {R"("frames": {"clear": [{"at": 1, "cells": [[0, 0]]}]})", "frames 的 set / clear / toggle"},
      {R"("palette": [[255, 0, 0]])", "palette 在写了 layers 的关卡里不生效"},
      {R"("flow": {"speed": 1})", "flow 在写了 layers 的关卡里不生效"},
      {R"("rule": {"timeLimit": 30})", "rule.timeLimit 是 30 秒，比关卡本身还长（60 帧"},
      {R"("totalFrames": 0)",
       "甲：totalFrames 是 0，按 1 帧算：这一关一开始就播完，每一帧都走一次播完出口（默认本关重开）——把 totalFrames "
       "写成要播的帧数（每秒 30 帧，不写时是 60 帧）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Project p;
    // Both cells of the 2x1 grid are filled, so the warning about empty cells stays away and the
    // count of one below belongs to the added key.
    const auto report = p.compile(level("甲", std::string(R"({"grid": [2, 1], "layers": [{"name": "玩法"}],
        "objects": [{"element": "蓝", "at": [[0, 0], [1, 0]], "layer": "玩法"}], )") + c.extra + "}"));
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0].rfind("甲：", 0), 0u) << report.warnings[0];
    EXPECT_NE(report.warnings[0].find(c.expected), std::string::npos) << report.warnings[0];
  }
  // A limit the level lasts for is not reported.
  Project p;
  // The boundary case: 900 frames at 30 a second last exactly 30 seconds, equal to the limit, and
  // that is accepted without a warning.
  EXPECT_TRUE(p.compile(level("甲", R"({"grid": [1, 1], "layers": [{"name": "玩法"}], "totalFrames": 900,
      "objects": [{"element": "蓝", "at": [[0, 0]], "layer": "玩法"}], "rule": {"timeLimit": 30}})"))
                  .warnings.empty());
}

TEST(Compile, ABlockNotFencedAsJsonIsReported) {
  Project p;
  const std::string first = level("乙", R"({"grid": [1, 1], "layers": [{"name": "玩法"}],
      "objects": [{"element": "蓝", "at": [[0, 0]], "layer": "玩法"}]})");
  p.compile(first);  // the project's grid, which the unread block cannot give
  // The block is fenced as js, so its content is not read and 甲 counts as a level that says
  // nothing. It is placed after 乙 with no grid of its own and takes the one stored by the first
  // compile.
  const auto report = p.compile(first + "## 甲\n```js\n{\"objects\": []}\n```\n");
  // The cause comes before what it leads to (the empty cells of the level).
  auto of_level = std::find_if(report.warnings.begin(), report.warnings.end(),
                               [](const std::string& w) { return w.rfind("甲：", 0) == 0; });
  // Fatal on purpose: the next check dereferences the iterator, which must not be the end. The
  // search stops at the first warning of 甲, so comparing its start also proves the order.
  ASSERT_NE(of_level, report.warnings.end()) << ::testing::PrintToString(report.warnings);
  EXPECT_EQ(of_level->rfind("甲：代码块开头写的是「```js」，不是 ```json", 0), 0u)
      << ::testing::PrintToString(report.warnings);
}

// Two rules placing the same cell on one declared layer: the first object
// stays (the second is dropped), and the warning says so; rules with
// different ids both stay, the later drawn on top, as the warning says.
TEST(Compile, SameCellOnOneLayerNamesTheObjectThatShows) {
  Project p;
  // Objects without an id get one made from the layer and the cell, so the blue and the red at
  // (0,0) are the same object to the compiler. The first rule wins and the red one is dropped.
  const auto report = p.compile(level("甲", R"({"grid": [2, 1], "layers": [{"name": "玩法"}], "objects": [
      {"element": "蓝", "at": [[0, 0], [1, 0]], "layer": "玩法"},
      {"element": "红", "at": [[0, 0]], "layer": "玩法"}]})"));
  EXPECT_EQ(report.warnings, (std::vector<std::string>{
                                 "甲：1 处摆放被忽略：同一图层上同一个对象（同一格、或同一个 id）只认先写的那条规则，先写的显示（(0,0)）"}));
  // Two rows, both blue: the one at (0,0) from the first rule and the one at (1,0).
  EXPECT_EQ(p.q("SELECT group_concat(element_id, ' ') AS v FROM (SELECT element_id FROM instances ORDER BY id)"),
            "el_builtin_eliminate el_builtin_eliminate");

  Project q;
  // Own ids make these two different objects in one cell. Nothing is dropped, both rows are
  // stored, and the warning speaks of covering instead of ignoring.
  const auto ids = q.compile(level("乙", R"({"grid": [1, 1], "layers": [{"name": "玩法"}], "objects": [
      {"element": "蓝", "at": [[0, 0]], "layer": "玩法", "id": "a"},
      {"element": "红", "at": [[0, 0]], "layer": "玩法", "id": "b"}]})"));
  EXPECT_EQ(ids.warnings, (std::vector<std::string>{"乙：1 个格子被后写的规则覆盖（(0,0)）"}));
  EXPECT_EQ(q.q("SELECT count(*) AS v FROM instances"), "2");
}

// A level whose text did not change is left alone, which protects what the editor changed in it
// since. One level with automatic layers and one with declared layers are compiled twice from the
// same text.
TEST(Compile, SecondCompileLeavesLevelsUnchanged) {
  Project p;
  const std::string master =
      level("一", R"({"grid": [2, 2], "objects": [{"element": "蓝", "pattern": "all"}]})") +
      level("二", R"({"grid": [2, 2], "layers": [{"name": "a"}], "objects": [{"layer": "a", "element": "红", "at": [[0, 0]]}]})");
  p.compile(master);
  const std::string before = p.q("SELECT group_concat(canvas_id || payload) AS v FROM canvas_frames");
  // The marker tells apart rows left alone from rows written again with the same content.
  // Comparing the documents alone would not show the difference.
  store::testing::exec(*p.db, "UPDATE canvases SET updated_at = 'marker'");
  const auto report = p.compile(master);
  EXPECT_EQ(report.unchanged_count, 2u);
  EXPECT_EQ(report.unchanged_levels, (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(p.q("SELECT group_concat(updated_at) AS v FROM canvases"), "marker,marker");
  EXPECT_EQ(p.q("SELECT group_concat(canvas_id || payload) AS v FROM canvas_frames"), before);
  EXPECT_EQ(report.revision_before, 1u);
  // The revision moves on even when no level was rebuilt, so it counts compiles and not changes.
  EXPECT_EQ(report.revision_after, 2u);
  // The list belongs to the last compile, so one that rebuilt nothing leaves it empty instead of
  // keeping the names from the compile before.
  EXPECT_TRUE(last_rebuilt_levels(p.root() / "data.sqlite").empty());
  EXPECT_EQ(report.levels.size(), 2u);
}

// A project without stored levels (a new or rebuilt database) takes its
// grid from the first level: a later level without one gets it.
TEST(Compile, ALaterLevelWithoutGridTakesTheFirstLevelsOnAnEmptyProject) {
  Project p;
  const std::string first_two = level("一", R"({"grid": [3, 2]})") + level("二", R"({"totalFrames": 30, "objects": []})");
  // group_concat over no rows is NULL, which coalesce turns into an empty string, so that an
  // untouched project can be compared too.
  const std::string levels =
      "SELECT coalesce(group_concat(name || ':' || width || 'x' || height, ','), '') AS v FROM (SELECT * FROM canvases "
      "ORDER BY ord)";
  // A later level of another grid is refused, as a compile into a project
  // that holds levels refuses it: the next compile would.
  try {
    // The first level sets 3x2 for the whole project, the second takes it, and the third asks for
    // 4x4. The refusal concerns the third level, but the two before it are not stored either, as
    // the empty list below shows.
    p.compile(first_two + level("三", R"({"grid": [4, 4]})"));
    ADD_FAILURE() << "a level of another grid was taken";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("关卡「三」的 grid 4x4 与工程 3x2 不一致"), std::string::npos) << e.message();
  }
  EXPECT_EQ(p.q(levels), "");
  p.compile(first_two + level("三", R"({"grid": [3, 2]})"));
  EXPECT_EQ(p.q(levels), "一:3x2,二:3x2,三:3x2");
}

// The record worked out without compiling is the one the compile writes,
// and working it out keeps nothing in the database.
TEST(Compile, TheRecordOfACompileIsWorkedOutWithoutWriting) {
  // The record is what later compiles use to tell which levels changed, so a prediction that
  // differs from it would misjudge them.
  Project p;
  const std::string first = level("一", R"({"grid": [2, 2], "objects": [{"element": "蓝", "pattern": "all"}]})") +
                            level("二", R"({"id": "x2", "layers": [{"name": "a"}],
                                   "objects": [{"layer": "a", "element": "红", "at": [[0, 0]]}]})");
  // Counts and the full metadata in one string. The metadata holds the revision and the copies of
  // the record, so a write that adds no rows to the tables would still be noticed.
  const std::string state = "SELECT (SELECT count(*) FROM elements) || '/' || (SELECT count(*) FROM canvases) || '/' || "
                            "coalesce((SELECT group_concat(id || '=' || payload) FROM project_meta), '') AS v";
  // The first round works on an empty project, the second on one that already holds two levels and
  // gets a third with neither id nor grid.
  for (const std::string& master : {first, first + level("三", R"({"exit": {"end": {"to": "一"}}})")}) {
    const std::string before = p.q(state);
    const auto worked_out = record_of_compile(*p.db, master, p.root());
    EXPECT_EQ(p.q(state), before);
    p.compile(master);
    // Fatal, because the next line dereferences the optional. The record was worked out before the
    // compile and is compared with the file the compile wrote.
    ASSERT_TRUE(worked_out);
    EXPECT_EQ(*worked_out, load_compiled_index(p.root()));
  }
  // The project is 2x2 by now, so this text could not be compiled. The answer is an empty
  // optional, not an exception as a compile would give.
  EXPECT_EQ(record_of_compile(*p.db, level("一", R"({"grid": [9, 9]})"), p.root()), std::nullopt);
}

// Two projects open in one process keep separate lists. The compile of b comes between the compile
// of a and the look at a's list, so a single shared list would show 乙 for both.
TEST(Compile, RebuiltLevelsBelongToTheirProject) {
  Project a, b;
  a.compile(level("甲", R"({"grid": [1, 1]})"));
  b.compile(level("乙", R"({"grid": [1, 1]})"));
  EXPECT_EQ(last_rebuilt_levels(a.root() / "data.sqlite"), std::vector<std::string>{"甲"});
  EXPECT_EQ(last_rebuilt_levels(b.root() / "data.sqlite"), std::vector<std::string>{"乙"});
}

// Three kinds of level row that the text does not hold: the untouched first level of a new
// project, which gives way; a level made in the editor, which stays; and one left over from an
// earlier compile, which is deleted once the text drops it.
TEST(Compile, StaleRowsAndPlaceholder) {
  Project p;
  store::upsert_canvas(*p.db, store::new_canvas("cv1", "关卡 1", "grid", 2, 2, "DIRECT"));
  auto mine = store::new_canvas("mine", "编辑器的", "grid", 2, 2, "DIRECT");
  mine.ord = 5;
  store::upsert_canvas(*p.db, mine);
  // None of the levels gives a grid. They can still be compiled because the project already stores
  // levels of 2x2.
  p.compile(level("一", "{}") + level("二", "{}") + level("三", "{}"));
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY id)"), "lv_c0,lv_c1,lv_c2,mine");
  // The text is one level shorter. lv_c2 came from the text, so it goes, while mine was not
  // written by a compile and is kept. The changed number of levels puts the rebuild warning first.
  const auto report = p.compile(level("一", "{}") + level("二", "{}"));
  EXPECT_EQ(report.deleted_count, 1u);
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY id)"), "lv_c0,lv_c1,mine");
  EXPECT_EQ(report.warnings.front(),
            "关卡顺序/数量变了（新增、删除或改名）→ 本次会**整体重建**，编辑器里对这些关卡的细节调整会被覆盖。只改内容不影响。");
}

// The first level of a new project given way to the text only as it was
// made: renamed, given settings or an exit, it is the user's level.
TEST(Compile, FirstLevelOfANewProjectStaysOnceChanged) {
  struct Row {
    const char* name;
    const char* change;  // SQL run on cv1, or "" for none
    bool kept;
  };
  // One row per property that makes cv1 more than an untouched placeholder. Only the first leaves
  // it as made. A new property that counts as the user's work needs a row here.
  const Row rows[] = {{"as made", "", false},
                      {"renamed", "UPDATE canvases SET name = '乙' WHERE id = 'cv1'", true},
                      {"renamed to another level's id", "UPDATE canvases SET name = 'lv_c0' WHERE id = 'cv1'", true},
                      {"settings", "UPDATE canvases SET game_params = '{\"timeLimit\":9}' WHERE id = 'cv1'", true},
                      {"exit", "UPDATE canvases SET on_lose_level_id = 'cv1' WHERE id = 'cv1'", true},
                      {"numbered by columns", "UPDATE canvases SET layout = 'column-major' WHERE id = 'cv1'", true},
                      {"another coordinate mode", "UPDATE canvases SET coord_mode = 'SERPENTINE' WHERE id = 'cv1'", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Project p;
    // Gives the project a 2x2 stage numbered by rows, so that the later change of cv1 to
    // column-major sets the level apart from its project.
    store::save_stage(*p.db, R"({"grid": {"cols": 2, "rows": 2, "layout": "row-major"}})");
    store::upsert_canvas(*p.db, store::new_canvas("cv1", "关卡 1", "grid", 2, 2, "DIRECT"));
    if (*row.change) store::testing::exec(*p.db, row.change);
    const auto report = p.compile(level("一", R"({"grid": [2, 2]})"));
    EXPECT_EQ(p.q("SELECT count(*) AS v FROM canvases WHERE id = 'cv1'"), row.kept ? "1" : "0");
    // Replaced, it is said.
    const bool said = std::any_of(report.editor_notes.begin(), report.editor_notes.end(), [](const std::string& w) {
      return w.find("没动过的空关卡") != std::string::npos;
    });
    // The note about the replaced empty level has to appear exactly when cv1 is gone. A level
    // replaced in silence and a note without a replacement both fail.
    EXPECT_EQ(said, !row.kept);
  }
}

// A reorder in the editor of two levels of one name is a change of the
// order too, and said.
TEST(Compile, ASwapOfTwoLevelsOfOneNameIsSaid) {
  Project p;
  // Both levels are called x and differ by id alone. A check of the order by names would see x, x
  // before and after and miss the swap.
  const std::string master = level("x", R"({"id": "a", "grid": [2, 2]})") + level("x", R"({"id": "b"})");
  p.compile(master);
  // An ord of -1 puts b in front of a. The compile restores the order of the text and reports it.
  store::set_canvas_ord(*p.db, "b", -1);
  const auto report = p.compile(master);
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY ord)"), "a,b");
  EXPECT_TRUE(std::any_of(report.warnings.begin(), report.warnings.end(),
                          [](const std::string& w) { return w.find("关卡顺序按正本排了") != std::string::npos; }));
}

// A level the text does not hold keeps its place among the text's levels as
// the editor shows them (by ord, then name): after the one before it.
TEST(Compile, AnEditorLevelKeepsItsPlaceAmongTheTextLevels) {
  Project p;
  const std::string master = level("一", R"({"grid": [2, 2]})") + level("二", "{}") + level("三", "{}");
  p.compile(master);
  auto mine = store::new_canvas("mine", "一b", "grid", 2, 2, "DIRECT");  // after 一 at ord 0
  store::upsert_canvas(*p.db, mine);
  p.compile(master);
  // Equal ord values are settled by the name, which is how 一b came to stand right after 一. The
  // compile has to number the levels so that it stays there and does not slip behind the last one.
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY ord, name)"),
            "lv_c0,mine,lv_c1,lv_c2");
  // A reorder in the editor since: the text's order wins, and that is said.
  store::set_canvas_ord(*p.db, "lv_c2", -1);
  const auto report = p.compile(master);
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY ord, name)"),
            "lv_c0,mine,lv_c1,lv_c2");
  EXPECT_NE(std::find(report.warnings.begin(), report.warnings.end(),
                      "关卡顺序按正本排了：编辑器里是 「三」、「一」、「一b」、「二」，现在是 「一」、「一b」、「二」、「三」"
                      "（要编辑器里的顺序，先保存再编译）"),
            report.warnings.end());
}

// An object placed on a level as the editor places one.
void place_object(Project& p, const std::string& level_id, const std::string& id) {
  // The built-in elements go in first because the new object refers to one of them, and the
  // database may not have been compiled into yet. They are upserted, so calling this again for
  // another object does no harm. The object's position is not set, and the warnings later name it
  // at (0,0).
  for (const auto& e : library::builtin_elements()) store::upsert_element(*p.db, e);
  store::Instance i;
  i.id = id;
  i.object_id = "o_" + id;
  i.canvas_id = level_id;
  i.element_id = "el_builtin_eliminate";
  i.color_mode = "INHERIT";
  store::upsert_instance(*p.db, i);
}

// Looks for a piece inside the strings instead of a whole one, for tests where other warnings may
// stand beside the one they are about.
bool has_text(const std::vector<std::string>& list, const std::string& piece) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return w.find(piece) != std::string::npos; });
}

// Compiled without a project folder and into a database with no earlier compile, so the id alone
// has to tell whether a level row is a compiler's leftover. With two levels in the text, lv_c2,
// lv_c+ and lv_cx are deleted, while lv_c1 and kept stay.
TEST(Compile, StaleRowsByTheDefaultIdRule) {
  Project p;
  for (const char* id : {"lv_c1", "lv_c+", "lv_cx", "lv_c2", "kept"})
    store::upsert_canvas(*p.db, store::new_canvas(id, id, "grid", 2, 2, "DIRECT"));
  place_object(p, "lv_c2", "x1");
  place_object(p, "lv_c2", "x2");
  // An object of the kept level shown on lv_c2, and one of lv_c2's shown on the kept level.
  place_object(p, "kept", "k1");
  // Two links across the levels in opposite directions: k1 belongs to kept and is shown on lv_c2
  // too, and x1 belongs to lv_c2 and is shown on kept. Deleting lv_c2 must remove x1 with its
  // link, but from k1 only the link to lv_c2.
  store::set_object_levels(*p.db, "k1", {"kept", "lv_c2"});
  store::set_object_levels(*p.db, "x1", {"kept"});
  const auto report = p.compile(level("一", R"({"id": "a"})") + level("二", R"({"id": "b"})"), {}, false);
  EXPECT_EQ(report.deleted_count, 3u);
  EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM (SELECT id FROM canvases ORDER BY id)"), "a,b,kept,lv_c1");
  // The links go with lv_c2, named: the kept level's object apart from lv_c2's own.
  EXPECT_EQ(p.q("SELECT group_concat(object_id || '>' || canvas_id) AS v FROM object_levels"), "k1>kept");
  EXPECT_TRUE(has_text(report.warnings, "关卡「lv_c2」（lv_c2）不在正本里，按编译器 id 规则删掉了它和它的 2 个对象；"
                                        "它上面显示的其他关卡的对象（关卡「kept」的 ELIMINATE (0,0)）随它去掉了共用"))
      << ::testing::PrintToString(report.warnings);
  // The other direction is reported from the side of the level that stays: x1 disappears from kept
  // although nobody touched that level.
  EXPECT_TRUE(has_text(report.warnings, "关卡「kept」上显示的另一关的对象（ELIMINATE (0,0)）随那一关删掉了"))
      << ::testing::PrintToString(report.warnings);
  // Each deleted by the rule is named with its objects.
  for (const std::string& said : {std::string("关卡「lv_c2」（lv_c2）不在正本里，按编译器 id 规则删掉了它和它的 2 个对象"),
                                  std::string("关卡「lv_c+」（lv_c+）不在正本里，按编译器 id 规则删掉了它和它的 0 个对象"),
                                  std::string("关卡「lv_cx」（lv_cx）不在正本里，按编译器 id 规则删掉了它和它的 0 个对象")}) {
    EXPECT_TRUE(has_text(report.warnings, said)) << said << " " << ::testing::PrintToString(report.warnings);
    EXPECT_TRUE(has_text(report.editor_notes, said)) << said;
  }
}

// A level the editor made, whatever its id, is kept by every compile, and
// one of the compiler's id form is named each time, until the text holds it
// (as a save writes it); a compile after the text left it again deletes it.
// Made after a compile, or in a new project before any compile; with the
// compile record, or with the record file gone before every compile.
TEST(Compile, AnEditorLevelIsKeptByEveryCompileUntilTheTextHoldsIt) {
  const std::string master = level("一", R"({"grid": [2, 2]})") + level("二", "{}");
  // The first id has the form the compiler gives out, the second does not. Both levels are kept,
  // but only the first is named in the warnings, since its id could be mistaken for a compiled
  // one.
  for (const std::string id : {"lv_c7", "lv_r3f9"}) {
    for (const bool new_project : {false, true}) {
      for (const bool with_record : {true, false}) {
        SCOPED_TRACE(id + (new_project ? " new project" : " compiled project") +
                     (with_record ? " with record" : " without record"));
        Project p;
        // A new project's database says which level its first master held.
        if (new_project) store::set_meta(*p.db, "md_saved_ids", R"({"ids":["cv1"],"names":["关卡 1"]})");
        else p.compile(master);
        store::upsert_canvas(*p.db, store::new_canvas(id, "新关", "grid", 2, 2, "DIRECT"));
        place_object(p, id, "mine");
        // Repeated because the first compile itself changes the stored history. A level kept once
        // could be taken for a compiled one the next time if the decision were not remembered.
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          // Without the file, what is known of earlier compiles has to come from the database.
          if (!with_record) fs::remove(compiled_index_path(p.root()));
          const auto report = p.compile(master);
          EXPECT_EQ(p.q("SELECT count(*) AS v FROM instances WHERE canvas_id = '" + id + "'"), "1");
          EXPECT_EQ(report.deleted_count, 0u);
          if (id.starts_with("lv_c")) {
            const std::string said = "关卡「新关」（" + id + "）";
            EXPECT_TRUE(has_text(report.warnings, said + "是")) << ::testing::PrintToString(report.warnings);
            EXPECT_TRUE(has_text(report.editor_notes, "编译保留了它"));
          }
        }
        // Its id written into the text by hand: refused, naming it; nothing changes.
        if (!with_record) fs::remove(compiled_index_path(p.root()));
        const std::string revision = p.q("SELECT payload AS v FROM project_meta WHERE id = 'revision'");
        // An id typed into the text by hand would make the compile write over the editor's level
        // and its object. It is refused, and the unchanged revision shows that nothing was
        // written.
        EXPECT_NE(message_of([&] { p.compile(master + level("手写", R"({"id": ")" + id + R"("})")); })
                      .find("编辑器里新建、还没保存进正本的关卡「新关」"),
                  std::string::npos);
        EXPECT_EQ(p.q("SELECT payload AS v FROM project_meta WHERE id = 'revision'"), revision);
        EXPECT_EQ(p.q("SELECT count(*) AS v FROM instances WHERE canvas_id = '" + id + "'"), "1");
        // Written into the text by a save, then taken out of it by hand.
        CompileOptions saved;
        // This entry marks the id as put into the text by a save. It is the one difference from
        // the refused compile above, which had the same kind of section with the same id.
        saved.placed[id] = LevelSource{};
        p.compile(master + level("新关", R"({"id": ")" + id + R"("})"), saved);
        EXPECT_EQ(p.q("SELECT name AS v FROM canvases WHERE id = '" + id + "'"), "新关");
        if (!with_record) fs::remove(compiled_index_path(p.root()));
        // The same text that kept the level in the three rounds now deletes it, because the last
        // compile read the level from the text. Its disappearance is therefore a decision of the
        // text.
        const auto report = p.compile(master);
        EXPECT_FALSE(has_text(report.warnings, "编译保留了它")) << ::testing::PrintToString(report.warnings);
        // A level the last compile read is deleted, named; without the
        // record file the database's copy of it tells the same.
        EXPECT_EQ(p.q("SELECT count(*) AS v FROM canvases WHERE id = '" + id + "'"), "0");
        // No objects are counted although one was placed earlier: the section compiled in between
        // declared none, and that compile had replaced the level's content.
        EXPECT_TRUE(has_text(report.warnings, "关卡「新关」（" + id + "）正本里已经没有它了：编译删掉了它和它的 0 个对象"))
            << ::testing::PrintToString(report.warnings);
      }
    }
  }
}

// Rows of the compiler's id form whose history says who made them: one an
// earlier compile of an older version kept before that was remembered (its
// digest stored, no kept list, no bases) stays; the row of the second of two
// levels of one name (the record's ids keep only the later one's) goes with
// the level, named.
TEST(Compile, RowsOfTheCompilersIdFormGoByTheirHistory) {
  {
    Project p;
    p.compile(level("一", R"({"grid": [2, 2]})"));
    store::upsert_canvas(*p.db, store::new_canvas("lv_c4", "旧的", "grid", 2, 2, "DIRECT"));
    // The digests are taken after lv_c4 was added, so the stored list includes it. With the bases
    // removed below, this digest is the remaining trace of the level, and it has to be enough to
    // keep it.
    store::set_meta(*p.db, kLevelDigestsKey, level_digests_json(level_digests(*p.db)));
    store::testing::exec(*p.db, "DELETE FROM project_meta WHERE id = 'level_bases'");
    const auto report = p.compile(level("一", R"({"grid": [2, 2]})"));
    EXPECT_EQ(p.q("SELECT count(*) AS v FROM canvases WHERE id = 'lv_c4'"), "1");
    EXPECT_TRUE(has_text(report.warnings, "关卡「旧的」（lv_c4）是在编辑器里新建的")) << ::testing::PrintToString(report.warnings);
  }
  {
    Project p;
    // Both levels called A are dropped together. They have the ids lv_c1 and lv_c2 and differ in
    // content, and lv_c1 is the one that a lookup by name would lose, so the warning is checked
    // for that one.
    p.compile(level("X", R"({"grid": [2, 2]})") + level("A", "{}") + level("A", R"({"objects": [{"element": "蓝", "at": [[0, 0]]}]})"));
    const auto report = p.compile(level("X", R"({"grid": [2, 2]})"));
    EXPECT_EQ(p.q("SELECT group_concat(id) AS v FROM canvases"), "lv_c0");
    EXPECT_EQ(report.deleted_count, 2u);
    EXPECT_TRUE(has_text(report.warnings, "关卡「A」（lv_c1）正本里已经没有它了：编译删掉了它和它的 0 个对象"))
        << ::testing::PrintToString(report.warnings);
  }
}

// A database whose kept copy of the record is not the record file's (put
// back from a copy taken before a compile that changed a level's text) is
// compiled against its own record: the level is rebuilt, and that is said.
// A kept copy a save moved on since the database's last compile (the save
// stopped before it wrote the file) leaves the file in charge, unsaid, as
// does a copy that agrees.
TEST(Compile, ADatabaseCompiledFromAnotherRecordIsJudgedByItsOwn) {
  // The two texts differ in one cell of the first level, (0,0) against (1,1). That position tells
  // which text the database was compiled from, and the second level should stay unchanged
  // throughout.
  const std::string v1 = level("一", R"({"grid": [2, 2], "objects": [{"element": "蓝", "at": [[0, 0]]}]})") + level("二", "{}");
  const std::string v2 = level("一", R"({"grid": [2, 2], "objects": [{"element": "蓝", "at": [[1, 1]]}]})") + level("二", "{}");
  const std::string said = "工程库不是按「.vrk/compiled.json」记下的那次编译留下的";
  const std::string where = "SELECT pos_x || ',' || pos_y AS v FROM instances WHERE canvas_id = 'lv_c0'";
  enum class Start { restored, moved_on_by_a_save, agreeing };
  for (const Start start : {Start::restored, Start::moved_on_by_a_save, Start::agreeing}) {
    SCOPED_TRACE(static_cast<int>(start));
    Project p;
    p.compile(v1);
    const fs::path copy = p.root() / "copy.sqlite";
    // VACUUM INTO writes a consistent copy into a single file, including changes that are still in
    // the write-ahead log. Copying the database file by itself could miss those.
    store::testing::exec(*p.db, "VACUUM INTO '" + copy.string() + "'");
    p.compile(v2);
    if (start == Start::restored) {
      // The pool is released first so that nothing has the file open while it is replaced. The
      // -wal and -shm files belong to the newer database and must go too, or SQLite could apply
      // their pages to the older copy.
      p.db.reset();
      for (const char* side : {"-wal", "-shm"}) fs::remove(p.root() / (std::string("data.sqlite") + side));
      fs::copy_file(copy, p.root() / "data.sqlite", fs::copy_options::overwrite_existing);
      p.db = store::open(p.root() / "data.sqlite");
      ASSERT_EQ(p.q(where), "0,0");
    } else if (start == Start::moved_on_by_a_save) {
      // Changes one level's entry in the database's copy of the record and leaves the file as it
      // is. The two now differ, but not because the database is older.
      CompiledIndex moved = load_compiled_index(p.root());
      moved.levels[1].second = 0;
      store::set_meta(*p.db, kCompiledRecordKey, compiled_index_json(moved));
    }
    // A dry run says it too.
    EXPECT_EQ(has_text(p.compile(v2, CompileOptions{true, false}).warnings, said), start == Start::restored);
    const auto report = p.compile(v2);
    EXPECT_EQ(p.q(where), "1,1");
    EXPECT_EQ(has_text(report.warnings, said), start == Start::restored) << ::testing::PrintToString(report.warnings);
    EXPECT_EQ(has_text(report.editor_notes, said), start == Start::restored);
    // After the restore, the record file claims that v2 was already compiled. Judged by it, level
    // 一 would count as unchanged and keep its object at (0,0). Judged by the database's own
    // record, 一 is rebuilt and 二 alone is unchanged.
    const std::vector<std::string> unchanged =
        start == Start::restored ? std::vector<std::string>{"二"} : std::vector<std::string>{"一", "二"};
    EXPECT_EQ(report.unchanged_levels, unchanged);
    // Brought in line: the next compile finds nothing to say or rebuild.
    const auto again = p.compile(v2);
    EXPECT_FALSE(has_text(again.warnings, said));
    EXPECT_EQ(again.unchanged_count, 2u);
  }
}

// A level the text holds is never taken for the placeholder of a new
// project, though the editor made it look like one since: its text
// unchanged, the editor's level stays as it is; its text changed, it is
// rebuilt from the text.
TEST(Compile, ALevelTheTextHoldsIsNeverTakenForThePlaceholder) {
  for (const bool text_changed : {false, true}) {
    SCOPED_TRACE(text_changed);
    Project p;
    const std::string master = level("一", R"({"id": "cv1", "grid": [2, 2], "objects": [{"element": "蓝", "at": [[0, 0]]}]})");
    p.compile(master);
    // Strips the compiled level until it looks like the empty first level of a new project: the
    // same id and name, no objects, no frames, no settings and no exits.
    store::testing::exec(*p.db,
                         "DELETE FROM instances; UPDATE canvas_frames SET payload = ''; UPDATE canvases SET name = '关卡 1', "
                         "level_type = 'NORMAL', game_mode = NULL, game_params = NULL, next_level_id = NULL, "
                         "on_win_level_id = NULL, on_lose_level_id = NULL, next_ext = NULL, on_win_ext = NULL, "
                         "on_lose_ext = NULL");
    std::string again = master;
    // The text replaced is 8 characters long, and so is the new one. The change moves a single
    // cell, which is enough to count as a changed text.
    if (text_changed) again.replace(again.find("[[0, 0]]"), 8, "[[1, 1]]");
    const auto report = p.compile(again);
    // With the text unchanged the editor's version stays, the name 关卡 1 and the missing object
    // included. With the text changed the level is written again and both come back.
    EXPECT_EQ(report.unchanged_count, text_changed ? 0u : 1u);
    EXPECT_EQ(p.q("SELECT name AS v FROM canvases WHERE id = 'cv1'"), text_changed ? "一" : "关卡 1");
    EXPECT_EQ(p.q("SELECT count(*) AS v FROM instances WHERE canvas_id = 'cv1'"), text_changed ? "1" : "0");
  }
}

TEST(Compile, DeclaredObjectIdsAreUniquePerLevel) {
  Project p;
  const std::string body = R"({"grid": [2, 2], "layers": [{"name": "a"}],
      "objects": [{"layer": "a", "element": "蓝", "at": [[0, 0]], "id": "hero"}, {"layer": "a", "element": "红", "at": [[1, 1]]}]})";
  p.compile(level("一", body) + level("二", body));
  // Ids have to be unique across the project, but the text may use hero in each level. The first
  // level keeps the plain ids and the second gets @ and its level id appended, for ids made from
  // the layer and cell as well.
  EXPECT_EQ(p.q("SELECT group_concat(id || '>' || canvas_id, ' ') AS v FROM (SELECT * FROM instances ORDER BY canvas_id, id)"),
            "hero>lv_c0 i_md_L_md_a_1_1>lv_c0 hero@lv_c1>lv_c1 i_md_L_md_a_1_1@lv_c1>lv_c1");
  // The document has to use the id with the suffix too, or its entries would not match the rows.
  EXPECT_NE(p.frames("lv_c1").find(R"("hero@lv_c1":{"layerId":"L_md_a"})"), std::string::npos);
  // Rewriting the second level alone keeps both levels' rows apart.
  p.compile(level("一", body) + level("二", R"({"grid": [2, 2], "layers": [{"name": "a"}],
      "objects": [{"layer": "a", "element": "绿", "at": [[0, 0]], "id": "hero"}]})"));
  // Rebuilding 二 removes its object at (1,1), which the new text no longer has, and leaves the row
  // of the same plain id in 一 alone. Deleting by the plain id would have hit the wrong level.
  EXPECT_EQ(p.q("SELECT group_concat(id || '>' || canvas_id, ' ') AS v FROM (SELECT * FROM instances ORDER BY canvas_id, id)"),
            "hero>lv_c0 i_md_L_md_a_1_1>lv_c0 hero@lv_c1>lv_c1");
}

TEST(Compile, DryRunWritesNothing) {
  Project p;
  p.write("a.wav", "sound");
  // The audio file exists and could be imported. A dry run still reports it as waiting, because an
  // import would already write to the resources.
  const auto report = p.compile(
      level("关", R"({"grid": [1, 1], "objects": [{"element": "蓝", "at": [[0, 0]]}], "audio": [{"file": "a.wav"}]})"),
      CompileOptions{true, false});
  EXPECT_TRUE(report.dry_run);
  EXPECT_EQ(report.audio_notes, std::vector<std::string>{"关：音频「a.wav」待导入（dry-run 没写素材库）"});
  // Not even the built-in and decoration elements the compile would add.
  EXPECT_EQ(p.q("SELECT (SELECT count(*) FROM elements) + (SELECT count(*) FROM canvases) + "
                "(SELECT count(*) FROM resources) + (SELECT count(*) FROM project_meta) AS v"),
            "0");
  EXPECT_FALSE(fs::exists(compiled_index_path(p.root())));
}

// One refused text with the exact message expected. The message is compared whole, since it is
// what the author of the text has to work from.
struct Failure {
  const char* what;
  bool existing;  // a 7x7 level row and revision 5 before the compile
  std::string master;
  CompileOptions options;
  std::string message;
};

// The limit is taken from the compiler's constant, so changing it there does not break these
// cases. The flow note goes inside the bracket, after the rule for counting, and is empty for
// levels without a flow.
std::string too_many_keyframes(const std::string& level, const std::string& flow_note) {
  return "关卡「" + level + "」的时间线太大：关键帧里的对象超过上限 " + std::to_string(kMaxKeyframeObjects) +
         " 个（每个图层按关键帧数 × 对象数计" + flow_note +
         "）→ 请缩短关卡（totalFrames、动画的 from 到 to）、加大动画的 step，或减少格子";
}

TEST(Compile, FailuresLeaveTheDatabaseAsItWas) {
  // The cases run from the project's grid through coordinates, exits, layers, ids and audio to
  // size. For the size limit the objects are counted once per keyframe: 49 cells over 110,000
  // frames make 5,390,000, and a flow over 432,000 frames makes 21,168,000, from a text of a few
  // lines.
  const std::vector<Failure> cases = {
      {"grid mismatch", true, level("关", R"({"grid": [8, 8]})"), {},
       "关卡「关」的 grid 8x8 与工程 7x7 不一致（工程的格阵取自库里排在最前的关卡「旧」）——不缩放、不猜，请先统一"},
      {"grid of the first stored level changed in its text", true, level("旧", R"({"id": "old", "grid": [8, 8]})"), {},
       "关卡「旧」的 grid 8x8 与工程 7x7 不一致（工程的格阵取自库里排在最前的这一关上次编译进去的 7x7，正本里改 grid "
       "不会改工程的格阵）——不缩放、不猜，请先统一"},
      {"no grid on an empty project", false, level("关", "{}"), {},
       "工程里还没有任何画布，正本的第一关「关」没写 grid：第一关必须写明确的 grid（如 [7, 7]），后面的关不写时用它"},
      {"no grid on the first level of an empty project", false,
       level("一", "{}") + level("二", R"({"grid": [2, 2]})"), {},
       "工程里还没有任何画布，正本的第一关「一」没写 grid：第一关必须写明确的 grid（如 [7, 7]），后面的关不写时用它"},
      {"zero grid", false, level("关", R"({"grid": [0, 3]})"), {}, "关卡「关」的 grid 0x3 有一边是 0：格阵的宽和高都至少是 1"},
      {"only transition levels", false, level("转", R"({"grid": [2, 2], "type": "transition"})"), {},
       "正本里全是转场片段：至少要有 1 个普通关卡"},
      {"cell out of bounds", true, level("关", R"({"objects": [{"element": "蓝", "at": [[7, 0]]}]})"), {},
       "关卡「关」的坐标 (7,0) 越界（格阵 7x7）"},
      {"frame event out of bounds", false,
       level("关", R"({"grid": [2, 2], "frames": {"toggle": [{"at": 7, "cells": [[0, 5]]}]}})"), {},
       "关卡「关」第 7 帧的坐标 (0,5) 越界（格阵 2x2）"},
      {"bad exit target", false, level("一", R"({"grid": [2, 2], "exit": {"win": {"to": "三"}}})") + level("二", R"({"grid": [2, 2]})"), {},
       "关卡「一」的 win 出口指向不存在的关卡「三」；现有：一、二"},
      {"bad @ target", false, level("一", R"({"grid": [2, 2], "exit": {"end": {"to": "@Loop"}}})"), {},
       "关卡「一」的 end 出口 to 是「@Loop」：@ 后面只能是 loop / stop / next / prev"},
      {"missing layers when required", true,
       level("关", R"({"objects": [{"element": "TRAP", "at": [[0, 0]]}]})"), {false, true},
       "关卡「关」没有声明 `layers`：图层必须显式写（层从哪来、谁盖谁都要看得见）。\n写法：`\"layers\": [ { \"name\": "
       "\"底纹\" }, { \"name\": \"玩法\" } ]`，每条 objects / frames.cells / animations 带 `layer`；\n或者在编辑器里保存一次"
       "（保存会自动补全 layers）。\n迁移老工程：`qvx compile <工程> --legacy` 可临时放宽。"},
      {"unknown numbering layout", false, level("关", R"({"grid": [2, 2], "layout": "snake"})"), {},
       "关卡「关」的 layout「snake」不认识：可选 row-major（逐行）/ column-major（逐列）"},
      {"unknown component", false, level("关", R"({"grid": [2, 2], "objects": [{"asset": "无", "at": [[0, 0]]}]})"), {},
       "关卡「关」引用的组合元件「无」不存在；可用：(无)（正本里用 `## 元件 · 名字` 先定义）"},
      {"per-frame cell naming nothing", false,
       level("元件 · 块", R"({"parts": [{"element": "蓝"}]})") +
           level("关", R"({"grid": [2, 2], "layers": [{"name": "a"}],
               "frames": {"cells": [{"layer": "a", "frame": 0, "x": 0, "y": 0, "ref": "不存在"}]}})"),
       {}, "关卡「关」引用的组合元件「不存在」不存在；可用：块（正本里用 `## 元件 · 名字` 先定义）"},
      {"duplicate ids", false, level("一", R"({"grid": [2, 2], "id": "x"})") + level("二", R"({"grid": [2, 2], "id": "x"})"), {},
       "关卡 id 重复：第 1 关「一」和第 2 关「二」都是 `x`\n每关的 id 必须唯一（导出时会自动写入，手改正本时不要连 id "
       "一起复制粘贴）"},
      {"audio resource missing", false,
       level("关", R"({"grid": [2, 2], "totalFrames": 10, "audio": [{"resource": "a"}]})"), {},
       "关卡「关」音频「a」：素材库里找不到「a」（库里还没有任何音频，先 `qvx asset import` 或写 `file` 导入）"},
      {"audio after the end", false, level("关", R"({"grid": [2, 2], "totalFrames": 10, "audio": [{"file": "a.wav", "at": 10}]})"),
       {}, "关卡「关」音频轨「音频」的 at=10 超出总帧数 10（第 0..9 帧）——要么改小 at，要么把 totalFrames 写大"},
      // speed × frame once overflowed to infinity and became a palette index.
      {"flow speed out of range", false,
       level("关", R"({"grid":[7,7],"objects":[{"element":"ELIMINATE","at":[[0,0]]}],"palette":[[1,2,3]],"flow":{"speed":1e308}})"),
       {}, "关卡「关」的 flow.speed 1e+308 超出范围：每帧最多走 1000000 个调色板颜色"},
      // A few bytes of text asking for a keyframe per object per frame over 4 hours.
      {"keyframes of a declared layer", false,
       level("关", R"({"grid": [7, 7], "layers": [{"name": "玩法"}],
           "objects": [{"layer": "玩法", "element": "ELIMINATE", "pattern": "all"}],
           "animations": [{"layer": "玩法", "from": 0, "to": 431999, "move": [1, 0]}]})"),
       {}, too_many_keyframes("关", "")},
      // One layer of a small level moving over 110,000 frames: 49 objects on
      // each of 110,000 keyframes.
      {"keyframes of a long moving layer", false,
       level("长", R"({"grid": [7, 7], "totalFrames": 110000, "layers": [{"name": "玩法"}],
           "objects": [{"layer": "玩法", "element": "ELIMINATE", "pattern": "all"}],
           "animations": [{"layer": "玩法", "from": 0, "to": 109999, "move": [1, 0]}]})"),
       {}, too_many_keyframes("长", "")},
      {"keyframes of a moving automatic level", false,
       level("长", R"({"grid": [7, 7], "totalFrames": 110000,
           "objects": [{"element": "SAFE", "pattern": "all"}],
           "animations": [{"element": "SAFE", "from": 0, "to": 109999, "move": [0, 1]}]})"),
       {false, false}, too_many_keyframes("长", "")},
      {"object naming no element", false,
       level("关", R"({"grid": [2, 2], "layers": [{"name": "a"}],
           "frames": {"cells": [{"layer": "a", "frame": 3, "id": "跑者", "x": 0, "y": 0}]}})"),
       {}, "关卡「关」图层「a」的对象 跑者 没有任何 ref（cells 里要写 ref 或用 objects 声明基线）"},
      {"keyframes of a flowing automatic level", false,
       level("关", R"({"grid": [7, 7], "objects": [{"element": "ELIMINATE", "pattern": "all"}],
           "palette": [[1, 2, 3], [4, 5, 6]], "flow": {"speed": 1}, "totalFrames": 432000})"),
       {}, too_many_keyframes("关", "；有 flow 时每一帧都是关键帧")},
  };
  for (const auto& c : cases) {
    Project p;
    // The file is there in each case, so the audio case fails because of its frame, 10 in a level
    // with frames 0 to 9, and not because the file is missing.
    p.write("a.wav", "sound");
    // Puts a 7x7 level into the project for the cases that need something to disagree with or to
    // take a grid from. The revision is part of the state compared below, so a compile that fails
    // after raising it is noticed.
    if (c.existing) {
      store::upsert_canvas(*p.db, store::new_canvas("old", "旧", "grid", 7, 7, "DIRECT"));
      store::set_meta(*p.db, "revision", "5");
    }
    const std::string state_sql =
        "SELECT (SELECT count(*) FROM elements) || '/' || (SELECT count(*) FROM canvases) || '/' || "
        "(SELECT count(*) FROM resources) || '/' || coalesce((SELECT group_concat(id || '=' || payload) FROM project_meta), '') AS v";
    const std::string before = p.q(state_sql);
    EXPECT_EQ(message_of([&] { p.compile(c.master, c.options); }), c.message) << c.what;
    EXPECT_EQ(p.q(state_sql), before) << c.what;
    // A dry run refuses what the compile refuses, with the same words.
    CompileOptions dry = c.options;
    dry.dry_run = true;
    EXPECT_EQ(message_of([&] { p.compile(c.master, dry); }), c.message) << c.what << " (dry run)";
    EXPECT_EQ(p.q(state_sql), before) << c.what << " (dry run)";
  }
}

// A level within the object limit whose document passes what a row of the
// database holds is refused before its document is stored, by the compile
// and by a dry run alike, naming the level, the size and the limit, and the
// database stays as it was; with room for it, the same document is stored.
// The database's length limit is set low for the test. Built whole and
// written in pieces.
TEST(Compile, ADocumentPastWhatItsRowHoldsIsRefusedByName) {
  // Both settings are global to the process. The destructor puts them back even when a fatal check
  // leaves the test early, so later tests do not run with a small limit.
  struct Back {
    std::uint64_t pieces_from = piecewise_keyframe_objects();
    ~Back() {
      piecewise_keyframe_objects() = pieces_from;
      store::set_length_limit_for_tests(0);
    }
  } back;
  // 400 cells that move on each of 8 frames give 3,200 objects, few enough for the object limit
  // but a document large enough to test the size of a row.
  const std::string master = level("长", R"({"grid": [20, 20], "totalFrames": 8, "layers": [{"name": "玩"}],
      "objects": [{"layer": "玩", "element": "TRAP", "pattern": "all"}],
      "animations": [{"layer": "玩", "from": 0, "to": 7, "move": [1, 0]}], "audio": [{"resource": "bgm", "at": 2}]})");
  // The threshold decides how a document is written: the largest value keeps it whole, and 0 sends
  // it down the path in pieces. Both paths have to refuse with the same size and the same words.
  for (const std::uint64_t pieces_from : {UINT64_MAX, std::uint64_t{0}}) {
    SCOPED_TRACE(pieces_from ? "whole" : "in pieces");
    piecewise_keyframe_objects() = pieces_from;
    std::string doc;
    {
      // A first project without the limit shows what the document looks like and how long it is.
      // The second gets the same bgm id, so its document will be the same text.
      Project p;
      store::testing::add_bgm(*p.db, "res_0000000000b1", 'b');
      p.compile(master);
      doc = p.frames("lv_c0");
    }
    Project p;
    store::testing::add_bgm(*p.db, "res_0000000000b1", 'b');
    // The limit takes effect when a database is opened, so the pool is closed and opened again
    // around it. It is set back to 0 right after, and the pool just opened keeps its own.
    const auto limit = [&](std::uint64_t bytes) {
      p.db.reset();
      store::set_length_limit_for_tests(static_cast<std::int64_t>(bytes));
      p.db = store::open(p.dir / "data.sqlite");
      store::set_length_limit_for_tests(0);
    };
    // A limit of exactly the document's length is not enough, because the row holds more than the
    // document. The room left is therefore smaller than the document, which the check below makes
    // sure of.
    limit(doc.size());
    const std::uint64_t room = store::frames_room(*p.db, "lv_c0");
    ASSERT_LT(room, doc.size());
    const std::string message = "关卡「长」的时间线太大：帧数据有 " + std::to_string(doc.size()) +
                                " 字节，超过数据库一项能存的上限 " + std::to_string(room) +
                                " 字节 → 请缩短关卡（totalFrames、动画的 from 到 to）、加大动画的 step，或减少格子";
    const std::string state_sql =
        "SELECT (SELECT count(*) FROM elements) || '/' || (SELECT count(*) FROM canvases) || '/' || "
        "(SELECT count(*) FROM instances) || '/' || (SELECT count(*) FROM project_meta) AS v";
    const std::string before = p.q(state_sql);
    EXPECT_EQ(message_of([&] { p.compile(master, CompileOptions{true, false}); }), message) << "dry run";
    EXPECT_EQ(message_of([&] { p.compile(master); }), message);
    EXPECT_EQ(p.q(state_sql), before);
    // With 64 bytes more there is space for the rest of the row, and the same text compiles.
    limit(doc.size() + 64);
    EXPECT_EQ(message_of([&] { p.compile(master); }), "<no error>");
    // Compared inside EXPECT_TRUE, so that a difference does not print two long documents.
    EXPECT_TRUE(p.frames("lv_c0") == doc);
  }
}

TEST(Compile, RemovedComponentIsUnknownNotAStaleAsset) {
  Project p;
  p.compile(level("元件 · 块", R"({"parts": [{"element": "蓝"}]})") +
            level("关", R"({"grid": [2, 2], "objects": [{"asset": "块", "at": [[0, 0]]}]})"));
  // The asset row from the first compile is still in the database, but components are looked up
  // among those the text defines. Using the stored row would let a level depend on something its
  // text no longer has.
  EXPECT_EQ(message_of([&] { p.compile(level("关", R"({"objects": [{"asset": "块", "at": [[0, 0]]}]})")); }),
            "关卡「关」引用的组合元件「块」不存在；可用：(无)（正本里用 `## 元件 · 名字` 先定义）");
  EXPECT_EQ(p.q("SELECT count(*) AS v FROM assets"), "1");  // the failed compile changed nothing
}

// A file to import needs the folder it is relative to, so audio files are refused without one.
// Everything else can be compiled.
TEST(Compile, WithoutProjectFolder) {
  Project p;
  EXPECT_EQ(message_of([&] { p.compile(level("关", R"({"grid": [1, 1], "audio": [{"file": "a.wav"}]})"), {}, false); }),
            "关卡「关」音频要导入文件「a.wav」，但这次编译拿不到工程目录（用 `qvx compile <工程目录>` 编，别只给单个 md）");
  p.compile(level("关", R"({"grid": [1, 1]})"), {}, false);
  const auto report = p.compile(level("关", R"({"grid": [1, 1]})"), {}, false);
  EXPECT_EQ(report.unchanged_count, 0u);  // no record: every level is written
  EXPECT_FALSE(fs::exists(compiled_index_path(p.root())));
}


// A level's document written into its row in pieces (counted first, then
// written) is the text the whole build gives, byte for byte, stored as text
// as the bake's piece reading wants it: declared and automatic layers,
// components, a flow, audio tracks after no layer track, and a level of
// more than one piece.
TEST(Compile, DocumentsWrittenInPiecesAreTheWholeText) {
  // The levels cover different ways to build a document: two declared layers with a component,
  // per-frame cells and audio; automatic layers with a flow and a toggle; audio alone; nothing at
  // all; and a large moving level of 400 cells over 150 frames, 60,000 objects in its keyframes.
  const std::string master =
      level("元件 · 块", R"({"parts": [{"element": "蓝"}, {"element": "红", "at": [1, 0]}]})") +
      level("一", R"({"grid": [20, 20], "totalFrames": 40, "layers": [{"name": "底"}, {"name": "玩"}],
          "objects": [{"layer": "底", "element": "STATIC", "rgb": [1, 2, 3], "pattern": "checkerboard"},
            {"layer": "玩", "element": "蓝", "at": [[1, 1], [2, 2]]}, {"layer": "玩", "asset": "块", "at": [[3, 3]], "id": "boss"}],
          "animations": [{"layer": "玩", "from": 0, "to": 30, "move": [1, 0], "step": 3}],
          "frames": {"cells": [{"layer": "玩", "frame": 5, "id": "runner", "x": 0, "y": 3, "ref": "绿"},
            {"layer": "玩", "frame": 20, "id": "runner", "x": 4, "y": 3, "easing": "easeOut"}]},
          "audio": [{"resource": "bgm", "at": 4}]})") +
      level("二", R"({"grid": [20, 20], "totalFrames": 30, "objects": [{"element": "SAFE", "pattern": "all"}, {"asset": "块", "at": [[0, 0]]}],
          "palette": [[255, 0, 0], [0, 255, 0]], "flow": {"speed": 0.5}, "frames": {"toggle": [{"at": 7, "cells": [[1, 1]]}]}})") +
      level("三", R"({"totalFrames": 10, "audio": [{"resource": "bgm", "at": 0}]})") + level("四", "{}") +
      level("五", R"({"grid": [20, 20], "totalFrames": 150, "layers": [{"name": "玩"}],
          "objects": [{"layer": "玩", "element": "TRAP", "pattern": "all"}],
          "animations": [{"layer": "玩", "from": 0, "to": 149, "move": [0, 1]}]})");
  // Compiles the text into a new project with the given threshold and returns the five documents.
  // The threshold is global, so the old value is put back on both ways out, and an exception is
  // passed on.
  const auto stored = [&](std::uint64_t pieces_from) {
    const std::uint64_t kept = piecewise_keyframe_objects();
    piecewise_keyframe_objects() = pieces_from;
    Project p;
    store::testing::add_bgm(*p.db, "res_0000000000b1", 'b');
    try {
      p.compile(master);
    } catch (...) {
      piecewise_keyframe_objects() = kept;
      throw;
    }
    piecewise_keyframe_objects() = kept;
    // SQLite stores a value by its own type and not by the column's, so a document written as raw
    // bytes would stay a blob. Its content could still look right when read back, which is why the
    // type is checked apart.
    EXPECT_EQ(p.q("SELECT count(*) AS v FROM canvas_frames WHERE typeof(payload) <> 'text'"), "0");
    std::vector<std::string> docs;
    for (const char* id : {"lv_c0", "lv_c1", "lv_c2", "lv_c3", "lv_c4"}) docs.push_back(p.frames(id));
    return docs;
  };
  const auto whole = stored(UINT64_MAX);
  const auto pieces = stored(0);
  ASSERT_EQ(whole.size(), pieces.size());
  // Makes sure that the fifth level is longer than two pieces, so the joins between pieces are
  // really exercised.
  EXPECT_GT(whole[4].size(), 2 * TextPieces::kPiece);  // three pieces and more
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_NE(whole[i], "<none>") << i;
    EXPECT_TRUE(whole[i] == pieces[i]) << "level " << i << ": " << whole[i].size() << " vs " << pieces[i].size();
  }
}

}  // namespace
}  // namespace tavik::compile
