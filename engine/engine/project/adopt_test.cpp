// Adopting existing project folders and the recent-projects index.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;

namespace {

// Runs an adoption for its failure text, so a test can compare the whole message or a part of it.
// A success comes back as "(adopted)", which no expected message starts with or contains. Only
// Error is caught; another exception ends the test.
std::string adopt_error(const fs::path& dir) {
  try {
    project::adopt_project(dir);
  } catch (const Error& e) {
    return e.message();
  }
  return "(adopted)";
}

// Sets ord and layout on the canvas before the upsert, because new_canvas takes neither here and
// both show up in what an adoption reports: ord picks the level whose grid and layout go into
// project.json.
void add_level(store::Pool& pool, const std::string& id, const std::string& name, std::uint32_t w,
               std::uint32_t h, std::int32_t ord, const std::string& layout) {
  auto c = store::new_canvas(id, name, "grid", w, h, "DIRECT");
  c.ord = ord;
  c.layout = layout;
  store::upsert_canvas(pool, c);
}

}  // namespace

TEST(ProjectAdopt, RefusesWhatIsNoProjectFolder) {
  AppDataScope app;
  TempDir t;
  EXPECT_EQ(adopt_error(t / "missing"), "不是目录：" + (t / "missing").string());
  fsx::atomic_write(t / "file", "x");
  EXPECT_EQ(adopt_error(t / "file"), "不是目录：" + (t / "file").string());
  fs::create_directories(t / "empty");
  EXPECT_EQ(adopt_error(t / "empty"),
            "这不是工程目录（缺 data.sqlite）：" + (t / "empty").string() + "\n请确认路径指向工程目录本身");
  // A folder under the database's name: the name exists but is no regular file, and the refusal is
  // the same as for a missing one.
  fs::create_directories(t / "odd" / "data.sqlite");
  EXPECT_EQ(adopt_error(t / "odd"),
            "这不是工程目录（缺 data.sqlite）：" + (t / "odd").string() + "\n请确认路径指向工程目录本身");
  // Checked after all four refusals: not even an empty index file may come from an adoption that
  // was refused.
  EXPECT_FALSE(fs::exists(project::index_path()));
}

