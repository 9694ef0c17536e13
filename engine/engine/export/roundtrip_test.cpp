// Master text → database → master text → database: the export writes back
// what the compiler reads. Exporting again gives the same files byte for
// byte, and compiling the exported files gives the same database.
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <map>
#include <set>
#include <random>

namespace tavik::export_ {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using store::testing::TempDir;

// Every row of every table, keyed by table and primary key, without the
// time stamps. Frame documents are kept as JSON to show a short difference.
struct Dump {
  std::map<std::string, std::string> rows;
  std::map<std::string, json> frames;
};

Dump dump(store::Pool& pool) {
  Dump out;
  auto c = pool.acquire();
  std::vector<std::string> tables;
  {
    auto st = c->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (st.step()) tables.push_back(st.req_text("name"));
  }
  for (const auto& table : tables) {
    auto st = c->prepare("SELECT * FROM \"" + table + "\"");
    while (st.step()) {
      sqlite3_stmt* raw = st.raw();
      std::string key = table, value;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        const std::string name = sqlite3_column_name(raw, i);
        if (name == "created_at" || name == "updated_at") continue;
        const unsigned char* t = sqlite3_column_text(raw, i);
        std::string v = t ? reinterpret_cast<const char*>(t) : "NULL";
        if (i == 0) key += ":" + v;
        if (table == "canvas_frames" && name == "payload") {
          out.frames[key] = json::parse(v);
          v = "…";
        }
        value += name + "=" + v + "|";
      }
      out.rows[key] = value;
    }
  }
  return out;
}

// Drops keyframes that repeat the one before them: an event that changes
// nothing (a clear of an empty cell) leaves such a keyframe, and nothing in
// the master text can say it again.
void drop_repeated_keyframes(Dump& d) {
  for (auto& [k, doc] : d.frames) {
    for (auto& t : doc["tracks"]) {
      json kept = json::array();
      for (auto& kf : t["keyframes"]) {
        if (!kept.empty() && kept.back()["objects"] == kf["objects"] && !kf.contains("sound")) continue;
        kept.push_back(kf);
      }
      t["keyframes"] = std::move(kept);
    }
  }
}

void expect_same(const Dump& a, const Dump& b) {
  for (const auto& [k, v] : a.rows) {
    // What the last save wrote is the exporting project's own note, and
    // the copy of the compile record and the levels' bases describe the
    // text, not the rows.
    if (k == "project_meta:md_saved_ids" || k == "project_meta:level_digests" ||
        k == "project_meta:component_digests" || k == "project_meta:compiled_record" ||
        k == "project_meta:md_file_states" || k == "project_meta:level_bases")
      continue;
    auto it = b.rows.find(k);
    if (it == b.rows.end()) ADD_FAILURE() << "row gone: " << k << " " << v;
    else EXPECT_EQ(it->second, v) << k;
  }
  for (const auto& [k, v] : b.rows)
    if (!a.rows.count(k)) ADD_FAILURE() << "row added: " << k << " " << v;
  for (const auto& [k, v] : a.frames) {
    auto it = b.frames.find(k);
    if (it == b.frames.end()) continue;  // reported with the rows
    auto patch = json::diff(v, it->second);
    EXPECT_TRUE(patch.empty()) << k << ": " << patch.dump().substr(0, 2000);
  }
}

