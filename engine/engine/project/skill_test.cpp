// Level skill, AGENTS.md and MCP settings of engine projects.
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::TempDir;
using project::testing::u8;

namespace {

// The entire expected text of `.codebuddy/mcp.json`, compared byte for byte, so two-space
// indentation and the final newline count. It has no "type" because that row of the settings table
// has `with_type` false.
const std::string kCodebuddy =
    "{\n  \"mcpServers\": {\n    \"Orvane\": {\n      \"url\": \"http://127.0.0.1:2174/mcp\"\n    }\n  }\n}\n";
// Shared by `.mcp.json` and `.cursor/mcp.json`. "type" stands before "url" although the code sets
// it second, since nlohmann's default object keeps its keys sorted.
const std::string kTyped =
    "{\n  \"mcpServers\": {\n    \"Orvane\": {\n      \"type\": \"http\",\n"
    "      \"url\": \"http://127.0.0.1:2174/mcp\"\n    }\n  }\n}\n";
// Same entry as above, but under "servers", the container name used for the `.vscode` file.
const std::string kVscode =
    "{\n  \"servers\": {\n    \"Orvane\": {\n      \"type\": \"http\",\n"
    "      \"url\": \"http://127.0.0.1:2174/mcp\"\n    }\n  }\n}\n";

// Spelled out rather than built from the project's constants, so a change to the installed
// location makes these tests fail.
fs::path skill_dir(const fs::path& p) { return p / ".codebuddy/skills/_led/led-level"; }

// Creates the parent folders first, because the tests start from a temporary folder and name deep
// paths in it.
void put(const fs::path& file, const std::string& body) {
  fs::create_directories(file.parent_path());
  fsx::atomic_write(file, body);
}

}  // namespace

