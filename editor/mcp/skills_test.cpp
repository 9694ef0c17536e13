/*
 * Runs the skill install and the MCP settings merge against real files in a temporary project, and
 * checks the embedded texts against the tool list. The fixture sets the process-wide MCP port to a
 * fixed value and puts the former one back, so expected URLs are stable and the change does not
 * reach other tests. The cases go from version parsing through first set-up, upgrade and backups
 * to malformed settings and links that lead out of the project. Pack version, file count and tool
 * count are literals, so changing the pack or the tools means changing them here too.
 */
#include "editor/mcp/skills.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/mcp/state.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/setup.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using nlohmann::json;
using testing::put;
using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// Kept in the order of mcp_targets(), because tests compare it as a whole with the list
// write_mcp_configs returns.
const std::vector<std::string> kSettings = {".codebuddy/mcp.json", ".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json"};

// A project folder and the MCP port 3175 for the life of a test.
class Skills : public ::testing::Test {
protected:
  void SetUp() override {
    // exchange sets the test port and returns the former one in a single step; TearDown puts that
    // value back, even after a test has changed the port again.
    saved_port_ = stage_mcp::MCP_PORT.exchange(3175);
    // The temporary path may itself run through a link. Resolving it first lets the tests compare
    // path strings such as `kept` exactly.
    root_ = fs::canonical(tmp_.path());
    put(root_ / "project.json", R"({"name":"t"})");
  }
  void TearDown() override { stage_mcp::MCP_PORT.exchange(saved_port_); }

  fs::path skill(std::string_view rel) const { return content_skill_dir(root_) / rel; }

  TempDir tmp_;
  fs::path root_;
  std::uint16_t saved_port_ = 0;
};

// The order matters beyond the listing: other lines index files[0] as SKILL.md and files[1] as
// skill.json.
TEST(SkillPack, TenTextsAndAManifestThatNamesTheNineDocuments) {
  const auto& files = skill_files();
  ASSERT_EQ(files.size(), 10u);
  const std::vector<std::string> order = {"SKILL.md",
                                          "skill.json",
                                          "references/sdk.md",
                                          "references/project.md",
                                          "references/prefab.md",
                                          "references/assets.md",
                                          "references/examples.md",
                                          "references/workflow.md",
                                          "references/mcp.md",
                                          "references/hardware.md"};
  std::vector<std::string> docs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].path, order[i]);
    // A lower bound, not an exact size: it catches an empty or badly cut embedded text while
    // leaving the documents free to change.
    EXPECT_GT(files[i].text.size(), 500u) << files[i].path;
    // The manifest does not list itself, so nine of the ten paths are collected.
    if (files[i].path != "skill.json") docs.emplace_back(files[i].path);
  }
  json manifest = json::parse(files[1].text);
  EXPECT_EQ(manifest["name"], "tavik-content");
  EXPECT_EQ(manifest["version"], "1.9.0");
  EXPECT_EQ(manifest["updated"], "2026-12-04");
  EXPECT_TRUE(manifest["description"].is_string());
  // Arrays compare element by element, so the manifest must list the documents in the same order
  // as the pack.
  EXPECT_EQ(manifest["files"], json(docs));
  EXPECT_EQ(builtin_skill_version(), "1.9.0");
  EXPECT_TRUE(files[0].text.starts_with("---\nname: tavik-content\ndescription: "));
}

TEST(SkillPack, ReferencesNameEveryMcpToolAndTheSdkExports) {
  std::string mcp, sdk;
  for (const auto& f : skill_files()) {
    if (f.path == "references/mcp.md") mcp = f.text;
    if (f.path == "references/sdk.md") sdk = f.text;
  }
  // Guards the loop below, which would pass without checking anything if the list were empty. A
  // new tool needs this number raised.
  ASSERT_EQ(stage_mcp::tool_names().size(), 11u);
  for (const auto& tool : stage_mcp::tool_names()) {
    // The backticks make the match exact: a longer tool name that merely contains this one does
    // not count.
    EXPECT_NE(mcp.find("`" + tool + "`"), std::string::npos) << tool;
  }
  for (const char* name : {"createStage", "defineScene", "definePrefab", "stage.input.on", "stage.output.send",
                           "stage.views.report", "stage.loop", "instantiate"}) {
    EXPECT_NE(sdk.find(name), std::string::npos) << name;
  }
}

