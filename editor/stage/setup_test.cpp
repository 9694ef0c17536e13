/*
 * Runs prepare_environment on temporary folders and checks the files it leaves behind, both their
 * exact text and whether a repeated run rewrites them. AiFilesHook replaces the process-wide
 * callbacks for one test, so two hooked tests must not run at the same time in one process. Tests
 * without a hook use the defaults from ai_files(). The links and outside folders set up here show
 * that nothing beyond the project is read into it or changed.
 */
#include "editor/stage/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/error.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

// The result of stat is ignored: a missing file leaves the struct zeroed, so two absences compare
// as the same state.
struct stat stat_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st;
}

// A file replaced by a new one shows in the inode, one written in place in the modification time.
// Nanoseconds are needed because two runs easily fall within the same second.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Installs AI-file writers that record their calls, for one test.
class AiFilesHook {
public:
  // Two of the lambdas keep a pointer to this hook, so it must stay at its address until the
  // destructor unregisters them.
  explicit AiFilesHook(std::string version, bool mcp_fails = false) {
    set_ai_files({[version] { return version; },
                  [this, version](const fs::path&, bool force) {
                    ++installs;
                    return version;
                  },
                  [this, mcp_fails](const fs::path&) -> std::vector<std::string> {
                    ++mcp_writes;
                    if (mcp_fails) throw Error("disk full");
                    return {".mcp.json"};
                  }});
  }
  // Empty functions bring back the defaults and leave no lambda pointing at the destroyed hook.
  ~AiFilesHook() { set_ai_files({}); }
  int installs = 0;
  int mcp_writes = 0;
};

TEST(StageSetup, NewProjectGetsTemplateAndTheTwoMissingSections) {
  AiFilesHook hook("1.9.0");
  TempDir t;
  prepare_environment(t.path(), "光之舞");
  std::string text = slurp(t / "AGENTS.md");
  EXPECT_TRUE(text.starts_with("# 光之舞 · Tavik工程\n"));
  EXPECT_NE(text.find("\n> 技能版本：**1.9.0**\u3000由Tavik管理，升级编辑器后打开工程会自动重置。\n"), std::string::npos);
  for (const char* heading : {"## 结构", "## 发布前清单", "## 运行时：用编辑器自带的 Node", "## 常用命令", "## 改什么去哪", "## 规则"}) {
    EXPECT_NE(text.find(heading), std::string::npos) << heading;
  }
  // Template, then the assets block, then the AI block; the runtime block is
  // not added again.
  std::string expected = agents_template("光之舞", "1.9.0");
  if (!expected.ends_with('\n')) expected += '\n';
  // Only the first two sections are expected; the third one's marker is already a heading in the
  // template.
  expected += std::string(agents_sections()[0].block) + std::string(agents_sections()[1].block);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(hook.installs, 1);
  EXPECT_EQ(hook.mcp_writes, 1);
}