TEST(ProjectAdopt, BacksUpLiveDatabaseWritesProjectJsonAndIndexesOnce) {
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "Proj";
  fs::create_directories(dir);
  // A live database: the rows sit in its write-ahead log while the pool is open.
  auto live = store::open(dir / "data.sqlite");
  // The three levels tell the possible choices apart. "b" is stored first but has ord 0; "a" and
  // "c" tie at -1, and "alpha" sorts before "gamma". So 12x6 and column-major are expected, where
  // insertion order would give 9x4 and the other half of the tie 3x3.
  add_level(*live, "b", "乙", 9, 4, 0, "row-major");
  add_level(*live, "a", "alpha", 12, 6, -1, "column-major");
  add_level(*live, "c", "gamma", 3, 3, -1, "row-major");

  log::Capture cap;
  auto out = project::adopt_project(dir);
  EXPECT_EQ(out.dir, dir.string());
  EXPECT_EQ(out.name, "Proj");
  EXPECT_EQ(out.kind, "interactive");
  EXPECT_EQ(out.grid_w, 12u);  // smallest ord, first listed (name order)
  EXPECT_EQ(out.grid_h, 6u);
  EXPECT_TRUE(out.wrote_project_json);
  EXPECT_EQ(out.backup, (dir / "data.sqlite.before-adopt.bak").string());
  EXPECT_EQ(out.skill_version, "0.3.30");

  {
    // `live` is still open here, so a plain copy of the main file could miss rows that stand only
    // in the log. Three levels in the backup show that the copy took them in.
    auto bak = store::open(dir / "data.sqlite.before-adopt.bak");
    EXPECT_EQ(store::list_canvases(*bak).size(), 3u);
  }
  auto pj = nlohmann::json::parse(fsx::read_file(dir / "project.json"));
  // The time can't be known beforehand, so it is read back and put into the expected text.
  // Everything else is compared byte for byte: sorted keys, two-space indent, no line break at the
  // end.
  std::uint64_t at = pj["createdAt"].get<std::uint64_t>();
  EXPECT_EQ(fsx::read_file(dir / "project.json"),
            "{\n  \"adopted\": true,\n  \"createdAt\": " + std::to_string(at) +
                ",\n  \"grid\": {\n    \"h\": 6,\n    \"w\": 12\n  },\n  \"kind\": \"interactive\",\n"
                "  \"layout\": \"column-major\",\n  \"name\": \"Proj\",\n  \"schemaVersion\": 1\n}");
  auto meta = project::read_project_meta(dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->grid_w, 12u);

  auto index = project::load_index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].path, dir.string());
  EXPECT_EQ(project::index_path(), app.path() / "Orvane" / "projects.json");
  // Unlike project.json, the index keeps its keys in a fixed order that is not alphabetical: path
  // before added_at.
  EXPECT_EQ(fsx::read_file(project::index_path()),
            "[\n  {\n    \"path\": \"" + dir.string() + "\",\n    \"added_at\": " +
                std::to_string(index[0].added_at) + "\n  }\n]");
  EXPECT_EQ(project::adopt_outcome_json(out),
            "{\"dir\":\"" + dir.string() + "\",\"name\":\"Proj\",\"kind\":\"interactive\",\"gridW\":12,"
            "\"gridH\":6,\"wroteProjectJson\":true,\"backup\":\"" + *out.backup +
            "\",\"skillVersion\":\"0.3.30\"}");

  // Again, under another written form of the path: no new backup, no
  // rewrite, no new index entry.
  std::string index_before = fsx::read_file(project::index_path());
  // The trailing slash must lead to the same index entry. The index is compared as bytes, so a
  // renewed added_at would fail as well as a second entry.
  auto again = project::adopt_project(dir.string() + "/");
  EXPECT_EQ(again.backup, std::nullopt);
  EXPECT_FALSE(again.wrote_project_json);
  EXPECT_EQ(fsx::read_file(project::index_path()), index_before);
}

TEST(ProjectAdopt, ReadsNameAndKindFromAnExistingProjectJson) {
  AppDataScope app;
  TempDir t;
  // A blank name falls back to the folder's name, but a name with text keeps its surrounding
  // spaces, and an empty kind stays empty instead of becoming "interactive". Valid JSON that is no
  // object gives the defaults and is left on disk; only a file that doesn't parse is written anew.
  struct Case {
    std::string body;
    std::string name, kind;
    bool rewritten;
  } cases[] = {
      {R"({"name":"  ","kind":"show"})", "p", "show", false},
      {R"({"name":" 好 ","kind":""})", " 好 ", "", false},
      {"[1,2]", "p", "interactive", false},
      {"{ broken", "p", "interactive", true},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path dir = d / "p";
    fs::create_directories(dir);
    { store::open(dir / "data.sqlite"); }
    fsx::atomic_write(dir / "project.json", c.body);
    auto out = project::adopt_project(dir);
    EXPECT_EQ(out.name, c.name) << c.body;
    EXPECT_EQ(out.kind, c.kind) << c.body;
    EXPECT_EQ(out.wrote_project_json, c.rewritten) << c.body;
    // The database holds no level, so there is no grid to take: the width is 0, and a project.json
    // written anew gets the layout "row-major".
    EXPECT_EQ(out.grid_w, 0u);
    if (!c.rewritten) EXPECT_EQ(fsx::read_file(dir / "project.json"), c.body);
    else EXPECT_NE(fsx::read_file(dir / "project.json").find("\"layout\": \"row-major\""), std::string::npos);
  }
}

