/*
 * Tests reading and writing of artifacts and their records, mostly by comparing JSON text with
 * expected values and error messages with expected fragments. Documents come either from doc(),
 * which adds keys to a minimal valid text, or from rich(), which fills an Artifact to be written
 * and read back. error_of turns a thrown Error into its message, so tables of cases can hold good
 * and bad input side by side, with an empty expected message meaning that the text must read. The
 * golden texts fix key order and null handling, and the same declared order governs the positional
 * array form.
 */
#include "engine/engine/artifact/artifact.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <random>

namespace tavik::artifact {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The ten required keys of a 7 × 7 artifact.
const std::string kRequired =
    R"("device_id":"dev","width":7,"height":7,"topology_mode":"star","universe_ranges":"1-49:0:0",)"
    R"("precomputed":[],"preview_pixels":[],"step_channel_base":1,"step_channels_per_tile":3,"layout":"row-major")";

// A non-empty `extra` must start with a comma, since it is pasted straight after the last required
// key. Repeating a required key in it produces a duplicate, which the reader refuses.
std::string doc(const std::string& extra = "") { return "{" + kRequired + extra + "}"; }

// The message of the error `f` throws (empty when it throws none).
template <class F>
std::string error_of(F f) {
  // Only Error is caught; an exception of another type passes through and fails the test that
  // called this.
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// The lambda delays `expr` until error_of is inside its try block. An expression that throws
// nothing yields an empty message, in which a non-empty `part` is not found, so the check fails as
// it should.
#define EXPECT_FAILS_WITH(expr, part)                      \
  do {                                                     \
    std::string m_ = error_of([&] { (void)(expr); });      \
    EXPECT_NE(m_.find(part), std::string::npos) << m_;     \
  } while (0)

// The grid is 2 × 1, so colour frames hold 2 × 1 × 3 = 6 bytes and index frames 2. Changing the
// width or height means resizing the frames of the document, the level and the clip, or reading
// back fails its size check.
Artifact rich() {
  Artifact a;
  a.device_id = "dev_1";
  a.judge = JudgeMode::Playback;
  a.version = "1.2.3";
  a.width = 2;
  a.height = 1;
  a.topology_mode = "star";
  a.universe_ranges = "1-2:0:0";
  // Each tile takes three channels, so tile 0 starts at channel 1 and tile 1 at channel 4.
  a.precomputed = {{0, 0, 1, 3}, {1, 0, 4, 3}};
  a.preview_pixels = {{Pixel{0, 80, 200}, Pixel{200, 30, 30}}};
  a.frames = {{1, 2, 3, 4, 5, 6}};
  a.object_index_frames = {{0, 1}};
  a.objects = {ArtifactObject{1, "ELIMINATE", -50, "res_a", 0.5f, 2}};
  a.binding_hash = "abc";
  ArtifactLevel l;
  l.id = "lv_1";
  // Quotes, a backslash, a line break and non-ASCII text make the round trip depend on correct
  // escaping.
  l.name = "第一关 \"引号\" \\ \n";
  l.level_type = "NORMAL";
  l.game_mode = "score";
  l.game_params = R"({"maxLives":3})";
  l.next_level_id = "lv_2";
  l.on_win_ext = ExitExt{ResetMask{true, false, true}, "big", "res_s", ScreenEvent{"k", std::nullopt}};
  // Present but empty, unlike next_ext, which stays absent: the round trip must keep the two
  // apart.
  l.on_lose_ext = ExitExt{};
  l.frames = {{9, 9, 9, 8, 8, 8}, {0, 0, 0, 255, 255, 255}};
  l.object_index_frames = {{1, 0}, {0, 0}};
  l.part_index_frames = {{0, 0}, {0, 0}};
  l.objects = {ArtifactObject{1, std::nullopt, 100, std::nullopt, 1.0f, 1}};
  l.sounds = {ArtifactSound{0, 10, "res_a", 250, 0.1f}};
  a.levels = {l};
  ArtifactLevel c;
  c.id = "clip";
  c.name = "大关转场";
  c.level_type = "TRANSITION";
  c.slot = "big";
  c.frames = {{1, 1, 1, 2, 2, 2}};
  a.clips = {c};
  a.resources = {{"res_a", "audio/mpeg", "QUJD"}};
  a.screens = {{"主屏", 1920, 1080, {{"index.html", "PGh0bWw+", ""}}}};
  a.entry_level = "第一关";
  a.universe_targets = {{0, "192.0.2.1:6454"}};
  a.compatible_products = {"cindrel"};
  a.required_topology = RequiredTopology{2, 1, 170};
  a.step_channel_base = 1;
  a.step_channels_per_tile = 3;
  a.rx_port = 6454;
  a.layout = "snake";
  return a;
}

TEST(ArtifactDocument, MinimalDocumentGoldenText) {
  Artifact a = read_artifact(doc());
  EXPECT_EQ(a.judge, JudgeMode::Score);
  EXPECT_EQ(a.version, "");
  EXPECT_EQ(a.rx_port, 0u);
  EXPECT_FALSE(a.entry_level);
  EXPECT_FALSE(a.required_topology);
  EXPECT_TRUE(a.levels.empty() && a.clips.empty() && a.frames.empty() && a.objects.empty());
  // rx_port is 0 and therefore missing from the text, while the absent entry_level and
  // required_topology are written as null.
  EXPECT_EQ(artifact_json(a),
            R"({"device_id":"dev","judge":"score","version":"","width":7,"height":7,"topology_mode":"star",)"
            R"("universe_ranges":"1-49:0:0","precomputed":[],"preview_pixels":[],"frames":[],)"
            R"("object_index_frames":[],"objects":[],"binding_hash":"","levels":[],"clips":[],"resources":[],)"
            R"("screens":[],"entry_level":null,"universe_targets":[],"compatible_products":[],)"
            R"("required_topology":null,"step_channel_base":1,"step_channels_per_tile":3,"layout":"row-major"})");
}

TEST(ArtifactDocument, RichArtifactRoundTrips) {
  Artifact a = rich();
  std::string text = artifact_json(a);
  EXPECT_NE(text.find(R"("step_channels_per_tile":3,"rx_port":6454,"layout":"snake"})"), std::string::npos);
  Artifact back = read_artifact(text);
  // Equality is member by member, so a member lost in writing or reading shows up only if rich()
  // gives it a value other than its default.
  EXPECT_EQ(back, a);
  EXPECT_EQ(artifact_json(back), text);
}

TEST(ArtifactDocument, FileIsReplacedWholeAndMissingFolderFails) {
  std::random_device rd;
  // The random part keeps test runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("tavik-art-" + std::to_string(rd()));
  fs::create_directories(dir);
  Artifact a = rich();
  write_artifact(a, dir / "a.vrka");
  a.levels.clear();
  // The second text is shorter than the first, so leftover bytes of the old file would make the
  // read below fail.
  write_artifact(a, dir / "a.vrka");
  EXPECT_EQ(read_artifact(fsx::read_file(dir / "a.vrka")), a);
  // The writer does not create the missing parent folder; it throws.
  EXPECT_THROW(write_artifact(a, dir / "missing" / "a.vrka"), Error);
  fs::remove_all(dir);
}

TEST(ArtifactDocument, TextsThatAreNoUtf8AreWrittenReadably) {
  Artifact a = rich();
  // The byte 0xFF cannot occur in UTF-8. Writing replaces it with U+FFFD and keeps the characters
  // on both sides, so the document can still be read.
  a.levels[0].name = "关\xff卡";
  Artifact back = read_artifact(artifact_json(a));
  EXPECT_EQ(back.levels[0].name, "关\uFFFD卡");
}

TEST(ArtifactDocument, NonFiniteGainIsRefusedWhenWriting) {
  Artifact a = rich();
  a.levels[0].sounds[0].gain = NAN;
  EXPECT_FAILS_WITH(artifact_json(a), "音量不是有限数");
  // Starts afresh so that the NaN set above cannot cause the next error; this one must come from
  // the document's own object list.
  a = rich();
  a.objects[0].sound_gain = INFINITY;
  EXPECT_THROW(artifact_json(a), Error);
}

TEST(ArtifactDocument, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // With several keys missing, the message names the first in declared order, hence `device_id`
  // for a text that has only a height. Unknown keys such as "notes" are skipped with their nested
  // value. The "precomputed" case fails as a duplicate because doc() already supplies that key.
  // Key spelling differs by record: screen files use data_b64 and resources dataB64, and neither
  // accepts the other's form. The last text lacks its closing brace and checks that the message
  // carries a position.
  std::vector<Case> cases = {
      {R"({"device_id":"d","width":7,"height":7,"topology_mode":"s","universe_ranges":"","precomputed":[],)"
       R"("preview_pixels":[],"step_channel_base":1,"step_channels_per_tile":3})",
       "missing field `layout`"},
      {R"({"height":7})", "missing field `device_id`"},
      {doc(R"(,"version":"1","version":"2")"), "duplicate field `version`"},
      {doc(R"(,"notes":{"a":[1,{"b":null}]})"), ""},
      {doc(R"(,"judge":"playback")"), ""},
      {doc(R"(,"judge":"Playback")"), "unknown variant `Playback`, expected `score` or `playback`"},
      {doc(R"(,"judge":"PLAYBACK")"), "unknown variant"},
      {doc(R"(,"judge":{"playback":null})"), ""},
      {doc(R"(,"judge":null)"), "invalid type"},
      {doc(R"(,"judge":1)"), "invalid type"},
      {doc(R"(,"precomputed":[[0,0,1,3]])"), "duplicate field `precomputed`"},
      {doc(R"(,"levels":null)"), "invalid type: null"},
      {doc(R"(,"required_topology":null)"), ""},
      {doc(R"(,"required_topology":{"tileCount":49,"portsNeeded":1})"), "missing field `maxTilesPerPort`"},
      {doc(R"(,"required_topology":[49,1,170])"), ""},
      {doc(R"(,"universe_targets":[[1,"10.0.0.1"]])"), ""},
      {doc(R"(,"universe_targets":[["1","10.0.0.1"]])"), "invalid type: string \"1\""},
      {doc(R"(,"screens":[{"id":"s","files":[{"path":"a","dataB64":"QQ=="}]}])"), "missing field `data_b64`"},
      {doc(R"(,"resources":[{"id":"r","data_b64":"QQ=="}])"), "missing field `dataB64`"},
      {R"("artifact")", "invalid type: string \"artifact\", expected struct Artifact"},
      {"{" + kRequired, " at line 1 column"},
  };
  for (const auto& c : cases) {
    std::string m = error_of([&] { read_artifact(c.text); });
    if (c.error.empty()) EXPECT_EQ(m, "") << c.text;
    else EXPECT_NE(m.find(c.error), std::string::npos) << c.text << "\n→ " << m;
  }
}

TEST(ArtifactDocument, UnsignedFieldRules) {
  auto with_base = [](const std::string& v) {
    std::string r = kRequired;
    // The 21 characters are the quoted key, the colon and the digit 1. The value is replaced in
    // place because a second step_channel_base would be refused as a duplicate.
    r.replace(r.find("\"step_channel_base\":1"), 21, "\"step_channel_base\":" + v);
    return "{" + r + "}";
  };
  // Zero is accepted on reading. 256 and -1 are integers outside the 8-bit range and give "invalid
  // value", while 1.0 is no integer at all and gives "invalid type".
  EXPECT_EQ(read_artifact(with_base("0")).step_channel_base, 0);
  EXPECT_FAILS_WITH(read_artifact(with_base("256")), "invalid value");
  EXPECT_FAILS_WITH(read_artifact(with_base("-1")), "invalid value");
  EXPECT_FAILS_WITH(read_artifact(with_base("1.0")), "invalid type");
}

TEST(ArtifactDocument, PrecomputedPixelsAndRows) {
  auto with = [](const std::string& key, const std::string& v) {
    std::string r = kRequired;
    // Works only for keys whose value in kRequired is an empty list, as with the two used below.
    std::string k = "\"" + key + "\":[]";
    r.replace(r.find(k), k.size(), "\"" + key + "\":" + v);
    return "{" + r + "}";
  };
  EXPECT_EQ(read_artifact(with("precomputed", "[[0,0,1,3]]")).precomputed,
            (std::vector<PrecomputedEntry>{{0, 0, 1, 3}}));
  // The order is tile, universe, channel, channels. Three elements are too few and a fifth is
  // trailing, while 65536 and 256 lie one above the limits of the 16-bit channel and the 8-bit
  // universe.
  EXPECT_FAILS_WITH(read_artifact(with("precomputed", "[[0,0,1]]")), "invalid length 3");
  EXPECT_FAILS_WITH(read_artifact(with("precomputed", "[[0,0,1,3,0]]")), "trailing characters");
  EXPECT_FAILS_WITH(read_artifact(with("precomputed", "[[0,0,65536,3]]")), "expected u16");
  EXPECT_FAILS_WITH(read_artifact(with("precomputed", "[[0,256,1,3]]")), "expected u8");
  EXPECT_FAILS_WITH(read_artifact(with("preview_pixels", "[[[255,0]]]")), "invalid length 2");
  // An empty row is still a row, so the size is 1 and not 0.
  EXPECT_EQ(read_artifact(with("preview_pixels", "[[]]")).preview_pixels.size(), 1u);
}

TEST(ArtifactDocument, ArrayForm) {
  Artifact a = rich();
  json obj = json::parse(artifact_json(a));
  // Must follow the declared order, since the array form has no names and assigns values by
  // position alone.
  const char* keys[] = {"device_id", "judge", "version", "width", "height", "topology_mode", "universe_ranges",
                        "precomputed", "preview_pixels", "frames", "object_index_frames", "objects",
                        "binding_hash", "levels", "clips", "resources", "screens", "entry_level",
                        "universe_targets", "compatible_products", "required_topology", "step_channel_base",
                        "step_channels_per_tile", "rx_port", "layout"};
  json arr = json::array();
  // rich() has a non-zero rx_port, so that key is in the text. With 0 it would be left out, and
  // obj[k] would insert a null in its place.
  for (const char* k : keys) arr.push_back(obj[k]);
  EXPECT_EQ(read_artifact(arr.dump()), a);
  // Dropping the layout leaves 24 of 25 elements. The two pushes then restore it and add a 26th,
  // which is the trailing one.
  arr.erase(arr.size() - 1);
  EXPECT_FAILS_WITH(read_artifact(arr.dump()), "invalid length 24, expected struct Artifact with 25 elements");
  arr.push_back("row-major");
  arr.push_back(1);
  EXPECT_FAILS_WITH(read_artifact(arr.dump()), "trailing characters");
}

TEST(ArtifactDocument, SizesOfAnArtifactFromOutsideAreChecked) {
  struct Case {
    std::string extra;
    std::string error;
  };
  std::string frame147 = "[" + std::string(146 * 2, ' ') + "]";
  // Builds 147 zeros, the 7 × 7 × 3 bytes of one colour frame; the index frame below needs one
  // byte per tile, 49.
  std::string ok_frame = "[";
  for (int i = 0; i < 147; ++i) ok_frame += i ? ",0" : "0";
  ok_frame += "]";
  std::string ok_index = "[";
  for (int i = 0; i < 49; ++i) ok_index += i ? ",0" : "0";
  ok_index += "]";
  // Frames are numbered from 1 in the messages: the short index frame stands second and is
  // reported as 2. Faults inside a level or clip also give its name.
  std::vector<Case> cases = {
      {",\"frames\":[" + ok_frame + "]", ""},
      {",\"frames\":[[1,2,3]]", "第 1 帧颜色长度不对：期望 147 字节，实际 3"},
      {",\"object_index_frames\":[" + ok_index + ",[1]]", "第 2 帧对象索引长度不对"},
      {R"(,"levels":[{"id":"a","name":"一","frames":[[1]]}])", "关卡「一」第 1 帧颜色长度不对"},
      {R"(,"clips":[{"id":"a","name":"c","partIndexFrames":[[1]]}])", "片段「c」第 1 帧部件索引长度不对"},
  };
  for (const auto& c : cases) {
    std::string m = error_of([&] { read_artifact(doc(c.extra)); });
    if (c.error.empty()) EXPECT_EQ(m, "");
    else EXPECT_NE(m.find(c.error), std::string::npos) << m;
  }
  auto with_ranges = [](const std::string& ranges, int w, int h) {
    Artifact a;
    a.width = w;
    a.height = h;
    a.universe_ranges = ranges;
    a.layout = "row-major";
    return artifact_json(a);
  };
  // A range that ends before it starts holds no tile.
  EXPECT_EQ(read_artifact(with_ranges("1-49:0;9-5:1", 7, 7)).universe_ranges, "1-49:0;9-5:1");
  // 171 tiles of three channels need 513, one more than a universe has; 170 need 510 and fit.
  EXPECT_FAILS_WITH(read_artifact(with_ranges("1-171:0", 20, 20)), "超出 512 通道");
  // The 400 tiles are spread over three universes as 170, 170 and 60.
  EXPECT_NO_THROW(read_artifact(with_ranges("1-170:0;171-340:1;341-400:2", 20, 20)));
  EXPECT_NO_THROW(read_artifact(with_ranges("", 20, 20)));
  EXPECT_NO_THROW(read_artifact(with_ranges("", 256, 170)));
  // 256 × 170 = 43520 is exactly kMaxTiles and passes above; one more column makes 43690.
  EXPECT_FAILS_WITH(read_artifact(with_ranges("", 257, 170)), "产物格阵过大");
  // The product is 2^32, which would wrap to 0 in 32 bits and pass as an empty grid, so the check
  // has to multiply in 64 bits.
  EXPECT_FAILS_WITH(read_artifact(with_ranges("", 65536, 65536)), "产物格阵过大");
  EXPECT_NO_THROW(read_artifact(with_ranges("", 0, 0)));
}

TEST(ArtifactDocument, PlaybackKinds) {
  struct Case {
    std::string kind;
    bool playback;
  };
  // Letter case and surrounding blanks are ignored, including the ideographic space U+3000, but
  // the remaining word must match whole: "standbyx" is no playback kind.
  for (const auto& c : std::vector<Case>{{" show ", true},
                                         {"FX", true},
                                         {"Standby", true},
                                         {"interactive", false},
                                         {"", false},
                                         {"standbyx", false},
                                         {"\u3000show\u3000", true}}) {
    EXPECT_EQ(is_playback_kind(c.kind), c.playback) << c.kind;
  }
}

TEST(LevelRecords, IdAndNameOnlyGoldenText) {
  ArtifactLevel l = read_level_text(R"({"id":"a","name":"b"})");
  EXPECT_EQ(l.level_type, "");
  EXPECT_FALSE(l.game_mode || l.game_params || l.next_ext || l.slot);
  EXPECT_EQ(level_json(l),
            R"({"id":"a","name":"b","levelType":"","gameMode":null,"gameParams":null,"nextLevelId":null,)"
            R"("onWinLevelId":null,"onLoseLevelId":null,"nextExt":null,"onWinExt":null,"onLoseExt":null,)"
            R"("slot":null,"frames":[],"objectIndexFrames":[],"partIndexFrames":[],"objects":[],"sounds":[]})");
  // Only the first two positions are required; the other fifteen take the same defaults as missing
  // keys in the object form.
  EXPECT_EQ(read_level_text(R"(["a","b"])"), l);
}

TEST(LevelRecords, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Seventeen valid members followed by one more, so nothing but the extra element can cause the
  // error.
  std::string eighteen = R"(["a","b","",null,null,null,null,null,null,null,null,null,[],[],[],[],[],1])";
  // Lists must be arrays: neither null nor a base64 string stands for frames. gameParams has to be
  // JSON carried as text, not a nested object, and flags accept neither 1 nor "true". The five
  // nulls for nextExt are one more than its four members.
  std::vector<Case> cases = {
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"levelType":"x"})", "missing field `id`"},
      {R"(["a"])", "invalid length 1, expected struct ArtifactLevel with 17 elements"},
      {eighteen, "trailing characters"},
      {R"({"id":"a","name":"b","gameParams":{"maxLives":3}})", "invalid type: map"},
      {R"({"id":"a","name":"b","frames":[[255,0,256]]})", "invalid value: integer `256`"},
      {R"({"id":"a","name":"b","frames":"AAAA"})", "invalid type: string"},
      {R"({"id":"a","name":"b","frames":null})", "invalid type: null"},
      {R"({"id":"a","name":"b","objects":[{"score":1}]})", "missing field `slot`"},
      {R"({"id":"a","name":"b","sounds":[{"startFrame":1,"resourceId":"r"}]})", "missing field `endFrame`"},
      {R"({"id":"a","name":"b","sounds":[{"startFrame":1,"endFrame":2,"resourceId":"r","gain":1,"gain":2}]})",
       "duplicate field `gain`"},
      {R"({"id":"a","name":"b","nextExt":{"reset":{"lights":1}}})", "invalid type: integer"},
      {R"({"id":"a","name":"b","nextExt":{"reset":{"lights":"true"}}})", "invalid type: string"},
      {R"({"id":"a","name":"b","nextExt":{"screenEvent":{"text":"x"}}})", "missing field `key`"},
      {R"({"id":"a","name":"b","nextExt":{"clip":"a","clip":"b"}})", "duplicate field `clip`"},
      {R"({"id":"a","name":"b","nextExt":{"screenEvent":[]}})",
       "invalid length 0, expected struct ScreenEvent with 2 elements"},
      {R"({"id":"a","name":"b","nextExt":[null,null,null,null,null]})", "trailing characters"},
      {R"({"id":"a","name":"b","nextExt":"x"})", "expected struct ExitExt"},
  };
  for (const auto& c : cases) {
    std::string m = error_of([&] { read_level_text(c.text); });
    EXPECT_NE(m.find(c.error), std::string::npos) << c.text << "\n→ " << m;
  }
}

