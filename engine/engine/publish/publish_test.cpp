/*
 * Checks the assembly of profile artifacts against a real database in a temporary folder, and the
 * grid arithmetic on its own. The fixture stores one device, one 7 x 7 level and one profile
 * joining them; a test changes a row or the content, then calls build for the artifact or error_of
 * for the refusal. Logged outcomes are read through log::Capture, which has to exist before the
 * build it listens to.
 */
#include "engine/engine/publish/publish.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

namespace tavik::publish {
namespace {

using artifact::Artifact;
using store::testing::TempDir;

// The rows share fixed ids (dev_1, lv_1, pp_1), so a test changes the setup by storing a row again
// under the same id.
class ProfileArtifact : public ::testing::Test {
protected:
  void SetUp() override {
    pool_ = store::open(dir_ / "data.sqlite");
    store::Device d;
    d.id = "dev_1";
    d.name = "地砖";
    d.model = "m";
    d.protocol = "ARTNET";
    d.max_units_per_output = 170;
    // The port covers all 49 tiles of the 7 x 7 level, which the local wiring check relies on to
    // pass with dev_1.
    d.ports = R"([{"port":1,"tileStart":0,"tileCount":49}])";
    store::upsert_device(*pool_, d);
    level(7, 7, "row-major");
    store::PublishProfile p;
    p.id = "pp_1";
    p.name = "p";
    p.canvas_id = "lv_1";
    p.device_id = "dev_1";
    p.topology_mode = "star";
    store::upsert_profile(*pool_, p);
  }

  // Stores lv_1 again with another size or layout; the profile keeps pointing at it, so the next
  // build sees the change.
  void level(std::uint32_t w, std::uint32_t h, std::string layout) {
    auto c = store::new_canvas("lv_1", "第一关", "grid", w, h, "DIRECT");
    c.layout = std::move(layout);
    store::upsert_canvas(*pool_, c);
  }

  std::pair<Artifact, store::Device> build(ProfileContent content = {}) {
    return assemble_profile_artifact(*pool_, "pp_1", std::move(content));
  }

