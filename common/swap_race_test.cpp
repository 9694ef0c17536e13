// tavik: no-unity
// Folders changed while they are walked, copied into or locked: a link
// swapped in after a check, hard links at copy destinations and logs, a
// disk that fills up during a copy, and the project lock between processes.
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "common/project_lock.hpp"
#include "common/walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct RaceTmp {
  fs::path path;
  RaceTmp() {
    char tmpl[] = "/tmp/tavik-race-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~RaceTmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void race_put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  fsx::atomic_write(p, text);
}

std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

using hostile::ExchangeLoop;

TEST(SwapRace, ACopyIntoAFolderSwappedForALinkNeverWritesOutside) {
  RaceTmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  fs::create_directories(root / "src" / "lib" / "sdk");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "src" / "lib" / "swap");
  const fs::path from = t.path / "sdk";
  for (int i = 0; i < 20; ++i) race_put(from / ("f" + std::to_string(i) + ".ts"), "sdk");
  race_put(from / "deep" / "x.ts", "sdk");
  fsx::CopyOptions o;
  o.dest_within = root;
  {
    ExchangeLoop swap(root / "src" / "lib" / "sdk", root / "src" / "lib" / "swap", 200000);
    for (int i = 0; i < 60; ++i) {
      try {
        fsx::copy_tree(from, root / "src" / "lib" / "sdk", o);
      } catch (const Error&) {
        // The swap may make the call fail; it must never lead out.
      }
      ASSERT_EQ(entries_below(outside), 0u) << "round " << i;
    }
  }
}

TEST(SwapRace, AWalkNeverEntersASourceFolderSwappedForALink) {
  RaceTmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  race_put(root / "src" / "sub" / "a.js", "a");
  race_put(outside / "secret.txt", "SECRET");
  fs::create_directory_symlink(outside, root / "src" / "alt");
  {
    ExchangeLoop swap(root / "src" / "sub", root / "src" / "alt", 200000);
    for (int i = 0; i < 200; ++i) {
      const fs::path to = t.path / ("copy" + std::to_string(i));
      try {
        fsx::copy_tree(root, to);
      } catch (const Error&) {
      }
      std::error_code ec;
      for (fs::recursive_directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec))
        ASSERT_NE(it->path().filename(), "secret.txt") << "round " << i;
      fs::remove_all(to, ec);
    }
  }
}

TEST(SwapRace, ACopyFromASourceSwappedForALinkNeverReadsOutside) {
  RaceTmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  race_put(root / "dist" / "index.html", "show");
  race_put(root / "dist" / "img" / "a.png", "png");
  race_put(outside / "secret.txt", "SECRET");
  fs::create_directory_symlink(outside, root / "swap");
  fsx::CopyOptions o;
  o.from_within = root;
  {
    ExchangeLoop swap(root / "dist", root / "swap", 200000);
    for (int i = 0; i < 100; ++i) {
      const fs::path to = t.path / ("copy" + std::to_string(i));
      try {
        fsx::copy_tree(root / "dist", to, o);
      } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("路径越界：「dist」", 0), 0u) << e.message();
      }
      ASSERT_FALSE(fs::exists(to / "secret.txt")) << "round " << i;
      std::error_code ec;
      fs::remove_all(to, ec);
    }
  }
  // A source that is a link is refused naming it, before anything is made.
  if (!fs::is_symlink(root / "dist")) fs::rename(root / "dist", root / "real");
  else fs::rename(root / "swap", root / "real");
  fs::remove(root / "dist");
  fs::create_directory_symlink(root / "real", root / "dist");
  try {
    fsx::copy_tree(root / "dist", t.path / "copy", o);
    ADD_FAILURE() << "copied from a link";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "路径越界：「dist」是链接，工程里的文件夹不经由链接读写");
  }
  EXPECT_FALSE(fs::exists(t.path / "copy"));
  fs::remove(root / "dist");
  fs::rename(root / "real", root / "dist");
  EXPECT_EQ(fsx::copy_tree(root / "dist", t.path / "copy", o), 2u);
}

TEST(CopyDestination, HardLinksAndLinksOnTheWayAreNeverWrittenThrough) {
  RaceTmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside.ts";
  race_put(outside, "outside");
  race_put(t.path / "sdk" / "index.ts", "new sdk");
  fs::create_directories(root / "src" / "lib" / "sdk");
  fs::create_hard_link(outside, root / "src" / "lib" / "sdk" / "index.ts");
  fsx::CopyOptions o;
  o.dest_within = root;
  fsx::copy_tree(t.path / "sdk", root / "src" / "lib" / "sdk", o);
  EXPECT_EQ(fsx::read_file(outside), "outside");
  EXPECT_EQ(fsx::read_file(root / "src" / "lib" / "sdk" / "index.ts"), "new sdk");
  // One file copied over a hard link: the other name keeps its bytes.
  fs::create_hard_link(outside, root / "one.ts");
  fsx::copy_regular_file(t.path / "sdk" / "index.ts", root / "one.ts");
  EXPECT_EQ(fsx::read_file(outside), "outside");
  EXPECT_EQ(fsx::read_file(root / "one.ts"), "new sdk");
  // A link anywhere on the way to the destination refuses the copy.
  fs::create_directory_symlink(t.path, root / "lnk");
  try {
    fsx::copy_tree(t.path / "sdk", root / "lnk" / "sdk2", o);
    ADD_FAILURE() << "copied through a link";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "路径越界：「lnk」是链接，工程里的文件夹不经由链接读写");
  }
  EXPECT_FALSE(fs::exists(t.path / "sdk2"));
}

