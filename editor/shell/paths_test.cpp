/*
 * Checks the path functions on literal inputs, with tables of cases for text splitting and
 * normalising and single calls for joining and resolving. The base folder test depends on the
 * machine instead, so it compares against the environment or other base folders. Each table check
 * prints its input when it fails.
 */
#include "editor/shell/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavik::shell {
namespace {

TEST(ShellPaths, NormaliseJoinResolve) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/../../b" the first ".." folds away "a" and the second has nothing left to fold, so it
  // stays: "../b".
  for (auto c : {Case{"/a//b/./c/../d/", "/a/b/d"}, Case{"a/../../b", "../b"}, Case{"", "."},
                 Case{"/..", "/"}, Case{"./", "."}, Case{"a/b/..", "a"}, Case{"//", "/"},
                 Case{"../../x/./y", "../../x/y"}})
    EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
  // A leading '/' in a later piece does not restart a join, but it does restart resolve_paths
  // below.
  EXPECT_EQ(join_paths({"a", "b/../c", "/d"}), "a/c/d");
  EXPECT_EQ(join_paths({"/", "", "x"}), "/x");
  EXPECT_EQ(join_paths({}), ".");
  EXPECT_EQ(resolve_paths({"/x", "y", "../z"}, "/cwd"), "/x/z");
  EXPECT_EQ(resolve_paths({"a", "/b", "c"}, "/cwd"), "/b/c");
  EXPECT_EQ(resolve_paths({"a"}, "/cwd/w"), "/cwd/w/a");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
}

TEST(ShellPaths, PiecesOfAPath) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // "a." has its dot at the end, not the start, so its extension is "." alone.
  for (auto c : {Case{"/a/b/c.txt", "/a/b", "c.txt", ".txt"}, Case{"c.txt", ".", "c.txt", ".txt"},
                 Case{"/", "/", "", ""}, Case{"/a/b/", "/a", "b", ""}, Case{"a/b.tar.gz", "a", "b.tar.gz", ".gz"},
                 Case{".bashrc", ".", ".bashrc", ""}, Case{"a.", ".", "a.", "."}, Case{"/x", "/", "x", ""},
                 Case{"图/片.PNG", "图", "片.PNG", ".PNG"}}) {
    EXPECT_EQ(path_dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(path_basename(c.in), c.base) << c.in;
    EXPECT_EQ(path_extname(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(path_basename("/a/b/c.txt", ".txt"), "c");
  EXPECT_EQ(path_basename("/a/.txt", ".txt"), ".txt");  // never empties the name
  EXPECT_EQ(path_basename("/a/c.txt", ".md"), "c.txt");
  EXPECT_TRUE(path_is_absolute("/a"));
  EXPECT_FALSE(path_is_absolute("a/b"));
  EXPECT_FALSE(path_is_absolute(""));
}

TEST(ShellPaths, NamedBaseFolders) {
  const char* home = std::getenv("HOME");
  // Without HOME there is no expected value, so the comparison is skipped.
  if (home && *home) {
    EXPECT_EQ(base_folder("home"), std::string(home));
  }
  EXPECT_EQ(base_folder("appConfig"), join_paths({*base_folder("config"), "com.qmdr.orvane.editor"}));
  EXPECT_EQ(base_folder("appLog"), join_paths({*base_folder("data"), "com.qmdr.orvane.editor", "logs"}));
  EXPECT_EQ(base_folder("nowhere"), std::nullopt);
  for (auto name : base_folder_names()) {
    if (name == "runtime" || name == "document" || name == "download" || name == "desktop" || name == "picture" ||
        name == "video" || name == "audio" || name == "public" || name == "template")
      continue;  // may be unset on a bare machine
    auto f = base_folder(name);
    // ASSERT stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(f) << name;
    EXPECT_TRUE(path_is_absolute(*f)) << name << " " << *f;
  }
}

}  // namespace
}  // namespace tavik::shell
