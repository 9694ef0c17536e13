// The code panel's file access, change stamp and project check through the
// command table.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "editor/commands/stage_test_util.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class StageAccess : public testing::StageTest {
protected:
  void SetUp() override { make_project(); }
  Json read(const std::string& rel) { return ok("qvx_file_read", {{"dir", dir()}, {"rel", rel}}); }
  std::string read_fails(const std::string& rel) { return fails("qvx_file_read", {{"dir", dir()}, {"rel", rel}}); }
  // The text is a fixed "x", so a refusal can only come from the path.
  std::string write_fails(const std::string& rel) {
    return fails("qvx_file_write", {{"dir", dir()}, {"rel", rel}, {"text", "x"}});
  }
};

TEST_F(StageAccess, ReadGivesTheRecordInOrderAndKeepsTheRelText) {
  put(proj() / "src" / "main.ts", "let a = 1;\n");
  // The unparsed reply is compared because Json sorts its keys, which would hide the field order.
  // The backslash works as a separator for finding the file, while rel comes back as sent. The
  // size is 11: ten characters and the newline.
  const std::string reply = raw("qvx_file_read", {{"dir", dir()}, {"rel", "src\\main.ts"}});
  EXPECT_EQ(reply, R"({"rel":"src\\main.ts","text":"let a = 1;\n","size":11,"binary":false,"truncated":false})");
  // Reading accepts a leading slash; writing refuses one, as WriteRefusals shows.
  EXPECT_EQ(read("/src/main.ts")["text"], "let a = 1;\n");
}

TEST_F(StageAccess, ReadRefusals) {
  put(proj() / "node_modules" / "x" / "index.js", "x");
  put(proj() / ".git" / "config", "x");
  put(proj() / "src" / "publish" / "a.ts", "x");
  // The folder rule is case-sensitive: publish is refused at any depth, Publish is read.
  put(proj() / "Publish" / "a.ts", "capital");
  put(env_.root() / "secret.ts", "s");
  // The link has a permitted name and extension, so only the place it leads to can get it refused.
  fs::create_symlink(env_.root() / "secret.ts", proj() / "leak.ts");
  // The last case needs its explicit length, 7 + 1 + 3 = 11; built from the bare literal, the
  // string would end at the NUL and name max.txt.
  const std::pair<std::string, std::string> cases[] = {
      {"node_modules/x/index.js", "这个目录不允许在代码面板里编辑"},
      {".git/config", "这个目录不允许在代码面板里编辑"},
      {"src/publish/a.ts", "这个目录不允许在代码面板里编辑"},
      {".qvx/deps.json", "这个目录不允许在代码面板里编辑"},
      {"../x.ts", "路径不合法"},
      {"src\\..\\project.json", "路径不合法"},
      {"src", "不是文件：src"},
      {"nope.ts", "文件不存在：nope.ts"},
      {"leak.ts", "路径越界"},
      {std::string("max.txt\0.ts", 11), "路径不合法"},
  };
  for (const auto& [rel, message] : cases) EXPECT_EQ(read_fails(rel), message) << rel;
  EXPECT_EQ(read("Publish/a.ts")["text"], "capital");
}

