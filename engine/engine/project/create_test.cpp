// Project creation: request checks, the created folder file by file, and the
// first level's master text.
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "testing/hostile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;

namespace {

// Sets only the name and the grid, so kind, layout and device_id keep the struct's own defaults.
// The 7x7 test relies on that to show what a bare request yields: interactive, row-major, no
// device.
project::NewProjectRequest request(std::string name, std::uint32_t w, std::uint32_t h) {
  project::NewProjectRequest r;
  r.name = std::move(name);
  r.grid_w = w;
  r.grid_h = h;
  return r;
}

// Folds both outcomes into one string, so a refusal can be compared with its exact text and an
// unexpected success shows up as "(created)". Only Error is caught; another exception type leaves
// the helper and fails the test.
std::string create_error(const fs::path& dir, const project::NewProjectRequest& r) {
  try {
    project::create_project(dir, r);
  } catch (const Error& e) {
    return e.message();
  }
  return "(created)";
}

}  // namespace

// Each replaced character gives exactly one output character, with no merging: `?"` becomes two
// underscores. Dots are stripped only at the very ends, after blanks have turned into hyphens,
// which is why " a/b. " keeps its dot: the final hyphen shields it. A stem left empty falls back
// to 关卡.
TEST(ExportNames, SanitizeFileStem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"关卡 1", "关卡-1"},
      {" a/b. ", "-a_b.-"},
      {"...", "关卡"},
      {"", "关卡"},
      {"a:b*c?\"d<e>f|g\\h", "a_b_c__d_e_f_g_h"},
      {"..x..", "x"},
      {"一\u3000二\t三", "一-二-三"},
  };
  for (const auto& c : cases) EXPECT_EQ(project::sanitize_file_stem(c.in), c.want) << c.in;
}

