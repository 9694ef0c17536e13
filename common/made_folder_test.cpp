// tavik: no-unity
// Folders made anew and the folders made inside them: each made and held in
// one step, and a clean-up that removes only what was made, never entering a
// folder found in the place of one.
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/staged.hpp"
#include "common/walk.hpp"
#include "testing/child_process.hpp"
#include "testing/hostile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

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
  fsx::note_made(made->dir.fd(), "link");  // as the maker's copies record the links they make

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


// A file another program moves into a folder made anew while its maker
// works (its only copy) is not the maker's: the clean-up of a maker that
// failed removes what it wrote, and leaves that file, with the folders it
// keeps around it, naming it as not its own.
TEST(MadeFolderRecord, AFileMovedInByAnotherProgramIsNotRemoved) {
  MadeTmp t;
  auto made = fsx::make_folders(t.path / "N" / "M", true);
  ASSERT_TRUE(made);
  const fsx::Dir sub = made->dir.sub("关卡", true);
  fsx::write_at(made->dir, "data.sqlite", "made");
  fsx::write_at(sub, "01.md", "made");
  fsx::atomic_write(t.path / "only-copy.txt", "the user's only copy");
  ASSERT_EQ(std::rename((t.path / "only-copy.txt").c_str(), (t.path / "N" / "M" / "关卡" / "notes.txt").c_str()), 0);

  const fsx::MadeLeft left = fsx::remove_made_left(*made);
  EXPECT_EQ(left.own, "");
  EXPECT_NE(left.foreign.find("「关卡/notes.txt」不是这次写的，没有删它"), std::string::npos) << left.foreign;
  EXPECT_EQ(fsx::read_file(t.path / "N" / "M" / "关卡" / "notes.txt"), "the user's only copy");
  EXPECT_FALSE(fs::exists(t.path / "N" / "M" / "data.sqlite"));
  EXPECT_FALSE(fs::exists(t.path / "N" / "M" / "关卡" / "01.md"));
}

// A process id that no longer runs: a program that has ended and was reaped.
long dead_pid() {
  const pid_t child = test_child::start_program({"true"}, test_child::child_environment());
  if (child > 0) test_child::wait(child);
  return child;
}

