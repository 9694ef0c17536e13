/*
 * Exercises the project folder copy and the database snapshot on real files. Each test works in
 * its own TempDir, so none depends on what another left behind. Failures are recognised by the
 * start of the message only, since the rest carries paths or system texts that vary.
 */
#include "editor/diagnostics/copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::diagnostics {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// Creates the parent folders first, so tests can name nested files directly.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  fsx::atomic_write(p, body);
}

TEST(CopyProjectDir, CopiesTheTreeWithoutDatabaseFilesOrTemporaries) {
  TempDir t;
  const fs::path src = t / "src";
  put(src / "project.json", R"({"name":"x"})");
  put(src / "data.sqlite", "db");
  put(src / "data.sqlite-wal", "wal");
  put(src / "data.sqlite-shm", "shm");
  put(src / "half.json.tmp", "t");
  put(src / "关卡" / "L1.md", "# 1");
  // Two levels down and with an extra suffix: this shows that the name is matched by its
  // beginning, and at every depth.
  put(src / "关卡" / "deep" / "data.sqlite.bak", "old");
  put(src / "关卡" / "deep" / "keep.txt", "k");
  fs::create_directories(src / "empty");
  put(t / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(t / "outside", src / "link");
  // If links were followed, this one would make the copy descend into itself without end.
  fs::create_directory_symlink(src, src / "loop");  // a link back to the project itself

  const fs::path dst = t / "a" / "b" / "dst";  // parents are created
  copy_project_dir(src, dst);

  EXPECT_EQ(fsx::read_file(dst / "project.json"), R"({"name":"x"})");
  EXPECT_EQ(fsx::read_file(dst / "关卡" / "L1.md"), "# 1");
  EXPECT_EQ(fsx::read_file(dst / "关卡" / "deep" / "keep.txt"), "k");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  // symlink_status does not follow links, so even a dangling link left under one of these names
  // would be noticed.
  for (const char* gone : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm", "half.json.tmp"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / gone))) << gone;
  EXPECT_FALSE(fs::exists(dst / "关卡" / "deep" / "data.sqlite.bak"));
  // Links stay links: nothing outside the project is copied in.
  EXPECT_TRUE(fs::is_symlink(dst / "link"));
  EXPECT_TRUE(fs::is_symlink(dst / "loop"));
  EXPECT_EQ(fs::read_symlink(dst / "link"), t / "outside");
}

TEST(CopyProjectDir, ReplacesFilesAlreadyInTheTarget) {
  TempDir t;
  put(t / "src" / "a.txt", "new");
  put(t / "dst" / "a.txt", "old");
  // Has no counterpart in the source, so it shows that the copy merges into an existing folder
  // rather than replacing it.
  put(t / "dst" / "other.txt", "stays");
  copy_project_dir(t / "src", t / "dst");
  EXPECT_EQ(fsx::read_file(t / "dst" / "a.txt"), "new");
  EXPECT_EQ(fsx::read_file(t / "dst" / "other.txt"), "stays");
}

TEST(CopyProjectDir, Failures) {
  TempDir t;
  try {
    copy_project_dir(t / "missing", t / "dst");
    // FAIL records the failure and returns from the test, so a call that throws nothing cannot
    // pass unnoticed.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("读目录失败：")) << e.message();
  }
  put(t / "src" / "a.txt", "x");
  // A regular file where a parent folder is needed makes creation fail whatever the user's
  // permissions, even for root.
  put(t / "file", "not a folder");
  try {
    copy_project_dir(t / "src", t / "file" / "dst");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("建目录失败（")) << e.message();
  }
}

TEST(VacuumInto, CopyHoldsRowsStillInTheWriteAheadLog) {
  TempDir t;
  auto live = store::open(t / "data.sqlite");
  store::set_meta(*live, "k", "v1");
  store::set_meta(*live, "k2", "v2");
  // The live pool stays open: the rows may sit in data.sqlite-wal only.
  vacuum_into(t / "data.sqlite", t / "copy" / "data.sqlite");

  auto copy = store::open(t / "copy" / "data.sqlite");
  EXPECT_EQ(store::get_meta(*copy, "k"), "v1");
  EXPECT_EQ(store::get_meta(*copy, "k2"), "v2");
  // Compared with the live database rather than a fixed 2, so any other rows in the table must
  // have been copied too.
  EXPECT_EQ(store::testing::scalar(*copy, "SELECT COUNT(*) AS v FROM project_meta"),
            store::testing::scalar(*live, "SELECT COUNT(*) AS v FROM project_meta"));
}

TEST(VacuumInto, Failures) {
  TempDir t;
  try {
    vacuum_into(t / "nope.sqlite", t / "copy.sqlite");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("连接源库失败：")) << e.message();
  }
  // Opening a missing database with SQLite's defaults would create an empty file; the refusal must
  // come before that.
  EXPECT_FALSE(fs::exists(t / "nope.sqlite"));  // never created
  EXPECT_FALSE(fs::exists(t / "copy.sqlite"));

  auto live = store::open(t / "data.sqlite");
  store::set_meta(*live, "k", "v");
  // A target that already has content must be refused, and the last check proves that its bytes
  // were left alone.
  put(t / "taken.sqlite", "something already here");
  try {
    vacuum_into(t / "data.sqlite", t / "taken.sqlite");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("生成工程快照失败：")) << e.message();
  }
  EXPECT_EQ(fsx::read_file(t / "taken.sqlite"), "something already here");
}

}  // namespace
}  // namespace tavik::diagnostics
