// tavik: no-unity
// Folders held by descriptor: refusals that name the linked piece, and
// writes, renames and removals that a link swapped in after a check can only
// make fail.
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  fs::path path;
  Tmp() {
    char tmpl[] = "/tmp/tavik-dir-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Tmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string refusal_of(const fs::path& root, const fs::path& folder, bool create) {
  try {
    fsx::open_dir_within(root, folder, create);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(DirWithin, ALinkOrFileOnTheWayIsRefusedByName) {
  Tmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  fs::create_directories(root / ".codebuddy" / "skills");
  fs::create_directories(outside / "led-level");
  fs::create_directory_symlink(outside, root / ".codebuddy" / "skills" / "_led");
  fs::create_directory_symlink(outside, root / "策划");
  fsx::write_at(fsx::open_root(root), "屏幕", "a file");
  const std::string before = hostile::tree_digest(outside);
  struct Case {
    fs::path folder;
    bool create;
    std::string message;
  } cases[] = {
      {root / ".codebuddy/skills/_led/led-level", true,
       "路径越界：「.codebuddy/skills/_led」是链接，工程里的文件夹不经由链接读写"},
      {root / ".codebuddy/skills/_led", false, "路径越界：「.codebuddy/skills/_led」是链接，工程里的文件夹不经由链接读写"},
      {root / "策划", true, "路径越界：「策划」是链接，工程里的文件夹不经由链接读写"},
      {root / "屏幕/主屏", true, "路径越界：「屏幕」不是文件夹"},
      {t.path / "elsewhere", true, "路径越界：" + (t.path / "elsewhere").string() + " 不在 " + root.string() + " 里"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(root, c.folder, c.create), c.message) << c.folder;
    const int fd = fsx::open_folder_within(root, c.folder, false);
    const int err = errno;
    EXPECT_LT(fd, 0);
    EXPECT_EQ(fsx::folder_refusal(root, c.folder, err), c.message) << c.folder;
  }
  // The same refusals one folder at a time from an open folder.
  const auto top = fsx::open_root(root);
  try {
    top.descend(".codebuddy/skills/_led/led-level", true);
    ADD_FAILURE() << "descended through a link";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), cases[0].message);
  }
  EXPECT_EQ(top.descend(".codebuddy/skills").rel(), ".codebuddy/skills");
  EXPECT_FALSE(top.try_descend(".codebuddy/none/x").has_value());
  EXPECT_THROW(top.try_descend("策划/x"), Error);
  EXPECT_EQ(hostile::tree_digest(outside), before);
  EXPECT_FALSE(fsx::try_open_dir_within(root, root / "素材" / "x").has_value());
  auto made = fsx::open_dir_within(root, root / "素材" / "x", true);
  EXPECT_EQ(made.rel(), "素材/x");
  EXPECT_TRUE(fs::is_directory(root / "素材" / "x"));
}

