/*
 * Pins down the compile record: the fingerprint of a level, the text stream it hashes, the digests
 * of stored levels, name encoding, and the JSON file under .vrk. The fingerprint tests build a
 * LevelSpec in memory and compare hashes or search the stream for exact text. The digest test
 * compiles a master into a temporary store and adds canvases by hand. The file tests write, damage
 * or replace a record in a scratch folder and check the result and the warning. The literal
 * fingerprint and digests match what projects have stored, so code that changes them makes
 * unchanged levels look edited.
 */
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/record.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace tavik::compile {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test and removes it with its contents at the end of the scope. The
// template is a local array because mkdtemp writes the chosen name over the X's, which a string
// literal would not allow. Removal uses the error_code form, so a failed cleanup does not throw
// from the destructor.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/tavik-record-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Fills optional parts as well, because the edits below reach through them:
// exits.win->ext.reset->score and (*l.audio)[0] need a value to be there.
LevelSpec sample_level() {
  LevelSpec l;
  l.name = "第一关";
  l.id = "lv_a";
  l.slot = std::nullopt;
  l.grid = CellXY{7, 7};
  l.total_frames = 60;
  l.params = nlohmann::json{{"timeLimit", 30}, {"moveReward", 0.1}, {"winCondition", "clearAll"}};
  l.cells = {{1, 2, "TRAP"}, {3, 3, "STATIC:1,2,3"}};
  l.assets = {{"A_mdx", 0, 0}};
  l.anims = {{"TRAP", std::nullopt, 0, 10, 1, 0, 1}};
  ExitCfg win;
  win.to = "lv_b";
  win.ext.reset = ResetMask{true, false, true};
  win.ext.screen_event = ScreenEvent{"cleared", std::nullopt};
  l.exits.win = win;
  l.events.set = {{5, 1, 1, "SAFE"}};
  l.events.clear = {{6, 1, 1}};
  AudioClipSpec clip;
  clip.layer = "音频";
  clip.resource_id = "res_1";
  clip.key = "k";
  l.audio = std::vector<AudioClipSpec>{clip};
  l.layers = {{"L_bg", "背景", true, false}};
  ObjectSpec o;
  o.layer = "L_bg";
  o.element = "TRAP";
  o.id = "o1";
  o.params = nlohmann::json{{"c", 1}};
  l.objects = {o};
  FrameCellSpec fc;
  fc.frame = 3;
  fc.layer = "L_bg";
  fc.id = "i1";
  fc.element = "SAFE";
  l.frame_cells = {fc};
  l.palette = std::vector<Rgb>{{1, 2, 3}};
  l.flow_speed = 0.5;
  return l;
}

// Builds the same level twice and expects one fingerprint, then changes one field at a time and
// expects another. A field left out of the fingerprint would keep the old number, and an edited
// level would pass for unchanged.
TEST(CompileRecord, FingerprintIsStableAndCoversEveryWrittenField) {
  const LevelSpec base = sample_level();
  const std::uint64_t fp = level_fingerprint(base);
  EXPECT_EQ(level_fingerprint(sample_level()), fp);
  // Warnings do not change what is written.
  LevelSpec w = base;
  w.warnings.push_back("note");
  EXPECT_EQ(level_fingerprint(w), fp);

  // An edit has to write something other than the sample's value, or it fails through no fault of
  // the fingerprint. total_frames goes from 60 to 61, for instance, and the reset flag for score
  // from false to true.
  const std::vector<std::pair<const char*, std::function<void(LevelSpec&)>>> edits = {
      {"name", [](LevelSpec& l) { l.name = "第二关"; }},
      {"id", [](LevelSpec& l) { l.id.reset(); }},
      {"level_type", [](LevelSpec& l) { l.level_type = "TRANSITION"; }},
      {"slot", [](LevelSpec& l) { l.slot = "big"; }},
      {"total_frames", [](LevelSpec& l) { l.total_frames = 61; }},
      {"grid", [](LevelSpec& l) { l.grid = CellXY{7, 8}; }},
      {"params", [](LevelSpec& l) { l.params["timeLimit"] = 31; }},
      {"cells", [](LevelSpec& l) { l.cells[0].element = "SAFE"; }},
      {"assets", [](LevelSpec& l) { l.assets[0].x = 1; }},
      {"anims", [](LevelSpec& l) { l.anims[0].step = 2; }},
      {"exits", [](LevelSpec& l) { l.exits.win->ext.reset->score = true; }},
      {"screen text", [](LevelSpec& l) { l.exits.win->ext.screen_event->text = "t"; }},
      {"events", [](LevelSpec& l) { l.events.clear[0].frame = 7; }},
      {"audio", [](LevelSpec& l) { (*l.audio)[0].gain = 0.5f; }},
      {"audio none", [](LevelSpec& l) { l.audio.reset(); }},
      {"layers", [](LevelSpec& l) { l.layers[0].locked = true; }},
      {"object layer", [](LevelSpec& l) { l.objects[0].layer = "L_fg"; }},
      {"object id", [](LevelSpec& l) { l.objects[0].id = "o2"; }},
      {"object params", [](LevelSpec& l) { l.objects[0].params = nlohmann::json{{"c", 2}}; }},
      {"frame cells", [](LevelSpec& l) { l.frame_cells[0].alpha = 0.5; }},
      {"palette", [](LevelSpec& l) { (*l.palette)[0][2] = 4; }},
      {"flow", [](LevelSpec& l) { l.flow_speed = 1.0; }},
  };
  for (const auto& [what, edit] : edits) {
    // A fresh copy for every edit keeps the changes from adding up, so a failure points at the one
    // field named in the message.
    LevelSpec l = base;
    edit(l);
    EXPECT_NE(level_fingerprint(l), fp) << what;
  }
}

// Checks the start of the stream byte by byte on a level with just a name, then looks for the
// notation of nested values in a full one.
TEST(CompileRecord, FingerprintStreamLayout) {
  LevelSpec l;
  l.name = "a";
  std::string s = level_fingerprint_stream(l);
  // Version 8, then the name and its 0xFF end, then id absent.
  ASSERT_GE(s.size(), 18u);
  // The explicit length is needed because the bytes after \x08 are zero and would end a C string.
  // The offsets add up as 4 bytes of version, lowest byte first, 2 for the name and its end, then
  // 8 zero bytes for the absent id.
  EXPECT_EQ(s.substr(0, 4), std::string("\x08\x00\x00\x00", 4));
  EXPECT_EQ(s.substr(4, 2), std::string("a\xff", 2));
  EXPECT_EQ(s.substr(6, 8), std::string(8, '\0'));
  EXPECT_NE(s.find("Object {}\xff"), std::string::npos);
  EXPECT_NE(s.find("ExitSpec { end: None, win: None, lose: None }\xff"), std::string::npos);
  EXPECT_NE(s.find("FrameEvents { set: [], clear: [], toggle: [] }\xff"), std::string::npos);

  LevelSpec m = sample_level();
  std::string t = level_fingerprint_stream(m);
  EXPECT_NE(t.find("Some((7, 7))\xff"), std::string::npos);
  // Keys come out sorted, because nlohmann::json keeps an object in a std::map: timeLimit is
  // written first in the sample but stands after moveReward here. The order in which the keys were
  // written therefore does not reach the fingerprint.
  EXPECT_NE(t.find(R"(Object {"moveReward": Number(0.1), "timeLimit": Number(30), "winCondition": String("clearAll")})"),
            std::string::npos);
  EXPECT_NE(t.find(R"([(1, 2, "TRAP"), (3, 3, "STATIC:1,2,3")])"), std::string::npos);
  EXPECT_NE(t.find(R"([Anim { element: "TRAP", layer: None, from: 0, to: 10, dx: 1, dy: 0, step: 1 }])"),
            std::string::npos);
  EXPECT_NE(t.find(R"(win: Some(ExitCfg { to: Some("lv_b"), ext: ExitExt { reset: Some(ResetMask { lights: true, )"
                   R"(score: false, lives: true }), clip: None, sfx: None, screen_event: Some(ScreenEvent { key: )"
                   R"("cleared", text: None }) } }))"),
            std::string::npos);
  // The sample sets just layer, resource_id and key of the clip. The other values are the defaults
  // of AudioClipSpec, so a changed default would change the fingerprint of levels that never
  // mention it.
  EXPECT_NE(t.find(R"(Some([AudioClipSpec { layer: "音频", at: 0, offset_ms: 0, gain: 1.0, mute: false, file: None, )"
                   R"(resource_id: "res_1", key: "k" }]))"),
            std::string::npos);
}

// Texts inside the fingerprint: printable characters as they are, the rest
// escaped, a byte that starts no valid character as U+FFFD.
TEST(CompileRecord, FingerprintTextNotation) {
  // The literal a\xff is split from b because a hex escape takes in every hex digit that follows,
  // and b is one. The text x\xe2\x80y holds the first two bytes of a three-byte character: the
  // cut-off pair gives one U+FFFD, not two, and reading goes on at y.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\x01\x7f", R"("\t\r\n\u{1}\u{7f}")"},
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u{85}\u{2028}\u{2029}\u{feff}")"},
      {"a\xff"
       "b",
       R"("a\u{fffd}b")"},
      {"x\xe2\x80y", R"("x\u{fffd}y")"},
      {"é关 ~", R"("é关 ~")"},
      {"", R"("")"},
  };
  // Puts each text into a one-cell list, so the notation is matched from the opening bracket to
  // the 0xFF end and stray characters on either side break the match.
  for (const auto& [text, notation] : cases) {
    LevelSpec l;
    l.cells = {{0, 0, text}};
    EXPECT_NE(level_fingerprint_stream(l).find("[(0, 0, " + notation + ")]\xff"), std::string::npos) << notation;
  }
  // Several pieces in a row each start from nothing.
  LevelSpec l;
  l.anims = {{"TRAP", std::nullopt, 0, 1, 1, 0, 1}};
  l.layers = {{"L", "层", true, false}};
  const std::string s = level_fingerprint_stream(l);
  // The 0xFF in front is the end of the piece before. Matching from it shows that none of that
  // piece's text has been carried into this one.
  EXPECT_NE(s.find("\xff[Anim { element: \"TRAP\", layer: None, from: 0, to: 1, dx: 1, dy: 0, step: 1 }]\xff"),
            std::string::npos);
  EXPECT_NE(s.find("\xff[LayerSpec { id: \"L\", name: \"层\", visible: true, locked: false }]\xff"), std::string::npos);
}

