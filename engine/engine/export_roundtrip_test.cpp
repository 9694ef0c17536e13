// Master text → database → master text → database: the export writes back
// what the compiler reads, byte for byte on the second pass.
#include "common/fs.hpp"
#include "engine/engine/compile.hpp"
#include "engine/engine/export.hpp"
#include "engine/engine/store.hpp"
#include "engine/engine/store_test_util.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavik::export_ {
namespace {

namespace stdfs = std::filesystem;
using store::testing::scalar;
using store::testing::TempDir;

// One isolated database in its own temporary directory. dir is declared before db because the
// initializer of db uses its path, and members are destroyed in reverse, so the database is let go
// before the directory object.
struct Project {
  TempDir dir;
  store::PoolPtr db = store::open(dir / "data.sqlite");
  Project() {
    // The audio entry of level 图层 refers to this resource by its name, so every project needs it
    // before compiling.
    store::Resource bgm;
    bgm.id = "res_0000000000b1";
    bgm.hash = std::string(64, 'b');
    bgm.kind = "audio";
    bgm.name = "bgm";
    store::upsert_resource(*db, bgm);
  }
  void compile(const std::string& text) {
    compile::compile_masters(*db, text, dir.path(), "qvx", {});
  }
  // The exported files, by name, and their text joined in order.
  std::map<std::string, std::string> files;
  // Exports into the project's own directory, then reads the files back from disk in the order of
  // the report. Besides returning the joined text it fills `files`, so that map is only meaningful
  // after this call.
  std::string exported() {
    auto report = export_masters(*db, dir.path());
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    std::string all;
    for (const auto& f : report.files) {
      // The names are UTF-8 bytes; going through u8string makes the path read them as such
      // whatever the platform's narrow encoding.
      auto text = fsx::read_file(dir.path() / stdfs::path(std::u8string(f.begin(), f.end())));
      files[f] = text;
      all += text + "\n";
    }
    return all;
  }
  // Flattens levels, assets and the md_ metadata into one string, so a single comparison covers
  // them. The coalesce calls matter: in SQLite, joining with NULL gives NULL, and group_concat
  // skips NULL, so a level without some exit would silently drop out of the comparison.
  std::string content() {
    return scalar(*db, "SELECT group_concat(v, char(10)) AS v FROM ("
                       "SELECT id || '|' || name || '|' || width || 'x' || height || '|' || ord || '|' || level_type || '|' "
                       "|| coalesce(game_params, '') || '|' || coalesce(next_level_id, '') || '|' || "
                       "coalesce(on_win_level_id, '') || '|' || coalesce(on_lose_level_id, '') || '|' || "
                       "coalesce(next_ext, '') || coalesce(on_win_ext, '') || coalesce(on_lose_ext, '') AS v "
                       "FROM canvases UNION ALL SELECT id || ':' || payload FROM assets "
                       "UNION ALL SELECT id || ':' || payload FROM project_meta WHERE id LIKE 'md_%' ORDER BY 1)");
  }
};

std::string level(const std::string& name, const std::string& json) {
  return "## " + name + "\n```json\n" + json + "\n```\n\n";
}

TEST(ExportRoundTrip, CompileExportCompile) {
  // Components live outside the levels' files: both compiles read them.
  const std::string components =
      level("元件 · 小怪", R"({"parts": [{"element": "TRAP", "at": [0, 0]}, {"element": "SAFE", "at": [1, 0]}]})");
  // The levels differ on purpose: 自动 has no layers, 图层 has hidden layers, animation and audio, 格
  // has explicit ids and frame cells, and 转 is a transition in a slot. Exits cover a level name,
  // @loop and extras.
  const std::string master = components +
      level("自动", R"({"grid": [5, 4], "objects": [{"element": "ELIMINATE", "at": [[0, 0], [2, 1]]},
          {"element": "TRAP", "at": [[4, 3]]}, {"element": "STATIC", "rgb": [10, 20, 30], "at": [[1, 1]]},
          {"asset": "小怪", "at": [[2, 2]]}], "palette": [[255, 0, 0]], "flow": {"speed": 0.5},
          "exit": {"end": {"to": "图层", "clip": "big", "reset": {"lights": true}},
                   "win": {"to": "@loop", "screen": {"key": "win", "text": "好"}}}})") +
      level("图层", R"({"grid": [4, 4], "layers": [{"name": "玩法"}, {"name": "背景", "visible": false}],
          "objects": [{"layer": "玩法", "element": "ELIMINATE", "at": [[3, 1], [0, 2]]},
                      {"layer": "背景", "element": "TRAP", "at": [[1, 1]]}],
          "animations": [{"layer": "玩法", "from": 0, "to": 4, "move": [1, 0], "step": 2}], "totalFrames": 6,
          "audio": [{"resource": "bgm", "at": 3, "gain": 0.5, "layer": "人声", "mute": true, "offsetMs": 20}]})") +
      level("格", R"({"grid": [3, 3], "layers": [{"name": "a", "id": "la"}],
          "objects": [{"layer": "la", "asset": "小怪", "at": [[1, 1]], "id": "boss"}],
          "frames": {"cells": [{"layer": "la", "frame": 2, "id": "c", "x": 0, "y": 2, "ref": "小怪", "visible": false,
                                "easing": "linear", "rotation": 90}]}, "totalFrames": 3,
          "exit": {"lose": {"to": "自动"}}})") +
      level("转", R"({"grid": [2, 2], "type": "transition", "slot": "small", "layers": [{"name": "x"}],
          "objects": [{"layer": "x", "element": "SAFE", "at": [[0, 0]]}]})");

  // Two projects, so that b can know only what the exported text and the components tell it, and
  // nothing left over in a's database.
  Project a;
  a.compile(master);
  const std::string first = a.exported();
  Project b;
  b.compile(components + first);
  // Level rows, exits with their extras, palette and flow come back alike.
  EXPECT_EQ(b.content(), a.content());
  // Comparing the joined text checks content and order; comparing `files` also checks the file
  // names.
  const std::string second = b.exported();
  EXPECT_EQ(second, first);
  EXPECT_EQ(b.files, a.files);
}

}  // namespace
}  // namespace tavik::export_