// What a level shows, whatever its layers and generated ids: the placed
// instances without their ids, and on every frame the objects of every track
// (element or component, place, colour, visibility), and its sounds.
void expect_same_content(const Dump& a, const Dump& b) {
  auto strip = [](const Dump& d) {
    Dump out;
    std::multiset<std::string> instances;
    for (const auto& [k, v] : d.rows) {
      if (k.rfind("instances:", 0) == 0) {
        instances.insert(v.substr(v.find("|canvas_id=")));
        continue;
      }
      if (k.rfind("object_levels:", 0) == 0 || k.rfind("canvas_frames:", 0) == 0) continue;
      out.rows[k] = v;
    }
    std::string all;
    for (const auto& i : instances) all += i + "\n";
    out.rows["instances"] = all;
    for (const auto& [k, doc] : d.frames) {
      json shown = json::array();
      const std::uint32_t total = doc.value("totalFrames", 0u);
      for (std::uint32_t f = 0; f < total; ++f) {
        std::multiset<std::string> objects;
        for (const auto& t : doc["tracks"]) {
          const json* list = keyframe_objects_at(t["keyframes"], f);
          if (!list) continue;
          for (const auto& o : *list)
            objects.insert(json::array({o["ref"], o["x"], o["y"], o["rgb"], o["visible"]}).dump());
        }
        shown.push_back(std::vector<std::string>(objects.begin(), objects.end()));
      }
      out.frames[k] = json{{"frames", shown}, {"audio", export_audio(doc, {}, {})}, {"totalFrames", total}};
    }
    return out;
  };
  expect_same(strip(a), strip(b));
}

std::string level(const std::string& name, const std::string& json) {
  return "## " + name + "\n```json\n" + json + "\n```\n\n";
}

// Components live outside the levels' files: both compiles read them, and a
// master of their own holds them in the project.
const std::string kComponents =
    level("元件 · 小怪", R"({"parts": [{"element": "TRAP", "at": [0, 0]}, {"element": "SAFE", "at": [1, 0]}]})");

struct SampleProject {
  TempDir dir;
  store::PoolPtr db = store::open(dir / "data.sqlite");
  SampleProject() {
    store::testing::add_bgm(*db, "res_0000000000b1", 'b');
    const stdfs::path levels = dir / stdfs::path(u8"关卡");
    stdfs::create_directories(levels);
    fsx::atomic_write(levels / "00-components.md", kComponents);
  }
  void compile(const std::string& text) { compile::compile_masters(*db, text, dir.path(), "qvx", {}); }
  // The exported files by name, and their texts joined in order.
  std::map<std::string, std::string> files;
  std::string exported() {
    auto report = export_masters(*db, dir.path());
    for (const auto& w : report.warnings) ADD_FAILURE() << w;
    std::string all;
    for (const auto& f : report.files) {
      auto text = fsx::read_file(dir.path() / stdfs::path(std::u8string(f.begin(), f.end())));
      files[f] = text;
      all += text + "\n";
    }
    return all;
  }
};

void expect_round_trip(const std::string& levels) {
  SampleProject a;
  a.compile(kComponents + levels);
  const std::string first = a.exported();
  SampleProject b;
  b.compile(kComponents + first);
  expect_same(dump(*a.db), dump(*b.db));
  const std::string second = b.exported();
  EXPECT_EQ(second, first);
  EXPECT_EQ(b.files, a.files);
}

TEST(ExportRoundTrip, AutomaticLayers) {
  // Ability cells coloured by a flowing palette keep their ability;
  // decorations, components and exits with their extras come back alike.
  expect_round_trip(
      level("自动", R"({"grid": [5, 4], "objects": [{"element": "ELIMINATE", "at": [[0, 0], [2, 1]]},
          {"element": "TRAP", "at": [[4, 3]]}, {"element": "STATIC", "rgb": [10, 20, 30], "at": [[1, 1]]},
          {"asset": "小怪", "at": [[2, 2]]}], "palette": [[255, 0, 0], [0, 0, 255]], "flow": {"speed": 0.5},
          "totalFrames": 12, "rule": {"mode": "score", "lives": 3}, "audio": [{"resource": "bgm", "at": 2, "gain": 0.25}],
          "exit": {"end": {"to": "静", "clip": "big", "reset": {"lights": true}},
                   "win": {"to": "@loop", "screen": {"key": "win", "text": "好"}}}})") +
      level("静", R"({"grid": [5, 4], "objects": [{"element": "SAFE", "at": [[0, 0]]}],
          "palette": [[1, 2, 3], [4, 5, 6]], "exit": {"lose": {"to": "自动", "sfx": "boom"}}})"));
}

