/*
 * Checks how a content pack is written to disk, from the bytes of one frames file up to the merged
 * manifest.json. The helpers build a small artifact and a minimal request, write_content_pack
 * exports them into a temporary folder, and the tests read the files back and compare them with
 * literal text, sizes or error messages. Several tests depend on the order of an export: an
 * unreadable manifest or a doubled slot is refused before anything is written, the play's files
 * come before the clips, and the manifest comes last. Others cover which ids are accepted and how
 * links are treated, both in the pack and in place_in_project.
 */
#include "engine/engine/artifact/content_pack.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/artifact/artifact.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <random>

namespace tavik::content_pack {
namespace {

namespace fs = std::filesystem;
using artifact::Artifact;
using artifact::ArtifactLevel;
using nlohmann::json;

// Owns one folder under the system's temporary directory for the length of a test. Two random
// numbers in the name keep tests that run at the same time out of each other's folder.
class TempDir {
public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tavik-pack-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program; a folder that cannot be removed is simply left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  // Widening w first makes the whole product std::size_t. One frame is three bytes per tile, so
  // 7×7 gives 147 bytes, all equal to v.
  return std::vector<std::uint8_t>(std::size_t{w} * h * 3, v);
}

// Frame i is filled with the value i, so frames differ from each other until the byte wraps at
// 256. A count of 0 gives a clip without frames, which the tests use for the case where a clip is
// left out of the pack.
ArtifactLevel clip(std::string name, std::optional<std::string> slot, std::size_t frames, std::uint32_t w,
                   std::uint32_t h) {
  ArtifactLevel c;
  // The id has to be copied before the next line moves the name away; swapped, the id would be
  // taken from a moved-from string.
  c.id = name;
  c.name = std::move(name);
  c.slot = std::move(slot);
  for (std::size_t i = 0; i < frames; ++i) c.frames.push_back(frame(w, h, static_cast<std::uint8_t>(i)));
  return c;
}

// The least a pack needs: no poster, promo or media, so a test that wants one of them sets it on
// the returned request.
ContentPackRequest request(std::string_view play_id) {
  ContentPackRequest r;
  r.artifact_bytes = "{\"artifact\":1}";
  r.play_id = play_id;
  r.name = "Play";
  r.version = "1.0.0";
  return r;
}

TEST(FramesFile, TwoFramesOnSevenBySevenGoldenHeader) {
  std::string bytes = encode_frames_file(7, 7, {frame(7, 7, 1), frame(7, 7, 2)});
  // A header of 16 bytes and two frames of 7×7×3 = 147 bytes: 16 + 294 = 310.
  ASSERT_EQ(bytes.size(), 310u);
  const unsigned char header[16] = {'V', 'R', 'K', 'F', 1, 0, 0, 7, 0, 7, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char*>(header), 16));
  EXPECT_EQ(static_cast<unsigned char>(bytes[16]), 1);
  // The second frame follows the first without a gap or padding, so its first byte is at 16 + 147
  // = 163.
  EXPECT_EQ(static_cast<unsigned char>(bytes[16 + 147]), 2);
}

// The 7×7 header has only zero high bytes, so it would not show every swap of byte order. Here 300
// is 0x012C and must appear as 01 2C at bytes 6 and 7, and the 258 frames are 0x0102, with 01 02
// as the last two bytes of the header.
TEST(FramesFile, BigEndianSizesAndCount) {
  std::vector<std::vector<std::uint8_t>> frames(258, frame(300, 1, 0));
  std::string b = encode_frames_file(300, 1, frames);
  EXPECT_EQ(static_cast<unsigned char>(b[6]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(b[7]), 0x2C);
  EXPECT_EQ(static_cast<unsigned char>(b[14]), 0x01);
  EXPECT_EQ(static_cast<unsigned char>(b[15]), 0x02);
}

// The expected texts pin what is checked and how it is counted. A zero side is named before the
// frame's length matters, and 70000 is refused even with no frames, being more than the two bytes
// of a size field can hold (65535).
TEST(FramesFile, RefusesBadSizes) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::vector<std::uint8_t>> frames;
    std::string message;
  };
  auto short_third = std::vector<std::vector<std::uint8_t>>{frame(2, 2, 0), frame(2, 2, 0), frame(2, 2, 0)};
  // Leaves 11 of the 12 bytes in the last frame only. The message must call it frame 3, so frames
  // are counted from 1.
  short_third[2].pop_back();
  std::vector<Case> cases = {
      {0, 5, {frame(1, 1, 0)}, "格阵尺寸为 0（0×5）"},
      {70000, 1, {}, "格阵尺寸超出 vrkf 上限（70000×1）"},
      {2, 2, short_third, "第 3 帧长度不对：期望 12 字节（2×2×3），实际 11"},
  };
  for (const auto& c : cases) {
    try {
      encode_frames_file(c.w, c.h, c.frames);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(AssetId, Rules) {
  // Each of these characters takes three bytes in UTF-8, so 64 of them are 192 bytes. That this id
  // passes and one more character fails shows the limit is counted in characters, not bytes.
  std::string id64;
  for (int i = 0; i < 64; ++i) id64 += "字";
  struct Case {
    std::string id;
    bool ok;
  };
  // Spaces around an id are allowed, but an id of nothing but blanks is not, the ideographic space
  // U+3000 included. A single dot is fine while two in a row are refused. The bytes c2 85 are the
  // control character U+0085; the literal is split after them because the b would otherwise be
  // read as part of the hex escape.
  std::vector<Case> cases = {
      {"big", true},          {id64, true},           {id64 + "字", false}, {" big ", true},
      {"a..b", false},        {"a/b", false},         {"a\tb", false},      {"  \u3000", false},
      {"", false},            {"a:b", false},         {"a\\b", false},      {"a|b", false},
      {"a\xc2\x85" "b", false}, {"a.b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_asset_id(c.id), c.ok) << c.id;
}

// The pack folder does not exist yet, so this also covers its creation. The manifest is compared
// as text, which pins the indentation and the key order as well as the values.
TEST(ContentPack, EmptyFolderGetsGoldenManifest) {
  TempDir dir;
  Artifact a;
  a.width = 7;
  a.height = 7;
  a.clips.push_back(clip("大关转场", "big", 2, 7, 7));
  auto report = write_content_pack(dir.path() / "pack", a, request("p1"));
  const std::string expected = R"({
  "common": {
    "standby": "",
    "transitions": {
      "big": "common/transition/big/index.json"
    }
  },
  "plays": [
    {
      "id": "p1",
      "name": "Play",
      "package": "plays/p1/play.vrka",
      "poster": "",
      "promo": "",
      "tags": [],
      "version": "1.0.0"
    }
  ],
  "schema": 1
})";
  EXPECT_EQ(fsx::read_file(dir.path() / "pack" / "manifest.json"), expected);
  // The list is in writing order. The manifest stands last, so a manifest that names a file is
  // written only after that file.
  EXPECT_EQ(report.files, (std::vector<std::string>{"plays/p1/play.vrka", "common/transition/big/frames.vrkf",
                                                    "common/transition/big/index.json", "manifest.json"}));
  EXPECT_EQ(fsx::read_file(dir.path() / "pack/common/transition/big/index.json"),
            "{\n  \"fps\": 0,\n  \"frames\": 2,\n  \"height\": 7,\n  \"name\": \"大关转场\",\n  \"schema\": 1,\n"
            "  \"width\": 7\n}");
  // The reported byte count has to cover every listed file, the manifest included, so it is
  // compared with the sizes on disk.
  std::uint64_t total = 0;
  for (const auto& f : report.files) total += fs::file_size(dir.path() / "pack" / f);
  EXPECT_EQ(report.bytes, total);
  EXPECT_EQ(fs::file_size(dir.path() / "pack/common/transition/big/frames.vrkf"), 310u);
}

// The old manifest mixes entries to replace (play p1, slot big, the schema number) with entries to
// carry over. Even plays that are not objects, or whose id is a number, must survive.
TEST(ContentPack, MergesIntoAnExistingManifest) {
  TempDir dir;
  fsx::atomic_write(dir.path() / "manifest.json", R"({"zeta":{"b":1,"a":2},"schema":7,
    "plays":[{"id":"p1","old":true},{"id":"other"},"odd",{"id":5}],
    "common":{"standby":{"x":null},"transitions":{"war":"w","big":"old"},"extra":1}})");
  Artifact a;
  a.width = 1;
  a.height = 1;
  a.clips.push_back(clip("c", "big", 1, 1, 1));
  auto r = request("p1");
  std::string poster_bytes = "PNG";
  r.poster = PackImage{"poster.png", poster_bytes};
  write_content_pack(dir.path(), a, r);
  json m = json::parse(fsx::read_file(dir.path() / "manifest.json"));
  EXPECT_EQ(m["schema"], 1);
  EXPECT_EQ(m["zeta"], (json{{"a", 2}, {"b", 1}}));
  ASSERT_EQ(m["plays"].size(), 4u);
  // The old p1 entry is dropped and the new one appended, so the others move up and keep their
  // order: other, "odd", 5, then p1.
  EXPECT_EQ(m["plays"][0], (json{{"id", "other"}}));
  EXPECT_EQ(m["plays"][1], "odd");
  EXPECT_EQ(m["plays"][2], (json{{"id", 5}}));
  EXPECT_EQ(m["plays"][3]["id"], "p1");
  EXPECT_EQ(m["plays"][3]["poster"], "plays/p1/poster.png");
  // Comparing the whole object also pins what is gone: "extra" is not carried over, while standby
  // and the slot war are. Only the slot that was exported gets a new path.
  EXPECT_EQ(m["common"], (json{{"standby", {{"x", nullptr}}},
                               {"transitions", {{"big", "common/transition/big/index.json"}, {"war", "w"}}}}));
  EXPECT_EQ(fsx::read_file(dir.path() / "plays/p1/poster.png"), "PNG");
  // Keys are sorted at every level, also inside carried-over values.
  std::string text = fsx::read_file(dir.path() / "manifest.json");
  EXPECT_LT(text.find("\"a\": 2"), text.find("\"b\": 1"));
}

TEST(ContentPack, RefusesAnUnreadableManifestAndWritesNothing) {
  // 20000 nested arrays inside one object, about 40 KB of text, far above the 127 levels the
  // message names.
  const std::string deep = R"({"plays": )" + std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "内容包清单不是有效的 JSON"},
      {"[1,2]", "内容包清单不是 JSON 对象"},
      // 40 KB that once made an unbounded parse and overflowed the stack in the writer.
      {deep, "内容包清单嵌套太深（上限 127 层）"},
  };
  for (const auto& [bad, message] : cases) {
    SCOPED_TRACE(message);
    // A new folder for each case, so that a file left by one cannot hide or cause a failure in the
    // next.
    TempDir dir;
    fsx::atomic_write(dir.path() / "manifest.json", bad);
    Artifact a;
    try {
      write_content_pack(dir.path(), a, request("p1"));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
    }
    // The old manifest must stay byte for byte, and no plays folder may appear: the manifest is
    // read and judged before the first file of the play is written.
    EXPECT_EQ(fsx::read_file(dir.path() / "manifest.json"), bad);
    EXPECT_FALSE(fs::exists(dir.path() / "plays"));
  }
}