// `newer` means a is strictly newer than b. Parts compare as numbers, so 29 beats 3 in "0.3.29"
// against "0.3.3", and "0.3.029" equals "0.3.29". Shorter versions are padded with zeros, which
// makes "1.0" equal "1.0.0". A part that is no unsigned number counts as 0: "x.5" reads as 0.5 and
// beats 0.4, while "1.-1" reads as 1.0.
TEST(SkillVersions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.3.29", "0.3.3", true}, {"0.3.3", "0.3.29", false}, {"1.0", "1.0.0", false},
      {"1.0.1", "1.0", true},    {"0.3.029", "0.3.29", false}, {"+1.2", "1.1", true},
      {"x.5", "0.4", true},      {"", "0", false},            {"0.4.0", "0.3.29", true},
      {"0.3.29", "0.3.29", false}, {"1.-1", "1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(project::compare_versions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Pins the table's order as well as its size: the entries are checked by index, so inserting a
// file in the middle means updating these positions. `rfind(text, 0)` can match only at position
// 0, which makes it a starts-with test.
TEST(SkillFiles, TableAndTemplate) {
  const auto& files = project::skill_files();
  ASSERT_EQ(files.size(), 16u);
  EXPECT_EQ(files[0].path, "SKILL.md");
  EXPECT_EQ(files[14].path, "skill.json");
  EXPECT_EQ(files[15].path, "examples/two-levels.md");
  EXPECT_EQ(files[0].text.rfind("---\r\nname: led-level\r\n", 0), 0u);
  EXPECT_NE(files[0].text.find("\r\n# 做格子关卡\r\n"), std::string::npos);
  EXPECT_EQ(files[3].text.rfind("# 正本语法（完整版）\r\n", 0), 0u);
  for (const auto& f : files) {
    // Every line ends in CR LF.
    for (std::size_t i = 0; i < f.text.size(); ++i) {
      if (f.text[i] == '\n') {
        ASSERT_TRUE(i > 0 && f.text[i - 1] == '\r') << f.path;
      }
    }
  }
  const std::string& agents = project::agents_template();
  EXPECT_EQ(agents.rfind("# 这个工程怎么改\r\n", 0), 0u);
  // Resumes one character after the previous hit, so overlapping matches would be counted too.
  auto count = [&](std::string_view s) {
    std::size_t n = 0;
    for (auto p = agents.find(s); p != std::string::npos; p = agents.find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("{{VERSION}}"), 1u);
  // The command text (with its hint when the name is unknown) stands once;
  // the command lines run the bare command.
  EXPECT_EQ(count("{{CMD}}"), 1u);
  // Counts only placeholders that open a line and are followed by a space, which is the form of a
  // command line.
  EXPECT_EQ(count("\r\n{{BIN}} "), 4u);
  const char* headings[] = {"## 动手之前（顺序不要跳）", "## 内容红线（改关卡前先记住）",
                            "## 默认玩法模板（新建关卡照抄）", "## 做演绎式 / 多分支结局时",
                            "## 工具不符合预期时：先查，不要绕", "## 目录",
                            "## 命令（都在工程目录里跑，不需要开编辑器）", "## 你和编辑器改的是同一份文件",
                            "## 用户说“看看效果”时你该做什么", "## 技能（改之前先读）", "## 边界"};
  std::size_t at = 0;
  for (auto h : headings) {
    auto p = agents.find(std::string("\r\n") + h + "\r\n", at);
    ASSERT_NE(p, std::string::npos) << h;
    // `p` is at the CR before the heading, so the next search starts after it. That forces the
    // headings to appear in the listed order, yet leaves the CR LF that ends this heading free to
    // be the one that opens the next.
    at = p + 1;
  }
}

// The venue limit is said with the number publish allows: 256 universes,
// numbered 0 to 255, in the skill and in AGENTS.md alike.
TEST(SkillFiles, TheUniverseLimitIsTheOnePublishAllows) {
  // The AGENTS.md template is not part of `skill_files()`, so it is added by hand to be held to
  // the same wording.
  std::vector<std::pair<std::string, std::string>> texts = {{"AGENTS.md", project::agents_template()}};
  for (const auto& f : project::skill_files()) texts.emplace_back(f.path, f.text);
  std::size_t said = 0;
  for (const auto& [path, text] : texts) {
    EXPECT_EQ(text.find("255 个 universe"), std::string::npos) << path;
    // Counts texts, not occurrences: a file that repeats the limit still adds one.
    if (text.find("256 个 universe（编号 0~255）") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 2u);  // the limits reference and AGENTS.md
}

// White space around the name is trimmed before the check, white space inside it is refused.
// Backslashes pass, so a Windows path is kept as given. A name of blanks only trims to nothing and
// falls back like a missing one.
TEST(SkillFiles, CommandTextTakesOnlyPlainProgramNames) {
  const std::string fallback = "`qvx`（如果命令不存在，先问用户 qvx.exe 装在哪，不要自己猜路径）";
  struct Case {
    std::optional<std::string> name;
    std::string want;
  } cases[] = {
      {std::nullopt, fallback},
      {"  /opt/tavik/qvx \n", "`/opt/tavik/qvx`"},
      {"C:\\Tools\\qvx.exe", "`C:\\Tools\\qvx.exe`"},
      {"qvx`rm -rf`", fallback},
      {"qvx\nrun", fallback},
      {"/opt/my tools/qvx", fallback},
      {"qvx;ls", fallback},
      {"$(id)", fallback},
      {"   ", fallback},
  };
  log::Capture cap;
  for (const auto& c : cases) {
    EXPECT_EQ(project::agents_command_text(c.name), c.want) << c.name.value_or("none");
    // The command lines run the plain name, else "qvx" without the hint.
    EXPECT_EQ(project::agents_command_bin(c.name), c.want == fallback ? "qvx" : c.want.substr(1, c.want.size() - 2));
  }
}

// One project goes through four states in turn: fresh, same version, newer version, forced. Every
// stage relies on the files the one before it left, so the blocks cannot be reordered or run
// alone.
TEST(SkillSync, InstallsSkipsAndForces) {
  TempDir t;
  fs::path p = t.path();
  // A user's own skill folder next to the managed one.
  put(p / ".codebuddy/skills/_led/mine/SKILL.md", "mine");

  log::Capture cap;
  auto first = project::sync_skill_files(p, std::string("/opt/tavik/qvx"), false);
  EXPECT_TRUE(first.installed);
  EXPECT_EQ(first.version, "0.3.30");
  // The neighbouring `mine` folder does not count as an installation; only the `.version` file
  // inside the managed folder does.
  EXPECT_EQ(first.previous, std::nullopt);
  EXPECT_EQ(fsx::read_file(skill_dir(p) / ".version"), "0.3.30");
  for (const auto& f : project::skill_files()) EXPECT_EQ(fsx::read_file(skill_dir(p) / f.path), f.text);
  std::string agents = fsx::read_file(p / "AGENTS.md");
  EXPECT_EQ(agents.find("{{"), std::string::npos);
  EXPECT_NE(agents.find("0.3.30"), std::string::npos);
  EXPECT_NE(agents.find("\r\n命令行工具：`/opt/tavik/qvx`\r\n"), std::string::npos);
  EXPECT_NE(agents.find("\r\n/opt/tavik/qvx compile .\r\n"), std::string::npos);
  EXPECT_NE(agents.find("\r\n/opt/tavik/qvx run . --frames 300 --to 127.0.0.1:6455\r\n"), std::string::npos);
  // The folder skeleton was topped up (no project.json: no README.md).
  EXPECT_TRUE(fs::exists(p / u8("关卡/README.md")));
  EXPECT_TRUE(fs::exists(p / u8("策划/00-玩法说明.md")));
  EXPECT_TRUE(fs::exists(p / u8("屏幕/主屏/index.html")));
  EXPECT_FALSE(fs::exists(p / "README.md"));

  // Same version, white space around it: nothing is installed.
  put(skill_dir(p) / ".version", " 0.3.30 \n");
  // The version check returns before AGENTS.md is handled, so this edited text must survive each
  // skipped sync. It also becomes the differing file that the forced run has to back up.
  put(p / "AGENTS.md", "mine");
  auto same = project::sync_skill_files(p, std::nullopt, false);
  EXPECT_FALSE(same.installed);
  EXPECT_EQ(same.previous, "0.3.30");
  EXPECT_EQ(fsx::read_file(p / "AGENTS.md"), "mine");

  // Newer installed versions are kept, also when only the text differs.
  for (std::string v : {"0.4.0", "0.3.030"}) {
    // "0.3.030" is not the same string as the built-in "0.3.30", yet its parts are the same
    // numbers. The equality test misses it, `compare_versions` finds the built-in one no newer,
    // and it takes the same skip path as "0.4.0".
    put(skill_dir(p) / ".version", v);
    log::Capture c2;
    auto skip = project::sync_skill_files(p, std::nullopt, false);
    EXPECT_FALSE(skip.installed);
    // A skip for a newer version reports the installed version here, not the built-in one.
    EXPECT_EQ(skip.version, v);
    EXPECT_EQ(skip.previous, v);
    EXPECT_EQ(c2.err(), "[skill] 已装 " + v + " 比程序内置 0.3.30 新 → 跳过（不降级；要强制降级加 --force）\n");
    EXPECT_EQ(fsx::read_file(p / "AGENTS.md"), "mine");
  }

  // Forced: installed, the old folder is kept under the first free name
  // (an earlier backup, led-level.bak, stays as it was).
  put(p / ".codebuddy/skills/led-level.bak/stale.md", "stale");
  put(skill_dir(p) / "extra.md", "extra");
  put(p / "AGENTS.md.bak", "an earlier AGENTS.md");
  // `previous` is "0.3.030", the last value the loop wrote. Both first backup names are taken, so
  // the exclusive rename fails with EEXIST at `.bak` and succeeds at `.bak-2`, for the skill
  // folder and AGENTS.md alike.
  auto forced = project::sync_skill_files(p, std::nullopt, true);
  EXPECT_TRUE(forced.installed);
  EXPECT_EQ(forced.version, "0.3.30");
  EXPECT_EQ(forced.previous, "0.3.030");
  EXPECT_EQ(forced.skill_backup, (p / ".codebuddy/skills/led-level.bak-2").string());
  EXPECT_EQ(fsx::read_file(p / ".codebuddy/skills/led-level.bak-2/.version"), "0.3.030");
  EXPECT_TRUE(fs::exists(p / ".codebuddy/skills/led-level.bak-2/extra.md"));
  EXPECT_EQ(fsx::read_file(p / ".codebuddy/skills/led-level.bak/stale.md"), "stale");
  EXPECT_EQ(fsx::read_file(p / "AGENTS.md.bak"), "an earlier AGENTS.md");
  EXPECT_EQ(fsx::read_file(p / "AGENTS.md.bak-2"), "mine");
  EXPECT_EQ(forced.agents_backup_name, "AGENTS.md.bak-2");
  const auto note = project::skill_sync_note(forced);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("AGENTS.md（原文件存为 AGENTS.md.bak-2）"), std::string::npos) << *note;
  // The built-in files were unchanged and `extra.md` is not in the table, so `replaced` is empty.
  // The note must still say where the old folder went, through its `kept_only` branch.
  EXPECT_NE(note->find("原技能目录存为 " + (p / ".codebuddy/skills/led-level.bak-2").string()), std::string::npos)
      << *note;
  // The old folder is moved as a whole and a new one is filled from the table, so files that are
  // not built in remain only in the backup.
  EXPECT_FALSE(fs::exists(skill_dir(p) / "extra.md"));
  EXPECT_EQ(fsx::read_file(skill_dir(p) / ".version"), "0.3.30");
  EXPECT_NE(fsx::read_file(p / "AGENTS.md").find("`qvx`（如果命令不存在"), std::string::npos);
  EXPECT_EQ(fsx::read_file(p / ".codebuddy/skills/_led/mine/SKILL.md"), "mine");
}

TEST(SkillSync, OlderVersionIsUpgradedAndScreensWithAFolderGetNoMainScreen) {
  TempDir t;
  fs::path p = t.path();
  // An existing folder under the screens folder, whatever its name, stops the default main screen
  // from being created.
  fs::create_directories(p / u8("屏幕/大屏"));
  put(skill_dir(p) / ".version", "0.3.3");
  // With readable project metadata the root README.md is written too, using this name, grid and
  // kind.
  put(p / "project.json", R"({"name":"n","grid":{"w":4,"h":5},"kind":"show"})");
  auto r = project::sync_skill_files(p, std::nullopt, false);
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.previous, "0.3.3");
  EXPECT_FALSE(fs::exists(p / u8("屏幕/主屏")));
  EXPECT_EQ(fsx::read_file(p / "README.md"), project::readme_text("n", 4, 5, "show"));
}

// By the time AGENTS.md fails, the old skill folder has been moved aside and the new files
// written, but `.version` comes last and is still absent.
TEST(SkillSync, VersionFileIsWrittenOnlyAfterAgentsMd) {
  TempDir t;
  fs::path p = t.path();
  fs::create_directories(p / "AGENTS.md");  // cannot be replaced by a file
  // Keeps the folder non-empty. Since it is not a regular file, the backup step passes it over and
  // the failure comes from the write itself.
  put(p / "AGENTS.md" / "x", "x");
  put(skill_dir(p) / ".version", "0.3.1");
  try {
    project::sync_skill_files(p, std::nullopt, false);
    ADD_FAILURE() << "sync should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("写入 AGENTS.md 失败：", 0), 0u) << e.message();
  }
  // The skill is not marked current, so the next sync tries again.
  EXPECT_EQ(project::installed_skill_version(p), std::nullopt);
  fs::remove_all(p / "AGENTS.md");
  // With no version found, the install goes ahead without `force`.
  auto again = project::sync_skill_files(p, std::nullopt, false);
  EXPECT_TRUE(again.installed);
}

// An older skill folder that cannot be kept aside (every backup name taken)
// is left as it is: the install is refused, never written over it.
TEST(SkillSync, AnOlderSkillFolderThatCannotBeKeptIsNotWrittenOver) {
  TempDir t;
  fs::path p = t.path();
  put(skill_dir(p) / ".version", "0.3.1");
  put(skill_dir(p) / "SKILL.md", "mine");
  put(skill_dir(p) / "notes.md", "my notes");
  fs::create_directories(p / ".codebuddy/skills/led-level.bak");
  // Together with the plain `.bak` this fills 1000 names, the limit in `keep_aside`. Empty folders
  // are enough: a plain rename could replace an empty folder, but RENAME_NOREPLACE refuses.
  for (int n = 2; n <= 1000; ++n) fs::create_directory(p / (".codebuddy/skills/led-level.bak-" + std::to_string(n)));
  try {
    project::sync_skill_files(p, std::nullopt, true);
    ADD_FAILURE() << "sync should fail";
  } catch (const Error& e) {
    // Searched for anywhere in the message, because the caller wraps it in its own text about
    // creating the skill folder.
    EXPECT_NE(e.message().find("旧技能目录没有保留下来（没有覆盖它）：保留备份 led-level.bak 失败"), std::string::npos)
        << e.message();
  }
  EXPECT_EQ(fsx::read_file(skill_dir(p) / "SKILL.md"), "mine");
  EXPECT_EQ(fsx::read_file(skill_dir(p) / "notes.md"), "my notes");
  EXPECT_EQ(project::installed_skill_version(p), "0.3.1");
}

TEST(McpConfigs, ExactFilesAndUnchangedOnSecondRun) {
  TempDir t;
  fs::path p = t.path();
  auto written = project::write_mcp_configs(p);
  // The list follows the order of the settings table.
  EXPECT_EQ(written, (std::vector<std::string>{".codebuddy/mcp.json", ".mcp.json", ".cursor/mcp.json",
                                               ".vscode/mcp.json"}));
  EXPECT_EQ(fsx::read_file(p / ".codebuddy/mcp.json"), kCodebuddy);
  EXPECT_EQ(fsx::read_file(p / ".mcp.json"), kTyped);
  EXPECT_EQ(fsx::read_file(p / ".cursor/mcp.json"), kTyped);
  EXPECT_EQ(fsx::read_file(p / ".vscode/mcp.json"), kVscode);
  auto before = fs::last_write_time(p / ".mcp.json");
  EXPECT_TRUE(project::write_mcp_configs(p).empty());
  // An unchanged time shows that the second run skipped the write, rather than writing the same
  // bytes again.
  EXPECT_EQ(fs::last_write_time(p / ".mcp.json"), before);
  EXPECT_EQ(fsx::read_file(p / ".vscode/mcp.json"), kVscode);
}

TEST(McpConfigs, KeepsOtherServersAndLeavesBadFilesAlone) {
  TempDir t;
  fs::path p = t.path();
  // The "qvx" entry is dropped in favour of "Orvane", while the other server and the unrelated key
  // "z" are carried over.
  put(p / ".mcp.json", R"({"mcpServers":{"qvx":{"url":"x"},"other":{"command":"srv"}},"z":1})");
  put(p / ".cursor/mcp.json", "[1,2]");
  put(p / ".vscode/mcp.json", "{ not json");
  // Here the top level is an object and only the container has the wrong type. The array is
  // replaced by a fresh object, so the result equals a newly created file.
  put(p / ".codebuddy/mcp.json", R"({"mcpServers":[1]})");
  log::Capture cap;
  auto written = project::write_mcp_configs(p);
  // Files that were passed over are left out of the returned list.
  EXPECT_EQ(written, (std::vector<std::string>{".codebuddy/mcp.json", ".mcp.json"}));
  EXPECT_EQ(fsx::read_file(p / ".mcp.json"),
            "{\n  \"mcpServers\": {\n    \"Orvane\": {\n      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:2174/mcp\"\n    },\n    \"other\": {\n"
            "      \"command\": \"srv\"\n    }\n  },\n  \"z\": 1\n}\n");
  EXPECT_EQ(fsx::read_file(p / ".codebuddy/mcp.json"), kCodebuddy);
  EXPECT_EQ(fsx::read_file(p / ".cursor/mcp.json"), "[1,2]");
  EXPECT_EQ(fsx::read_file(p / ".vscode/mcp.json"), "{ not json");
  EXPECT_EQ(cap.err(),
            "[project] ⚠ .cursor/mcp.json 顶层不是对象，跳过（不覆盖）\n"
            "[project] ⚠ .vscode/mcp.json 不是合法 JSON，跳过（不覆盖）\n");
}