TEST(StageSetup, SkillLineIsRefreshedAndASecondRunWritesNothing) {
  TempDir t;
  {
    // The inner scope resets the 1.8.0 callbacks before the 1.9.0 hook is installed.
    AiFilesHook old("1.8.0");
    prepare_environment(t.path(), "p");
  }
  // The CRLF ending is deliberate: refreshing the version line rejoins the whole file with LF,
  // which the ends_with check below confirms.
  put(t / "AGENTS.md", slurp(t / "AGENTS.md") + "my own note\r\n");
  AiFilesHook hook("1.9.0");
  prepare_environment(t.path(), "p");
  std::string text = slurp(t / "AGENTS.md");
  EXPECT_EQ(text.find("**1.8.0**"), std::string::npos);
  EXPECT_NE(text.find(skill_version_line("1.9.0") + "\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("my own note\n"));

  // Taken after the refreshing run, so the third run is the one that must leave everything alone.
  auto agents = stat_of(t / "AGENTS.md");
  fs::path runtime = t / ".qvx/runtime.json";
  bool has_runtime = fs::exists(runtime);
  auto rt_before = stat_of(runtime);
  auto marker = stat_of(t / "src/lib/sdk/.qvx-sdk.json");
  prepare_environment(t.path(), "p");
  EXPECT_TRUE(same_file_state(agents, stat_of(t / "AGENTS.md")));
  if (has_runtime) {
    EXPECT_TRUE(same_file_state(rt_before, stat_of(runtime)));
  }
  EXPECT_TRUE(same_file_state(marker, stat_of(t / "src/lib/sdk/.qvx-sdk.json")));
}

TEST(StageSetup, SkillLineGoesAfterTheTitleOrNowhere) {
  AiFilesHook hook("1.9.0");
  TempDir a, b;
  // The title is on the second line, which shows that the version line follows the first "# " line
  // and not the top of the file.
  put(a / "AGENTS.md", "intro\n# Title\nbody\n");
  prepare_environment(a.path(), "p");
  EXPECT_TRUE(slurp(a / "AGENTS.md").starts_with("intro\n# Title\n\n" + skill_version_line("1.9.0") + "\nbody\n"));

  put(b / "AGENTS.md", "no title here");
  prepare_environment(b.path(), "p");
  std::string text = slurp(b / "AGENTS.md");
  EXPECT_EQ(text.find("技能版本"), std::string::npos);
  std::string expected = "no title here\n";
  // None of the three markers occurs in this text, so all three blocks follow, after the newline
  // the file lacked.
  for (const auto& s : agents_sections()) expected += s.block;
  EXPECT_EQ(text, expected);
}

// A link at AGENTS.md, wherever it leads, is replaced by the template; what
// it leads to is neither read nor written.
TEST(StageSetup, ALinkedAgentsFileIsReplacedByTheTemplateNeverReadThrough) {
  AiFilesHook hook("1.9.0");
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path& outside)> target;
  };
  // Each target function returns the text stored in the link. The relative "notes.md" resolves
  // from the link's own folder and so means p/notes.md, while "missing.md" dangles.
  const std::vector<Row> rows = {
      {"a file outside", [](const fs::path& o) { return o / "secret.txt"; }},
      {"a folder outside", [](const fs::path& o) { return o; }},
      {"nothing", [](const fs::path& o) { return o / "missing.md"; }},
      {"a file inside", [](const fs::path&) { return fs::path("notes.md"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    put(t / "outside/secret.txt", "# SECRET-7f3a\nkey\n");
    put(t / "p/notes.md", "# NOTES-inside\n");
    fs::create_symlink(row.target(t / "outside"), t / "p/AGENTS.md");
    prepare_environment(t / "p", "p");
    // symlink_status does not follow links, so this proves that the link itself gave way to a
    // regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(t / "p/AGENTS.md")));
    const std::string text = slurp(t / "p/AGENTS.md");
    EXPECT_TRUE(text.starts_with("# p · Tavik工程\n")) << text.substr(0, 80);
    EXPECT_EQ(text.find("SECRET-7f3a"), std::string::npos);
    EXPECT_EQ(text.find("NOTES-inside"), std::string::npos);
    EXPECT_EQ(slurp(t / "outside/secret.txt"), "# SECRET-7f3a\nkey\n");
    EXPECT_EQ(slurp(t / "p/notes.md"), "# NOTES-inside\n");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(t / "outside/missing.md"));
  }
}

TEST(StageSetup, AHardLinkedAgentsFileIsReplacedAndItsOtherNameKept) {
  AiFilesHook hook("1.9.0");
  TempDir t;
  put(t / "outside/secret.md", "# SECRET-7f3a\n");
  // Makes the folder p, which must exist before a hard link can be placed in it.
  put(t / "p/x", "");
  fs::create_hard_link(t / "outside/secret.md", t / "p/AGENTS.md");
  prepare_environment(t / "p", "p");
  EXPECT_EQ(slurp(t / "p/AGENTS.md").find("SECRET-7f3a"), std::string::npos);
  EXPECT_EQ(slurp(t / "outside/secret.md"), "# SECRET-7f3a\n");
  // A count of 1 shows that AGENTS.md became a separate file; rewriting it in place would have
  // kept both names on one inode.
  EXPECT_EQ(fs::hard_link_count(t / "outside/secret.md"), 1u);
}

// An AGENTS.md past the bound is refused by its size, naming it, and kept as
// it is (not read, not rewritten).
TEST(StageSetup, AnOversizedAgentsFileIsRefusedByNameAndKept) {
  AiFilesHook hook("1.9.0");
  TempDir t;
  const fs::path agents = t / "AGENTS.md";
  put(agents, "");
  // Extends the file without writing data. The cast comes before the shift because 3 << 30, which
  // is 3221225472, does not fit in a 32-bit int.
  ASSERT_EQ(::truncate(agents.c_str(), static_cast<off_t>(3) << 30), 0);  // sparse: cheap
  try {
    prepare_environment(t.path(), "p");
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), (t / "AGENTS.md").string() + " 太大（3221225472 字节，超过 16 MB），没有读它");
  }
  EXPECT_EQ(fs::file_size(agents), std::uintmax_t{3} << 30);
  // st_blocks counts units of 512 bytes on Linux, so the limit is 512 KiB against a nominal size
  // of 3 GiB.
  EXPECT_LT(stat_of(agents).st_blocks, 1024);  // never written densely
}