// Covers each way to the fallback: a version that is no string, a top level that is no object,
// text that is no JSON and a missing key.
TEST(SkillPack, VersionOfAManifestText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":"2.0.1"})", "2.0.1"}, {R"({"version":3})", "0.0.0"}, {R"(["1.0.0"])", "0.0.0"},
      {"not json", "0.0.0"},              {"{}", "0.0.0"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(skill_version_of(text), want) << text;
}

// The trimmed .version file wins, even over a different manifest: 1.7.0 beats 1.8.0 in the fourth
// case. An absent or blank one falls back to skill.json. When that gives no version either the
// result is empty, not the "0.0.0" used for the built-in pack.
TEST_F(Skills, InstalledVersionRules) {
  struct Case {
    const char* version_file;  // nullptr: absent
    const char* manifest;      // nullptr: absent
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" 1.9.0 \n", nullptr, "1.9.0"},
      {"", R"({"version":"1.9.0"})", "1.9.0"},
      {"  \n", R"({"version":"1.8.0"})", "1.8.0"},
      {"1.7.0\n", R"({"version":"1.8.0"})", "1.7.0"},
      {nullptr, R"({"version":7})", std::nullopt},
      {"", "broken", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so a file put by the case before cannot supply the
    // version.
    fs::remove_all(content_skill_dir(root_));
    fs::create_directories(content_skill_dir(root_));
    if (c.version_file) put(skill(".version"), c.version_file);
    if (c.manifest) put(skill("skill.json"), c.manifest);
    EXPECT_EQ(installed_skill_version(root_), c.want) << (c.version_file ? c.version_file : "-");
  }
}

