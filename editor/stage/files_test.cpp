/*
 * Checks the project file helpers against real folders, files and links built in a temporary
 * directory. Each test lays out a small tree with put, calls the helper, and compares either the
 * returned value or the thrown message text caught by error_of. Messages are matched in full where
 * their wording is fixed, and by prefix or substring where a system or parser reason follows. The
 * tests share no state, since each creates its own TempDir.
 */
#include "editor/stage/files.hpp"

#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::error_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

// The two links lead out of the root by a folder and by a file, so a check of the text alone would
// accept them; they must fail with the out-of-bounds message after links are resolved. A ".."
// piece is refused even when it would end up back inside, as in "src/../src/a.ts".
TEST(StageFiles, PathsResolveOnlyInsideTheProject) {
  TempDir t;
  fs::path root = t / "proj";
  put(root / "src/a.ts", "x");
  put(t / "outside/secret.txt", "s");
  fs::create_directory_symlink(t / "outside", root / "link");
  fs::create_symlink(t / "outside/secret.txt", root / "src/leak.ts");
  // The result is compared in canonical form because the temporary directory may itself be reached
  // through a link.
  fs::path a = fs::canonical(root / "src/a.ts");
  struct Case {
    std::string rel;
    std::string error;  // empty: resolves to src/a.ts
  } cases[] = {
      {"src/a.ts", ""},
      {"/src/a.ts", ""},
      {"src//a.ts", ""},
      {"src\\a.ts", ""},
      {"../x", "路径不合法"},
      {"src/../src/a.ts", "路径不合法"},
      {"..\\proj\\src\\a.ts", "路径不合法"},
      {std::string("src/a.ts\0/x", 11), "路径不合法"},
      {"src/missing.ts", "路径不存在：src/missing.ts"},
      {"link/secret.txt", "路径越界"},
      {"link", "路径越界"},
      {"src/leak.ts", "路径越界"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    if (c.error.empty()) {
      EXPECT_EQ(resolve_in_root(root, c.rel), a);
      EXPECT_TRUE(is_file_in_root(root, c.rel));
    } else {
      EXPECT_EQ(error_of([&] { resolve_in_root(root, c.rel); }), c.error);
      // The same bad path that makes resolve_in_root throw must come back from is_file_in_root as
      // plain false, which lets callers use it as a condition without a try block.
      EXPECT_FALSE(is_file_in_root(root, c.rel));
    }
  }
  // The root itself is inside.
  EXPECT_EQ(resolve_in_root(root, ""), fs::canonical(root));
}

// A regular file gets the same message as a missing path, because only a folder is accepted.
TEST(StageFiles, ProjectDirIsCheckedAndCanonical) {
  TempDir t;
  put(t / "p/f.txt", "x");
  EXPECT_EQ(error_of([&] { resolve_project_dir((t / "p/f.txt").string()); }), "目录不存在：" + (t / "p/f.txt").string());
  EXPECT_EQ(error_of([&] { resolve_project_dir((t / "nope").string()); }), "目录不存在：" + (t / "nope").string());
  EXPECT_EQ(resolve_project_dir((t / "p/./../p").string()), fs::canonical(t / "p"));
}

TEST(StageFiles, AtomicWriteRenamesOverTheTarget) {
  TempDir t;
  fs::path agents = t / "d/AGENTS.md";
  fs::create_directories(t / "d");
  fsx::atomic_write(agents, "one");
  EXPECT_EQ(slurp(agents), "one");
  // A reader that holds the old file keeps the old bytes: the target is
  // replaced by rename, never deleted and rewritten.
  struct stat before{};
  ASSERT_EQ(::stat(agents.c_str(), &before), 0);
  fsx::atomic_write(agents, "two");
  struct stat after{};
  ASSERT_EQ(::stat(agents.c_str(), &after), 0);
  // A different inode number shows that a new file took over the name; rewriting in place would
  // keep the old number.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(agents), "two");
  EXPECT_FALSE(fs::exists(t / "d/AGENTS.md.tmp"));

  // Whatever stands at the old fixed temporary names neither blocks the
  // write nor receives it: the temporary name is new each time.
  fs::create_directory(t / "d/README.json.tmp");
  put(t / "victim", "keep");
  // A writer using the fixed name "x.md.tmp" would follow this link and overwrite victim, which
  // the check on its content below would reveal.
  fs::create_symlink(t / "victim", t / "d/x.md.tmp");
  fsx::atomic_write(t / "d/README", "r");
  fsx::atomic_write(t / "d/x.md", "x");
  EXPECT_EQ(slurp(t / "d/x.md"), "x");
  EXPECT_EQ(slurp(t / "victim"), "keep");
  // A failed rename leaves the old target as it was, and no temporary file.
  fs::create_directory(t / "d/dir.txt");
  // The target is a folder with something in it, so renaming a file over it has to fail.
  put(t / "d/dir.txt/keep", "k");
  EXPECT_TRUE(error_of([&] { fsx::atomic_write(t / "d/dir.txt", "x"); }).starts_with("替换 "));
  EXPECT_EQ(slurp(t / "d/dir.txt/keep"), "k");
  for (const auto& e : fs::directory_iterator(t / "d"))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(StageFiles, ReadJsonErrors) {
  TempDir t;
  put(t / "bad.json", "{\"a\":");
  put(t / "ok.json", "{\"a\":1}");
  EXPECT_EQ(read_json(t / "ok.json")["a"], 1);
  EXPECT_TRUE(error_of([&] { read_json(t / "bad.json"); }).starts_with((t / "bad.json").string() + " 不是合法 JSON："));
  EXPECT_TRUE(error_of([&] { read_json(t / "none.json"); }).starts_with("读不到 " + (t / "none.json").string() + "："));
}

TEST(StageFiles, CopySkipsNamesIgnoringCase) {
  TempDir t;
  put(t / "a/src/x.ts", "x");
  put(t / "a/node_modules/m/index.js", "m");
  put(t / "a/deep/er/y.txt", "y");
  // The two files counted are src/x.ts and deep/er/y.txt. The skip name differs from the folder
  // only in case and matches because exact_names is left at false.
  EXPECT_EQ(copy_dir(t / "a", t / "b", {"Node_Modules"}), 2u);
  EXPECT_EQ(slurp(t / "b/deep/er/y.txt"), "y");
  EXPECT_FALSE(fs::exists(t / "b/node_modules"));
}

TEST(StageFiles, ListingSortsFoldersFirstAndHidesDotEntries) {
  TempDir t;
  put(t / "b.txt", "bb");
  put(t / "A.txt", "a");
  put(t / "z/in.txt", "i");
  put(t / ".qvx/x", "");
  // A rel of blanks lists the root, and ".qvx" is left out, which leaves three entries.
  auto list = list_tree(t.path().string(), "  ");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "z");
  EXPECT_TRUE(list[0].is_dir);
  EXPECT_EQ(list[1].name, "A.txt");
  EXPECT_EQ(list[2].name, "b.txt");
  EXPECT_EQ(list[2].size, 2u);
  // The extra slashes must not reach the output: the entry's rel is "z/in.txt", not "z///in.txt".
  auto sub = list_tree(t.path().string(), "z//");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].rel, "z/in.txt");
  EXPECT_EQ(to_json(sub[0]).dump(), R"({"name":"in.txt","rel":"z/in.txt","isDir":false,"size":1})");
  EXPECT_EQ(error_of([&] { list_tree(t.path().string(), "b.txt"); }), "不是目录");
  EXPECT_EQ(error_of([&] { list_tree(t.path().string(), "../x"); }), "路径不合法");
}