TEST(ExportRoundTrip, StandingAutomaticLevelDeclaresItsLayers) {
  // Saved once, a level without layers is written with the layers it was
  // given, so a compile that requires layers takes it; what it shows stays.
  SampleProject a;
  a.compile(kComponents + level("静", R"({"grid": [4, 3], "objects": [{"element": "TRAP", "at": [[0, 0], [3, 2]]},
      {"element": "STATIC", "rgb": [7, 8, 9], "at": [[1, 1]]}, {"asset": "小怪", "at": [[1, 2]]}],
      "exit": {"end": {"to": "@loop"}}})"));
  const std::string text = a.exported();
  EXPECT_NE(text.find(R"("layers": [{"id":"L_deco","locked":false,"name":"装饰","visible":true},)"), std::string::npos)
      << text;
  SampleProject b;
  compile::CompileOptions strict;
  strict.layers_required = true;
  compile::compile_masters(*b.db, kComponents + text, b.dir.path(), "qvx", strict);
  expect_same_content(dump(*a.db), dump(*b.db));
  SampleProject c;
  c.compile(kComponents + b.exported());
  expect_same(dump(*b.db), dump(*c.db));
}

TEST(ExportRoundTrip, AutomaticMovesAndEvents) {
  expect_round_trip(
      // A move that ends before the level does, and one that starts late
      // (its two cells half the grid apart: every shift fits two ways).
      level("移", R"({"grid": [6, 6], "totalFrames": 20,
          "objects": [{"element": "ELIMINATE", "at": [[0, 0], [2, 0]]}, {"element": "TRAP", "at": [[0, 3], [1, 3]]}],
          "animations": [{"element": "ELIMINATE", "from": 0, "to": 9, "move": [1, 0], "step": 2}]})") +
      level("迟", R"({"grid": [6, 6], "totalFrames": 40,
          "objects": [{"element": "TRAP", "at": [[0, 1], [0, 4]]}],
          "animations": [{"element": "TRAP", "from": 10, "to": 30, "move": [0, -1], "step": 10}]})") +
      // Cells that come, go and come back.
      level("闪", R"({"grid": [6, 6], "totalFrames": 30, "objects": [{"element": "SAFE", "at": [[1, 1], [2, 2]]}],
          "frames": {"set": [{"at": 5, "cells": [[3, 3, "TRAP"]]}, {"at": 15, "cells": [[1, 1, "SAFE"]]}],
                     "clear": [{"at": 10, "cells": [[3, 3], [1, 1]]}, {"at": 20, "cells": [[2, 2]]}]}})"));
}

TEST(ExportRoundTrip, FlowingPaletteWithEvents) {
  // Keyframes on every frame; events only where the cells change.
  SampleProject a;
  a.compile(kComponents + level("流", R"({"grid": [4, 4], "totalFrames": 40, "palette": [[9, 9, 9], [200, 0, 0]],
      "flow": {"speed": 0.25}, "objects": [{"element": "SAFE", "at": [[0, 0], [1, 1]]}],
      "frames": {"set": [{"at": 5, "cells": [[3, 3, "TRAP"]]}], "clear": [{"at": 20, "cells": [[0, 0]]}]}})"));
  const std::string text = a.exported();
  EXPECT_NE(text.find("  \"frames\": {\n"
                      "    \"clear\": [{\"at\":20,\"cells\":[[0,0]]}],\n"
                      "    \"set\": [{\"at\":5,\"cells\":[[3,3,\"TRAP\"]]},{\"at\":20,\"cells\":[[3,3,\"TRAP\"]]}]\n"
                      "  },\n"),
            std::string::npos)
      << text;
  SampleProject b;
  b.compile(kComponents + text);
  expect_same(dump(*a.db), dump(*b.db));
}

