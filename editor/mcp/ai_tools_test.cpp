#include "editor/mcp/ai_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/mcp/ai_tools_test_util.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::stage_project {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;
using mcp_testing::Launchers;

TEST(AiTools, DefaultStateAndPresets) {
  lib::testing::WorkspaceEnv env;
  json state = ai_tool_state();
  EXPECT_EQ(state["config"], (json{{"command", ""}, {"id", "codebuddy"}}));
  EXPECT_EQ(state["path"], (env.app_dir() / "ai-tool.json").string());
  // Asking for the state must not create the file; only saving does.
  EXPECT_FALSE(fs::exists(env.app_dir() / "ai-tool.json"));
  EXPECT_EQ(state["presets"], json::parse(R"([
    {"id":"codebuddy","name":"CodeBuddy","search":["buddycn","codebuddy"]},
    {"id":"cursor","name":"Cursor","search":["cursor"]},
    {"id":"vscode","name":"VS Code","search":["code"]},
    {"id":"trae","name":"Trae","search":["trae"]},
    {"id":"custom","name":"自定义命令","search":[]}])"));
}

TEST(AiTools, SavingAChoice) {
  lib::testing::WorkspaceEnv env;
  const fs::path file = env.app_dir() / "ai-tool.json";
  // Ids are matched exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(error_of([] { save_ai_tool("Cursor", std::string("cursor")); }), "不认识的 AI 工具：Cursor");
  EXPECT_EQ(error_of([] { save_ai_tool("custom", std::string(" \t ")); }),
            "自定义工具要填启动命令（如 code 或某程序的完整路径）");
  EXPECT_EQ(error_of([] { save_ai_tool("custom", std::nullopt); }),
            "自定义工具要填启动命令（如 code 或某程序的完整路径）");
  // None of the three refused choices may leave a file behind.
  EXPECT_FALSE(fs::exists(file));

  json state = save_ai_tool("vscode", std::string(" x "));
  EXPECT_EQ(state["config"], (json{{"command", "x"}, {"id", "vscode"}}));
  // Pins the exact bytes: sorted keys, two blanks of indent and no newline at the end. The command
  // was trimmed from " x " although a preset does not use it.
  EXPECT_EQ(slurp(file), "{\n  \"command\": \"x\",\n  \"id\": \"vscode\"\n}");
  EXPECT_EQ(ai_tool_state()["config"], state["config"]);

  save_ai_tool("trae", std::nullopt);
  EXPECT_EQ(load_ai_tool_config(), (json{{"command", ""}, {"id", "trae"}}));
}

TEST(AiTools, DamagedChoiceFilesReadAsTheDefault) {
  lib::testing::WorkspaceEnv env;
  const fs::path file = env.app_dir() / "ai-tool.json";
  const json fallback = {{"command", ""}, {"id", "codebuddy"}};
  // In turn: an empty file, broken JSON, JSON that is no object, an id that is not a text, and no
  // id.
  for (const char* text : {"", "{", "[]", R"({"id":5,"command":"x"})", R"({"command":"x"})"}) {
    put(file, text);
    EXPECT_EQ(load_ai_tool_config(), fallback) << text;
  }
  // An unknown id is no damage: the object comes back whole, with its extra member and without an
  // added command.
  put(file, R"({"id":"zed","extra":[1]})");
  EXPECT_EQ(load_ai_tool_config(), json::parse(R"({"id":"zed","extra":[1]})"));
}

