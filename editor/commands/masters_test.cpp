// Saving levels back to the master text and compiling them again: what the
// editor changed comes back from the master text as the same database rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/export/level.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The rows of a level that the master text must carry.
struct LevelRows {
  std::string name;
  std::string layout;
  std::uint32_t width = 0, height = 0;
  Json params;
  std::optional<std::string> next, win, lose;
  // (element kind, x, y, colour) of each placed object
  std::multiset<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> objects;
  bool operator==(const LevelRows&) const = default;
};

void PrintTo(const LevelRows& r, std::ostream* os) {
  *os << r.name << " " << r.layout << " " << r.width << "x" << r.height << " " << r.params.dump() << " ["
      << r.objects.size() << " objects:";
  for (const auto& [k, x, y, c] : r.objects) *os << " " << k << "@" << x << "," << y << c;
  *os << "]";
}

class MasterRoundTrip : public testing::ProjectTest {
protected:
  // Every level by id.
  std::map<std::string, LevelRows> rows() {
    const auto kinds = export_::element_kinds(store::list_elements(db()));
    std::map<std::string, LevelRows> out;
    for (const auto& c : store::list_canvases(db())) {
      LevelRows r;
      r.name = c.name;
      r.layout = c.layout;
      r.width = c.width;
      r.height = c.height;
      Json params = c.game_params ? Json::parse(*c.game_params, nullptr, false) : Json::object();
      r.params = params.is_object() ? params : Json::object();
      r.next = c.next_level_id;
      r.win = c.on_win_level_id;
      r.lose = c.on_lose_level_id;
      for (const auto& i : store::list_instances(db(), c.id)) {
        auto k = kinds.find(i.element_id);
        r.objects.insert({k == kinds.end() ? "?" : k->second, i.pos_x, i.pos_y, i.rgb.value_or("")});
      }
      out[c.id] = std::move(r);
    }
    return out;
  }

  // A plain `qvx compile`: declared layers required.
  compile::CompileReport compile_plain() {
    cmd::CompileRequest req;
    req.writer = "cli";
    return cmd::compile(dir(), req);
  }

  // The id of an element of the given kind.
  std::string element_of(std::string_view kind) {
    for (const auto& [id, k] : export_::element_kinds(store::list_elements(db())))
      if (k == kind) return id;
    ADD_FAILURE() << "no element of kind " << kind;
    return "";
  }

  void place(const std::string& level, const std::string& id, std::string_view kind, std::uint32_t x, std::uint32_t y,
             std::optional<std::string> rgb = std::nullopt) {
    Json args = {{"id", id},     {"objectId", "o_" + id}, {"canvasId", level}, {"elementId", element_of(kind)},
                 {"posX", x},    {"posY", y},             {"colorMode", rgb ? "rgb" : "functional"},
                 {"visible", true}};
    if (rgb) args["rgb"] = *rgb;
    ok("save_instance", args);
  }

  void save_canvas(const std::string& id, const std::string& name, std::optional<std::string> layout = {}) {
    Json args = {{"id", id}, {"name", name}, {"mode", "grid"}, {"width", 7}, {"height", 7}, {"coordMode", "DIRECT"}};
    if (layout) args["layout"] = *layout;
    ok("save_canvas", args);
  }

  fs::path levels() const { return dir() / project::testing::u8("关卡"); }

  // Name → bytes of every entry of the levels folder (folders as "<dir>").
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(levels()))
      out[e.path().filename().string()] = e.is_directory() ? "<dir>" : fsx::read_file(e.path());
    return out;
  }

  // Saves to the master text, compiles it as `qvx compile` does and checks
  // that the rows came back as they were.
  Json save_and_compile_back() {
    const auto before = rows();
    Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    Json dto = a.ok() ? Json::parse(a.data) : Json::object();
    try {
      auto report = compile_plain();
      for (const auto& w : report.warnings) EXPECT_EQ(w.find("迁移老工程"), std::string::npos) << w;
    } catch (const Error& e) {
      ADD_FAILURE() << "plain compile refused: " << e.message();
    }
    // The compile fills in the game settings the editor left out.
    auto after = rows();
    for (auto& [id, level] : after) {
      if (!before.count(id)) continue;
      for (auto& [key, value] : before.at(id).params.items()) EXPECT_EQ(level.params[key], value) << id << " " << key;
      level.params = before.at(id).params;
    }
    EXPECT_EQ(after, before);
    return dto;
  }
};

TEST_F(MasterRoundTrip, ANewProjectCompilesWithoutLegacy) {
  // The first step a new project documents: its level places nothing.
  try {
    auto report = compile_plain();
    for (const auto& w : report.warnings) EXPECT_EQ(w.find("迁移老工程"), std::string::npos) << w;
  } catch (const Error& e) {
    ADD_FAILURE() << e.message();
  }
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(MasterRoundTrip, ARenameMadeBeforeTheFirstCompileIsSaved) {
  save_canvas("cv1", "开场");
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"gameParams", R"({"timeLimit":30})"}}}});
  Json dto = save_and_compile_back();
  EXPECT_EQ(dto["compiled"], Json::array());
  EXPECT_EQ(dto["files"], 1);
  EXPECT_EQ(rows()["cv1"].name, "开场");
  EXPECT_EQ(rows()["cv1"].params["timeLimit"], 30);
  EXPECT_EQ(folder().count("01-开场.md"), 1u);
  EXPECT_EQ(folder().count("01-关卡-1.md"), 0u);
}