TEST(LevelRecords, FieldValues) {
  // "Slot" and "sound_gain" are unknown here because keys are case-sensitive and exact, so both
  // are skipped, the first with its nested value. The three-byte frame is accepted, since a level
  // read alone has no grid to be measured against.
  ArtifactLevel l = read_level_text(
      R"({"id":"a","name":"b","Slot":{"x":[1]},"sound_gain":2,"gameParams":"{\"maxLives\":3}",)"
      R"("frames":[[255,0,0]],"objects":[{"slot":3}],)"
      R"("sounds":[{"startFrame":1,"endFrame":2,"resourceId":"r"}]})");
  EXPECT_FALSE(l.slot);
  EXPECT_EQ(l.game_params, R"({"maxLives":3})");
  EXPECT_EQ(l.frames, (std::vector<ByteList>{{255, 0, 0}}));
  EXPECT_EQ(l.objects, (std::vector<ArtifactObject>{ArtifactObject{3, std::nullopt, 0, std::nullopt, 1.0f, 1}}));
  EXPECT_EQ(l.sounds, (std::vector<ArtifactSound>{ArtifactSound{1, 2, "r", 0, 1.0f}}));

  // The second object is positional and stops after the gain, leaving the part count at its
  // default of 1.
  auto objects = read_objects_text(R"([{"slot":255,"soundGain":2,"score":-50},[4,null,0,null,0.5]])");
  EXPECT_EQ(objects[0].slot, 255);
  // A gain may be given as the integer 2 and is written as 2.0; the slot, an integer field,
  // refuses 3.0 below.
  EXPECT_EQ(object_json(objects[0]),
            R"({"slot":255,"cap":null,"score":-50,"soundResourceId":null,"soundGain":2.0,"partCount":1})");
  EXPECT_EQ(object_json(objects[1]),
            R"({"slot":4,"cap":null,"score":0,"soundResourceId":null,"soundGain":0.5,"partCount":1})");
  EXPECT_FAILS_WITH(read_objects_text(R"([{"slot":256}])"), "invalid value");
  EXPECT_FAILS_WITH(read_objects_text(R"([{"slot":-1}])"), "invalid value");
  EXPECT_FAILS_WITH(read_objects_text(R"([{"slot":3.0}])"), "invalid type");
  // The gain is held as a float but written with its short digits, 0.1, not with the longer ones
  // of the value widened to double.
  EXPECT_EQ(sound_json(read_sounds_text(R"([{"startFrame":1,"endFrame":2,"resourceId":"r","gain":0.1}])")[0]),
            R"({"startFrame":1,"endFrame":2,"resourceId":"r","offsetMs":0,"gain":0.1})");
}