TEST(ProjectIndex, MalformedIndexIsKeptAsideAndReadsEmpty) {
  AppDataScope app;
  TempDir t;
  fs::create_directories(project::index_path().parent_path());
  struct Case {
    const char* body;
  } bad[] = {{"not json"}, {R"([{"path":"a"}])"}, {R"([{"path":"a","added_at":-5}])"},
             {R"([{"path":"a","added_at":1.5}])"}, {R"([{"path":"a","path":"b","added_at":1}])"},
             {R"([] x)"}, {R"({})"}};
  for (const auto& c : bad) {
    fsx::atomic_write(project::index_path(), c.body);
    EXPECT_TRUE(project::load_index().empty()) << c.body;
  }
  // What the reader accepts: spaces around the array, an unknown key, and the same path twice.
  // Repeated entries come back as they stand, not merged.
  fsx::atomic_write(project::index_path(), R"( [{"path":"a","added_at":1,"x":[]},{"path":"a","added_at":2}] )");
  EXPECT_EQ(project::load_index(), (std::vector<project::IndexEntry>{{"a", 1}, {"a", 2}}));

  // Broken again, this time with an adoption that has to add its own entry. The old bytes must
  // survive under another name before the new index takes their place.
  fsx::atomic_write(project::index_path(), "[{\"path\": 1}]");
  fs::path dir = t / "p";
  fs::create_directories(dir);
  { store::open(dir / "data.sqlite"); }
  log::Capture cap;
  project::adopt_project(dir);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(project::index_path().parent_path()))
    if (e.path().filename().string().rfind("projects.json.broken-", 0) == 0) aside.push_back(e.path());
  // The seven broken bodies above were only read. A single file here, holding the last body, shows
  // that reading alone sets nothing aside.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fsx::read_file(aside[0]), "[{\"path\": 1}]");
  ASSERT_EQ(project::load_index().size(), 1u);
  EXPECT_EQ(project::load_index()[0].path, dir.string());

  project::save_index({});
  EXPECT_EQ(fsx::read_file(project::index_path()), "[]");
}

TEST(ProjectPaths, NormalizeAndFolderName) {
  TempDir t;
  fs::create_directories(t / "Ab");
  EXPECT_EQ(project::normalize_path(t / "Ab"), project::normalize_path(t.path().string() + "/./Ab/"));
  // A path that doesn't exist is still normalized, by its text: backslashes become slashes and
  // letters lower case. On a case-sensitive file system the result may not name the same folder,
  // so don't open files through it.
  EXPECT_EQ(project::normalize_path("/No/Such\\Dir"), "/no/such/dir");
  EXPECT_EQ(project::folder_name("/a/b/"), "b");
  EXPECT_EQ(project::folder_name("/a/b/."), "b");
  // The root and a path ending in ".." have no last name to give, so callers must handle nullopt.
  EXPECT_EQ(project::folder_name("/"), std::nullopt);
  EXPECT_EQ(project::folder_name("a/.."), std::nullopt);
}

TEST(ProjectAdopt, ALinkedOrHardLinkedDatabaseIsRefusedWithNothingCopiedIn) {
  AppDataScope app;
  TempDir t;
  const fs::path outside = t / "outside";
  fs::create_directories(outside);
  {
    auto other = store::open(outside / "other.sqlite");
    add_level(*other, "x", "别处的关卡", 5, 5, 0, "row-major");
  }
  fsx::atomic_write(outside / "log.bin", "OUTSIDE-BYTES");
  const auto own_database = [](const fs::path& dir) {
    auto pool = store::open(dir / "data.sqlite");
    add_level(*pool, "a", "自己的", 4, 4, 0, "row-major");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> plant;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a linked database",
       [&](const fs::path& dir) { fs::create_symlink(outside / "other.sqlite", dir / "data.sqlite"); },
       "路径越界：「data.sqlite」是链接"},
      {"a hard-linked database",
       [&](const fs::path& dir) { fs::create_hard_link(outside / "other.sqlite", dir / "data.sqlite"); }, "硬链接"},
      {"a hard-linked write-ahead log",
       [&](const fs::path& dir) {
         // The project's own database is sound, so only the log can cause the refusal. The pool
         // has to be closed before the link is made: create_hard_link throws when the name is
         // taken, and SQLite removes its log when the last connection closes.
         own_database(dir);
         fs::create_hard_link(outside / "log.bin", dir / "data.sqlite-wal");
       },
       "硬链接"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t / ("p" + std::to_string(++n));
    fs::create_directories(dir);
    c.plant(dir);
    // Taken after planting, so the comparison covers the adoption alone.
    const std::string before = hostile::tree_digest(outside);
    log::Capture cap;
    const std::string msg = adopt_error(dir);
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    // symlink_status looks at the name itself, so a dangling link left there would count too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data.sqlite.before-adopt.bak")));
    EXPECT_FALSE(fs::exists(dir / "project.json"));
    EXPECT_EQ(hostile::tree_digest(outside), before);
    EXPECT_TRUE(project::load_index().empty());
  }
}