// One bad clip or media entry costs only itself: the export goes on and the good entry, res_a, is
// still written.
TEST(ContentPack, SkipsBadSlotsAndMediaWithWarnings) {
  TempDir dir;
  Artifact a;
  a.width = 2;
  a.height = 1;
  a.clips.push_back(clip("无槽", std::nullopt, 1, 2, 1));
  a.clips.push_back(clip("坏槽", "../x", 1, 2, 1));
  a.clips.push_back(clip("空", "small", 0, 2, 1));
  auto r = request("p1");
  r.media = {{"res_a", "mp3", "A"}, {"bad/id", "mp3", "B"}, {"res_b", "../x", "C"}};
  auto report = write_content_pack(dir.path(), a, r);
  // Clip warnings come before media warnings, each in input order. The clip with no frames is left
  // out without a warning. The last text is the id, a dot and the extension joined: res_b + . +
  // ../x.
  EXPECT_EQ(report.warnings, (std::vector<std::string>{"片段「无槽」槽位名不合法，已跳过",
                                                       "片段「坏槽」槽位名不合法，已跳过",
                                                       "素材 id 不合法，已跳过：bad/id",
                                                       "素材文件名不合法，已跳过：res_b.../x"}));
  EXPECT_EQ(fsx::read_file(dir.path() / "media/res_a.mp3"), "A");
  EXPECT_FALSE(fs::exists(dir.path() / "common"));
  json m = json::parse(fsx::read_file(dir.path() / "manifest.json"));
  // With every clip skipped the manifest still carries an empty transitions object, not a missing
  // key or null.
  EXPECT_EQ(m["common"]["transitions"], json::object());
}