TEST(ExportRoundTrip, RelayOfMovesOnALayer) {
  expect_round_trip(level("接力", R"({"grid": [6, 6], "totalFrames": 30, "layers": [{"name": "走"}],
      "objects": [{"layer": "走", "element": "TRAP", "at": [[0, 0], [2, 3]]}],
      "animations": [{"layer": "走", "from": 0, "to": 10, "move": [1, 0], "step": 5},
                     {"layer": "走", "from": 10, "to": 20, "move": [0, 1], "step": 5}]})"));
}

TEST(ExportRoundTrip, RelayOfMovesOfAnElement) {
  expect_round_trip(level("接力", R"({"grid": [6, 6], "totalFrames": 40,
      "objects": [{"element": "TRAP", "at": [[0, 0], [2, 3]]}, {"element": "SAFE", "at": [[5, 5]]}],
      "animations": [{"element": "TRAP", "from": 0, "to": 12, "move": [1, 0], "step": 5},
                     {"element": "TRAP", "from": 12, "to": 22, "move": [0, -1], "step": 5},
                     {"element": "SAFE", "from": 3, "to": 9, "move": [-1, -1], "step": 3}]})"));
}

TEST(ExportRoundTrip, DeclaredLayerDetails) {
  expect_round_trip(level("细", R"({"grid": [5, 5], "totalFrames": 30,
      "layers": [{"name": "上", "locked": true}, {"id": "L2", "name": "下"}],
      "objects": [{"layer": "上", "asset": "小怪", "at": [[0, 0], [3, 3]], "params": {"tint": [1, 2, 3]}},
                  {"layer": "上", "asset": "小怪", "at": [[1, 4]]},
                  {"layer": "L2", "element": "TRAP", "pattern": "border"},
                  {"layer": "L2", "id": "m", "element": "SAFE", "at": [[2, 2]], "params": {"k": 1}}],
      "frames": {"cells": [
          {"layer": "L2", "frame": 5, "id": "m", "x": 2, "y": 3, "easing": "easeIn", "easeAmount": 40, "scaleX": 1.5},
          {"layer": "L2", "frame": 10, "id": "m", "x": 3, "y": 3, "path": [[2.5, 3.0], [3.0, 3.5]], "alpha": 0.25},
          {"layer": "L2", "frame": 20, "id": "m", "x": 3, "y": 3, "visible": false, "rotations": 2},
          {"layer": "上", "frame": 12, "id": "late", "x": 4, "y": 0, "ref": "ELIMINATE", "rotation": 45.5}]}})"));
}

TEST(ExportRoundTrip, DeclaredLayers) {
  expect_round_trip(
      level("图层", R"({"grid": [4, 4], "layers": [{"name": "玩法"}, {"name": "背景", "visible": false}],
          "objects": [{"layer": "玩法", "element": "ELIMINATE", "at": [[3, 1], [0, 2]]},
                      {"layer": "背景", "element": "TRAP", "at": [[1, 1]]},
                      {"layer": "背景", "element": "STATIC", "rgb": [9, 8, 7], "at": [[2, 3]]}],
          "animations": [{"layer": "玩法", "from": 0, "to": 4, "move": [1, 0], "step": 2}], "totalFrames": 6,
          "audio": [{"resource": "bgm", "at": 3, "gain": 0.5, "layer": "人声", "mute": true, "offsetMs": 20},
                    {"resource": "bgm", "at": 0}]})") +
      level("格", R"({"grid": [4, 4], "layers": [{"name": "a", "id": "la"}],
          "objects": [{"layer": "la", "asset": "小怪", "at": [[1, 1]], "id": "boss"}],
          "frames": {"cells": [{"layer": "la", "frame": 2, "id": "c", "x": 0, "y": 2, "ref": "小怪", "visible": false,
                                "easing": "linear", "rotation": 90},
                               {"layer": "la", "frame": 4, "id": "boss", "x": 2, "y": 1, "alpha": 0.5}]},
          "totalFrames": 6, "exit": {"lose": {"to": "图层"}}})") +
      level("转", R"({"grid": [4, 4], "type": "transition", "slot": "small", "layers": [{"name": "x"}],
          "objects": [{"layer": "x", "element": "SAFE", "at": [[0, 0]]}]})"));
}


