// qvx over engine project folders from elsewhere: linked parts, special and
// huge files, folders that are not projects, and a disk that fills up while
// a project is created. Every case checks that a sentinel folder outside the
// project is unchanged.
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "testing/hostile.hpp"
#include "common/log.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace fs = std::filesystem;
using namespace tavik;

namespace {

using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;
using qvx::testing::run_qvx;

class QvxHostileFolder : public ::testing::Test {
protected:
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "floor";
  fs::path outside = t / "sentinel";

  void SetUp() override {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"new", dir.string()}).status, 0);
    fs::create_directories(outside);
    fsx::atomic_write(outside / "keep.txt", "keep");
  }
};

TEST_F(QvxHostileFolder, LinkedPartsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& p)> plant;
    std::vector<std::string> args;  // the project folder is added last
  };
  const auto link_db = [&](const fs::path& p) {
    fs::rename(p / "data.sqlite", outside / "other.sqlite");
    fs::create_symlink(outside / "other.sqlite", p / "data.sqlite");
  };
  const std::vector<Case> cases = {
      {".vrk", [&](const fs::path& p) { fs::create_directory_symlink(outside, p / ".vrk"); }, {"compile"}},
      {"data.sqlite for compile", link_db, {"compile"}},
      {"data.sqlite for publish", link_db, {"publish"}},
      {".codebuddy",
       [&](const fs::path& p) {
         fs::remove_all(p / ".codebuddy");
         fs::create_directory_symlink(outside, p / ".codebuddy");
       },
       {"skill", "sync"}},
      {"关卡",
       [&](const fs::path& p) {
         fs::rename(p / u8("关卡"), outside / "moved");
         fs::create_directory_symlink(outside / "moved", p / u8("关卡"));
       },
       {"compile"}},
      {"交付产物",
       [&](const fs::path& p) {
         fs::remove_all(p / u8("交付产物"));
         fs::create_directory_symlink(outside, p / u8("交付产物"));
       },
       {"publish"}},
      {"交付产物/<profile>",
       [&](const fs::path& p) {
         ASSERT_EQ(run_qvx({"compile", p.string()}).status, 0);
         fs::create_directories(p / u8("交付产物"));
         fs::create_directory_symlink(outside, p / u8("交付产物") / "__auto_try");
       },
       {"publish"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    const fs::path p = t / ("p" + std::to_string(++n));
    ASSERT_EQ(run_qvx({"new", p.string()}).status, 0);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fsx::atomic_write(outside / "keep.txt", "keep");
    c.plant(p);
    const std::string before = hostile::tree_digest(outside);
    std::vector<std::string> args = c.args;
    args.push_back(p.string());
    if (args.front() == "skill") args.push_back("--force");
    auto r = run_qvx(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("路径越界"), std::string::npos) << r.err;
    EXPECT_EQ(hostile::tree_digest(outside), before);
  }
}

// True when some file below `dir` (links not followed) is named `name`.
bool holds_file_named(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

// Another project's skill with the user's own notes, as a linked folder may
// hold it at either depth, older than the built-in one.
void plant_other_skill(const fs::path& outside) {
  for (const fs::path& at : {outside / "led-level", outside / "_led" / "led-level"}) {
    fs::create_directories(at);
    fsx::atomic_write(at / "notes.md", "my own notes");
    fsx::atomic_write(at / ".version", "0.1.0");
  }
}

TEST_F(QvxHostileFolder, LinkedStarterAndSkillFoldersAtEveryDepthChangeNothingOutside) {
  struct Case {
    const char* part;   // below the project, made a link to the outside folder
    bool sync_fails;    // the skill's own folders fail `skill sync`
    const char* named;  // the part the answer names, if it tries to write there
  };
  const std::vector<Case> cases = {
      {".codebuddy/skills", true, "「.codebuddy/skills」是链接"},
      {".codebuddy/skills/_led", true, "「.codebuddy/skills/_led」是链接"},
      {"策划", false, "「策划」是链接"},
      {"屏幕", false, "「屏幕」是链接"},
      {"屏幕/主屏", false, nullptr},  // a linked screen folder is a screen: nothing is made beside it
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    const fs::path p = t / ("d" + std::to_string(++n));
    {
      log::Capture cap;
      ASSERT_EQ(run_qvx({"new", p.string()}).status, 0);
    }
    fs::remove_all(outside);
    fs::create_directories(outside);
    fsx::atomic_write(outside / "keep.txt", "keep");
    plant_other_skill(outside);
    // The skill installs anew on every compile: the project's own is older.
    fsx::atomic_write(p / ".codebuddy/skills/_led/led-level/.version", "0.1.0");
    fs::remove_all(p / u8(c.part));
    fs::create_directory_symlink(outside, p / u8(c.part));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compile", p.string()}, std::vector<std::string>{"skill", "sync", p.string(), "--force"}}) {
      SCOPED_TRACE(args.front());
      const std::string before = hostile::tree_digest(outside);
      log::Capture cap;
      auto r = run_qvx(args);
      const std::string said = r.err + cap.err();
      // A compile only reports a failed skill sync and goes on.
      EXPECT_EQ(r.status, args.front() == "skill" && c.sync_fails ? 1 : 0) << said;
      if (c.named) {
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
      }
      EXPECT_EQ(hostile::tree_digest(outside), before);
      EXPECT_FALSE(holds_file_named(p, "notes.md"));
    }
  }
}

TEST_F(QvxHostileFolder, ASkillFolderSwappedForALinkNeverLeadsOut) {
  plant_other_skill(outside);
  const std::string before = hostile::tree_digest(outside);
  for (const char* part : {".codebuddy/skills", ".codebuddy/skills/_led"}) {
    SCOPED_TRACE(part);
    const fs::path swap = dir / (std::string(part) + "-swap");
    fs::create_directory_symlink(outside, swap);
    {
      hostile::ExchangeLoop loop(dir / part, swap, 2000000);
      for (int i = 0; i < 12; ++i) {
        log::Capture cap;
        run_qvx({"skill", "sync", dir.string(), "--force"});  // may fail; must not lead out
        ASSERT_EQ(hostile::tree_digest(outside), before) << "sync " << i;
      }
    }
    // Whichever way the loop left them, the real folder goes back in place.
    if (fs::is_symlink(dir / part)) {
      fs::remove(dir / part);
      fs::rename(swap, dir / part);
    } else {
      fs::remove(swap);
    }
    EXPECT_FALSE(holds_file_named(dir, "notes.md"));
  }
}

// 交付产物/<profile> exchanged with a link out over and over while versions
// are published into it: every write, rename and removal is made in the
// folder opened by descriptor, so a publish may fail but never leads out.
TEST_F(QvxHostileFolder, APublishBesideASwappedProfileFolderNeverLeadsOut) {
  log::Capture cap;
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  auto r = run_qvx({"publish", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path delivery = dir / u8("交付产物");
  // What a publish led out would touch: an archive and staged files there.
  fsx::atomic_write(outside / "1.0.0.vrka", "outside archive");
  fsx::atomic_write(outside / ".1.0.9.vrka.1.publishing", "outside staged");
  const std::string before = hostile::tree_digest(outside);
  fs::create_directory_symlink(outside, delivery / "swap");
  {
    hostile::ExchangeLoop swap(delivery / "__auto_try", delivery / "swap", 2000000);
    for (int i = 0; i < 8; ++i) {
      r = run_qvx({"publish", dir.string()});  // may fail; must not lead out
      if (r.status != 0) {
        EXPECT_NE(r.err.find("路径越界"), std::string::npos) << r.err;
      }
      ASSERT_EQ(hostile::tree_digest(outside), before) << "publish " << i;
    }
  }
  // A linked profile folder is refused by name.
  for (const char* name : {"__auto_try", "swap"}) {
    if (fs::is_symlink(delivery / name)) fs::remove(delivery / name);
    else fs::remove_all(delivery / name);
  }
  fs::create_directory_symlink(outside, delivery / "__auto_try");
  ASSERT_TRUE(fs::is_symlink(delivery / "__auto_try"));
  r = run_qvx({"publish", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "路径越界：「交付产物/__auto_try」是链接，工程里的文件夹不经由链接读写\n");
  EXPECT_EQ(hostile::tree_digest(outside), before);
}

// A mono 16-bit WAV of `samples` silent samples at 8 kHz.
std::string silent_wav(std::uint32_t samples) { return qvx::testing::wav_tone(8000, samples, 0); }

// True when a file below `dir` (links not followed) holds `mark` as it
// stands or base64 encoded, or an archive there holds it in a packed file.
bool ships(const fs::path& dir, const std::string& mark) {
  const std::string encoded = hash::base64_encode(mark);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string bytes = fsx::read_file(it->path());
    if (bytes.find(mark) != std::string::npos || bytes.find(encoded) != std::string::npos) return true;
    if (it->path().extension() != ".vrka") continue;
    const artifact::Artifact a = artifact::read_artifact(bytes);
    for (const auto& r : a.resources)
      if (hash::base64_decode(r.data_b64).value_or("").find(mark) != std::string::npos) return true;
    for (const auto& screen : a.screens)
      for (const auto& f : screen.files)
        if (hash::base64_decode(f.data_b64).value_or("").find(mark) != std::string::npos) return true;
  }
  return false;
}

// A screen page, or a level's stored sound, exchanged with a link to an
// outside file over and over while versions are published: each publish
// packs the project's own file or fails naming the link, never leaves the
// file out in silence, and neither an archive nor the database ever holds
// the outside bytes.
TEST_F(QvxHostileFolder, AScreenPageOrSoundSwappedForALinkNeverShipsTheOutside) {
  const std::string mark = "OUTSIDE-BYTES-5c2e";  // a multiple of 3 bytes: its base64 stands at the start
  log::Capture cap;
  ASSERT_EQ(run_qvx({"new", (t / "snd").string(), "--grid", "3x2"}).status, 0);
  const fs::path p = t / "snd";
  fsx::atomic_write(t / "ding.wav", silent_wav(800));
  auto imported = run_qvx({"asset", "import", p.string(), (t / "ding.wav").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  fsx::atomic_write(p / u8("关卡") / u8("01-关卡-1.md"),
                    "## 第一关\n```json\n"
                    R"({"grid": [3, 2], "layers": [{"name": "a"}], "totalFrames": 60,)"
                    R"( "objects": [{"layer": "a", "element": "ELIMINATE", "at": [[0, 0]]}], "audio": [{"resource": "ding"}]})"
                    "\n```\n");
  fs::create_directories(p / u8("屏幕") / u8("主屏"));
  fsx::atomic_write(p / u8("屏幕") / u8("主屏") / "index.html", "<p>own page</p>");
  auto compiled = run_qvx({"compile", p.string()});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  fs::path sound;
  for (const auto& e : fs::directory_iterator(p / u8("素材")))
    if (e.path().extension() == ".wav") sound = e.path();
  ASSERT_FALSE(sound.empty());
  fsx::atomic_write(outside / "page.html", mark + "<p>outside page</p>");
  fsx::atomic_write(outside / "sound.wav", mark + silent_wav(800));
  const std::string before = hostile::tree_digest(outside);

  struct Row {
    const char* name;
    fs::path file;
    fs::path outside_file;
  };
  const Row rows[] = {{"a screen page", p / u8("屏幕") / u8("主屏") / "index.html", outside / "page.html"},
                      {"a level's sound", sound, outside / "sound.wav"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path swap = row.file.parent_path() / "swap-link";
    fs::create_symlink(row.outside_file, swap);
    {
      hostile::ExchangeLoop loop(row.file, swap, 2000000);
      for (int i = 0; i < 40; ++i) {
        auto r = run_qvx({"publish", p.string()});  // may fail, naming the link; never ships the outside
        if (r.status != 0) {
          EXPECT_NE(r.err.find("路径越界"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("素材文件名无效"), std::string::npos) << r.err;
        ASSERT_EQ(hostile::tree_digest(outside), before) << "publish " << i;
      }
    }
    if (fs::is_symlink(row.file)) {
      fs::remove(row.file);
      fs::rename(swap, row.file);
    } else {
      fs::remove(swap);
    }
    EXPECT_FALSE(ships(p, mark));  // every archive, the database and everything else in the project
    // With the file in place again the publish packs it.
    auto r = run_qvx({"publish", p.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(ships(p, mark));
  }
}

TEST_F(QvxHostileFolder, ImportSaysWhatStandsThereAndStreamsLargeMedia) {
  log::Capture cap;
  ASSERT_EQ(::mkfifo((t / "pipe.wav").c_str(), 0644), 0);
  fsx::atomic_write(t / "huge.wav", "RIFF");
  fs::resize_file(t / "huge.wav", std::uintmax_t{10} << 30);
  struct Case {
    fs::path file;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {t / "pipe.wav", "不是普通文件"},
      {"/dev/zero", "不是普通文件"},
      {t / "missing.wav", "文件不存在"},
      {t / "huge.wav", "声音文件太大"},
  };
  const std::string before = hostile::tree_digest(outside);
  for (const auto& c : cases) {
    auto r = run_qvx({"asset", "import", dir.string(), c.file.string()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err.rfind(c.starts, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.file.string()), std::string::npos) << r.err;
  }
  // Other media are copied piece by piece and stored under their hash; the
  // same bytes again are the same resource.
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  fsx::atomic_write(t / "big.png", bytes);
  auto r = run_qvx({"asset", "import", dir.string(), (t / "big.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path stored = dir / u8("素材") / (hash::sha256_hex(bytes) + ".png");
  EXPECT_EQ(fsx::read_file(stored), bytes);
  auto again = run_qvx({"asset", "import", dir.string(), (t / "big.png").string()});
  EXPECT_EQ(again.out, r.out);
  std::size_t temps = 0;
  for (const auto& e : fs::directory_iterator(dir / u8("素材"))) temps += e.path().filename().string().front() == '.';
  EXPECT_EQ(temps, 0u);
  const auto row = store::find_resource_by_hash(*store::open(dir / "data.sqlite"), hash::sha256_hex(bytes));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(hostile::tree_digest(outside), before);
}

TEST_F(QvxHostileFolder, CompileNamesAMissingFolderOrAStageProject) {
  log::Capture cap;
  auto r = run_qvx({"compile", (t / "nowhere").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("工程目录不存在：" + (t / "nowhere").string(), 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  // One rule takes a folder for a stage project in every command: one with
  // stage.json, and one with only project.json (no database, no levels
  // folder). The skill sync gives it the stage skill; compile, run and
  // publish refuse it by name and write nothing there.
  struct Folder {
    const char* name;
    bool with_stage_json;
    const char* why;
  } folders[] = {{"stage", true, "（有 stage.json）"},
                 {"bare", false, "（有 project.json，没有 data.sqlite 也没有 关卡/）"}};
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    const fs::path dir = t / f.name;
    fs::create_directories(dir);
    fsx::atomic_write(dir / "project.json", "{}");
    if (f.with_stage_json) fsx::atomic_write(dir / "stage.json", "{}");
    r = run_qvx({"skill", "sync", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir / ".codebuddy/skills/tavik-content"));
    EXPECT_FALSE(fs::exists(dir / ".codebuddy/skills/_led"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compile", dir.string()}, {"run", dir.string(), "--frames", "1"},
          {"publish", dir.string()}}) {
      SCOPED_TRACE(args[0]);
      r = run_qvx(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(dir.string() + " 是舞台工程" + f.why + "，不是关卡工程：", 0), 0u) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "data.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "关卡"));
    EXPECT_FALSE(fs::exists(dir / ".vrk"));
  }
}

TEST_F(QvxHostileFolder, ANewProjectThatMeetsAFullDiskLeavesNothingBehind) {
  log::Capture cap;
  const fs::path fresh = t / "fresh";
  for (int step : {1, 3}) {
    SCOPED_TRACE(step);
    fsx::inject_write_failure(step, ENOSPC);
    auto r = run_qvx({"new", fresh.string()});
    fsx::inject_write_failure(0, 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(fresh)) << r.err;
  }
  // An empty folder chosen for the project stays, empty.
  fs::create_directories(fresh);
  fsx::inject_write_failure(2, ENOSPC);
  EXPECT_EQ(run_qvx({"new", fresh.string()}).status, 1);
  fsx::inject_write_failure(0, 0);
  EXPECT_TRUE(fs::is_directory(fresh) && fs::is_empty(fresh));
  auto r = run_qvx({"new", fresh.string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