TEST(ContentPack, RefusesBadPlayIdsAndNamesBeforeWriting) {
  TempDir dir;
  Artifact a;
  for (std::string id : {"a/b", "..", ".", ""}) {
    EXPECT_THROW(write_content_pack(dir.path() / "p", a, request(id)), Error) << id;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "p" / "plays"));
  // The loop above has already shown that this id throws; this call is only for the wording of the
  // message.
  try {
    write_content_pack(dir.path() / "p", a, request("a/b"));
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "玩法目录名不能用：a/b（别带路径分隔符）");
  }
  // The play id is good here, so the refusal comes from the promo's file name, which would climb
  // out of its folder.
  auto r = request("p1");
  r.promo = PackImage{"../promo.png", "x"};
  EXPECT_THROW(write_content_pack(dir.path() / "p", a, r), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "p" / "promo.png"));
}

// The id becomes the folder name exactly as given. Trimming it would make " p1 " and "p1" share
// one folder.
TEST(ContentPack, PlayIdKeepsItsSpaces) {
  TempDir dir;
  Artifact a;
  write_content_pack(dir.path(), a, request(" p1 "));
  EXPECT_TRUE(fs::exists(dir.path() / "plays/ p1 /play.vrka"));
}

// Both clips would go to common/transition/big, where the second would overwrite the first. The
// clash is found before any write, so not even the play's own files exist afterwards.
TEST(ContentPack, TwoClipsForOneSlotAreRefused) {
  TempDir dir;
  Artifact a;
  a.width = 1;
  a.height = 1;
  a.clips.push_back(clip("a", "big", 1, 1, 1));
  a.clips.push_back(clip("b", "big", 1, 1, 1));
  EXPECT_THROW(write_content_pack(dir.path(), a, request("p1")), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "plays"));
}

