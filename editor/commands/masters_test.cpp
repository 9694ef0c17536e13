// Saving levels back to the master text and compiling them again: what the
// editor changed comes back from the master text as the same database rows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "testing/child_process.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "common/text.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/workspace/state.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/identity.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"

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

// A level's stored rule settings as an object (empty when there are none or
// they do not read as one).
Json stored_params(const store::Canvas& c) {
  Json params = c.game_params ? Json::parse(*c.game_params, nullptr, false) : Json::object();
  return params.is_object() ? params : Json::object();
}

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
      r.params = stored_params(c);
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

  // A plain compile that rebuilds every level from the master text, as a
  // compile rebuilds a level whose master changed: after a save, a compile
  // keeps the levels whose masters it finds as the save wrote them, so
  // this is where what the text does not carry shows.
  // The record's fingerprints are cleared in the file and in the
  // database's copy alike (a copy that differed would be taken instead), and
  // so are the texts of the levels' bases.
  compile::CompileReport compile_rebuilding() {
    if (fs::exists(compile::compiled_index_path(dir()))) {
      auto record = compile::load_compiled_index(dir());
      for (auto& level : record.levels) level.second = 0;
      compile::save_compiled_index(record, dir());
      store::set_meta(db(), compile::kCompiledRecordKey, compile::compiled_index_json(record));
    }
    if (const auto bases = store::get_meta(db(), project::kLevelBasesKey)) {
      Json doc = Json::parse(*bases);
      for (auto& [id, base] : doc.items()) base[1] = "";
      store::set_meta(db(), project::kLevelBasesKey, doc.dump());
    }
    return compile_plain();
  }

  // The built-in and decoration elements, as the editor's element library
  // gives a project before its first compile.
  void ensure_elements() {
    for (const auto& e : library::builtin_elements()) store::upsert_element(db(), e);
    store::upsert_element(db(), library::deco_color_element());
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

  // Level "L<i>" as a designer writes it by hand: one trap, no id.
  static std::string hand_master(int i) {
    return fmt::format("## 第 {} 关 · L{}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}]}}\n```\n",
                       i, i, i);
  }

  // Name → bytes of every entry of the levels folder (folders as "<dir>").
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(levels()))
      out[e.path().filename().string()] = e.is_directory() ? "<dir>" : fsx::read_file(e.path());
    return out;
  }

  // A new project of its own in the test's folder, made current, with the
  // built-in elements.
  void fresh_project(const std::string& tag, const std::string& name = "底") {
    make_project(tag, name);
    ensure_elements();
  }

  // A level as a designer writes it by hand: a trap at (x, 1) and a time limit.
  static std::string hand_level(const std::string& name, int limit, int x, const std::string& more = "") {
    return fmt::format("## 第 1 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}], "
                       "\"rule\": {{\"timeLimit\": {}}}{}}}\n```\n",
                       name, x, limit, more);
  }
  // The starter master replaced by four masters of five levels (丙 and 丁 in
  // one, 丙's win exit to 丁, 戊 with its own id "lv_e"), compiled as `qvx
  // compile` does: 甲 … 丁 are lv_c0 … lv_c3.
  void hand_project() {
    fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
    fsx::atomic_write(levels() / project::testing::u8("01-甲.md"), hand_level("甲", 10, 1));
    fsx::atomic_write(levels() / project::testing::u8("02-乙.md"), hand_level("乙", 20, 2));
    fsx::atomic_write(levels() / project::testing::u8("03-丙.md"),
                      hand_level("丙", 30, 3, R"(, "exit": {"win": {"to": "丁"}})") + "\n" + hand_level("丁", 40, 4));
    fsx::atomic_write(levels() / project::testing::u8("04-戊.md"), hand_level("戊", 50, 5, R"(, "id": "lv_e")"));
    compile_plain();
  }
  // A level of the group project: a trap at (x, 1), further objects and a
  // time limit.
  static std::string group_level(const std::string& name, int limit, int x, const std::string& objects = "",
                                 const std::string& more = "") {
    return fmt::format("## 第 1 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}{}], "
                       "\"rule\": {{\"timeLimit\": {}}}{}}}\n```\n",
                       name, x, objects, limit, more);
  }
  static std::string twin_at(int x, int y) {
    return fmt::format(R"(, {{"asset": "双格", "at": [[{}, {}]], "layer": "玩法"}})", x, y);
  }
  // The group project: 甲 (a trap at (1,1), and the component 双格 defined
  // in its master and placed at (4,4)), 乙 (placing 双格 too), 丙 (its win
  // exit to 丁) and 丁 in one master, 戊 with its own id "lv_e"; compiled as
  // `qvx compile` does: 甲 … 丁 are lv_c0 … lv_c3.
  void group_project() {
    fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
    fsx::atomic_write(levels() / project::testing::u8("01-甲.md"),
                      group_level("甲", 10, 1, twin_at(4, 4)) +
                          "\n## 组合 · 双格\n\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"at\": [0, 0]}, "
                          "{\"element\": \"SAFE\", \"at\": [1, 0]}]}\n```\n");
    fsx::atomic_write(levels() / project::testing::u8("02-乙.md"), group_level("乙", 20, 2, twin_at(4, 5)));
    fsx::atomic_write(levels() / project::testing::u8("03-组.md"),
                      group_level("丙", 30, 3, "", R"(, "exit": {"win": {"to": "丁"}})") + "\n" + group_level("丁", 40, 4));
    fsx::atomic_write(levels() / project::testing::u8("04-戊.md"), group_level("戊", 50, 5, "", R"(, "id": "lv_e")"));
    compile_plain();
  }
  // Every id the masters write (a level's own, or an exit's) by the file and
  // the level writing it, and the ids the levels give themselves.
  struct WrittenIds {
    std::set<std::string> own;
    std::vector<std::string> exits;  // "<file>: <level> -> <id>"
  };
  WrittenIds written_ids() {
    WrittenIds out;
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : compile::split_master(fsx::read_file(f))) {
        if (s.component || !s.block) continue;
        const Json level = Json::parse(*s.block, nullptr, false);
        if (!level.is_object()) continue;
        if (level.contains("id") && level["id"].is_string()) out.own.insert(level["id"].get<std::string>());
        if (level.contains("exit") && level["exit"].is_object())
          for (const auto& [slot, exit] : level["exit"].items())
            if (exit.is_object() && exit.contains("to") && exit["to"].is_string() &&
                exit["to"].get<std::string>().starts_with("lv_"))
              out.exits.push_back(f.filename().string() + ": " + s.name + " -> " + exit["to"].get<std::string>());
      }
    return out;
  }
  // The master holding the level of that name.
  fs::path master_holding(const std::string& name) const {
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : compile::split_master(fsx::read_file(f)))
        if (!s.component && s.name == name) return f;
    ADD_FAILURE() << "no master holds " << name;
    return {};
  }
  // The number after `key` in the master of level `name` set to `value`, by hand.
  void set_by_hand(const std::string& name, const std::string& key, int value) {
    const fs::path file = master_holding(name);
    std::string text = fsx::read_file(file);
    std::size_t at = std::string::npos;
    for (const auto& s : compile::split_master(text))
      if (!s.component && s.name == name) at = text.find(*s.block);
    ASSERT_NE(at, std::string::npos);
    at = text.find("\"" + key + "\"", at);
    ASSERT_NE(at, std::string::npos) << text;
    at = text.find_first_of("0123456789", at);
    text.replace(at, text.find_first_not_of("0123456789", at) - at, std::to_string(value));
    fsx::atomic_write(file, text);
  }
  // The editor's rule of a level: a time limit.
  void set_time_limit(const std::string& id, int limit) {
    ok("save_level_meta", Json{{"id", id},
                               {"meta", {{"levelType", "NORMAL"}, {"gameMode", "score"},
                                         {"gameParams", fmt::format(R"({{"timeLimit":{}}})", limit)}}}});
  }
  static bool says(const Json& warnings, const std::string& a, const std::string& b = "") {
    return std::any_of(warnings.begin(), warnings.end(), [&](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.find(a) != std::string::npos && t.find(b) != std::string::npos;
    });
  }
  static Json listed(const std::vector<std::string>& warnings) { return Json(warnings); }
  // A save (which must succeed) or a plain compile, and what it said.
  void save_or_compile(bool by_save, Json& warnings) {
    if (!by_save) {
      warnings = listed(compile_plain().warnings);
      return;
    }
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    warnings = Json::parse(a.data)["warnings"];
  }
  static bool has_piece(const std::vector<std::string>& warnings, const std::string& piece) {
    return says(listed(warnings), piece);
  }

  // ---- Notes a designer writes into the masters by hand ----

  // Where a note stands in a master: the section it is in ("" before the
  // first heading), the file's first section, and where in its section.
  enum class NoteRegion { preamble, before_block, in_block, after_block };
  struct NoteSpot {
    std::string file, section, first;
    NoteRegion region = NoteRegion::preamble;
  };
  // Every place the text `note` stands in the masters of 关卡/.
  std::vector<NoteSpot> note_spots(const std::string& note) const {
    std::vector<NoteSpot> out;
    for (const auto& f : cmd::list_masters(dir())) {
      const std::string text = fsx::read_file(f);
      const auto spans = compile::section_spans(text);
      const auto sections = compile::split_master(text);
      for (auto at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) {
        NoteSpot spot{f.filename().string(), "", sections.empty() ? "" : sections.front().name};
        for (std::size_t k = 0; k < spans.size() && k < sections.size(); ++k) {
          if (at < spans[k].start || at >= spans[k].end) continue;
          spot.section = sections[k].name;
          spot.region = spans[k].block == std::string::npos || at < spans[k].block ? NoteRegion::before_block
                        : at >= spans[k].block_end                                 ? NoteRegion::after_block
                                                                                   : NoteRegion::in_block;
        }
        out.push_back(std::move(spot));
      }
    }
    return out;
  }
  // The files of text the saves kept apart, outside 关卡/ (name → bytes).
  std::map<std::string, std::string> kept_apart() const {
    std::map<std::string, std::string> out;
    const fs::path planning = dir() / project::testing::u8("策划");
    if (!fs::is_directory(planning)) return out;
    for (const auto& e : fs::directory_iterator(planning))
      if (const std::string name = e.path().filename().string(); name.starts_with("正本注释-"))
        out[name] = fsx::read_file(e.path());
    return out;
  }
  // Where a section of `text` stands, by its name.
  static compile::SectionSpan span_of(const std::string& text, const std::string& name) {
    const auto spans = compile::section_spans(text);
    const auto sections = compile::split_master(text);
    for (std::size_t k = 0; k < spans.size(); ++k)
      if (sections[k].name == name) return spans[k];
    ADD_FAILURE() << "no section " << name;
    return {};
  }
  // Where a note is written by hand into a master.
  enum class NoteAt { top, before_block, after_block, end };
  void write_note(const fs::path& file, NoteAt where, const std::string& section, const std::string& note) {
    std::string text = fsx::read_file(file);
    std::size_t at = where == NoteAt::top ? 0 : text.size();
    if (where == NoteAt::before_block) at = span_of(text, section).body;
    if (where == NoteAt::after_block) at = span_of(text, section).block_end;
    text.insert(at, note);
    fsx::atomic_write(file, text);
  }
  // The masters by name: their bytes and their inode (a file written again
  // is another inode).
  std::map<std::string, std::pair<std::string, ino_t>> masters_as_they_are() const {
    std::map<std::string, std::pair<std::string, ino_t>> out;
    for (const auto& f : cmd::list_masters(dir())) {
      struct stat st {};
      ::stat(f.c_str(), &st);
      out[f.filename().string()] = {fsx::read_file(f), st.st_ino};
    }
    return out;
  }

  // Saves to the master text, compiles it as `qvx compile` does, every
  // level rebuilt from the text, and checks that the rows came back as they
  // were.
  Json save_and_compile_back() {
    const auto before = rows();
    Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    Json dto = a.ok() ? Json::parse(a.data) : Json::object();
    try {
      auto report = compile_rebuilding();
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
  compile_rebuilding();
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


// Masters written by hand and never compiled are the designer's source: a
// save before the first compile keeps every one of them, and names them.
TEST_F(MasterRoundTrip, HandWrittenMastersSurviveASaveBeforeTheFirstCompile) {
  fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
  std::map<std::string, std::string> hand;
  for (int i = 1; i <= 3; ++i) {
    const std::string name = fmt::format("0{}-L{}.md", i, i);
    hand[name] = hand_master(i);
    fsx::atomic_write(levels() / name, hand[name]);
  }
  hand["04-L4.md"] = hand_master(4) + "\n" + hand_master(5);  // each of its levels is named
  fsx::atomic_write(levels() / "04-L4.md", hand["04-L4.md"]);
  fsx::atomic_write(levels() / "notes.md", "# my notes\n");
  fsx::atomic_write(levels() / "zero.md", std::string(100, '\0'));
  Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  const Json dto = Json::parse(a.data);
  EXPECT_EQ(dto["files"], 0);
  EXPECT_EQ(dto["removed"], 0);
  for (const std::string name : {"01-L1.md", "02-L2.md", "03-L3.md", "04-L4.md", "notes.md", "zero.md"}) {
    EXPECT_EQ(std::count_if(dto["warnings"].begin(), dto["warnings"].end(),
                            [&](const Json& w) { return w.get<std::string>().find("关卡/" + name) != std::string::npos; }),
              1)
        << name << " " << dto.dump();
  }
  EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [](const Json& w) {
    return w.get<std::string>().find("「关卡/04-L4.md」里的关卡「L4」、「L5」还没有编译进工程库") != std::string::npos;
  })) << dto.dump();
  auto now = folder();
  for (const auto& [name, text] : hand) EXPECT_EQ(now[name], text) << name;
  EXPECT_EQ(now["notes.md"], "# my notes\n");
  EXPECT_EQ(now["zero.md"], std::string(100, '\0'));

  compile_plain();
  std::multiset<std::string> names;
  for (const auto& [id, level] : rows()) {
    names.insert(level.name);
    EXPECT_EQ(level.objects.size(), 1u) << level.name;
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"L1", "L2", "L3", "L4", "L5"}));
  // Once compiled, a save writes them and still keeps the notes.
  Json again = Json::parse(run("save_to_md").data);
  EXPECT_EQ(again["files"], 5);
  EXPECT_EQ(folder().count("notes.md"), 1u);
}

// An element of the designer's without a functional index is written by its
// capability (the save names it: it comes back as the built-in element), and
// the built-in element of a kind stays that element.
TEST_F(MasterRoundTrip, AnElementOfTheDesignersKeepsItsKind) {
  compile_plain();
  store::Element mine;
  mine.id = "el_my_trap";
  mine.name = "我的陷阱";
  mine.points = "[]";
  mine.capability_type = "TRAP";
  store::upsert_element(db(), mine);
  Json args = {{"id", "mine"}, {"objectId", "o_mine"}, {"canvasId", "cv1"}, {"elementId", "el_my_trap"},
               {"posX", 2},    {"posY", 2},            {"colorMode", "functional"}, {"visible", true}};
  ok("save_instance", args);
  args["id"] = "builtin";
  args["objectId"] = "o_builtin";
  args["elementId"] = "el_builtin_trap";
  args["posX"] = 4;
  args["posY"] = 4;
  ok("save_instance", args);
  const Json dto = Json::parse(run("save_to_md").data);
  ASSERT_EQ(dto["warnings"].size(), 1u) << dto.dump();
  EXPECT_NE(dto["warnings"][0].get<std::string>().find("「关卡 1」(2,2) 的元件「el_my_trap」"), std::string::npos)
      << dto.dump();
  compile_rebuilding();
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> at;
  for (const auto& i : store::list_instances(db(), "cv1")) at[{i.pos_x, i.pos_y}] = i.element_id;
  EXPECT_EQ(at, (std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>{{{2, 2}, "el_builtin_trap"},
                                                                                {{4, 4}, "el_builtin_trap"}}));
}

// A decoration element of the designer's, with its colour in the functional
// colour mode: placed without a colour of its own, the save writes the colour
// its element gives. Its name comes before the built-in decoration element's,
// so the compile places it for every decoration: the decoration cells of
// compiled levels (on the built-in element) are named with their cells, and
// a compile that rebuilds their level places it with the same colour.
TEST_F(MasterRoundTrip, ADesignersDecorationElementKeepsItsColourAndWhatACompileChangesIsNamed) {
  fsx::atomic_write(levels() / project::testing::u8("01-关卡-1.md"),
                    "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                    "[{\"element\": \"STATIC\", \"rgb\": [9, 9, 9], \"at\": [[3, 4]], \"layer\": \"玩法\"}, "
                    "{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩法\"}]}\n```\n\n"
                    "## 第 2 关 · 乙\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                    "[{\"element\": \"TRAP\", \"at\": [[2, 2]], \"layer\": \"玩法\"}]}\n```\n");
  compile_plain();
  std::map<std::string, std::string> id_of;
  for (const auto& c : store::list_canvases(db())) id_of[c.name] = c.id;
  ASSERT_EQ(id_of.size(), 2u);
  ok("save_element", Json{{"payload",
                           {{"id", "el_my_15"}, {"name", "我的15"}, {"category", "BASIC"}, {"width", 1}, {"height", 1},
                            {"points", "[[0,0]]"}, {"colorMode", "FUNCTIONAL"}, {"functionalIndex", nullptr},
                            {"rgb", "[255,128,0]"}, {"capabilityType", "STATIC"}}}});
  ok("save_instance", Json{{"id", "mine"}, {"objectId", "o_mine"}, {"canvasId", id_of["乙"]}, {"elementId", "el_my_15"},
                           {"posX", 2}, {"posY", 3}, {"colorMode", "INHERIT"}, {"visible", true}});
  Json dto = Json::parse(run("save_to_md").data);
  ASSERT_EQ(dto["warnings"].size(), 1u) << dto.dump();
  EXPECT_EQ(dto["warnings"][0],
            "关卡「甲」的装饰格 (3,4) 是元件「el_deco_color」：正本里只写得出颜色，编译重建这一关时会换成工程的装饰元件"
            "「el_my_15」（颜色不变，原元件只在库里）");
  const std::string text = fsx::read_file(levels() / project::testing::u8("02-乙.md"));
  EXPECT_NE(text.find(R"("rgb":[255,128,0])"), std::string::npos) << text;
  // A rebuild of both levels places the designer's element with the
  // colours they showed.
  compile_rebuilding();
  std::map<std::string, std::pair<std::string, std::string>> decorations;  // name and cell → element, colour
  for (const auto& [name, id] : id_of)
    for (const auto& i : store::list_instances(db(), id))
      if (i.element_id != element_of("TRAP"))
        decorations[fmt::format("{}({},{})", name, i.pos_x, i.pos_y)] = {i.element_id, i.rgb.value_or("")};
  EXPECT_EQ(decorations, (std::map<std::string, std::pair<std::string, std::string>>{
                             {"甲(3,4)", {"el_my_15", "[9,9,9]"}}, {"乙(2,3)", {"el_my_15", "[255,128,0]"}}}));
}

// A master added by hand rebuilds no level that changed on neither side:
// its decoration cells keep their element, and the save names those the
// text cannot hold, as it names them of every level it writes.
TEST_F(MasterRoundTrip, AMasterAddedByHandRebuildsNoOtherLevelNorItsDecorations) {
  fsx::atomic_write(levels() / project::testing::u8("01-关卡-1.md"),
                    "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                    "[{\"element\": \"STATIC\", \"rgb\": [9, 9, 9], \"at\": [[3, 4]], \"layer\": \"玩法\"}, "
                    "{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩法\"}]}\n```\n");
  compile_plain();
  ok("save_element", Json{{"payload",
                           {{"id", "el_my_15"}, {"name", "我的15"}, {"category", "BASIC"}, {"width", 1}, {"height", 1},
                            {"points", "[[0,0]]"}, {"colorMode", "FUNCTIONAL"}, {"functionalIndex", nullptr},
                            {"rgb", "[255,128,0]"}, {"capabilityType", "STATIC"}}}});
  fsx::atomic_write(levels() / project::testing::u8("99-新.md"),
                    "## 第 2 关 · 新\n\n```json\n{\"grid\": [7, 7], \"objects\": [{\"element\": \"TRAP\", \"at\": [[2, "
                    "2]]}]}\n```\n");
  Json dto = Json::parse(run("save_to_md").data);
  EXPECT_NE(dto["warnings"].dump().find("关卡「甲」的装饰格 (3,4) 是元件「el_deco_color」"), std::string::npos)
      << dto.dump();
  std::map<std::string, std::string> deco;  // element → colour, of 甲's (3,4)
  for (const auto& c : store::list_canvases(db()))
    if (c.name == "甲")
      for (const auto& i : store::list_instances(db(), c.id))
        if (i.pos_x == 3 && i.pos_y == 4) deco[i.element_id] = i.rgb.value_or("");
  EXPECT_EQ(deco, (std::map<std::string, std::string>{{"el_deco_color", "[9,9,9]"}}));
}

// An exit comes back to the level it pointed at, whatever the names.
TEST_F(MasterRoundTrip, ExitsComeBackToTheirLevelWhateverTheNames) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {{"甲", "甲"}, {"  x", "x"}, {"@stop", "乙"}, {"@loop", "乙"}, {"A·B", "B"}, {"cv2", "丙"}};
  ensure_elements();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    for (const auto& level : store::list_canvases(db()))
      if (level.id != "cv1") ok("delete_canvas", Json{{"id", level.id}});
    save_canvas("cv1", c.first);
    save_canvas("cv2", c.second);
    ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
    place("cv1", "a", "TRAP", 1, 1);
    place("cv2", "b", "TRAP", 2, 2);
    ok("save_level_meta", Json{{"id", "cv2"}, {"meta", {{"onWinLevelId", "cv1"}, {"nextLevelId", "cv2"}}}});
    ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"onLoseLevelId", "cv2"}}}});
    run("save_to_md");
    compile_plain();
    auto now = rows();
    EXPECT_EQ(now["cv2"].win, "cv1");
    EXPECT_TRUE(now["cv2"].next == "cv2" || now["cv2"].next == "@loop") << now["cv2"].next.value_or("-");
    EXPECT_EQ(now["cv1"].lose, "cv2");
  }
}

// A save whose master text a plain compile would refuse says so.
TEST_F(MasterRoundTrip, ASaveSaysWhatACompileWillRefuse) {
  struct Case {
    const char* what;
    std::function<void()> edit;
    const char* refusal;  // a piece of the compile's message
  };
  const Case cases[] = {
      {"an object outside the grid", [this] { place("cv1", "far", "TRAP", 7, 1); }, "(7,1)"},
      {"every level a transition",
       [this] { ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"levelType", "TRANSITION"}}}}); },
       "转场"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ok("save_level_meta", Json{{"id", "cv1"}, {"meta", Json::object()}});
    for (const auto& i : store::list_instances(db(), "cv1")) ok("delete_instance", Json{{"id", i.id}});
    run("save_to_md");
    EXPECT_NO_THROW(compile_plain());
    c.edit();
    const Json dto = Json::parse(run("save_to_md").data);
    EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.rfind("正本已写好，但编译会拒绝它：", 0) == 0 && t.find(c.refusal) != std::string::npos;
    })) << dto.dump();
    EXPECT_THROW(compile_plain(), Error);
  }
}

// Moves, deletions and colours of objects on a compiled level reach the
// master text: the stored rows decide what it holds.
TEST_F(MasterRoundTrip, MovesAndDeletionsOnACompiledLevelReachTheMasterText) {
  compile_plain();
  place("cv1", "t", "TRAP", 2, 2);
  place("cv1", "s", "SAFE", 4, 4);
  place("cv1", "d", "STATIC", 0, 0, "[1,2,3]");
  save_and_compile_back();
  auto compiled = store::list_instances(db(), "cv1");
  ASSERT_EQ(compiled.size(), 3u);
  for (auto i : compiled) {
    if (i.pos_x == 2) {
      ok("delete_instance", Json{{"id", i.id}});
      continue;
    }
    if (i.pos_x == 4) i.pos_x = i.pos_y = 5;
    if (i.pos_x == 0) i.rgb = "[9,8,7]";
    Json args = {{"id", i.id},         {"objectId", i.object_id}, {"canvasId", i.canvas_id},
                 {"elementId", i.element_id}, {"posX", i.pos_x}, {"posY", i.pos_y},
                 {"colorMode", i.color_mode}, {"visible", i.visible}};
    if (i.rgb) args["rgb"] = *i.rgb;
    ok("save_instance", args);
  }
  const Json dto = save_and_compile_back();
  EXPECT_EQ(dto["warnings"], Json::array());
  // A rebuild of the level (a rename is enough) brings nothing back.
  save_canvas("cv1", "改名");
  save_and_compile_back();
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::string>> at;
  for (const auto& i : store::list_instances(db(), "cv1")) at.insert({i.pos_x, i.pos_y, i.rgb.value_or("")});
  EXPECT_EQ(at.size(), 2u);
  EXPECT_EQ(rows()["cv1"].objects.count({"SAFE", 5, 5, ""}), 1u);
  EXPECT_EQ(rows()["cv1"].objects.count({"STATIC", 0, 0, "[9,8,7]"}), 1u);
}

// Two levels of one name: the record knows the levels by name, so only one
// of them by id. Deleting the only object of either in the editor reaches
// the text, with the record and without it.
TEST_F(MasterRoundTrip, TheOnlyObjectDeletedFromEitherOfTwoLevelsOfOneNameStaysDeleted) {
  for (const bool drop_record : {false, true})
    for (const int which : {0, 1}) {
      SCOPED_TRACE(fmt::format("level {}{}", which, drop_record ? ", record removed" : ""));
      for (const auto& e : fs::directory_iterator(levels())) fs::remove(e.path());
      std::string text = hand_master(1);
      text.replace(text.find("L1"), 2, "同名");
      fsx::atomic_write(levels() / "01-a.md", text);
      text.replace(text.find("[[1, 1]]"), 8, "[[2, 2]]");
      fsx::atomic_write(levels() / "02-b.md", text);
      compile_rebuilding();
      const auto before = rows();
      ASSERT_EQ(before.size(), 2u);
      const std::string id = fmt::format("lv_c{}", which), other = fmt::format("lv_c{}", 1 - which);
      const auto own = store::list_instances(db(), id);
      ASSERT_EQ(own.size(), 1u);
      ok("delete_instance", Json{{"id", own.front().id}});
      if (drop_record) fs::remove(compile::compiled_index_path(dir()));
      const Answer saved = run("save_to_md");
      ASSERT_TRUE(saved.ok()) << saved.data;
      compile_rebuilding();
      const auto after = rows();
      EXPECT_TRUE(after.at(id).objects.empty()) << saved.data;
      EXPECT_EQ(after.at(other).objects, before.at(other).objects);
    }
}

// A name the heading cannot hold as it is ("A·B" reads back as "A") keeps
// its level on its own row: the compile knows the stored level by the name
// its heading reads back, as the save does.
class ShortenedName : public MasterRoundTrip, public ::testing::WithParamInterface<bool> {};

TEST_P(ShortenedName, ALevelWhoseNameTheHeadingShortensKeepsItsRow) {
  const bool drop_record = GetParam();
  for (const auto& e : fs::directory_iterator(levels())) fs::remove(e.path());
  for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
  compile_rebuilding();
  save_canvas("lv_c0", "A·B");
  save_canvas("cv_ab", "A·B");
  if (drop_record) fs::remove(compile::compiled_index_path(dir()));
  const Answer saved = run("save_to_md");
  ASSERT_TRUE(saved.ok()) << saved.data;
  compile_plain();
  const auto now = rows();
  std::string listed;
  for (const auto& [id, row] : now) listed += id + " " + row.name + "; ";
  EXPECT_EQ(now.size(), 4u) << listed << saved.data;
  ASSERT_EQ(now.count("lv_c0"), 1u);
  EXPECT_EQ(now.at("lv_c0").objects.count({"TRAP", 1, 1, ""}), 1u);
}
INSTANTIATE_TEST_SUITE_P(RecordKeptOrRemoved, ShortenedName, ::testing::Bool());

// An object given another element or colour in the editor comes back from
// the text as the player showed it: in its new kind, a decoration in the
// colour its colour mode shows (an "INHERIT" object its element's, whatever
// colour it still holds; a "FUNCTIONAL" one that of its index). A colour that
// does not read is named with its cell, and the cell stays. On a level with
// declared layers, one the save wrote and a compile laid out, and one the
// editor made and no compile has read.
TEST_F(MasterRoundTrip, AKindOrColourChangedInTheEditorComesBack) {
  struct Case {
    const char* what;
    export_::Pos at;
    const char* kind;  // the new element's
    const char* mode;
    std::optional<std::string> rgb;
    std::optional<std::uint32_t> index;
    const char* rgb_back;  // "*": any colour
    const char* named;     // a piece of the warning at the cell; empty: none
  };
  const Case cases[] = {
      {"trap to safe", {1, 1}, "SAFE", "INHERIT", std::nullopt, std::nullopt, "", ""},
      {"trap to decoration", {1, 1}, "STATIC", "EXPLICIT", "[5,6,7]", std::nullopt, "[5,6,7]", ""},
      {"decoration to eliminate", {3, 3}, "ELIMINATE", "INHERIT", std::nullopt, std::nullopt, "", ""},
      {"inherit with an old colour", {3, 3}, "STATIC", "INHERIT", "[1,1,1]", std::nullopt, "[140,140,160]", ""},
      {"functional with index and colour", {3, 3}, "STATIC", "FUNCTIONAL", "[1,1,1]", 1u, "[255,0,0]", "功能序号"},
      {"a colour that does not read", {3, 3}, "STATIC", "EXPLICIT", "[300,0,0]", std::nullopt, "*", "[300,0,0]"},
  };
  ensure_elements();
  int made = 0;
  for (const auto& c : cases) {
    for (const char* level : {"甲", "乙", "丙"}) {
      SCOPED_TRACE(std::string(c.what) + " on " + level);
      // The level the editor makes, a new one (a new id) each time.
      const std::string cv_n = fmt::format("cvN{}", made++);
      for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
      for (const auto& l : store::list_canvases(db()))
        if (l.id.starts_with("cvN")) ok("delete_canvas", Json{{"id", l.id}});
      fsx::atomic_write(
          levels() / "01-levels.md",
          "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
          "[{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩法\"}, {\"element\": \"STATIC\", \"rgb\": [9, 9, 9], "
          "\"at\": [[3, 3]], \"layer\": \"玩法\"}]}\n```\n\n"
          "## 第 2 关 · 乙\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"id\": \"L_deco\", \"name\": \"装饰\"}, "
          "{\"id\": \"L_trap\", \"name\": \"陷阱\"}], \"objects\": [{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": "
          "\"L_trap\"}, {\"element\": \"STATIC\", \"rgb\": [9, 9, 9], \"at\": [[3, 3]], \"layer\": \"L_deco\"}]}\n```\n");
      compile_rebuilding();
      save_canvas(cv_n, "丙");
      place(cv_n, "t" + cv_n, "TRAP", 1, 1);
      place(cv_n, "d" + cv_n, "STATIC", 3, 3, "[9,9,9]");
      std::map<std::string, std::string> id_of;
      for (const auto& l : store::list_canvases(db())) id_of[l.name] = l.id;
      ok("reorder_levels", Json{{"ids", {id_of["甲"], id_of["乙"], cv_n}}});
      const std::string id = id_of[level];
      std::size_t count = 0;
      for (const auto& i : store::list_instances(db(), id)) {
        ++count;
        if (export_::Pos{i.pos_x, i.pos_y} != c.at) continue;
        Json args = {{"id", i.id},    {"objectId", i.object_id}, {"canvasId", id}, {"elementId", element_of(c.kind)},
                     {"posX", i.pos_x}, {"posY", i.pos_y},          {"colorMode", c.mode}, {"visible", true}};
        if (c.rgb) args["rgb"] = *c.rgb;
        if (c.index) args["functionalIndex"] = *c.index;
        ok("save_instance", args);
      }
      ASSERT_EQ(count, 2u);
      const Json dto = Json::parse(run("save_to_md").data);
      const std::string where = fmt::format("「{}」({},{})", level, c.at.first, c.at.second);
      if (*c.named) {
        EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
          const std::string t = w.get<std::string>();
          return t.find(where) != std::string::npos && t.find(c.named) != std::string::npos;
        })) << dto.dump();
      } else {
        EXPECT_EQ(dto["warnings"], Json::array());
      }
      compile_rebuilding();
      const auto now = rows()[id].objects;
      EXPECT_EQ(now.size(), 2u);
      const bool back = std::any_of(now.begin(), now.end(), [&](const auto& o) {
        const auto& [kind, x, y, rgb] = o;
        return kind == c.kind && export_::Pos{x, y} == c.at && (std::string(c.rgb_back) == "*" || rgb == c.rgb_back);
      });
      EXPECT_TRUE(back) << ::testing::PrintToString(rows()[id]);
    }
  }
}

// Edits of the objects a compile wrote: the last one deleted stays deleted;
// a hidden one, a colour on a functional one and a second object on its cell
// are named; an untouched compiled level is saved without a word.
TEST_F(MasterRoundTrip, EditsOfCompiledObjectsComeBackOrAreNamed) {
  compile_plain();
  place("cv1", "t", "TRAP", 2, 2);
  save_and_compile_back();
  const auto only = store::list_instances(db(), "cv1");
  ASSERT_EQ(only.size(), 1u);
  ok("delete_instance", Json{{"id", only.front().id}});
  EXPECT_EQ(save_and_compile_back()["warnings"], Json::array());
  save_canvas("cv1", "改名");  // a rebuild of the level
  save_and_compile_back();
  EXPECT_TRUE(store::list_instances(db(), "cv1").empty());

  place("cv1", "a", "TRAP", 1, 1);
  place("cv1", "b", "SAFE", 3, 3);
  save_and_compile_back();
  EXPECT_EQ(Json::parse(run("save_to_md").data)["warnings"], Json::array());
  for (auto i : store::list_instances(db(), "cv1")) {
    Json args = {{"id", i.id},         {"objectId", i.object_id}, {"canvasId", i.canvas_id},
                 {"elementId", i.element_id}, {"posX", i.pos_x}, {"posY", i.pos_y},
                 {"colorMode", i.color_mode}, {"visible", i.pos_x != 1}};
    if (i.pos_x == 3) args["rgb"] = "[1,2,3]";
    ok("save_instance", args);
  }
  place("cv1", "c", "ELIMINATE", 3, 3);
  const Json dto = Json::parse(run("save_to_md").data);
  const std::pair<const char*, const char*> named[] = {
      {"「改名」(1,1)", "隐藏"}, {"「改名」(3,3)", "颜色"}, {"「改名」(3,3)", "不止一个对象"}};
  for (const auto& [where, what] : named)
    EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.find(where) != std::string::npos && t.find(what) != std::string::npos;
    })) << where << " " << what << " " << dto.dump();
}

// What the text cannot hold of an object is named with its level and cell.
TEST_F(MasterRoundTrip, SettingsTheTextCannotHoldAreNamed) {
  compile_plain();
  save_canvas("cv2", "乙");
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  place("cv1", "t", "TRAP", 1, 1, "[1,2,3]");  // a colour on a trap
  Json fi = {{"id", "f"}, {"objectId", "o_f"}, {"canvasId", "cv1"}, {"elementId", element_of("SAFE")},
             {"posX", 2}, {"posY", 2}, {"colorMode", "functional"}, {"functionalIndex", 1}, {"visible", true}};
  ok("save_instance", fi);
  place("cv1", "twin1", "ELIMINATE", 3, 3);
  place("cv1", "twin2", "ELIMINATE", 3, 3);  // one layer: a compile keeps one
  place("cv2", "own", "SAFE", 6, 6);
  ok("set_object_levels", Json{{"objectId", "t"}, {"canvasIds", {"cv1", "cv2"}}});
  const Json dto = Json::parse(run("save_to_md").data);
  const std::pair<const char*, const char*> named[] = {
      {"「关卡 1」(1,1)", "颜色"}, {"「关卡 1」(2,2)", "功能序号"}, {"「关卡 1」(3,3)", "不止一个对象"}};
  for (const auto& [where, what] : named)
    EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.find(where) != std::string::npos && t.find(what) != std::string::npos;
    })) << where << " " << what << " " << dto.dump();
  // The shared object is not copied onto the other level, and a rebuild of
  // its own level keeps showing it there (the trap the text gives that cell).
  const std::string text = fsx::read_file(levels() / project::testing::u8("02-乙.md"));
  EXPECT_EQ(text.find("[1,1]"), std::string::npos) << text;
  compile_rebuilding();
  EXPECT_TRUE(rows().at("cv2").objects.count({"SAFE", 6, 6, ""}));
  const auto shown = store::list_instances(db(), "cv2");
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const store::Instance& i) {
    return i.canvas_id == "cv1" && i.pos_x == 1 && i.pos_y == 1 && i.element_id == element_of("TRAP");
  }));
}

// An object of one level shown on another keeps showing there through a
// rebuild of its level where the text gives that level an object of the same
// kind on the same cell (the link follows it to its new row); where it does
// not, the save names the link the rebuild will drop, and the compile names
// the link it drops.
TEST_F(MasterRoundTrip, ASharedObjectIsNamedWhereARebuildDropsIt) {
  struct Case {
    const char* what;
    std::function<std::string(const store::Instance& compiled)> edit;  // gives the id of the object to share
    bool dropped;
  };
  const std::string level_a = "甲", level_b = "乙";
  std::map<std::string, std::string> id_of;
  const Case cases[] = {
      {"a compiled object left where it was", [](const store::Instance& i) { return i.id; }, false},
      {"a compiled object moved",
       [&](const store::Instance& i) {
         ok("save_instance", Json{{"id", i.id}, {"objectId", i.object_id}, {"canvasId", i.canvas_id},
                                  {"elementId", i.element_id}, {"posX", 3}, {"posY", 3}, {"colorMode", i.color_mode},
                                  {"visible", true}});
         return i.id;
       },
       false},
      {"an object placed in the editor",
       [&](const store::Instance&) {
         place(id_of[level_a], "mine", "TRAP", 4, 4);
         return std::string("mine");
       },
       false},
      {"an object of an element of no kind the text can write",
       [&](const store::Instance&) {
         store::Element e;
         e.id = "el_plain";
         e.name = "无类";
         e.points = "[]";
         e.color_mode = "rgb";
         e.rgb = "[1,2,3]";
         store::upsert_element(db(), e);
         ok("save_instance", Json{{"id", "plain"}, {"objectId", "o_plain"}, {"canvasId", id_of[level_a]},
                                  {"elementId", "el_plain"}, {"posX", 5}, {"posY", 5}, {"colorMode", "rgb"},
                                  {"rgb", "[1,2,3]"}, {"visible", true}});
         return std::string("plain");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(levels())) fs::remove(e.path());
    fsx::atomic_write(levels() / "01-levels.md",
                      "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                      "[{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩法\"}]}\n```\n\n"
                      "## 第 2 关 · 乙\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                      "[{\"element\": \"SAFE\", \"at\": [[2, 2]], \"layer\": \"玩法\"}]}\n```\n");
    compile_plain();
    for (const auto& l : store::list_canvases(db())) id_of[l.name] = l.id;
    const auto compiled = store::list_instances(db(), id_of[level_a]);
    ASSERT_EQ(compiled.size(), 1u);
    const std::string shared = c.edit(compiled.front());
    const auto on_a = store::list_instances(db(), id_of[level_a]);
    const auto at = std::find_if(on_a.begin(), on_a.end(), [&](const store::Instance& i) { return i.id == shared; });
    ASSERT_NE(at, on_a.end());
    const store::Instance before = *at;
    ok("set_object_levels", Json{{"objectId", shared}, {"canvasIds", {id_of[level_a], id_of[level_b]}}});
    const Json dto = Json::parse(run("save_to_md").data);
    const bool named = std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.find("摆的是关卡「甲」的对象") != std::string::npos && t.find("编译重建关卡「甲」时") != std::string::npos;
    });
    EXPECT_EQ(named, c.dropped) << dto.dump();
    // A rebuild of the object's level: B shows an object of A's on that cell, or the compile says it went.
    const auto report = compile_rebuilding();
    const auto shown = store::list_instances(db(), id_of[level_b]);
    const bool kept = std::any_of(shown.begin(), shown.end(), [&](const store::Instance& i) {
      return i.canvas_id == id_of[level_a] && i.pos_x == before.pos_x && i.pos_y == before.pos_y;
    });
    EXPECT_EQ(kept, !c.dropped);
    if (c.dropped) {
      EXPECT_TRUE(has_piece(report.warnings, "关卡「乙」上显示的关卡「甲」的对象")) << ::testing::PrintToString(report.warnings);
    }
    for (const auto& i : shown)
      if (i.canvas_id == id_of[level_a]) ok("set_object_levels", Json{{"objectId", i.id}, {"canvasIds", {id_of[level_a]}}});
  }
}

// A transition's slot, written by hand or set in the editor, stays.
TEST_F(MasterRoundTrip, ATransitionKeepsItsSlot) {
  fsx::atomic_write(levels() / project::testing::u8("01-关卡-1.md"),
                    "## 第 1 关 · 开场\n\n```json\n{\"grid\": [7, 7], \"exit\": {\"win\": {\"to\": \"@next\", \"clip\": "
                    "\"myslot\"}}}\n```\n\n## 第 2 关 · 过场\n\n```json\n{\"type\": \"transition\", \"slot\": "
                    "\"myslot\"}\n```\n");
  compile_plain();
  run("save_to_md");
  std::string text = fsx::read_file(levels() / project::testing::u8("02-过场.md"));
  EXPECT_NE(text.find("\"slot\": \"myslot\""), std::string::npos) << text;
  std::string id;
  for (const auto& c : store::list_canvases(db()))
    if (c.name == "过场") id = c.id;
  ok("save_level_meta", Json{{"id", id}, {"meta", {{"levelType", "TRANSITION"}, {"gameParams", R"({"slot":"big"})"}}}});
  save_and_compile_back();
  text = fsx::read_file(levels() / project::testing::u8("02-过场.md"));
  EXPECT_NE(text.find("\"slot\": \"big\""), std::string::npos) << text;
}

// A save whose text does not compile (every level a transition), then a
// master added by hand and an edit in the editor: the next save writes the
// edit and says nothing of a master changed by hand.
TEST_F(MasterRoundTrip, AnEditAfterASaveThatDidNotCompileIsWrittenWithoutAFalseLine) {
  ensure_elements();
  compile_plain();
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"levelType", "TRANSITION"}, {"gameParams", R"({"slot":"s1"})"}}}});
  ASSERT_TRUE(run("save_to_md").ok());
  EXPECT_THROW(compile_plain(), Error);
  fsx::atomic_write(levels() / project::testing::u8("00-新1.md"), hand_level("新1", 5, 0));
  place("cv1", "d1", "SAFE", 0, 1);
  const Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "正本也改过")) << a.data;
  EXPECT_EQ(rows().at("cv1").objects.count({"SAFE", 0, 1, ""}), 1u) << a.data;
}

// The order the user set holds, levels with nothing placed included.
TEST_F(MasterRoundTrip, TheOrderTheUserSetHolds) {
  compile_plain();
  save_canvas("cvA", "甲-空");
  save_canvas("cvB", "乙");
  place("cvB", "t", "TRAP", 1, 1);
  ok("reorder_levels", Json{{"ids", {"cv1", "cvA", "cvB"}}});
  save_and_compile_back();
  std::vector<std::string> order;
  for (const auto& c : store::list_canvases(db())) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"cv1", "cvA", "cvB"}));

  // Levels the editor made stand at one place until a compile gives each
  // its place in the text: also a compile after a save that finds only one
  // of them changed by hand keeps the text's order.
  save_canvas("cvC", "丙");
  save_canvas("cvD", "丁");
  place("cvC", "c", "TRAP", 3, 1);
  place("cvD", "d", "TRAP", 4, 1);
  run("save_to_md");
  std::string joined;
  std::string edited;
  for (const auto& [name, text] : folder()) {
    joined += text;
    if (text.find("· 丙") != std::string::npos) edited = name;
  }
  ASSERT_FALSE(edited.empty());
  std::vector<std::pair<std::size_t, std::string>> in_text;
  for (const auto& c : store::list_canvases(db())) in_text.emplace_back(joined.find("· " + c.name + "\n"), c.name);
  std::sort(in_text.begin(), in_text.end());
  std::string text = fsx::read_file(levels() / edited);
  const auto trap = text.find("TRAP");
  ASSERT_NE(trap, std::string::npos) << text;
  fsx::atomic_write(levels() / edited, text.replace(trap, 4, "SAFE"));
  compile_plain();
  std::vector<std::string> names, want;
  for (const auto& c : store::list_canvases(db())) names.push_back(c.name);
  for (const auto& [at, name] : in_text) want.push_back(name);
  EXPECT_EQ(names, want);
}

// A replaced master keeps its mode; a file that cannot be written is named.
TEST_F(MasterRoundTrip, AReplacedMasterKeepsItsModeAndAFailureNamesTheFile) {
  const fs::path master = levels() / project::testing::u8("01-关卡-1.md");
  fs::permissions(master, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ensure_elements();
  place("cv1", "t", "TRAP", 1, 1);
  run("save_to_md");
  EXPECT_NE(fsx::read_file(master).find("TRAP"), std::string::npos);
  EXPECT_EQ(fs::status(master).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (::geteuid() == 0) return;  // the folder's mode does not stop root
  fs::permissions(levels(), fs::perms::owner_read | fs::perms::owner_exec);
  place("cv1", "u", "TRAP", 2, 2);
  const std::string error = fails("save_to_md");
  fs::permissions(levels(), fs::perms::owner_all);
  EXPECT_NE(error.find("关卡/01-关卡-1.md"), std::string::npos) << error;
}

// A hand-written level that declares a layer, compiled: a trap at (2,2) and
// a safe cell at (5,1) on it, and a trap at (0,3) on a second layer that an
// animation moves by one cell every 10 frames.
void write_layered_master(const fs::path& levels) {
  fsx::atomic_write(levels / project::testing::u8("01-关卡-1.md"),
                    "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7], \"totalFrames\": 60, \"layers\": [{\"name\": \"玩法\"}, "
                    "{\"name\": \"走\"}], \"objects\": [{\"element\": \"TRAP\", \"at\": [[2, 2]], \"layer\": \"玩法\"}, "
                    "{\"element\": \"SAFE\", \"at\": [[5, 1]], \"layer\": \"玩法\"}, {\"element\": \"TRAP\", \"at\": [[0, 3]], "
                    "\"layer\": \"走\"}], \"animations\": [{\"layer\": \"走\", \"from\": 0, \"to\": 59, \"move\": [1, 0], "
                    "\"step\": 10}]}\n```\n");
}

// Edits the text cannot carry are named with the level and the cell; the
// others come back.
TEST_F(MasterRoundTrip, EditsOfALayeredLevelComeBackOrAreNamed) {
  struct Case {
    const char* what;
    export_::Pos from, to;  // the object moved
    const char* named;         // a piece of the warning at `to`; empty: it comes back without one
  };
  const Case cases[] = {
      {"onto a cell its layer fills", {2, 2}, {5, 1}, "不止一个对象"},
      {"along its own animation path", {0, 3}, {1, 3}, "会移动"},
      {"off its animation path", {0, 3}, {1, 5}, "会移动"},
      {"onto a cell another layer fills", {0, 3}, {5, 1}, "会移动"},
      {"to a free cell", {2, 2}, {4, 4}, ""},
      {"onto a cell the moving layer passes", {2, 2}, {3, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_layered_master(levels());
    compile_plain();
    const std::string id = store::list_canvases(db()).front().id;
    for (auto i : store::list_instances(db(), id)) {
      if (export_::Pos{i.pos_x, i.pos_y} != c.from) continue;
      ok("save_instance", Json{{"id", i.id}, {"objectId", i.object_id}, {"canvasId", id}, {"elementId", i.element_id},
                               {"posX", c.to.first}, {"posY", c.to.second}, {"colorMode", i.color_mode},
                               {"visible", true}});
    }
    const auto before = rows();
    const Json dto = Json::parse(run("save_to_md").data);
    const std::string where = fmt::format("「甲」({},{})", c.to.first, c.to.second);
    const bool named = std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
      const std::string t = w.get<std::string>();
      return t.find(where) != std::string::npos && (!*c.named || t.find(c.named) != std::string::npos);
    });
    compile_plain();
    if (*c.named) {
      EXPECT_TRUE(named) << dto.dump();
    } else {
      EXPECT_EQ(dto["warnings"], Json::array());
      EXPECT_EQ(rows(), before);
    }
  }
}

// An exit comes back to its level when names equal other levels' ids; where
// neither the name nor the id would, the save says so. An exit to a deleted
// level is written without its target, so that the text compiles, and
// named; it leads to no other level, whatever names the levels have.
TEST_F(MasterRoundTrip, ExitsComeBackWhenNamesAreOtherLevelsIds) {
  struct Case {
    const char* names[3];  // of cv1, cv2, cv3
    bool comes_back;
    bool second_deleted = false;   // cv2 deleted after cv1's win exit was set to it
    const char* win_after = "cv2";  // where cv1's win exit goes after the compile
  };
  const Case cases[] = {{{"甲", "cv1", "cv2"}, true},
                        {{"甲", "  y", "cv2"}, true},
                        {{"cv3", "cv1", "cv2"}, true},
                        {{"cv2", "x", "x"}, false},
                        {{"甲", "乙", "cv2"}, false, true},
                        {{"cv2", "乙", "cv2"}, false, true},
                        {{"甲", "乙", "丙"}, false, true}};
  ensure_elements();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.names[0], c.names[1], c.names[2]));
    for (int i = 0; i < 3; ++i) save_canvas(fmt::format("cv{}", i + 1), c.names[i]);
    ok("reorder_levels", Json{{"ids", {"cv1", "cv2", "cv3"}}});
    for (int i = 1; i <= 3; ++i) place(fmt::format("cv{}", i), fmt::format("t{}", i), "TRAP", i, 1);
    ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"onWinLevelId", "cv2"}}}});
    ok("save_level_meta", Json{{"id", "cv3"}, {"meta", {{"onLoseLevelId", "cv1"}}}});
    if (c.second_deleted) ok("delete_canvas", Json{{"id", "cv2"}});
    const Json dto = Json::parse(run("save_to_md").data);
    auto named = [&](const std::string& piece) {
      return std::any_of(dto["warnings"].begin(), dto["warnings"].end(),
                         [&](const Json& w) { return w.get<std::string>().find(piece) != std::string::npos; });
    };
    if (c.second_deleted) {
      EXPECT_TRUE(named(fmt::format("关卡「{}」的 win 出口指向的关卡「cv2」已经不在了", c.names[0]))) << dto.dump();
    }
    compile_rebuilding();
    auto now = rows();
    EXPECT_EQ(now["cv3"].lose, "cv1");
    if (c.second_deleted) {
      EXPECT_EQ(now["cv1"].win, std::nullopt);
    } else if (c.comes_back) {
      EXPECT_EQ(now["cv1"].win, c.win_after);
    } else {
      EXPECT_TRUE(named("关卡「cv2」的 win 出口")) << dto.dump();
    }
  }
}

// Exit settings: on a normal level they come back as the player reads
// them; on a transition, which keeps none, each is named.
TEST_F(MasterRoundTrip, ExitSettingsComeBackOrAreNamed) {
  compile_plain();
  save_canvas("cv2", "过场");
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  const std::string end = R"({"reset":{"lights":true}})";
  const std::string win = R"({"clip":"s1","reset":{"score":true},"screenEvent":{"key":"k"}})";
  const std::string lose = R"({"reset":{"lives":false},"sfx":"x"})";
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"nextExt", end}, {"onWinExt", win}, {"onLoseExt", lose}}}});
  ok("save_level_meta",
     Json{{"id", "cv2"}, {"meta", {{"levelType", "TRANSITION"}, {"onLoseExt", lose}, {"nextExt", end}}}});
  const Json dto = Json::parse(run("save_to_md").data);
  for (const char* exit : {"end", "lose"})
    EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [&](const Json& w) {
      return w.get<std::string>().find(fmt::format("关卡「过场」是转场片段：它的 {} 出口设置", exit)) != std::string::npos;
    })) << exit << " " << dto.dump();
  compile_plain();
  const auto row = *store::get_canvas(db(), "cv1");
  const std::pair<std::optional<std::string>, std::string> kept[] = {
      {row.next_ext, end}, {row.on_win_ext, win}, {row.on_lose_ext, lose}};
  for (const auto& [now, was] : kept)
    EXPECT_EQ(bake_db::parse_exit_ext(now, "x", "x"), bake_db::parse_exit_ext(was, "x", "x")) << now.value_or("-") << " " << was;
}

// Two objects of different kinds on one cell go on two layers: both come
// back, and nothing is said.
TEST_F(MasterRoundTrip, ObjectsOfTwoKindsOnOneCellBothComeBack) {
  ensure_elements();
  save_canvas("cv2", "乙");
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  place("cv2", "a", "TRAP", 1, 1);
  place("cv2", "b", "SAFE", 1, 1);
  place("cv2", "c", "STATIC", 1, 1, "[1,2,3]");
  const Json dto = save_and_compile_back();
  EXPECT_EQ(dto["warnings"], Json::array()) << dto.dump();
  EXPECT_EQ(rows()["cv2"].objects.size(), 3u);
}

// The compile names the level the project grid comes from, which may be the
// one resized.
TEST_F(MasterRoundTrip, AGridMismatchNamesWhereTheProjectGridComesFrom) {
  compile_plain();
  save_canvas("cv1", "甲");
  save_canvas("cv2", "乙");
  ok("reorder_levels", Json{{"ids", {"cv2", "cv1"}}});
  ok("save_canvas", Json{{"id", "cv2"}, {"name", "乙"}, {"mode", "grid"}, {"width", 8}, {"height", 7},
                         {"coordMode", "DIRECT"}});
  const Json dto = Json::parse(run("save_to_md").data);
  EXPECT_TRUE(std::any_of(dto["warnings"].begin(), dto["warnings"].end(), [](const Json& w) {
    return w.get<std::string>().find("关卡「甲」的 grid 7x7 与工程 8x7 不一致（工程的格阵取自库里排在最前的关卡「乙」）") !=
           std::string::npos;
  })) << dto.dump();
}

// A master added by hand before the first one does not take that level's
// id: its grid is not the stored first level's, and the refusal says where
// the project grid comes from.
TEST_F(MasterRoundTrip, AGridMismatchOfAMasterAddedFirstNamesTheStoredFirstLevel) {
  for (const auto& e : fs::directory_iterator(levels())) fs::remove(e.path());
  for (int i = 1; i <= 2; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
  compile_rebuilding();
  fsx::atomic_write(levels() / "00-新.md",
                    "## 第 1 关 · 新\n\n```json\n{\"grid\": [8, 8], \"layers\": [{\"name\": \"玩法\"}]}\n```\n");
  try {
    compile_plain();
    ADD_FAILURE() << "compiled";
  } catch (const Error& e) {
    EXPECT_TRUE(text::starts_with(e.message(), "正本「00-新.md」：关卡「新」的 grid 8x8 与工程 7x7 不一致（工程的格阵取自库里排在最前的关卡「L1」）"))
        << e.message();
  }
}

// A master the save cannot read (not UTF-8, no permission) does not stop
// the save: it is kept and named, its levels stay in the database and are
// not written into another file (where they would be twice once the file
// reads again), and the other masters are compiled. A file of notes is not
// listed as compiled. Once the file reads again, the project compiles.
TEST_F(MasterRoundTrip, AMasterTheSaveCannotReadIsKeptAndTheSaveGoesOn) {
  struct Case {
    const char* what;
    const char* named;  // a piece of the file's warning
    std::function<void(const fs::path&)> spoil;
    bool needs_permissions;  // root reads what its mode forbids
  };
  const Case cases[] = {
      {"not UTF-8", "不是 UTF-8", [](const fs::path& f) { fsx::atomic_write(f, "## 第 2 关 · L2\n\n\xff\xfe\n"); }, false},
      {"no permission", "读不出", [](const fs::path& f) { fs::permissions(f, fs::perms::none); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    for (const auto& e : fs::directory_iterator(levels())) fs::remove(e.path());
    for (int i = 1; i <= 2; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    compile_plain();
    run("save_to_md");
    const fs::path spoilt = levels() / "02-L2.md";
    const std::string kept = fsx::read_file(spoilt);
    c.spoil(spoilt);
    std::string first = fsx::read_file(levels() / "01-L1.md");
    first.replace(first.find("L1"), 2, "新名");
    fsx::atomic_write(levels() / "01-L1.md", first);
    fsx::atomic_write(levels() / "notes.md", "# 笔记\n");
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    const Json dto = Json::parse(a.data);
    EXPECT_EQ(dto["compiled"], Json::array({"新名"}));
    auto named = [&](const std::string& piece) {
      return std::any_of(dto["warnings"].begin(), dto["warnings"].end(),
                         [&](const Json& w) { return w.get<std::string>().find(piece) != std::string::npos; });
    };
    EXPECT_TRUE(named(std::string("「关卡/02-L2.md」") + c.named)) << dto.dump();
    EXPECT_TRUE(named("关卡「L2」不在读得出的正本里")) << dto.dump();
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(levels()))
      if (e.path().filename() != "README.md") files.insert(e.path().filename().string());
    // 新名's (numbered 1), the kept one and the notes.
    EXPECT_EQ(files, (std::set<std::string>{"01-L1.md", "02-L2.md", "notes.md"}));
    std::multiset<std::string> names;
    for (const auto& [id, level] : rows()) names.insert(level.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"新名", "L2"}));
    // The file reads again: one L2, no duplicate id.
    fs::permissions(spoilt, fs::perms::owner_read | fs::perms::owner_write);
    fsx::atomic_write(spoilt, kept);
    EXPECT_NO_THROW(compile_plain());
    names.clear();
    for (const auto& [id, level] : rows()) names.insert(level.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"新名", "L2"}));
  }
}

// Hand masters compiled, then the compile record gone or unusable (a clone
// without .vrk, a folder, a pipe or a link there, one too big): the save
// knows the masters' levels from the database, by id and then by name,
// writes them over their own files and keeps the editor's edits; nothing is
// compiled over them, and the next compile holds each level once.
TEST_F(MasterRoundTrip, WithoutAUsableRecordTheSaveWritesEachLevelOverItsOwnFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& record)> spoil;
    bool named;  // the save names the record
  };
  const fs::path outside = dir().parent_path() / "outside";
  fs::create_directories(outside);
  const Case cases[] = {
      {"removed", [](const fs::path& r) { fs::remove(r); }, true},
      {".vrk removed", [](const fs::path& r) { fs::remove_all(r.parent_path()); }, true},
      {"folder", [](const fs::path& r) { fs::remove(r), fs::create_directory(r); }, true},
      {"not a record", [](const fs::path& r) { fsx::atomic_write(r, "[1, 2"); }, true},
      {"FIFO", [](const fs::path& r) { fs::remove(r), ::mkfifo(r.c_str(), 0644); }, true},
      {"link",
       [&](const fs::path& r) {
         fs::copy_file(r, outside / "record.json", fs::copy_options::overwrite_existing);
         fs::remove(r);
         fs::create_symlink(outside / "record.json", r);
       },
       true},
      {"too big", [](const fs::path& r) { fs::resize_file(r, 3ull << 30); }, true},
  };
  ensure_elements();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
    const std::string names[] = {"甲", "乙"};
    for (int i = 0; i < 2; ++i)
      fsx::atomic_write(levels() / fmt::format("0{}-{}.md", i + 1, names[i]),
                        fmt::format("## 第 {} 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                                    "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}]}}\n```\n",
                                    i + 1, names[i], i));
    fs::remove_all(compile::compiled_index_path(dir()));
    compile_plain();
    ASSERT_EQ(rows().size(), 2u);
    place("lv_c0", "kept", "SAFE", 6, 6);
    c.spoil(compile::compiled_index_path(dir()));
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    const Json dto = Json::parse(a.data);
    EXPECT_EQ(dto["compiled"], Json::array()) << dto.dump();
    bool record_named = false;
    for (const auto& w : dto["warnings"]) {
      const std::string text = w.get<std::string>();
      EXPECT_EQ(text.find("还没有编译进工程库"), std::string::npos) << text;
      record_named = record_named || text.find("编译记录「.vrk/compiled.json」") != std::string::npos;
    }
    EXPECT_EQ(record_named, c.named) << dto.dump();
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(levels()))
      if (e.path().filename() != "README.md") files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"01-甲.md", "02-乙.md"}));
    fs::remove_all(compile::compiled_index_path(dir()));
    const auto report = compile_plain();
    for (const auto& w : report.warnings) EXPECT_EQ(w.find("都叫"), std::string::npos) << w;
    std::multiset<std::string> held;
    for (const auto& [id, level] : rows()) held.insert(level.name);
    EXPECT_EQ(held, (std::multiset<std::string>{"甲", "乙"}));
    EXPECT_EQ(rows().at("lv_c0").objects.count({"SAFE", 6, 6, ""}), 1u);
  }
}

// Without a record, the database's copy of the last one still tells the
// save which levels the masters held: a level written without its id that
// the editor renamed or deleted since is written over or removed as with
// the record, not kept as "not compiled" to come back at the next compile.
// A master changed by hand since is not taken for the copy's: the save
// compiles it first, as with the record.
TEST_F(MasterRoundTrip, WithoutARecordTheDatabaseKnowsWhichLevelsTheMastersHeld) {
  struct Case {
    const char* what;
    bool folder;     // the record replaced by a folder, else removed
    bool hand_edit;  // the deleted level's master edited by hand since
  };
  const Case cases[] = {{"removed", false, false},
                        {"folder", true, false},
                        {"removed, the deleted level edited by hand", false, true},
                        {"folder, the deleted level edited by hand", true, true}};
  ensure_elements();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
    for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    fs::remove_all(compile::compiled_index_path(dir()));
    compile_plain();
    std::map<std::string, std::string> id_of;
    for (const auto& [id, level] : rows()) id_of[level.name] = id;
    ASSERT_EQ(id_of.size(), 3u);
    ok("delete_canvas", Json{{"id", id_of.at("L3")}});
    save_canvas(id_of.at("L1"), "新一");
    std::string edited = hand_master(3);
    if (c.hand_edit) {
      edited.replace(edited.find("[[3, 1]]"), 8, "[[5, 5]]");
      fsx::atomic_write(levels() / "03-L3.md", edited);
    }
    const fs::path record = compile::compiled_index_path(dir());
    fs::remove_all(record);
    if (c.folder) fs::create_directory(record);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    const Json dto = Json::parse(a.data);
    bool l3_named = false;
    for (const auto& w : dto["warnings"]) {
      const std::string text = w.get<std::string>();
      l3_named = l3_named || text.find("「L3」") != std::string::npos;
      if (!c.hand_edit) {
        EXPECT_EQ(text.find("还没有编译进工程库"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(fs::exists(levels() / "03-L3.md"), c.hand_edit);
    EXPECT_EQ(l3_named, c.hand_edit) << dto.dump();
    if (c.hand_edit) {
      // Compiled by the save (the level comes back, as said) and written
      // back with its hand edit.
      EXPECT_EQ(Json::parse(a.data)["compiled"], Json::array({"L3"})) << a.data;
      EXPECT_NE(fsx::read_file(levels() / "03-L3.md").find("[[5,5]]"), std::string::npos);
    }
    const auto report = compile_plain();
    for (const auto& w : report.warnings) EXPECT_EQ(w.find("都叫"), std::string::npos) << w;
    std::multiset<std::string> held;
    for (const auto& [id, level] : rows()) held.insert(level.name);
    const std::multiset<std::string> expected =
        c.hand_edit ? std::multiset<std::string>{"新一", "L2", "L3"} : std::multiset<std::string>{"新一", "L2"};
    EXPECT_EQ(held, expected);
    EXPECT_EQ(rows().at(id_of.at("L1")).name, "新一");
  }
}

// Without a record a level's id is its place among the masters: a master
// changed or added by hand (a heading renamed, a new master sorting before
// the others) or levels of one name never shift a level onto another's row
// or double one. With the database's copy of the last record the save
// compiles the masters changed by hand first, as with the record; without
// it (a database from before the copy was kept) it keeps them and writes
// each level with the id of its place. After the save and a compile every
// level the text holds is in the database once, and each level's edits in
// the editor are on it or named as overwritten.
TEST_F(MasterRoundTrip, WithoutARecordEachLevelOfTheTextKeepsItsOwnRow) {
  struct Case {
    const char* what;
    std::vector<std::string> names;                        // the masters' levels, in order
    std::function<void(const fs::path& levels)> by_hand;  // after the compile
    std::multiset<std::string> expected;                   // the levels after the save and a compile
    const char* named;                                     // in the save's warnings
  };
  auto master = [](int i, const std::string& name) {
    return fmt::format("## 第 {} 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                       "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 1]], \"layer\": \"玩法\"}}]}}\n```\n",
                       i, name, i % 7);
  };
  auto add = [&](const char* file, const char* name) {
    return [=](const fs::path& l) { fsx::atomic_write(l / project::testing::u8(file), master(5, name)); };
  };
  const std::vector<std::string> three = {"甲", "乙", "丙"};
  const Case cases[] = {
      {"heading renamed by hand", three,
       [&](const fs::path& l) {
         const fs::path f = l / project::testing::u8("02-乙.md");
         std::string text = fsx::read_file(f);
         text.replace(text.find("乙"), std::string("乙").size(), "乙手");
         fsx::atomic_write(f, text);
       },
       {"甲", "乙手", "丙"}, "乙手"},
      {"new master first", three, add("00-新.md", "新"), {"新", "甲", "乙", "丙"}, "新"},
      {"new master between", three, add("015-新.md", "新"), {"新", "甲", "乙", "丙"}, "新"},
      {"new master after the second", three, add("025-新.md", "新"), {"新", "甲", "乙", "丙"}, "新"},
      {"levels of one name", {"甲", "丙", "丙", "丁"}, [](const fs::path&) {}, {"甲", "丙", "丙", "丁"}, nullptr},
  };
  for (const bool copy_kept : {true, false}) {
    for (const bool whole_state_folder : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (whole_state_folder ? ", .vrk removed" : ", record removed") +
                     (copy_kept ? "" : ", no copy in the database"));
        // A project of its own for each case.
        pool_.reset();
        project::NewProjectRequest req;
        req.name = "位置";
        req.grid_w = 7;
        req.grid_h = 7;
        made_ = project::create_project(
            env_.root() / fmt::format("place{}{}-{}", copy_kept, whole_state_folder, c.what), req);
        lib::set_current_project(made_.db_path, made_.name);
        ensure_elements();
        for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
        for (std::size_t i = 0; i < c.names.size(); ++i)
          fsx::atomic_write(levels() / project::testing::u8(fmt::format("0{}-{}.md", i + 1, c.names[i])),
                            master(static_cast<int>(i + 1), c.names[i]));
        compile_plain();
        const auto compiled = rows();
        ASSERT_EQ(compiled.size(), c.names.size());
        // An edit in the editor on every level.
        int n = 0;
        for (const auto& [id, level] : compiled) place(id, "e" + std::to_string(n++), "SAFE", 6, 6);
        const auto edited = rows();
        c.by_hand(levels());
        fs::remove_all(whole_state_folder ? dir() / ".vrk" : compile::compiled_index_path(dir()));
        if (!copy_kept) {
          auto conn = db().acquire();
          auto st = conn->prepare("DELETE FROM project_meta WHERE id = ? OR id = ?");
          st.bind(1, std::string(compile::kCompiledRecordKey));
          st.bind(2, std::string(compile::kMasterStatesKey));
          st.step();
        }
        const Answer a = run("save_to_md");
        ASSERT_TRUE(a.ok()) << a.data;
        const Json dto = Json::parse(a.data);
        std::string said;
        for (const auto& w : dto["warnings"]) said += w.get<std::string>() + "\n";
        for (const auto& l : dto["compiled"]) said += "「" + l.get<std::string>() + "」\n";
        if (c.named) {
          EXPECT_NE(said.find(c.named), std::string::npos) << said;
        } else {
          EXPECT_EQ(said.find("还没有编译进工程库"), std::string::npos) << said;
        }
        for (int round = 0; round < 2; ++round) {
          SCOPED_TRACE(round);
          try {
            said += fmt::format("{}\n", fmt::join(compile_plain().warnings, "\n"));
          } catch (const Error& e) {
            FAIL() << e.message();
          }
          std::multiset<std::string> held;
          for (const auto& [id, level] : rows()) held.insert(level.name);
          EXPECT_EQ(held, c.expected);
          const auto now = rows();
          for (const auto& [id, level] : edited) {
            if (level.name == "乙" && std::string(c.what) == "heading renamed by hand") {
              // Its text changed by hand as well: the text wins, as named.
              ASSERT_EQ(now.count(id), 1u) << id;
              EXPECT_EQ(now.at(id).name, "乙手");
              EXPECT_NE(said.find("覆盖"), std::string::npos) << said;
              continue;
            }
            // Without the copy the save keeps the hand masters: every level
            // stays on its row with its edits. With it the save compiles
            // them: an edit the text overwrites is named.
            if (!copy_kept) {
              ASSERT_EQ(now.count(id), 1u) << id;
              EXPECT_EQ(now.at(id).name, level.name) << id;
              EXPECT_EQ(now.at(id).objects, level.objects) << id;
            } else if (!now.count(id) || now.at(id).objects != level.objects) {
              EXPECT_NE(said.find("「" + level.name + "」"), std::string::npos) << said;
              EXPECT_NE(said.find("覆盖"), std::string::npos) << said;
            }
          }
          const Answer again = run("save_to_md");
          ASSERT_TRUE(again.ok()) << again.data;
          const Json again_dto = Json::parse(again.data);
          for (const auto& w : again_dto["warnings"]) said += w.get<std::string>() + "\n";
        }
      }
    }
  }
}

// A project never compiled: the save leaves the record its text compiles
// to, so the next compile keeps what the editor changed since.
TEST_F(MasterRoundTrip, ASaveOfANeverCompiledProjectKeepsTheEditsMadeSince) {
  ensure_elements();
  ASSERT_FALSE(fs::exists(compile::compiled_index_path(dir())));
  const Answer saved = run("save_to_md");
  ASSERT_TRUE(saved.ok()) << saved.data;
  place("cv1", "s1", "SAFE", 2, 3);
  save_canvas("cv1", "改名");
  compile_plain();
  const auto now = rows();
  ASSERT_EQ(now.count("cv1"), 1u);
  EXPECT_EQ(now.at("cv1").name, "改名");
  EXPECT_EQ(now.at("cv1").objects.count({"SAFE", 2, 3, ""}), 1u);
}

// A copy of a new project's first master, edited by hand so that it does
// not compile, is another level to a save that compiles nothing: kept as it
// stands, and named.
TEST_F(MasterRoundTrip, ACopyOfANeverCompiledMasterIsKeptBySaves) {
  ensure_elements();
  place("cv1", "e1", "SAFE", 3, 3);
  const fs::path first = levels() / project::testing::u8("01-关卡-1.md");
  const fs::path copy = levels() / project::testing::u8("99-复制1.md");
  std::string text = fsx::read_file(first);
  const std::string empty = "\"objects\": []";
  const auto at = text.find(empty);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, empty.size(), R"("objects": [{"element": "TRAP", "at": [[9, 9]]}])");
  fsx::atomic_write(copy, text);
  for (int i = 0; i < 2; ++i) {
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    ASSERT_TRUE(fs::exists(copy)) << i << " " << a.data;
    EXPECT_EQ(fsx::read_file(copy), text) << i;
    EXPECT_TRUE(says(Json::parse(a.data)["warnings"], "99-复制1.md")) << a.data;
  }
}

// A hand edit whose file time is not after the record's (an older time
// set, a copy put back with its time) is compiled by the save, not written
// over.
TEST_F(MasterRoundTrip, AHandEditWithAnOlderFileTimeIsCompiledNotOverwritten) {
  for (const auto back : {std::chrono::seconds(1), std::chrono::seconds(3600), std::chrono::seconds(86400)}) {
    SCOPED_TRACE(back.count());
    for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
    for (int i = 1; i <= 2; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    fs::remove_all(compile::compiled_index_path(dir()));
    compile_plain();
    ASSERT_TRUE(run("save_to_md").ok());
    const fs::path second = levels() / "02-L2.md";
    std::string text = fsx::read_file(second);
    ASSERT_NE(text.find("[[2,1]]"), std::string::npos) << text;
    text.replace(text.find("[[2,1]]"), 7, "[[2,4]]");
    const auto when = fs::last_write_time(compile::compiled_index_path(dir())) - back;
    fsx::atomic_write(second, text);
    fs::last_write_time(second, when);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_EQ(Json::parse(a.data)["compiled"], Json::array({"L2"})) << a.data;
    EXPECT_NE(fsx::read_file(second).find("[[2,4]]"), std::string::npos);
    EXPECT_EQ(rows().at("lv_c1").objects.count({"TRAP", 2, 4, ""}), 1u);
  }
}

// Editor edits since a save that the next compile cannot simply keep: a
// level changed on both sides (the text wins, the overwritten edits are
// named), a level deleted in the editor (the deletion is kept and named), a
// level of the compiler's id form made in the editor (kept and named), and a
// component changed by hand (the levels that place it are rebuilt).
TEST_F(MasterRoundTrip, EditorEditsSinceASaveSurviveTheNextCompileOrAreNamed) {
  struct Case {
    const char* what;
    std::function<void()> edit;
    const char* named;  // a piece of a compile warning
    std::function<void()> check;
  };
  ensure_elements();
  auto hand_edit = [&](const std::string& file, const std::string& from, const std::string& to) {
    std::string text = fsx::read_file(levels() / file);
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
    fsx::atomic_write(levels() / file, text);
  };
  const Case cases[] = {
      {"changed on both sides",
       [&] {
         place("lv_c1", "s1", "SAFE", 6, 0);
         save_canvas("lv_c1", "乙X");
         hand_edit("02-L2.md", "[[2,1]]", "[[2,5]]");
       },
       "关卡「L2」（编辑器里叫「乙X」）上次保存之后在编辑器里改过，正本也改过：编译按正本重建了它",
       [&] { EXPECT_EQ(rows().at("lv_c1").objects.count({"TRAP", 2, 5, ""}), 1u); }},
      {"deleted in the editor", [&] { ok("delete_canvas", Json{{"id", "lv_c2"}}); },
       "关卡「L3」上次保存之后在编辑器里删掉了，它的正本没改过：编译保留了这个删除",
       [&] { EXPECT_EQ(rows().count("lv_c2"), 0u); }},
      {"a level of the compiler's id form", [&] { save_canvas("lv_c9", "新关"); },
       "关卡「新关」（lv_c9）是上次保存之后在编辑器里新建的",
       [&] { EXPECT_EQ(rows().count("lv_c9"), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
    for (const auto& l : store::list_canvases(db())) store::delete_canvas_within(db(), l.id);
    for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    fs::remove_all(compile::compiled_index_path(dir()));
    compile_plain();
    ASSERT_TRUE(run("save_to_md").ok());
    c.edit();
    const auto report = compile_plain();
    EXPECT_TRUE(std::any_of(report.warnings.begin(), report.warnings.end(),
                            [&](const std::string& w) { return w.find(c.named) != std::string::npos; }))
        << ::testing::PrintToString(report.warnings);
    c.check();
  }
  // A component changed by hand reaches the objects that place it.
  for (const auto& e : fs::directory_iterator(levels())) fs::remove_all(e.path());
  fsx::atomic_write(levels() / "01-A.md",
                    "## 第 1 关 · A\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩\"}], "
                    "\"objects\": [{\"layer\": \"玩\", \"asset\": \"块\", \"at\": [[1, 1]]}]}\n```\n\n"
                    "## 元件 · 块\n\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"at\": [0, 0]}]}\n```\n");
  compile_plain();
  std::string text = fsx::read_file(levels() / "01-A.md");
  text.replace(text.rfind("TRAP"), 4, "SAFE");
  const auto when = fs::last_write_time(levels() / "01-A.md");
  fsx::atomic_write(levels() / "01-A.md", text);
  fs::last_write_time(levels() / "01-A.md", when);
  // Its file time put back: the level's own text is as it was.
  const auto report = compile_plain();
  EXPECT_TRUE(report.unchanged_levels.empty()) << ::testing::PrintToString(report.unchanged_levels);
}

// ---- Random edit sequences ----
//
// Sequences of the editor's level, object and master commands on a new
// project, a compiled one, one whose master text was written by hand and
// never compiled, or one written by hand with declared layers and an
// animation and compiled; then a save to the master text and a plain
// compile. Objects are placed with the designer's own elements of every
// kind too (a decoration element of the designer's, added part way, takes
// over the decorations a compile places; its objects show its colour),
// moved onto filled cells and along an animation's path; levels are named
// after other levels' ids, deleted ones included, which exits may still
// point at; exits and transitions get settings. A decoration is compared by
// the colour it shows. Every row the
// database held comes back field by field (exit settings as the player
// reads them), unless the save's answer names the level (and the cell) in a
// warning. TAVIK_MASTER_SEQUENCES sets
// how many sequences run (a dozen by default), TAVIK_MASTER_SEED the first
// seed (1 by default); each sequence's seed is the next number.

std::uint64_t sequence_count_from(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// One placed object as the comparison sees it.
using ObjectRow = std::tuple<std::string /*element*/, std::uint32_t, std::uint32_t, std::string /*rgb*/,
                             bool /*visible*/, std::optional<std::uint32_t> /*functional index*/>;

// A save leaves the compile record as a compile of what it wrote leaves it:
// the next compile takes none of the save's own changes for edits by hand
// (and rebuilds nothing for them), keeps what was edited in the editor since,
// and still reads a master changed by hand since.
TEST_F(MasterRoundTrip, ACompileAfterASaveKeepsTheEditsMadeSince) {
  fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
  for (int i = 1; i <= 4; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
  compile_plain();
  ASSERT_EQ(rows().size(), 4u);
  save_canvas("lv_c0", "X1");
  const Answer saved = run("save_to_md");
  ASSERT_TRUE(saved.ok()) << saved.data;
  save_canvas("lv_c0", "X2");
  save_canvas("lv_c1", "Y2");
  place("lv_c2", "k1", "SAFE", 6, 6);
  // The fourth level's master rewritten by hand: its trap moved.
  ASSERT_TRUE(fs::exists(levels() / "04-L4.md"));
  std::string text = hand_master(4);
  text.replace(text.find("[[4, 1]]"), 8, "[[4, 3]]");
  fsx::atomic_write(levels() / "04-L4.md", text);
  const auto report = compile_plain();
  for (const auto& w : report.warnings) EXPECT_EQ(w.find("整体重建"), std::string::npos) << w;
  EXPECT_EQ(report.unchanged_levels, (std::vector<std::string>{"X1", "L2", "L3"}));
  const auto now = rows();
  EXPECT_EQ(now.at("lv_c0").name, "X2");
  EXPECT_EQ(now.at("lv_c1").name, "Y2");
  EXPECT_EQ(now.at("lv_c2").objects.count({"SAFE", 6, 6, ""}), 1u);
  EXPECT_EQ(now.at("lv_c3").objects,
            (std::multiset<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>>{{"TRAP", 4, 3, ""}}));
}

// ---- Each level's base: its row and its text as they last agreed ----

// An editor edit a plain compile kept (its text unchanged) stays unsaved:
// once its text changes too, the save or the compile that rebuilds the level
// names it, with the text's side kept.
TEST_F(MasterRoundTrip, AnEditAPlainCompileKeptIsNamedOnceItsTextChangesToo) {
  struct Edit {
    const char* what;
    std::function<void()> make;
    std::function<bool()> held;  // the edit is in the database
  };
  const Edit edits[] = {
      {"an object", [&] { place("lv_c1", "k1", "SAFE", 6, 6); },
       [&] { return rows().at("lv_c1").objects.count({"SAFE", 6, 6, ""}) == 1; }},
      {"a rename", [&] { save_canvas("lv_c1", "乙X"); }, [&] { return rows().at("lv_c1").name == "乙X"; }},
      {"a rule", [&] { set_time_limit("lv_c1", 77); }, [&] { return rows().at("lv_c1").params["timeLimit"] == 77; }},
  };
  int n = 0;
  for (const auto& edit : edits) {
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", edit.what, by_save ? "save" : "compile"));
      fresh_project(fmt::format("e{}", n++));
      hand_project();
      ASSERT_TRUE(run("save_to_md").ok());
      edit.make();
      compile_plain();
      EXPECT_TRUE(edit.held());  // kept
      set_by_hand("乙", "timeLimit", 519);
      Json warnings;
      ASSERT_NO_FATAL_FAILURE(save_or_compile(by_save, warnings));
      EXPECT_TRUE(says(warnings, "关卡「乙」", "上次保存之后在编辑器里改过，正本也改过")) << warnings.dump();
      EXPECT_EQ(rows().at("lv_c1").params["timeLimit"], 519);
      // The other levels were left as they were, and nothing said of them.
      EXPECT_FALSE(says(warnings, "关卡「甲」")) << warnings.dump();
    }
  }
}

// A hand rename of one level's heading or a master added never rebuilds
// over what the editor changed in the other levels where their text did not
// change: the save keeps each such edit and writes it into its text, with or
// without a plain compile between the edit and the save, and says neither
// that it rebuilds every level nor "正本也改过" of a level whose text did
// not change. A master removed by hand compiles nothing: its level is
// written back, named.
TEST_F(MasterRoundTrip, AHandChangeElsewhereNeverRebuildsOverTheEditorsEditsOfALevel) {
  struct Hand {
    const char* what;
    std::function<void()> make;
    const char* said;
  };
  const Hand hands[] = {
      {"a heading renamed", [&] {
         const fs::path f = levels() / "02-L2.md";
         std::string text = fsx::read_file(f);
         text.replace(text.find("· L2"), std::string("· L2").size(), "· L2c");
         fsx::atomic_write(f, text);
       },
       nullptr},
      {"a master added first", [&] { fsx::atomic_write(levels() / "00-new.md", hand_level("新", 5, 0)); }, nullptr},
      {"a master added last", [&] { fsx::atomic_write(levels() / "99-new.md", hand_level("新", 5, 0)); }, nullptr},
      {"a master removed", [&] { fs::remove(levels() / "01-L1.md"); }, "关卡「L1」的正本不在了"},
  };
  int n = 0;
  for (const auto& hand : hands) {
    for (const bool rename : {true, false}) {
      for (const bool compile_between : {false, true}) {
        SCOPED_TRACE(fmt::format("{}; L3 {} in the editor{}", hand.what, rename ? "renamed" : "given an object",
                                 compile_between ? ", a plain compile between" : ""));
        fresh_project(fmt::format("h{}", n++));
        fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
        for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
        compile_plain();
        ASSERT_TRUE(run("save_to_md").ok());
        const std::string l3 = master_holding("L3").filename().string();
        const std::string l3_bytes = fsx::read_file(levels() / l3);
        if (rename) save_canvas("lv_c2", "L3e");
        else place("lv_c2", "k1", "SAFE", 6, 6);
        if (compile_between) compile_plain();
        hand.make();
        const Answer a = run("save_to_md");
        ASSERT_TRUE(a.ok()) << a.data;
        const Json dto = Json::parse(a.data);
        if (hand.said) {
          EXPECT_TRUE(says(dto["warnings"], hand.said)) << dto.dump();
        }
        EXPECT_FALSE(says(dto["warnings"], "整体重建")) << dto.dump();
        EXPECT_FALSE(says(dto["warnings"], "覆盖")) << dto.dump();
        EXPECT_FALSE(says(dto["warnings"], "正本也改过")) << dto.dump();
        const auto now = rows();
        ASSERT_TRUE(now.count("lv_c2"));
        if (rename) {
          EXPECT_EQ(now.at("lv_c2").name, "L3e");
          EXPECT_NE(fsx::read_file(master_holding("L3e")).find("L3e"), std::string::npos);
        } else {
          EXPECT_EQ(now.at("lv_c2").objects.count({"SAFE", 6, 6, ""}), 1u);
          EXPECT_NE(fsx::read_file(master_holding("L3")), l3_bytes);
        }
      }
    }
  }
}

// The first compile of a new project, plain or forced, treats its first level
// as a compiled one: the editor's edits of it are kept while its master is as
// the project made it, and named where the master changed too.
TEST_F(MasterRoundTrip, TheFirstCompileOfANewProjectKeepsTheEditsOfItsFirstLevel) {
  struct Edit {
    const char* what;
    std::function<void()> make;
    std::function<bool()> held;
  };
  const Edit edits[] = {
      {"an object", [&] { place("cv1", "k1", "SAFE", 2, 3); },
       [&] { return rows().at("cv1").objects.count({"SAFE", 2, 3, ""}) == 1; }},
      {"a rename", [&] { save_canvas("cv1", "起点"); }, [&] { return rows().at("cv1").name == "起点"; }},
      {"a rule", [&] { set_time_limit("cv1", 33); }, [&] { return rows().at("cv1").params["timeLimit"] == 33; }},
      {"an exit", [&] { ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"levelType", "NORMAL"}, {"onWinLevelId", "cv1"}}}}); },
       [&] { return rows().at("cv1").win == std::optional<std::string>("cv1"); }},
  };
  int n = 0;
  for (const auto& edit : edits) {
    for (const bool forced : {false, true}) {
      for (const bool master_changed : {false, true}) {
        SCOPED_TRACE(fmt::format("{}{}{}", edit.what, forced ? ", forced" : "", master_changed ? ", master changed" : ""));
        fresh_project(fmt::format("n{}", n++));
        edit.make();
        if (master_changed) set_by_hand("关卡 1", "totalFrames", 90);
        cmd::CompileRequest req;
        req.writer = "cli";
        req.force = forced;
        const auto report = cmd::compile(dir(), req);
        ASSERT_EQ(rows().count("cv1"), 1u);
        if (!master_changed) {
          EXPECT_TRUE(edit.held());
          EXPECT_EQ(report.unchanged_levels, std::vector<std::string>{"关卡 1"});
        } else {
          EXPECT_TRUE(has_piece(report.warnings, "上次保存之后在编辑器里改过，正本也改过"))
              << ::testing::PrintToString(report.warnings);
        }
      }
    }
  }
}

// A level the text holds for the first time never takes the row of a level
// made in the editor, whatever its id: a compile of masters no compile read
// gives it a fresh id and keeps the editor's level, named.
TEST_F(MasterRoundTrip, ATextLevelCompiledForTheFirstTimeNeverTakesAnEditorLevelsRow) {
  int n = 0;
  for (const std::string id : {"lv_c2", "lv_c0", "lv_c4"}) {
    SCOPED_TRACE(id);
    fresh_project(fmt::format("f{}", n++));
    fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
    for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    save_canvas(id, "编辑器的");
    place(id, "mine", "SAFE", 6, 6);
    const auto report = compile_plain();
    const auto now = rows();
    ASSERT_TRUE(now.count(id));
    EXPECT_EQ(now.at(id).name, "编辑器的");
    EXPECT_EQ(now.at(id).objects.count({"SAFE", 6, 6, ""}), 1u);
    std::multiset<std::string> names;
    for (const auto& [level, r] : now) names.insert(r.name);
    EXPECT_EQ(names, (std::multiset<std::string>{"L1", "L2", "L3", "编辑器的"}));
    EXPECT_TRUE(has_piece(report.warnings, "关卡「编辑器的」（" + id + "）是")) << ::testing::PrintToString(report.warnings);
  }
}

// A master copied by hand under an existing level's name (sorting after it or
// first) takes neither that level's row nor the exits that lead to it: the
// exit keeps leading to the level it led to and is named, and nothing says
// the original's master is gone. The save keeps the editor's edit of the
// original; a compile's whole rebuild names it.
TEST_F(MasterRoundTrip, ALevelCopiedUnderAnotherLevelsNameTakesNeitherItsRowNorItsExits) {
  int n = 0;
  for (const char* copy : {"99-新2.md", "00-新.md"}) {
    for (const bool by_save : {true, false}) {
      SCOPED_TRACE(fmt::format("{} then a {}", copy, by_save ? "save" : "compile"));
      fresh_project(fmt::format("c{}", n++));
      hand_project();
      ASSERT_TRUE(run("save_to_md").ok());
      place("lv_c3", "d1", "SAFE", 6, 6);
      fsx::atomic_write(levels() / project::testing::u8(copy), hand_level("丁", 60, 6));
      Json warnings;
      ASSERT_NO_FATAL_FAILURE(save_or_compile(by_save, warnings));
      const auto now = rows();
      ASSERT_TRUE(now.count("lv_c3"));
      if (by_save) EXPECT_EQ(now.at("lv_c3").objects.count({"SAFE", 6, 6, ""}), 1u);
      else EXPECT_TRUE(says(warnings, "关卡「丁」上次保存之后在编辑器里改过，它的正本没改过")) << warnings.dump();
      EXPECT_EQ(now.at("lv_c2").win, std::optional<std::string>("lv_c3"));
      std::size_t copies = 0;
      for (const auto& [id, r] : now) copies += r.name == "丁";
      EXPECT_EQ(copies, 2u);
      EXPECT_TRUE(says(warnings, "关卡「丙」的 win 出口写的是「丁」", "仍连到原来连的那一关")) << warnings.dump();
      EXPECT_FALSE(says(warnings, "「丁」", "正本里已经没有它了")) << warnings.dump();
      EXPECT_FALSE(says(warnings, "「丁」", "正本不在了")) << warnings.dump();
      if (by_save) {
        EXPECT_NE(fsx::read_file(master_holding("丙")).find("\"lv_c3\""), std::string::npos);
      }
    }
  }
}

// A database an older version left keeps no bases, only the digests of its
// levels as its last compile or save left them and its compile record: the
// next compile judges by those (an editor edit since is kept, and named
// where its text changed too), and leaves bases for the runs after it.
TEST_F(MasterRoundTrip, ADatabaseAnOlderVersionLeftIsJudgedByWhatItKept) {
  for (const bool text_changed : {false, true}) {
    SCOPED_TRACE(text_changed);
    fresh_project(text_changed ? "old1" : "old0");
    hand_project();
    ASSERT_TRUE(run("save_to_md").ok());
    // As an older version's save left it.
    store::set_meta(db(), compile::kLevelDigestsKey, compile::level_digests_json(compile::level_digests(db())));
    exec("DELETE FROM project_meta WHERE id = 'level_bases'");
    place("lv_c1", "k1", "SAFE", 6, 6);
    if (text_changed) set_by_hand("乙", "timeLimit", 23);
    const auto report = compile_plain();
    EXPECT_EQ(rows().at("lv_c1").objects.count({"SAFE", 6, 6, ""}), text_changed ? 0u : 1u);
    EXPECT_EQ(has_piece(report.warnings, "关卡「乙」上次保存之后在编辑器里改过，正本也改过"), text_changed)
        << ::testing::PrintToString(report.warnings);
    EXPECT_EQ(report.unchanged_levels.size(), text_changed ? 4u : 5u);
    EXPECT_TRUE(store::get_meta(db(), project::kLevelBasesKey).has_value());
  }
}

// Smaller: what the compile and the save say is true of the level it names.
TEST_F(MasterRoundTrip, WhatIsSaidOfALevelIsTrueOfIt) {
  {  // a reorder in the editor is no edit of a level
    fresh_project("r");
    hand_project();
    ASSERT_TRUE(run("save_to_md").ok());
    ok("reorder_levels", Json{{"ids", {"lv_e", "lv_c3", "lv_c2", "lv_c1", "lv_c0"}}});
    set_by_hand("乙", "timeLimit", 21);
    const auto report = compile_plain();
    EXPECT_FALSE(has_piece(report.warnings, "在编辑器里改过")) << ::testing::PrintToString(report.warnings);
  }
  {  // the level compiled is the one changed by hand, in a master holding two
    fresh_project("l");
    hand_project();
    set_by_hand("丁", "timeLimit", 41);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_EQ(Json::parse(a.data)["compiled"], Json::array({"丁"})) << a.data;
  }
  for (const bool changed : {false, true}) {  // a missing record is named whether or not a master changed
    SCOPED_TRACE(changed);
    fresh_project(changed ? "m1" : "m0");
    hand_project();
    ASSERT_TRUE(run("save_to_md").ok());
    fs::remove(compile::compiled_index_path(dir()));
    if (changed) set_by_hand("乙", "timeLimit", 22);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_TRUE(says(Json::parse(a.data)["warnings"], "编译记录「.vrk/compiled.json」不见了")) << a.data;
  }
  {  // a level deleted in the editor that a whole rebuild brings back: its text did not change
    fresh_project("d");
    hand_project();
    ASSERT_TRUE(run("save_to_md").ok());
    ok("delete_canvas", Json{{"id", "lv_c0"}});
    fsx::atomic_write(levels() / "99-new.md", hand_level("新", 5, 0));
    const auto report = compile_plain();
    EXPECT_TRUE(has_piece(report.warnings, "关卡「甲」上次保存之后在编辑器里删掉了，它的正本没改过"))
        << ::testing::PrintToString(report.warnings);
    EXPECT_FALSE(has_piece(report.warnings, "但正本改过")) << ::testing::PrintToString(report.warnings);
  }
}

// Every id the save writes into the text (a level's exit written as the id
// of a level whose name another level shares) is written by that level in
// its own section too: whatever is added or renamed later, the text
// compiles and the exit leads to the same level.
TEST_F(MasterRoundTrip, AnIdTheSaveWritesKeepsResolvingWhateverComesLater) {
  struct Later {
    const char* what;
    std::function<void()> make;
  };
  const Later laters[] = {
      {"a master added first", [&] { fsx::atomic_write(levels() / project::testing::u8("00-新.md"), group_level("新", 5, 0)); }},
      {"the level renamed in the editor", [&] { save_canvas("lv_c3", "丁改"); }},
      {"a heading renamed by hand",
       [&] {
         const fs::path f = master_holding("甲");
         std::string text = fsx::read_file(f);
         text.replace(text.find("· 甲"), std::string("· 甲").size(), "· 甲手");
         fsx::atomic_write(f, text);
       }},
  };
  struct Shared {
    const char* what;
    std::function<void()> make;  // two levels of the name 丁, then a save
  };
  const Shared shares[] = {
      {"a second 丁 added by hand",
       [&] { fsx::atomic_write(levels() / project::testing::u8("99-新2.md"), group_level("丁", 60, 6)); }},
      {"乙 renamed 丁 in the editor", [&] { save_canvas("lv_c1", "丁"); }},
  };
  int n = 0;
  for (const auto& share : shares)
    for (const auto& later : laters) {
      SCOPED_TRACE(fmt::format("{}, saved; then {}", share.what, later.what));
      fresh_project(fmt::format("w{}", n++));
      group_project();
      share.make();
      ASSERT_TRUE(run("save_to_md").ok());
      // Each id an exit writes is written by its level.
      const WrittenIds ids = written_ids();
      ASSERT_FALSE(ids.exits.empty());
      for (const auto& exit : ids.exits)
        EXPECT_TRUE(ids.own.count(exit.substr(exit.rfind(' ') + 1))) << exit;
      later.make();
      Json warnings;
      ASSERT_NO_FATAL_FAILURE(save_or_compile(false, warnings));
      EXPECT_EQ(rows().at("lv_c2").win, std::optional<std::string>("lv_c3"));
      const Answer a = run("save_to_md");
      ASSERT_TRUE(a.ok()) << a.data;
      compile_plain();
      EXPECT_EQ(rows().at("lv_c2").win, std::optional<std::string>("lv_c3"));
    }
}

// A heading renamed by hand and a master added before it, in one step: the
// renamed level keeps its row, and what is said of it names it.
TEST_F(MasterRoundTrip, AHeadingRenamedWhileAMasterIsAddedBeforeItKeepsItsRow) {
  int n = 0;
  for (const char* added : {"025-新.md", "00-新.md"}) {
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", added, by_save ? "save" : "compile"));
      fresh_project(fmt::format("a{}", n++));
      group_project();
      ASSERT_TRUE(run("save_to_md").ok());
      place("lv_c2", "k1", "SAFE", 6, 6);
      compile_plain();  // keeps the edit
      ASSERT_EQ(rows().at("lv_c2").objects.count({"SAFE", 6, 6, ""}), 1u);
      const fs::path f = master_holding("丙");
      std::string text = fsx::read_file(f);
      text.replace(text.find("· 丙"), std::string("· 丙").size(), "· 手8");
      fsx::atomic_write(f, text);
      fsx::atomic_write(levels() / project::testing::u8(added), group_level("新", 5, 0));
      Json warnings;
      ASSERT_NO_FATAL_FAILURE(save_or_compile(by_save, warnings));
      const auto now = rows();
      ASSERT_TRUE(now.count("lv_c2"));
      EXPECT_EQ(now.at("lv_c2").name, "手8");
      EXPECT_EQ(now.at("lv_c3").name, "丁");
      EXPECT_EQ(now.at("lv_c2").win, std::optional<std::string>("lv_c3"));
      std::size_t fresh = 0;
      for (const auto& [id, r] : now) fresh += r.name == "新" && id != "lv_c2" && id != "lv_c0" && id != "lv_c1";
      EXPECT_EQ(fresh, 1u);
      EXPECT_FALSE(says(warnings, "关卡「新」（编辑器里叫")) << warnings.dump();
      EXPECT_FALSE(says(warnings, "正本里已经没有它了")) << warnings.dump();
      // The editor's object went with the rebuild of a level whose text
      // changed: said of that level.
      if (!now.at("lv_c2").objects.count({"SAFE", 6, 6, ""})) {
        EXPECT_TRUE(says(warnings, "关卡「手8」（编辑器里叫「丙」）", "正本也改过")) << warnings.dump();
      }
    }
  }
}

// A master of two levels copied by hand to a name that sorts first: the
// originals keep their rows, the copies get rows of their own, and compiles
// of the masters unchanged since change no row and name no level.
TEST_F(MasterRoundTrip, ACopyOfAMasterOfTwoLevelsSortingFirstMovesNoRow) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "the copy edited in the editor" : "no edit");
    fresh_project(edited ? "p1" : "p0");
    group_project();
    fs::copy_file(levels() / project::testing::u8("03-组.md"), levels() / project::testing::u8("00-副本.md"));
    compile_plain();
    auto now = rows();
    EXPECT_EQ(now.at("lv_c2").name, "丙");
    EXPECT_EQ(now.at("lv_c3").name, "丁");
    EXPECT_EQ(now.at("lv_c2").win, std::optional<std::string>("lv_c3"));
    ASSERT_EQ(now.size(), 7u);
    std::string copy;
    for (const auto& [id, r] : now)
      if (r.name == "丙" && id != "lv_c2") copy = id;
    ASSERT_FALSE(copy.empty());
    if (edited) place(copy, "k1", "SAFE", 6, 6);
    const auto before = rows();
    for (int k = 0; k < 4; ++k) {
      const auto report = compile_plain();
      EXPECT_EQ(rows(), before) << "compile " << k;
      EXPECT_EQ(report.deleted_count, 0u);
      EXPECT_FALSE(has_piece(report.warnings, "正本里已经没有它了")) << ::testing::PrintToString(report.warnings);
      EXPECT_TRUE(report.levels.size() == report.unchanged_levels.size()) << ::testing::PrintToString(report.warnings);
    }
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "正本不在了")) << a.data;
    compile_plain();
    EXPECT_EQ(rows(), before);
  }
}

// An object of one level shown on another keeps showing that object after
// any rebuild, or the link is removed and named.
TEST_F(MasterRoundTrip, ALinkBetweenLevelsShowsTheSameObjectOrIsNamed) {
  struct Other {
    const char* what;
    const char* object;  // B's object at (1,1)
  };
  const Other others[] = {
      {"another element", R"({"element": "SAFE", "at": [[1, 1]], "layer": "玩法"})"},
      {"another colour", R"({"element": "STATIC", "rgb": [9, 9, 9], "at": [[1, 1]], "layer": "玩法"})"},
      {"the same element", R"({"element": "TRAP", "at": [[1, 1]], "layer": "玩法"})"},
  };
  int n = 0;
  for (const auto& other : others) {
    for (const bool moved : {false, true}) {
      SCOPED_TRACE(fmt::format("B places {}; then {}", other.what, moved ? "A's trap moved by hand" : "B's heading renamed"));
      fresh_project(fmt::format("k{}", n++));
      fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
      fsx::atomic_write(levels() / "01-A.md",
                        "## 第 1 关 · A\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": "
                        "[{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩法\"}]}\n```\n");
      fsx::atomic_write(levels() / "02-B.md",
                        fmt::format("## 第 2 关 · B\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                                    "\"objects\": [{}]}}\n```\n",
                                    other.object));
      compile_plain();
      save_canvas("cvE", "E");
      const auto a_objects = store::list_instances(db(), "lv_c0");
      ASSERT_EQ(a_objects.size(), 1u);
      ok("set_object_levels", Json{{"objectId", a_objects.front().id}, {"canvasIds", {"lv_c0", "cvE"}}});
      ASSERT_TRUE(run("save_to_md").ok());
      if (moved) {
        const fs::path f = master_holding("A");
        std::string text = fsx::read_file(f);
        const auto at = text.find("[[1,1]]");
        ASSERT_NE(at, std::string::npos) << text;
        fsx::atomic_write(f, text.replace(at, 7, "[[2,1]]"));
      } else {
        const fs::path f = master_holding("B");
        std::string text = fsx::read_file(f);
        fsx::atomic_write(f, text.replace(text.find("· B"), std::string("· B").size(), "· B2"));
      }
      const auto report = compile_plain();
      const auto now = rows();
      // What E and A show: (element kind, cell, the level that owns it).
      auto shown = [&](const std::string& level) {
        std::multiset<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> out;
        const auto kinds = export_::element_kinds(store::list_elements(db()));
        for (const auto& i : store::list_instances(db(), level))
          out.insert({kinds.count(i.element_id) ? kinds.at(i.element_id) : "?", i.pos_x, i.pos_y, i.canvas_id});
        return out;
      };
      const auto on_e = shown("cvE");
      const auto on_a = shown("lv_c0");
      for (const auto& [kind, x, y, owner] : on_a) EXPECT_EQ(owner, "lv_c0") << kind << " " << x << "," << y;
      if (moved) {
        const bool kept = on_e.count({"TRAP", 2, 1, "lv_c0"}) == 1;
        if (!kept) {
          EXPECT_TRUE(on_e.empty());
          EXPECT_TRUE(has_piece(report.warnings, "「E」")) << ::testing::PrintToString(report.warnings);
        }
      } else {
        EXPECT_EQ(on_e, (std::multiset<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>>{
                            {"TRAP", 1, 1, "lv_c0"}}));
      }
    }
  }
}

// A's trap shown on E, then removed from A's text by hand: the compile
// removes the link and names it, and a trap put back there later by hand
// does not show on E again.
TEST_F(MasterRoundTrip, ALinkWhoseObjectTheHandRemovedGoesAndIsNamed) {
  int n = 0;
  for (const bool layers : {true, false})
    for (const bool by_save : {false, true})
      for (const bool on_text_level : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, shown on {}", layers ? "declared layers" : "no layers",
                                 by_save ? "a save" : "a compile", on_text_level ? "a level of the text" : "an editor level"));
        fresh_project(fmt::format("lk{}", n++));
        fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
        auto level_a = [&](bool with_trap) {
          const std::string layer = layers ? R"(, "layer": "玩法")" : "";
          std::string objects = R"({"element": "SAFE", "at": [[3, 3]])" + layer + "}";
          if (with_trap) objects = R"({"element": "TRAP", "at": [[1, 1]])" + layer + "}, " + objects;
          fsx::atomic_write(levels() / "01-A.md", "## 第 1 关 · A\n\n```json\n{\"grid\": [7, 7], " +
                                                      std::string(layers ? R"("layers": [{"name": "玩法"}], )" : "") +
                                                      "\"objects\": [" + objects + "]}\n```\n");
        };
        level_a(true);
        if (on_text_level)
          fsx::atomic_write(levels() / "02-E.md", "## 第 2 关 · E\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], \"objects\": []}\n```\n");
        cmd::CompileRequest req;
        req.writer = "cli";
        req.strict_layers = false;
        auto compile = [&] { return cmd::compile(dir(), req); };
        compile();
        const std::string e = on_text_level ? "lv_c1" : "cvE";
        if (!on_text_level) save_canvas("cvE", "E");
        std::string trap_id;
        for (const auto& i : store::list_instances(db(), "lv_c0"))
          if (i.pos_x == 1) trap_id = i.id;
        ASSERT_FALSE(trap_id.empty());
        ok("set_object_levels", Json{{"objectId", trap_id}, {"canvasIds", {"lv_c0", e}}});
        ASSERT_TRUE(run("save_to_md").ok());
        ASSERT_EQ(store::list_instances(db(), e).size(), 1u);
        level_a(false);
        Json warnings;
        if (by_save) {
          const Answer a = run("save_to_md");
          ASSERT_TRUE(a.ok()) << a.data;
          warnings = Json::parse(a.data)["warnings"];
        } else {
          warnings = listed(compile().warnings);
        }
        EXPECT_TRUE(store::list_instances(db(), e).empty());
        EXPECT_TRUE(says(warnings, "「E」")) << warnings.dump();
        std::size_t links = 0;
        for (const auto& l : store::list_object_links(db())) links += l.canvas_id == e;
        EXPECT_EQ(links, 0u);
        level_a(true);
        compile();
        EXPECT_TRUE(store::list_instances(db(), e).empty());
      }
}

// A link showing A's trap on B goes with B, whether the compile drops B
// (its master removed), the editor deletes it and a save follows, or an
// earlier version deleted B and left the link: a new level that then takes
// B's id shows only its own objects. The compile's line counts B's own
// objects and names the shown one apart; a link of B's own object shown on
// 戊 goes with B too.
TEST_F(MasterRoundTrip, ALinkShownOnADeletedLevelGoesWithItAndNoLevelTakingItsIdShowsIt) {
  enum class Deleted { by_compile, in_editor, left_by_earlier_version };
  for (const Deleted how : {Deleted::by_compile, Deleted::in_editor, Deleted::left_by_earlier_version}) {
    const char* tag = how == Deleted::by_compile ? "ld_c" : how == Deleted::in_editor ? "ld_e" : "ld_o";
    SCOPED_TRACE(how == Deleted::by_compile  ? "B's master removed, then compiled"
                 : how == Deleted::in_editor ? "B deleted in the editor, then saved"
                                             : "B deleted by an earlier version that left the links");
    fresh_project(tag);
    group_project();
    auto object_at = [&](const std::string& level, std::uint32_t x, std::uint32_t y) {
      for (const auto& i : store::list_instances(db(), level))
        if (i.canvas_id == level && i.pos_x == x && i.pos_y == y) return i.id;
      ADD_FAILURE() << "no object at " << x << "," << y << " on " << level;
      return std::string();
    };
    const std::string trap = object_at("lv_c0", 1, 1), b_trap = object_at("lv_c1", 2, 1);
    ok("set_object_levels", Json{{"objectId", trap}, {"canvasIds", {"lv_c0", "lv_c1"}}});
    ok("set_object_levels", Json{{"objectId", b_trap}, {"canvasIds", {"lv_c1", "lv_e"}}});
    ASSERT_TRUE(run("save_to_md").ok());
    const std::uint64_t own = store::count_own_instances(db(), "lv_c1");
    ASSERT_GT(own, 0u);
    ASSERT_LT(own, store::list_instances(db(), "lv_c1").size());
    // Links that show an object on B, or B's own object elsewhere.
    const std::string links_of_b =
        "SELECT count(*) AS v FROM object_levels WHERE canvas_id = 'lv_c1' OR object_id = '" + b_trap + "'";
    Json said;
    switch (how) {
      case Deleted::by_compile: {
        fs::remove(master_holding("乙"));
        said = listed(compile_plain().warnings);
        EXPECT_TRUE(says(said, fmt::format("关卡「乙」（lv_c1）正本里已经没有它了：编译删掉了它和它的 {} 个对象；", own),
                         "关卡「甲」的 TRAP (1,1)"))
            << said.dump();
        EXPECT_TRUE(says(said, "关卡「戊」上显示的另一关的对象（TRAP (2,1)）随那一关删掉了")) << said.dump();
        break;
      }
      case Deleted::in_editor:
        ok("delete_canvas", Json{{"id", "lv_c1"}});
        EXPECT_EQ(scalar(links_of_b), "0");
        ASSERT_TRUE(run("save_to_md").ok());
        break;
      case Deleted::left_by_earlier_version:
        // As the editor's deletion left them before: the level's rows gone,
        // its links kept; then saved (which compiles nothing here).
        exec("DELETE FROM canvas_frames WHERE canvas_id = 'lv_c1'");
        exec("DELETE FROM instances WHERE canvas_id = 'lv_c1'");
        exec("DELETE FROM canvases WHERE id = 'lv_c1'");
        ASSERT_TRUE(run("save_to_md").ok());
        break;
    }
    if (how != Deleted::left_by_earlier_version) {
      EXPECT_EQ(scalar(links_of_b), "0");
      EXPECT_EQ(store::levels_of_object(db(), trap), std::vector<std::string>{"lv_c0"});
    }
    // A new master where B's stood: its level takes B's id and shows its own objects only.
    fsx::atomic_write(levels() / project::testing::u8("02-N.md"), group_level("N", 15, 6));
    said = listed(compile_plain().warnings);
    const auto now = rows();
    ASSERT_TRUE(now.count("lv_c1")) << said.dump();
    EXPECT_EQ(now.at("lv_c1").name, "N");
    for (const auto& i : store::list_instances(db(), "lv_c1")) EXPECT_EQ(i.canvas_id, "lv_c1") << i.id;
    EXPECT_EQ(scalar("SELECT count(*) AS v FROM object_levels WHERE canvas_id NOT IN (SELECT id FROM canvases) OR "
                     "canvas_id = 'lv_c1'"),
              "0");
    if (how == Deleted::left_by_earlier_version)
      EXPECT_TRUE(says(said, "库里没有关卡（lv_c1），却还留着让对象显示在它上面的共用（显示的是关卡「甲」的 TRAP (1,1)）")) << said.dump();
    else
      EXPECT_FALSE(says(said, "共用")) << said.dump();
  }
}

// A database an older version left, without bases: a level whose row
// differs from what its text compiles to is kept or named, never dropped
// without a word.
TEST_F(MasterRoundTrip, WithoutBasesAnEditorEditIsNeverDroppedWithoutAWord) {
  fresh_project("nb");
  group_project();
  ASSERT_TRUE(run("save_to_md").ok());
  exec("DELETE FROM project_meta WHERE id = 'level_bases'");
  place("lv_c0", "k1", "SAFE", 6, 6);
  set_by_hand("甲", "timeLimit", 11);
  const auto report = compile_plain();
  if (!rows().at("lv_c0").objects.count({"SAFE", 6, 6, ""})) {
    EXPECT_TRUE(has_piece(report.warnings, "关卡「甲」")) << ::testing::PrintToString(report.warnings);
  }
  EXPECT_EQ(rows().at("lv_c0").params["timeLimit"], 11);
}

// A save that takes in a hand edit keeps the order the editor set: the
// order and a level's content are different changes.
TEST_F(MasterRoundTrip, ASaveTakingInAHandEditKeepsTheEditorsOrder) {
  fresh_project("o");
  group_project();
  ASSERT_TRUE(run("save_to_md").ok());
  const std::vector<std::string> reversed = {"lv_e", "lv_c3", "lv_c2", "lv_c1", "lv_c0"};
  ok("reorder_levels", Json{{"ids", reversed}});
  set_by_hand("乙", "timeLimit", 21);
  const Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "关卡顺序按正本排了")) << a.data;
  std::vector<std::string> order;
  for (const auto& c : store::list_canvases(db())) order.push_back(c.id);
  EXPECT_EQ(order, reversed);
  EXPECT_EQ(rows().at("lv_c1").params["timeLimit"], 21);
  compile_plain();
  order.clear();
  for (const auto& c : store::list_canvases(db())) order.push_back(c.id);
  EXPECT_EQ(order, reversed);
}

// A master that holds a component, deleted by hand: the save writes the
// component's definition back with its level, so the text compiles.
TEST_F(MasterRoundTrip, AComponentWhoseMasterWasDeletedIsWrittenBack) {
  fresh_project("cmp");
  group_project();
  ASSERT_TRUE(run("save_to_md").ok());
  fs::remove(levels() / project::testing::u8("01-甲.md"));
  const Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "编译会拒绝它")) << a.data;
  const auto before = rows();
  const auto report = compile_plain();
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(report.component_lines.size(), 1u);
}

// Smaller: the lines of the compile and the save are true of what they name.
TEST_F(MasterRoundTrip, TheLinesNameWhatHappened) {
  for (const bool by_hand : {false, true}) {  // a level renamed in the editor whose name another shares is no master deleted by hand
    SCOPED_TRACE(by_hand ? "the second 丁 by hand" : "the second 丁 by the editor");
    fresh_project(by_hand ? "t1h" : "t1");
    group_project();
    if (by_hand) {
      fsx::atomic_write(levels() / project::testing::u8("99-新2.md"), group_level("丁", 60, 6));
      compile_plain();
    } else {
      save_canvas("lv_c1", "丁");
      ASSERT_TRUE(run("save_to_md").ok());
    }
    save_canvas("lv_c3", "丁改");
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "正本不在了")) << a.data;
    EXPECT_EQ(rows().at("lv_c3").name, "丁改");
    compile_plain();
    EXPECT_EQ(rows().at("lv_c3").name, "丁改");
  }
  {  // a broken copy of a master is named, not the master it copies
    fresh_project("t2");
    group_project();
    std::string text = fsx::read_file(levels() / project::testing::u8("02-乙.md"));
    text.erase(text.rfind('}'), 1);
    fsx::atomic_write(levels() / project::testing::u8("99-乙副本.md"), text);
    try {
      compile_plain();
      ADD_FAILURE() << "compiled";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("99-乙副本.md"), std::string::npos) << e.message();
    }
  }
  for (const bool by_save : {false, true}) {  // a compile stopped once it committed, before its record was written
    SCOPED_TRACE(by_save ? "then a save" : "then a compile");
    fresh_project(by_save ? "t3s" : "t3");
    group_project();
    const std::string record = fsx::read_file(compile::compiled_index_path(dir()));
    set_by_hand("乙", "timeLimit", 25);
    compile_plain();
    fsx::atomic_write(compile::compiled_index_path(dir()), record);
    place("lv_c0", "k1", "SAFE", 6, 6);
    Json warnings;
    ASSERT_NO_FATAL_FAILURE(save_or_compile(by_save, warnings));
    EXPECT_FALSE(says(warnings, "工程库不是按")) << warnings.dump();
    EXPECT_FALSE(says(warnings, "在编辑器里改过")) << warnings.dump();
    EXPECT_EQ(rows().at("lv_c1").params["timeLimit"], 25);
    EXPECT_EQ(rows().at("lv_c0").objects.count({"SAFE", 6, 6, ""}), 1u);
  }
  {  // a level showing an object of a level rebuilt with that object in place is no level edited in the editor
    fresh_project("t4");
    group_project();
    const auto a_objects = store::list_instances(db(), "lv_c0");
    ASSERT_FALSE(a_objects.empty());
    ok("set_object_levels", Json{{"objectId", a_objects.front().id}, {"canvasIds", {"lv_c0", "lv_c1"}}});
    ASSERT_TRUE(run("save_to_md").ok());
    set_by_hand("甲", "timeLimit", 12);
    set_by_hand("乙", "timeLimit", 22);
    const auto report = compile_plain();
    EXPECT_FALSE(has_piece(report.warnings, "在编辑器里改过")) << ::testing::PrintToString(report.warnings);
  }
  {  // a master deleted by hand while a new one takes its place
    fresh_project("t5");
    group_project();
    fs::remove(levels() / project::testing::u8("04-戊.md"));
    fs::remove(levels() / project::testing::u8("02-乙.md"));
    fsx::atomic_write(levels() / project::testing::u8("02-新.md"), group_level("新", 5, 0, twin_at(3, 3)));
    const auto report = compile_plain();
    EXPECT_TRUE(has_piece(report.warnings, "关卡「乙」（lv_c1）正本里已经没有它了")) << ::testing::PrintToString(report.warnings);
    EXPECT_FALSE(rows().count("lv_c1"));
  }
  {  // a level made in the editor is named whatever its id
    fresh_project("t6");
    group_project();
    save_canvas("cv9", "编辑器的");
    const auto report = compile_plain();
    EXPECT_TRUE(has_piece(report.warnings, "关卡「编辑器的」（cv9）是")) << ::testing::PrintToString(report.warnings);
  }
  {  // a level deleted in the editor and saved: a compile of the masters as left moves no row's place
    fresh_project("t7");
    group_project();
    ok("delete_canvas", Json{{"id", "lv_c1"}});
    ASSERT_TRUE(run("save_to_md").ok());
    const auto before = store::list_canvases(db());
    const auto report = compile_plain();
    const auto after = store::list_canvases(db());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].ord, before[i].ord) << after[i].id;
    }
    EXPECT_EQ(report.unchanged_levels.size(), report.levels.size());
  }
  {  // a new project's first master edited by hand and never compiled: the editor changed nothing, the save says nothing of its edits
    fresh_project("t8");
    const fs::path first = levels() / project::testing::u8("01-关卡-1.md");
    std::string text = fsx::read_file(first);
    text.insert(text.find('\n') + 1, "手写的一行说明\n");
    fsx::atomic_write(first, text);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_FALSE(says(Json::parse(a.data)["warnings"], "在编辑器里的改动这次没有写进正本")) << a.data;
  }
}

// One step by hand that renames, deletes, moves or copies sections, with an
// editor edit not saved yet on one level: each level whose text is still
// there keeps its row and the edit, is never said to be gone, and a level
// whose text went is named.
TEST_F(MasterRoundTrip, LevelsKeepTheirRowsWhateverOneStepByHandDid) {
  auto rewrite = [&](const std::string& file, const std::function<void(std::string&)>& change) {
    const fs::path f = levels() / project::testing::u8(file);
    std::string text = fsx::read_file(f);
    change(text);
    fsx::atomic_write(f, text);
  };
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // The bases as an earlier version kept them: without where each level's
  // text stood (`ids`: those only; empty: every one).
  auto older_bases = [&](const std::set<std::string>& ids) {
    Json doc = Json::parse(*store::get_meta(db(), project::kLevelBasesKey));
    for (auto& [id, base] : doc.items())
      if ((ids.empty() || ids.count(id)) && base.size() > 2) base.erase(base.begin() + 2, base.end());
    store::set_meta(db(), project::kLevelBasesKey, doc.dump());
  };
  struct Case {
    const char* what;
    std::string edited;  // the level edited in the editor, not saved
    std::function<void()> hand;
    std::map<std::string, std::string> names;  // id → its name afterwards
    const char* gone = nullptr;                // the level said gone, if any
  };
  const std::string c3 = "03-组.md";
  const Case cases[] = {
      {"a section deleted and the next heading renamed", "lv_c3",
       [&] {
         rewrite(c3, [&](std::string& t) {
           t.erase(0, t.find("## 第 1 关 · 丁"));
           replace(t, "· 丁", "· 丁2");
         });
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c3", "丁2"}, {"lv_e", "戊"}}, "丙"},
      {"sections reordered and one renamed", "lv_c3",
       [&] {
         rewrite(c3, [&](std::string& t) {
           const auto second = t.find("## 第 1 关 · 丁");
           t = t.substr(second) + "\n" + t.substr(0, second);
           replace(t, "· 丁", "· 丁2");
           replace(t, R"("to": "丁")", R"("to": "丁2")");
         });
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙"}, {"lv_c3", "丁2"}, {"lv_e", "戊"}}},
      {"a heading renamed to the old name of another level renamed at once", "lv_c1",
       [&] {
         rewrite("01-甲.md", [&](std::string& t) { replace(t, "· 甲", "· 甲2"); });
         rewrite("02-乙.md", [&](std::string& t) { replace(t, "· 乙", "· 甲"); });
         rewrite("04-戊.md", [&](std::string& t) { replace(t, R"("id": "lv_e")", R"("id": "lv_e", "exit": {"end": {"to": "甲2"}})"); });
       },
       {{"lv_c0", "甲2"}, {"lv_c1", "甲"}, {"lv_c2", "丙"}, {"lv_c3", "丁"}, {"lv_e", "戊"}}},
      {"the same chain inside one master", "lv_c3",
       [&] {
         rewrite(c3, [&](std::string& t) {
           replace(t, "· 丙", "· 丙2");
           replace(t, "· 丁", "· 丙");
           replace(t, R"("to": "丁")", R"("to": "丙")");
         });
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙2"}, {"lv_c3", "丙"}, {"lv_e", "戊"}}},
      {"a section moved to another master and renamed", "lv_c3",
       [&] {
         std::string moved;
         rewrite(c3, [&](std::string& t) {
           const auto at = t.find("## 第 1 关 · 丁");
           moved = t.substr(at);
           t.erase(at);
           replace(t, R"("to": "丁")", R"("to": "丁2")");
         });
         rewrite("04-戊.md", [&](std::string& t) {
           replace(moved, "· 丁", "· 丁2");
           t += "\n" + moved;
         });
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙"}, {"lv_c3", "丁2"}, {"lv_e", "戊"}}},
      {"bases of an earlier version: a heading renamed and a master added first", "lv_c2",
       [&] {
         older_bases({});
         rewrite(c3, [&](std::string& t) { replace(t, "· 丙", "· 手8"); });
         fsx::atomic_write(levels() / project::testing::u8("00-新.md"), group_level("新", 5, 0));
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "手8"}, {"lv_c3", "丁"}, {"lv_e", "戊"}}},
      {"bases of an earlier version: a master copied to sort first while the original is edited", "lv_c2",
       [&] {
         older_bases({});
         fs::copy_file(levels() / project::testing::u8(c3), levels() / project::testing::u8("00-副本.md"));
         set_by_hand("丁", "timeLimit", 41);
       },
       {{"lv_c0", "甲"}, {"lv_c1", "乙"}, {"lv_c2", "丙"}, {"lv_c3", "丁"}, {"lv_e", "戊"}}},
      {"a base without its text's place, its master deleted and a new one taking that place", "lv_c0",
       [&] {
         older_bases({"lv_c1"});
         fs::remove(levels() / project::testing::u8("02-乙.md"));
         fsx::atomic_write(levels() / project::testing::u8("015-Z.md"), group_level("Z", 5, 0));
       },
       {{"lv_c0", "甲"}, {"lv_c2", "丙"}, {"lv_c3", "丁"}, {"lv_e", "戊"}}, "乙"},
  };
  int n = 0;
  for (const auto& c : cases)
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", c.what, by_save ? "save" : "compile"));
      fresh_project(fmt::format("s{}", n++));
      group_project();
      place(c.edited, "k1", "SAFE", 6, 6);
      compile_plain();  // keeps the edit
      c.hand();
      Json warnings;
      ASSERT_NO_FATAL_FAILURE(save_or_compile(by_save, warnings));
      const auto now = rows();
      for (const auto& [id, name] : c.names) {
        ASSERT_TRUE(now.count(id)) << id << " " << warnings.dump();
        EXPECT_EQ(now.at(id).name, name) << id;
      }
      // The edit stays, or the rebuild of a level whose text changed too
      // says it overwrote it, naming the level as the text now does.
      if (!now.at(c.edited).objects.count({"SAFE", 6, 6, ""})) {
        EXPECT_TRUE(says(warnings, fmt::format("关卡「{}」", c.names.at(c.edited)), "覆盖")) << warnings.dump();
      }
      for (const auto& w : warnings) {
        const std::string t = w.get<std::string>();
        if (t.find("正本里已经没有它了") == std::string::npos) continue;
        EXPECT_TRUE(c.gone && t.find(fmt::format("关卡「{}」", c.gone)) == 0) << t;
      }
      if (c.gone) {
        EXPECT_TRUE(says(warnings, fmt::format("关卡「{}」", c.gone), "正本里已经没有它了")) << warnings.dump();
      }
      // Levels new to the text took rows of their own.
      std::size_t fresh = 0;
      for (const auto& [id, r] : now) fresh += !c.names.count(id);
      EXPECT_EQ(fresh, now.size() - c.names.size());
      for (const auto& [id, r] : now)
        if (!c.names.count(id)) {
          EXPECT_TRUE(id != "lv_c0" && id != "lv_c1" && id != "lv_c2" && id != "lv_c3") << id << " " << r.name;
        }
      // Compiles of the masters as left change nothing.
      const auto left = rows();
      const auto again = compile_plain();
      EXPECT_EQ(rows(), left);
      EXPECT_EQ(again.unchanged_levels.size(), again.levels.size()) << ::testing::PrintToString(again.warnings);
    }
}

// An id written by hand that is another level's (one made in the editor
// and not saved, or a level of the text standing where its base says) is
// refused by the compile and the save, naming both; nothing changes.
TEST_F(MasterRoundTrip, AnIdWrittenByHandThatIsAnotherLevelsIsRefused) {
  struct Case {
    const char* what;
    const char* id;
    const char* other;  // the level whose id it is, as named in the refusal
  };
  const Case cases[] = {{"a level made in the editor", "ed_x", "编X"}, {"a level of the text", "lv_c1", "乙"}};
  int n = 0;
  for (const auto& c : cases)
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", c.what, by_save ? "save" : "compile"));
      fresh_project(fmt::format("i{}", n++));
      group_project();
      save_canvas("ed_x", "编X");
      place("ed_x", "k1", "SAFE", 6, 6);
      fsx::atomic_write(levels() / project::testing::u8("05-X.md"),
                        group_level("X", 5, 0, "", fmt::format(R"(, "id": "{}")", c.id)));
      const auto before = rows();
      const auto masters = folder();
      std::string refusal;
      if (by_save) {
        const Answer a = run("save_to_md");
        ASSERT_FALSE(a.ok());
        refusal = a.data;
      } else {
        try {
          compile_plain();
          ADD_FAILURE() << "compiled";
        } catch (const Error& e) {
          refusal = e.message();
        }
      }
      EXPECT_NE(refusal.find("「X」"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find(fmt::format("「{}」", c.other)), std::string::npos) << refusal;
      EXPECT_EQ(rows(), before);
      EXPECT_EQ(folder(), masters);
    }
  {  // a project never compiled: the save compiles nothing, keeps the hand-written master and names it
    fresh_project("i-new");
    save_canvas("ed_x", "编X");
    const std::string hand = group_level("X", 5, 0, "", R"(, "id": "ed_x")");
    fsx::atomic_write(levels() / project::testing::u8("00-X.md"), hand);
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_TRUE(says(Json::parse(a.data)["warnings"], "00-X.md", "还没有编译")) << a.data;
    EXPECT_EQ(fsx::read_file(levels() / project::testing::u8("00-X.md")), hand);
    EXPECT_EQ(rows().at("ed_x").name, "编X");
  }
  {  // an older version's database, whose record holds a name twice: the level giving its own id is not taken
     // for one made in the editor
    fresh_project("i-older");
    group_project();
    fsx::atomic_write(levels() / project::testing::u8("00-X.md"), group_level("乙", 5, 2, "", R"(, "id": "lv_x")"));
    compile_plain();
    exec("DELETE FROM project_meta WHERE id = 'level_bases'");
    const auto before = rows();
    ASSERT_TRUE(before.count("lv_x") && before.count("lv_c1"));
    std::string said;
    EXPECT_NO_THROW(for (const auto& w : compile_plain().warnings) said += w + "\n") << said;
    EXPECT_EQ(rows(), before) << said;
    const Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    EXPECT_EQ(rows(), before);
  }
}

// Notes a designer writes into the masters (a title, prose, a table,
// another code block) are comments to a compile and stay through every save,
// where they stood relative to their level or component: on the group
// project, a note at each place a master has, then a save of each kind.
// A master whose levels all go keeps its notes apart in 策划/, named; a
// compile after the save changes nothing and a second save writes nothing.
TEST_F(MasterRoundTrip, NotesWrittenIntoTheMastersSurviveEverySave) {
  enum class Kind { none, edit, edit_other, rename, rebuild, removed, removed_rebuild };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::none, "no edit"},
      {Kind::edit, "乙 and 丁 edited"},
      {Kind::edit_other, "甲 edited"},
      {Kind::rename, "乙 and 丁 renamed in the editor"},
      {Kind::rebuild, "乙 and 丁 edited, a master added by hand (their edits kept)"},
      {Kind::removed, "丁 and 戊 deleted in the editor"},
      {Kind::removed_rebuild, "丁 and 戊 deleted, a master added by hand (the deletions kept)"}};
  // Where a note is to be found after the save: in a section, before the
  // file's first section, or kept apart.
  struct Expect {
    enum { section, before, apart } how = section;
    std::string anchor;
    NoteRegion region = NoteRegion::preamble;
  };
  struct Note {
    std::string file;
    NoteAt at;
    std::string section;  // the section it is written into
    std::string text;
    std::function<Expect(Kind)> expect;
  };
  const auto removed = [](Kind k) { return k == Kind::removed || k == Kind::removed_rebuild; };
  const auto yi = [](Kind k) { return k == Kind::rename ? "乙改" : "乙"; };
  const auto ding = [](Kind k) { return k == Kind::rename ? "丁改" : "丁"; };
  const std::string b = "before", a = "after";
  const Note notes[] = {
      {"02-乙.md", NoteAt::top, "", "# 乙的说明\n\n注#1 乙这一关先慢后快。\n\n",
       [&](Kind k) { return Expect{Expect::before, yi(k)}; }},
      {"02-乙.md", NoteAt::before_block, "乙", "\n注#2 陷阱放在左边。\n\n| 项 | 值 |\n|---|---|\n| 速度 | 3 |\n",
       [&](Kind k) { return Expect{Expect::section, yi(k), NoteRegion::before_block}; }},
      {"02-乙.md", NoteAt::after_block, "乙", "\n注#3 下面是草稿：\n\n```text\n草稿\n```\n",
       [&](Kind k) { return Expect{Expect::section, yi(k), NoteRegion::after_block}; }},
      {"02-乙.md", NoteAt::end, "", "\n注#4 乙的文件到这里为止。\n",
       [&](Kind k) { return Expect{Expect::section, yi(k), NoteRegion::after_block}; }},
      {"03-组.md", NoteAt::top, "", "# 丙和丁\n\n注#5 两关写在一份里。\n\n",
       [&](Kind) { return Expect{Expect::before, "丙"}; }},
      {"03-组.md", NoteAt::before_block, "丁", "\n注#6 丁的说明。\n",
       [&](Kind k) {
         return removed(k) ? Expect{Expect::section, "丙", NoteRegion::after_block}
                           : Expect{Expect::section, ding(k), NoteRegion::before_block};
       }},
      {"03-组.md", NoteAt::after_block, "丁", "\n注#7 丁的后记。\n",
       [&](Kind k) { return Expect{Expect::section, removed(k) ? "丙" : ding(k), NoteRegion::after_block}; }},
      {"03-组.md", NoteAt::after_block, "丙", "\n注#8 丙和丁之间。\n",
       [&](Kind) { return Expect{Expect::section, "丙", NoteRegion::after_block}; }},
      {"03-组.md", NoteAt::end, "", "\n注#9 组的末尾。\n",
       [&](Kind k) { return Expect{Expect::section, removed(k) ? "丙" : ding(k), NoteRegion::after_block}; }},
      {"01-甲.md", NoteAt::before_block, "双格", "\n注#10 双格：左陷阱，右安全。\n",
       [&](Kind) { return Expect{Expect::section, "双格", NoteRegion::before_block}; }},
      {"01-甲.md", NoteAt::end, "", "\n注#11 双格之后。\n",
       [&](Kind) { return Expect{Expect::section, "双格", NoteRegion::after_block}; }},
      {"04-戊.md", NoteAt::top, "", "# 戊\n\n注#12 最后一关。\n\n",
       [&](Kind k) { return removed(k) ? Expect{Expect::apart} : Expect{Expect::before, "戊"}; }},
      {"04-戊.md", NoteAt::after_block, "戊", "\n注#13 戊之后。\n",
       [&](Kind k) { return removed(k) ? Expect{Expect::apart} : Expect{Expect::section, "戊", NoteRegion::after_block}; }},
  };
  // A file of components only, with notes of its own: never touched.
  const std::string library =
      "# 元件库\n\n注#14 这里只放元件。\n\n## 元件 · 单格\n\n注#15 单格是一个安全格。\n\n```json\n"
      "{\"parts\": [{\"element\": \"SAFE\", \"at\": [0, 0]}]}\n```\n\n注#16 元件库的末尾。\n";
  int n = 0;
  for (const auto& [kind, what] : kinds) {
    SCOPED_TRACE(what);
    fresh_project(fmt::format("notes{}", n++));
    group_project();
    for (const auto& note : notes)
      write_note(levels() / project::testing::u8(note.file), note.at, note.section, note.text);
    fsx::atomic_write(levels() / project::testing::u8("00-元件.md"), library);
    // A compile reads the notes as comments.
    const auto read = compile_plain();
    EXPECT_EQ(read.unchanged_count, read.levels.size()) << ::testing::PrintToString(read.warnings);
    const auto rows_read = rows();
    switch (kind) {
      case Kind::none: break;
      case Kind::edit:
      case Kind::rebuild:
        place("lv_c1", "k1", "SAFE", 6, 6);
        place("lv_c3", "k2", "SAFE", 6, 6);
        break;
      case Kind::edit_other: place("lv_c0", "k3", "SAFE", 6, 6); break;
      case Kind::rename:
        save_canvas("lv_c1", "乙改");
        save_canvas("lv_c3", "丁改");
        break;
      case Kind::removed:
      case Kind::removed_rebuild:
        set_time_limit("lv_c2", 30);  // 丙's exit to 丁 cleared
        ok("delete_canvas", Json{{"id", "lv_c3"}});
        ok("delete_canvas", Json{{"id", "lv_e"}});
        break;
    }
    if (kind == Kind::rebuild || kind == Kind::removed_rebuild)
      fsx::atomic_write(levels() / project::testing::u8("99-新.md"), group_level("新", 60, 0));
    const auto rows_saved = rows();
    const Answer saved = run("save_to_md");
    ASSERT_TRUE(saved.ok()) << saved.data;
    const Json warnings = Json::parse(saved.data)["warnings"];
    // A master added by hand rebuilds no other level.
    EXPECT_FALSE(says(warnings, "整体重建")) << warnings.dump();
    const auto apart = kept_apart();
    for (const auto& note : notes) {
      const std::string core(text::trim(note.text));
      SCOPED_TRACE(core.substr(0, core.find('\n')));
      const Expect expect = note.expect(kind);
      const auto spots = note_spots(core);
      if (expect.how == Expect::apart) {
        EXPECT_TRUE(spots.empty());
        std::vector<std::string> holders;
        for (const auto& [name, bytes] : apart)
          if (bytes.find(core) != std::string::npos) holders.push_back(name);
        ASSERT_EQ(holders.size(), 1u) << ::testing::PrintToString(apart);
        EXPECT_TRUE(says(warnings, "「策划/" + holders.front() + "」", "04-戊.md")) << warnings.dump();
        continue;
      }
      ASSERT_EQ(spots.size(), 1u) << ::testing::PrintToString(folder());
      const NoteSpot& spot = spots.front();
      if (expect.how == Expect::before) {
        EXPECT_EQ(spot.region, NoteRegion::preamble) << spot.file;
        EXPECT_EQ(spot.first, expect.anchor) << spot.file;
      } else {
        EXPECT_EQ(spot.section, expect.anchor) << spot.file;
        EXPECT_EQ(spot.region, expect.region) << spot.file;
      }
    }
    EXPECT_EQ(fsx::read_file(levels() / project::testing::u8("00-元件.md")), library);
    if (!removed(kind)) {
      EXPECT_TRUE(apart.empty()) << ::testing::PrintToString(apart);
    }
    // The notes change nothing a compile reads: the rows are as saved, and
    // a compile of the saved masters keeps every level.
    const auto report = compile_plain();
    EXPECT_EQ(report.unchanged_count, report.levels.size()) << ::testing::PrintToString(report.warnings);
    auto now = rows();
    EXPECT_EQ(now.size(), rows_saved.size() + (kind == Kind::rebuild || kind == Kind::removed_rebuild ? 1 : 0));
    for (const auto& [id, level] : rows_saved) {
      if (!now.count(id)) continue;
      // The compile fills in the game settings the editor left out.
      for (const auto& [key, value] : level.params.items()) EXPECT_EQ(now.at(id).params[key], value) << id << " " << key;
      now.at(id).params = level.params;
      EXPECT_EQ(now.at(id), level) << id;
    }
    // A save with nothing to change writes nothing.
    const auto before = masters_as_they_are();
    const Answer again = run("save_to_md");
    ASSERT_TRUE(again.ok()) << again.data;
    EXPECT_EQ(masters_as_they_are(), before);
    EXPECT_EQ(kept_apart(), apart);
  }
}

// The starter master a new project is made with keeps the notes written
// into it through the saves of its level: unchanged, edited, and renamed,
// which writes it under the new name (the title going along is named).
TEST_F(MasterRoundTrip, NotesInTheStarterMasterOfANewProjectStay) {
  for (const bool compile_first : {true, false}) {
    SCOPED_TRACE(compile_first ? "compiled before the saves" : "saved straight away");
    fresh_project(compile_first ? "starter-c" : "starter-s");
    const fs::path starter = levels() / project::testing::u8("01-关卡-1.md");
    const std::string top = "# 我的第一关\n\n注#1 先放几个陷阱试试。\n\n";
    const std::string inside = "\n注#2 网格先用 7×7。\n";
    const std::string after = "\n注#3 以后再加第二关。\n";
    write_note(starter, NoteAt::top, "", top);
    write_note(starter, NoteAt::before_block, "关卡 1", inside);
    write_note(starter, NoteAt::after_block, "关卡 1", after);
    // The project's first compile; without it, the first save keeps the
    // master changed by hand as it is (named), and its compile is the first.
    if (compile_first) compile_plain();
    const std::function<void()> steps[] = {[] {}, [&] { place("cv1", "k1", "SAFE", 2, 3); },
                                           [&] { save_canvas("cv1", "起点"); }};
    const std::string names[] = {"关卡 1", "关卡 1", "起点"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      steps[i]();
      const Answer a = run("save_to_md");
      ASSERT_TRUE(a.ok()) << a.data;
      const Json warnings = Json::parse(a.data)["warnings"];
      const std::pair<std::string, NoteRegion> where[] = {
          {top, NoteRegion::preamble}, {inside, NoteRegion::before_block}, {after, NoteRegion::after_block}};
      for (const auto& [note, region] : where) {
        const auto spots = note_spots(std::string(text::trim(note)));
        ASSERT_EQ(spots.size(), 1u) << ::testing::PrintToString(folder());
        EXPECT_EQ(spots.front().file, i < 2 ? "01-关卡-1.md" : "01-起点.md");
        EXPECT_EQ(spots.front().region, region);
        if (region != NoteRegion::preamble) {
          EXPECT_EQ(spots.front().section, names[i]);
        }
      }
      if (i == 2) {
        EXPECT_TRUE(says(warnings, "「关卡/01-关卡-1.md」", "「关卡/01-起点.md」")) << warnings.dump();
      }
      const auto report = compile_plain();
      if (compile_first || i > 0) {
        EXPECT_EQ(report.unchanged_count, report.levels.size()) << ::testing::PrintToString(report.warnings);
      }
    }
    EXPECT_EQ(rows().at("cv1").objects.count({"SAFE", 2, 3, ""}), 1u);
  }
}

// Text kept apart goes into the planning folder by descriptor: where that
// folder is a link, the save refuses before it changes anything, and nothing
// outside the project is written; once it is a folder again the save keeps
// the text there.
TEST_F(MasterRoundTrip, TextKeptApartNeverGoesThroughALinkedPlanningFolder) {
  fresh_project("apart-link");
  group_project();
  ASSERT_TRUE(run("save_to_md").ok());
  write_note(master_holding("戊"), NoteAt::top, "", "注#1 戊的说明。\n\n");
  compile_plain();
  ok("delete_canvas", Json{{"id", "lv_e"}});
  const fs::path planning = dir() / project::testing::u8("策划");
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  fs::rename(planning, env_.root() / "planning-kept");
  fs::create_directory_symlink(outside, planning);
  const auto before = folder();
  const Answer refused = run("save_to_md");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.data.find("「策划」是链接"), std::string::npos) << refused.data;
  EXPECT_EQ(folder(), before);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(planning);
  fs::rename(env_.root() / "planning-kept", planning);
  const Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_TRUE(note_spots("注#1 戊的说明。").empty());
  ASSERT_EQ(kept_apart().size(), 1u);
  EXPECT_NE(kept_apart().begin()->second.find("注#1 戊的说明。"), std::string::npos);
  EXPECT_TRUE(says(Json::parse(a.data)["warnings"], "「策划/" + kept_apart().begin()->first + "」"));
}

struct FullLevel {
  std::string name;
  std::string layout;
  std::uint32_t width = 0, height = 0;
  std::string level_type;
  Json params;
  std::optional<std::string> next, win, lose;
  // Exit settings as the player reads them.
  std::optional<artifact::ExitExt> next_ext, win_ext, lose_ext;
  std::multiset<ObjectRow> objects;
  // Objects of other levels shown on this one: element, cell and the level
  // that owns them.
  std::multiset<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> linked;
};

// A level of the master text: the id a compile gives it, its name and its json block.
struct TextBlock {
  std::string id, name, block;
};

class MasterSequences : public MasterRoundTrip {
protected:
  // The first five start from a new project (the fifth with its first
  // level and levels of any id edited in the editor, then compiled, compiled
  // with --force or saved); the others from a project whose database and
  // master text went apart (each with its .vrk kept or removed, see
  // vrk_removed_): the database put back from the snapshot a compile wrote,
  // from a copy made two compiles earlier, or from another project, or the
  // masters put back as an earlier copy with its old times. The last three
  // from compiled and saved masters whose database keeps its levels' bases
  // as an older version did: none, without where their text stood (three
  // members), or with the digest of name and block ("digest").
  enum class Start {
    Fresh, Compiled, HandWritten, Layered, NewEdited,
    RestoredSnapshot, OlderDatabase, OtherProject, OlderCheckout,
    BasesRemoved, BasesThree, BasesDigest
  };
  static constexpr const char* kStartNames[] = {"new",          "compiled",       "hand-written",  "layered",
                                                "new, edited in the editor first",
                                                "snapshot put back", "older database", "other project's database",
                                                "older checkout of the masters",
                                                "older bases: none", "older bases: three members",
                                                "older bases: digest of name and block"};

  // A level added to a master by hand: an object at a free cell (or, to make
  // the masters refuse to compile, at (9,9), outside every grid).
  struct HandEdit {
    fs::path file;
    std::string name;  // the level as the master names it
    std::uint32_t x = 0, y = 0;
    bool breaks = false;
  };

  std::mt19937_64 rng_;
  std::vector<std::string> log_;
  int next_level_ = 2;
  int next_object_ = 1;
  int next_hand_ = 1;
  bool masters_deleted_ = false;  // a master was deleted by hand (or the masters put back) since the last save
  std::set<std::string> components_;  // components defined by hand
  bool hand_exits_ = false;           // exits written by hand
  bool my_deco_ = false;       // the designer's decoration element was added
  std::vector<std::string> deleted_;  // ids of deleted levels
  bool saves_ = true;                 // a random step may save (and compile)
  bool hand_ = true;                  // a random step may change the masters by hand
  bool vrk_removed_ = false;          // the start state's .vrk was removed
  // TAVIK_MASTER_MOVES: one family of the moves on the master text (rename,
  // new, delete, edit, broken, lvc, samename, copy, group, component, bases,
  // notes, handid, samecell, exits, upper, fences, starter (from a new
  // project only), deltarget, movedinplace, openfence, mistyped, copyid),
  // "starts" (the start states where database and text went apart, no such
  // moves), "editor" (neither), "oldbases" (the starts from older bases,
  // with the moves an upgrade meets first); empty: all.
  std::string family_;
  // Levels of masters written by hand that no compile has read yet.
  std::multiset<std::string> pending_names_;
  // Names of levels whose masters were changed by hand since the last
  // compile (old and new names of a renamed heading), and those masters.
  std::set<std::string> hand_touched_;
  std::set<std::string> hand_files_;
  std::set<std::string> copied_ids_;  // level ids a master copied by hand kept
  std::set<std::string> copied_names_;  // names of the levels of masters copied by hand
  std::set<std::string> resized_;  // ids of levels resized in the editor since the last save
  int round_trips_ = 0;  // copies of the project compiled to see the text a save wrote
  std::vector<HandEdit> hand_edits_;  // since the last save or compile
  std::set<std::string> hand_deleted_;  // levels of masters deleted by hand since then
  // Ids of levels made and renamed in the editor since the last save.
  std::set<std::string> editor_made_, editor_named_;
  std::vector<std::string> said_;   // what the saves and compiles said since the last compile
  // The json block of each level of the text (by id) as the last compile or
  // save left the text.
  std::vector<TextBlock> blocks_;
  // The database's bases lost where their text stood (all of them, or some),
  // or know another text than this one, since the last compile or save: then
  // it cannot know a level whose text was renamed and moved in one step.
  bool places_lost_ = false;
  std::vector<std::string> found_;  // what the checks along the sequence found
  // Levels by id as the sequence saw them: the ids there now, and how often
  // each id's level went (a level that takes the id later is another one).
  std::set<std::string> present_;
  std::map<std::string, int> level_gen_;
  // The levels (id, which of that id's levels) the sequence showed an object on.
  std::set<std::pair<std::string, int>> linked_on_;
  // The marks of the notes written into the masters by hand (each stands in
  // its note once), and the files of text kept apart a save or compile named.
  std::set<std::string> notes_;
  std::set<std::string> apart_named_;
  // The fenced notes and json examples among them (mark → the note's text),
  // and whether an example of palette and flow was written.
  std::map<std::string, std::string> fenced_;
  bool examples_ = false;
  // Fences of notes left open by hand (the note's mark, its opening line and
  // the line that closes it), and levels' own fences mistyped by hand (the
  // level's heading and name, and the line written for "```json"): a later
  // mend closes and retypes them.
  struct OpenFence {
    std::string mark, fence, closing;
  };
  std::vector<OpenFence> open_fences_;
  struct Mistyped {
    std::string title, name, wrong;
  };
  std::vector<Mistyped> mistyped_;
  // How often each of the moves that judge at once got to its judge, over
  // all sequences of a run (said at its end).
  std::map<std::string, int> judged_;
  std::string judged_list() const {
    std::string out;
    for (const auto& [move, n] : judged_) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", move, n);
    return out.empty() ? "none" : out;
  }
  const std::vector<std::string> names_ = {"甲", "乙", "  x", "x", "@stop", "@loop", "A·B", "甲-空", "丙", "x "};

  // TAVIK_MASTER_VERBOSE: what each save and compile said goes into the log.
  void log_said(const std::vector<std::string>& lines) {
    if (!std::getenv("TAVIK_MASTER_VERBOSE")) return;
    for (const auto& l : lines) log_.push_back("    said: " + l);
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // A new project in its own folder as the current project.
  void new_project(std::uint64_t seed, Start start, bool remove_vrk = false) {
    make_project("seq" + std::to_string(seed), "序列");
    rng_.seed(seed);
    log_.clear();
    next_level_ = 2;
    next_object_ = 1;
    next_hand_ = 1;
    masters_deleted_ = false;
    components_.clear();
    hand_exits_ = false;
    my_deco_ = false;
    deleted_.clear();
    vrk_removed_ = false;
    pending_names_.clear();
    hand_touched_.clear();
    hand_files_.clear();
    copied_ids_.clear();
    copied_names_.clear();
    resized_.clear();
    hand_edits_.clear();
    hand_deleted_.clear();
    editor_made_.clear();
    editor_named_.clear();
    said_.clear();
    found_.clear();
    blocks_.clear();
    places_lost_ = false;
    present_.clear();
    level_gen_.clear();
    linked_on_.clear();
    notes_.clear();
    apart_named_.clear();
    fenced_.clear();
    examples_ = false;
    open_fences_.clear();
    mistyped_.clear();
    ensure_elements();
    // Elements of the designer's own: ones of a capability, with their own
    // colour, and one known only by its functional index. A decoration
    // element of the designer's comes later, as a step.
    for (const auto& [id, capability, index] :
         {std::tuple{"el_my_trap", std::optional<std::string>("TRAP"), std::optional<std::uint32_t>()},
          std::tuple{"el_my_elim", std::optional<std::string>("ELIMINATE"), std::optional<std::uint32_t>()},
          std::tuple{"el_my_safe", std::optional<std::string>(), std::optional<std::uint32_t>(2)}}) {
      store::Element e;
      e.id = id;
      e.name = id;
      e.points = "[]";
      e.color_mode = "rgb";
      e.rgb = "[200,30,30]";
      e.capability_type = capability;
      e.functional_index = index;
      store::upsert_element(db(), e);
    }
    if (start == Start::Compiled) compile_step();
    if (start == Start::HandWritten || start == Start::Layered) {
      fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
      masters_deleted_ = true;
      for (int i = 1; i <= 3; ++i)
        fsx::atomic_write(levels() / ("0" + std::to_string(i) + "-L" + std::to_string(i) + ".md"),
                          start == Start::Layered ? layered_master(i) : hand_master(i));
      pending_names_ = {"L1", "L2", "L3"};
      // Written by hand, as any master changed since the last save.
      hand_touched_ = {"L1", "L2", "L3"};
      hand_files_ = {"01-L1.md", "02-L2.md", "03-L3.md", "01-关卡-1.md"};
    }
    if (start == Start::Layered) compile_step();
    if (start == Start::NewEdited) edited_first();
    if (start >= Start::RestoredSnapshot && start <= Start::OlderCheckout) apart(seed, start, remove_vrk);
    if (start >= Start::BasesRemoved) older_bases(start);
  }

  // Three masters written by hand, compiled, a level renamed and an object
  // placed in the editor, saved; then the levels' bases as an older version
  // kept them (`start`).
  void older_bases(Start start) {
    log_.push_back(fmt::format("-- start: {}", kStartNames[static_cast<int>(start)]));
    fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
    masters_deleted_ = true;
    for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    pending_names_ = {"L1", "L2", "L3"};
    checked_compile("compile", false);
    if (const auto c = store::get_canvas(db(), "lv_c1")) {
      auto renamed = *c;
      renamed.name = "L2改";
      save_canvas_row(renamed);
    }
    command("save_instance", Json{{"id", "in_start"}, {"objectId", "ob_start"}, {"canvasId", "lv_c0"},
                                  {"elementId", element_of("SAFE")}, {"posX", 6}, {"posY", 6},
                                  {"colorMode", "functional"}, {"visible", true}});
    checked_save();
    const auto stored = store::get_meta(db(), project::kLevelBasesKey);
    Json doc = stored ? Json::parse(*stored, nullptr, false) : Json();
    if (start == Start::BasesRemoved || !doc.is_object()) {
      exec("DELETE FROM project_meta WHERE id = 'level_bases'");
    } else {
      for (auto& [id, base] : doc.items()) {
        if (!base.is_array() || base.size() < 4) continue;
        if (start == Start::BasesThree) {
          base.erase(base.begin() + 3, base.end());
          continue;
        }
        // The digest an earlier version took: of the level's name and block.
        Json& where = base[3];
        std::optional<std::string> named;
        std::error_code ec;
        if (where.is_object() && where.contains("file") && where["file"].is_string() && where.contains("block")) {
          const fs::path file = levels() / project::testing::u8(where["file"].get<std::string>());
          if (fs::is_regular_file(file, ec))
            for (const auto& m : compile::mark_sections(fsx::read_file(file)))
              if (m.digest == where["block"] && m.name == where.value("name", "")) named = m.named_digest;
        }
        if (!named) {
          base.erase(base.begin() + 3, base.end());
          continue;
        }
        where.erase("block");
        where["digest"] = *named;
      }
      store::set_meta(db(), project::kLevelBasesKey, doc.dump());
    }
    // The record still knows this very text: a level whose block the text
    // holds once is plainly there, whatever its name or master now.
    places_lost_ = false;
    log_.push_back("-- start made");
  }

  // A new project never compiled: its first level given objects, a name, a
  // rule or an exit in the editor, and levels of the compiler's id form and
  // others made there; then a compile, a forced compile or a save.
  void edited_first() {
    log_.push_back("-- start: the first level and levels of any id edited in the editor");
    for (std::size_t n = 1 + pick(3); n > 0; --n) {
      store::Instance i;
      i.id = "in" + std::to_string(next_object_);
      i.object_id = "ob" + std::to_string(next_object_++);
      i.canvas_id = "cv1";
      i.element_id = element_of(chance(50) ? "SAFE" : "TRAP");
      i.pos_x = static_cast<std::uint32_t>(pick(7));
      i.pos_y = static_cast<std::uint32_t>(pick(7));
      i.color_mode = "functional";
      save_instance(i);
    }
    auto first = *store::get_canvas(db(), "cv1");
    if (chance(50)) {
      first.name = names_[pick(names_.size())];
      save_canvas_row(first);
    }
    if (chance(50)) {
      first.game_params = fmt::format(R"({{"timeLimit":{}}})", 10 + pick(50));
      if (chance(50)) first.on_win_level_id = "cv1";
      save_meta(first);
    }
    for (std::size_t n = pick(3); n > 0; --n) {
      store::Canvas c;
      c.id = chance(60) ? "lv_c" + std::to_string(pick(4)) : "cv" + std::to_string(next_level_++) + "_e";
      if (store::get_canvas(db(), c.id)) continue;
      c.name = chance(50) ? names_[pick(names_.size())] : fmt::format("编{}", next_level_++);
      c.width = c.height = 7;
      save_canvas_row(c);
    }
    switch (pick(3)) {
      case 0: compile_step(); break;
      case 1: compile_step(true); break;
      default: checked_save(); break;
    }
  }

  // Level "L<i>" written by hand with declared layers: two or three objects
  // on a layer "玩法", and on the second level a trap on a layer "走" that an
  // animation moves one cell to the right every 10 frames.
  static std::string layered_master(int i) {
    std::string layers = R"([{"name": "玩法"}])";
    std::string objects = fmt::format(R"({{"element": "TRAP", "at": [[{}, 1]], "layer": "玩法"}}, )"
                                      R"({{"element": "SAFE", "at": [[5, {}]], "layer": "玩法"}})",
                                      i, i);
    std::string more;
    if (i == 2) {
      layers = R"([{"name": "玩法"}, {"name": "走"}])";
      objects += R"(, {"element": "TRAP", "at": [[0, 3]], "layer": "走"})";
      more = R"(, "totalFrames": 60, "animations": [{"layer": "走", "from": 0, "to": 59, "move": [1, 0], "step": 10}])";
    }
    if (i == 3) objects += R"(, {"element": "STATIC", "rgb": [9, 9, 9], "at": [[3, 4]], "layer": "玩法"})";
    return fmt::format("## 第 {} 关 · L{}\n\n```json\n{{\"grid\": [7, 7], \"layers\": {}, \"objects\": [{}]{}}}\n```\n", i, i,
                       layers, objects, more);
  }

  // ---- The start states where database and master text went apart ----

  // Every connection to the project's database closed (the fixture's and the
  // editor's), as before the file is replaced.
  void close_database() {
    pool_.reset();
    lib::detail::reset_project_state();
  }

  // A copy of the database file `from` (closed) at `to`.
  static void copy_database(const fs::path& from, const fs::path& to) {
    for (const char* side : {"-wal", "-shm"}) fs::remove(to.string() + side);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    if (fs::exists(from.string() + "-wal")) fs::copy_file(from.string() + "-wal", to.string() + "-wal");
  }

  // The masters (file name → bytes and time).
  std::map<std::string, std::pair<std::string, fs::file_time_type>> master_copy() {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& f : cmd::list_masters(dir())) out[f.filename().string()] = {fsx::read_file(f), fs::last_write_time(f)};
    return out;
  }

  // Three masters written by hand and compiled (the database copied then);
  // renamed, placed and made in the editor, saved and compiled; a heading
  // renamed by hand and a master sorting first added, compiled. Then the
  // two sides go apart as `start` says, .vrk removed too when `remove_vrk`.
  void apart(std::uint64_t seed, Start start, bool remove_vrk) {
    log_.push_back(fmt::format("-- start: {}{}", kStartNames[static_cast<int>(start)], remove_vrk ? ", .vrk removed" : ""));
    fs::remove(levels() / project::testing::u8("01-关卡-1.md"));
    for (int i = 1; i <= 3; ++i) fsx::atomic_write(levels() / fmt::format("0{}-L{}.md", i, i), hand_master(i));
    pending_names_ = {"L1", "L2", "L3"};
    checked_compile("compile", false);
    const fs::path older = env_.root() / fmt::format("older{}.sqlite", seed);
    close_database();
    copy_database(made_.db_path, older);
    const auto checkout = master_copy();
    for (const auto& c : canvases()) {
      if (c.id == "lv_c1") {
        auto renamed = c;
        renamed.name = "L2改";
        save_canvas_row(renamed);
      }
    }
    store::Canvas made;
    made.id = "cv_new";
    made.name = "新关";
    made.width = made.height = 7;
    save_canvas_row(made);
    command("save_instance", Json{{"id", "in_start"}, {"objectId", "ob_start"}, {"canvasId", "lv_c0"},
                                  {"elementId", element_of("SAFE")}, {"posX", 6}, {"posY", 6},
                                  {"colorMode", "functional"}, {"visible", true}});
    checked_save();
    checked_compile("compile", false);
    for (const auto& f : level_masters()) rename_heading(f, "L3", "L3手");
    new_master("99-手新.md", "手新");
    checked_compile("compile", false);
    switch (start) {
      case Start::RestoredSnapshot:
        close_database();
        copy_database(cmd::snapshot_path(dir()), made_.db_path);
        break;
      case Start::OlderDatabase:
        close_database();
        copy_database(older, made_.db_path);
        break;
      case Start::OtherProject: {
        project::NewProjectRequest req;
        req.name = "别的";
        req.grid_w = 7;
        req.grid_h = 7;
        const auto other = project::create_project(env_.root() / fmt::format("other{}", seed), req);
        const fs::path other_levels = other.dir / project::testing::u8("关卡");
        fs::remove(other_levels / project::testing::u8("01-关卡-1.md"));
        const std::string names[] = {"L1", "外2", "外3", "外4"};
        for (int i = 0; i < 4; ++i)
          fsx::atomic_write(other_levels / fmt::format("0{}-{}.md", i + 1, names[i]),
                            fmt::format("## 第 {} 关 · {}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
                                        "\"objects\": [{{\"element\": \"SAFE\", \"at\": [[{}, 4]], \"layer\": \"玩法\"}}]}}\n```\n",
                                        i + 1, names[i], i));
        cmd::CompileRequest creq;
        creq.writer = "cli";
        cmd::compile(other.dir, creq);
        close_database();
        copy_database(other.db_path, made_.db_path);
        break;
      }
      case Start::OlderCheckout: {
        for (const auto& f : cmd::list_masters(dir())) fs::remove(f);
        for (const auto& [name, kept] : checkout) {
          fsx::atomic_write(levels() / name, kept.first);
          fs::last_write_time(levels() / name, kept.second - std::chrono::hours(1));
        }
        break;
      }
      default:
        break;
    }
    if (remove_vrk) fs::remove_all(dir() / ".vrk");
    vrk_removed_ = remove_vrk;
    // The database's bases know another text than this one (older, newer or
    // another project's): a level whose block is not the one they know and
    // that is then renamed or moved is, to them, another level.
    places_lost_ = true;
    // Levels of the text the database does not hold come in with the next
    // compile.
    const auto held = names_by_id();
    // What the last compile left is known by the rows of this database only
    // where they hold the same level (another project's rows of those ids
    // are other levels).
    std::erase_if(blocks_, [&](const TextBlock& b) {
      const auto row = held.find(b.id);
      return row == held.end() || row->second != b.name;
    });
    pending_names_.clear();
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text)
        if (!held.count(id)) pending_names_.insert(name);
    // What the text and the database now disagree on was changed on purpose.
    hand_touched_ = {"L2", "L2改", "L3", "L3手", "手新", "新关", "L1", "外2", "外3", "外4"};
    for (const auto& f : cmd::list_masters(dir())) hand_files_.insert(f.filename().string());
    masters_deleted_ = true;  // the masters and the database went apart
    log_.push_back("-- start made");
  }

  // ---- Moves on the master text by hand ----

  // A level section of a master: where its heading and json block stand.
  struct HandSection {
    std::size_t heading = 0, block_at = 0;
    std::string title, name, block;
  };
  static std::vector<HandSection> level_sections(const std::string& text) {
    std::vector<HandSection> out;
    std::size_t from = 0;
    for (const auto& s : compile::split_master(text)) {
      const std::string heading = "## " + s.title;
      std::size_t at = text.find(heading, from);
      while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(heading, at + 1);
      if (at == std::string::npos) break;
      from = at + heading.size();
      if (s.component || !s.block) continue;
      const std::size_t b = text.find(*s.block, from);
      if (b == std::string::npos) continue;
      out.push_back({at, b, s.title, s.name, *s.block});
    }
    return out;
  }

  // Masters holding a level.
  std::vector<fs::path> level_masters() {
    std::vector<fs::path> out;
    for (const auto& f : cmd::list_masters(dir()))
      if (!level_sections(fsx::read_file(f)).empty()) out.push_back(f);
    return out;
  }

  // Writes a master by hand, with a file time an hour before the compile
  // record's (or its own) when `old_time`.
  void write_by_hand(const fs::path& file, const std::string& text, bool old_time) {
    std::error_code ec;
    auto when = fs::last_write_time(compile::compiled_index_path(dir()), ec);
    if (ec) when = fs::last_write_time(file, ec);
    fsx::atomic_write(file, text);
    if (old_time && !ec) fs::last_write_time(file, when - std::chrono::hours(1));
    hand_files_.insert(file.filename().string());
  }

  // The names of the levels the masters hold (a name given more than once
  // makes levels of one name).
  std::vector<std::string> text_names() {
    std::vector<std::string> out;
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : level_sections(fsx::read_file(f))) out.push_back(s.name);
    return out;
  }

  void rename_heading(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = fsx::read_file(file);
    for (const auto& s : level_sections(text)) {
      if (s.name != from) continue;
      std::string title = s.title;
      title.replace(title.rfind(from), from.size(), to);
      text.replace(s.heading + 3, s.title.size(), title);
      log_.push_back(fmt::format("hand: heading 「{}」 renamed 「{}」 in {}", from, to, file.filename().string()));
      write_by_hand(file, text, false);
      hand_touched_.insert({from, to});
      for (auto& h : hand_edits_)
        if (h.file == file && h.name == from) h.name = to;
      if (auto it = pending_names_.find(from); it != pending_names_.end()) {
        pending_names_.erase(it);
        pending_names_.insert(to);
      }
      return;
    }
  }

  // Where a level section stands in its master's text: from its heading
  // line to the next heading line (or the end).
  // (A "## " line inside a fenced block, ``` or ~~~, is text, not a heading.)
  static std::pair<std::size_t, std::size_t> section_span(const std::string& text, const HandSection& sec) {
    // From the line after the block's closing fence.
    std::size_t at = text.find('\n', sec.block_at + sec.block.size());
    at = at == std::string::npos ? text.size() : at + 1;
    std::string fence;  // the open fence's run of ` or ~
    while (at < text.size()) {
      const std::size_t eol = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, eol - at);
      std::size_t indent = 0;
      while (indent < 3 && indent < line.size() && line[indent] == ' ') ++indent;
      const std::string_view rest = line.substr(indent);
      std::size_t run = 0;
      while (run < rest.size() && (rest[run] == '`' || rest[run] == '~') && rest[run] == rest[0]) ++run;
      if (run >= 3) {
        if (fence.empty()) {
          if (rest[0] == '~' || rest.substr(run).find('`') == std::string_view::npos) fence = std::string(rest.substr(0, run));
        } else if (rest[0] == fence[0] && run >= fence.size() &&
                   rest.substr(run).find_first_not_of(" \t\r") == std::string_view::npos) {
          fence.clear();
        }
      } else if (fence.empty() && line.starts_with("## ")) {
        return {sec.heading, at};
      }
      at = eol + 1;
    }
    return {sec.heading, text.size()};
  }
  bool text_holds_name_twice(const std::string& name) {
    const auto names = text_names();
    return std::count(names.begin(), names.end(), name) > 1;
  }
  // Every exit of the masters written as `from` written as `to`, by hand.
  void rename_exits(const std::string& from, const std::string& to) {
    for (const auto& file : cmd::list_masters(dir())) {
      std::string text = fsx::read_file(file);
      const auto sections = level_sections(text);
      bool changed = false;
      for (auto sec = sections.rbegin(); sec != sections.rend(); ++sec) {
        Json level = Json::parse(sec->block, nullptr, false);
        if (!level.is_object() || !level.contains("exit") || !level["exit"].is_object()) continue;
        bool here = false;
        for (auto& [slot, exit] : level["exit"].items())
          if (exit.is_object() && exit.contains("to") && exit["to"] == from) {
            exit["to"] = to;
            here = true;
          }
        if (!here) continue;
        text.replace(sec->block_at, sec->block.size(), level.dump(2) + "\n");
        hand_touched_.insert(sec->name);
        changed = true;
      }
      if (changed) write_by_hand(file, text, false);
    }
  }
  // The notes written by hand that `text`, deleted by hand, held.
  void forget_notes_in(const std::string& text) {
    std::erase_if(notes_, [&](const std::string& mark) { return text.find(mark) != std::string::npos; });
  }
  // The level `name` of `file` deleted by hand with its section.
  void hand_section_gone(const fs::path& file, const std::string& name) {
    hand_touched_.insert(name);
    masters_deleted_ = true;
    if (auto it = pending_names_.find(name); it != pending_names_.end()) pending_names_.erase(it);
    else if (!text_holds_name_twice(name)) hand_deleted_.insert(name);
    std::erase_if(hand_edits_, [&](const HandEdit& h) { return h.file == file && h.name == name; });
  }

  // A master of one level written by hand: one trap, no id, the project's
  // grid.
  void new_master(const std::string& file, const std::string& name) {
    log_.push_back(fmt::format("hand: new master {} holding 「{}」", file, name));
    fsx::atomic_write(levels() / project::testing::u8(file),
                      fmt::format("## 第 1 关 · {}\n\n```json\n{{\"layers\": [{{\"name\": \"玩法\"}}], "
                                  "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 2]], \"layer\": \"玩法\"}}]}}\n```\n",
                                  name, next_hand_ % 7));
    pending_names_.insert(name);
    hand_touched_.insert(name);
    hand_files_.insert(file);
  }

  // An object added to a level of a master by hand, at a free cell, or at
  // (9,9) (`breaks`): false when no level was found to take it.
  bool add_by_hand(bool breaks, bool old_time) {
    const auto files = level_masters();
    if (files.empty()) return false;
    const fs::path file = files[pick(files.size())];
    std::string text = fsx::read_file(file);
    const auto sections = level_sections(text);
    const auto& s = sections[pick(sections.size())];
    Json level = Json::parse(s.block, nullptr, false);
    if (!level.is_object()) return false;
    std::uint32_t w = 7, h = 7;
    if (level.contains("grid") && level["grid"].is_array() && level["grid"].size() == 2 && level["grid"][0].is_number_unsigned() &&
        level["grid"][1].is_number_unsigned()) {
      w = level["grid"][0].get<std::uint32_t>();
      h = level["grid"][1].get<std::uint32_t>();
    }
    if (!level.contains("objects") || !level["objects"].is_array()) level["objects"] = Json::array();
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    std::string layer;
    for (const auto& o : level["objects"]) {
      if (!o.is_object()) continue;
      if (layer.empty() && o.contains("layer") && o["layer"].is_string()) layer = o["layer"].get<std::string>();
      if (o.contains("at") && o["at"].is_array())
        for (const auto& xy : o["at"])
          if (xy.is_array() && xy.size() >= 2 && xy[0].is_number_unsigned() && xy[1].is_number_unsigned())
            used.insert({xy[0].get<std::uint32_t>(), xy[1].get<std::uint32_t>()});
    }
    if (layer.empty() && level.contains("layers") && level["layers"].is_array() && !level["layers"].empty()) {
      const auto& first = level["layers"][0];
      if (first.contains("name") && first["name"].is_string()) layer = first["name"].get<std::string>();
      else if (first.contains("id") && first["id"].is_string()) layer = first["id"].get<std::string>();
    }
    if (layer.empty()) {
      level["layers"] = Json::array({Json{{"name", "手"}}});
      layer = "手";
    }
    HandEdit edit{file, s.name, 9, 9, breaks};
    if (!breaks) {
      bool found = false;
      for (int tries = 0; tries < 20 && !found; ++tries) {
        edit.x = static_cast<std::uint32_t>(pick(w));
        edit.y = static_cast<std::uint32_t>(pick(h));
        found = !used.count({edit.x, edit.y});
      }
      if (!found) return false;
    }
    level["objects"].push_back(Json{{"element", breaks ? "TRAP" : "SAFE"}, {"at", Json::array({Json::array({edit.x, edit.y})})}, {"layer", layer}});
    text.replace(s.block_at, s.block.size(), level.dump(2) + "\n");
    log_.push_back(fmt::format("hand: {} at ({},{}) added to 「{}」 in {}{}", breaks ? "TRAP" : "SAFE", edit.x, edit.y, s.name,
                               file.filename().string(), old_time ? ", old file time" : ""));
    write_by_hand(file, text, old_time);
    hand_edits_.push_back(edit);
    hand_touched_.insert(s.name);
    return true;
  }

  // The component placed by hand on a level of a master, on two free cells
  // side by side of its first layer.
  void place_component_by_hand(const std::string& component) {
    const auto files = level_masters();
    if (files.empty()) return;
    const fs::path file = files[pick(files.size())];
    std::string text = fsx::read_file(file);
    const auto sections = level_sections(text);
    const auto& sec = sections[pick(sections.size())];
    Json level = Json::parse(sec.block, nullptr, false);
    if (!level.is_object() || !level.contains("layers") || !level["layers"].is_array() || level["layers"].empty())
      return;
    const Json& first = level["layers"][0];
    const std::string layer = first.contains("name") && first["name"].is_string() ? first["name"].get<std::string>()
                              : first.contains("id") && first["id"].is_string() ? first["id"].get<std::string>()
                                                                                 : "";
    if (layer.empty()) return;
    if (!level.contains("objects") || !level["objects"].is_array()) level["objects"] = Json::array();
    std::set<std::pair<std::uint32_t, std::uint32_t>> used;
    for (const auto& o : level["objects"])
      if (o.is_object() && o.contains("at") && o["at"].is_array())
        for (const auto& xy : o["at"])
          if (xy.is_array() && xy.size() >= 2 && xy[0].is_number_unsigned() && xy[1].is_number_unsigned())
            for (std::uint32_t dx = 0; dx < 2; ++dx)  // a component there fills the cell after it too
              used.insert({xy[0].get<std::uint32_t>() + dx, xy[1].get<std::uint32_t>()});
    for (int tries = 0; tries < 20; ++tries) {
      const auto x = static_cast<std::uint32_t>(pick(5)), y = static_cast<std::uint32_t>(pick(7));
      if (used.count({x, y}) || used.count({x + 1, y})) continue;
      level["objects"].push_back(Json{{"asset", component}, {"at", Json::array({Json::array({x, y})})}, {"layer", layer}});
      text.replace(sec.block_at, sec.block.size(), level.dump(2) + "\n");
      log_.push_back(fmt::format("hand: 「{}」 placed at ({},{}) on 「{}」 in {}", component, x, y, sec.name,
                                 file.filename().string()));
      write_by_hand(file, text, false);
      hand_touched_.insert(sec.name);
      return;
    }
  }

  // The editor's order changed and a master edited by hand, then a save:
  // the save keeps both (the order where the text's own did not change).
  void reorder_and_hand_edit() {
    if (!hand_ || !saves_ || family_ == "starts" || family_ == "editor" || !allowed("order")) return;
    log_.push_back("-- a reorder in the editor and a hand edit together");
    Json ids = Json::array();
    std::vector<std::string> list = order();
    std::shuffle(list.begin(), list.end(), rng_);
    for (auto& id : list) ids.push_back(id);
    command("reorder_levels", Json{{"ids", ids}});
    add_by_hand(false, chance(50));
    checked_save();
  }

  static bool is_break(const Json& o) { return o.is_object() && o.contains("at") && o["at"] == Json::array({Json::array({9, 9})}); }
  // Whether a level of the master text places an object at (9,9).
  static bool holds_break(const std::string& text) {
    for (const auto& s : level_sections(text)) {
      const Json level = Json::parse(s.block, nullptr, false);
      if (level.is_object() && level.contains("objects") && level["objects"].is_array())
        for (const auto& o : level["objects"])
          if (is_break(o)) return true;
    }
    return false;
  }

  // Every object at (9,9) taken out of the masters again (and every fence
  // left open or mistyped by hand mended).
  void mend_by_hand() {
    // Fences left open closed and mistyped ones retyped first: the levels
    // they swallowed or hid are read again (changed by hand, and new to the
    // compile where no row holds them), and mended too.
    if (!open_fences_.empty() || !mistyped_.empty()) {
      const auto names = text_names();
      for (const auto& f : open_fences_) close_fence(f);
      for (const auto& m : mistyped_) retype_fence(m);
      open_fences_.clear();
      mistyped_.clear();
      std::multiset<std::string> back;
      for (const auto& n : text_names()) back.insert(n);
      for (const auto& n : names)
        if (auto it = back.find(n); it != back.end()) back.erase(it);
      std::set<std::string> held;
      for (const auto& [id, name] : names_by_id()) held.insert(name);
      for (const auto& n : back) {
        hand_touched_.insert(n);
        if (!held.count(n)) pending_names_.insert(n);
      }
    }
    for (const auto& file : cmd::list_masters(dir())) {
      std::string text = fsx::read_file(file);
      bool changed = false;
      auto sections = level_sections(text);
      for (auto s = sections.rbegin(); s != sections.rend(); ++s) {
        Json level = Json::parse(s->block, nullptr, false);
        if (!level.is_object() || !level.contains("objects") || !level["objects"].is_array()) continue;
        Json kept = Json::array();
        for (const auto& o : level["objects"])
          if (!is_break(o)) kept.push_back(o);
        if (kept.size() == level["objects"].size()) continue;
        level["objects"] = kept;
        text.replace(s->block_at, s->block.size(), level.dump(2) + "\n");
        hand_touched_.insert(s->name);
        changed = true;
      }
      if (!changed) continue;
      log_.push_back("hand: (9,9) taken out of " + file.filename().string());
      write_by_hand(file, text, false);
      std::erase_if(hand_edits_, [&](const HandEdit& h) { return h.breaks && h.file == file; });
    }
  }

  // The note's fence left open closed after the note's line, unless it is
  // closed there already.
  void close_fence(const OpenFence& f) {
    const std::string opened = f.fence + "\n示例开头" + f.mark + "\n";
    for (const auto& file : cmd::list_masters(dir())) {
      std::string text = fsx::read_file(file);
      const std::size_t at = text.find(opened);
      if (at == std::string::npos) continue;
      const std::size_t after = at + opened.size();
      if (text.compare(after, f.closing.size() + 1, f.closing + "\n") == 0) return;
      text.insert(after, f.closing + "\n");
      log_.push_back(fmt::format("hand: the fence of the note {} closed in {}", f.mark, file.filename().string()));
      write_by_hand(file, text, false);
      return;
    }
  }

  // The level's own fence written "```json" again (and a "~~~" closing it
  // "```"), with what hand edits made of the block read in its place. The
  // level is found by its name (a save may number its heading anew), else
  // by its heading.
  void retype_fence(const Mistyped& m) {
    auto line_at = [](const std::string& text, std::size_t from, std::size_t to, std::string_view line) {
      while (from < to) {
        const std::size_t eol = std::min(text.find('\n', from), text.size());
        if (std::string_view(text).substr(from, eol - from) == line) return from;
        from = eol + 1;
      }
      return std::string::npos;
    };
    for (const bool by_name : {true, false}) {
      for (const auto& file : cmd::list_masters(dir())) {
        std::string text = fsx::read_file(file);
        const auto secs = compile::split_master(text);
        const auto spans = compile::section_spans(text);
        if (secs.size() != spans.size()) continue;
        for (std::size_t k = 0; k < secs.size(); ++k) {
          if (secs[k].component || (by_name ? secs[k].name != m.name : secs[k].title != m.title)) continue;
          const std::size_t at = line_at(text, spans[k].body, spans[k].end, m.wrong);
          if (at == std::string::npos) continue;
          if (m.wrong.starts_with("~"))
            if (const std::size_t close = line_at(text, at + m.wrong.size() + 1, text.size(), "~~~"); close != std::string::npos)
              text.replace(close, 3, "```");
          text.replace(at, m.wrong.size(), "```json");
          log_.push_back(fmt::format("hand: 「{}」's block opened with ```json again in {}", secs[k].name, file.filename().string()));
          write_by_hand(file, text, false);
          hand_touched_.insert(secs[k].name);
          std::erase_if(hand_edits_, [&](const HandEdit& h) { return h.file == file && h.name == secs[k].name; });
          return;
        }
      }
    }
  }

  // (Starts from older bases run the moves an upgrade meets first.)
  bool allowed(const char* family) const {
    if (family_ == "oldbases")
      for (const char* f : {"rename", "new", "delete", "edit", "sections", "chain", "exits", "handid", "movedinplace"})
        if (std::string_view(f) == family) return true;
    return family_.empty() || family_ == family;
  }

  // A master deleted by hand, with what the checks keep of it.
  void delete_master_by_hand(const fs::path& file) {
    log_.push_back("hand: master " + file.filename().string() + " deleted");
    masters_deleted_ = true;
    forget_notes_in(fsx::read_file(file));
    std::vector<std::string> gone;
    for (const auto& s : level_sections(fsx::read_file(file))) {
      hand_touched_.insert(s.name);
      // One never compiled leaves nothing to write back.
      if (auto it = pending_names_.find(s.name); it != pending_names_.end()) pending_names_.erase(it);
      else gone.push_back(s.name);
    }
    fs::remove(file);
    hand_files_.insert(file.filename().string());
    // A name another master still holds is that master's level.
    std::multiset<std::string> still;
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text) still.insert(name);
    for (const auto& name : gone)
      if (!still.count(name)) hand_deleted_.insert(name);
    std::erase_if(hand_edits_, [&](const HandEdit& h) { return h.file == file; });
  }

  // One move on the masters by hand (or of the editor that the compile's
  // ids meet), `which` from 0 to 31.
  void hand_move(std::size_t which) {
    const auto files = level_masters();
    const auto names = text_names();
    const bool same_name = (allowed("samename") || family_ == "samename") && !names.empty() && chance(30);
    switch (which) {
      case 0: {  // a heading renamed by hand, sometimes to another level's name
        if (!(allowed("rename") || family_ == "samename") || files.empty()) return;
        const fs::path file = files[pick(files.size())];
        const auto sections = level_sections(fsx::read_file(file));
        const std::string from = sections[pick(sections.size())].name;
        const std::string to = same_name ? names[pick(names.size())] : fmt::format("手{}", next_hand_++);
        if (to != from) rename_heading(file, from, to);
        break;
      }
      case 1: {  // a new master sorting first, between two others or last
        if (!(allowed("new") || family_ == "samename")) return;
        std::vector<std::string> sorted;
        for (const auto& f : cmd::list_masters(dir())) sorted.push_back(f.filename().string());
        std::string file;
        const std::size_t where = pick(10);
        if (where < 4 || sorted.size() < 2) file = fmt::format("00-新{}.md", next_hand_);
        else if (where < 9) {
          const std::string& a = sorted[pick(sorted.size() - 1)];
          file = a.substr(0, a.size() - 3) + fmt::format("_{}.md", next_hand_);
        } else file = fmt::format("99-新{}.md", next_hand_);
        const std::string name = same_name ? names[pick(names.size())] : fmt::format("新{}", next_hand_);
        ++next_hand_;
        if (fs::exists(levels() / project::testing::u8(file))) return;
        new_master(file, name);
        break;
      }
      case 2:  // a master deleted by hand
        if (!allowed("delete") || files.empty()) return;
        delete_master_by_hand(files[pick(files.size())]);
        break;
      case 3:  // an object added by hand, sometimes with an older file time
        if (!(allowed("edit") || family_ == "broken")) return;
        add_by_hand(false, chance(50));
        break;
      case 4:  // the masters made to refuse a compile by hand, the file time older half the time
        if (!allowed("broken")) return;
        add_by_hand(true, chance(50));
        break;
      case 5:  // and mended
        if (!allowed("broken")) return;
        mend_by_hand();
        break;
      case 6: {  // a level made in the editor with an id of the compiler's form
        if (!allowed("lvc")) return;
        store::Canvas c;
        c.id = "lv_c" + std::to_string(pick(10));
        for (const auto& l : canvases())
          if (l.id == c.id) return;
        c.name = chance(50) ? names_[pick(names_.size())] : fmt::format("编{}", next_level_++);
        c.width = c.height = 7;
        save_canvas_row(c);
        break;
      }
      case 7: {  // a level renamed in the editor to another level's name
        if (!allowed("samename")) return;
        auto levels = canvases();
        if (levels.size() < 2) return;
        auto c = levels[pick(levels.size())];
        c.name = levels[pick(levels.size())].name;
        save_canvas_row(c);
        break;
      }
      case 9: {  // a level added by hand to a master that holds one, sometimes with an exit to the level before it
        if (!allowed("group") || files.empty()) return;
        const fs::path file = files[pick(files.size())];
        std::string text = fsx::read_file(file);
        const auto sections = level_sections(text);
        const std::string name = same_name ? names[pick(names.size())] : fmt::format("组{}", next_hand_);
        const std::string exit =
            chance(50) ? fmt::format(R"(, "exit": {{"win": {{"to": "{}"}}}})", sections.back().name) : std::string();
        hand_exits_ = hand_exits_ || !exit.empty();
        text += fmt::format("\n## 第 {} 关 · {}\n\n```json\n{{\"layers\": [{{\"name\": \"玩法\"}}], \"objects\": "
                            "[{{\"element\": \"TRAP\", \"at\": [[{}, 3]], \"layer\": \"玩法\"}}]{}}}\n```\n",
                            sections.size() + 1, name, next_hand_ % 7, exit);
        ++next_hand_;
        log_.push_back(fmt::format("hand: 「{}」 added to {}{}", name, file.filename().string(),
                                   exit.empty() ? "" : ", its win exit to the level before it"));
        write_by_hand(file, text, false);
        pending_names_.insert(name);
        hand_touched_.insert(name);
        break;
      }
      case 10: {  // a heading renamed by hand and a master added, in one step
        if (!allowed("group") || files.empty()) return;
        const fs::path file = files[pick(files.size())];
        const auto sections = level_sections(fsx::read_file(file));
        rename_heading(file, sections[pick(sections.size())].name, fmt::format("手{}", next_hand_++));
        std::vector<std::string> sorted;
        for (const auto& f : cmd::list_masters(dir())) sorted.push_back(f.filename().string());
        const std::size_t where = pick(3);
        std::string added = where == 0 ? fmt::format("00-新{}.md", next_hand_)
                            : where == 1 ? sorted[pick(sorted.size())].substr(0, sorted[0].size() > 3 ? 2 : 1) +
                                               fmt::format("5-新{}.md", next_hand_)
                                         : fmt::format("99-新{}.md", next_hand_);
        const std::string name = same_name ? names[pick(names.size())] : fmt::format("新{}", next_hand_);
        ++next_hand_;
        if (!fs::exists(levels() / project::testing::u8(added))) new_master(added, name);
        break;
      }
      case 11: {  // a component defined by hand in a master, and placed on one or two levels
        if (!allowed("component") || files.empty()) return;
        const std::string component = fmt::format("双{}", next_hand_++);
        const fs::path home = files[pick(files.size())];
        std::string text = fsx::read_file(home);
        text += fmt::format("\n## 组合 · {}\n\n```json\n{{\"parts\": [{{\"element\": \"TRAP\", \"at\": [0, 0]}}, "
                            "{{\"element\": \"SAFE\", \"at\": [1, 0]}}]}}\n```\n",
                            component);
        log_.push_back(fmt::format("hand: component 「{}」 defined in {}", component, home.filename().string()));
        components_.insert(component);
        write_by_hand(home, text, false);
        for (std::size_t n = 1 + pick(2); n > 0; --n) place_component_by_hand(component);
        break;
      }
      case 19:  // an object shown on a level that is then deleted, its id taken again
        link_then_delete_level();
        break;
      case 21:  // an id written by hand that is a neighbouring, moved or renamed-master level's
        hand_id_of_another_level();
        break;
      case 22:  // two links on one cell, one object's layer id changed by hand
        same_cell_links();
        break;
      case 23:  // an editor exit to a level then renamed by hand
        exit_to_renamed_level();
        break;
      case 24:  // a master renamed to an upper-case extension
        upper_case_master();
        break;
      case 25:  // a fenced note holding a "## " line, or a json example
        fenced_note();
        break;
      case 26:  // the starter master of a project never compiled renamed, a level written into it
        renamed_starter();
        break;
      case 27:  // an exit's target deleted in the editor beside another edit and a hand change
        delete_exit_target();
        break;
      case 28:  // objects of levels moved by hand in place
        moved_in_place();
        break;
      case 29:  // a fence left open in a note
        open_fence();
        break;
      case 30:  // a level's own fence mistyped
        mistyped_fence();
        break;
      case 31:  // a level copied in its master, then ids written by hand
        copied_level_ids();
        break;
      case 20: {  // a note written into a master by hand: prose, a title, a table or a code block, anywhere
        if (!allowed("notes")) return;
        const auto all = cmd::list_masters(dir());
        if (all.empty()) return;
        const fs::path file = all[pick(all.size())];
        std::string text = fsx::read_file(file);
        const auto spans = compile::section_spans(text);
        const std::string mark = fmt::format("〔注{}〕", next_hand_++);
        static const char* const kForms[] = {"{} 这里写给自己看。", "# 说明{}\n\n标题下面的话。",
                                             "| {} | 值 |\n|---|---|\n| 速度 | 3 |", "```text\n{} 草稿\n```"};
        const std::string note = fmt::format(fmt::runtime(kForms[pick(std::size(kForms))]), mark);
        std::size_t at = 0;
        std::string where = "at the top";
        switch (spans.empty() ? 0 : pick(4)) {
          case 0: break;
          case 1: {
            const auto& sec = spans[pick(spans.size())];
            at = sec.body;
            where = "after a heading";
            break;
          }
          case 2: {
            const auto& sec = spans[pick(spans.size())];
            at = sec.block == std::string::npos ? sec.end : sec.block_end;
            where = "after a section's block";
            break;
          }
          default:
            at = text.size();
            where = "at the end";
        }
        std::string piece = at == 0 ? note + "\n\n" : "\n" + note + "\n";
        if (at > 0 && text[at - 1] != '\n') piece.insert(0, "\n");
        text.insert(at, piece);
        log_.push_back(fmt::format("hand: note {} written {} of {}", mark, where, file.filename().string()));
        write_by_hand(file, text, chance(30));
        notes_.insert(mark);
        break;
      }
      case 12: {  // the levels' bases gone, as in a database an older version left
        if (!allowed("bases")) return;
        log_.push_back("the database's level bases removed (an older version's database)");
        places_lost_ = true;
        exec("DELETE FROM project_meta WHERE id = 'level_bases'");
        break;
      }
      case 13: {  // a section deleted (or two swapped) and the next heading renamed, in one step
        if (!allowed("sections")) return;
        std::vector<fs::path> held;
        for (const auto& f : files)
          if (level_sections(fsx::read_file(f)).size() >= 2) held.push_back(f);
        if (held.empty()) return;
        const fs::path file = held[pick(held.size())];
        std::string text = fsx::read_file(file);
        const auto secs = level_sections(text);
        const std::size_t k = pick(secs.size() - 1);
        const std::string first = secs[k].name, second = secs[k + 1].name, to = fmt::format("手{}", next_hand_++);
        const auto [a_from, a_to] = section_span(text, secs[k]);
        const auto [b_from, b_to] = section_span(text, secs[k + 1]);
        if (chance(60)) {
          forget_notes_in(text.substr(a_from, a_to - a_from));
          text.erase(a_from, a_to - a_from);
          log_.push_back(fmt::format("hand: 「{}」 deleted from {}", first, file.filename().string()));
          hand_section_gone(file, first);
        } else {
          if (a_to != b_from) return;  // a component between them
          const std::string a = text.substr(a_from, a_to - a_from);
          std::string b = text.substr(b_from, b_to - b_from);
          if (!b.ends_with("\n")) b += "\n";
          text.replace(a_from, b_to - a_from, b + a);
          log_.push_back(fmt::format("hand: 「{}」 and 「{}」 swapped in {}", first, second, file.filename().string()));
          hand_touched_.insert({first, second});
        }
        write_by_hand(file, text, false);
        if (second != to && !text_holds_name_twice(second)) {
          rename_heading(file, second, to);
          rename_exits(second, to);
        }
        break;
      }
      case 14: {  // a chain of renames: A renamed A', B renamed A, in one step
        if (!allowed("chain")) return;
        std::vector<std::pair<fs::path, std::string>> once;  // levels whose name the text holds once
        {
          std::map<std::string, int> count;
          for (const auto& n : names) ++count[n];
          for (const auto& f : files)
            for (const auto& sec : level_sections(fsx::read_file(f)))
              if (count[sec.name] == 1 && !sec.name.starts_with("@")) once.emplace_back(f, sec.name);
        }
        if (once.size() < 2) return;
        std::shuffle(once.begin(), once.end(), rng_);
        const auto& [a_file, a] = once[0];
        const auto& [b_file, b] = once[1];
        const std::string a2 = fmt::format("手{}", next_hand_++);
        log_.push_back(fmt::format("hand: a chain of renames: 「{}」 → 「{}」, 「{}」 → 「{}」", a, a2, b, a));
        rename_heading(a_file, a, a2);
        rename_exits(a, a2);
        rename_heading(b_file, b, a);
        rename_exits(b, a);
        break;
      }
      case 15: {  // a section moved to another master and renamed, in one step
        if (!allowed("sections") || files.size() < 2) return;
        const fs::path from = files[pick(files.size())];
        fs::path into = files[pick(files.size())];
        if (into == from) return;
        std::string text = fsx::read_file(from);
        const auto secs = level_sections(text);
        const auto& sec = secs[pick(secs.size())];
        const std::string name = sec.name, to = fmt::format("手{}", next_hand_++);
        if (text_holds_name_twice(name)) return;
        const auto [at, end] = section_span(text, sec);
        std::string moved = text.substr(at, end - at);
        text.erase(at, end - at);
        moved.replace(moved.find(sec.title) + sec.title.rfind(name), name.size(), to);
        log_.push_back(fmt::format("hand: 「{}」 moved from {} to {} as 「{}」", name, from.filename().string(),
                                   into.filename().string(), to));
        if (level_sections(text).empty() && compile::split_master(text).empty()) {
          forget_notes_in(text);
          fs::remove(from);
          hand_files_.insert(from.filename().string());
        } else {
          write_by_hand(from, text, false);
        }
        std::string target = fsx::read_file(into);
        if (!target.ends_with("\n")) target += "\n";
        write_by_hand(into, target + "\n" + moved, false);
        hand_touched_.insert({name, to});
        for (auto& h : hand_edits_)
          if (h.file == from && h.name == name) {
            h.file = into;
            h.name = to;
          }
        if (auto it = pending_names_.find(name); it != pending_names_.end()) {
          pending_names_.erase(it);
          pending_names_.insert(to);
        }
        rename_exits(name, to);
        break;
      }
      case 16: {  // a new master whose level writes the id of a level made in the editor and not saved
        if (!allowed("idclash")) return;
        std::vector<std::string> made;
        for (const auto& c : canvases())
          if (editor_made_.count(c.id)) made.push_back(c.id);
        if (made.empty()) return;
        const std::string id = made[pick(made.size())];
        const std::string file = fmt::format("00-手id{}.md", next_hand_++);
        log_.push_back(fmt::format("hand: new master {} whose level says \"id\": \"{}\" (made in the editor, not saved)",
                                   file, id));
        fsx::atomic_write(levels() / project::testing::u8(file),
                          fmt::format("## 第 1 关 · 手id\n\n```json\n{{\"id\": \"{}\", \"layers\": [{{\"name\": \"玩法\"}}], "
                                      "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[1, 2]], \"layer\": \"玩法\"}}]}}\n```\n",
                                      id));
        // Refused by the compile and the save alike, naming the level; nothing changes.
        const auto before = full_rows();
        const auto order_before = order();
        for (const bool by_save : {false, true}) {
          std::string refusal;
          if (by_save) {
            // A save that compiles nothing (a project never compiled) keeps
            // the master unread, and names it.
            const Answer a = run("save_to_md");
            log_.push_back("  (its save: " + a.data + ")");
            log_masters_and_rows();
            if (!a.ok()) refusal = a.data;
            else if (a.data.find(file) == std::string::npos || a.data.find("还没有编译") == std::string::npos)
              found_.push_back("a save took a hand-written id of a level made in the editor: " + id + " " + a.data);
          } else {
            try {
              const auto took = compile_plain();
              std::string lines;
              for (const auto& w : took.warnings) lines += "\n      said: " + w;
              found_.push_back("a compile took a hand-written id of a level made in the editor: " + id + lines);
            } catch (const Error& e) {
              refusal = e.message();
            }
          }
          for (const auto& d : unnamed_changes(before, order_before, {}, {}, {}))
            found_.push_back("a refused hand-written id of a level made in the editor changed the database: " + d);
        }
        fs::remove(levels() / project::testing::u8(file));
        log_.push_back("hand: " + file + " removed again");
        break;
      }
      case 17: {  // some levels' bases without where their text stood, as an earlier version kept them
        if (!allowed("sourceless")) return;
        const auto stored = store::get_meta(db(), project::kLevelBasesKey);
        if (!stored) return;
        Json doc = Json::parse(*stored, nullptr, false);
        if (!doc.is_object()) return;
        std::string which;
        for (auto& [id, base] : doc.items())
          if (base.is_array() && base.size() > 2 && chance(50)) {
            base.erase(base.begin() + 2, base.end());
            which += " " + id;
          }
        if (which.empty()) return;
        log_.push_back("the bases of" + which + " without where their text stood (an earlier version's)");
        places_lost_ = true;
        store::set_meta(db(), project::kLevelBasesKey, doc.dump());
        break;
      }
      case 18: {  // a master of several levels of one name and one block, sorting first or last
        if (!allowed("onename")) return;
        const std::string file = chance(50) ? fmt::format("00-同{}.md", next_hand_) : fmt::format("99-同{}.md", next_hand_);
        const std::string name = same_name ? names[pick(names.size())] : fmt::format("同{}", next_hand_);
        ++next_hand_;
        if (fs::exists(levels() / project::testing::u8(file))) return;
        std::string text;
        const std::size_t n = 3 + pick(4);
        for (std::size_t k = 0; k < n; ++k) {
          text += fmt::format("{}## 第 {} 关 · {}\n\n```json\n{{\"layers\": [{{\"name\": \"玩法\"}}], \"objects\": []}}\n```\n",
                              k ? "\n" : "", k + 1, name);
          pending_names_.insert(name);
        }
        log_.push_back(fmt::format("hand: new master {} holding {} levels 「{}」 of one block", file, n, name));
        fsx::atomic_write(levels() / project::testing::u8(file), text);
        hand_touched_.insert(name);
        hand_files_.insert(file);
        break;
      }
      case 8: {  // a master copied by hand to start a new level of the same name, sorting first, between or last
        if (!allowed("copy") || files.empty()) return;
        const fs::path from = files[pick(files.size())];
        std::string text = fsx::read_file(from);
        const auto sections = level_sections(text);
        // The level's own id left out, as the compile asks of a copy (kept
        // now and then: the compile then refuses the two, naming them).
        if (chance(80)) {
          for (auto sec = sections.rbegin(); sec != sections.rend(); ++sec) {
            Json block = Json::parse(sec->block, nullptr, false);
            if (!block.is_object() || !block.contains("id")) continue;
            block.erase("id");
            text.replace(sec->block_at, sec->block.size(), block.dump(2) + "\n");
          }
        } else {
          for (const auto& sec : sections)
            if (const Json block = Json::parse(sec.block, nullptr, false); block.is_object() && block.contains("id") &&
                                                                          block["id"].is_string())
              copied_ids_.insert(block["id"].get<std::string>());
        }
        // Written as it is, or its level's first trap moved on by one cell.
        if (chance(50))
          if (const auto at = text.find("\"TRAP\""); at != std::string::npos)
            if (const auto cell = text.find("[[", at); cell != std::string::npos && cell + 2 < text.size() &&
                                                       text[cell + 2] >= '0' && text[cell + 2] <= '5')
              ++text[cell + 2];
        const std::string stem = from.stem().string();
        const std::size_t where = pick(3);
        const std::string file = where == 0 ? fmt::format("00-复制{}.md", next_hand_)
                                 : where == 1 ? fmt::format("{}_复制{}.md", stem, next_hand_)
                                              : fmt::format("99-复制{}.md", next_hand_);
        ++next_hand_;
        if (fs::exists(levels() / project::testing::u8(file))) return;
        log_.push_back(fmt::format("hand: {} copied as {}", from.filename().string(), file));
        fsx::atomic_write(levels() / project::testing::u8(file), text);
        hand_files_.insert(file);
        for (const auto& sec : sections) {
          pending_names_.insert(sec.name);
          copied_names_.insert(sec.name);
        }
        break;
      }
    }
  }

  // ---- Moves of the masters that the rules of one section, one id and one
  // exit meet ----

  // A finding, once.
  void found_once(const std::string& what) {
    if (std::find(found_.begin(), found_.end(), what) == found_.end()) found_.push_back(what);
  }

  // The bytes of every master (file name → bytes).
  std::map<std::string, std::string> master_bytes() {
    std::map<std::string, std::string> out;
    for (const auto& f : cmd::list_masters(dir())) out[f.filename().string()] = fsx::read_file(f);
    return out;
  }

  // The master and section holding the level `name` (the first one).
  std::optional<std::pair<fs::path, HandSection>> section_named(const std::string& name) {
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : level_sections(fsx::read_file(f)))
        if (s.name == name) return std::pair{f, s};
    return std::nullopt;
  }

  // Levels of the text (id, name) whose row holds them under that name,
  // their name given once by the text and once by the database, and not
  // renamed in the editor since the last save.
  std::vector<std::pair<std::string, std::string>> plain_levels() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto text = text_levels();
    if (!text) return out;
    const auto rows = names_by_id();
    std::map<std::string, int> in_text, in_rows;
    for (const auto& [id, name] : *text) ++in_text[name];
    for (const auto& [id, name] : rows) ++in_rows[name];
    for (const auto& [id, name] : *text) {
      const auto row = rows.find(id);
      if (row != rows.end() && row->second == name && in_text[name] == 1 && in_rows[name] == 1 && !name.starts_with("@") &&
          name.find_first_of(" ") == std::string::npos && !editor_named_.count(id) && !editor_made_.count(id))
        out.emplace_back(id, name);
    }
    return out;
  }

  // A master renamed by hand (its levels' text unchanged): the levels are
  // the same levels.
  void rename_master_by_hand(const fs::path& from, const fs::path& to) {
    log_.push_back(fmt::format("hand: master {} renamed {}", from.filename().string(), to.filename().string()));
    fs::rename(from, to);
    hand_files_.insert({from.filename().string(), to.filename().string()});
    for (auto& h : hand_edits_)
      if (h.file == from) h.file = to;
  }

  // A section moved by hand, its name kept, to the end of `into` (a master
  // made for it when it is not there yet).
  void move_section_by_hand(const fs::path& from, const fs::path& into, const HandSection& sec) {
    std::string text = fsx::read_file(from);
    const auto [at, end] = section_span(text, sec);
    const std::string moved = text.substr(at, end - at);
    text.erase(at, end - at);
    log_.push_back(fmt::format("hand: 「{}」 moved from {} to {}", sec.name, from.filename().string(),
                               into.filename().string()));
    if (level_sections(text).empty() && compile::split_master(text).empty()) {
      forget_notes_in(text);
      fs::remove(from);
      hand_files_.insert(from.filename().string());
    } else {
      write_by_hand(from, text, false);
    }
    std::error_code ec;
    std::string target = fs::exists(into, ec) ? fsx::read_file(into) : std::string();
    if (!target.empty() && !target.ends_with("\n")) target += "\n";
    write_by_hand(into, target + (target.empty() ? "" : "\n") + moved, false);
    hand_touched_.insert(sec.name);
    for (auto& h : hand_edits_)
      if (h.file == from && h.name == sec.name) h.file = into;
  }

  // A compiled level whose block writes no id, picked at random, its master
  // and section as they stand (the masters mended and compiling first).
  struct LevelWithoutId {
    std::string id, name;
    fs::path home;
    HandSection sec;
  };
  std::optional<LevelWithoutId> level_without_own_id() {
    mend_by_hand();
    const auto files = cmd::list_masters(dir());
    if (files.empty() || !compile::preview_compile(db(), compile::join_master_files(files), dir())) return std::nullopt;
    const auto plain = plain_levels();
    if (plain.empty()) return std::nullopt;
    const auto [id, name] = plain[pick(plain.size())];
    auto found = section_named(name);
    if (!found) return std::nullopt;
    if (const Json own = Json::parse(found->second.block, nullptr, false); !own.is_object() || own.contains("id"))
      return std::nullopt;
    return LevelWithoutId{id, name, std::move(found->first), std::move(found->second)};
  }

  // An "id" written by hand that is another level's, L's: into the block of
  // L's neighbour in its master, or into a new master after L's section was
  // moved to another master or L's master was renamed (those two kept, as
  // a designer changes them for another reason). Refused by the compile and
  // the save alike, naming both levels, changing nothing; then taken out.
  void hand_id_of_another_level() {
    if (!allowed("handid")) return;
    const auto picked = level_without_own_id();
    if (!picked) return;
    const auto& [id, name, home, sec] = *picked;
    std::string claimant;
    fs::path clash_file;
    std::optional<std::string> clash_was;  // the bytes of the master the id went into, none: a new master
    const std::size_t how = pick(3);
    if (how == 0) {  // the neighbour in the same master
      std::string text = fsx::read_file(home);
      const auto secs = level_sections(text);
      std::vector<const HandSection*> near;
      for (std::size_t k = 0; k < secs.size(); ++k)
        if (secs[k].name == name) {
          if (k > 0) near.push_back(&secs[k - 1]);
          if (k + 1 < secs.size()) near.push_back(&secs[k + 1]);
        }
      clash_was = text;
      clash_file = home;
      if (near.empty() || chance(30)) {  // a level added after it
        claimant = fmt::format("组{}", next_hand_++);
        if (!text.ends_with("\n")) text += "\n";
        text += fmt::format("\n## 第 {} 关 · {}\n\n```json\n{{\"id\": \"{}\", \"layers\": [{{\"name\": \"玩法\"}}], "
                            "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[2, 5]], \"layer\": \"玩法\"}}]}}\n```\n",
                            secs.size() + 1, claimant, id);
      } else {
        const HandSection& other = *near[pick(near.size())];
        Json block = Json::parse(other.block, nullptr, false);
        if (!block.is_object() || other.name == name || text_holds_name_twice(other.name)) return;
        block["id"] = id;
        text.replace(other.block_at, other.block.size(), block.dump(2) + "\n");
        claimant = other.name;
      }
      log_.push_back(fmt::format("hand: 「{}」 in {} given \"id\": \"{}\", the id of its neighbour 「{}」", claimant,
                                 home.filename().string(), id, name));
      fsx::atomic_write(home, text);
    } else {
      if (how == 1) {  // L's section moved to another master
        std::vector<fs::path> others;
        for (const auto& f : level_masters())
          if (f != home) others.push_back(f);
        const fs::path into = others.empty() || chance(40) ? levels() / project::testing::u8(fmt::format("98-搬家{}.md", next_hand_++))
                                                           : others[pick(others.size())];
        std::error_code ec;
        if (others.empty() && fs::exists(into, ec)) return;
        move_section_by_hand(home, into, sec);
      } else {  // L's master renamed
        const std::string stem = home.stem().string();
        const fs::path to = home.parent_path() / (stem + fmt::format("改{}", next_hand_++) + home.extension().string());
        std::error_code ec;
        if (fs::exists(to, ec)) return;
        rename_master_by_hand(home, to);
      }
      claimant = fmt::format("新{}", next_hand_++);
      clash_file = levels() / project::testing::u8(fmt::format("99-新id{}.md", next_hand_++));
      std::error_code ec;
      if (fs::exists(clash_file, ec)) return;
      log_.push_back(fmt::format("hand: new master {} whose level 「{}」 says \"id\": \"{}\", the id of 「{}」",
                                 clash_file.filename().string(), claimant, id, name));
      fsx::atomic_write(clash_file,
                        fmt::format("## 第 1 关 · {}\n\n```json\n{{\"id\": \"{}\", \"layers\": [{{\"name\": \"玩法\"}}], "
                                    "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[2, 5]], \"layer\": \"玩法\"}}]}}\n```\n",
                                    claimant, id));
    }
    id_claim_refused(id, name, claimant, clash_file, clash_was);
  }

  // The "id" of 「name」 (`id`) written by hand into the block of 「claimant」
  // (in `clash_file`, which was `clash_was` before, or new): the compile and
  // the save refuse it with `refusal_kind`, naming both levels, and change
  // nothing; then the id is taken out again.
  void id_claim_refused(const std::string& id, const std::string& name, const std::string& claimant,
                        const fs::path& clash_file, const std::optional<std::string>& clash_was,
                        const std::string& refusal_kind = "关卡 id 冲突") {
    const auto before = full_rows();
    const auto order_before = order();
    const auto bytes_before = master_bytes();
    auto judge = [&](const std::string& by, const std::optional<std::string>& refusal) {
      if (!refusal)
        found_.push_back(fmt::format("{} took the id {} of 「{}」 that 「{}」 writes by hand", by, id, name, claimant));
      else if (refusal->find(refusal_kind) == std::string::npos || refusal->find("「" + name + "」") == std::string::npos ||
               refusal->find("「" + claimant + "」") == std::string::npos)
        found_.push_back(fmt::format("{} refused the id {} of 「{}」 that 「{}」 writes by hand without naming the two: {}", by, id,
                                     name, claimant, *refusal));
      for (const auto& d : unnamed_changes(before, order_before, {}, {}, {}))
        found_.push_back(fmt::format("{}, refusing a hand-written id of another level, changed the database: {}", by, d));
    };
    {
      std::optional<std::string> refusal;
      try {
        compile_plain();
      } catch (const Error& e) {
        refusal = e.message();
      }
      log_.push_back("  compile -> " + refusal.value_or("compiled"));
      note_levels();
      judge("a compile", refusal);
      if (!refusal) {  // the save has nothing left to refuse; the level compiled is taken out by hand
        pending_names_.clear();
        blocks_ = text_blocks();  // what that compile left
        if (clash_was) {
          write_by_hand(clash_file, *clash_was, false);
          hand_touched_.insert({claimant, name});
          log_.push_back("hand: the id taken out again");
        } else {
          delete_master_by_hand(clash_file);
        }
        return;
      }
    }
    {
      const Answer a = run("save_to_md");
      log_.push_back("  save_to_md -> " + a.data.substr(0, 300));
      note_levels();
      // (A save that refuses first for a database the record does not
      // describe asks for a compile, which refused above.)
      if (!a.ok() && a.data.find("工程库和编译记录「.vrk/compiled.json」对不上") != std::string::npos) {
        for (const auto& d : unnamed_changes(before, order_before, {}, {}, {}))
          found_.push_back("a refused save changed the database: " + d);
      } else {
        judge("a save", a.ok() ? std::nullopt : std::optional<std::string>(a.data));
      }
      if (master_bytes() != bytes_before) found_.push_back("a save refusing a hand-written id of another level changed the masters");
    }
    if (clash_was) fsx::atomic_write(clash_file, *clash_was);
    else fs::remove(clash_file);
    log_.push_back("hand: the id taken out again");
  }

  // Two objects of one kind on one cell of a level, on two layers, both
  // shown on another level and saved (their layers' ids written); then one
  // layer's id changed by hand: both links are there after the compile, or
  // one is named with its cell.
  void same_cell_links() {
    if (!allowed("samecell") || !saves_) return;
    mend_by_hand();
    const std::string name = fmt::format("同格{}", next_hand_);
    const fs::path file = levels() / project::testing::u8(fmt::format("97-同格{}.md", next_hand_++));
    std::error_code ec;
    if (fs::exists(file, ec)) return;
    log_.push_back(fmt::format("hand: new master {} holding 「{}」: a TRAP at (1,1) on its layers 底 and 玩",
                               file.filename().string(), name));
    fsx::atomic_write(file, fmt::format("## 第 1 关 · {}\n\n```json\n{{\"layers\": [{{\"name\": \"底\"}}, {{\"name\": \"玩\"}}], "
                                        "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"底\"}}, "
                                        "{{\"element\": \"TRAP\", \"at\": [[1, 1]], \"layer\": \"玩\"}}]}}\n```\n",
                                        name));
    pending_names_.insert(name);
    hand_touched_.insert(name);
    hand_files_.insert(file.filename().string());
    compile_step();
    std::vector<store::Canvas> a, others;
    for (const auto& c : canvases()) (c.name == name ? a : others).push_back(c);
    if (a.size() != 1 || others.empty()) return;
    const std::string a_id = a.front().id;
    std::vector<store::Instance> objects;
    for (auto& i : store::list_instances(db(), a_id))
      if (i.canvas_id == a_id && i.pos_x == 1 && i.pos_y == 1) objects.push_back(std::move(i));
    if (objects.size() != 2) return;
    const store::Canvas b = others[pick(others.size())];
    for (const auto& o : objects) command("set_object_levels", Json{{"objectId", o.id}, {"canvasIds", {a_id, b.id}}});
    if (!checked_save()) return;
    const auto home = master_of(a_id);
    if (!home) return;
    std::string text = fsx::read_file(*home);
    const std::string from = "\"L_md_玩\"", to = "\"L_md_玩2\"";
    if (text.find(from) == std::string::npos) {
      log_.push_back("  (the save wrote no layer id L_md_玩)");
      return;
    }
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    log_.push_back(fmt::format("hand: layer id L_md_玩 of 「{}」 changed to L_md_玩2 in {}", name, home->filename().string()));
    write_by_hand(*home, text, false);
    hand_touched_.insert(name);
    auto shown = [&] {
      std::size_t n = 0;
      const auto rows = full_rows();
      if (const auto r = rows.find(b.id); r != rows.end())
        for (const auto& [el, x, y, owner] : r->second.linked) n += x == 1 && y == 1 && owner == a_id;
      return n;
    };
    const std::size_t before = shown();
    std::vector<std::string> said;
    compile_step(false, &said);
    const std::size_t after = shown();
    if (after < before && std::none_of(said.begin(), said.end(), [&](const std::string& w) {
          return w.find("(1,1)") != std::string::npos &&
                 (w.find("「" + name + "」") != std::string::npos || w.find("「" + b.name + "」") != std::string::npos);
        }))
      found_.push_back(fmt::format("after compile: {} of the {} objects of 「{}」 at (1,1) shown on 「{}」 are shown, nothing said",
                                   after, before, name, b.name));
  }

  // An exit set in the editor to level B, then B renamed by hand (another
  // level taking B's old name by hand, half the time), or renamed in the
  // editor with a master added by hand; saved: the exit leads to B, by its
  // id, after the save and after the compile that follows.
  void exit_to_renamed_level() {
    if (!allowed("exits") || !saves_) return;
    mend_by_hand();
    const auto plain = plain_levels();
    const auto rows = canvases();
    if (plain.size() < 2 || rows.size() < 2) return;
    const auto [b_id, b_name] = plain[pick(plain.size())];
    store::Canvas a = rows[pick(rows.size())];
    // (A level whose own master was changed by hand since the last save has
    // both sides changed: which wins is another rule.)
    // (Nor B: a level whose text the hand changed is changed on both sides
    // once the editor renames it.)
    if (a.id == b_id || hand_touched_.count(a.name) || hand_touched_.count(b_name)) return;
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text)
        if ((id == a.id || id == b_id) && hand_touched_.count(name)) return;
    static constexpr const char* kSlots[] = {"end", "win", "lose"};
    const std::size_t slot = pick(3);
    std::optional<std::string>* slots[] = {&a.next_level_id, &a.on_win_level_id, &a.on_lose_level_id};
    *slots[slot] = b_id;
    save_meta(a);
    const std::size_t how = pick(3);
    std::string editor_name;
    if (how < 2) {
      const auto b_at = section_named(b_name);
      if (!b_at) return;
      const std::string to = fmt::format("手{}", next_hand_++);
      rename_heading(b_at->first, b_name, to);
      rename_exits(b_name, to);
      if (how == 1) {  // another level takes B's old name
        std::vector<std::string> names;
        for (const auto& [id, n] : plain)
          if (id != b_id && id != a.id) names.push_back(n);
        if (names.empty()) return;
        const std::string c = names[pick(names.size())];
        if (const auto c_at = section_named(c)) {
          log_.push_back(fmt::format("hand: 「{}」 takes the old name of 「{}」", c, b_name));
          rename_heading(c_at->first, c, b_name);
          rename_exits(c, b_name);
        }
      }
    } else {
      auto b = store::get_canvas(db(), b_id);
      if (!b) return;
      editor_name = fmt::format("编{}", next_level_++);
      b->name = editor_name;
      save_canvas_row(*b);
      const std::string added = fmt::format("{:02}-加{}.md", pick(100), next_hand_);
      const std::string level = fmt::format("加{}", next_hand_++);
      std::error_code ec;
      if (!fs::exists(levels() / project::testing::u8(added), ec)) new_master(added, level);
    }
    // (B changed by hand too since the last compile is changed on both
    // sides: its text may win over the editor's name, named.)
    const bool b_by_hand = hand_touched_.count(b_name) > 0;
    if (!checked_save()) return;
    const bool b_named = said_name(b_name);
    auto check = [&](const std::string& when) {
      const auto a_row = store::get_canvas(db(), a.id);
      const auto b_row = store::get_canvas(db(), b_id);
      if (!a_row) return;
      const std::optional<std::string>* now[] = {&a_row->next_level_id, &a_row->on_win_level_id, &a_row->on_lose_level_id};
      const auto& to = *now[slot];
      if (!b_row || to != b_id) {
        const auto led = to ? store::get_canvas(db(), *to) : std::nullopt;
        found_.push_back(fmt::format("{}: the {} exit of 「{}」 set in the editor to {} (「{}」, renamed since) leads to {}{}", when,
                                     kSlots[slot], a_row->name, b_id, b_name, to.value_or("nothing"),
                                     led ? " 「" + led->name + "」" : b_row ? "" : " (and " + b_id + " is gone)"));
      } else if (!editor_name.empty() && b_row->name != editor_name && !(b_by_hand && b_named)) {
        found_.push_back(fmt::format("{}: {} renamed 「{}」 in the editor holds 「{}」", when, b_id, editor_name, b_row->name));
      }
    };
    check("after the save");
    compile_step();
    check("after the compile after it");
  }

  // A master renamed by hand to an upper-case extension: still a master,
  // its levels the same levels.
  void upper_case_master() {
    if (!allowed("upper")) return;
    std::vector<fs::path> lower;
    for (const auto& f : level_masters())
      if (f.extension() == ".md") lower.push_back(f);
    if (lower.empty()) return;
    const fs::path from = lower[pick(lower.size())];
    const fs::path to = fs::path(from).replace_extension(chance(70) ? ".MD" : ".Md");
    std::error_code ec;
    if (fs::exists(to, ec)) return;
    rename_master_by_hand(from, to);
  }

  // A note written into a master by hand that holds a "## " line inside a
  // fenced block (``` or ~~~, with an info string or none), or a ```json
  // example of palette and flow (before the first heading or after a
  // level's block): text, no level, kept whole, read by no level.
  void fenced_note() {
    if (!allowed("fences")) return;
    const auto all = cmd::list_masters(dir());
    if (all.empty()) return;
    const fs::path file = all[pick(all.size())];
    std::string text = fsx::read_file(file);
    const auto spans = compile::section_spans(text);
    const std::string mark = fmt::format("〔注{}〕", next_hand_++);
    static const char* const kFenced[] = {
        "示例：\n\n```text\n## 不是标题{}\n正文\n```",
        "~~~\n## 也不是{}\n~~~",
        "```python title=\"例\"\n## {}\nx = 1\n```",
        "````markdown\n## 第 9 关 · 假{}\n\n```json\n{{\"grid\": [7, 7]}}\n```\n````",
        "~~~~\n```\n## 围栏里{}\n```\n~~~~",
    };
    const bool example = chance(35);
    const std::string note =
        example ? fmt::format("调色板写法示例{}：\n\n```json\n{{\"palette\": [[9, 9, 9]], \"flow\": {{\"speed\": 3}}}}\n```", mark)
                : fmt::format(fmt::runtime(kFenced[pick(std::size(kFenced))]), mark);
    std::size_t at = 0;
    std::string where = "at the top";
    // An example goes where no level reads it: before the first heading or
    // after a level's own block.
    switch (spans.empty() ? 0 : pick(example ? 3 : 4)) {
      case 0: break;
      case 1: {
        const auto& sec = spans[pick(spans.size())];
        at = sec.block == std::string::npos ? sec.end : sec.block_end;
        where = "after a section's block";
        break;
      }
      case 2:
        at = text.size();
        where = "at the end";
        break;
      default: {
        const auto& sec = spans[pick(spans.size())];
        at = sec.body;
        where = "after a heading";
      }
    }
    if (example && at == text.size() && !spans.empty() && spans.back().block == std::string::npos) return;
    std::string piece = at == 0 ? note + "\n\n" : "\n" + note + "\n";
    if (at > 0 && text[at - 1] != '\n') piece.insert(0, "\n");
    text.insert(at, piece);
    log_.push_back(fmt::format("hand: {} {} written {} of {}", example ? "a json example" : "a fenced note", mark, where,
                               file.filename().string()));
    write_by_hand(file, text, chance(30));
    notes_.insert(mark);
    fenced_[mark] = note;
    examples_ = examples_ || example;
  }

  // The fenced notes are whole where they are kept, no line of one is a
  // level, and no level reads an example's palette or flow.
  void check_fences(const std::string& when) {
    if (fenced_.empty()) return;
    std::string masters;
    for (const auto& f : cmd::list_masters(dir())) masters += fsx::read_file(f) + "\n";
    const auto apart = kept_apart();
    for (const auto& [mark, note] : fenced_) {
      if (!notes_.count(mark) || masters.find(mark) == std::string::npos) continue;
      if (masters.find(note) == std::string::npos &&
          std::none_of(apart.begin(), apart.end(), [&](const auto& kept) { return kept.second.find(note) != std::string::npos; }))
        found_once(fmt::format("{}: the fenced note {} is no longer whole", when, mark));
    }
    for (const auto& c : canvases())
      if (c.name.find("〔注") != std::string::npos)
        found_once(fmt::format("{}: a line of a fenced note is the level {} 「{}」", when, c.id, c.name));
    if (!examples_) return;
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : level_sections(fsx::read_file(f))) {
        const Json level = Json::parse(s.block, nullptr, false);
        if (level.is_object() && (level.contains("palette") || level.contains("flow")))
          found_once(fmt::format("{}: 「{}」 in {} holds the palette or flow of a json example among the notes", when, s.name,
                                 f.filename().string()));
      }
    for (const auto& w : said_)
      if (w.find("palette/flow") != std::string::npos) found_once(fmt::format("{}: said of a json example: {}", when, w));
  }

  // ---- Moves that renamed starters, deleted exit targets, moved objects,
  // fences left open or mistyped and copied levels meet ----

  // Whether one of `said` names `piece`.
  static bool names_in(const std::vector<std::string>& said, const std::string& piece) {
    return std::any_of(said.begin(), said.end(), [&](const std::string& w) { return w.find(piece) != std::string::npos; });
  }

  // The starter master of a project no compile has read, renamed by hand
  // (to another name, or only its extension's letter case) and a level
  // written into its block, its id kept; then saved and compiled. The save
  // keeps the file: it neither removes it nor writes the empty starter
  // level back; the compile reads the level in. (Where the starter level
  // was changed in the editor as well, it is changed on both sides: what
  // either loses is named.)
  void renamed_starter() {
    if (!allowed("starter") || !saves_ || !hand_) return;
    std::error_code ec;
    if (fs::exists(compile::compiled_index_path(dir()), ec) || compile::stored_compiled_record(db())) return;
    const fs::path starter = levels() / project::testing::u8("01-关卡-1.md");
    if (!fs::is_regular_file(starter, ec)) return;
    std::string text = fsx::read_file(starter);
    const auto secs = level_sections(text);
    const auto own = std::find_if(secs.begin(), secs.end(), [](const HandSection& s) {
      const Json b = Json::parse(s.block, nullptr, false);
      return s.name == "关卡 1" && b.is_object() && b.value("id", "") == "cv1";
    });
    if (own == secs.end()) return;
    const auto first = store::get_canvas(db(), "cv1");
    const bool untouched = first && first->name == "关卡 1" && first->level_type == "NORMAL" && first->width == 7 &&
                           first->height == 7 && stored_params(*first).empty() && !first->next_level_id &&
                           !first->on_win_level_id && !first->on_lose_level_id && rows().at("cv1").objects.empty();
    Json block = Json::parse(own->block);
    const auto x = static_cast<std::uint32_t>(1 + pick(5)), y = static_cast<std::uint32_t>(1 + pick(5));
    block["layers"] = Json::array({Json{{"name", "玩法"}}});
    block["objects"] = Json::array({Json{{"element", "TRAP"}, {"at", Json::array({Json::array({x, y})})}, {"layer", "玩法"}}});
    block["rule"] = Json{{"timeLimit", 44}};
    block["totalFrames"] = 3000;
    text.replace(own->block_at, own->block.size(), block.dump(2) + "\n");
    const std::size_t how = pick(3);
    const fs::path to = levels() / project::testing::u8(how == 0   ? fmt::format("01-起点{}.md", next_hand_++)
                                                        : how == 1 ? std::string("01-关卡-1.MD")
                                                                   : std::string("01-关卡-1.Md"));
    if (fs::exists(to, ec)) return;
    log_.push_back(fmt::format("-- the starter master renamed, a TRAP at ({},{}), timeLimit 44 and totalFrames 3000 written "
                               "into it{}",
                               x, y, untouched ? "" : " (its level changed in the editor too)"));
    rename_master_by_hand(starter, to);
    write_by_hand(to, text, false);
    hand_touched_.insert("关卡 1");
    const std::string file = to.filename().string();
    // Whether a level's block holds what the hand wrote.
    auto holds = [&](const Json& level) {
      if (!level.is_object() || !level.contains("objects") || !level["objects"].is_array()) return false;
      bool trap = false;
      for (const auto& o : level["objects"])
        trap = trap || (o.is_object() && o.value("element", "") == "TRAP" && o.contains("at") &&
                        o["at"] == Json::array({Json::array({x, y})}));
      return trap && level.contains("rule") && level["rule"].is_object() && level["rule"].value("timeLimit", 0) == 44;
    };
    auto excused = [&](const std::vector<std::string>& said) {
      return !untouched && (names_in(said, "「关卡 1」") || names_in(said, file));
    };
    ++judged_["starter"];
    checked_save();
    if (!fs::exists(to, ec)) {
      found_.push_back(fmt::format("after save: the starter master renamed by hand to {} is gone", file));
    } else {
      bool kept = false;
      for (const auto& s : level_sections(fsx::read_file(to))) kept = kept || holds(Json::parse(s.block, nullptr, false));
      if (!kept && !excused(said_))
        found_.push_back(fmt::format("after save: {} no longer holds the level written into it by hand", file));
    }
    for (const auto& f : cmd::list_masters(dir()))
      if (f.filename() != to.filename())
        for (const auto& s : level_sections(fsx::read_file(f)))
          if (const Json b = Json::parse(s.block, nullptr, false); b.is_object() && b.value("id", "") == "cv1")
            found_.push_back(fmt::format("after save: the starter level is written into {} beside {}", f.filename().string(), file));
    std::vector<std::string> said;
    if (!compile_step(false, &said)) return;
    const auto now = rows();
    const auto row = now.find("cv1");
    bool in = false;
    if (row != now.end())
      for (const auto& [kind, ox, oy, colour] : row->second.objects) in = in || (kind == "TRAP" && ox == x && oy == y);
    if ((!in || row->second.params.value("timeLimit", 0) != 44) && !excused(said))
      found_.push_back(fmt::format("after compile: the level written by hand into the renamed starter master {} is not cv1's", file));
  }

  // A level that another level's exit names deleted in the editor (the
  // exit set there where none names it yet), another level renamed, given
  // a rule or an object in the editor, and a hand change beside them (a
  // heading renamed, a level's block edited or a master added); saved,
  // then compiled. The deleted level stays deleted and the other edit is
  // kept: only a level changed on both sides may lose it, named.
  void delete_exit_target() {
    if (!allowed("deltarget") || !saves_ || !hand_) return;
    mend_by_hand();
    auto plain = plain_levels();
    if (plain.size() < 2) return;
    std::shuffle(plain.begin(), plain.end(), rng_);
    const auto [t_id, t_name] = plain[0];
    const auto [e_id, e_name] = plain[1];
    const auto rows_now = canvases();
    log_.push_back(fmt::format("-- 「{}」 ({}), an exit's target, deleted in the editor beside an edit of 「{}」 and a hand change",
                               t_name, t_id, e_name));
    if (std::none_of(rows_now.begin(), rows_now.end(), [&](const store::Canvas& c) {
          return c.id != t_id && (c.next_level_id == t_id || c.on_win_level_id == t_id || c.on_lose_level_id == t_id);
        })) {
      std::vector<store::Canvas> others;
      for (const auto& c : rows_now)
        if (c.id != t_id) others.push_back(c);
      auto a = others[pick(others.size())];
      std::optional<std::string>* slots[] = {&a.next_level_id, &a.on_win_level_id, &a.on_lose_level_id};
      *slots[pick(3)] = t_id;
      save_meta(a);
    }
    command("delete_canvas", Json{{"id", t_id}});
    deleted_.push_back(t_id);
    auto e = store::get_canvas(db(), e_id);
    if (!e) return;
    std::size_t kind = pick(3);
    std::string e_now = e_name;
    std::optional<std::uint32_t> limit;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
    if (kind == 2) {
      std::set<std::pair<std::uint32_t, std::uint32_t>> used;
      for (const auto& i : store::list_instances(db(), e_id)) used.insert({i.pos_x, i.pos_y});
      for (int tries = 0; tries < 20 && !cell; ++tries) {
        const auto cx = static_cast<std::uint32_t>(pick(e->width)), cy = static_cast<std::uint32_t>(pick(e->height));
        if (!used.count({cx, cy})) cell = std::pair{cx, cy};
      }
      if (!cell) kind = 0;
    }
    if (kind == 1 && e->level_type == "TRANSITION") kind = 0;
    if (kind == 0) {
      e->name = e_now = fmt::format("编{}", next_level_++);
      save_canvas_row(*e);
    } else if (kind == 1) {
      limit = static_cast<std::uint32_t>(10 + pick(50));
      e->game_params = fmt::format(R"({{"timeLimit":{}}})", *limit);
      save_meta(*e);
    } else {
      store::Instance i;
      i.id = "in" + std::to_string(next_object_);
      i.object_id = "ob" + std::to_string(next_object_++);
      i.canvas_id = e_id;
      i.element_id = element_of("SAFE");
      i.pos_x = cell->first;
      i.pos_y = cell->second;
      i.color_mode = "functional";
      save_instance(i);
    }
    std::vector<std::pair<std::string, std::string>> beside;
    for (std::size_t k = 2; k < plain.size(); ++k) beside.push_back(plain[k]);
    const std::size_t how = pick(3);
    bool changed = false;
    if (how == 0 && !beside.empty()) {
      const std::string h = beside[pick(beside.size())].second, to = fmt::format("手{}", next_hand_++);
      if (const auto at = section_named(h)) {
        rename_heading(at->first, h, to);
        rename_exits(h, to);
        changed = true;
      }
    }
    if (how == 1) changed = add_by_hand(false, chance(50));
    if (!changed) {
      new_master(fmt::format("99-新{}.md", next_hand_), fmt::format("新{}", next_hand_));
      ++next_hand_;
    }
    const std::set<std::string> touched = hand_touched_;
    auto check = [&](const std::string& when, const std::vector<std::string>& said) {
      // Changed on both sides, and named.
      auto both = [&](const std::string& n) { return touched.count(n) && names_in(said, "「" + n + "」"); };
      if (store::get_canvas(db(), t_id) && !both(t_name))
        found_.push_back(fmt::format("{}: 「{}」 ({}), an exit's target deleted in the editor, is back", when, t_name, t_id));
      const auto row = store::get_canvas(db(), e_id);
      bool kept = row.has_value();
      if (row && kind == 0) kept = row->name == e_now;
      if (row && kind == 1) kept = stored_params(*row).value("timeLimit", 0u) == *limit;
      if (row && kind == 2) {
        kept = false;
        for (const auto& i : store::list_instances(db(), e_id))
          kept = kept || (i.canvas_id == e_id && i.pos_x == cell->first && i.pos_y == cell->second &&
                          i.element_id == element_of("SAFE"));
      }
      static constexpr const char* kWhat[] = {"rename", "time limit", "SAFE"};
      if (!kept && !both(e_name) && !both(e_now))
        found_.push_back(fmt::format("{}: the editor's {} of 「{}」 ({}) beside the deletion of an exit's target is lost", when,
                                     kWhat[kind], e_name, e_id));
    };
    ++judged_["deltarget"];
    if (!checked_save()) return;
    check("after the save", said_);
    std::vector<std::string> said;
    if (compile_step(false, &said)) check("after the compile after it", said);
  }

  // Objects of levels moved by hand in place (names and files unchanged):
  // every level's, or one level in five, onto a free cell or onto a cell
  // another level's object stands on; then compiled or saved. Every such
  // level keeps its row: none is said to be gone, none made anew.
  void moved_in_place() {
    if (!allowed("movedinplace")) return;
    mend_by_hand();
    const auto plain = plain_levels();
    if (plain.empty()) return;
    std::map<std::string, std::string> ids;  // name → id
    for (const auto& [id, name] : plain) ids[name] = id;
    using Cell = std::pair<std::uint32_t, std::uint32_t>;
    auto cells_of = [](const Json& level) {
      std::set<Cell> out;
      if (level.is_object() && level.contains("objects") && level["objects"].is_array())
        for (const auto& o : level["objects"])
          if (o.is_object() && o.contains("at") && o["at"].is_array())
            for (const auto& xy : o["at"])
              if (xy.is_array() && xy.size() >= 2 && xy[0].is_number_unsigned() && xy[1].is_number_unsigned())
                for (std::uint32_t dx = 0; dx < (o.contains("asset") ? 2u : 1u); ++dx)
                  out.insert({xy[0].get<std::uint32_t>() + dx, xy[1].get<std::uint32_t>()});
      return out;
    };
    std::map<std::string, std::set<Cell>> cells;  // level name → the cells its objects stand on
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& s : level_sections(fsx::read_file(f))) cells[s.name] = cells_of(Json::parse(s.block, nullptr, false));
    const bool every = chance(50);
    std::map<std::string, std::string> moved;  // id → name
    for (const auto& f : cmd::list_masters(dir())) {
      std::string text = fsx::read_file(f);
      const auto secs = level_sections(text);
      bool changed = false;
      for (auto s = secs.rbegin(); s != secs.rend(); ++s) {
        const auto id = ids.find(s->name);
        if (id == ids.end() || (!every && !chance(20))) continue;
        Json level = Json::parse(s->block, nullptr, false);
        if (!level.is_object() || level.contains("animations") || !level.contains("objects") || !level["objects"].is_array())
          continue;
        std::uint32_t w = 7, h = 7;
        if (level.contains("grid") && level["grid"].is_array() && level["grid"].size() == 2 &&
            level["grid"][0].is_number_unsigned() && level["grid"][1].is_number_unsigned()) {
          w = level["grid"][0].get<std::uint32_t>();
          h = level["grid"][1].get<std::uint32_t>();
        }
        const std::set<Cell> used = cells_of(level);
        Json* object = nullptr;
        for (auto& o : level["objects"])
          if (!object && o.is_object() && o.contains("element") && o.contains("at") && o["at"].is_array() && o["at"].size() == 1 &&
              o["at"][0].is_array() && o["at"][0].size() == 2)
            object = &o;
        if (!object) continue;
        std::vector<Cell> onto;
        const bool others = chance(50);
        if (others) {
          for (const auto& [name, at] : cells)
            if (name != s->name)
              for (const auto& c : at)
                if (c.first < w && c.second < h && !used.count(c)) onto.push_back(c);
        } else {
          for (std::uint32_t cx = 0; cx < w; ++cx)
            for (std::uint32_t cy = 0; cy < h; ++cy)
              if (!used.count({cx, cy})) onto.push_back({cx, cy});
        }
        if (onto.empty()) continue;
        const Cell to = onto[pick(onto.size())];
        const Json from = (*object)["at"][0];
        (*object)["at"][0] = Json::array({to.first, to.second});
        for (auto& edit : hand_edits_)  // an object added by hand that moved on
          if (edit.file == f && edit.name == s->name && from == Json::array({edit.x, edit.y})) {
            edit.x = to.first;
            edit.y = to.second;
          }
        text.replace(s->block_at, s->block.size(), level.dump(2) + "\n");
        log_.push_back(fmt::format("hand: 「{}」's {} at {} moved to ({},{}){} in {}", s->name, (*object)["element"].dump(),
                                   from.dump(), to.first, to.second, others ? ", where another level's object stands" : "",
                                   f.filename().string()));
        hand_touched_.insert(s->name);
        moved[id->second] = s->name;
        changed = true;
      }
      if (changed) write_by_hand(f, text, false);
    }
    if (moved.empty()) return;
    std::vector<std::string> said;
    if (!compile_or_save(chance(40), said)) return;
    ++judged_["movedinplace"];
    const auto now = names_by_id();
    for (const auto& [id, name] : moved) {
      const auto row = now.find(id);
      if (row == now.end() || row->second != name)
        found_.push_back(fmt::format("after objects moved by hand in place: 「{}」 ({}) lost its row{}", name, id,
                                     row == now.end() ? "" : " to 「" + row->second + "」"));
      const auto rows_of_name = std::count_if(now.begin(), now.end(), [&](const auto& r) { return r.second == name; });
      if (rows_of_name > 1)
        found_.push_back(fmt::format("after objects moved by hand in place: 「{}」 is made anew ({} rows)", name, rows_of_name));
      if (names_in(said, "（" + id + "）正本里已经没有它了"))
        found_.push_back(fmt::format("after objects moved by hand in place: 「{}」 ({}) is said to be gone from the text", name, id));
    }
  }

  // A fence (```, ```text, ```mermaid or ~~~) opened in a note and left
  // open before a master's first heading, after a level's block or after
  // its last level; then compiled or saved. A stored level is never
  // deleted because a fence swallowed its heading: the compile and the
  // save refuse, naming the fence's line, and change nothing (no master,
  // no row, no record), or, where no stored level is swallowed, go on and
  // name what it swallowed. The fence stays open until a later mend.
  void open_fence() {
    if (!allowed("openfence")) return;
    mend_by_hand();
    // Where: before the first heading, after a level's block that another
    // section follows, or after the last level; in a master that has one.
    const std::size_t place = pick(3);
    std::vector<fs::path> fit;
    for (const auto& f : cmd::list_masters(dir()))
      if (compile::section_spans(fsx::read_file(f)).size() >= (place == 1 ? 2u : 1u)) fit.push_back(f);
    if (fit.empty()) return;
    const fs::path file = fit[pick(fit.size())];
    const std::string was = fsx::read_file(file);
    const auto spans = compile::section_spans(was);
    static constexpr const char* kFences[] = {"```", "```text", "```mermaid", "~~~"};
    const std::string fence = kFences[pick(std::size(kFences))];
    const std::string closing = fence[0] == '~' ? "~~~" : "```";
    const std::string mark = fmt::format("〔注{}〕", next_hand_++);
    const std::string note = fmt::format("注{}：\n\n{}\n示例开头{}\n", mark, fence, mark);
    std::string text = was;
    std::string where;
    switch (place) {
      case 0:
        text.insert(spans.front().start, note + "\n");
        where = "before the first heading";
        break;
      case 1: {
        const auto& sec = spans[pick(spans.size() - 1)];
        if (sec.block == compile::SectionSpan::npos) return;
        text.insert(sec.block_end, (text[sec.block_end - 1] == '\n' ? "\n" : "\n\n") + note);
        where = "after a level's block";
        break;
      }
      default:
        text += (text.ends_with("\n") ? "\n" : "\n\n") + note;
        where = "after the last level";
    }
    // What the fence swallows: levels (no component) of that master.
    std::multiset<std::string> before_names, swallowed;
    std::size_t components = 0;
    for (const auto& s : compile::split_master(was))
      if (s.component) ++components;
      else before_names.insert(s.name);
    for (const auto& s : compile::split_master(text))
      if (s.component) --components;
      else if (auto it = before_names.find(s.name); it != before_names.end()) before_names.erase(it);
    if (components != 0) return;
    swallowed = before_names;
    const std::size_t fence_at = text.find(fence + "\n示例开头" + mark);
    const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(fence_at), '\n')) + 1;
    std::map<std::string, std::string> stored;  // id → name of the levels swallowed that rows hold
    for (const auto& [id, name] : names_by_id())
      if (swallowed.count(name)) stored[id] = name;
    std::string list;
    for (const auto& n : swallowed) list += " 「" + n + "」";
    log_.push_back(fmt::format("hand: a note opening {} left open {} of {} (line {}), swallowing{}", fence, where,
                               file.filename().string(), line, list.empty() ? " nothing" : list));
    write_by_hand(file, text, chance(30));
    notes_.insert(mark);
    open_fences_.push_back({mark, fence, closing});
    const auto before = full_rows();
    const auto order_before = order();
    const auto bytes_before = master_bytes();
    const fs::path record = compile::compiled_index_path(dir());
    std::error_code ec;
    const std::optional<std::string> record_before =
        fs::is_regular_file(record, ec) ? std::optional<std::string>(fsx::read_file(record)) : std::nullopt;
    const bool by_save = chance(40);
    const std::string by = by_save ? "a save" : "a compile";
    std::vector<std::string> said;
    ++judged_[stored.empty() ? "openfence" : "openfence (stored level swallowed)"];
    if (!compile_or_save(by_save, said)) {
      const std::string& refusal = said.back();
      if (!stored.empty() && refusal.find(fmt::format("第 {} 行「{}」", line, fence)) == std::string::npos &&
          refusal.find("对不上") == std::string::npos)
        found_.push_back(fmt::format("{} refused with a fence left open at line {} of {} without naming it: {}", by, line,
                                     file.filename().string(), refusal));
      for (const auto& d : unnamed_changes(before, order_before, {}, {}, {}))
        found_.push_back(fmt::format("{}, refused with a fence left open, changed the database: {}", by, d));
      if (master_bytes() != bytes_before)
        found_.push_back(fmt::format("{}, refused with a fence left open, changed the masters", by));
      const std::optional<std::string> record_now =
          fs::is_regular_file(record, ec) ? std::optional<std::string>(fsx::read_file(record)) : std::nullopt;
      if (record_now != record_before)
        found_.push_back(fmt::format("{}, refused with a fence left open, changed the compile record", by));
      return;
    }
    for (const auto& [id, name] : stored)
      if (!store::get_canvas(db(), id))
        found_.push_back(fmt::format("after {}: 「{}」 ({}), its heading swallowed by a fence left open at line {} of {}, was deleted",
                                     by, name, id, line, file.filename().string()));
    const std::string named_fence = fmt::format("正本「{}」", file.filename().string());
    for (const auto& name : std::set<std::string>(swallowed.begin(), swallowed.end())) {
      if (std::any_of(stored.begin(), stored.end(), [&](const auto& s) { return s.second == name; })) continue;
      if (!std::any_of(said.begin(), said.end(), [&](const std::string& w) {
            return w.find(named_fence) != std::string::npos &&
                   (w.find(fmt::format("第 {} 行「", line)) != std::string::npos ||
                    w.find(fmt::format("第 {} 行开始的代码块", line)) != std::string::npos);
          }))
        found_.push_back(fmt::format("after {}: 「{}」, swallowed by a fence left open at line {} of {}, is not named", by, name,
                                     line, file.filename().string()));
    }
  }

  // A level's own "```json" line written "```js", "~~~json" (closed with
  // "~~~") or "```JSON", sometimes with a ```json note after its block;
  // then compiled or saved. "```JSON" is json: nothing of the level
  // changes. Otherwise what the level loses is named with the fence. The
  // fence stays mistyped until a later mend.
  void mistyped_fence() {
    if (!allowed("mistyped")) return;
    mend_by_hand();
    auto plain = plain_levels();
    if (plain.empty()) return;
    const auto [id, name] = plain[pick(plain.size())];
    // What the hand changed of it so far compiled first: what the next
    // compile changes of it is the fence's.
    if (hand_touched_.count(name)) {
      if (!compile_step()) return;
      plain = plain_levels();
      if (std::find(plain.begin(), plain.end(), std::pair{id, name}) == plain.end()) return;
    }
    const auto at = section_named(name);
    if (!at) return;
    const auto& [file, sec] = *at;
    std::string text = fsx::read_file(file);
    if (sec.block_at < 2) return;
    const std::size_t open = text.rfind('\n', sec.block_at - 2) + 1;
    const std::size_t close = sec.block_at + sec.block.size();
    const std::size_t close_end = std::min(text.find('\n', close), text.size());
    if (text.compare(open, sec.block_at - 1 - open, "```json") != 0 || text.compare(close, close_end - close, "```") != 0) return;
    static constexpr const char* kWrong[] = {"```js", "~~~json", "```JSON"};
    const std::string wrong = kWrong[pick(std::size(kWrong))];
    std::string note_mark;
    if (chance(50)) {
      note_mark = fmt::format("〔注{}〕", next_hand_++);
      text.insert(std::min(close_end + 1, text.size()),
                  fmt::format("{}\n注{}：\n\n```json\n{{\"objects\": []}}\n```\n", close_end == text.size() ? "\n" : "", note_mark));
      notes_.insert(note_mark);
    }
    if (wrong.starts_with("~")) text.replace(close, 3, "~~~");
    text.replace(open, std::string("```json").size(), wrong);
    log_.push_back(fmt::format("hand: 「{}」's block opened with {} in {}{}", name, wrong, file.filename().string(),
                               note_mark.empty() ? "" : ", a ```json note " + note_mark + " after it"));
    const auto before = full_rows();
    write_by_hand(file, text, false);
    hand_touched_.insert(name);
    if (wrong != "```JSON") mistyped_.push_back({sec.title, name, wrong});
    std::vector<std::string> said;
    const bool by_save = chance(30);
    if (!compile_or_save(by_save, said)) return;
    ++judged_["mistyped " + wrong];
    // The level as it was and as it is now, alone.
    std::map<std::string, FullLevel> was, now;
    if (const auto b = before.find(id); b != before.end()) was.insert(*b);
    const auto after = full_rows();
    if (const auto a = after.find(id); a != after.end()) now.insert(*a);
    std::vector<std::string> order_was, order_now;
    for (const auto& [i, l] : was) order_was.push_back(i);
    for (const auto& [i, l] : now) order_now.push_back(i);
    const auto differs = unnamed_changes(was, order_was, {}, {}, {}, &now, &order_now);
    const std::string by = by_save ? "after a save" : "after a compile";
    if (wrong == "```JSON") {
      // (What else the hand or the editor changed may change it, named.)
      for (const auto& d : unnamed_changes(was, order_was, said, {}, {}, &now, &order_now))
        found_.push_back(fmt::format("{}: 「{}」's block opened with ```JSON: {}", by, name, d));
      for (const auto& w : said)
        if (w.find("代码块开头写的是「```JSON」") != std::string::npos && w.find(name) != std::string::npos)
          found_.push_back(fmt::format("{}: 「{}」's block opened with ```JSON is said not to be read: {}", by, name, w));
    } else if (!differs.empty() && !std::any_of(said.begin(), said.end(), [&](const std::string& w) {
                 return w.find("「" + wrong + "」") != std::string::npos && w.find(name) != std::string::npos;
               })) {
      found_.push_back(fmt::format("{}: 「{}」, its block opened with {}, changed with no word of the fence: {}", by, name, wrong,
                                   fmt::join(differs, "; ")));
      if (std::getenv("TAVIK_MASTER_VERBOSE")) found_.back() += "\n" + text;
    }
  }

  // A level copied within its master under a new heading, its block byte
  // for byte, compiled or saved: the original keeps its row. Then the copy
  // renamed by hand with its own id written (the one the compile gave it):
  // taken, the original keeps its row; and, sometimes instead or after,
  // the original renamed with the copy's id: refused, naming both,
  // changing nothing.
  void copied_level_ids() {
    if (!allowed("copyid")) return;
    const auto picked = level_without_own_id();
    if (!picked) return;
    const auto& [x_id, x_name, home, sec] = *picked;
    std::string text = fsx::read_file(home);
    const std::string copy = fmt::format("复{}", next_hand_++);
    const std::string section =
        fmt::format("## 第 {} 关 · {}\n\n```json\n{}```\n", level_sections(text).size() + 1, copy, sec.block);
    if (chance(50)) {
      const std::size_t end = section_span(text, sec).second;
      if (end == text.size()) text += std::string(text.ends_with("\n") ? "\n" : "\n\n") + section;
      else text.insert(end, section + "\n");
    } else {
      text += std::string(text.ends_with("\n") ? "\n" : "\n\n") + section;
    }
    log_.push_back(fmt::format("hand: 「{}」 copied as 「{}」 in {}, its block byte for byte", x_name, copy, home.filename().string()));
    write_by_hand(home, text, false);
    pending_names_.insert(copy);
    hand_touched_.insert(copy);
    std::vector<std::string> said;
    const bool copy_by_save = chance(50);
    if (!compile_or_save(copy_by_save, said)) return;
    auto keeps = [&](const std::string& when, const std::string& id, const std::string& name) {
      const auto now = names_by_id();
      const auto row = now.find(id);
      bool in_text = false;
      if (const auto levels = text_levels())
        for (const auto& [i, n] : *levels) in_text = in_text || (i == id && n == name);
      if (row == now.end() || row->second != name || !in_text)
        found_.push_back(fmt::format("{}: {} is not 「{}」's (row: {}, the text gives it {})", when, id, name,
                                     row == now.end() ? "none" : "「" + row->second + "」", in_text ? "to it" : "to another"));
    };
    keeps(std::string("after the copy's ") + (copy_by_save ? "save" : "compile"), x_id, x_name);
    std::string c_id;
    if (const auto levels = text_levels())
      for (const auto& [i, n] : *levels)
        if (n == copy) c_id = i;
    if (c_id.empty() || !store::get_canvas(db(), c_id)) return;  // (a save that compiled nothing)
    ++judged_["copyid"];
    const std::size_t how = pick(10);
    std::string copy_now = copy;
    if (how < 8) {  // the copy renamed, its own id written
      const auto c = section_named(copy);
      if (!c) return;
      copy_now = copy + "改";
      rename_heading(c->first, copy, copy_now);
      const auto renamed = section_named(copy_now);
      if (!renamed) return;
      std::string t = fsx::read_file(renamed->first);
      Json block = Json::parse(renamed->second.block);
      block["id"] = c_id;
      t.replace(renamed->second.block_at, renamed->second.block.size(), block.dump(2) + "\n");
      log_.push_back(fmt::format("hand: 「{}」 given its own \"id\": \"{}\"", copy_now, c_id));
      write_by_hand(renamed->first, t, false);
      said.clear();
      const bool by_save = chance(50);
      if (!compile_or_save(by_save, said)) {
        if (said.back().find("关卡 id") != std::string::npos)
          found_.push_back(fmt::format("{} refused the id {} that the copy 「{}」 writes of itself: {}", by_save ? "a save" : "a compile",
                                       c_id, copy_now, said.back()));
        return;
      }
      const std::string when = fmt::format("after the copy's own id, by {}", by_save ? "a save" : "a compile");
      keeps(when, c_id, copy_now);
      keeps(when, x_id, x_name);
      ++judged_["copyid, the copy's own id"];
      if (how < 6) return;
    }
    // The original renamed, the copy's id written into it.
    const auto x = section_named(x_name);
    if (!x) return;
    const std::string was = fsx::read_file(x->first);
    const std::string claimant = fmt::format("{}改{}", x_name, next_hand_++);
    std::string t = was;
    Json block = Json::parse(x->second.block);
    block["id"] = c_id;
    t.replace(x->second.block_at, x->second.block.size(), block.dump(2) + "\n");
    t.replace(x->second.heading + 3, x->second.title.size(),
              x->second.title.substr(0, x->second.title.rfind(x_name)) + claimant);
    log_.push_back(fmt::format("hand: 「{}」 renamed 「{}」 with the copy's \"id\": \"{}\"", x_name, claimant, c_id));
    fsx::atomic_write(x->first, t);
    ++judged_["copyid, the copy's id on the original"];
    // (Refused as a clash with the copy's id, or as two levels of one id.)
    id_claim_refused(c_id, copy_now, claimant, x->first, was, "关卡 id ");
  }

  // ---- What every save and compile must keep ----

  // The levels of the master text as a compile reads them: (id, name) in
  // text order; none when the masters do not compile.
  std::optional<std::vector<std::pair<std::string, std::string>>> text_levels() {
    const auto files = cmd::list_masters(dir());
    std::vector<std::pair<std::string, std::string>> out;
    if (files.empty()) return out;
    try {
      const std::string text = compile::join_master_files(files);
      const auto parsed = compile::parse_master(text);
      // The ids as the compile gives them (where it would refuse the text,
      // as the level-id rule gives them: its place's, or the one the last
      // record gave the level's name, never an editor level's row).
      std::vector<std::string> ids;
      if (const auto preview = compile::preview_compile(db(), text, dir())) {
        ids = preview->ids;
      } else {
        const auto record = compile::stored_compiled_record(db()).value_or(compile::CompiledIndex{});
        std::set<std::string> stored;
        for (const auto& c : canvases()) stored.insert(c.id);
        ids = compile::level_ids(parsed.levels,
                                 compile::known_levels(canvases(), record, compile::LevelBases::load(db(), record)), stored);
      }
      for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], parsed.levels[i].name});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return out;
  }

  std::map<std::string, std::string> names_by_id() {
    std::map<std::string, std::string> out;
    for (const auto& c : canvases()) out[c.id] = c.name;
    return out;
  }

  bool said(const std::string& piece) const {
    return !piece.empty() &&
           std::any_of(said_.begin(), said_.end(), [&](const std::string& w) { return w.find(piece) != std::string::npos; });
  }
  bool said_name(const std::string& name) const { return said("「" + name + "」"); }
  // A level deleted in the editor and made there again under its id since
  // the last save: to the compile, that level changed in the editor.
  bool remade_in_editor(const std::string& id) const {
    return editor_made_.count(id) && std::find(deleted_.begin(), deleted_.end(), id) != deleted_.end();
  }

  // Each level the master text holds is in the database once, by the id
  // the compile gives it and by its name (unless renamed in the editor since
  // the last save); a level missing is named. No level of the database
  // before (`before`, id → name) is gone, by id and by name, unless named.
  void check_levels(const std::string& when, const std::map<std::string, std::string>& before) {
    const auto now = names_by_id();
    std::multiset<std::string> now_names, before_names;
    for (const auto& [id, name] : now) now_names.insert(name);
    for (const auto& [id, name] : before) before_names.insert(name);
    if (const auto text = text_levels()) {
      std::multiset<std::string> text_names;
      for (const auto& [id, name] : *text) {
        text_names.insert(name);
        const auto row = now.find(id);
        if (row == now.end()) {
          if (!said_name(name)) found_.push_back(fmt::format("{}: 「{}」 ({}) of the text is not in the database", when, name, id));
        } else if (row->second != name && project::name_read_back(1, row->second) != name && !editor_named_.count(id) &&
                   !remade_in_editor(id) && !said_name(name) && !said_name(row->second)) {
          found_.push_back(fmt::format("{}: {} holds 「{}」 where the text has 「{}」", when, id, row->second, name));
        }
      }
      for (const auto& name : std::set<std::string>(text_names.begin(), text_names.end())) {
        std::size_t rows = 0;
        // A level kept as the editor's is named so at each compile.
        for (const auto& [id, n] : now)
          rows += n == name && !editor_made_.count(id) && !editor_named_.count(id) && !said("（" + id + "）是");
        if (rows > text_names.count(name))
          found_.push_back(fmt::format("{}: 「{}」 is {} times in the database, {} in the text", when, name, rows,
                                       text_names.count(name)));
      }
    }
    for (const auto& [id, name] : before)
      if (!now.count(id) && now_names.count(name) < before_names.count(name) && !said_name(name) &&
          !hand_touched_.count(name))
        found_.push_back(fmt::format("{}: 「{}」 ({}) is gone", when, name, id));
  }

  // Every note written into a master by hand is in a master of 关卡/, or
  // in a file of text kept apart that a save named.
  void check_notes(const std::string& when) {
    check_fences(when);
    for (const auto& line : said_)
      for (auto at = line.find("「策划/"); at != std::string::npos; at = line.find("「策划/", at + 1)) {
        const std::size_t from = at + std::string("「策划/").size();
        apart_named_.insert(line.substr(from, line.find("」", from) - from));
      }
    if (notes_.empty()) return;
    std::string masters;
    for (const auto& f : cmd::list_masters(dir())) masters += fsx::read_file(f);
    const auto apart = kept_apart();
    for (const auto& mark : notes_) {
      if (masters.find(mark) != std::string::npos) continue;
      std::vector<std::string> kept;
      for (const auto& [name, bytes] : apart)
        if (bytes.find(mark) != std::string::npos) kept.push_back(name);
      if (kept.empty())
        found_.push_back(fmt::format("{}: the note {} is in no master and kept nowhere", when, mark));
      else if (std::none_of(kept.begin(), kept.end(), [&](const std::string& n) { return apart_named_.count(n) > 0; }))
        found_.push_back(fmt::format("{}: the note {} was kept apart in 策划/{} without a word", when, mark, kept.front()));
    }
  }

  // A master edited by hand is compiled into the database or named; one
  // made to refuse a compile is kept or named.
  void check_hand_edits(const std::string& when) {
    const auto kinds = export_::element_kinds(store::list_elements(db()));
    for (const auto& h : hand_edits_) {
      if (said_name(h.name) || said(h.file.filename().string())) continue;
      if (h.breaks) {
        std::error_code ec;
        const bool kept = fs::exists(h.file, ec) && holds_break(fsx::read_file(h.file));
        if (!kept && !said("(9,9)"))
          found_.push_back(fmt::format("{}: the hand edit of 「{}」 in {} that refuses a compile is gone without a word", when,
                                       h.name, h.file.filename().string()));
        continue;
      }
      bool in = false;
      for (const auto& c : canvases()) {
        if (c.name != h.name) continue;
        for (const auto& i : store::list_instances(db(), c.id)) {
          const auto k = kinds.find(i.element_id);
          in = in || (i.pos_x == h.x && i.pos_y == h.y && k != kinds.end() && k->second == "SAFE");
        }
      }
      if (in) continue;
      // Whether the master still holds it (kept, not read) or it was written over.
      bool kept = false;
      std::error_code ec;
      if (fs::exists(h.file, ec))
        for (const auto& s : level_sections(fsx::read_file(h.file))) {
          const Json level = Json::parse(s.block, nullptr, false);
          if (s.name == h.name && level.is_object() && level.contains("objects") && level["objects"].is_array())
            for (const auto& o : level["objects"])
              kept = kept || (o.is_object() && o.value("element", "") == "SAFE" && o.contains("at") &&
                              o["at"] == Json::array({Json::array({h.x, h.y})}));
        }
      found_.push_back(fmt::format("{}: the hand edit of 「{}」 in {} (SAFE at ({},{})) is neither compiled nor named ({})", when,
                                   h.name, h.file.filename().string(), h.x, h.y,
                                   kept ? "the master still holds it" : "written over"));
    }
  }

  // A compile as `qvx compile` does it (every level rebuilt when
  // `rebuild`) and the checks after it; false when it refused.
  bool checked_compile(const std::string& label, bool rebuild, std::vector<std::string>* warnings = nullptr,
                       bool force = false) {
    const auto before = names_by_id();
    const auto blocks_now = text_blocks();
    log_.push_back(label);
    compile::CompileReport report;
    try {
      if (force) {
        cmd::CompileRequest req;
        req.writer = "cli";
        req.force = true;
        report = cmd::compile(dir(), req);
      } else {
        report = rebuild ? compile_rebuilding() : compile_plain();
      }
    } catch (const Error& e) {
      log_.back() += " -> " + e.message();  // a refused compile changes nothing
      said_.push_back(e.message());
      check_notes("after " + label);
      return false;
    }
    note_levels();
    said_.insert(said_.end(), report.warnings.begin(), report.warnings.end());
    log_said(report.warnings);
    if (warnings) warnings->insert(warnings->end(), report.warnings.begin(), report.warnings.end());
    check_levels("after " + label, before);
    check_hand_edits("after " + label);
    if (!rebuild) check_claims("after " + label, report.warnings);
    check_dropped_claims("after " + label, report.warnings);
    check_gone_with_text("after " + label, report.warnings, blocks_now);
    pending_names_.clear();
    hand_touched_.clear();
    hand_files_.clear();
    hand_edits_.clear();
    hand_deleted_.clear();
    check_notes("after " + label);
    said_.clear();
    check_quiet("after " + label);
    blocks_ = text_blocks();
    places_lost_ = false;
    return true;
  }

  // A compile of the masters as the last compile or save left them changes
  // no level, keeps the order and names no level as changed, rebuilt or gone
  // (the untouched first level of a new project that no master holds gives
  // way, as it does at every first compile).
  void check_quiet(const std::string& when) {
    if (!pending_names_.empty()) return;  // masters no compile read yet
    if (cmd::list_masters(dir()).empty()) return;  // nothing to compile
    const auto before = full_rows();
    const auto order_before = order();
    compile::CompileReport report;
    try {
      report = compile_plain();
    } catch (const Error& e) {
      found_.push_back(when + ": a compile of the masters as they were left refused: " + e.message());
      return;
    }
    note_levels();
    std::vector<std::string> allowed_lines;
    for (const auto& w : report.warnings)
      if (w.find("没动过的空关卡") != std::string::npos) allowed_lines.push_back(w);
    for (auto& d : unnamed_changes(before, order_before, allowed_lines, {}, {}))
      found_.push_back(when + ", then a compile of the masters unchanged: " + d);
    for (const auto& w : report.editor_notes) {
      // What the text says of itself at every compile (levels of one name)
      // is no change.
      // So is a level deleted in the editor whose text the compile keeps
      // out (said at every compile until a save).
      if (w.find("都编进去了") != std::string::npos || w.find("出口写的是") != std::string::npos ||
          w.starts_with("编译记录「") || w.find("编译保留了这个删除") != std::string::npos)
        continue;
      for (const char* changed : {"没有它了", "覆盖", "重建", "删掉", "建回来", "顺序"})
        if (w.find(changed) != std::string::npos) {
          found_.push_back(when + ", then a compile of the masters unchanged said: " + w);
          break;
        }
    }
    const auto deletions_kept = static_cast<std::size_t>(std::count_if(
        report.editor_notes.begin(), report.editor_notes.end(),
        [](const std::string& w) { return w.find("编译保留了这个删除") != std::string::npos; }));
    if (report.unchanged_count + deletions_kept != report.levels.size())
      found_.push_back(fmt::format("{}, then a compile of the masters unchanged rebuilt {} of {} levels", when,
                                   report.levels.size() - report.unchanged_count - deletions_kept,
                                   report.levels.size()));
  }

  // A level said to be dropped as its text no longer holds it ("正本里已经没有
  // 它了") is gone from the database, and no level of the text has its id.
  void check_dropped_claims(const std::string& when, const std::vector<std::string>& warnings) {
    const auto now = names_by_id();
    std::set<std::string> in_text;
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text) in_text.insert(id);
    for (const auto& w : warnings) {
      const auto at = w.find("）正本里已经没有它了");
      if (at == std::string::npos) continue;
      const auto open = w.rfind("（", at);
      if (open == std::string::npos) continue;
      const std::string id = w.substr(open + std::string("（").size(), at - open - std::string("（").size());
      if (now.count(id) || in_text.count(id))
        found_.push_back(fmt::format("{}: {} is said to be dropped, which it was not: {}", when, id, w));
    }
  }

  // The json block of each level of the master text as a compile reads it,
  // with its name, by the id the compile gives it (none where the masters do
  // not compile).
  std::vector<TextBlock> text_blocks() {
    std::vector<TextBlock> out;
    const auto levels = text_levels();
    const auto files = cmd::list_masters(dir());
    if (!levels || files.empty()) return out;
    std::vector<std::string> blocks;
    for (const auto& sec : compile::split_master(compile::join_master_files(files)))
      if (!sec.component) blocks.push_back(sec.block.value_or(""));
    if (blocks.size() != levels->size()) return out;
    for (std::size_t i = 0; i < blocks.size(); ++i)
      out.push_back({(*levels)[i].first, (*levels)[i].second, std::move(blocks[i])});
    return out;
  }

  // A level said to be gone ("正本里已经没有它了") whose json block the text
  // held once when the compile read it (`now`), as it held it once when the
  // last compile or save left it, was not gone: its text is still there.
  // Where the database lost where its levels' texts stood, only a text under
  // its own name is still plainly there.
  void check_gone_with_text(const std::string& when, const std::vector<std::string>& warnings,
                            const std::vector<TextBlock>& now) {
    std::map<std::string, int> before_count, now_count;
    std::map<std::string, const TextBlock*> was, is;  // id → before; block → now
    for (const auto& b : blocks_) {
      ++before_count[b.block];
      was[b.id] = &b;
    }
    for (const auto& b : now) {
      ++now_count[b.block];
      is[b.block] = &b;
    }
    for (const auto& w : warnings) {
      const auto at = w.find("）正本里已经没有它了");
      if (at == std::string::npos) continue;
      const auto open = w.rfind("（", at);
      if (open == std::string::npos) continue;
      const std::string id = w.substr(open + std::string("（").size(), at - open - std::string("（").size());
      const auto b = was.find(id);
      if (b == was.end() || before_count[b->second->block] != 1 || now_count[b->second->block] != 1) continue;
      if (places_lost_ && is.at(b->second->block)->name != b->second->name) continue;
      found_.push_back(fmt::format("{}: {} is said to be gone while its text is still there: {}", when, id, w));
    }
  }

  // Every id the save wrote into the text where a level would be written by
  // its name (an exit's target) is the id a level of the text gives itself:
  // whatever is added or renamed later, it resolves to that level.
  void check_written_ids(const std::string& when) {
    std::set<std::string> names, own;
    std::vector<std::pair<std::string, std::string>> exits;  // level → id
    for (const auto& f : cmd::list_masters(dir()))
      for (const auto& sec : level_sections(fsx::read_file(f))) {
        names.insert(sec.name);
        const Json level = Json::parse(sec.block, nullptr, false);
        if (!level.is_object()) continue;
        if (level.contains("id") && level["id"].is_string()) own.insert(level["id"].get<std::string>());
        if (level.contains("exit") && level["exit"].is_object())
          for (const auto& [slot, exit] : level["exit"].items())
            if (exit.is_object() && exit.contains("to") && exit["to"].is_string())
              exits.emplace_back(sec.name, exit["to"].get<std::string>());
      }
    for (const auto& [level, to] : exits) {
      if (to.starts_with("@") || names.count(to) || own.count(to) || said("「" + to + "」") || said(to)) continue;
      found_.push_back(fmt::format("{}: 「{}」 writes an exit to {}, which no level of the text gives itself", when,
                                   level, to));
    }
  }

  // A save to the master text and the checks after it; its answer, none
  // when it refused.
  std::optional<Json> checked_save() {
    const auto before = names_by_id();
    const auto rows_before = full_rows();
    const auto order_before = order();
    const auto pending = pending_names_;
    const auto blocks_now = text_blocks();
    log_.push_back("save_to_md");
    const Answer a = run("save_to_md");
    note_levels();
    if (!a.ok()) {
      log_.back() += " -> " + a.data;
      said_.push_back(a.data);
      check_notes("after a refused save");
      return std::nullopt;
    }
    Json dto = Json::parse(a.data);
    std::vector<std::string> warnings;
    for (const auto& w : dto["warnings"]) warnings.push_back(w.get<std::string>());
    said_.insert(said_.end(), warnings.begin(), warnings.end());
    log_said(warnings);
    log_masters_and_rows();
    check_claims("after save", warnings);
    check_dropped_claims("after save", warnings);
    check_gone_with_text("after save", warnings, blocks_now);
    // A master said to be gone was deleted by hand.
    if (!masters_deleted_)
      for (const auto& w : warnings)
        if (w.find("的正本不在了") != std::string::npos)
          found_.push_back("after save: a master is said to be gone, though none was deleted: " + w);
    // What the editor and the masters held is in the database, or named.
    for (auto& d : unnamed_changes(rows_before, order_before, said_, pending, hand_touched_))
      found_.push_back("after save: " + d);
    // A save that compiles the masters first reads the hand-written levels in.
    if (dto.contains("compiled") && !dto["compiled"].empty()) pending_names_.clear();
    check_levels("after save", before);
    check_hand_edits("after save");
    // And in the text, or named.
    text_round_trip(said_);
    // A master deleted by hand that the save writes back is named (a level
    // the editor made or renamed since under that name is another level).
    std::set<std::string> editor_names;
    for (const auto& [id, name] : before)
      if (editor_made_.count(id) || editor_named_.count(id)) editor_names.insert(name);
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text)
        if (hand_deleted_.count(name) && !said_name(name) && !editor_names.count(name))
          found_.push_back(fmt::format("after save: the master of 「{}」 deleted by hand is written back without a word", name));
    hand_edits_.clear();
    hand_deleted_.clear();
    editor_made_.clear();
    editor_named_.clear();
    resized_.clear();
    masters_deleted_ = false;
    check_written_ids("after save");
    // What the save left compiles as it is, unless it kept masters it could
    // not read or compile (named).
    if (std::none_of(warnings.begin(), warnings.end(), [](const std::string& w) {
          return w.find("编译会拒绝它") != std::string::npos || w.find("还没有编译") != std::string::npos ||
                 w.find("读不出") != std::string::npos || w.find("不是 UTF-8") != std::string::npos;
        }))
      check_quiet("after save");
    check_notes("after save");
    blocks_ = text_blocks();
    places_lost_ = false;
    return dto;
  }

  // With TAVIK_MASTER_VERBOSE, the masters' levels (with the ids they give)
  // and the rows, into the log.
  void log_masters_and_rows() {
    if (!std::getenv("TAVIK_MASTER_VERBOSE")) return;
    std::string list = "    masters:";
    for (const auto& f : cmd::list_masters(dir())) {
      list += " " + f.filename().string() + "[";
      for (const auto& sec : level_sections(fsx::read_file(f))) {
        const Json b = Json::parse(sec.block, nullptr, false);
        list += sec.name + (b.is_object() && b.contains("id") ? "#" + b["id"].dump() : "") + ",";
      }
      list += "]";
    }
    log_.push_back(list);
    std::string rows = "    rows:";
    for (const auto& c : canvases()) rows += " " + c.id + "=" + c.name;
    log_.push_back(rows);
  }

  std::vector<store::Canvas> canvases() { return store::list_canvases(db()); }
  std::vector<store::Instance> instances() {
    std::vector<store::Instance> out;
    for (const auto& c : canvases())
      for (auto& i : store::list_instances(db(), c.id))
        if (i.canvas_id == c.id) out.push_back(std::move(i));
    return out;
  }

  void command(const std::string& name, const Json& args) {
    log_.push_back(name + " " + args.dump());
    Answer a = run(name, args);
    if (!a.ok()) log_.back() += " -> " + a.data;
    note_levels();
    if (a.ok() && name == "set_object_levels")
      for (const auto& id : args["canvasIds"]) linked_on_.insert({id.get<std::string>(), level_gen_[id.get<std::string>()]});
  }

  // The levels there now: an id whose level went counts its next level as another.
  void note_levels() {
    std::set<std::string> now;
    for (const auto& c : canvases()) now.insert(c.id);
    for (const auto& id : present_)
      if (!now.count(id)) ++level_gen_[id];
    present_ = std::move(now);
  }

  // No link shows an object on a level that did not have it: the level of
  // every link is there, and the sequence showed an object on that very
  // level (not on an earlier level whose id a later one took).
  void check_links(const std::string& when) {
    note_levels();
    for (const auto& l : store::list_object_links(db())) {
      std::string fault;
      if (!present_.count(l.canvas_id))
        fault = fmt::format("{}: a link shows {} on {}, which is no level", when, l.object_id, l.canvas_id);
      else if (!linked_on_.count({l.canvas_id, level_gen_[l.canvas_id]}))
        fault = fmt::format("{}: {} shows {} through a link made on an earlier level of that id", when, l.canvas_id,
                            l.object_id);
      if (!fault.empty() && std::find(found_.begin(), found_.end(), fault) == found_.end()) found_.push_back(fault);
    }
  }

  // The master holding the level the text gives `id`, if any.
  std::optional<fs::path> master_of(const std::string& id) {
    const auto text = text_levels();
    if (!text) return std::nullopt;
    std::size_t at = 0;
    while (at < text->size() && (*text)[at].first != id) ++at;
    if (at == text->size()) return std::nullopt;
    for (const auto& f : cmd::list_masters(dir())) {
      const std::size_t n = level_sections(fsx::read_file(f)).size();
      if (at < n) return f;
      at -= n;
    }
    return std::nullopt;
  }

  // An object shown on another level, that level then deleted (in the
  // editor, saved or not, or its master removed by hand and compiled) and
  // its id taken again (by a level made in the editor, or by a master
  // written by hand where the deleted one stood, compiled).
  void link_then_delete_level() {
    if (!(family_.empty() || family_ == "links" || family_ == "editor" || family_ == "starts")) return;
    const bool by_hand_allowed = hand_ && saves_ && (family_.empty() || family_ == "links");
    const auto levels = canvases();
    const auto objects = instances();
    if (levels.size() < 2 || objects.empty()) return;
    const store::Instance object = objects[pick(objects.size())];
    std::vector<store::Canvas> others;
    for (const auto& c : levels)
      if (c.id != object.canvas_id) others.push_back(c);
    const store::Canvas gone = others[pick(others.size())];
    log_.push_back("-- an object shown on a level that is then deleted, its id taken again");
    command("set_object_levels", Json{{"objectId", object.id}, {"canvasIds", {object.canvas_id, gone.id}}});
    const auto file = master_of(gone.id);
    if (by_hand_allowed && file && chance(50)) {
      delete_master_by_hand(*file);
      compile_step();
    } else {
      command("delete_canvas", Json{{"id", gone.id}});
      deleted_.push_back(gone.id);
      if (saves_ && chance(50)) checked_save();
    }
    if (store::get_canvas(db(), gone.id)) return;  // kept (a compile refused, or took the text's level back)
    if (by_hand_allowed && file && !fs::exists(*file) && chance(60)) {
      new_master(file->filename().string(), fmt::format("再{}", next_hand_++));
      compile_step();
    } else {
      store::Canvas c;
      c.id = gone.id;
      c.name = fmt::format("编{}", next_level_++);
      c.width = gone.width;
      c.height = gone.height;
      save_canvas_row(c);
    }
  }

  void save_instance(const store::Instance& i) {
    Json args = {{"id", i.id},          {"objectId", i.object_id}, {"canvasId", i.canvas_id},
                 {"elementId", i.element_id}, {"posX", i.pos_x}, {"posY", i.pos_y},
                 {"colorMode", i.color_mode}, {"visible", i.visible}};
    if (i.functional_index) args["functionalIndex"] = *i.functional_index;
    if (i.rgb) args["rgb"] = *i.rgb;
    command("save_instance", args);
  }

  // Exit settings as the editor stores them, or none.
  std::optional<std::string> random_extras() {
    static const char* const kForms[] = {R"({"reset":{"lights":true}})",
                                         R"({"clip":"s1"})",
                                         R"({"sfx":"x","screenEvent":{"key":"k","text":"t"}})",
                                         R"({"reset":{"score":true,"lives":false},"clip":"s0"})",
                                         R"({"screenEvent":{"key":"win"}})"};
    if (chance(25)) return std::nullopt;
    return kForms[pick(std::size(kForms))];
  }

  void save_meta(store::Canvas c) {
    Json meta = {{"levelType", c.level_type}};
    auto put = [&](const char* key, const std::optional<std::string>& v) {
      if (v) meta[key] = *v;
    };
    put("gameMode", c.game_mode);
    put("gameParams", c.game_params);
    put("nextLevelId", c.next_level_id);
    put("onWinLevelId", c.on_win_level_id);
    put("onLoseLevelId", c.on_lose_level_id);
    put("nextExt", c.next_ext);
    put("onWinExt", c.on_win_ext);
    put("onLoseExt", c.on_lose_ext);
    command("save_level_meta", Json{{"id", c.id}, {"meta", meta}});
  }

  void save_canvas_row(const store::Canvas& c) {
    const auto known = store::get_canvas(db(), c.id);
    // A level made under the id of a level deleted since the last save is,
    // to the database, that level changed in the editor.
    bool had_base = false;
    if (!known)
      if (const auto stored = store::get_meta(db(), project::kLevelBasesKey)) {
        const Json doc = Json::parse(*stored, nullptr, false);
        had_base = doc.is_object() && doc.contains(c.id);
      }
    if (!known && !had_base) editor_made_.insert(c.id);
    else if (!known || known->name != c.name) editor_named_.insert(c.id);
    if (known && (known->width != c.width || known->height != c.height)) resized_.insert(c.id);
    command("save_canvas", Json{{"id", c.id}, {"name", c.name}, {"mode", "grid"}, {"width", c.width},
                             {"height", c.height}, {"coordMode", "DIRECT"}, {"layout", c.layout}});
  }

  // A plain (or forced) compile as `qvx compile` does it: every difference
  // from the levels before it is a hand edit of the masters, a level the
  // text holds for the first time, or named by it (or by the saves since
  // the last compile).
  // `said`: what the saves since the last compile and this compile said.
  // False when the compile refused (`said` then ends with the refusal).
  bool compile_step(bool force = false, std::vector<std::string>* said = nullptr) {
    const auto before = full_rows();
    const auto order_before = order();
    const auto pending = pending_names_;
    const std::set<std::string> touched = hand_touched_;
    std::vector<std::string> warnings = said_;
    const bool compiled = checked_compile(force ? "compile --force" : "compile", false, &warnings, force);
    if (compiled)
      for (auto& d : unnamed_changes(before, order_before, warnings, pending, touched))
        found_.push_back((force ? "after compile --force: " : "after compile: ") + d);
    else
      warnings.push_back(said_.back());
    if (said) *said = warnings;
    return compiled;
  }

  // A plain compile, or a save (`by_save`), of the masters as they stand:
  // false when it refused. `said`: what it and the saves since the last
  // compile said, ending with the refusal when it refused.
  bool compile_or_save(bool by_save, std::vector<std::string>& said) {
    if (!by_save) return compile_step(false, &said);
    const bool saved = checked_save().has_value();
    said = said_;
    return saved;
  }

  // A save stopped at one of its steps of file work (as a kill stops it),
  // then finished by a compile or a save.
  void killed_save() {
    const int at = 1 + static_cast<int>(pick(14));
    log_.push_back(fmt::format("save_to_md, stopped at its step {}", at));
    export_::testing::stop_save_at(at);
    try {
      const auto dto = cmd::sync_masters(dir(), db());
      log_.back() += " (it finished first)";
      said_.insert(said_.end(), dto.warnings.begin(), dto.warnings.end());
      if (!dto.compiled.empty()) pending_names_.clear();
      hand_edits_.clear();
      hand_deleted_.clear();
      editor_made_.clear();
      editor_named_.clear();
    } catch (const export_::testing::SaveStopped&) {
      // What the stopped save would have said is lost with it: a master
      // deleted by hand it wrote back is written; the next run says that it
      // finished that save.
      hand_deleted_.clear();
    } catch (const Error& e) {
      log_.back() += " -> " + e.message();
      said_.push_back(e.message());
    }
    export_::testing::stop_save_at(0);
    note_levels();
    if (chance(50)) compile_step();
    else checked_save();
  }

  // What the output says changed in a master did: a level said to have its
  // master changed too ("正本也改过", "但正本改过") was changed by hand since
  // the last compile, and so was a master said to be changed by hand.
  void check_claims(const std::string& when, const std::vector<std::string>& warnings) {
    auto quoted = [](const std::string& w, const std::string& open) -> std::optional<std::string> {
      const auto a = w.find(open);
      if (a == std::string::npos) return std::nullopt;
      const auto b = w.find("」", a + open.size());
      if (b == std::string::npos) return std::nullopt;
      return w.substr(a + open.size(), b - a - open.size());
    };
    for (const auto& w : warnings) {
      // The level is named by its text's name, and by the editor's where it
      // differs (a row whose master was renamed by hand may now hold
      // another level's text).
      const auto shown = quoted(w, "（编辑器里叫「");
      if (w.find("正本也改过") != std::string::npos || w.find("但正本改过") != std::string::npos)
        if (const auto name = quoted(w, "关卡「"); name && !hand_touched_.count(*name) &&
                                                  !(shown && hand_touched_.count(*shown)))
          found_.push_back(fmt::format("{}: 「{}」 is said to have its master changed, which no hand changed: {}", when,
                                       *name, w));
      if (w.find("上次保存之后被手改过") != std::string::npos)
        if (const auto file = quoted(w, "「关卡/"); file && !hand_files_.count(*file))
          found_.push_back(fmt::format("{}: {} is said to be changed by hand, which it was not: {}", when, *file, w));
    }
  }

  // A compile refused for want of masters where the save wrote none: each
  // level of `levels` named as left out of the text.
  static bool no_master_left(const std::string& refusal, const std::map<std::string, FullLevel>& levels,
                             const std::vector<std::string>& warnings) {
    return refusal.find("里没有正本") != std::string::npos &&
           std::all_of(levels.begin(), levels.end(), [&](const auto& level) {
             return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
               return w.find("「" + level.second.name + "」") != std::string::npos &&
                      w.find("没有写进正本") != std::string::npos;
             });
           });
  }

  // The text a save wrote, compiled on a copy of the project with every
  // level rebuilt from it: what differs from the levels the save left is
  // named (by the saves since the last compile, or the copy's compile).
  void text_round_trip(const std::vector<std::string>& said) {
    const auto now = full_rows();
    const auto order_now = order();
    const fs::path copy = env_.root() / fmt::format("round-trip-{}", ++round_trips_);
    std::error_code ec;
    fs::copy(dir(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      found_.push_back("the project could not be copied: " + ec.message());
      return;
    }
    for (const char* f : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"}) fs::remove(copy / f);
    exec("VACUUM INTO '" + (copy / "data.sqlite").string() + "'");
    std::vector<std::string> warnings = said;
    {
      auto pool = store::open(copy / "data.sqlite");
      if (fs::is_regular_file(compile::compiled_index_path(copy))) {
        auto record = compile::load_compiled_index(copy);
        for (auto& level : record.levels) level.second = 0;
        compile::save_compiled_index(record, copy);
        store::set_meta(*pool, compile::kCompiledRecordKey, compile::compiled_index_json(record));
      }
      if (const auto bases = store::get_meta(*pool, project::kLevelBasesKey)) {
        Json doc = Json::parse(*bases);
        for (auto& [id, base] : doc.items()) base[1] = "";
        store::set_meta(*pool, project::kLevelBasesKey, doc.dump());
      }
      cmd::CompileRequest req;
      req.writer = "cli";
      try {
        const auto report = cmd::compile(copy, req);
        warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
        const auto then = full_rows(*pool);
        std::vector<std::string> order_then;
        for (const auto& c : store::list_canvases(*pool)) order_then.push_back(c.id);
        for (auto& d : unnamed_changes(now, order_now, warnings, pending_names_, hand_touched_, &then, &order_then))
          found_.push_back("the text the save wrote: " + d);
      } catch (const Error& e) {
        const std::string first = e.message().substr(0, e.message().find('\n'));
        if (!no_master_left(e.message(), now, warnings) && !std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
              return w.find(first.substr(0, std::min<std::size_t>(first.size(), 60))) != std::string::npos ||
                     w.starts_with("正本已写好，但编译会拒绝它");
            }))
          found_.push_back("the text the save wrote does not compile: " + e.message());
      }
    }
    fs::remove_all(copy, ec);
  }

  // One random command, and the links checked after it.
  void step() {
    step_once();
    check_links("after a step");
  }
  void step_once() {
    auto levels = canvases();
    auto objects = instances();
    const std::string kinds[] = {"ELIMINATE", "TRAP", "SAFE", "STATIC"};
    if (hand_ && !family_.empty() && family_ != "starts" && family_ != "editor" && chance(25)) {
      // A run of one family: its moves more often.
      static const std::map<std::string, std::vector<std::size_t>> kMoves = {
          {"rename", {0}}, {"new", {1}}, {"delete", {2}}, {"edit", {3}}, {"broken", {3, 4, 4, 5}}, {"lvc", {6}},
          {"samename", {0, 1, 7}}, {"copy", {8}},   {"group", {8, 9, 10}}, {"component", {2, 11}},
          {"bases", {12}},         {"sections", {9, 13, 15}}, {"chain", {14}}, {"idclash", {16}},
          {"sourceless", {17}},    {"onename", {18}},         {"links", {19}},  {"notes", {20}},
          {"handid", {21}},        {"samecell", {22}},        {"exits", {23}},  {"upper", {24}},
          {"fences", {25}},        {"starter", {26}},         {"deltarget", {27}}, {"movedinplace", {28}},
          {"openfence", {29}},     {"mistyped", {30}},        {"copyid", {31}},
          {"oldbases", {0, 13, 14, 15, 21, 23, 28}}};
      if (const auto it = kMoves.find(family_); it != kMoves.end()) hand_move(it->second[pick(it->second.size())]);
      return;
    }
    const std::size_t move = pick(53);
    if (move >= 51) {  // renamed starters, deleted exit targets, objects moved in place, fences left open or mistyped, copies
      // (Each judges at once with a compile or a save of its own: two
      // slots for the six keep the run's length.)
      if (hand_ && family_ != "starts" && family_ != "editor") hand_move(26 + pick(6));
      return;
    }
    if (move >= 46) {  // ids, links, exits, file names and notes the rules of one section, one id and one exit meet
      if (hand_ && family_ != "starts" && family_ != "editor") hand_move(move - 46 + 21);
      return;
    }
    if (move == 45) {  // a note written into a master by hand
      if (hand_ && family_ != "starts" && family_ != "editor") hand_move(20);
      return;
    }
    if (move == 44) {
      link_then_delete_level();
      return;
    }
    if (move >= 38) {  // the moves on sections, names, ids and bases
      if (hand_ && family_ != "starts" && family_ != "editor") hand_move(move - 38 + 13);
      return;
    }
    if (move >= 33) {
      if (move == 37) reorder_and_hand_edit();
      else if (hand_ && family_ != "starts" && family_ != "editor") hand_move(move - 33 + 9);
      return;
    }
    if (move >= 21 && move <= 29) {
      if (hand_ && family_ != "starts" && family_ != "editor") hand_move(move - 21);
      return;
    }
    if (move == 30) {  // a plain compile between the editor's edits and the next save
      if (saves_) compile_step();
      return;
    }
    if (move == 31) {  // editor edits of some levels and a hand change of the masters in the same step
      if (!hand_ || !saves_ || family_ == "starts" || family_ == "editor") return;
      log_.push_back("-- editor edits and a hand change together");
      saves_ = hand_ = false;
      for (std::size_t e = 1 + pick(3); e > 0; --e) step();
      saves_ = hand_ = true;
      hand_move(pick(3));  // a heading renamed, a master added (first, between, last) or removed
      if (chance(60)) checked_save();
      else compile_step();
      return;
    }
    if (move == 32) {  // a save stopped at one of its steps, finished by a compile or a save
      if (saves_) killed_save();
      return;
    }
    switch (move) {
      case 0: {  // create
        store::Canvas c;
        c.id = "cv" + std::to_string(next_level_++) + "_" + std::to_string(pick(1000));
        c.name = names_[pick(names_.size())];
        c.width = 7;
        c.height = 7;
        save_canvas_row(c);
        break;
      }
      case 1: {  // rename, sometimes to another level's id
        auto c = levels[pick(levels.size())];
        c.name = chance(25) ? levels[pick(levels.size())].id : names_[pick(names_.size())];
        // Named as a deleted level's id, which an exit may still point at.
        if (!deleted_.empty() && chance(30)) c.name = deleted_[pick(deleted_.size())];
        save_canvas_row(c);
        break;
      }
      case 2: {  // resize
        if (!chance(30)) return;
        auto c = levels[pick(levels.size())];
        c.width = chance(50) ? 8 : 7;
        save_canvas_row(c);
        break;
      }
      case 3: {  // layout
        auto c = levels[pick(levels.size())];
        c.layout = chance(50) ? "column-major" : "row-major";
        save_canvas_row(c);
        break;
      }
      case 4: {  // type
        auto c = levels[pick(levels.size())];
        c.level_type = chance(40) ? "TRANSITION" : "NORMAL";
        if (c.level_type == "TRANSITION" && chance(50)) c.game_params = R"({"slot":"s)" + std::to_string(pick(3)) + "\"}";
        // A transition that keeps the settings of an exit, with no target.
        if (c.level_type == "TRANSITION" && chance(50)) {
          std::optional<std::string>* ext[] = {&c.next_ext, &c.on_win_ext, &c.on_lose_ext};
          *ext[pick(3)] = random_extras();
        }
        save_meta(c);
        break;
      }
      case 5: {  // rule
        auto c = levels[pick(levels.size())];
        c.game_params = fmt::format(R"({{"timeLimit":{}}})", 10 + pick(50));
        save_meta(c);
        break;
      }
      case 6:
      case 7: {  // exits
        auto c = levels[pick(levels.size())];
        std::optional<std::string> to;
        const std::size_t r = pick(10);
        if (r < 6) to = levels[pick(levels.size())].id;
        else if (r < 7) to = c.id;
        else if (r < 8) to = deleted_.empty() || chance(30) ? "cv_gone" : deleted_[pick(deleted_.size())];
        std::optional<std::string>* slot[] = {&c.next_level_id, &c.on_win_level_id, &c.on_lose_level_id};
        *slot[pick(3)] = to;
        save_meta(c);
        break;
      }
      case 8: {  // reorder
        Json ids = Json::array();
        std::vector<std::string> list;
        for (const auto& c : levels) list.push_back(c.id);
        std::shuffle(list.begin(), list.end(), rng_);
        for (auto& id : list) ids.push_back(id);
        command("reorder_levels", Json{{"ids", ids}});
        break;
      }
      case 9: {  // delete a level
        if (levels.size() < 2 || !chance(50)) return;
        const auto gone = levels[pick(levels.size())];
        // An exit to it, sometimes, which stays when it goes.
        if (auto from = levels[pick(levels.size())]; from.id != gone.id && chance(50)) {
          std::optional<std::string>* slot[] = {&from.next_level_id, &from.on_win_level_id, &from.on_lose_level_id};
          *slot[pick(3)] = gone.id;
          save_meta(from);
        }
        command("delete_canvas", Json{{"id", gone.id}});
        deleted_.push_back(gone.id);
        // Another level named as its id, sometimes.
        if (chance(50)) {
          auto other = levels[pick(levels.size())];
          if (other.id == gone.id) return;
          other.name = gone.id;
          save_canvas_row(other);
        }
        break;
      }
      case 10:
      case 11: {  // place
        const auto& c = levels[pick(levels.size())];
        store::Instance i;
        i.id = "in" + std::to_string(next_object_);
        i.object_id = "ob" + std::to_string(next_object_++);
        i.canvas_id = c.id;
        const std::string kind = kinds[pick(4)];
        i.element_id = element_of(kind);
        if (kind == "TRAP" && chance(30)) i.element_id = "el_my_trap";
        if (kind == "SAFE" && chance(30)) i.element_id = "el_my_safe";
        if (kind == "ELIMINATE" && chance(30)) i.element_id = "el_my_elim";
        i.pos_x = chance(5) ? c.width : static_cast<std::uint32_t>(pick(c.width));
        i.pos_y = static_cast<std::uint32_t>(pick(c.height));
        i.color_mode = kind == "STATIC" ? "rgb" : "functional";
        if (kind == "STATIC") i.rgb = fmt::format("[{},{},{}]", pick(256), pick(256), pick(256));
        if (kind == "STATIC" && my_deco_ && chance(50)) {
          // The designer's decoration, in the colour its element gives.
          i.element_id = "el_my_deco";
          i.color_mode = "INHERIT";
          if (chance(70)) i.rgb.reset();
        }
        save_instance(i);
        break;
      }
      case 12:
      case 18: {  // move: onto a cell another object fills, one cell on (along an animation), or anywhere
        if (objects.empty()) return;
        auto i = objects[pick(objects.size())];
        const auto& other = objects[pick(objects.size())];
        const std::size_t how = pick(10);
        if (how < 3 && other.canvas_id == i.canvas_id) {
          i.pos_x = other.pos_x;
          i.pos_y = other.pos_y;
        } else if (how < 5) {
          i.pos_x = (i.pos_x + 1) % 7;
        } else {
          i.pos_x = static_cast<std::uint32_t>(pick(7));
          i.pos_y = static_cast<std::uint32_t>(pick(7));
        }
        save_instance(i);
        break;
      }
      case 19: {  // exit settings
        auto c = levels[pick(levels.size())];
        std::optional<std::string>* ext[] = {&c.next_ext, &c.on_win_ext, &c.on_lose_ext};
        *ext[pick(3)] = random_extras();
        save_meta(c);
        break;
      }
      case 13: {  // colour or functional index
        if (objects.empty()) return;
        auto i = objects[pick(objects.size())];
        if (chance(50)) {
          i.rgb = fmt::format("[{},{},{}]", pick(256), pick(256), pick(256));
          i.color_mode = "rgb";
        } else {
          i.functional_index = static_cast<std::uint32_t>(pick(3));
        }
        save_instance(i);
        break;
      }
      case 14: {  // visibility
        if (objects.empty()) return;
        auto i = objects[pick(objects.size())];
        i.visible = !i.visible;
        save_instance(i);
        break;
      }
      case 15: {  // delete an object
        if (objects.empty()) return;
        command("delete_instance", Json{{"id", objects[pick(objects.size())].id}});
        break;
      }
      case 16: {  // show an object on another level too
        if (objects.empty() || levels.size() < 2) return;
        const auto& i = objects[pick(objects.size())];
        command("set_object_levels", Json{{"objectId", i.id},
                                       {"canvasIds", {i.canvas_id, levels[pick(levels.size())].id}}});
        break;
      }
      case 20: {  // a decoration element of the designer's: the compile places it for every decoration
        if (my_deco_) return;
        log_.push_back("add el_my_deco");
        store::Element e;
        e.id = "el_my_deco";
        e.name = "我的装饰";  // before the built-in decoration element by name
        e.points = "[[0,0]]";
        e.color_mode = "FUNCTIONAL";
        e.rgb = "[255,128,0]";
        e.capability_type = "STATIC";
        store::upsert_element(db(), e);
        my_deco_ = true;
        // One of its objects, in the colour the element gives.
        store::Instance i;
        i.id = "in" + std::to_string(next_object_);
        i.object_id = "ob" + std::to_string(next_object_++);
        i.canvas_id = levels[pick(levels.size())].id;
        i.element_id = e.id;
        i.pos_x = static_cast<std::uint32_t>(pick(7));
        i.pos_y = static_cast<std::uint32_t>(pick(7));
        i.color_mode = "INHERIT";
        save_instance(i);
        break;
      }
      case 17: {  // save, sometimes a compile after it
        if (!saves_) return;
        checked_save();
        if (chance(50)) compile_step();
        break;
      }
    }
  }

  std::map<std::string, FullLevel> full_rows() { return full_rows(db()); }
  // The levels of the project database `pool`.
  static std::map<std::string, FullLevel> full_rows(store::Pool& pool) {
    std::map<std::string, FullLevel> out;
    std::map<std::string, std::string> origin;  // object id → level of its row
    std::vector<store::Instance> all;
    // A decoration without a colour of its own, or in the colour mode
    // "INHERIT", shows its element's.
    std::map<std::string, store::Element> elements;
    for (auto& e : store::list_elements(pool)) elements.emplace(e.id, std::move(e));
    auto colour = [&](const store::Instance& i) -> std::string {
      if (i.rgb && i.color_mode != "INHERIT") return *i.rgb;
      auto e = elements.find(i.element_id);
      if (e == elements.end() || !e->second.capability_type || *e->second.capability_type != "STATIC") return "";
      return e->second.rgb.value_or("");
    };
    for (const auto& c : store::list_canvases(pool)) {
      FullLevel r;
      r.name = c.name;
      r.layout = c.layout;
      r.width = c.width;
      r.height = c.height;
      r.level_type = c.level_type;
      r.params = stored_params(c);
      // An exit to the level itself is stored as its id or as "@loop".
      auto self = [&](const std::optional<std::string>& to) {
        return to && *to == c.id ? std::optional<std::string>("@loop") : to;
      };
      r.next = self(c.next_level_id);
      r.win = self(c.on_win_level_id);
      r.lose = self(c.on_lose_level_id);
      r.next_ext = bake_db::parse_exit_ext(c.next_ext, c.name, "end");
      r.win_ext = bake_db::parse_exit_ext(c.on_win_ext, c.name, "win");
      r.lose_ext = bake_db::parse_exit_ext(c.on_lose_ext, c.name, "lose");
      for (auto& i : store::list_instances(pool, c.id)) {
        if (i.canvas_id != c.id) continue;
        r.objects.insert({i.element_id, i.pos_x, i.pos_y, colour(i), i.visible, i.functional_index});
        all.push_back(std::move(i));
      }
      out[c.id] = std::move(r);
    }
    for (const auto& i : all)
      for (const auto& other : store::levels_of_object(pool, i.id))
        if (other != i.canvas_id && out.count(other)) out[other].linked.insert({i.element_id, i.pos_x, i.pos_y, i.canvas_id});
    return out;
  }

  // A failure naming the sequence (its seed, start and commands) and the
  // differences nothing named; 1 when there are any, else 0.
  std::uint64_t report_silent(std::uint64_t seed, Start start, const std::vector<std::string>& silent) {
    if (silent.empty()) return 0;
    std::string text = fmt::format("seed {} (start {}: {}{}):\n", seed, static_cast<int>(start),
                                   kStartNames[static_cast<int>(start)], vrk_removed_ ? ", .vrk removed" : "");
    for (const auto& l : log_) text += "  " + l + "\n";
    for (const auto& d : silent) text += "  ! " + d + "\n";
    ADD_FAILURE() << text;
    return 1;
  }

  // The start of sequence `seed`: one of `plain`, or one of the start
  // states where database and text went apart, with .vrk kept or removed.
  std::pair<Start, bool> start_of(std::uint64_t seed, const std::vector<Start>& plain) const {
    if (family_ == "starter") return {Start::Fresh, false};  // a project no compile has read
    std::vector<std::pair<Start, bool>> list;
    if (family_ != "starts" && family_ != "oldbases")
      for (const Start s : plain) list.push_back({s, false});
    if (family_.empty() || family_ == "starts")
      for (const Start s : {Start::RestoredSnapshot, Start::OlderDatabase, Start::OtherProject, Start::OlderCheckout})
        for (const bool remove_vrk : {false, true}) list.push_back({s, remove_vrk});
    if (family_.empty() || family_ == "oldbases")
      for (const Start s : {Start::BasesRemoved, Start::BasesThree, Start::BasesDigest}) list.push_back({s, false});
    return list[seed % list.size()];
  }

  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& c : canvases()) ids.push_back(c.id);
    return ids;
  }

  // Saves, compiles as `qvx compile` does and gives every difference that no
  // warning of the save names; empty when the round trip holds.
  std::vector<std::string> save_and_compare() {
    mend_by_hand();  // the round trip is one of masters that compile
    const auto before = full_rows();
    const auto order_before = order();
    const auto expected = pending_names_;
    std::vector<std::string> silent;
    const auto dto = checked_save();
    const std::set<std::string> touched = hand_touched_;
    if (!dto) {
      // A refused save changes nothing; what it refuses is said. A grid
      // changed in the editor that a master changed by hand since does not
      // share is a refusal the user can act on.
      const std::string refusal = said_.back();
      // A database the record file does not describe: the refusal asks for
      // a compile first, whose checks then hold as any compile's do.
      if (refusal.find("工程库和编译记录「.vrk/compiled.json」对不上") != std::string::npos) {
        checked_compile("compile, as the refused save asks", false);
        return silent;
      }
      // An exit to a level whose master was deleted or renamed by hand: the
      // compile refuses it, naming the exit and the level.
      if (std::any_of(touched.begin(), touched.end(), [&](const std::string& n) {
            return refusal.find("出口指向不存在的关卡「" + n + "」") != std::string::npos;
          }))
        return silent;
      // A component defined by hand whose master was deleted, or copied
      // with a master: the compile refuses the text, naming it.
      if (std::any_of(components_.begin(), components_.end(), [&](const std::string& c) {
            return refusal.find("组合元件「" + c + "」定义了两次") != std::string::npos ||
                   refusal.find("引用的组合元件「" + c + "」不存在") != std::string::npos;
          }))
        return silent;
      // A master copied by hand with its level's id: the compile refuses
      // the two, naming them and what to do.
      if (refusal.find("关卡 id 重复") != std::string::npos &&
          std::any_of(copied_ids_.begin(), copied_ids_.end(),
                      [&](const std::string& id) { return refusal.find("`" + id + "`") != std::string::npos; }))
        return silent;
      // Masters a compile refuses because of what the editor holds (an exit
      // to a level that is gone), as an earlier save said.
      if (refusal.starts_with("正本有错") &&
          std::any_of(said_.begin(), said_.end() - 1, [&](const std::string& w) {
            static constexpr std::string_view kSaid = "正本已写好，但编译会拒绝它：";
            if (!w.starts_with(kSaid)) return false;
            // Said of the level, whichever master the refusal names (and
            // whatever its heading was renamed to by hand since); or of the
            // whole text (no level of it is a normal one).
            const auto level = w.find("关卡「");
            const auto what = level == std::string::npos ? std::string::npos : w.find("」的", level);
            const std::string tail =
                what == std::string::npos ? std::string() : w.substr(what, w.find("；", what) - what);
            return (level != std::string::npos && refusal.find(w.substr(level, 40)) != std::string::npos) ||
                   (!tail.empty() && refusal.find(tail) != std::string::npos) ||
                   refusal.ends_with(w.substr(kSaid.size()));
          }))
        return silent;
      // An exit to a level deleted in the editor (or to one that never was),
      // which the save writes as it stands and names (a save stopped before
      // its answer said it too), or one added by hand to a transition.
      if (std::any_of(deleted_.begin(), deleted_.end(),
                      [&](const std::string& id) {
                        return refusal.find("出口指向不存在的关卡「" + id + "」") != std::string::npos;
                      }) ||
          refusal.find("出口指向不存在的关卡「cv_gone」") != std::string::npos ||
          (hand_exits_ && refusal.find("出口指向转场片段") != std::string::npos))
        return silent;
      // So is one where a level resized in the editor since the last save
      // gives the project's grid that a master changed by hand or copied
      // does not share: the refusal names the two, and keeps both sides.
      const auto names = [&](const auto& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& n) { return refusal.find("「" + n + "」") != std::string::npos; });
      };
      std::set<std::string> resized;
      for (const auto& id : resized_)
        if (const auto c = store::get_canvas(db(), id)) resized.insert(c->name);
      // (The refusal names the level by its text's name, which the editor
      // may have renamed since.)
      // (A master changed by hand in its notes alone is compiled all the
      // same: its bytes changed.)
      const bool hand_grid = refusal.find("grid") != std::string::npos &&
                             (names(touched) || names(copied_names_) ||
                              ((!touched.empty() || !hand_files_.empty()) && !resized_.empty()));
      if (!hand_grid) silent.push_back("save refused: " + refusal);
      return silent;
    }
    // What the saves since the last compile said (this one's included):
    // a loss one of them named is named.
    std::vector<std::string> warnings = said_;
    for (const auto& w : (*dto)["warnings"]) warnings.push_back(w.get<std::string>());
    if (!checked_compile("compile, every level rebuilt", true, &warnings)) {
      const std::string message = said_.back();
      const std::string first = message.substr(0, message.find('\n'));
      if (!std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(first) != std::string::npos; }) &&
          !no_master_left(message, full_rows(), warnings))
        silent.push_back("plain compile refused: " + message);
      return silent;
    }
    return unnamed_changes(before, order_before, warnings, expected, touched);
  }

  // Every difference between `before` and the levels now that none of the
  // warnings names; levels that appear may only be the hand-written ones
  // not compiled before (`expected_new`). Levels whose masters were changed
  // by hand (`touched`) may change as their text says.
  // `after_rows` and `order_after`: the levels to compare with, when not
  // the project's own now.
  std::vector<std::string> unnamed_changes(const std::map<std::string, FullLevel>& before,
                                           const std::vector<std::string>& order_before,
                                           const std::vector<std::string>& warnings,
                                           const std::multiset<std::string>& expected_new,
                                           const std::set<std::string>& touched,
                                           const std::map<std::string, FullLevel>* after_rows = nullptr,
                                           const std::vector<std::string>* order_after = nullptr) {
    std::vector<std::string> silent;
    auto warned = [&](const std::string& name, const std::string& also) {
      // A level's master names it as its heading reads back.
      return touched.count(name) || touched.count(project::name_read_back(1, name)) ||
             std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w.find("「" + name + "」") != std::string::npos && w.find(also) != std::string::npos;
      });
    };
    const auto after = after_rows ? *after_rows : full_rows();
    for (const auto& [id, b] : before) {
      auto it = after.find(id);
      if (it == after.end()) {
        if (!warned(b.name, "")) silent.push_back("level " + id + " 「" + b.name + "」 is gone");
        continue;
      }
      const FullLevel& r = it->second;
      auto field = [&](const char* what, bool same) {
        if (!same && !warned(b.name, "")) silent.push_back(fmt::format("{} 「{}」: {} differs", id, b.name, what));
      };
      field("name", r.name == b.name);
      field("size", r.width == b.width && r.height == b.height);
      field("layout", r.layout == b.layout);
      field("type", r.level_type == b.level_type);
      bool params_kept = true;
      for (const auto& [key, value] : b.params.items())
        if (!r.params.contains(key) || r.params[key] != value) params_kept = false;
      field("game parameters", params_kept);
      field("end exit", r.next == b.next);
      field("win exit", r.win == b.win);
      field("lose exit", r.lose == b.lose);
      field("end exit settings", r.next_ext == b.next_ext);
      field("win exit settings", r.win_ext == b.win_ext);
      field("lose exit settings", r.lose_ext == b.lose_ext);
      // Objects: each one missing or added must be named with its cell, or
      // the level named as overwritten by its text.
      std::multiset<ObjectRow> gone, added;
      std::set_difference(b.objects.begin(), b.objects.end(), r.objects.begin(), r.objects.end(),
                          std::inserter(gone, gone.end()));
      std::set_difference(r.objects.begin(), r.objects.end(), b.objects.begin(), b.objects.end(),
                          std::inserter(added, added.end()));
      for (const auto* list : {&gone, &added})
        for (const auto& [el, x, y, rgb, visible, fi] : *list)
          if (!warned(b.name, fmt::format("({},{})", x, y)) && !warned(b.name, fmt::format("@({},{})", x, y)) &&
              !warned(b.name, "覆盖"))
            silent.push_back(fmt::format("{} 「{}」: object {} at ({},{}) rgb {} visible {} fi {} {}", id, b.name, el,
                                         x, y, rgb, visible, fi ? std::to_string(*fi) : "-",
                                         list == &gone ? "lost" : "appeared"));
      // A shown object that changed is named on this level, or with its
      // cell on the level that owns it.
      if (r.linked != b.linked && !warned(b.name, "")) {
        std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::string>> changed;
        std::set_symmetric_difference(b.linked.begin(), b.linked.end(), r.linked.begin(), r.linked.end(),
                                      std::back_inserter(changed));
        for (const auto& [el, x, y, owner] : changed) {
          const auto o = before.find(owner);
          // Named with its cell, or gone with the level that owns it, named
          // as overwritten.
          if (o == before.end() ||
              (!warned(o->second.name, fmt::format("({},{})", x, y)) && !warned(o->second.name, "覆盖"))) {
            silent.push_back(fmt::format("{} 「{}」: linked objects differ", id, b.name));
            break;
          }
        }
      }
    }
    // Levels that appear: only the hand-written ones not compiled before,
    // or levels the text holds that took a row of their own (a master put
    // back from an older checkout; none is there twice, check_levels says).
    std::multiset<std::string> appeared, in_text;
    if (const auto text = text_levels())
      for (const auto& [id, name] : *text) in_text.insert(name);
    // A hand-written level may also take the row of a level whose text it
    // replaced (named as overwritten): fewer may appear, and no level the
    // text does not hold.
    for (const auto& [id, r] : after)
      if (!before.count(id) && !expected_new.count(r.name) && !in_text.count(r.name)) appeared.insert(r.name);
    if (!appeared.empty()) {
      std::string list;
      for (const auto& n : appeared) list += " 「" + n + "」";
      silent.push_back("levels that appeared:" + list);
    }
    // The order the user set, among the levels that stayed.
    std::vector<std::string> kept_before, kept_after;
    for (const auto& id : order_before)
      if (after.count(id) && !touched.count(before.at(id).name)) kept_before.push_back(id);
    for (const auto& id : order_after ? *order_after : order())
      if (before.count(id) && !touched.count(before.at(id).name)) kept_after.push_back(id);
    if (kept_before != kept_after &&
        !std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) { return w.find("顺序") != std::string::npos; }))
      silent.push_back("level order differs");
    return silent;
  }
};

TEST_F(MasterSequences, EveryEditComesBackOrIsNamed) {
  const std::uint64_t count = sequence_count_from("TAVIK_MASTER_SEQUENCES", 16);
  const std::uint64_t first = sequence_count_from("TAVIK_MASTER_SEED", 1);
  family_ = std::getenv("TAVIK_MASTER_MOVES") ? std::getenv("TAVIK_MASTER_MOVES") : "";
  std::uint64_t failed = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const auto [start, remove_vrk] =
        start_of(seed, {Start::Fresh, Start::Compiled, Start::HandWritten, Start::Layered, Start::NewEdited});
    new_project(seed, start, remove_vrk);
    const std::size_t steps = 3 + pick(14);
    for (std::size_t s = 0; s < steps; ++s) step();
    auto silent = save_and_compare();
    silent.insert(silent.begin(), found_.begin(), found_.end());
    failed += report_silent(seed, start, silent);
  }
  std::printf("[ sequences ] %llu from seed %llu (moves: %s): %llu with a silent difference; judged at once: %s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
              family_.empty() ? "all" : family_.c_str(), static_cast<unsigned long long>(failed), judged_list().c_str());
}

// Two checkpoints of a sequence, from a new project, from compiled masters
// and from masters no compile has read. "keep": after a save and one to
// three more editor edits, a plain compile changes nothing that it (or the
// save) does not name. "no record": with the compile record removed, or a
// folder in its place, before a save, the save and a plain compile after it
// keep the levels: their count and their names. TAVIK_MASTER_CHECKPOINTS
// sets how many sequences run (seven by default), TAVIK_MASTER_SEED the
// first seed.
TEST_F(MasterSequences, KeepAndNoRecordCheckpoints) {
  const std::uint64_t count = sequence_count_from("TAVIK_MASTER_CHECKPOINTS", 7);
  const std::uint64_t first = sequence_count_from("TAVIK_MASTER_SEED", 1);
  family_ = std::getenv("TAVIK_MASTER_MOVES") ? std::getenv("TAVIK_MASTER_MOVES") : "";
  std::uint64_t failed = 0;
  // Editor edits only: the checkpoints are about what the editor changed.
  auto edits = [&] {
    saves_ = false;
    hand_ = false;
    for (std::size_t e = 1 + pick(3); e > 0; --e) step();
    saves_ = true;
    hand_ = true;
  };
  auto save = [&](std::vector<std::string>& warnings) {
    if (const auto dto = checked_save())
      for (const auto& w : (*dto)["warnings"]) warnings.push_back(w.get<std::string>());
  };
  auto compile = [&](std::vector<std::string>& warnings) { return checked_compile("compile", false, &warnings); };
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const auto [start, remove_vrk] =
        start_of(seed, {Start::Fresh, Start::Compiled, Start::HandWritten, Start::NewEdited});
    new_project(seed, start, remove_vrk);
    for (std::size_t s = 3 + pick(8); s > 0; --s) step();
    mend_by_hand();  // masters that compile, so that the checkpoints compare something
    std::vector<std::string> silent;
    {  // keep
      log_.push_back("-- keep");
      std::vector<std::string> warnings;
      save(warnings);
      edits();
      const auto pending = pending_names_;
      const std::set<std::string> touched = hand_touched_;
      const auto before = full_rows();
      const auto order_before = order();
      if (compile(warnings))
        for (auto& d : unnamed_changes(before, order_before, warnings, pending, touched)) silent.push_back("keep: " + d);
    }
    {  // no record
      log_.push_back("-- no record");
      edits();
      const fs::path record = compile::compiled_index_path(dir());
      std::error_code ec;
      fs::remove_all(record, ec);
      if (chance(50)) {
        fs::create_directories(record);
        log_.push_back("record replaced by a folder");
      } else {
        log_.push_back("record removed");
      }
      const auto pending = pending_names_;
      const std::set<std::string> touched = hand_touched_;
      std::multiset<std::string> before, after;
      for (const auto& c : canvases()) before.insert(c.name);
      std::vector<std::string> warnings;
      save(warnings);
      // The untouched first level of a new project gives way to the text
      // (when the compile takes the text; a refused one changes nothing).
      const bool untouched = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.find("没动过的空关卡") != std::string::npos;
      });
      const auto cv1 = store::get_canvas(db(), "cv1");
      if (compile(warnings)) {
        if (untouched && cv1)
          if (auto it = before.find(cv1->name); it != before.end()) before.erase(it);
        before.insert(pending.begin(), pending.end());
      }
      for (const auto& c : canvases()) after.insert(c.name);
      // A name the text cannot hold as it is comes back changed, named; a
      // level whose master was changed by hand may go or come as its text
      // says.
      std::multiset<std::string> lost, gained;
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(lost, lost.end()));
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(gained, gained.end()));
      auto accounted = [&](const std::string& n) {
        return touched.count(n) || touched.count(project::name_read_back(1, n)) ||
               std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string& w) { return w.find("「" + n + "」") != std::string::npos; });
      };
      const bool named = std::all_of(lost.begin(), lost.end(), accounted) &&
                         std::all_of(gained.begin(), gained.end(), accounted) &&
                         (lost.size() == gained.size() || !touched.empty());
      if (!named) {
        std::string text = "no record: levels";
        for (const auto& n : before) text += " 「" + n + "」";
        text += " became";
        for (const auto& n : after) text += " 「" + n + "」";
        silent.push_back(text);
      }
    }
    silent.insert(silent.begin(), found_.begin(), found_.end());
    failed += report_silent(seed, start, silent);
  }
  std::printf("[ checkpoints ] %llu from seed %llu (moves: %s): %llu with a silent difference; judged at once: %s\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
              family_.empty() ? "all" : family_.c_str(), static_cast<unsigned long long>(failed), judged_list().c_str());
}

}  // namespace
}  // namespace tavik::commands

namespace tavik::commands {
namespace {

// ---- A save stopped part way ----
//
// The save's file work is all or nothing across its files: stopped at any
// step (killed, the machine stopped), the levels folder compiles to the
// masters as they were or as the save writes them, and the next compile or
// save finishes it; nothing it stages or half writes stays behind.
class MasterSaveStops : public MasterRoundTrip {
protected:
  // A project in its own folder: three levels written by hand and compiled
  // (the third's master also holds a component); then, in the editor, the
  // first and third renamed and given one more object each, and the second
  // deleted. A save writes two new masters, rewrites the third's old master
  // to its component alone and removes two.
  void scenario(const std::string& tag, int levels = 3) {
    new_project(tag);
    for (int i = 1; i <= levels; ++i) {
      std::string text = fmt::format(
          "## 第 {} 关 · L{}\n\n```json\n{{\"id\": \"h{}\", \"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
          "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, {}]], \"layer\": \"玩法\"}}]}}\n```\n",
          i, i, i, i % 7, i / 7 % 5);
      if (i == 3) text += "\n## 元件 · 星\n\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"at\": [0, 0]}]}\n```\n";
      fsx::atomic_write(this->levels() / fmt::format("{:02}-L{}.md", i, i), text);
    }
    compile_plain();
    ensure_elements();
    for (const auto& c : store::list_canvases(db())) {
      if (c.name == "L2" && levels == 3) {
        ok("delete_canvas", Json{{"id", c.id}});
        continue;
      }
      save_canvas(c.id, "新" + c.name);
      place(c.id, c.id + "_n", "SAFE", 6, 6);
    }
  }

  // A project of its own without masters.
  void new_project(const std::string& tag) {
    fresh_project(tag, "停");
    fs::remove(this->levels() / project::testing::u8("01-关卡-1.md"));
  }

  // One master written by hand, `file`, holding two levels without ids (a
  // trap each, at (1, 0) and (2, 0)) and compiled; then both renamed in the
  // editor. A save writes each level's new name into a file: the first into
  // `file` when its number is 1, else into a new one.
  void shared_scenario(const std::string& tag, const std::string& file) {
    new_project(tag);
    std::string text;
    for (int i = 1; i <= 2; ++i)
      text += fmt::format(
          "## 第 {} 关 · L{}\n\n```json\n{{\"grid\": [7, 7], \"layers\": [{{\"name\": \"玩法\"}}], "
          "\"objects\": [{{\"element\": \"TRAP\", \"at\": [[{}, 0]], \"layer\": \"玩法\"}}]}}\n```\n\n",
          i, i, i);
    fsx::atomic_write(this->levels() / project::testing::u8(file), text);
    compile_plain();
    ensure_elements();
    for (const auto& c : store::list_canvases(db())) save_canvas(c.id, "新" + c.name);
  }

  // The masters (name → bytes), and what a save may leave beside them: its
  // staged and temporary files and its journal.
  std::map<std::string, std::string> masters() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : folder())
      if (name.size() > 3 && name.ends_with(".md") && name != "README.md" && name.front() != '.') out[name] = bytes;
    return out;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : folder())
      if (name.front() == '.') out.push_back(name);
    for (const auto& e : fs::directory_iterator(dir() / ".vrk")) {
      const std::string name = e.path().filename().string();
      if (name == "md-save.json" || name.find(".tmp-") != std::string::npos) out.push_back(".vrk/" + name);
    }
    return out;
  }

  // Runs the save as the command does; true when it was stopped.
  bool save_stopped_at(int step) {
    export_::testing::stop_save_at(step);
    bool stopped = false;
    try {
      cmd::sync_masters(dir(), db());
    } catch (const export_::testing::SaveStopped&) {
      stopped = true;
    }
    export_::testing::stop_save_at(0);
    return stopped;
  }
};

TEST_F(MasterSaveStops, EveryStopLeavesAFolderThatCompilesAndTheNextRunFinishesIt) {
  scenario("whole");
  const auto before = masters();
  const auto rows_saved = rows();
  ASSERT_FALSE(save_stopped_at(0));
  const int steps = export_::testing::steps_of_last_save();
  const auto after = masters();
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  ASSERT_NE(after, before);
  ASSERT_GE(steps, 12);  // 3 staged texts, meta, journal, 3 renames, 2 removals, record, journal removed
  for (int step = 1; step <= steps; ++step) {
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("stopped at step {} of {}, then a {}", step, steps, by_save ? "save" : "compile"));
      scenario(fmt::format("s{}{}", step, by_save ? "s" : "c"));
      ASSERT_EQ(masters(), before);
      ASSERT_TRUE(save_stopped_at(step));
      if (!by_save) {
        // The folder compiles, to the masters as they were or as the save
        // writes them, with the rows they hold.
        try {
          compile_plain();
        } catch (const Error& e) {
          ADD_FAILURE() << e.message();
        }
        const auto now = masters();
        EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
        if (now == after) {
          EXPECT_EQ(rows(), rows_saved);
        }
      } else {
        Answer a = run("save_to_md");
        EXPECT_TRUE(a.ok()) << a.data;
        EXPECT_EQ(masters(), after);
        compile_plain();
        EXPECT_EQ(rows(), rows_saved);
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
  }
}

// A write that fails (a full disk) at any file leaves the masters as they
// were and nothing beside them; the error names the file.
// A save stopped once every master is in place but before its record is
// written, then finished by a compile, is that save's: the compile judges the
// levels by the record and the bases the save left, so it calls the database
// no other's and rebuilds nothing, and every object placed in the editor
// keeps its id.
TEST_F(MasterSaveStops, ASaveStoppedOnceItsMastersAreInPlaceIsFinishedByACompileAsThatSave) {
  scenario("count");
  ASSERT_FALSE(save_stopped_at(0));
  const int steps = export_::testing::steps_of_last_save();
  for (const int step : {steps - 2, steps - 1}) {  // the compile record, and the journal's removal
    SCOPED_TRACE(step);
    scenario(fmt::format("late{}", step));
    std::set<std::string> placed;
    for (const auto& c : store::list_canvases(db()))
      for (const auto& i : store::list_instances(db(), c.id))
        if (i.id.ends_with("_n")) placed.insert(i.id);
    ASSERT_TRUE(save_stopped_at(step));
    const auto report = compile_plain();
    const auto said = [&](const std::string& piece) {
      return std::any_of(report.warnings.begin(), report.warnings.end(),
                         [&](const std::string& w) { return w.find(piece) != std::string::npos; });
    };
    EXPECT_FALSE(said("工程库不是按")) << ::testing::PrintToString(report.warnings);
    EXPECT_FALSE(said("整体重建")) << ::testing::PrintToString(report.warnings);
    EXPECT_EQ(report.unchanged_count, report.levels.size()) << ::testing::PrintToString(report.warnings);
    std::set<std::string> now;
    for (const auto& c : store::list_canvases(db()))
      for (const auto& i : store::list_instances(db(), c.id))
        if (i.id.ends_with("_n")) now.insert(i.id);
    EXPECT_EQ(now, placed);
  }
}

// A save that keeps the notes of a master apart (its only level deleted in
// the editor), stopped at each step of its file work and then finished by a
// compile or a save: the notes are there once, in the master or kept apart,
// and nothing staged stays beside them.
TEST_F(MasterSaveStops, NotesKeptApartAreThereOnceWhereverTheSaveStopped) {
  const std::string note = "注#1 戊留到最后。";
  auto prepare = [&](const std::string& tag) {
    fresh_project(tag);
    group_project();
    ASSERT_TRUE(run("save_to_md").ok());
    write_note(master_holding("戊"), NoteAt::after_block, "戊", "\n" + note + "\n");
    compile_plain();
    ok("delete_canvas", Json{{"id", "lv_e"}});
  };
  // Where the note is: in the masters and in the files kept apart.
  auto count = [&] {
    std::size_t n = note_spots(note).size();
    for (const auto& [name, bytes] : kept_apart()) n += bytes.find(note) != std::string::npos;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(prepare("n"));
  ASSERT_FALSE(save_stopped_at(0));
  const int steps = export_::testing::steps_of_last_save();
  ASSERT_EQ(kept_apart().size(), 1u);
  ASSERT_EQ(count(), 1u);
  for (int step = 1; step <= steps; ++step)
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("stopped at step {} of {}, then a {}", step, steps, by_save ? "save" : "compile"));
      ASSERT_NO_FATAL_FAILURE(prepare(fmt::format("n{}{}", step, by_save ? "s" : "c")));
      ASSERT_TRUE(save_stopped_at(step));
      Json said = Json::array();
      if (by_save) {
        const Answer a = run("save_to_md");
        EXPECT_TRUE(a.ok()) << a.data;
        if (a.ok()) said = Json::parse(a.data)["warnings"];
      } else {
        try {
          said = listed(compile_plain().warnings);
        } catch (const Error& e) {
          ADD_FAILURE() << e.message();
        }
      }
      EXPECT_EQ(count(), 1u) << ::testing::PrintToString(folder()) << ::testing::PrintToString(kept_apart());
      // Kept apart, by the stopped save or by the one after it: the run
      // that finished it names where.
      for (const auto& [name, bytes] : kept_apart())
        EXPECT_TRUE(says(said, "「策划/" + name + "」")) << said.dump();
      for (const auto& e : fs::directory_iterator(dir() / project::testing::u8("策划")))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(MasterSaveStops, AFailedWriteChangesNoMaster) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    scenario(fmt::format("full{}", n));
    const auto before = masters();
    fsx::inject_write_failure(n, ENOSPC);
    const std::string error = fails("save_to_md");
    fsx::inject_write_failure(0, 0);
    EXPECT_NE(error.find("写 关卡/"), std::string::npos) << error;
    EXPECT_EQ(masters(), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    save_and_compile_back();
  }
}

// What the save itself left is finished; a master a person changed since is
// kept and named, and every file the stopped save moved one of its levels to
// is taken back, so that no level is held twice. A master changed after the
// save's own text replaced it no longer holds those levels: nothing is taken
// back for it.
TEST_F(MasterSaveStops, AMasterChangedSinceAStoppedSaveIsKeptAndNamed) {
  struct Case {
    const char* what;
    std::string shared;  // shared_scenario's file; "" for scenario()
    int stop;
    std::string edited;  // its trap moved from (1, 0) to (1, 2)
    std::vector<std::string> taken_back;
    std::multiset<std::string> names;  // of the levels compiled then
    std::string moved;                 // the level whose trap moved
  };
  const Case cases[] = {
      // After the journal and the first rename: 01-新L1.md stands and
      // 01-L1.md, which it replaces, still holds level h1.
      {"a renamed level's old master", "", 7, "01-L1.md", {"01-新L1.md"}, {"L1", "新L3"}, "L1"},
      // After both renames: the master of both levels is not yet removed.
      // (The second level's master did not change: it keeps the name given in the editor.)
      {"a dropped master of two levels", "关卡.md", 7, "关卡.md", {"01-新L1.md", "02-新L2.md"}, {"L1", "新L2"}, "L1"},
      // Before any rename: the first level's master holds the second too.
      {"a master of two levels keeping the first", "01-L.md", 5, "01-L.md", {"02-新L2.md"}, {"L1", "新L2"}, "L1"},
      // After its own rename: the master holds the save's text, the first level alone.
      {"a master changed after the save's text replaced it", "01-L.md", 6, "01-L.md", {}, {"新L1", "新L2"}, "新L1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool by_save : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, then a {}", c.what, by_save ? "save" : "compile"));
      const std::string tag = fmt::format("hand{}{}", n++, by_save ? "s" : "c");
      if (c.shared.empty()) scenario(tag);
      else shared_scenario(tag, c.shared);
      ASSERT_TRUE(save_stopped_at(c.stop));
      const fs::path edited = levels() / project::testing::u8(c.edited);
      std::string text = fsx::read_file(edited);
      // As written by hand, or by the save.
      const bool by_hand = text.find("[[1, 0]]") != std::string::npos;
      const auto at = text.find(by_hand ? "[[1, 0]]" : "[[1,0]]");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, by_hand ? 8 : 7, "[[1, 2]]");
      fsx::atomic_write(edited, text);
      fsx::atomic_write(levels() / project::testing::u8("." + c.edited + ".tmp-1-2-3"), "半截");
      std::vector<std::string> warnings;
      if (by_save) {
        const Answer a = run("save_to_md");
        ASSERT_TRUE(a.ok()) << a.data;
        const Json dto = Json::parse(a.data);
        for (const auto& w : dto["warnings"]) warnings.push_back(w.get<std::string>());
      } else {
        warnings = compile_plain().warnings;
      }
      const std::string changed = "「关卡/" + c.edited + "」在那之后被改过";
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return w.find(changed) != std::string::npos; }))
          << ::testing::PrintToString(warnings);
      for (const auto& back : c.taken_back) {
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
          return w.find(changed) != std::string::npos && w.find("「关卡/" + back + "」已撤回") != std::string::npos;
        })) << back << " " << ::testing::PrintToString(warnings);
        // (A save then writes the database's levels again, maybe to this file.)
        if (!by_save) {
          EXPECT_FALSE(fs::exists(levels() / project::testing::u8(back))) << back;
        }
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      if (by_save) compile_plain();
      std::multiset<std::string> names;
      for (const auto& [id, level] : rows()) {
        names.insert(level.name);
        if (level.name == c.moved) {
          EXPECT_EQ(level.objects.count({"TRAP", 1, 2, ""}), 1u) << ::testing::PrintToString(level);
        }
      }
      EXPECT_EQ(names, c.names);
    }
  }
}

// Folders planted at the names the save writes to: an empty one is removed;
// one with something in it is left as it is and named by the save, the
// compile and the dry run. The save goes around one at a staged name; at
// the journal's name it refuses, changing no master.
TEST_F(MasterSaveStops, FoldersAtTheSavesOwnNamesAreRemovedWhenEmptyAndNamedOtherwise) {
  scenario("folders");
  ASSERT_FALSE(save_stopped_at(0));
  const auto after = masters();
  const fs::path journal = fs::path(".vrk") / "md-save.json";
  const fs::path staged = project::testing::u8("关卡/.01-新L1.md.saving");
  int n = 0;
  for (const auto& [rel, full] : {std::pair{journal, false}, {journal, true}, {staged, false}, {staged, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", rel.generic_string(), full ? "with a file in it" : "empty"));
    scenario(fmt::format("folder{}", n++));
    const auto before = masters();
    fs::create_directories(dir() / rel);
    if (full) fsx::atomic_write(dir() / rel / "mine.txt", "mine");
    const std::string named = "「" + rel.generic_string() + "」是一个文件夹，里面有东西";
    auto names_it = [&](const std::vector<std::string>& said) {
      return std::any_of(said.begin(), said.end(), [&](const std::string& w) { return w.find(named) != std::string::npos; });
    };
    cmd::CompileRequest dry;
    dry.writer = "cli";
    dry.dry_run = true;
    EXPECT_EQ(names_it(cmd::compile(dir(), dry).warnings), full);
    const bool refused = full && rel == journal;
    if (refused) {
      const std::string error = fails("save_to_md");
      EXPECT_NE(error.find(named), std::string::npos) << error;
      EXPECT_EQ(masters(), before);
    } else {
      const Answer a = run("save_to_md");
      ASSERT_TRUE(a.ok()) << a.data;
      std::vector<std::string> warnings;
      const Json dto = Json::parse(a.data);
      for (const auto& w : dto["warnings"]) warnings.push_back(w.get<std::string>());
      EXPECT_EQ(names_it(warnings), full) << ::testing::PrintToString(warnings);
      EXPECT_EQ(masters(), after);
    }
    EXPECT_EQ(names_it(compile_plain().warnings), full);
    if (full) {
      EXPECT_EQ(fsx::read_file(dir() / rel / "mine.txt"), "mine");
      fs::rename(dir() / rel, dir() / "moved-away");
    } else {
      EXPECT_FALSE(fs::exists(dir() / rel));
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Once it is moved away, the save goes through.
    if (refused) {
      const Answer a = run("save_to_md");
      EXPECT_TRUE(a.ok()) << a.data;
    }
  }
}

}  // namespace
}  // namespace tavik::commands

namespace tavik::commands {
namespace {

// A dry run only reads: a stopped save (staged texts alone, or its journal
// with the masters part renamed) stays as it is, and one with a journal is
// named; the next compile finishes it as before.
TEST_F(MasterSaveStops, ADryRunLeavesAStoppedSaveToTheNextCompile) {
  scenario("dry");
  const auto before = masters();
  ASSERT_FALSE(save_stopped_at(0));
  const auto after = masters();
  const auto rows_saved = rows();
  // 2: two texts staged; 7: the journal written and one rename made; 10: all
  // renamed and one file removed.
  for (const int step : {2, 7, 10}) {
    SCOPED_TRACE(fmt::format("stopped at step {}", step));
    scenario(fmt::format("dry{}", step));
    ASSERT_TRUE(save_stopped_at(step));
    const bool journal = step > 5;
    ASSERT_EQ(fs::exists(dir() / ".vrk" / "md-save.json"), journal);
    // The masters, staged texts, journal and compile record (the database
    // is left out: a dry run takes and gives back the edit lock in it).
    auto files = [&] { return hostile::tree_digest(levels()) + hostile::tree_digest(dir() / ".vrk"); };
    const std::string digest = files();
    cmd::CompileRequest req;
    req.writer = "cli";
    req.dry_run = true;
    std::string said;
    try {
      for (const auto& w : cmd::compile(dir(), req).warnings) said += w + "\n";
    } catch (const Error& e) {
      said = e.message();
    }
    EXPECT_EQ(files(), digest) << said;
    EXPECT_EQ(said.find("上次保存没做完就停了") != std::string::npos, journal) << said;
    // The compile that finishes the save says so.
    said.clear();
    try {
      for (const auto& w : compile_plain().warnings) said += w + "\n";
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
    EXPECT_EQ(said.find("上次保存没做完就停了：这次先按它留下的记录把正本补完了") != std::string::npos, journal) << said;
    EXPECT_EQ(masters(), journal ? after : before);
    if (journal) {
      EXPECT_EQ(rows(), rows_saved);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A journal that does not read, or names anything but a master of the
// levels folder, is not followed: it is named and removed.
TEST_F(MasterSaveStops, AJournalThatDoesNotReadIsNamedAndRemoved) {
  const std::string journals[] = {
      "not json",
      R"({"writes":[],"removals":[{"file":"../data.sqlite","before":"","movedTo":""}]})",
      R"({"writes":[{"file":"01-L1.md","staged":"../x","before":"","after":"","movedTo":""}],"removals":[]})",
  };
  int n = 0;
  for (const auto& text : journals) {
    SCOPED_TRACE(text);
    scenario(fmt::format("journal{}", n++));
    const auto before = masters();
    fsx::atomic_write(dir() / ".vrk" / "md-save.json", text);
    const std::vector<std::string> warnings = compile_plain().warnings;
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.find("上次保存留下的记录「.vrk/md-save.json」读不出") != std::string::npos;
    })) << ::testing::PrintToString(warnings);
    EXPECT_EQ(masters(), before);
    EXPECT_TRUE(fs::exists(dir() / "data.sqlite"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// With the levels folder exchanged for a link to a folder outside, over and
// over while saves run, nothing outside changes: the save works in the
// folder it opened, or fails.
TEST_F(MasterSaveStops, ASaveWithItsLevelsFolderSwappedForALinkNeverChangesOutside) {
  scenario("swap");
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  for (const char* name : {"01-关卡-1.md", "01-L1.md", "02-L2.md", "03-L3.md"})
    fsx::atomic_write(outside / project::testing::u8(name), "outside\n");
  fs::create_directory_symlink(outside, dir() / project::testing::u8("关卡-外"));
  const std::string before = hostile::tree_digest(outside);
  int saved = 0;
  {
    hostile::ExchangeLoop swap(levels(), dir() / project::testing::u8("关卡-外"), 4000000);
    for (int i = 0; i < 60; ++i) {
      // Each save renames a level: a new master is written and the old one removed.
      save_canvas("h1", fmt::format("名{}", i));
      try {
        // The whole save, and the export alone (past the save's first checks).
        if (i % 2) cmd::sync_masters(dir(), db());
        else export_::export_masters(db(), dir());
        ++saved;
      } catch (const Error&) {
        // The swap may make the save fail; it must never lead out.
      }
      ASSERT_EQ(hostile::tree_digest(outside), before) << "round " << i;
    }
  }
  std::printf("[ swapped ] 60 saves, %d went through\n", saved);
}

// The save run by another process, killed at a random moment. TAVIK_SAVE_KILLS
// sets how many (a few by default).
const test_child::Role kMasterSaveChild("masters.save", [](const test_child::Params& a) {
  const std::string project = a.at("project");
  auto pool = store::open(fs::path(project) / "data.sqlite");
  const char ready = 'r';
  if (::write(test_child::fd(a, "ready"), &ready, 1) != 1) return 2;
  cmd::sync_masters(project, *pool);
  return 0;
});

TEST_F(MasterSaveStops, AKilledSaveLeavesAFolderThatCompilesAndTheNextSaveFinishesIt) {
  constexpr int kLevels = 30;
  const std::uint64_t runs = sequence_count_from("TAVIK_SAVE_KILLS", 3);
  // The save as it goes when nothing stops it, timed from the moment the
  // child says it starts.
  auto spawn = [&](std::chrono::microseconds kill_after) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid =
        test_child::start("masters.save", {{"project", dir().string()}, {"ready", std::to_string(ready[1])}}, {ready[1]});
    ::close(ready[1]);
    if (pid <= 0) {
      ADD_FAILURE() << "the save's process did not start";
      ::close(ready[0]);
      return std::pair{-1, std::chrono::microseconds(0)};
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto started = std::chrono::steady_clock::now();
    if (kill_after.count() >= 0) {
      std::this_thread::sleep_for(kill_after);
      ::kill(pid, SIGKILL);
    }
    const int status = test_child::wait(pid);
    return std::pair{status, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)};
  };
  scenario("kill-whole", kLevels);
  const auto before = masters();
  const auto [whole_status, whole] = spawn(std::chrono::microseconds(-1));
  ASSERT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 0) << whole_status;
  const auto after = masters();
  ASSERT_NE(after, before);
  std::mt19937_64 rng(sequence_count_from("TAVIK_SAVE_KILL_SEED", 1));
  std::uint64_t killed = 0, part_way = 0, journal = 0;
  for (std::uint64_t round = 0; round < runs; ++round) {
    SCOPED_TRACE(round);
    scenario(fmt::format("kill{}", round), kLevels);
    const auto rows_saved = rows();
    pool_.reset();
    // At any moment, and every other run in the save's last part, where it
    // writes the masters.
    const long from = round % 2 ? 0 : whole.count() * 6 / 10;
    const auto at = std::chrono::microseconds(std::uniform_int_distribution<long>(from, whole.count())(rng));
    const auto [status, took] = spawn(at);
    killed += WIFSIGNALED(status);
    journal += fs::exists(dir() / ".vrk" / "md-save.json");
    const auto left = masters();
    part_way += !(left == before && leftovers().empty()) && left != after;
    // Whatever the moment, the folder compiles: to the masters as they were
    // or as the save writes them.
    try {
      compile_plain();
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
    const auto now = masters();
    EXPECT_TRUE(now == before || now == after);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The next save finishes the work.
    const Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    EXPECT_EQ(masters(), after);
    compile_plain();
    EXPECT_EQ(rows(), rows_saved);
  }
  std::printf("[ killed save ] %llu runs: %llu killed, %llu part way through the masters, %llu with a journal\n",
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(killed),
              static_cast<unsigned long long>(part_way), static_cast<unsigned long long>(journal));
}

}  // namespace
}  // namespace tavik::commands
namespace tavik::commands {
namespace {
// A master changed by hand that a save keeps unread (a project never
// compiled) is kept by the next save too, or compiled by it: its edit is
// never written over without a word.
TEST_F(MasterRoundTrip, AMasterASaveKeptUnreadIsNotWrittenOverByTheNextSave) {
  const fs::path f = levels() / project::testing::u8("01-关卡-1.md");
  std::string text = fsx::read_file(f);
  text.replace(text.find("\"totalFrames\": 60"), 17, "\"totalFrames\": 90");
  fsx::atomic_write(f, text);
  ensure_elements();
  place("cv1", "k", "SAFE", 4, 2);
  std::string said;
  for (int k = 0; k < 2; ++k) {
    const Answer a = run("save_to_md");
    ASSERT_TRUE(a.ok()) << a.data;
    said += a.data;
  }
  const bool kept = fsx::read_file(f).find("\"totalFrames\": 90") != std::string::npos;
  const auto frames = store::load_frames(db(), "cv1");
  const bool compiled = frames && frames->find("\"totalFrames\":90") != std::string::npos;
  EXPECT_TRUE(kept || compiled) << fsx::read_file(f);
  if (compiled) {
    EXPECT_NE(said.find("正本也改过"), std::string::npos) << said;
  }
}
}  // namespace
}  // namespace tavik::commands
