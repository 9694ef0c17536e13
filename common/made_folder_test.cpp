// tavik: no-unity
// Folders made anew and the folders made inside them: each made and held in
// one step, and a clean-up that removes only what was made, never entering a
// folder found in the place of one.
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "testing/hostile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct MadeTmp {
  fs::path path;
  MadeTmp() {
    char tmpl[] = "/tmp/tavik-made-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~MadeTmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Another project: a real folder with a database and a level in it.
void other_project(const fs::path& dir) {
  fs::create_directories(dir / "关卡");
  fsx::write_at(fsx::open_root(dir), "data.sqlite", "other database");
  fsx::write_at(fsx::open_root(dir / "关卡"), "01.md", "other level");
}

// The folder at `at` exchanged for a real copy of another project: the one
// made is moved aside, the other put at its name.
void exchange_for_other(const fs::path& at, const fs::path& other, const fs::path& aside) {
  ASSERT_EQ(std::rename(at.c_str(), aside.c_str()), 0);
  ASSERT_EQ(std::rename(other.c_str(), at.c_str()), 0);
}

// Subfolders made in a new folder are recorded; an exchange for another
// project's folder (before or after it was filled) is never entered by the
// clean-up, which removes everything else the maker made and says what stays.
TEST(MadeFolderRecord, RemoveMadeRemovesOnlyWhatWasMade) {
  MadeTmp t;
  const fs::path np = t.path / "np";
  auto made = fsx::make_folders(np / "N", true);
  ASSERT_TRUE(made);
  const fsx::Dir levels = made->dir.sub("关卡", true);
  const fsx::Dir media = made->dir.sub("素材", true);
  const fsx::Dir deep = media.sub("a", true).sub("b", true);
  fsx::write_at(made->dir, "data.sqlite", "new");
  fsx::write_at(levels, "01.md", "new level");
  fsx::write_at(deep, "x.wav", "sound");
  ::symlinkat("/etc", made->dir.fd(), "link");

  const fs::path other = t.path / "other";
  other_project(other);
  exchange_for_other(np / "N" / "关卡", other, t.path / "aside");
  const std::string before = hostile::tree_digest(np / "N" / "关卡");

  // What is held is still the folder made, wherever it went.
  fsx::write_at(levels, "02.md", "held");
  EXPECT_TRUE(fs::exists(t.path / "aside" / "02.md"));
  EXPECT_FALSE(fs::exists(np / "N" / "关卡" / "02.md"));

  const auto left = fsx::remove_made(*made);
  ASSERT_TRUE(left);
  EXPECT_NE(left->find("「关卡」不是这里建的文件夹"), std::string::npos) << *left;
  EXPECT_EQ(hostile::tree_digest(np / "N" / "关卡"), before);
  EXPECT_TRUE(fs::exists(np / "N" / "关卡" / "data.sqlite"));
  // Everything else the maker made is gone; the folder holding the exchange stays.
  EXPECT_FALSE(fs::exists(np / "N" / "素材"));
  EXPECT_FALSE(fs::exists(np / "N" / "data.sqlite"));
  EXPECT_FALSE(fs::is_symlink(np / "N" / "link"));
  EXPECT_TRUE(fs::exists("/etc"));
}

// A subfolder exchanged for another project's folder the moment it is made
// is refused, not filled; one exchanged after it was held is told by
// made_moved(). The other project is untouched either way.
TEST(MadeFolderRecord, ASubfolderExchangedAsSoonAsItIsMadeIsRefused) {
  MadeTmp t;
  auto made = fsx::make_folders(t.path / "N", true);
  ASSERT_TRUE(made);
  const fs::path other = t.path / "other";
  other_project(other);
  const fs::path levels = t.path / "N" / "关卡";
  fsx::set_folder_made_hook([&](const fs::path& folder) {
    if (folder == levels) exchange_for_other(levels, other, t.path / "aside");
  });
  try {
    (void)made->dir.sub("关卡", true);
    ADD_FAILURE() << "filled a folder exchanged for another";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::folder_replaced) << e.message();
  }
  fsx::set_folder_made_hook({});
  const std::string before = hostile::tree_digest(levels);
  EXPECT_TRUE(fsx::remove_made(*made));
  EXPECT_EQ(hostile::tree_digest(levels), before);

  // Held first, exchanged afterwards.
  auto second = fsx::make_folders(t.path / "M", true);
  ASSERT_TRUE(second);
  const fsx::Dir media = second->dir.sub("素材", true).sub("声音", true);
  EXPECT_EQ(fsx::made_moved(*second), std::nullopt);
  other_project(t.path / "third");
  exchange_for_other(t.path / "M" / "素材" / "声音", t.path / "third", t.path / "aside2");
  EXPECT_EQ(fsx::made_moved(*second), std::optional<std::string>("素材/声音"));

  // Removed by the maker and made again (a copy replaced): still in place.
  auto third = fsx::make_folders(t.path / "R", true);
  ASSERT_TRUE(third);
  const fsx::Dir lib = third->dir.sub("lib", true);
  (void)lib.sub("sdk", true).sub("src", true);
  fsx::remove_at(lib, "sdk");
  (void)lib.sub("sdk", true);
  EXPECT_EQ(fsx::made_moved(*third), std::nullopt);
}