// Files that are not counted must leave the stamp at exactly kStampStart, so changes to them
// cannot look like changes to the project.
TEST(StageFiles, StampFollowsCountedFilesOnly) {
  TempDir t;
  put(t / "node_modules/a.js", "x");
  put(t / ".git/b.md", "x");
  auto empty = project_stamp(t.path().string());
  EXPECT_EQ(empty.stamp, kStampStart);
  EXPECT_EQ(empty.files, 0u);

  put(t / "doc.docx", "x");
  put(t / "1/2/3/4/5/deep.ts", "x");  // five folders down: not seen
  EXPECT_EQ(project_stamp(t.path().string()).stamp, kStampStart);

  put(t / "src/main.ts", "x");
  auto one = project_stamp(t.path().string());
  EXPECT_EQ(one.files, 1u);
  EXPECT_NE(one.stamp, kStampStart);
  EXPECT_EQ(project_stamp(t.path().string()).stamp, one.stamp);
  put(t / "src/main.ts", "xy");
  EXPECT_NE(project_stamp(t.path().string()).stamp, one.stamp);
  // Four folders down is the deepest level seen, so this file joins src/main.ts and makes two.
  put(t / "1/2/3/4/ok.ts", "x");
  EXPECT_EQ(project_stamp(t.path().string()).files, 2u);
}

TEST(StageFiles, ExtensionsAndVersionPointer) {
  EXPECT_EQ(lower_extension("a/B.PNG"), "png");
  // A leading dot starts the name and not an extension, as in std::filesystem.
  EXPECT_EQ(lower_extension(".gitignore"), "");
  EXPECT_EQ(lower_extension("README"), "");
  TempDir t;
  EXPECT_FALSE(current_version(t.path()));
  put(t / "publish/current.json", R"({"version":"1.2.0","at":5})");
  EXPECT_EQ(current_version(t.path()), "1.2.0");
}

TEST(StageFiles, SiteSettings) {
  TempDir t;
  EXPECT_EQ(read_site(t.path().string()).dump(), R"({"devices":{},"version":1})");
  EXPECT_TRUE(error_of([&] { write_site(t.path().string(), "{\"a\":"); }).starts_with("site.json 不合法："));
  // The text is parsed before anything is written, so a refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(t / "site.json"));
  write_site(t.path().string(), "{ \"a\" : 1 }");
  // The odd spacing survives because the caller's text is stored, not a fresh dump of the parsed
  // value.
  EXPECT_EQ(slurp(t / "site.json"), "{ \"a\" : 1 }");
  EXPECT_EQ(read_site(t.path().string()).dump(), R"({"a":1})");
  put(t / "site.json", "[");
  EXPECT_TRUE(error_of([&] { read_site(t.path().string()); }).find("不是合法 JSON") != std::string::npos);
}

// A folder named site.json is treated like a missing file: reading gives the defaults and leaves
// the folder in place.
TEST(StageFiles, SiteFolderIsNoSiteFile) {
  TempDir t;
  fs::create_directories(t / "site.json" / "inner");
  EXPECT_EQ(read_site(t.path().string()).dump(), R"({"devices":{},"version":1})");
  EXPECT_TRUE(fs::is_directory(t / "site.json"));
}

}  // namespace
}  // namespace tavik::stage_project