TEST(AiTools, LaunchersAreFoundOnPathInOrder) {
  lib::testing::WorkspaceEnv env;
  Launchers l(env.root());
  const std::string P = "/work/proj";
  auto argv = [&](const char* id, const char* command = "") {
    return ai_tool_argv(json{{"id", id}, {"command", command}}, P);
  };

  // The first PATH folder wins; a file that cannot be run does not count.
  l.add("a", "code");
  l.add("b", "code");
  l.add_plain("c", "cursor");
  l.add("d", "cursor");
  // For code, a stands before b. For cursor, c comes first but its file lacks the execute bit, so
  // the search goes on to d.
  l.set_path({"a", "c", "b", "d"});
  EXPECT_EQ(argv("vscode"), (std::vector<std::string>{(l.dir("a") / "code").string(), P}));
  EXPECT_EQ(argv("cursor"), (std::vector<std::string>{(l.dir("d") / "cursor").string(), P}));

  // CodeBuddy: buddycn before codebuddy on PATH, both before an installed copy.
  l.add("inst/Programs/CodeBuddy CN/bin", "buddycn");
  ::setenv("XDG_DATA_HOME", l.dir("inst").c_str(), 1);
  // Nothing on PATH matches yet, so the installed copy is the only candidate.
  EXPECT_EQ(argv("codebuddy"),
            (std::vector<std::string>{(l.dir("inst") / "Programs/CodeBuddy CN/bin/buddycn").string(), P}));
  l.add("b", "codebuddy");
  EXPECT_EQ(argv("codebuddy"), (std::vector<std::string>{(l.dir("b") / "codebuddy").string(), P}));
  // Folder d is last on PATH and codebuddy already lies in b, yet buddycn wins because names are
  // tried before folders.
  l.add("d", "buddycn");
  EXPECT_EQ(argv("codebuddy"), (std::vector<std::string>{(l.dir("d") / "buddycn").string(), P}));

  EXPECT_EQ(error_of([&] { argv("trae"); }), "没找到 trae 的启动命令：请确认已安装，或在「AI 工具」里改成自定义命令");
  // An id outside the preset table finds no launcher and gets the same message as a preset that is
  // not installed.
  EXPECT_EQ(error_of([&] { argv("zed"); }), "没找到 zed 的启动命令：请确认已安装，或在「AI 工具」里改成自定义命令");
  // An id that is not a text reads as CodeBuddy.
  EXPECT_EQ(ai_tool_argv(json{{"id", 3}}, P), (std::vector<std::string>{(l.dir("d") / "buddycn").string(), P}));
}

TEST(AiTools, CustomCommands) {
  lib::testing::WorkspaceEnv env;
  Launchers l(env.root());
  l.add("bin", "code");
  l.add("My Tools", "tool");
  l.set_path({"bin"});
  // The blank shows that the folder is added after the splitting and stays one argument.
  const std::string P = "/p q";
  const std::string spaced = (l.dir("My Tools") / "tool").string();
  struct Case {
    std::string command;
    std::vector<std::string> want;
  };
  // The program word is expected as typed, "code" and not its full path, because a custom command
  // is not resolved before the spawn. The last case covers a quoted blank, an escaped blank and an
  // empty word in one line.
  const Case cases[] = {
      {" code ", {"code", P}},
      {"code --new-window", {"code", "--new-window", P}},
      {spaced, {spaced, P}},  // an existing path stays whole
      {"'" + spaced + "' -n", {spaced, "-n", P}},
      {R"(tool "a b" c\ d '')", {"tool", "a b", "c d", "", P}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_tool_argv(json{{"id", "custom"}, {"command", c.command}}, P), c.want) << c.command;
  }
  // A null or a number reads as an empty command, so all three end in the same message.
  for (const json& command : {json("  "), json(nullptr), json(7)}) {
    EXPECT_EQ(error_of([&] { ai_tool_argv(json{{"id", "custom"}, {"command", command}}, P); }),
              "还没配置自定义 AI 工具命令（AI 工具 → 默认打开 AI 工具）");
  }
}

TEST(AiTools, OpeningStartsTheToolWithTheProjectFolder) {
  lib::testing::WorkspaceEnv env;
  Launchers l(env.root());
  l.add("bin", "code");
  l.set_path({"bin"});
  fs::path project = env.root() / "my project";
  fs::create_directories(project);

  save_ai_tool("vscode", std::nullopt);
  open_in_ai_tool(project.string());
  EXPECT_EQ(l.wait_args("bin", "code"), project.string() + "\n");

  save_ai_tool("custom", (l.dir("bin") / "code").string() + " --wait");
  open_in_ai_tool(project.string());
  EXPECT_EQ(l.wait_args("bin", "code"), "--wait\n" + project.string() + "\n");

  // Saving does not check that the program exists. The mistake shows only at the spawn, with the
  // system's text for ENOENT.
  save_ai_tool("custom", std::string("/nonexistent/tool"));
  EXPECT_EQ(error_of([&] { open_in_ai_tool(project.string()); }), "启动失败：No such file or directory");
  // The folder is checked before the choice is read, so its error comes first even though the
  // saved tool cannot start either.
  EXPECT_EQ(error_of([&] { open_in_ai_tool((env.root() / "gone").string()); }),
            "目录不存在：" + (env.root() / "gone").string());
}

}  // namespace
}  // namespace tavik::stage_project