// A level whose objects' text runs to megabytes, with texts that need
// escaping in its layers and ids: its fingerprint is the one an earlier,
// straightforward version of the compiler recorded for it, and it is the
// hash of the stream the record describes.
TEST(CompileRecord, FingerprintOfALargeLevelIsUnchanged) {
  const ParsedMaster parsed = parse_master(R"(## 大 · "q"
```json
{"grid": [150, 150], "totalFrames": 60,
 "layers": [{"name": "底 \"纹\"", "id": "L\"q\\\u0007é\u2028"}, {"name": "玩 法"}],
 "objects": [
  {"layer": "底 \"纹\"", "element": "STATIC", "rgb": [1, 2, 3], "pattern": "all"},
  {"layer": "玩 法", "element": "TRAP", "pattern": "checkerboard"},
  {"layer": "玩 法", "element": "blue", "at": [[1, 1], [2, 0], [149, 149]], "id": "x\u0001\"y"},
  {"layer": "玩 法", "element": "SAFE", "at": [[3, 3], [0, 0]], "id": "i_md_玩_法_5_5"},
  {"layer": "L\"q\\\u0007é\u2028", "element": "STATIC", "rgb": [9, 9, 9], "at": [[7, 7], [8, 8]], "id": "d"},
  {"layer": "玩 法", "element": "SAFE", "pattern": "border"}
 ]}
```
)");
  ASSERT_EQ(parsed.levels.size(), 1u);
  const LevelSpec& level = parsed.levels[0];
  // A fixed number, because comparing two results of the same code would not notice a change that
  // moves both.
  EXPECT_EQ(level_fingerprint(level), 12461836896164081764ull);
  const std::string stream = level_fingerprint_stream(level);
  // Keeps the sample above 1 MiB (1u << 20 is 1048576 bytes), so a shorter object notation cannot
  // quietly turn this into a test of a small level.
  EXPECT_GT(stream.size(), 1u << 20);
  // level_fingerprint has to agree with hashing the whole stream at once, or the stream tests
  // above would say nothing about the recorded number.
  EXPECT_EQ(hash::siphash13(stream), level_fingerprint(level));
  // (The layer id is trimmed: U+2028 is white space.)
  EXPECT_NE(stream.find(R"(ObjectSpec { layer: "L\"q\\\u{7}é", element: "STATIC:9,9,9", id: Some("d"), )"
                        R"(params: None, x: 8, y: 8 })"),
            std::string::npos);
}

