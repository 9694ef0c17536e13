// A folder held for files of one name covers those files in that folder
// only: a file of the same name in another folder is that folder's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

ino_t inode_at(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of_fd(int fd) {
  struct stat st {};
  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? st.st_ino : 0;
}

TEST(StoreHeldName, AFileOfTheHeldNameInAnotherFolderIsThatFolders) {
  namespace fs = std::filesystem;
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the hold names its folder" : "the hold is given the descriptor only");
    testing::TempDir d;
    for (const char* f : {"held", "other", "other/deeper"}) fs::create_directories(d / f);
    const fs::path held_db = d / "held" / "data.sqlite", other_db = d / "other" / "data.sqlite",
                   deeper_db = d / "other" / "deeper" / "data.sqlite";
    set_meta(*open(held_db), "k", "held");
    set_meta(*open(other_db), "k", "other");
    set_meta(*open(deeper_db), "k", "deeper");
    {
      const fsx::Dir held = fsx::open_root(d / "held");
      HeldFolderFiles hold(held.fd(), "data.sqlite", named ? held.path() : fs::path());
      // Another folder's file of the held name: read and written there.
      for (const auto& [path, was] : {std::pair{other_db, "other"}, std::pair{deeper_db, "deeper"}}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(inode_of_fd(open_as_sqlite_does(path, O_RDONLY)), inode_at(path));
        auto pool = open(path);
        EXPECT_EQ(get_meta(*pool, "k"), was);
        set_meta(*pool, "k", std::string(was) + ", written");
      }
      // The file held is still reached in its folder.
      EXPECT_EQ(inode_of_fd(open_as_sqlite_does(held_db, O_RDONLY)), inode_at(held_db));
      EXPECT_EQ(get_meta(*open(held_db), "k"), "held");
    }
    EXPECT_EQ(get_meta(*open(held_db), "k"), "held");
    EXPECT_EQ(get_meta(*open(other_db), "k"), "other, written");
    EXPECT_EQ(get_meta(*open(deeper_db), "k"), "deeper, written");
  }
}

}  // namespace
}  // namespace tavik::store