TEST(ExitExtras, ReadAndWrite) {
  // An empty object or array gives extras that are present with nothing set; only null gives no
  // extras at all.
  auto e = read_exit_ext_text("{}");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ExitExt{});
  EXPECT_EQ(exit_ext_json(e), R"({"reset":null,"clip":null,"sfx":null,"screenEvent":null})");
  EXPECT_EQ(read_exit_ext_text("[]"), ExitExt{});
  EXPECT_FALSE(read_exit_ext_text("null"));
  EXPECT_EQ(exit_ext_json(std::nullopt), "null");

  // "screen_event" is an unknown key and is ignored, so the null under the proper key leaves the
  // event absent. An empty reset takes the defaults, with lives true, and the empty sfx stays an
  // empty string instead of becoming absent.
  e = read_exit_ext_text(R"({"reset":{},"sfx":"","screen_event":{"key":"x"},"screenEvent":null})");
  EXPECT_EQ(e->reset, (ResetMask{false, false, true}));
  EXPECT_EQ(e->sfx, "");
  EXPECT_FALSE(e->screen_event);

  // The inner two-element reset sets lights and score and leaves lives at its default, true. Its
  // record has three members, so four values fail below.
  e = read_exit_ext_text(R"([[true,true],"big",null,["k","t"]])");
  EXPECT_EQ(exit_ext_json(e),
            R"({"reset":{"lights":true,"score":true,"lives":true},"clip":"big","sfx":null,)"
            R"("screenEvent":{"key":"k","text":"t"}})");
  EXPECT_FAILS_WITH(read_exit_ext_text(R"({"reset":[true,true,true,true]})"), "trailing characters");
}