TEST(StageSetup, McpFailureIsOnlyAWarning) {
  AiFilesHook hook("1.9.0", /*mcp_fails=*/true);
  TempDir t;
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(prepare_environment(t.path(), "p"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The text of the Error thrown by the hook has to reach the warning unchanged.
  EXPECT_NE(err.find("[mcp] ⚠ 写工程 MCP 配置失败（忽略）：disk full\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(t / "AGENTS.md"));
}

TEST(StageSetup, SdkCopyFollowsTheVersionMarker) {
  auto sdk = sdk_dir();
  ASSERT_TRUE(sdk);
  auto version = sdk_version(*sdk);
  ASSERT_TRUE(version);
  TempDir t;
  prepare_environment(t.path(), "p");
  // Pins the key order and the lack of spaces, as dump() without an indent writes them.
  EXPECT_EQ(slurp(t / "src/lib/sdk/.qvx-sdk.json"), R"({"source":"bundled","version":")" + *version + "\"}");
  EXPECT_EQ(slurp(t / "src/lib/sdk/index.ts"), slurp(*sdk / "src/index.ts"));

  // Hand edits survive while the marker matches.
  put(t / "src/lib/sdk/index.ts", "// mine\n");
  // The marker still names the current version, so copy_sdk returns before it touches the folder.
  prepare_environment(t.path(), "p");
  EXPECT_EQ(slurp(t / "src/lib/sdk/index.ts"), "// mine\n");

  // Another version replaces the copy whole.
  put(t / "src/lib/sdk/.qvx-sdk.json", R"({"source":"bundled","version":"0.0.1"})");
  // Exists only in the project, so its absence later proves that the folder was removed and not
  // merely copied over.
  put(t / "src/lib/sdk/stale.ts", "x");
  prepare_environment(t.path(), "p");
  EXPECT_EQ(slurp(t / "src/lib/sdk/index.ts"), slurp(*sdk / "src/index.ts"));
  EXPECT_FALSE(fs::exists(t / "src/lib/sdk/stale.ts"));
}

TEST(StageSetup, SdkFolderLeadingOutOfTheProjectIsNotTouched) {
  TempDir t;
  put(t / "outside/keep.ts", "keep");
  put(t / "p/src/x.ts", "");
  fs::create_directories(t / "p/src/lib");
  fs::create_directory_symlink(t / "outside", t / "p/src/lib/sdk");
  prepare_environment(t / "p", "p");
  EXPECT_EQ(slurp(t / "outside/keep.ts"), "keep");
  // The SDK has an index.ts, so a copy made through the link would have put one here.
  EXPECT_FALSE(fs::exists(t / "outside/index.ts"));
}

TEST(StageSetup, RuntimeRecordNamesTheRuntime) {
  auto rt = node_runtime();
  if (!rt) GTEST_SKIP() << "no node on PATH";
  TempDir t;
  prepare_environment(t.path(), "p");
  std::string text = slurp(t / ".qvx/runtime.json");
  ASSERT_TRUE(text.ends_with("}\n"));
  auto j = read_json(t / ".qvx/runtime.json");
  EXPECT_EQ(j["node"], display_path(rt->node));
  EXPECT_EQ(j["source"], "system");
  EXPECT_TRUE(j["version"].is_string());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys come back in alphabetical order, and starter and version are present even when their
  // values are null.
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "node", "note", "npm", "source", "starter", "version"}));
}

}  // namespace
}  // namespace tavik::stage_project