TEST(DirWithin, ReadsAreBoundedAndNeverFollowALink) {
  Tmp t;
  fs::create_directories(t.path / "p");
  auto d = fsx::open_root(t.path / "p");
  fsx::write_at(d, "a.md", "hello");
  fsx::write_at(fsx::open_root(t.path), "secret", "outside");
  fs::create_symlink(t.path / "secret", t.path / "p" / "l.md");
  EXPECT_EQ(fsx::read_at(d, "a.md", 5).value(), "hello");
  EXPECT_FALSE(fsx::read_at(d, "missing.md", 5).has_value());
  // Refusals name the file: past the bound from its size alone (a sparse
  // 3 GiB file is never read), a link as a link.
  const auto refusal = [&](std::string_view name, std::size_t max) {
    try {
      fsx::read_at(d, name, max);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("read");
  };
  const std::string small = refusal("a.md", 4);
  EXPECT_EQ(small, (t.path / "p" / "a.md").string() + "：文件过大（5 字节，上限 4 字节），不读");
  EXPECT_TRUE(fsx::is_too_large_refusal(small));
  fsx::write_at(d, "huge.json", "{}");
  fs::resize_file(t.path / "p" / "huge.json", std::uintmax_t{3} << 30);
  EXPECT_TRUE(fsx::is_too_large_refusal(refusal("huge.json", 16u << 20)));
  EXPECT_EQ(refusal("l.md", 100), "路径越界：「l.md」是链接，工程里的文件不经由链接读写");
  EXPECT_FALSE(fsx::is_too_large_refusal(refusal("l.md", 100)));
  EXPECT_EQ(refusal("l.md", 100).find("outside"), std::string::npos);
  EXPECT_EQ(fsx::kind_at(d, "l.md"), fsx::Kind::link);
  EXPECT_EQ(fsx::kind_at(d, "a.md"), fsx::Kind::file);
}

TEST(DirWithin, RemovalTakesLinksAwayWithoutFollowingThem) {
  Tmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  fs::create_directories(root / "v" / "deep" / "er");
  fs::create_directories(outside / "keep");
  fsx::write_at(fsx::open_root(outside / "keep"), "f", "x");
  fsx::write_at(fsx::open_dir_within(root, root / "v" / "deep" / "er", false), "f", "x");
  fs::create_directory_symlink(outside, root / "v" / "deep" / "out");
  fs::create_symlink(outside / "keep" / "f", root / "v" / "flink");
  const std::string before = hostile::tree_digest(outside);
  auto d = fsx::open_root(root);
  EXPECT_TRUE(fsx::remove_at(d, "v"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "v")));
  EXPECT_FALSE(fsx::remove_at(d, "v"));
  EXPECT_EQ(hostile::tree_digest(outside), before);
}

TEST(DirWithin, RenameWithoutReplaceKeepsWhatStandsThere) {
  Tmp t;
  auto d = fsx::open_root(t.path);
  fsx::write_at(d, "a", "new");
  fsx::write_at(d, "b", "old");
  EXPECT_THROW(fsx::rename_at(d, "a", d, "b", false), Error);
  EXPECT_EQ(fsx::read_file(t.path / "b"), "old");
  fsx::rename_at(d, "a", d, "b");
  EXPECT_EQ(fsx::read_file(t.path / "b"), "new");
}

// Each call opens its folders from the root while another thread keeps
// exchanging a folder on the way with a link out: the calls may fail, but
// nothing outside changes.
TEST(SwapRace, DescriptorWritesRenamesAndRemovalsNeverLeadOut) {
  Tmp t;
  const fs::path root = t.path / "p";
  const fs::path outside = t.path / "outside";
  fs::create_directories(root / "关卡");
  fs::create_directories(outside / "old");
  fsx::write_at(fsx::open_root(outside), "01-关卡-1.md", "outside");
  fsx::write_at(fsx::open_root(outside / "old"), "f", "outside");
  fs::create_directory_symlink(outside, root / "swap");
  const std::string before = hostile::tree_digest(outside);
  {
    hostile::ExchangeLoop swap(root / "关卡", root / "swap", 200000);
    for (int i = 0; i < 80; ++i) {
      try {
        auto d = fsx::open_dir_within(root, root / "关卡", true);
        fsx::write_at(d, "01-关卡-1.md", "inside");
        fsx::write_at(d, "tmp.md", "inside");
        fsx::rename_at(d, "tmp.md", d, "02-x.md");
        fsx::remove_at(d, "02-x.md");
        fsx::remove_at(d, "old");
        fsx::remove_at(d, "01-关卡-1.md");
      } catch (const Error&) {
        // The swap may make a call fail; it must never lead out.
      }
      ASSERT_EQ(hostile::tree_digest(outside), before) << "round " << i;
    }
  }
}

