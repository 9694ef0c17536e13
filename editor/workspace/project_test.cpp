/*
 * Exercises the current project's pool cache, the folders derived from its stored path, the
 * revision mark and the screen fingerprint. Tests that need a project build a WorkspaceEnv and
 * switch with use_project() or, when the exact path text matters, with set_current_project(). Pool
 * identity is compared through raw pointers while the older handle is still held, so a freed
 * address cannot be mistaken for a reused pool. Files are real and lie under the environment's
 * root.
 */
#include "editor/workspace/project.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "editor/workspace/app_data.hpp"
#include "editor/workspace/test_env.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::lib {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceEnv;

TEST(ProjectPool, ReusedForOnePathAndReplacedWhenTheProjectChanges) {
  WorkspaceEnv env;
  env.use_project("a");
  auto a1 = project_library();
  auto a2 = project_library();
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_TRUE(fs::exists(env.root() / "a" / "data.sqlite"));  // file created in the folder

  env.use_project("b");
  auto b = project_library();
  EXPECT_NE(b.get(), a1.get());
  EXPECT_EQ(b->path(), env.root() / "b" / "data.sqlite");

  // The handle taken before the switch still works on the old database.
  store::set_meta(*a1, "k", "old");
  EXPECT_EQ(store::get_meta(*a1, "k"), "old");
  // The value was written through a1 after the switch and must not turn up in project b.
  EXPECT_EQ(store::get_meta(*b, "k"), std::nullopt);

  // The cache holds one entry: going back opens the first database again.
  env.use_project("a");
  auto a3 = project_library();
  // A new pool on the same file: b had replaced the entry for a, while the value written through
  // a1 is still in the database.
  EXPECT_NE(a3.get(), a1.get());
  EXPECT_EQ(store::get_meta(*a3, "k"), "old");
}

TEST(ProjectPool, PathTextIsTheKeyWithoutNormalisation) {
  WorkspaceEnv env;
  const std::string plain = (env.root() / "p" / "data.sqlite").string();
  // Appending "." keeps it in the text, giving ".../p/./data.sqlite". The file is the same but the
  // string differs, and the cache compares strings.
  const std::string dotted = (env.root() / "p" / "." / "data.sqlite").string();
  fs::create_directories(env.root() / "p");
  set_current_project(plain, "p");
  auto first = project_library();
  set_current_project(dotted, "p");
  auto second = project_library();
  EXPECT_NE(first.get(), second.get());
  store::set_meta(*first, "k", "v");
  EXPECT_EQ(store::get_meta(*second, "k"), "v");  // one file behind both
}

TEST(ProjectPool, OpenFailureKeepsThePreviousEntry) {
  WorkspaceEnv env;
  env.use_project("good");
  auto good = project_library();
  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // project folder should be. Since something exists at that path, the error is the general one
  // and not the missing-folder one.
  std::ofstream(env.root() / "plain-file") << "x";
  const std::string bad = (env.root() / "plain-file" / "data.sqlite").string();
  set_current_project(bad, "bad");
  try {
    project_library();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "打开工程库失败");
    EXPECT_THAT(e.chain_text(), ::testing::StartsWith("打开工程库失败：打开数据库 " + bad + " 失败: "));
  }
  env.use_project("good");
  // Getting the same pool back shows that the failed open left both the cached path and the cached
  // pool alone.
  EXPECT_EQ(project_library().get(), good.get());
}

TEST(ProjectPool, AMissingProjectFolderIsNamedAndNothingIsCreated) {
  WorkspaceEnv env;
  env.use_project("good");
  auto good = project_library();
  // A folder gone (a disk not mounted), one level or more deep.
  for (const fs::path& folder : {env.root() / "gone", env.root() / "disk" / "gone"}) {
    set_current_project((folder / "data.sqlite").string(), "gone");
    try {
      project_library();
      ADD_FAILURE() << "no error for " << folder;
    } catch (const Error& e) {
      EXPECT_THAT(e.chain_text(), ::testing::StartsWith("工程目录不存在：" + folder.string() + "（")) << e.chain_text();
    }
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_FALSE(fs::exists(folder.parent_path() / "gone")) << folder;
  }
  // Not even the parent of the missing folder may appear, which is what creating the whole path
  // would have left behind.
  EXPECT_FALSE(fs::exists(env.root() / "disk"));
  // Once the folder is back, the project opens.
  fs::create_directories(env.root() / "gone");
  set_current_project((env.root() / "gone" / "data.sqlite").string(), "gone");
  // The cache still holds the good project after the failures, so the changed path must lead to a
  // fresh open.
  EXPECT_NE(project_library().get(), good.get());
}