TEST_F(StageAccess, ReadLimitsAndBinaryDetection) {
  // 4194304 is 4 × 1024 × 1024, the largest size still opened, though its text comes back cut; one
  // byte more is refused outright.
  put(proj() / "max.txt", std::string(4194304, 'a'));
  put(proj() / "over.txt", std::string(4194305, 'a'));
  const Json max = read("max.txt");
  EXPECT_EQ(max["size"], 4194304);
  EXPECT_EQ(max["truncated"], true);
  EXPECT_EQ(read_fails("over.txt"), "文件太大（超过 4MB），不在代码面板里打开");

  // A two-byte character cut at the text limit becomes one replacement character.
  put(proj() / "cut.md", std::string(524287, 'a') + "é" + "tail");
  // The size is that of the whole file: 524287 + 2 + 4 = 524293. The text limit of 524288 bytes
  // falls after the first byte of "é", and that half becomes the three-byte U+FFFD, so the
  // returned text is 524290 bytes, slightly over the limit.
  const Json cut = read("cut.md");
  EXPECT_EQ(cut["size"], 524293);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["text"], std::string(524287, 'a') + "\xEF\xBF\xBD");
  // One byte above the limit is enough to set truncated, and with plain ASCII the text is exactly
  // 524288 bytes.
  put(proj() / "exact.txt", std::string(524289, 'b'));
  const Json exact = read("exact.txt");
  EXPECT_EQ(exact["truncated"], true);
  EXPECT_EQ(std::string(exact["text"]).size(), 524288u);

  // The length of 16 keeps the NUL bytes in the middle of the header.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  put(proj() / "assets" / "a.png", png);
  const Json p = read("assets/a.png");
  EXPECT_EQ(p["binary"], true);
  EXPECT_EQ(p["size"], 16);
  EXPECT_EQ(p["text"], text::to_valid_utf8_lossy(png));
  put(proj() / "LICENSE", "plain");
  EXPECT_EQ(read("LICENSE")["binary"], true);  // no extension
  put(proj() / "zero.ts", std::string("a\0b", 3));
  // A NUL in the content makes a file binary even when its extension is a text one.
  EXPECT_EQ(read("zero.ts")["binary"], true);
  // The extension is matched without regard to case.
  put(proj() / "Upper.JSON", "{}");
  EXPECT_EQ(read("Upper.JSON")["binary"], false);
}

TEST_F(StageAccess, WriteRefusals) {
  // Only the two documents in the project's root have their own message. The length of 12 in the
  // last case is 5 + 1 + 6, which keeps the NUL inside the folder name.
  const std::pair<std::string, std::string> cases[] = {
      {"project.json", "project.json / stage.json 请在编辑器界面里改（自动同步舞台）"},
      {"stage.json", "project.json / stage.json 请在编辑器界面里改（自动同步舞台）"},
      {"/src/a.ts", "路径不合法"},
      {"src/", "路径不合法"},
      {"src//a.ts", "路径不合法"},
      {"src/../a.ts", "路径不合法"},
      {"node_modules/a.js", "这个目录不允许在代码面板里编辑"},
      {"src\\.git\\a.txt", "这个目录不允许在代码面板里编辑"},
      {"assets/a.png", "只允许编辑文本文件"},
      {"Makefile", "只允许编辑文本文件"},
      {std::string("src/a\0b/c.ts", 12), "路径不合法"},  // refused before any folder is made
  };
  for (const auto& [rel, message] : cases) EXPECT_EQ(write_fails(rel), message) << rel;
  // Several refused paths start with src, so its absence shows that the checks run before any
  // folder is made.
  EXPECT_FALSE(fs::exists(proj() / "src"));
  EXPECT_EQ(slurp(proj() / "project.json"), R"({"schemaVersion":1,"name":"测试作品"})");

  // A folder link out of the project is not written through.
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, proj() / "out");
  // The message names the linked folder, not the file asked for.
  EXPECT_EQ(write_fails("out/a.ts"), "路径越界：「out」是链接，工程里的文件夹不经由链接读写");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(StageAccess, WriteCreatesFoldersAndAllowsNestedProjectJson) {
  EXPECT_TRUE(ok("qvx_file_write", {{"dir", dir()}, {"rel", "src/new/deeper/a.ts"}, {"text", "export {};"}}).is_null());
  EXPECT_EQ(slurp(proj() / "src" / "new" / "deeper" / "a.ts"), "export {};");
  // The same name below the root is an ordinary file, and the backslash makes a folder level here
  // too.
  EXPECT_TRUE(ok("qvx_file_write", {{"dir", dir()}, {"rel", "src\\project.json"}, {"text", "{}"}}).is_null());
  EXPECT_EQ(slurp(proj() / "src" / "project.json"), "{}");
  EXPECT_EQ(read("src/new/deeper/a.ts")["text"], "export {};");
}