// Random levels written the way a designer writes them: groups of one
// element together, events and cells in frame order.
json random_level(std::mt19937& rng, bool declared) {
  auto r = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int w = r(3, 8), h = r(3, 8), total = r(3, 40);
  const char* kinds[] = {"ELIMINATE", "TRAP", "SAFE"};
  json lv = {{"grid", {w, h}}, {"totalFrames", total}};
  json objects = json::array();
  auto by = [](const char* key) {
    return [key](const json& a, const json& b) { return a[key] < b[key]; };
  };
  if (!declared) {
    for (const char* kind : kinds) {
      if (r(0, 2) == 0) continue;
      json at = json::array();
      for (int i = r(1, 4); i > 0; --i) at.push_back({r(0, w - 1), r(0, h - 1)});
      objects.push_back({{"element", kind}, {"at", at}});
    }
    if (r(0, 2) == 0)
      objects.push_back({{"element", "STATIC"}, {"rgb", {r(0, 255), r(0, 255), r(0, 255)}}, {"at", {{r(0, w - 1), r(0, h - 1)}}}});
    if (r(0, 3) == 0) objects.push_back({{"asset", "小怪"}, {"at", {{r(0, w - 2), r(0, h - 1)}}}});
    if (r(0, 2) == 0) {
      json palette = json::array();
      for (int i = r(1, 3); i > 0; --i) palette.push_back({r(0, 255), r(0, 255), r(0, 255)});
      lv["palette"] = palette;
      if (r(0, 1)) lv["flow"] = {{"speed", r(1, 4) * 0.25}};
    }
    const int mode = r(0, 3);
    if (mode == 1) {
      // One move, sometimes followed by a second of the same element.
      const int step = r(1, 5), from = r(0, 5), to = from + step * r(1, 5) + r(0, 2);
      const char* kind = kinds[r(0, 2)];
      lv["animations"] = {{{"element", kind}, {"from", from}, {"to", to}, {"move", {r(-1, 1), r(-1, 1)}}, {"step", step}}};
      if (r(0, 1)) {
        const int next = r(1, 4);
        lv["animations"].push_back(
            {{"element", kind}, {"from", to}, {"to", to + next * r(1, 3)}, {"move", {r(-1, 1), r(-1, 1)}}, {"step", next}});
      }
    } else if (mode == 2) {
      json set = json::array(), clear = json::array();
      for (int i = r(1, 4); i > 0; --i) {
        if (r(0, 1)) set.push_back({{"at", r(1, total - 1)}, {"cells", {{r(0, w - 1), r(0, h - 1), kinds[r(0, 2)]}}}});
        else clear.push_back({{"at", r(1, total - 1)}, {"cells", {{r(0, w - 1), r(0, h - 1)}}}});
      }
      std::stable_sort(set.begin(), set.end(), by("at"));
      std::stable_sort(clear.begin(), clear.end(), by("at"));
      json frames = json::object();
      if (!set.empty()) frames["set"] = set;
      if (!clear.empty()) frames["clear"] = clear;
      lv["frames"] = frames;
    }
  } else {
    const int layers = r(1, 2);
    lv["layers"] = json::array();
    for (int l = 0; l < layers; ++l) {
      const std::string name = "层" + std::to_string(l);
      lv["layers"].push_back({{"name", name}});
      for (int i = r(1, 3); i > 0; --i) {
        json o = {{"layer", name}, {"at", {{r(0, w - 1), r(0, h - 1)}}}};
        if (r(0, 4) == 0) {
          o["asset"] = "小怪";
        } else if (r(0, 4) == 0) {
          o["element"] = "STATIC";
          o["rgb"] = {r(0, 255), 1, 2};
        } else {
          o["element"] = kinds[r(0, 2)];
        }
        objects.push_back(o);
      }
    }
    std::stable_sort(objects.begin(), objects.end(), [](const json& a, const json& b) {
      return std::pair{a["layer"], a.value("element", std::string("~"))} <
             std::pair{b["layer"], b.value("element", std::string("~"))};
    });
    const int mode = r(0, 2);
    if (mode == 1) {
      const int step = r(1, 5), from = r(0, 5);
      lv["animations"] = {{{"layer", "层0"}, {"from", from}, {"to", from + step * r(1, 5) + r(0, 2)},
                           {"move", {r(-1, 1), r(-1, 1)}}, {"step", step}}};
    } else if (mode == 2) {
      json cells = json::array();
      for (int i = r(1, 4); i > 0; --i) {
        json c = {{"layer", "层0"}, {"frame", r(1, total - 1)}, {"id", "c" + std::to_string(r(0, 2))},
                  {"x", r(0, w - 1)}, {"y", r(0, h - 1)}, {"ref", kinds[r(0, 2)]}};
        if (r(0, 2) == 0) c["alpha"] = 0.5;
        cells.push_back(c);
      }
      std::stable_sort(cells.begin(), cells.end(), by("frame"));
      lv["frames"] = {{"cells", cells}};
    }
  }
  if (!objects.empty()) lv["objects"] = objects;
  return lv;
}