TEST_F(MasterRoundTrip, ObjectsPlacedOnACompiledLevelAndItsLayoutReachTheMasterText) {
  compile_plain();
  ASSERT_TRUE(store::load_frames(db(), "cv1"));  // the level has a frame model now
  save_canvas("cv1", "关卡 1", "column-major");
  place("cv1", "i1", "ELIMINATE", 1, 2);
  place("cv1", "i2", "TRAP", 3, 3);
  place("cv1", "i3", "STATIC", 0, 0, "[10,20,30]");
  Json dto = save_and_compile_back();
  EXPECT_EQ(dto["warnings"], Json::array());
  EXPECT_EQ(rows()["cv1"].objects.size(), 3u);
  EXPECT_EQ(rows()["cv1"].layout, "column-major");

  // Added again on the level the compile laid out with layers.
  place("cv1", "i4", "SAFE", 6, 6);
  save_and_compile_back();
  EXPECT_EQ(rows()["cv1"].objects.size(), 4u);
}

TEST_F(MasterRoundTrip, ANewLevelWithObjectsComesBackWithLayers) {
  compile_plain();
  save_canvas("cv2", "第二关");
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  place("cv2", "n1", "ELIMINATE", 1, 1);
  place("cv2", "n2", "STATIC", 2, 2, "[1,2,3]");
  Json dto = save_and_compile_back();
  EXPECT_EQ(dto["files"], 2);
  const std::string text = fsx::read_file(levels() / project::testing::u8("02-第二关.md"));
  EXPECT_NE(text.find("\"layers\""), std::string::npos) << text;
}

TEST_F(MasterRoundTrip, NamesCannotLeaveTheirHeadingLine) {
  compile_plain();
  const std::string hostile = "甲\n\n## 第 2 关 · 乙\n\n```json\n{\"id\": \"cv_x\", \"grid\": [7, 7]}\n```\n";
  for (const std::string& name : {hostile, std::string("a\tb"), std::string("a\rb"), std::string("a\u2028b")}) {
    EXPECT_EQ(fails("save_canvas", Json{{"id", "cv1"}, {"name", name}, {"mode", "grid"}, {"width", 7},
                                        {"height", 7}, {"coordMode", "DIRECT"}}),
              "关卡名称不能包含换行、制表符等控制字符");
  }
  EXPECT_EQ(rows()["cv1"].name, "关卡 1");

  // A name stored before (or by another writer) is written on one line and
  // the save says the master text holds another name.
  auto c = *store::get_canvas(db(), "cv1");
  c.name = hostile;
  store::upsert_canvas(db(), c);
  Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  Json dto = Json::parse(a.data);
  ASSERT_EQ(dto["warnings"].size(), 1u) << dto.dump();
  EXPECT_NE(dto["warnings"][0].get<std::string>().find("名字在正本标题里写不全"), std::string::npos);
  compile_plain();
  auto after = rows();
  ASSERT_EQ(after.size(), 1u);  // no level appeared, none was lost
  ASSERT_TRUE(after.count("cv1"));
  EXPECT_EQ(after["cv1"].name.find('\n'), std::string::npos);

  // A name the heading keeps whole comes back whole.
  save_canvas("cv1", "  中·间 ");
  dto = Json::parse(run("save_to_md").data);
  EXPECT_EQ(dto["warnings"].size(), 1u) << dto.dump();
  save_canvas("cv1", "普通名字");
  save_and_compile_back();
}

TEST_F(MasterRoundTrip, LongNamesGetFileNamesThatFit) {
  compile_plain();
  const std::string long_name = [] {
    std::string s;
    for (int i = 0; i < 90; ++i) s += "长";
    return s;
  }();
  ASSERT_EQ(long_name.size(), 270u);
  save_canvas("cv1", long_name);
  save_canvas("cv2", "x" + long_name);
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  place("cv2", "n1", "TRAP", 1, 1);
  Json dto = save_and_compile_back();
  EXPECT_EQ(dto["files"], 2);
  for (const auto& [name, bytes] : folder()) {
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(text::is_valid_utf8(name)) << name;
  }
  EXPECT_EQ(rows()["cv1"].name, long_name);
  EXPECT_EQ(rows()["cv2"].name, "x" + long_name);
  EXPECT_EQ(cmd::list_masters(dir()).size(), 2u);
}

TEST_F(MasterRoundTrip, ASaveThatCannotWriteEveryFileWritesNone) {
  compile_plain();
  save_canvas("cv2", "乙");
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  place("cv2", "n1", "TRAP", 1, 1);
  save_and_compile_back();
  // Level 1 is renamed (a new file, the old one goes), level 2 cannot be
  // written: a folder stands where its file goes.
  save_canvas("cv1", "甲");
  place("cv2", "n2", "SAFE", 2, 2);
  fs::remove(levels() / project::testing::u8("02-乙.md"));
  fs::create_directory(levels() / project::testing::u8("02-乙.md"));
  const auto before = folder();
  const std::string error = fails("save_to_md");
  EXPECT_EQ(error.rfind("同步正本失败：", 0), 0u) << error;
  EXPECT_EQ(folder(), before);

  fs::remove(levels() / project::testing::u8("02-乙.md"));
  save_and_compile_back();
  EXPECT_EQ(rows()["cv1"].name, "甲");
  EXPECT_EQ(rows()["cv2"].objects.size(), 2u);
}

TEST_F(MasterRoundTrip, TheDefaultProjectHasNoMasterText) {
  const fs::path work = env_.root() / "work";
  fs::create_directories(work);
  const fs::path was = fs::current_path();
  fs::current_path(work);
  lib::set_current_project(lib::kDefaultProjectPath, lib::kDefaultProjectName);
  EXPECT_EQ(fails("save_to_md"), "没有当前工程");
  EXPECT_EQ(fails("sync_md_now"), "没有当前工程");
  EXPECT_TRUE(fs::is_empty(work));
  fs::current_path(was);
}

}  // namespace
}  // namespace tavik::commands