// A folder in a new folder that the maker did not make (put there by another
// program, or made through a path by something else) is refused as
// exchanged, never filled, and stays.
TEST(MadeFolderRecord, AFolderNotMadeByTheMakerIsNeitherEnteredNorRemoved) {
  MadeTmp t;
  auto made = fsx::make_folders(t.path / "N", true);
  ASSERT_TRUE(made);
  other_project(t.path / "N" / "屏幕");
  const std::string before = hostile::tree_digest(t.path / "N" / "屏幕");
  try {
    (void)made->dir.sub("屏幕", true);
    FAIL() << "entered a folder it did not make";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::folder_replaced) << e.message();
  }
  EXPECT_THROW((void)made->dir.descend("屏幕/关卡", true), Error);
  ASSERT_TRUE(fsx::remove_made(*made));
  EXPECT_EQ(hostile::tree_digest(t.path / "N" / "屏幕"), before);
  // Once the maker is done its folder is a folder as any other.
  fsx::finish_made(*made);
  EXPECT_EQ(fsx::open_root(t.path / "N").made(), nullptr);
  EXPECT_NO_THROW((void)made->dir.sub("屏幕"));
}

// The same record reaches work that takes a path: a path to the folder held,
// opened again, makes its folders into the record, so the clean-up removes
// them and the same call can be made again.
TEST(MadeFolderRecord, FoldersMadeThroughTheHeldPathAreRecorded) {
  MadeTmp t;
  auto made = fsx::make_folders(t.path / "S", true);
  ASSERT_TRUE(made);
  const fs::path held = fsx::held_path(made->dir);
  const fsx::Dir src = fsx::open_dir_within(held, held / "src" / "lib" / "sdk", true);
  fsx::write_at(src, "index.js", "x");
  EXPECT_TRUE(fs::exists(t.path / "S" / "src" / "lib" / "sdk" / "index.js"));
  EXPECT_TRUE(fsx::made_below(made->dir, src.fd()));
  EXPECT_EQ(fsx::remove_made(*made), std::nullopt);
  EXPECT_FALSE(fs::exists(t.path / "S"));
  EXPECT_TRUE(fsx::make_folders(t.path / "S", true));
}

// A whole copy into a folder held makes each folder there and holds it in
// one step: a failed copy removes what it made, and nothing more.
TEST(MadeFolderRecord, AFailedCopyIntoAFolderHeldRemovesOnlyItsOwnFolders) {
  MadeTmp t;
  const fs::path from = t.path / "from";
  fs::create_directories(from / "a" / "b");
  fsx::write_at(fsx::open_root(from), "top", "1");
  fsx::write_at(fsx::open_root(from / "a" / "b"), "deep", "2");
  auto made = fsx::make_folders(t.path / "to", true);
  ASSERT_TRUE(made);
  fs::create_directories(t.path / "to" / "kept");  // not the copy's
  fsx::CopyOptions o;
  o.into = &made->dir;
  EXPECT_THROW(fsx::copy_tree_whole(from, t.path / "to", o, [] { throw Error("stop"); }), Error);
  EXPECT_FALSE(fs::exists(t.path / "to" / "a"));
  EXPECT_FALSE(fs::exists(t.path / "to" / "top"));
  EXPECT_TRUE(fs::is_directory(t.path / "to" / "kept"));
}

}  // namespace
}  // namespace tavik