TEST(ProjectAdopt, AFailedAdoptionTakesBackItsBackup) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "Proj";
  fs::create_directories(dir);
  {
    auto pool = store::open(dir / "data.sqlite");
    add_level(*pool, "a", "甲", 4, 4, 0, "row-major");
  }
  // project.json cannot be written over a folder that holds something.
  fs::create_directory(dir / "project.json");
  fsx::atomic_write(dir / "project.json" / "x", "x");
  log::Capture cap;
  // This message shows that the adoption got as far as project.json, after the backup was put in
  // place. The next check therefore sees a backup removed, not one that was never made.
  EXPECT_EQ(adopt_error(dir).rfind("写 project.json 失败：", 0), 0u);
  EXPECT_FALSE(fs::exists(dir / "data.sqlite.before-adopt.bak"));
  // An older backup is the user's: a failed adoption leaves it.
  fsx::atomic_write(dir / "data.sqlite.before-adopt.bak", "older");
  // "older" is no SQLite database, so this run is refused when the backup is read, before
  // project.json is reached. Only the bytes of the backup matter here, not the message.
  adopt_error(dir);
  EXPECT_EQ(fsx::read_file(dir / "data.sqlite.before-adopt.bak"), "older");
}

// A backup that fails on a full disk takes back all it began (the backup
// and the journal beside it); a damaged database is named as the damaged
// file, not its backup.
TEST(ProjectAdopt, AFailedBackupLeavesNothingAndNamesADamagedDatabase) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "Proj";
  fs::create_directories(dir);
  {
    auto pool = store::open(dir / "data.sqlite");
    for (int i = 0; i < 40; ++i) add_level(*pool, "l" + std::to_string(i), "关", 7, 7, i, "row-major");
  }
  const std::string backup = (dir / "data.sqlite.before-adopt.bak").string();
  // Matching by prefix counts the backup together with names that add to it, such as its
  // "-journal".
  const auto backups_left = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("data.sqlite.before") ? 1 : 0;
    return n;
  };
  store::inject_write_failure(ENOSPC);
  const std::string full = adopt_error(dir);
  // Cleared before the second half, which needs the damaged database to be the cause of the
  // failure and not the full disk.
  store::inject_write_failure(0);
  EXPECT_EQ(full.rfind("备份工程库失败 " + backup + "：磁盘满了", 0), 0u) << full;
  EXPECT_EQ(backups_left(), 0);

  store::testing::damage_in_place(dir / "data.sqlite");
  const std::string damaged = adopt_error(dir);
  // The backup's path comes first as what was being made, then the database's path as the damaged
  // file. The match stops at the opening bracket, leaving the detail inside it open.
  EXPECT_EQ(damaged.rfind("备份工程库失败 " + backup + "：工程库已损坏：" + (dir / "data.sqlite").string() + "（", 0), 0u)
      << damaged;
  EXPECT_EQ(backups_left(), 0);
  EXPECT_TRUE(project::load_index().empty());
}