TEST(ArtifactRecords, KeyLookupAndReaderEntryPoints) {
  // Positions count from 0, so the last of the seventeen level keys is 16.
  EXPECT_EQ(level_field("sounds"), 16u);
  EXPECT_EQ(object_field("partCount"), 5u);
  EXPECT_FALSE(object_field("sound_gain"));
  EXPECT_FALSE(object_field("Slot"));
  EXPECT_EQ(sound_field("gain"), 4u);
  EXPECT_EQ(resource_field("dataB64"), 2u);
  EXPECT_FALSE(resource_field("data_b64"));
  EXPECT_EQ(exit_ext_field("screenEvent"), 3u);
  EXPECT_FALSE(exit_ext_field("screen_event"));
  EXPECT_EQ(reset_mask_field("lives"), 2u);
  EXPECT_EQ(screen_event_field("text"), 1u);

  tavik::json::Reader r(R"({"a":{"reset":[true]},"b":null,"c":"playback"})");
  r.begin_object();
  std::string_view key;
  // Each next_key must be followed by reading exactly one value. A record reader that left part of
  // its value behind, even the null under "b", would upset the next call.
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(read_exit_ext(r)->reset, (ResetMask{true, false, true}));
  ASSERT_TRUE(r.next_key(key));
  EXPECT_FALSE(read_exit_ext(r));
  ASSERT_TRUE(r.next_key(key));
  EXPECT_EQ(read_judge_mode(r), JudgeMode::Playback);
  EXPECT_FALSE(r.next_key(key));
  r.finish();
}