// The digests of the levels as projects keep them in their meta: each level
// is told from what an earlier save or compile recorded, so a level that
// stayed the same keeps its digest. A frame model is read in pieces of 1 MiB,
// which end inside code points here.
TEST(CompileRecord, LevelDigestsAreTheOnesProjectsKeep) {
  // Declared before db, so it is destroyed after it and the folder outlives the open database.
  store::testing::TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  // Neither level gives an id; they show up below as lv_c0 and lv_c1.
  compile_masters(*db, R"(## 甲
```json
{"grid": [7, 7], "totalFrames": 30, "layers": [{"name": "玩"}],
 "objects": [{"layer": "玩", "element": "TRAP", "at": [[1, 1], [2, 3]]},
             {"layer": "玩", "element": "STATIC", "rgb": [1, 2, 3], "at": [[4, 4]], "id": "deco"}],
 "exit": {"win": {"to": "乙"}}}
```

## 乙
```json
{"objects": [{"element": "SAFE", "at": [[0, 0]]}], "palette": [[9, 9, 9]]}
```
)",
                  std::nullopt, "test", {});
  // A level of the editor's with a large model of one-, two-, three- and
  // four-byte characters, one with an empty model, one with none, and an
  // object of the first level shown on the last.
  std::string big;
  // Stops at the first size of 5 << 19 = 2621440 bytes or more, which is two and a half pieces of
  // 1 MiB. The widths start 4, 3, 1, 2, 1, 3, 2, 4 bytes; this mix is what lets a piece end in the
  // middle of a character.
  for (std::size_t i = 0; big.size() < (5u << 19); ++i)
    big += i % 7 == 0 ? "😀" : i % 3 == 0 ? "é" : i % 2 ? "关" : "a";
  for (const char* id : {"lv_big", "lv_empty", "lv_none"}) {
    store::Canvas c = store::new_canvas(id, std::string("编辑器 ") + id, "grid", 7, 7, "DIRECT");
    c.ord = 5;
    store::upsert_canvas(*db, c);
  }
  store::save_frames(*db, "lv_big", big);
  // An empty payload is saved here, while lv_none gets no save_frames call at all, so both ways of
  // having no content are covered.
  store::save_frames(*db, "lv_empty", "");
  store::set_object_levels(*db, "deco", {"lv_none"});

  // Worked out by the digest that read each model whole.
  const LevelDigests want = {{"lv_big", "7f3a35aa55bf5af5"},   {"lv_c0", "39e74e1916ed418e"},
                             {"lv_c1", "b97f9a8ed80b3002"},    {"lv_empty", "069b72314797e557"},
                             {"lv_none", "e2f6790afe0279a6"}};
  // The whole map is compared, so a level missing from the result or one too many fails as well.
  // The loop after it checks that asking for one level gives the same digest as asking for all.
  EXPECT_EQ(level_digests(*db), want);
  for (const auto& [id, digest] : want) EXPECT_EQ(level_digest(*db, id), digest) << id;
  // A level without a row still has its objects and model.
  EXPECT_EQ(level_digest(*db, "lv_gone"), "66b1b52b4f6ef1c4");

  // A model that is no UTF-8 is refused, as reading it whole refuses it.
  store::testing::exec(*db,
                       "UPDATE canvas_frames SET payload = CAST(X'7B22FF227D' AS TEXT) WHERE canvas_id = 'lv_empty'");
  // One unreadable model makes the whole call throw, so no partial map comes back. The CAST from a
  // blob is what gets such bytes into a text column, since SQLite does not check them.
  EXPECT_THROW(level_digests(*db), Error);
}