// What a run killed meanwhile staged is told by what it holds, never by its
// name alone. Under a dead run's name of this computer, a folder holding
// only the files such a run writes (with SQLite's files beside them and the
// writer's temporary files) goes, and so does a staged file where the run
// stages files; another project's folder, a folder with anything else in
// it, a link, and a folder or file where the run stages the other kind stay
// as they are, named; a live run's names and other names are not looked at.
TEST(DeadStaged, RemovedOnlyWhenItHoldsWhatSuchARunMakes) {
  MadeTmp t;
  const long dead = dead_pid();
  ASSERT_GT(dead, 0);
  const fs::path h = t.path / "h";
  fs::create_directories(h);
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside);
  fsx::atomic_write(outside / "x", "outside");
  const auto folder_of = [&](const std::vector<std::string>& files) {
    return [&, files](const fs::path& at) {
      fs::create_directories(at);
      for (const auto& f : files) {
        if (f.back() == '/') fs::create_directories(at / f);
        else fsx::atomic_write(at / f, "bytes of " + f);
      }
    };
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    const char* kept;  // what the kept name is told by ("" when it goes)
  };
  const std::string in_sqlite = "." + std::string("library.json") + ".tmp-" + fsx::temp_host_tag() + "-" +
                                std::to_string(dead) + "-3-0badf00d";
  const std::vector<Case> cases = {
      {fsx::atomic_temp_name("A.vrkproj", dead),
       folder_of({"data.sqlite", "site.json", "library.json", "project.json", "data.sqlite.exporting.tmp-journal",
                  in_sqlite}),
       ""},
      {fsx::atomic_temp_name("B_1", dead), folder_of({"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"}), ""},
      {fsx::atomic_temp_name("C_1", dead), folder_of({}), ""},
      {fsx::atomic_temp_name("D_1", dead), folder_of({"data.sqlite", "project.json", "关卡/", "关卡/01.md"}),
       "里面有「关卡」"},
      {fsx::atomic_temp_name("E_1", dead), folder_of({"data.sqlite", "notes.txt"}), "里面有「notes.txt」"},
      {fsx::atomic_temp_name("F_1", dead),
       [&](const fs::path& at) {
         folder_of({"data.sqlite"})(at);
         fs::create_symlink(outside / "x", at / "site.json");
       },
       "里面有「site.json」"},
      {fsx::atomic_temp_name("G_1", dead), [&](const fs::path& at) { fs::create_directory_symlink(outside, at); },
       "是链接"},
      {fsx::atomic_temp_name("H_1", dead), [&](const fs::path& at) { fsx::atomic_write(at, "a file"); }, "是文件"},
  };
  const std::vector<std::string> untouched = {fsx::atomic_temp_name("I_1", static_cast<long>(::getpid())),
                                              ".J_1.tmp-old", "K_1"};
  for (const auto& c : cases) c.make(h / c.name);
  for (const auto& n : untouched) folder_of({"data.sqlite"})(h / n);
  std::vector<std::string> digests;
  for (const auto& c : cases) digests.push_back(hostile::tree_digest(h / c.name));
  const std::string outside_digest = hostile::tree_digest(outside);

  fsx::StagedShape shape;
  shape.files = {"data.sqlite", "data.sqlite.exporting.tmp", "site.json", "library.json", "project.json"};
  const fsx::DeadStaged swept = fsx::remove_dead_staged(fsx::open_root(h), shape);
  std::set<std::string> removed(swept.removed.begin(), swept.removed.end());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool kept = *c.kept != '\0';
    EXPECT_EQ(removed.count(c.name), kept ? 0u : 1u);
    EXPECT_EQ(fs::exists(fs::symlink_status(h / c.name)), kept);
    if (!kept) continue;
    EXPECT_EQ(hostile::tree_digest(h / c.name), digests[i]);
    const std::string told = "「" + c.name + "」（" + c.kept;
    EXPECT_TRUE(std::any_of(swept.kept.begin(), swept.kept.end(),
                            [&](const std::string& k) { return k.rfind(told, 0) == 0; }))
        << told;
  }
  EXPECT_EQ(swept.kept.size(), 5u);
  for (const auto& n : untouched) EXPECT_TRUE(fs::exists(h / n / "data.sqlite")) << n;
  EXPECT_EQ(hostile::tree_digest(outside), outside_digest);

  // A run that stages a file: a dead run's file of that target goes, with
  // the journal beside it; a folder at such a name, and a file staged for
  // another target, stay.
  const fs::path a = t.path / "a";
  fs::create_directories(a);
  const std::string target = "data.sqlite.before-adopt.bak";
  const auto staged = [&](int n) {
    return "." + target + ".tmp-" + fsx::temp_host_tag() + "-" + std::to_string(dead) + "-" + std::to_string(n) +
           "-0badf00d";
  };
  fsx::atomic_write(a / staged(1), "half");
  fsx::atomic_write(a / (staged(1) + "-journal"), "journal");
  folder_of({"data.sqlite"})(a / staged(2));
  const std::string other_target = fsx::atomic_temp_name("notes.txt", dead);
  fsx::atomic_write(a / other_target, "not a backup");
  fsx::StagedShape file_shape;
  file_shape.target = target;
  file_shape.file = true;
  const fsx::DeadStaged files = fsx::remove_dead_staged(fsx::open_root(a), file_shape);
  EXPECT_EQ(std::set<std::string>(files.removed.begin(), files.removed.end()),
            (std::set<std::string>{staged(1), staged(1) + "-journal"}));
  EXPECT_EQ(files.kept, std::vector<std::string>{"「" + staged(2) + "」（是文件夹）"});
  EXPECT_TRUE(fs::exists(a / staged(2) / "data.sqlite"));
  EXPECT_EQ(fsx::read_file(a / other_target), "not a backup");
}

}  // namespace
}  // namespace tavik