TEST(ParsedValues, LevelsObjectsAndSounds) {
  json args = json::parse(R"({"levels":null,"clips":[{"id":"c","name":"n","slot":"big"}],"bad":{"id":"x"}})");
  // A null list and a missing key both give nothing here, whereas a null "levels" in an artifact
  // document is an error.
  EXPECT_FALSE(level_from_json(args, "levels"));
  EXPECT_FALSE(level_from_json(args, "missing"));
  auto clips = level_from_json(args, "clips");
  ASSERT_TRUE(clips);
  EXPECT_EQ(clips->at(0).slot, "big");
  EXPECT_FAILS_WITH(level_from_json(args, "bad"), "invalid type: map");
  EXPECT_EQ(object_from_json(json::parse(R"([{"slot":1,"soundGain":2}])"))[0].sound_gain, 2.0f);
  EXPECT_FAILS_WITH(object_from_json(json::parse(R"({"slot":1})")), "invalid type");
  // The first position is startFrame, so the string fails by type before the missing elements are
  // noticed.
  EXPECT_FAILS_WITH(sound_from_json(json::parse(R"([["a"]])")), "invalid type");
  // An object has six members; the 9 is a seventh and must be refused for parsed values just as
  // for text.
  EXPECT_THROW(object_from_json(json::parse(R"([[1,null,0,null,1.0,1,9]])")), Error);
}

}  // namespace
}  // namespace tavik::artifact