TEST(ProjectPool, SwitchingClosesNothingAnotherThreadUses) {
  WorkspaceEnv env;
  env.use_project("p0");
  // The reader works on this handle alone, while the main thread keeps replacing the cached pool.
  auto held = project_library();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, rounds{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        store::set_meta(*held, "k", std::to_string(rounds.load()));
        if (!store::get_meta(*held, "k")) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
      // Counted after a failure too, so the wait for five rounds below ends even if every
      // operation fails.
      ++rounds;
    }
  });
  for (int i = 1; i <= 8; ++i) {
    // Runs through p1, p2, p0 and round again, so no two rounds in a row share a path and each one
    // replaces the cached pool. Rounds 3 and 6 open a second pool on p0, the very file the reader
    // is using.
    env.use_project("p" + std::to_string(i % 3));
    store::revision(*project_library());
  }
  while (rounds < 5) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  held.reset();
}

// Runs `body` with the working folder set to `dir`.
template <class F>
void in_folder(const fs::path& dir, F&& body) {
  // The working folder belongs to the whole process, so it is put back both on a normal return and
  // when the body throws; otherwise later tests would resolve relative paths elsewhere.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  try {
    body();
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
}

TEST(ProjectPool, DefaultProjectIsEditorDbInTheWorkingFolder) {
  WorkspaceEnv env;
  fs::create_directories(env.root() / "work");
  in_folder(env.root() / "work", [&] {
    // No project has been chosen in this environment, so the path is the default "./editor.db" and
    // resolves against the folder set by in_folder().
    auto pool = project_library();
    EXPECT_TRUE(fs::exists(env.root() / "work" / "editor.db"));
    auto cp = current_project();
    auto info = project_info(cp.path, cp.name, work_kind(*pool));
    EXPECT_EQ(info, (ProjectInfoDto{"./editor.db", "默认工程", true, "interactive"}));
    EXPECT_EQ(require_current_project_dir(), fs::path("."));
    pool.reset();
    // The cache key would stay "./editor.db" after the working folder changes back, and a later
    // call with the same text would get this folder's database.
    testing::reset_workspace_state();  // the pool names a relative path
  });
}

TEST(ProjectFolders, FromTheStoredPath) {
  WorkspaceEnv env;
  struct Case {
    std::string path;
    std::optional<fs::path> required;  // none: "没有当前工程"
    std::optional<fs::path> current;
    fs::path media;
  };
  // The padded path separates the three functions: only current_project_dir() trims, so the other
  // two keep the leading space. A bare file name has an empty but present folder, whereas "" and
  // "/" have none; the media folder falls back to "." in all three cases.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, "./素材"},
      {"data.sqlite", fs::path(), fs::path(), "./素材"},
      {"./editor.db", fs::path("."), fs::path("."), "./素材"},
      {"/srv/p/data.sqlite", fs::path("/srv/p"), fs::path("/srv/p"), "/srv/p/素材"},
      {" /srv/q/data.sqlite ", fs::path(" /srv/q"), fs::path("/srv/q"), " /srv/q/素材"},
      {"/", std::nullopt, std::nullopt, "./素材"},
  };
  for (const auto& c : cases) {
    set_current_project(c.path, "n");
    if (c.required) {
      EXPECT_EQ(require_current_project_dir(), *c.required) << c.path;
    } else {
      try {
        require_current_project_dir();
        ADD_FAILURE() << "no error for " << c.path;
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "没有当前工程");
      }
    }
    EXPECT_EQ(current_project_dir(), c.current) << c.path;
    EXPECT_EQ(resource_dir(), c.media) << c.path;
  }
}

TEST(ProjectRevision, MarkEditedRaisesTheRevisionAsEditor) {
  WorkspaceEnv env;
  env.use_project("p");
  auto pool = project_library();
  const auto before = store::revision(*pool);
  // Another writer is recorded first, so the "editor" found at the end can only come from
  // mark_edited().
  store::set_meta(*pool, "last_writer", "cli");
  // One call with the handle and one with the pool itself cover both overloads, and each adds one
  // to the revision.
  mark_edited(pool);
  mark_edited(*pool);
  EXPECT_EQ(store::revision(*pool), before + 2);
  EXPECT_EQ(store::get_meta(*pool, "last_writer"), "editor");
}