// A folder made anew with the folders above it that were missing: held, its
// path as made, refused when it is there already, and removed only while it
// is still the folder made; what went into it goes wherever it was moved.
TEST(MadeFolder, HeldAsMadeAndRemovedOnlyWhileItIsTheOneMade) {
  Tmp t;
  const fs::path target = t.path / "a" / "b" / "c";
  auto made = fsx::make_folders(target, true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->dir.path(), target);
  EXPECT_EQ(made->chain, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(made->holder.path(), t.path);
  EXPECT_TRUE(fsx::leads_to(target, made->dir));
  EXPECT_FALSE(fsx::make_folders(target, true));
  EXPECT_TRUE(fsx::make_folders(target, false)->chain.empty());
  EXPECT_FALSE(fsx::make_folder_in(fsx::open_root(t.path / "a" / "b"), "c"));
  fsx::write_at(made->dir, "f", "x");
  EXPECT_EQ(fsx::remove_made(*made), std::nullopt);
  EXPECT_FALSE(fs::exists(t.path / "a"));

  // A folder that was there: emptied, kept.
  fs::create_directories(t.path / "there");
  auto there = fsx::make_folders(t.path / "there", false);
  fsx::write_at(there->dir, "f", "x");
  EXPECT_EQ(fsx::remove_made(*there), std::nullopt);
  EXPECT_TRUE(fs::is_directory(t.path / "there"));
  EXPECT_TRUE(fs::is_empty(t.path / "there"));

  // Moved away and a link to another folder put in its place: the link and
  // what it leads to stay; the folder made is emptied where it is now.
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside);
  fsx::write_at(fsx::open_root(outside), "keep", "outside");
  const std::string before = hostile::tree_digest(outside);
  auto moved = fsx::make_folder_in(fsx::open_root(t.path), "new");
  ASSERT_TRUE(moved);
  fs::rename(t.path / "new", t.path / "aside");
  fs::create_directory_symlink(outside, t.path / "new");
  EXPECT_FALSE(fsx::leads_to(t.path / "new", moved->dir));
  fsx::write_at(moved->dir, "f", "x");
  EXPECT_TRUE(fs::exists(t.path / "aside" / "f"));
  EXPECT_NE(fsx::remove_made(*moved), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(t.path / "new"));
  EXPECT_TRUE(fs::is_empty(t.path / "aside"));
  EXPECT_EQ(hostile::tree_digest(outside), before);
}

// A folder exchanged with a link out over and over from the moment it is
// made: making it either fails as replaced or holds the folder made, and
// what goes into it and its removal never reach outside.
TEST(SwapRace, AFolderExchangedForALinkAsSoonAsItIsMadeLeadsNothingOut) {
  Tmp t;
  const fs::path outside = t.path / "outside";
  fs::create_directories(outside / "sub");
  fsx::write_at(fsx::open_root(outside), "data.sqlite", "outside");
  const std::string before = hostile::tree_digest(outside);
  const fs::path target = t.path / "made" / "new";
  const fs::path swap = t.path / "made" / "swap";
  int replaced = 0, held = 0;
  for (int i = 0; i < 60; ++i) {
    fs::create_directories(swap.parent_path());
    fs::create_directory_symlink(outside, swap);
    {
      hostile::ExchangeLoop loop(target, swap, 200000);
      try {
        auto made = fsx::make_folders(target, true);
        ASSERT_TRUE(made);
        fsx::write_at(made->dir, "data.sqlite", "inside");
        fsx::write_at(made->dir, "project.json", "inside");
        ++held;
        (void)fsx::remove_made(*made);
      } catch (const Error& e) {
        ASSERT_EQ(e.kind(), ErrorKind::folder_replaced) << e.message();
        EXPECT_EQ(e.message(), "「" + target.string() + "」刚建好就被换成了链接或别的文件夹");
        ++replaced;
      }
    }
    ASSERT_EQ(hostile::tree_digest(outside), before) << "round " << i;
    fs::remove_all(t.path / "made");
  }
  EXPECT_EQ(held + replaced, 60);
}

}  // namespace
}  // namespace tavik