TEST(ProjectCreate, RefusesBadRequestsWithoutTouchingTheDisk) {
  AppDataScope app;
  TempDir t;
  // Two missing levels, so that checking for "new" afterwards also catches a refusal that had
  // already created the parent folder.
  fs::path fresh = t / "new" / "deeper";
  struct Case {
    const char* what;
    project::NewProjectRequest req;
    std::string want;
  };
  // Takes the request by value and returns the edited copy, which lets a table row change one
  // field inline.
  auto with = [](project::NewProjectRequest r, auto f) {
    f(r);
    return r;
  };
  // The sizes sit just outside the limits, 0 below 1 and 513 above 512. The messages also pin the
  // clean-up done before the check: " Game " is reported as game, trimmed and lowercased, while a
  // layout is only trimmed, so Column-Major is refused with its capitals intact.
  Case cases[] = {
      {"blank name", request(" \u3000 ", 7, 7), "工程名称不能为空"},
      {"width 0", request("a", 0, 7), "格阵尺寸不合法：0x7（宽高均需在 1~512 之间）"},
      {"height 513", request("a", 7, 513), "格阵尺寸不合法：7x513（宽高均需在 1~512 之间）"},
      {"unknown kind", with(request("a", 7, 7), [](auto& r) { r.kind = " Game "; }),
       "未知作品类型：game（可选 interactive / standby / show / fx）"},
      {"layout case", with(request("a", 7, 7), [](auto& r) { r.layout = "Column-Major"; }),
       "未知编号方式：Column-Major（可选 row-major / column-major）"},
      {"unknown layout", with(request("a", 7, 7), [](auto& r) { r.layout = " snake "; }),
       "未知编号方式：snake（可选 row-major / column-major）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create_error(fresh, c.req), c.want) << c.what;
    EXPECT_FALSE(fs::exists(t / "new")) << c.what;
  }

  // A folder holding only a hidden file is not empty.
  fs::create_directories(t / "used");
  fsx::atomic_write(t / "used" / ".keep", "");
  EXPECT_EQ(create_error(t / "used", request("a", 7, 7)),
            "目录已存在且非空：" + (t / "used").string() +
                "。\n如果这是**已有工程**，不要在这里新建：直接在该工程根目录改 `关卡/*.md`，再执行 "
                "`qvx compile`。\n只有**全新工程**才用 `qvx new`，且要指向一个空目录。");
  // The refusal must come before the database is opened, or a folder in use would gain a stray
  // data.sqlite.
  EXPECT_FALSE(fs::exists(t / "used" / "data.sqlite"));

  // An existing regular file gets a message of its own, not the one for a folder that isn't empty.
  fsx::atomic_write(t / "file", "x");
  EXPECT_EQ(create_error(t / "file", request("a", 7, 7)), "目标不是目录：" + (t / "file").string());
}

TEST(ProjectCreate, SevenBySevenProjectFileByFile) {
  AppDataScope app;
  TempDir t;
  // Neither level exists yet, so creation has to make the parent folder as well.
  fs::path dir = t / "工程" / "demo";
  // Must be in place before creation starts, since the test later requires that nothing was logged
  // as an error.
  log::Capture cap;
  auto made = project::create_project(dir, request("  演示  ", 7, 7));
  EXPECT_EQ(made.dir, dir.string());
  EXPECT_EQ(made.db_path, (dir / "data.sqlite").string());
  EXPECT_EQ(made.name, "演示");
  EXPECT_EQ(made.kind, "interactive");
  EXPECT_EQ(made.grid_w, 7u);
  EXPECT_EQ(made.grid_h, 7u);

  auto pool = store::open(dir / "data.sqlite");
  // The creation time differs on each run, so it is read back from the database and put into the
  // expected project.json. That also proves both places hold the same value. A missing entry
  // becomes "?", which fails the length check instead of throwing.
  std::string created = store::get_meta(*pool, "createdAt").value_or("?");
  EXPECT_EQ(created.size(), 19u) << created;
  // Compared as whole text, which fixes the key order, the two-space indent and the absence of a
  // final newline. A device that was not given is written as null, not left out.
  EXPECT_EQ(fsx::read_file(dir / "project.json"),
            "{\n  \"createdAt\": \"" + created +
                "\",\n  \"deviceId\": null,\n  \"grid\": {\n    \"h\": 7,\n    \"w\": 7\n  },\n"
                "  \"kind\": \"interactive\",\n  \"layout\": \"row-major\",\n  \"name\": \"演示\",\n"
                "  \"schemaVersion\": 1\n}");
  // The stage is stored as compact JSON with its keys in alphabetical order; the request's width
  // becomes cols and its height rows.
  EXPECT_EQ(store::load_stage(*pool).value_or(""),
            R"({"assembly":[],"channelBase":1,"deviceIds":[],"deviceUnits":[],)"
            R"("grid":{"bindings":[],"cols":7,"layout":"row-major","numberingFrom":0,"rows":7},)"
            R"("network":{"rxListenIp":"0.0.0.0","rxPort":6457,"txPort":6454,"txTargetIp":"127.0.0.1"},)"
            R"("schemaVersion":1,"screens":[{"height":720,"id":"screen_1","name":"主屏","width":1280}],)"
            R"("stepChannelBase":1})");
  EXPECT_EQ(store::get_meta(*pool, "work_kind"), "interactive");
  EXPECT_EQ(store::get_meta(*pool, "default_device"), std::nullopt);
  // However many steps creation takes, the finished project stands at revision 1.
  EXPECT_EQ(store::revision(*pool), 1u);
  EXPECT_EQ(store::get_meta(*pool, "last_writer"), "editor");

  auto levels = store::list_canvases(*pool);
  // An ASSERT, because the comparison below reads levels[0].
  ASSERT_EQ(levels.size(), 1u);
  store::Canvas want = store::new_canvas("cv1", "关卡 1", "grid", 7, 7, "DIRECT");
  EXPECT_EQ(levels[0], want);

  EXPECT_EQ(fsx::read_file(dir / u8("关卡/01-关卡-1.md")),
            "## 第 1 关 · 关卡 1\n\n```json\n{\n  \"grid\": [7,7],\n  \"id\": \"cv1\",\n"
            "  \"objects\": [],\n  \"totalFrames\": 60\n}\n```\n");
  EXPECT_EQ(fsx::read_file(dir / "README.md"), project::readme_text("演示", 7, 7, "interactive"));
  EXPECT_EQ(fsx::read_file(dir / u8("关卡/README.md")), project::levels_readme_text());
  EXPECT_EQ(fsx::read_file(dir / u8("策划/00-玩法说明.md")), project::planning_doc_text("演示"));
  EXPECT_EQ(fsx::read_file(dir / u8("屏幕/主屏/index.html")), project::screen_page_html("主屏", 1280, 720));
  EXPECT_TRUE(fs::is_directory(dir / u8("交付产物")));
  std::size_t sounds = 0;
  // Adds the comparison's result, 0 or 1, to count the .mp3 files; other files in the folder don't
  // matter.
  for (const auto& e : fs::directory_iterator(dir / u8("素材"))) sounds += e.path().extension() == ".mp3";
  EXPECT_EQ(sounds, 2u);
  EXPECT_EQ(project::installed_skill_version(dir), "0.3.30");
  EXPECT_TRUE(fs::exists(dir / "AGENTS.md"));
  for (auto rel : {".codebuddy/mcp.json", ".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json"})
    EXPECT_TRUE(fs::exists(dir / rel)) << rel;
  // The write-ahead log was truncated by the final checkpoint.
  std::error_code ec;
  // file_size sets ec when there is no log file at all, which is as good as an empty one, so ec
  // has to be tested before the size is trusted.
  auto wal = fs::file_size(dir / "data.sqlite-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal;
  EXPECT_EQ(cap.err(), "");

  // Reads the project back through the normal reader, so that writer and reader are known to
  // agree.
  auto meta = project::read_project_meta(dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "演示");
  EXPECT_EQ(meta->kind, "interactive");
  EXPECT_EQ(meta->grid_w, 7u);
  EXPECT_EQ(meta->grid_h, 7u);

  // Creating into the same folder again is refused.
  EXPECT_NE(create_error(dir, request("x", 7, 7)).find("目录已存在且非空"), std::string::npos);
  // Creation adds nothing to the recent-projects index.
  EXPECT_FALSE(fs::exists(project::index_path()));
}

// Kind, layout and device id are trimmed, and kind is lowercased, before they reach the database.
// The exception is deviceId in project.json, which keeps the request's text untouched, blanks
// included.
TEST(ProjectCreate, KindLayoutAndDeviceAreNormalised) {
  AppDataScope app;
  TempDir t;
  // Width and height differ, so swapping cols and rows would be noticed.
  auto r = request("x", 3, 2);
  r.kind = " FX ";
  r.layout = " column-major ";
  r.device_id = "  d1 ";
  auto made = project::create_project(t / "p", r);
  EXPECT_EQ(made.kind, "fx");
  auto pool = store::open(t / "p" / "data.sqlite");
  auto stage = nlohmann::json::parse(store::load_stage(*pool).value_or("null"));
  EXPECT_EQ(stage["deviceIds"], nlohmann::json::array({"d1"}));
  EXPECT_EQ(stage["grid"]["layout"], "column-major");
  EXPECT_EQ(stage["grid"]["cols"], 3);
  EXPECT_EQ(stage["grid"]["rows"], 2);
  EXPECT_EQ(store::get_meta(*pool, "default_device"), "d1");
  EXPECT_EQ(store::list_canvases(*pool).at(0).layout, "column-major");
  auto pj = nlohmann::json::parse(fsx::read_file(t / "p" / "project.json"));
  EXPECT_EQ(pj["deviceId"], "  d1 ");
  EXPECT_EQ(pj["layout"], "column-major");
  EXPECT_EQ(pj["kind"], "fx");

  auto blank = request("y", 1, 1);
  // An id of blanks only counts as no device in the stage and in default_device, yet project.json
  // still records the three spaces.
  blank.device_id = "   ";
  project::create_project(t / "q", blank);
  auto pool2 = store::open(t / "q" / "data.sqlite");
  auto stage2 = nlohmann::json::parse(store::load_stage(*pool2).value_or("null"));
  EXPECT_EQ(stage2["deviceIds"], nlohmann::json::array());
  EXPECT_EQ(store::get_meta(*pool2, "default_device"), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(fsx::read_file(t / "q" / "project.json"))["deviceId"], "   ");
}

// The new project's folder exchanged with a link to another folder over and
// over from the moment it appears: a creation either refuses, leaving
// nothing it made, or makes the whole project in the folder it made; the
// other folder never changes.
TEST(ProjectCreate, AFolderExchangedForALinkWhileItIsFilledWritesNothingOutside) {
  AppDataScope app;
  TempDir t;
  log::Capture quiet;
  const fs::path outside = t / "outside";
  fs::create_directories(outside);
  fsx::atomic_write(outside / "project.json", "outside");
  // Digest of the other folder, taken once; each round is held against this same value, so a
  // change in an early round can't become the new baseline.
  const std::string before = hostile::tree_digest(outside);
  const fs::path target = t / "new", link = t / "aside";
  int refused = 0, made = 0;
  for (int i = 0; i < 6; ++i) {
    // Made anew each round, because the clean-up at the end of the round removes both names.
    fs::create_directory_symlink(outside, link);
    std::string said;
    {
      // The inner block ends the loop's lifetime before the checks, which need the two names to
      // stay put.
      hostile::ExchangeLoop loop(target, link, 2000000);
      said = create_error(target, request("交换", 7, 7));
    }
    ASSERT_EQ(hostile::tree_digest(outside), before) << said;
    // The exchanges may stop with either name on either object. If target is now the link, the
    // folder that was made lies under the other name.
    const fs::path real = fs::is_symlink(target) ? link : target;
    if (said == "(created)") {
      ++made;
      EXPECT_TRUE(fs::is_regular_file(real / "data.sqlite"));
      EXPECT_TRUE(fs::is_regular_file(real / "project.json"));
    } else {
      ++refused;
      // What of its own the clean-up could not reach while the exchanges
      // went on (the folder it made, found moved) is named after it.
      const std::string refusal =
          "新工程的目录在新建时被换成了链接或别的文件夹，已放弃新建：" + target.string() + "（没有写到别处）";
      // Only the start is compared, as a refusal may carry a further part. That part must open
      // with the full-width semicolon, which takes three bytes in UTF-8, hence the substr length
      // of 3.
      EXPECT_EQ(said.substr(0, refusal.size()), refusal);
      EXPECT_TRUE(said.size() == refusal.size() || said.substr(refusal.size(), 3) == "；") << said;
      EXPECT_TRUE(!fs::exists(real) || fs::is_empty(real));
    }
    std::error_code ec;
    // remove_all deletes a symbolic link itself and not what it points to, so the outside folder
    // survives for the next round. The error code is ignored because either name may be gone.
    fs::remove_all(target, ec);
    fs::remove_all(link, ec);
  }
  // How the six rounds split depends on timing, so only their sum is checked.
  EXPECT_EQ(refused + made, 6);
}