TEST(ProjectRevision, WorkKind) {
  WorkspaceEnv env;
  env.use_project("p");
  auto pool = project_library();
  EXPECT_EQ(work_kind(*pool), "interactive");
  // Blank values fall back to the default, while " fx " comes back with its spaces because
  // trimming serves only the blank test.
  const std::pair<const char*, const char*> cases[] = {
      {"show", "show"}, {"   ", "interactive"}, {"", "interactive"}, {" fx ", " fx "}};
  for (const auto& [stored, want] : cases) {
    store::set_meta(*pool, "work_kind", stored);
    EXPECT_EQ(work_kind(*pool), want) << '"' << stored << '"';
  }
}

TEST(ProjectRevision, BuiltinScope) {
  // The scope is compared exactly: a capital letter or a trailing space is enough to make it not
  // built-in.
  EXPECT_TRUE(is_builtin_scope(std::string("builtin")));
  EXPECT_FALSE(is_builtin_scope(std::string("Builtin")));
  EXPECT_FALSE(is_builtin_scope(std::string("builtin ")));
  EXPECT_FALSE(is_builtin_scope(std::string("user")));
  EXPECT_FALSE(is_builtin_scope(std::nullopt));
}

TEST(ProjectRevision, LibraryDbPath) {
  WorkspaceEnv env;
  EXPECT_EQ(fs::path(library_db_path()), env.app_dir() / "library.db");
}

// The stream is a temporary, so the file is flushed and closed on return and a fingerprint taken
// next sees its final size.
void write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

TEST(ScreensFingerprint, FollowsFilesUpToSixFoldersDown) {
  WorkspaceEnv env;
  const fs::path proj = env.root() / "p";
  const fs::path screens = proj / "屏幕";
  // The 屏幕 folder does not exist yet, so this is the hash of an empty file list, the same as for a
  // folder without files.
  const auto empty = screens_fingerprint(proj);
  fs::create_directories(screens);
  EXPECT_EQ(screens_fingerprint(proj), empty);  // missing and empty alike

  write(screens / "main" / "index.html", "<p>1</p>");
  const auto one = screens_fingerprint(proj);
  EXPECT_NE(one, empty);
  EXPECT_EQ(screens_fingerprint(proj), one);

  // Size alone changes it.
  write(screens / "main" / "index.html", "<p>12</p>");
  // The page grew from 8 to 9 bytes under the same path.
  const auto bigger = screens_fingerprint(proj);
  EXPECT_NE(bigger, one);

  // Modification time alone changes it.
  const auto f = screens / "main" / "index.html";
  // Ten seconds is far above the millisecond step of the fingerprint, and the size stays as it
  // was.
  fs::last_write_time(f, fs::last_write_time(f) - std::chrono::seconds(10));
  const auto older = screens_fingerprint(proj);
  EXPECT_NE(older, bigger);

  // Six folders below 屏幕 counts; seven does not.
  const fs::path six = screens / "1" / "2" / "3" / "4" / "5" / "6";
  write(six / "deep.js", "x");
  // deep.js lies at level 7, six folders and then the file itself, which is exactly the depth
  // limit of the walk.
  const auto with_six = screens_fingerprint(proj);
  EXPECT_NE(with_six, older);
  write(six / "7" / "deeper.js", "x");
  // deeper.js is at level 8 and is not reached. The folder "7" is within reach, but folders are
  // not listed, so nothing changes.
  EXPECT_EQ(screens_fingerprint(proj), with_six);
}

TEST(ScreensFingerprint, RefreshStoresTheCurrentProjectsValue) {
  WorkspaceEnv env;
  EXPECT_EQ(stored_screens_fingerprint(), std::nullopt);
  env.use_project("p");
  // Already filled without an explicit refresh here, so switching to the project has stored a
  // value.
  const auto before = stored_screens_fingerprint();
  ASSERT_TRUE(before.has_value());
  write(env.root() / "p" / "屏幕" / "a" / "index.html", "x");
  EXPECT_EQ(stored_screens_fingerprint(), before);  // changes only on refresh
  refresh_screens_fingerprint();
  EXPECT_EQ(stored_screens_fingerprint(), screens_fingerprint(env.root() / "p"));
  EXPECT_NE(stored_screens_fingerprint(), before);
  set_current_project("", "none");
  // An empty path has no folder, so the stored value is cleared and project p's fingerprint does
  // not linger.
  EXPECT_EQ(stored_screens_fingerprint(), std::nullopt);
}

}  // namespace
}  // namespace tavik::lib
