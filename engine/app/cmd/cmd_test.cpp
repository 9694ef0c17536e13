/*
 * Runs the command layer's text helpers and a whole compile against real files in temporary
 * folders, comparing exact strings. The small tests write a file or fill a struct and check the
 * one string that comes back. The last test needs its steps in order: two compiles leave a
 * database holding the newer text and a snapshot holding the older, the snapshot is copied over
 * the database, and two more compiles show the repair and then the settled state.
 */
#include "engine/app/cmd/cmd.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::TempDir;

namespace {

TEST(MasterFiles, JoinedWithBlankLinesAndUnreadableFilesNamed) {
  TempDir t;
  fsx::atomic_write(t / "a.md", "");
  fsx::atomic_write(t / "b.md", "B");
  fsx::atomic_write(t / "c.md", "C");
  // The empty a.md adds neither text nor a separator, so the result has no leading blank line.
  EXPECT_EQ(compile::join_master_files({t / "a.md", t / "b.md", t / "c.md"}), "B\n\nC");
  try {
    compile::join_master_files({t / "b.md", t / "nope.md"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "读不到正本：" + (t / "nope.md").string());
    // The message names only the path; the underlying read failure must stay attached as the
    // cause.
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(MasterLabel, HeadingPieceAfterTheDot) {
  TempDir t;
  struct Case {
    std::string text, want;
  };
  // In order: indentation and a carriage return are tolerated; a heading without a dot falls back
  // to the file name; of several pieces the second wins, so A·B·C gives B; a level-three heading
  // is passed over; a blank piece or no heading gives the file name again.
  for (const auto& c : std::vector<Case>{{"intro\r\n  ## 第 1 关 · 蓝流\r\n", "蓝流"},
                                         {"## 蓝流\n", "01-蓝流.md"},
                                         {"## A·B·C\n", "B"},
                                         {"### x · y\n## z · w\n", "w"},
                                         {"## a · \n", "01-蓝流.md"},
                                         {"no heading", "01-蓝流.md"}}) {
    fsx::atomic_write(t / "01-蓝流.md", c.text);
    EXPECT_EQ(cmd::master_label(t / "01-蓝流.md"), c.want) << c.text;
  }
  // A file that cannot be read still gets a label, its own name, instead of an error.
  EXPECT_EQ(cmd::master_label(t / "missing.md"), "missing.md");
}

TEST(CommandName, QvxIsNamedByItsNameWhenThePathFindsIt) {
  TempDir t;
  const auto program = [](const fs::path& p, fs::perms mode) {
    fs::create_directories(p.parent_path());
    fsx::atomic_write(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  const fs::perms exec = fs::perms::owner_all;
  const fs::path ours = t / "build" / "qvx";
  program(ours, exec);
  program(t / "other" / "qvx", exec);
  // No execute bit is set, so the access check in command_for fails and the search moves on to the
  // next folder.
  program(t / "plain" / "qvx", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "link");
  fs::create_symlink(ours, t / "link" / "qvx");
  const std::string dir = t.path().string(), full = ours.string();
  struct Case {
    std::string path_env, want;
  };
  // The first runnable qvx decides. With other before build, the search stops at the foreign file
  // and returns the full path, although ours comes later.
  for (const auto& c : std::vector<Case>{
           {dir + "/build", "qvx"},
           {"/usr/bin:" + dir + "/build", "qvx"},  // no qvx in the first folder
           {"", full},
           {"/usr/bin", full},
           {dir + "/other:" + dir + "/build", full},  // the name would run another qvx
           {dir + "/plain:" + dir + "/build", "qvx"},  // a file that cannot run is passed over
           {dir + "/link", "qvx"},                     // a link to ours is ours
           {"::build:" + dir + "/build", "qvx"},       // empty and relative folders are passed over
       }) {
    EXPECT_EQ(cmd::command_for(ours, c.path_env), c.want) << c.path_env;
  }
}

TEST(MdSync, JsonAndText) {
  cmd::MdSyncDto dto;
  dto.files = 3;
  dto.warnings = {"w"};
  dto.compiled = {"蓝流"};
  dto.audio_clips = 2;
  // Compared as text, so key order counts, and a zero removed is still written; the plain text
  // below leaves it out.
  EXPECT_EQ(cmd::md_sync_json(dto), R"({"files":3,"removed":0,"warnings":["w"],"compiled":["蓝流"],"audioClips":2})");
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本");
  dto.removed = 1;
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本，删除旧文件 1");
}

// The snapshot every compile offers for undoing it, put back over the
// database after a compile that changed a level's text: the next compile,
// plain or forced, rebuilds that level from its text and says why; one
// after it finds the database in line.
TEST(CompileAfterRestore, ADatabasePutBackFromTheSnapshotIsBroughtInLineWithTheText) {
  // Only the first level's object position varies; the second level's text stays the same, so it
  // can be reported as unchanged.
  const auto master = [](const char* at) {
    return std::string("## 第 1 关 · 一\n\n```json\n{\"grid\": [3, 3], \"layers\": [{\"name\": \"玩\"}], "
                       "\"objects\": [{\"layer\": \"玩\", \"element\": \"蓝\", \"at\": [") +
           at +
           "]}]}\n```\n\n## 第 2 关 · 二\n\n```json\n{\"layers\": [{\"name\": \"玩\"}]}\n```\n";
  };
  const std::string said = "工程库不是按「.vrk/compiled.json」记下的那次编译留下的";
  auto has = [](const std::vector<std::string>& list, const std::string& piece) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return w.find(piece) != std::string::npos; });
  };
  // In cmd::compile, force only governs taking over the edit lock, so both rounds must give the
  // same results.
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    project::testing::AppDataScope appdata;
    TempDir t;
    project::NewProjectRequest req;
    req.name = "恢复";
    req.grid_w = 3;
    req.grid_h = 3;
    const fs::path dir = project::create_project(t / "p", req).dir;
    const fs::path levels = dir / project::testing::u8(project::kLevelsDir);
    // Clears the masters a new project starts with, so the unchanged lists hold only this test's
    // levels.
    for (const auto& e : fs::directory_iterator(levels))
      if (e.path().extension() == ".md" && e.path().filename() != "README.md") fs::remove(e.path());
    const fs::path file = levels / project::testing::u8("01-一.md");
    cmd::CompileRequest compile;
    compile.writer = "cli";
    compile.force = force;
    fsx::atomic_write(file, master("[0, 0]"));
    cmd::compile(dir, compile);
    fsx::atomic_write(file, master("[2, 2]"));
    cmd::compile(dir, compile);
    // Opens the database afresh on each call, so it reads whatever file stands there after the
    // swap.
    const auto object_at = [&] {
      auto db = store::open(dir / "data.sqlite");
      return store::testing::scalar(*db, "SELECT pos_x || ',' || pos_y AS v FROM instances WHERE canvas_id = 'lv_c0'");
    };
    ASSERT_EQ(object_at(), "2,2");
    // A log left from the newer database must not be read with the older file put in its place.
    // Removing a name that does not exist is no error.
    for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
    // This snapshot was taken at the start of the second compile, so it holds the first compile's
    // position, 0,0.
    fs::copy_file(cmd::snapshot_path(dir), dir / "data.sqlite", fs::copy_options::overwrite_existing);
    ASSERT_EQ(object_at(), "0,0");
    const auto report = cmd::compile(dir, compile);
    EXPECT_TRUE(has(report.warnings, said)) << ::testing::PrintToString(report.warnings);
    EXPECT_EQ(report.unchanged_levels, std::vector<std::string>{"二"});
    EXPECT_EQ(object_at(), "2,2");
    const auto again = cmd::compile(dir, compile);
    EXPECT_FALSE(has(again.warnings, said)) << ::testing::PrintToString(again.warnings);
    EXPECT_EQ(again.unchanged_count, 2u);
  }
}

}  // namespace