// The artifact's own 0×4 grid goes to the encoder, not the 1×1 size the clip's frame was built
// with. By then play.vrka is written and stays, but without a manifest nothing lists it.
TEST(ContentPack, ClipThatCannotBeEncodedFailsAfterThePlayFiles) {
  TempDir dir;
  Artifact a;
  a.width = 0;
  a.height = 4;
  a.clips.push_back(clip("a", "big", 1, 1, 1));
  try {
    write_content_pack(dir.path(), a, request("p1"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "片段 big 编码失败：格阵尺寸为 0（0×4）");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "plays/p1/play.vrka"));
  EXPECT_FALSE(fs::exists(dir.path() / "manifest.json"));
  // A clip without frames is skipped and never reaches the encoder, so the same 0×4 artifact now
  // exports.
  a.clips[0].frames.clear();
  EXPECT_NO_THROW(write_content_pack(dir.path(), a, request("p1")));
}

// Exporting p1, p2 and p1 again moves p1 behind p2 and keeps only the newer version, so an entry's
// place shows the latest export, not the first.
TEST(ContentPack, SamePlayTwiceLeavesOneEntryAtTheEnd) {
  TempDir dir;
  Artifact a;
  write_content_pack(dir.path(), a, request("p1"));
  write_content_pack(dir.path(), a, request("p2"));
  auto r = request("p1");
  r.version = "2.0.0";
  write_content_pack(dir.path(), a, r);
  json m = json::parse(fsx::read_file(dir.path() / "manifest.json"));
  ASSERT_EQ(m["plays"].size(), 2u);
  EXPECT_EQ(m["plays"][0]["id"], "p2");
  EXPECT_EQ(m["plays"][1]["version"], "2.0.0");
}