TEST(CopyDestination, LogsWithASecondNameAreRefused) {
  RaceTmp t;
  const fs::path outside = t.path / "outside.log";
  race_put(outside, "keep");
  fs::create_directories(t.path / "p" / ".qvx");
  const fs::path log = t.path / "p" / ".qvx" / "deps.log";
  fs::create_hard_link(outside, log);
  for (bool append : {false, true}) {
    EXPECT_EQ(fsx::open_log(log, append), -1);
    EXPECT_EQ(errno, EMLINK);
  }
  EXPECT_EQ(fsx::read_file(outside), "keep");
  // Read back as written: neither a hard link nor a link shows the outside.
  EXPECT_EQ(fsx::try_read_log_tail(log, 100), std::nullopt);
  fs::remove(log);
  fs::create_symlink(outside, log);
  EXPECT_EQ(fsx::try_read_log_tail(log, 100), std::nullopt);
  fs::remove(log);
  race_put(log, "0123456789");
  EXPECT_EQ(fsx::try_read_log_tail(log, 4), "6789");
  EXPECT_EQ(fsx::try_read_log_tail(log, 100), "0123456789");
}

TEST(CopyWhole, ATooDeepTreeOrAFullDiskLeavesNoPartialCopy) {
  RaceTmp t;
  fs::path deep = t.path / "src";
  for (int i = 0; i < 6; ++i) deep /= "d";
  race_put(deep / "leaf.txt", "leaf");
  race_put(t.path / "src" / "top.txt", "top");
  fsx::CopyOptions o;
  o.max_depth = 4;
  try {
    fsx::copy_tree_whole(t.path / "src", t.path / "copy", o);
    ADD_FAILURE() << "a copy without its deepest folder passed as whole";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("超过 4 层"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(t.path / "copy"));

  // The second file written meets a full disk: the copy made into an
  // existing empty folder is taken back, the folder stays.
  fs::create_directories(t.path / "empty");
  fsx::inject_write_failure(2, ENOSPC);
  EXPECT_THROW(fsx::copy_tree_whole(t.path / "src", t.path / "empty"), Error);
  fsx::inject_write_failure(0, 0);
  EXPECT_TRUE(fs::is_directory(t.path / "empty"));
  EXPECT_TRUE(fs::is_empty(t.path / "empty"));
  EXPECT_EQ(fsx::copy_tree_whole(t.path / "src", t.path / "empty"), 2u);
}

// Another process holding the lock of `project`: says so on `to_parent` and
// lets go once told to on `to_child`.
const test_child::Role kLockHolder("project-lock.holder", [](const test_child::Params& a) {
  int code = 0;
  try {
    fsx::ProjectLock lock(a.at("project"), ".qvx");
    char c = 'L';
    if (::write(test_child::fd(a, "to_parent"), &c, 1) != 1) code = 2;
    if (::read(test_child::fd(a, "to_child"), &c, 1) != 1) code = 3;
  } catch (...) {
    code = 1;
  }
  return code;
});

TEST(ProjectLockTest, HeldAcrossProcessesAndTakenAgainOnOneThread) {
  RaceTmp t;
  const fs::path project = t.path / "p";
  fs::create_directories(project);
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const pid_t child = test_child::start("project-lock.holder",
                                        {{"project", project.string()},
                                         {"to_parent", std::to_string(to_parent[1])},
                                         {"to_child", std::to_string(to_child[0])}},
                                        {to_parent[1], to_child[0]});
  ASSERT_GT(child, 0);
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  // While the other process holds it, the lock file cannot be locked here.
  const fs::path file = project / ".qvx" / std::string(fsx::kProjectLockFile);
  const int probe = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  const int status = test_child::wait(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    // Released with the other process; taken twice on this thread without
    // waiting on itself.
    fsx::ProjectLock outer(project, ".qvx");
    fsx::ProjectLock inner(project, ".qvx");
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  for (int fd : {to_parent[0], to_child[1]}) ::close(fd);

  // A linked state folder or lock file is no place for the lock.
  const fs::path other = t.path / "q";
  fs::create_directories(other);
  fs::create_directory_symlink(t.path, other / ".vrk");
  EXPECT_THROW(fsx::ProjectLock(other, ".vrk"), Error);
  fs::create_directories(other / ".qvx");
  fs::create_symlink(t.path / "victim", other / ".qvx" / std::string(fsx::kProjectLockFile));
  EXPECT_THROW(fsx::ProjectLock(other, ".qvx"), Error);
  EXPECT_FALSE(fs::exists(t.path / "victim"));
}

}  // namespace
}  // namespace tavik