// A decoration element of the designer's, first by name: the compile places
// it for every decoration.
void add_designer_decoration(store::Pool& pool) {
  store::Element e;
  e.id = "el_my_deco";
  e.name = "我的装饰";
  e.points = "[[0,0]]";
  e.color_mode = "FUNCTIONAL";
  e.rgb = "[255,128,0]";
  e.capability_type = "STATIC";
  store::upsert_element(pool, e);
}

TEST(ExportRoundTrip, GeneratedLevels) {
  int skipped = 0, migrated = 0;
  for (unsigned seed = 0; seed < 120; ++seed) {
    std::mt19937 rng(seed);
    const json lv = random_level(rng, seed % 3 == 0);
    // Every fourth project has a decoration element of the designer's.
    const bool designer = seed % 4 == 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + (designer ? " (designer's decoration)" : "") + ": " + lv.dump());
    log::Capture quiet;
    SampleProject a;
    if (designer) add_designer_decoration(*a.db);
    a.compile(kComponents + level("关", lv.dump()));
    auto report = export_masters(*a.db, a.dir.path());
    if (report.files.empty()) {
      // A move the export cannot write: the level is left to its file.
      ASSERT_EQ(report.warnings.size(), 1u);
      ++skipped;
      continue;
    }
    ASSERT_TRUE(report.warnings.empty()) << report.warnings.front();
    const std::string& f = report.files.front();
    const std::string text = fsx::read_file(a.dir.path() / stdfs::path(std::u8string(f.begin(), f.end())));
    SampleProject b;
    if (designer) add_designer_decoration(*b.db);
    b.compile(kComponents + text);
    Dump da = dump(*a.db), db = dump(*b.db);
    drop_repeated_keyframes(da);
    drop_repeated_keyframes(db);
    if (!lv.contains("layers") && text.find("\n  \"layers\": ") != std::string::npos) {
      // A standing level without layers now declares them: the same
      // content, and from then on the same database.
      ++migrated;
      expect_same_content(da, db);
      SampleProject c;
      if (designer) add_designer_decoration(*c.db);
      c.compile(kComponents + b.exported());
      expect_same(dump(*b.db), dump(*c.db));
    } else {
      expect_same(da, db);
    }
    if (HasFailure()) return;
  }
  EXPECT_LE(skipped, 3);
  EXPECT_GT(migrated, 0);
}

}  // namespace
}  // namespace tavik::export_