TEST(ContentPack, StaysInsideThePackThroughLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "pack" / "plays");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "pack" / "plays" / "p1");
  Artifact a;
  EXPECT_THROW(write_content_pack(dir.path() / "pack", a, request("p1")), Error);
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

// Inside the project by the written path or by the resolved one, also when
// the project or the target is reached through another path to it.
TEST(PlaceInProject, WrittenResolvedAndOtherSpellings) {
  // Three links give the same places several names: one leads out of the project, one is a second
  // name for it, and one leads into it from outside.
  TempDir dir;
  const fs::path p = dir.path() / "P";
  const fs::path out = dir.path() / "outside";
  fs::create_directories(p / "素材");
  fs::create_directories(p / "交付产物");
  fs::create_directories(out);
  fs::create_directories(dir.path() / "P2");
  fs::create_directory_symlink(out, p / "素材" / "drop");          // a linked folder of the project
  fs::create_directory_symlink(p, dir.path() / "alias");           // another path to the project
  fs::create_directory_symlink(p / "交付产物", out / "into");       // a link from outside into it
  struct Row {
    fs::path root;
    fs::path target;
    std::optional<std::string> place;
  };
  const fs::path alias = dir.path() / "alias";
  // The expected place is relative to the project: empty for its root, nullopt for anything
  // outside. A path written under the project counts as inside even where a link leads out, as
  // with drop. P2 guards against comparing paths as plain text, since its name begins with P, and
  // the parent folder is not inside either.
  const Row rows[] = {
      {p, p, ""},
      {p, p / "素材" / "x", "素材/x"},
      {p, p / "素材" / "drop", "素材/drop"},
      {p, p / "素材" / "drop" / "pkg.vrkproj", "素材/drop/pkg.vrkproj"},
      {p, p / "." / "素材" / ".." / "交付产物" / "", "交付产物"},
      {p, alias / "素材" / "drop", "素材/drop"},
      {alias, p / "交付产物" / "content", "交付产物/content"},
      {alias, alias / "交付产物" / "content", "交付产物/content"},
      {p, out / "into" / "content", "交付产物/content"},
      {p, out, std::nullopt},
      {p, out / "new", std::nullopt},
      {p, dir.path() / "P2" / "x", std::nullopt},
      {p, dir.path(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root.string() + " | " + row.target.string());
    EXPECT_EQ(place_in_project(row.root, row.target), row.place);
  }
}

// A pack folder of the project that is a link is refused, also when the pack
// is named through another path to the project; nothing goes outside.
TEST(ContentPack, ALinkedPackFolderOfTheProjectIsRefusedHoweverItIsSpelled) {
  TempDir dir;
  const fs::path p = dir.path() / "P";
  fs::create_directories(p / "交付产物");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", p / "交付产物" / "content");
  fs::create_directory_symlink(p, dir.path() / "alias");
  Artifact a;
  // Four pairs of pack and root spelling must end in the same message, which names the link by its
  // place in the project and not by the path that was passed in.
  for (const fs::path& pack : {p / "交付产物" / "content", dir.path() / "alias" / "交付产物" / "content"}) {
    for (const fs::path& root : {p, dir.path() / "alias"}) {
      try {
        write_content_pack(pack, a, request("p1"), root);
        ADD_FAILURE() << pack << " from " << root;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "路径越界：「交付产物/content」是链接，工程里的文件夹不经由链接读写");
      }
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  // A folder outside the project is made where it is.
  EXPECT_NO_THROW(write_content_pack(dir.path() / "elsewhere", a, request("p1"), p));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "elsewhere" / "manifest.json"));
}

}  // namespace
}  // namespace tavik::content_pack