  // The message of the Error that build throws, or an empty text when it succeeds, so a missing
  // refusal shows up as a failed comparison.
  std::string error_of(ProfileContent content = {}) {
    try {
      build(std::move(content));
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  // Declared before pool_ because members are destroyed in reverse order: the pool goes first, the
  // folder holding its database after it.
  TempDir dir_;
  store::PoolPtr pool_;
};

TEST_F(ProfileArtifact, SevenBySevenLevel) {
  auto [a, device] = build();
  EXPECT_EQ(device.id, "dev_1");
  EXPECT_EQ(a.device_id, "dev_1");
  EXPECT_EQ(a.judge, artifact::JudgeMode::Score);
  EXPECT_EQ(a.version, "");
  EXPECT_EQ(a.topology_mode, "star");
  // The text form counts tiles from 1, while the precomputed entries below count from 0.
  EXPECT_EQ(a.universe_ranges, "1-49:0:0");
  ASSERT_EQ(a.precomputed.size(), 49u);
  // The last tile: 48 * 3 + 1 = channel 145 on universe 0.
  EXPECT_EQ(a.precomputed.back(), (artifact::PrecomputedEntry{48, 0, 145, 3}));
  EXPECT_EQ(a.required_topology, (artifact::RequiredTopology{49, 1, 170}));
  EXPECT_EQ(a.layout, "row-major");
  EXPECT_EQ(a.step_channel_base, 1);
  EXPECT_EQ(a.step_channels_per_tile, 3);
  EXPECT_FALSE(a.entry_level);
  ASSERT_EQ(a.preview_pixels.size(), 7u);
  for (std::uint32_t y = 0; y < 7; ++y) {
    ASSERT_EQ(a.preview_pixels[y].size(), 7u);
    for (std::uint32_t x = 0; x < 7; ++x) {
      // The test pattern is a checkerboard of two colours. Finding it unchanged here shows that
      // baking and reading back put each pixel where it was.
      artifact::Pixel want = (x + y) % 2 == 0 ? artifact::Pixel{0, 80, 200} : artifact::Pixel{200, 30, 30};
      EXPECT_EQ(a.preview_pixels[y][x], want);
    }
  }
  // What is assembled reads back.
  EXPECT_EQ(artifact::read_artifact(artifact::artifact_json(a)), a);
}

TEST_F(ProfileArtifact, StandardUniverseBlocks) {
  level(20, 20, "row-major");
  auto [a, d] = build();
  // 400 tiles make two full blocks of 170 and a last one of 60.
  EXPECT_EQ(a.universe_ranges, "1-170:0:0;171-340:1:1;341-400:2:2");
  EXPECT_EQ(a.precomputed[170], (artifact::PrecomputedEntry{170, 1, 1, 3}));
  EXPECT_EQ(a.required_topology->ports_needed, 3u);

  EXPECT_EQ(artifact::universe_ranges_text(standard_universes(170)), "1-170:0:0");
  EXPECT_EQ(artifact::universe_ranges_text(standard_universes(171)), "1-170:0:0;171-171:1:1");
  // 43520 is 256 * 170, the last count that fits; 43690 on the next line is exactly 257 blocks.
  EXPECT_EQ(standard_universes(43520).size(), 256u);
  EXPECT_THROW(standard_universes(43690), Error);

  level(257, 170, "row-major");
  EXPECT_EQ(error_of(), "universe 超出 255 上限，请缩小格阵：" + *grid_overflow(257, 170));
  // A tile count that wraps in 32 bits is refused too, not taken as small.
  level(65536, 65536, "row-major");
  // 65536 * 65536 is 2^32, which would be 0 tiles in 32 bits.
  EXPECT_EQ(error_of(), "universe 超出 255 上限，请缩小格阵：" + *grid_overflow(65536, 65536));
}

TEST(GridFit, TheLargestGridThatFitsIsNamed) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::string> why;
  };
  const std::string tail = "（每个 170 格；universe 编号 0~255，最多 256 个，即 43520 格），能放下的最大格阵约 ";
  // The cases cover an empty grid, the exact limit in two shapes, grids just above it, and thin or
  // huge ones where scaling has to clamp a side or a 32-bit product would wrap.
  const std::vector<Case> cases = {
      {0, 0, std::nullopt},
      {7, 7, std::nullopt},
      {208, 208, std::nullopt},
      {256, 170, std::nullopt},
      {43520, 1, std::nullopt},
      {209, 209, "209×209 共 43681 格要 257 个 universe" + tail + "208×208"},
      {210, 210, "210×210 共 44100 格要 260 个 universe" + tail + "208×208"},
      {512, 512, "512×512 共 262144 格要 1543 个 universe" + tail + "208×208"},
      {513, 85, "513×85 共 43605 格要 257 个 universe" + tail + "512×84"},
      {43521, 1, "43521×1 共 43521 格要 257 个 universe" + tail + "43520×1"},
      {1, 4294967295u, "1×4294967295 共 4294967295 格要 25264514 个 universe" + tail + "1×43520"},
      {65536, 65536, "65536×65536 共 4294967296 格要 25264514 个 universe" + tail + "208×208"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grid_overflow(c.w, c.h), c.why) << c.w << "x" << c.h;
    const auto [w, h] = largest_fitting_grid(c.w, c.h);
    // Holds for grids that fit as well: those come back unchanged, except that 0 x 0 becomes 1 x
    // 1.
    EXPECT_LE(std::uint64_t{w} * h, 43520u) << c.w << "x" << c.h;
    EXPECT_NO_THROW(standard_universes(std::uint64_t{w} * h));
    // check_grid_fits has to refuse exactly the grids for which grid_overflow gives a reason.
    if (c.why) EXPECT_THROW(check_grid_fits(c.w, c.h), Error);
    else EXPECT_NO_THROW(check_grid_fits(c.w, c.h));
  }
}

TEST_F(ProfileArtifact, EmptyGrid) {
  level(0, 0, "row-major");
  auto [a, d] = build();
  EXPECT_EQ(a.universe_ranges, "");
  EXPECT_TRUE(a.precomputed.empty());
  EXPECT_TRUE(a.preview_pixels.empty());
  // No tiles and no universes, yet one port is still required.
  EXPECT_EQ(a.required_topology, (artifact::RequiredTopology{0, 1, 170}));
}

TEST_F(ProfileArtifact, Layouts) {
  struct Case {
    std::string layout;
    std::string result;  // artifact layout, or the error
  };
  // Blank layouts fall back to row-major. The last case keeps its leading space and is refused,
  // and the message shows the text untrimmed, hence the two spaces.
  for (const auto& c : std::vector<Case>{{"column-major", "column-major"},
                                         {"snake", "snake"},
                                         {"  ", "row-major"},
                                         {"", "row-major"},
                                         {" row-major", "未知 layout:  row-major"}}) {
    level(7, 7, c.layout);
    std::string got;
    try {
      got = build().first.layout;
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.layout;
  }
}

TEST_F(ProfileArtifact, MissingRows) {
  EXPECT_EQ([&] {
    try {
      assemble_profile_artifact(*pool_, "pp_x", {});
    } catch (const Error& e) {
      return e.message();
    }
    return std::string();
  }(), "发布配置不存在: pp_x");
  store::PublishProfile p = *store::get_profile(*pool_, "pp_1");
  p.canvas_id = "lv_x";
  store::upsert_profile(*pool_, p);
  // The device still exists here, so the lookup gets as far as the canvas.
  EXPECT_EQ(error_of(), "画布不存在: lv_x");
  p.device_id = "dev_x";
  store::upsert_profile(*pool_, p);
  // Now both rows are missing and the device is named, because it is looked up before the canvas.
  EXPECT_EQ(error_of(), "设备不存在: dev_x");
}

TEST_F(ProfileArtifact, ContentIsCarried) {
  ProfileContent c;
  artifact::ArtifactLevel a1, b1;
  a1.id = "a";
  a1.name = "甲";
  b1.id = "b";
  b1.name = "乙";
  c.levels = std::vector<artifact::ArtifactLevel>{a1, b1};
  // 147 bytes are 49 tiles of 3 channels; the object index frame below has one byte per tile.
  c.frames = std::vector<artifact::ByteList>{artifact::ByteList(147, 1)};
  c.object_index_frames = std::vector<artifact::ByteList>{artifact::ByteList(49, 0)};
  c.objects = std::vector<artifact::ArtifactObject>{artifact::ArtifactObject{1}};
  c.binding_hash = "h";
  c.compatible_products = std::vector<std::string>{"x"};
  // The two texts have 2731 characters, more than 2 KB, yet 1 KB is expected: the logged size is
  // not their length. Three quarters of each, rounded down, is 1024 + 1023 = 2047, one short of 2
  // KB.
  c.resources = std::vector<artifact::ArtifactResource>{{"r1", "audio/wav", std::string(1366, 'A')},
                                                        {"r2", "audio/wav", std::string(1365, 'A')}};
  log::Capture cap;
  auto [a, d] = build(c);
  EXPECT_EQ(a.entry_level, "甲");
  EXPECT_EQ(a.levels.size(), 2u);
  EXPECT_EQ(a.frames.size(), 1u);
  EXPECT_EQ(a.object_index_frames.size(), 1u);
  EXPECT_EQ(a.objects.size(), 1u);
  EXPECT_EQ(a.binding_hash, "h");
  EXPECT_EQ(a.compatible_products, std::vector<std::string>{"x"});
  EXPECT_EQ(a.resources.size(), 2u);
  EXPECT_NE(cap.all().find("[publish] 内嵌音频素材 2 个（1 KB）"), std::string::npos) << cap.all();

  // Lists that are present but empty: no entry level is set, while the resources line is still
  // logged with zeros.
  ProfileContent empty;
  empty.levels = std::vector<artifact::ArtifactLevel>{};
  empty.resources = std::vector<artifact::ArtifactResource>{};
  log::Capture cap2;
  auto [e, d2] = build(empty);
  EXPECT_FALSE(e.entry_level);
  EXPECT_TRUE(e.levels.empty());
  EXPECT_NE(cap2.all().find("[publish] 内嵌音频素材 0 个（0 KB）"), std::string::npos);
}

TEST_F(ProfileArtifact, LocalWiringCheckIsOnlyLogged) {
  // Built without any site text, as the artifact that each case below must equal whatever its
  // wiring check logs.
  auto plain = build().first;
  struct Case {
    std::string site;
    std::string log;  // empty: no wiring line at all
  };
  // The first three cases give nothing to check and log nothing. Unknown ids are skipped, but with
  // no device left the check warns. The last port carries 10 tiles against the 49 of the level,
  // which warns too.
  std::vector<Case> cases = {
      {"not json", ""},
      {R"({"other":1})", ""},
      {R"({"deviceIds":[1,2]})", ""},
      {R"({"deviceIds":["dev_1"]})", "[publish] 本机调试装配校验通过：1 盒 / 1 个 universe"},
      {R"({"deviceIds":["nope","dev_1"]})", "[publish] 本机调试装配校验通过：1 盒 / 1 个 universe"},
      {R"({"deviceIds":["nope"]})", "[publish] ⚠ 本机调试装配不可用："},
      {R"(  {"assembly":[{"boxes":[{"index":1}],"ports":[{"port":1,"tileCount":49}]}]}  )",
       "[publish] 本机调试装配校验通过：1 盒"},
      {R"({"assembly":[{"boxes":[{"index":1}],"ports":[{"port":1,"tileCount":10}]}]})", "（不影响发布）"},
  };
  for (const auto& c : cases) {
    ProfileContent content;
    content.site_text = c.site;
    log::Capture cap;
    Artifact a = build(content).first;
    EXPECT_EQ(a, plain) << c.site;
    if (c.log.empty()) EXPECT_EQ(cap.all().find("装配"), std::string::npos) << c.site << cap.all();
    else EXPECT_NE(cap.all().find(c.log), std::string::npos) << c.site << "\n" << cap.all();
  }
}

}  // namespace
}  // namespace tavik::publish