// In these cases ASCII letters, digits and the underscore stay, a blank or hyphen becomes an
// underscore, and a character beyond ASCII becomes u and its hex code point without padding. So é,
// U+00E9, gives ue9, and the full-width digit U+FF11 gives uff11 and not 1.
TEST(CompileRecord, NameEncoding) {
  EXPECT_EQ(encode_name("Abc_09"), "Abc_09");
  EXPECT_EQ(encode_name("星星"), "u661fu661f");
  EXPECT_EQ(encode_name("a b"), "a_b");
  EXPECT_EQ(encode_name("é-１"), "ue9_uff11");
  EXPECT_EQ(encode_name(""), "asset");
  EXPECT_EQ(component_id(""), "A_mdasset");
  EXPECT_EQ(component_id("星"), "A_mdu661f");
  // The match is exact: capitals, a leading blank and an empty string all count as not rx.
  EXPECT_FALSE(is_not_rx("rx"));
  for (const char* r : {"RX", " rx", "tx", ""}) EXPECT_TRUE(is_not_rx(r)) << r;
}

TEST(CompileRecord, SaveAndLoad) {
  ScratchDir dir;
  EXPECT_EQ(load_compiled_index(dir.path), CompiledIndex{});
  CompiledIndex idx;
  // Two values a double cannot hold: 2^64 - 1 and 2^53 + 1 = 9007199254740993. Going through a
  // double would round the second to 9007199254740992, and the level would look changed at the
  // next compile.
  idx.levels = {{"第一关", 18446744073709551615ull}, {"b", (1ull << 53) + 1}};
  idx.ids = {{"第一关", "lv_c0"}, {"b", "lv_b"}};
  save_compiled_index(idx, dir.path);
  // Compares the text itself, since a round trip alone would not notice a changed layout. Levels
  // keep their order as a list of pairs, while ids come out sorted by key.
  std::string text = fsx::read_file(compiled_index_path(dir.path));
  EXPECT_EQ(text,
            "{\n  \"levels\": [\n    [\n      \"第一关\",\n      18446744073709551615\n    ],\n    [\n      \"b\",\n"
            "      9007199254740993\n    ]\n  ],\n  \"ids\": {\n    \"b\": \"lv_b\",\n    \"第一关\": \"lv_c0\"\n  }\n}");
  EXPECT_EQ(load_compiled_index(dir.path), idx);
  EXPECT_EQ(compiled_index_json(CompiledIndex{}), "{\n  \"levels\": [],\n  \"ids\": {}\n}");
}