TEST_F(Skills, FirstSetUpWritesEverythingAndASecondWritesNothing) {
  EXPECT_EQ(install_skills(root_, false), "1.9.0");
  for (const auto& f : skill_files()) EXPECT_EQ(slurp(skill(f.path)), f.text) << f.path;
  EXPECT_EQ(slurp(skill(".version")), "1.9.0\n");
  EXPECT_EQ(write_mcp_configs(root_), kSettings);

  // Compared as text, which also fixes the two-space indent, the key order and the final newline.
  // The first target carries no "type"; the next check covers one that does.
  EXPECT_EQ(slurp(root_ / ".codebuddy/mcp.json"),
            "{\n  \"mcpServers\": {\n    \"qvx-stage\": {\n      \"url\": \"http://127.0.0.1:3175/mcp\"\n    }\n  }\n}\n");
  EXPECT_EQ(slurp(root_ / ".vscode/mcp.json"),
            "{\n  \"servers\": {\n    \"qvx-stage\": {\n      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:3175/mcp\"\n    }\n  }\n}\n");
  for (const char* rel : {".mcp.json", ".cursor/mcp.json"}) {
    EXPECT_EQ(json::parse(slurp(root_ / rel)),
              json::parse(R"({"mcpServers":{"qvx-stage":{"type":"http","url":"http://127.0.0.1:3175/mcp"}}})"));
  }

  // An edited skill file survives a set-up at the same version.
  put(skill("SKILL.md"), "mine");
  EXPECT_EQ(install_skills(root_, false), "1.9.0");
  EXPECT_EQ(slurp(skill("SKILL.md")), "mine");
  EXPECT_FALSE(fs::exists(root_ / ".codebuddy/skills/tavik-content.bak"));
  // The port is unchanged, so the merged text equals what is on disk and no target counts as
  // written.
  EXPECT_TRUE(write_mcp_configs(root_).empty());

  // A new port rewrites the settings.
  stage_mcp::MCP_PORT.exchange(4000);
  EXPECT_EQ(write_mcp_configs(root_), kSettings);
  EXPECT_NE(slurp(root_ / ".mcp.json").find("http://127.0.0.1:4000/mcp"), std::string::npos);
}

TEST_F(Skills, ForceAndUpgradeKeepEveryBackupRetireTheOldFolderAndLeaveCustomRules) {
  // Three neighbouring folders with different fates: tavik-stage is removed, tavik-custom is left
  // alone, and the older tavik-content is moved to a backup.
  put(root_ / ".codebuddy/skills/tavik-stage/SKILL.md", "retired");
  put(root_ / ".codebuddy/skills/tavik-custom/rules.md", "my rules");
  put(skill(".version"), "1.8.0\n");
  put(skill("SKILL.md"), "old 1.8.0");

  std::string kept;
  // No force is needed, since the installed 1.8.0 differs from the built-in 1.9.0.
  EXPECT_EQ(install_skills(root_, false, &kept), "1.9.0");
  fs::path bak = root_ / ".codebuddy/skills/tavik-content.bak";
  EXPECT_EQ(kept, bak.string());
  EXPECT_EQ(slurp(bak / "SKILL.md"), "old 1.8.0");
  EXPECT_EQ(slurp(bak / ".version"), "1.8.0\n");
  EXPECT_FALSE(fs::exists(root_ / ".codebuddy/skills/tavik-stage"));
  EXPECT_EQ(slurp(skill(".version")), "1.9.0\n");

  // A note added to the backup, an edit, a forced sync, another edit and
  // another sync: every earlier backup stays as it was, each new one under a
  // name of its own, and the sync says which.
  put(bak / "note.md", "my note");
  // The first backup took the plain name, so the next two end in -2 and -3. The loop value serves
  // as both the suffix and the edited content, which shows that each backup holds its own edit.
  for (const std::string n : {"2", "3"}) {
    put(skill("SKILL.md"), "edited " + n);
    // The version is already 1.9.0 here, so without force the call would return early and back up
    // nothing.
    EXPECT_EQ(install_skills(root_, true, &kept), "1.9.0");
    EXPECT_EQ(kept, bak.string() + "-" + n);
    EXPECT_EQ(slurp(fs::path(kept) / "SKILL.md"), "edited " + n);
  }
  // Read again after both forced syncs, to show that the later backups replaced neither the first
  // one nor the note added to it.
  EXPECT_EQ(slurp(bak / "SKILL.md"), "old 1.8.0");
  EXPECT_EQ(slurp(bak / "note.md"), "my note");
  EXPECT_EQ(slurp(fs::path(bak.string() + "-2") / "SKILL.md"), "edited 2");
  EXPECT_EQ(slurp(skill("SKILL.md")), skill_files()[0].text);
  EXPECT_EQ(slurp(root_ / ".codebuddy/skills/tavik-custom/rules.md"), "my rules");

  json info = skill_info(root_.string());
  // The whole object is compared, so a key added to skill_info has to be added here as well.
  EXPECT_EQ(info, (json{{"bundled", "1.9.0"},
                        {"consistent", true},
                        {"customDir", (root_ / ".codebuddy/skills/tavik-custom").string()},
                        {"customExists", true},
                        {"dir", content_skill_dir(root_).string()},
                        {"hasBackup", true},
                        {"installed", "1.9.0"}}));
}

TEST_F(Skills, StatusOfAProjectWithoutSkills) {
  // The added slash checks that a folder given with a trailing separator is accepted.
  json info = skill_info(root_.string() + "/");
  EXPECT_EQ(info["installed"], nullptr);
  EXPECT_EQ(info["consistent"], false);
  EXPECT_EQ(info["hasBackup"], false);
  EXPECT_EQ(info["customExists"], false);
  EXPECT_EQ(info["bundled"], "1.9.0");
  try {
    skill_info((root_ / "missing").string());
    // Reached only when nothing was thrown. ADD_FAILURE records the failure without throwing, so
    // the catch below does not hide it.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "目录不存在：" + (root_ / "missing").string());
  }
}

TEST_F(Skills, AFolderThatCannotBeMadeFailsTheInstall) {
  // A plain file sits where the skills folder has to be, so descending into it fails. The last
  // check shows that the file is not replaced to make room.
  put(root_ / ".codebuddy/skills", "not a folder");
  try {
    install_skills(root_, false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("创建技能目录失败：")) << e.message();
  }
  EXPECT_EQ(slurp(root_ / ".codebuddy/skills"), "not a folder");
}

// One shape per target: a top-level array, broken JSON, a table with another server and a retired
// entry, and a table that is a string. The first two are skipped with a warning, the other two are
// merged.
TEST_F(Skills, SettingsFilesOfOtherShapes) {
  put(root_ / ".cursor/mcp.json", "[1, 2]");
  put(root_ / ".vscode/mcp.json", "{ not json");
  put(root_ / ".mcp.json", R"({"mcpServers":{"other":{"command":"x","args":["a"]},"tavik-stage":{"url":"old"}},"z":1})");
  put(root_ / ".codebuddy/mcp.json", R"({"mcpServers":"text","keep":{"b":2,"a":1}})");
  ::testing::internal::CaptureStderr();
  auto written = write_mcp_configs(root_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, (std::vector<std::string>{".codebuddy/mcp.json", ".mcp.json"}));
  // The warnings follow the target order, .cursor before .vscode, and not the order in which the
  // files were put.
  EXPECT_EQ(err,
            "[mcp] ⚠ .cursor/mcp.json 顶层不是对象，跳过（不覆盖）\n"
            "[mcp] ⚠ .vscode/mcp.json 不是合法 JSON，跳过（不覆盖）\n");
  EXPECT_EQ(slurp(root_ / ".cursor/mcp.json"), "[1, 2]");
  EXPECT_EQ(slurp(root_ / ".vscode/mcp.json"), "{ not json");
  EXPECT_EQ(json::parse(slurp(root_ / ".mcp.json")),
            json::parse(R"({"mcpServers":{"other":{"command":"x","args":["a"]},
                                           "qvx-stage":{"type":"http","url":"http://127.0.0.1:3175/mcp"}},"z":1})"));
  // nlohmann::json sorts object keys, so a rewritten file has "a" before "b" although the input
  // had them the other way round.
  EXPECT_EQ(slurp(root_ / ".codebuddy/mcp.json"),
            "{\n  \"keep\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"mcpServers\": {\n    \"qvx-stage\": {\n"
            "      \"url\": \"http://127.0.0.1:3175/mcp\"\n    }\n  }\n}\n");
}

TEST_F(Skills, NothingIsWrittenOrDeletedThroughLinksThatLeadOut) {
  TempDir outside;
  fs::path out = fs::canonical(outside.path());
  put(out / "victim/keep.txt", "keep");
  fs::create_directories(root_ / ".codebuddy");
  fs::create_directory_symlink(out, root_ / ".codebuddy/skills");
  fs::create_directory_symlink(out, root_ / ".cursor");
  // Gives the clean-up of tavik-stage something to find outside: if the linked skills folder were
  // followed, this folder would be deleted.
  fs::create_directories(out / "tavik-stage");
  put(out / "tavik-stage/x", "x");

  // force rules out an early return on equal versions, so the call has to reach the linked folder
  // and fail there.
  EXPECT_THROW(install_skills(root_, true), Error);
  EXPECT_EQ(slurp(out / "tavik-stage/x"), "x");
  EXPECT_FALSE(fs::exists(out / "tavik-content"));

  ::testing::internal::CaptureStderr();
  auto written = write_mcp_configs(root_);
  std::string err = ::testing::internal::GetCapturedStderr();
  // .codebuddy is a real folder and only its skills entry is a link, so its mcp.json is still
  // written. .cursor is itself a link and is the one target left out.
  EXPECT_EQ(written, (std::vector<std::string>{".codebuddy/mcp.json", ".mcp.json", ".vscode/mcp.json"}));
  EXPECT_FALSE(fs::exists(out / "mcp.json"));
  EXPECT_NE(err.find(".cursor/mcp.json"), std::string::npos);
}

TEST_F(Skills, TheSetUpUsesThePackOnceHandedOver) {
  use_skill_pack();
  put(root_ / "AGENTS.md", "# T\n");
  prepare_environment(root_, "t");
  EXPECT_EQ(installed_skill_version(root_), "1.9.0");
  EXPECT_TRUE(fs::exists(root_ / ".vscode/mcp.json"));
  // The handed-over operations outlive the fixture, so they are cleared to keep later tests from
  // installing the pack through the set-up.
  set_ai_files({});
}

}  // namespace
}  // namespace tavik::stage_project