TEST_F(StageAccess, StampChangesWithTheCountedFiles) {
  put(proj() / "src" / "a.ts", "1");
  const Json first = ok("qvx_project_stamp", {{"dir", dir()}});
  EXPECT_EQ(raw("qvx_project_stamp", {{"dir", dir()}}).rfind("{\"stamp\":", 0), 0u);
  EXPECT_EQ(first["files"], 3);  // project.json, stage.json, src/a.ts
  EXPECT_EQ(ok("qvx_project_stamp", {{"dir", dir()}}), first);
  // Files under node_modules are not counted, so neither the stamp nor the number of files moves.
  put(proj() / "node_modules" / "x.js", "ignored");
  EXPECT_EQ(ok("qvx_project_stamp", {{"dir", dir()}}), first);
  // The length goes from 1 to 2 bytes, so the change shows even if both writes get the same
  // modification time.
  put(proj() / "src" / "a.ts", "12");
  const Json resized = ok("qvx_project_stamp", {{"dir", dir()}});
  EXPECT_NE(resized["stamp"], first["stamp"]);
  // A rename leaves the file's size, its modification time and the number of files alone, yet the
  // stamp has to differ.
  fs::rename(proj() / "src" / "a.ts", proj() / "src" / "b.ts");
  EXPECT_NE(ok("qvx_project_stamp", {{"dir", dir()}})["stamp"], resized["stamp"]);
}

TEST_F(StageAccess, ValidateAnswersTheCheckRecord) {
  const std::string reply = raw("qvx_validate", {{"dir", dir()}, {"deep", nullptr}});
  // ordered_json keeps the keys as they stand in the reply; Json would sort them and the order
  // could not be tested.
  const auto r = nlohmann::ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "checks", "issues", "log"}));
  // An assertion that ends the test, since checks[0] is read next and an empty array has no such
  // element.
  ASSERT_FALSE(r["checks"].empty());
  std::vector<std::string> check_keys;
  for (const auto& item : r["checks"][0].items()) check_keys.push_back(item.key());
  EXPECT_EQ(check_keys, (std::vector<std::string>{"id", "title", "status", "detail"}));
  // A missing folder fails the command like every other stage command.
  const std::string none = (env_.root() / "none").string();
  EXPECT_EQ(fails("qvx_validate", {{"dir", none}}), "目录不存在：" + none);
  EXPECT_EQ(fails("qvx_project_stamp", {{"dir", none}}), "目录不存在：" + none);
}

// A NUL inside a path argument would name a shorter path: the call is
// refused and nothing is written or made.
TEST_F(StageAccess, PathArgumentsWithANulAreRefused) {
  // Cut at its NUL, nul_dir would name this existing folder and the write could succeed, so the
  // refusal cannot come from a missing folder.
  fs::create_directories(proj() / "s" / "src");
  const std::string nul_dir = dir() + "/s" + std::string(1, '\0') + "zz";
  const std::string expected = "file name contained an unexpected NUL byte";
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // The key is the argument that the error message has to name.
  const Case cases[] = {
      {"qvx_file_write", {{"dir", nul_dir}, {"rel", "src/y.ts"}, {"text", "x"}}, "dir"},
      {"qvx_project_create", {{"dir", (env_.root() / "t").string() + std::string(1, '\0') + "u"}, {"template", "vite-ts"}},
       "dir"},
  };
  for (const auto& c : cases) {
    const std::string error = fails(c.command, c.args);
    EXPECT_NE(error.find(std::string("invalid args `") + c.key + "`"), std::string::npos) << error;
    EXPECT_NE(error.find(expected), std::string::npos) << error;
  }
  // These are the places where files would turn up if a path were cut at the NUL or the folder
  // argument ignored.
  EXPECT_FALSE(fs::exists(proj() / "s" / "src" / "y.ts"));
  EXPECT_FALSE(fs::exists(proj() / "src" / "y.ts"));
  EXPECT_FALSE(fs::exists(env_.root() / "t"));
  // A NUL in a text that is no path is content.
  ok("qvx_file_write", {{"dir", dir()}, {"rel", "src/z.ts"}, {"text", std::string("a\0b", 3)}});
  EXPECT_EQ(slurp(proj() / "src" / "z.ts"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tavik::commands