// ids may be missing and an unknown key is passed over. The record may also be an array that gives
// levels and ids by position.
TEST(CompileRecord, ReadingForms) {
  auto r = read_compiled_index(R"({"levels": [["a", 1]], "extra": {"x": 1}})");
  EXPECT_EQ(r.levels.size(), 1u);
  EXPECT_TRUE(r.ids.empty());
  auto p = read_compiled_index(R"([[["a", 2]], {"a": "lv"}])");
  EXPECT_EQ(p.ids.at("a"), "lv");
  // Caught by hand and not with EXPECT_THROW, because the wording is checked too. The missing
  // elements are noticed at the closing bracket, hence column 2.
  try {
    read_compiled_index("[]");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid length 0, expected struct CompiledIndex with 2 elements at line 1 column 2");
  }
  // levels is required. A fingerprint has to be written as a non-negative integer, so 1.0 is
  // refused although its value is whole, and so is text after the closing brace.
  EXPECT_THROW(read_compiled_index(R"({"ids": {}})"), Error);
  EXPECT_THROW(read_compiled_index(R"({"levels": [["a", 1.0]]})"), Error);
  EXPECT_THROW(read_compiled_index(R"({"levels": [["a", -1]]})"), Error);
  EXPECT_THROW(read_compiled_index(R"({"levels": []} x)"), Error);
}

TEST(CompileRecord, DamagedRecordWarnsAndRebuilds) {
  ScratchDir dir;
  fs::create_directories(dir.path / ".vrk");
  // The text breaks off before its last two brackets, as a half-written file would. Loading must
  // still return an empty index and not throw.
  fsx::atomic_write(compiled_index_path(dir.path), "{\"levels\": [[\"a\", 1]");
  log::Capture cap;
  EXPECT_EQ(load_compiled_index(dir.path), CompiledIndex{});
  EXPECT_NE(cap.err().find("[compile] ⚠ 编译记录「.vrk/compiled.json」读不出来"), std::string::npos) << cap.err();
  // A missing record is the normal first compile: no warning.
  ScratchDir empty;
  log::Capture cap2;
  EXPECT_EQ(load_compiled_index(empty.path), CompiledIndex{});
  EXPECT_TRUE(cap2.err().empty());
}

// Whatever stands at the record that is no record of the project's own
// counts as missing and is named; nothing is read through a link, from a
// pipe or past the bound.
TEST(CompileRecord, ARecordThatIsNoPlainFileOrTooBigCountsAsMissingAndIsNamed) {
  CompiledIndex good;
  good.levels = {{"甲", 1}};
  struct Row {
    const char* what;
    std::function<void(const fs::path& record, const fs::path& outside)> plant;
    const char* named;  // nullptr: missing without a word
  };
  // The lambdas use the comma operator to remove the record before a folder or pipe takes its
  // place. The last row grows the file to 3ull << 30 = 3221225472 bytes without writing data; the
  // ull matters, since 3 << 30 does not fit a 32-bit int.
  const Row rows[] = {
      {"removed", [](const fs::path& r, const fs::path&) { fs::remove(r); }, nullptr},
      {".vrk removed", [](const fs::path& r, const fs::path&) { fs::remove_all(r.parent_path()); }, nullptr},
      {"folder", [](const fs::path& r, const fs::path&) { fs::remove(r), fs::create_directory(r); }, "是文件夹"},
      {"FIFO", [](const fs::path& r, const fs::path&) { fs::remove(r), ::mkfifo(r.c_str(), 0644); }, "不是普通文件"},
      {"link to a good record",
       [](const fs::path& r, const fs::path& out) {
         // The link leads to an exact copy of the good record, so the content gives no ground for
         // refusal and the link itself has to be the reason.
         fs::copy_file(r, out / "record.json");
         fs::remove(r);
         fs::create_symlink(out / "record.json", r);
       },
       "是链接"},
      {"linked .vrk",
       [](const fs::path& r, const fs::path& out) {
         // Here compiled.json is a plain file and the folder above it is the link, so a check of
         // the last path component alone would let it through.
         fs::copy_file(r, out / "compiled.json");
         fs::remove_all(r.parent_path());
         fs::create_directory_symlink(out, r.parent_path());
       },
       ".vrk 是链接"},
      {"3 GiB sparse", [](const fs::path& r, const fs::path&) { fs::resize_file(r, 3ull << 30); }, "上限"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir, outside;
    save_compiled_index(good, dir.path);
    // Shows that the record loads before it is changed. Without this, a row could pass because
    // saving had failed.
    ASSERT_EQ(load_compiled_index(dir.path), good);
    row.plant(compiled_index_path(dir.path), outside.path);
    log::Capture cap;
    const LoadedRecord loaded = load_compiled_record(dir.path);
    // found is false in every row, while unusable holds a reason just where something stands in
    // the record's place that cannot be used.
    EXPECT_FALSE(loaded.found);
    EXPECT_EQ(loaded.index, CompiledIndex{});
    if (row.named) {
      ASSERT_TRUE(loaded.unusable.has_value());
      EXPECT_NE(record_unusable_note(*loaded.unusable).find(std::string("编译记录「.vrk/compiled.json」") + ""),
                std::string::npos);
      EXPECT_NE(loaded.unusable->find(row.named), std::string::npos) << *loaded.unusable;
    } else {
      EXPECT_FALSE(loaded.unusable.has_value());
    }
  }
}

TEST(CompileRecord, UnwritableRecordWarns) {
  ScratchDir dir;
  // A file where the folder should be.
  fsx::atomic_write(dir.path / ".vrk", "x");
  log::Capture cap;
  // Has to return and not throw, since a compile does not depend on its record being written; the
  // warning says as much.
  save_compiled_index(CompiledIndex{}, dir.path);
  EXPECT_NE(cap.err().find("[compile] ⚠ 写编译记录失败（不影响本次编译）："), std::string::npos);
}

}  // namespace
}  // namespace tavik::compile
