/*
 * Checks project creation by running it in temporary folders and comparing the files written with
 * texts spelled out here. Covered are both built-in templates, the refusals, and the layout
 * derived from a project.json. The last test goes further and runs the real build, and is skipped
 * without node or the starter packages. The expected texts are separate copies, as the template
 * constants can't be reached from outside their source file.
 */
#include "editor/stage/templates.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/lint.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::error_of;
using testing::put;
using testing::slurp;
using testing::TempDir;

// Keys are in sorted order and there is no newline at the end, as the written file must match
// exactly. The sizes are whole numbers because the vite-ts template passes integers.
constexpr std::string_view kViteStageJson = R"({
  "screens": [
    {
      "id": "main",
      "objects": [
        {
          "bridge": "local",
          "fit": "contain",
          "h": 1080,
          "id": "obj_game_main",
          "locked": false,
          "name": "游戏画面",
          "opacity": 1,
          "rotation": 0,
          "src": "index.html",
          "type": "game",
          "visible": true,
          "w": 1920,
          "x": 0,
          "y": 0,
          "z": 0
        }
      ],
      "x": 80,
      "y": 80
    }
  ],
  "version": 1
})";

TEST(StageTemplates, ViteTsWritesTheFixedFiles) {
  TempDir t;
  // The quotes in the folder name show that the name is escaped in project.json, where a plain
  // insertion would give broken JSON.
  fs::path dir = t / "My \"Game\"";
  create_project(dir.string(), "vite-ts");
  EXPECT_EQ(slurp(dir / "project.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"name\": \"My \\\"Game\\\"\",\n"
            "  \"entry\": \"index.html\",\n"
            "  \"design\": [1920, 1080],\n"
            "  \"screens\": [\n"
            "    { \"id\": \"main\", \"title\": \"主屏\", \"design\": [1920, 1080], \"entry\": \"index.html\" }\n"
            "  ],\n"
            "  \"devices\": [],\n"
            "  \"actions\": {},\n"
            "  \"assets\": { \"base\": \"assets/\", \"preload\": [] }\n"
            "}\n");
  EXPECT_EQ(slurp(dir / "stage.json"), kViteStageJson);
  EXPECT_EQ(slurp(dir / "package.json"), R"({
  "name": "tavik-project",
  "private": true,
  "version": "0.1.0",
  "type": "module",
  "scripts": {
    "dev": "vite",
    "build": "tsc --noEmit && vite build",
    "typecheck": "tsc --noEmit",
    "preview": "vite preview"
  },
  "devDependencies": {
    "typescript": "5.9.3",
    "vite": "5.4.21"
  }
}
)");
  EXPECT_EQ(slurp(dir / "tsconfig.json"), R"({
  "compilerOptions": {
    "target": "ES2022",
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "lib": ["ES2022", "DOM", "DOM.Iterable"],
    "strict": true,
    "noEmit": true,
    "skipLibCheck": true,
    "resolveJsonModule": true,
    "forceConsistentCasingInFileNames": true
  },
  "include": ["src/**/*.ts", "src/**/*.d.ts", "vite.config.ts", "project.json"]
}
)");
  EXPECT_EQ(slurp(dir / ".gitignore"), "node_modules/\ndist/\npublish/\n.qvx/\n");
  std::string npmrc = slurp(dir / ".npmrc");
  EXPECT_NE(npmrc.find("registry=https://registry.npmjs.org/\n"), std::string::npos);
  EXPECT_EQ(npmrc.find("allow-all-scripts"), std::string::npos);
  // The files come from different steps: the template texts, the SDK copy, and for work.json and
  // AGENTS.md the calls that follow the template branch. The SDK source therefore has to be found
  // for this test to pass.
  for (const char* f : {"vite.config.ts", "index.html", "src/style.css", "src/main.ts", "src/scenes/main.scene.ts",
                        "src/scenes/hero.prefab.ts", "README.md", "src/lib/sdk/index.ts", "src/lib/sdk/.qvx-sdk.json",
                        "work.json", "AGENTS.md"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
  }
  EXPECT_TRUE(fs::is_directory(dir / "assets"));
  // Parsing undoes the escaping, so the name compares equal to the plain folder name.
  EXPECT_EQ(read_json(dir / "work.json")["name"], "My \"Game\"");
  // The starter's lock file comes along when a starter is there.
  if (auto starter = starter_dir()) {
    EXPECT_EQ(slurp(dir / "package-lock.json"), slurp(*starter / "package-lock.json"));
  }
  // A fresh project passes the quick check.
  auto report = lint_project(dir.string(), false);
  EXPECT_TRUE(report.ok) << to_json(report).dump(1);
}

TEST(StageTemplates, BlankWritesSortedJsonAndItsPage) {
  TempDir t;
  fs::path dir = t / "blank";
  create_project(dir.string(), "blank");
  EXPECT_EQ(slurp(dir / "project.json"), R"({
  "actions": {},
  "assets": {
    "base": "assets/",
    "preload": []
  },
  "design": [
    1920,
    1080
  ],
  "devices": [],
  "entry": "index.html",
  "name": "blank",
  "schemaVersion": 1,
  "screens": [
    {
      "design": [
        1920,
        1080
      ],
      "entry": "index.html",
      "id": "main",
      "title": "主屏"
    }
  ]
})");
  // The empty object list must be written as [] and not as null.
  EXPECT_EQ(slurp(dir / "stage.json"), R"({
  "screens": [
    {
      "id": "main",
      "objects": [],
      "x": 80,
      "y": 80
    }
  ],
  "version": 1
})");
  std::string index = slurp(dir / "index.html");
  EXPECT_NE(index.find("<title>Tavik · 新建工程</title>"), std::string::npos);
  EXPECT_NE(index.find("./src/main.js"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir / "src/main.js"));
  EXPECT_TRUE(fs::is_directory(dir / "assets"));
  EXPECT_FALSE(fs::exists(dir / "package.json"));
  EXPECT_TRUE(lint_project(dir.string(), false).ok);
}

TEST(StageTemplates, RefusedFoldersAndNames) {
  TempDir t;
  // The folder's only entry is a hidden file, which still makes it count as not empty.
  put(t / "hidden/.keep", "");
  EXPECT_EQ(error_of([&] { create_project((t / "hidden").string(), "vite-ts"); }),
            "目录非空，请换一个空目录：" + (t / "hidden").string());
  int n = 0;
  // The names cover a difference in case, a step out of the template folder, an empty name and a
  // nested path. Each gets a folder of its own, p1 to p4, so one left behind can't affect the next
  // check.
  for (const char* name : {"Vite-TS", "../vite-ts", "", "a/b"}) {
    SCOPED_TRACE(name);
    fs::path dir = t / ("p" + std::to_string(++n));
    EXPECT_EQ(error_of([&] { create_project(dir.string(), name); }), std::string("模板不存在：") + name);
    EXPECT_FALSE(fs::exists(dir));  // no empty project folder is left behind
  }
  EXPECT_EQ(project_name_of("/"), "新建工程");
  EXPECT_EQ(project_name_of("/a/b/"), "b");
}

TEST(StageTemplates, LayoutForATemplateFolderComesFromItsFirstScreen) {
  // The rows cover a design without a height (720), a width that isn't a number (1920), an id of
  // the wrong type with no design (main, 1920 by 1080), and no screens at all. Sizes end in .0
  // because stage_from_project stores them as doubles.
  struct Case {
    const char* project;
    const char* screen;  // id, w, h, src of the written layout
  } cases[] = {
      {R"({"screens":[{"id":"wall","design":[1280],"entry":"wall.html"}]})", "wall 1280.0 720.0 wall.html"},
      {R"({"screens":[{"design":["x",600]}]})", "main 1920.0 600.0 index.html"},
      {R"({"screens":[{"id":3}]})", "main 1920.0 1080.0 index.html"},
      {R"({})", "main 1920.0 1080.0 index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    TempDir t;
    put(t / "project.json", c.project);
    stage_from_project(t.path());
    auto stage = read_json(t / "stage.json");
    const auto& screen = stage["screens"][0];
    const auto& obj = screen["objects"][0];
    EXPECT_EQ(screen["id"].get<std::string>() + " " + obj["w"].dump() + " " + obj["h"].dump() + " " + obj["src"].get<std::string>(),
              c.screen);
    EXPECT_EQ(screen["x"], 80);
  }
  // With no project.json the read error must come through instead of a default layout.
  TempDir t;
  EXPECT_TRUE(error_of([&] { stage_from_project(t.path()); }).starts_with("读不到 "));
}

// The template's example builds with the real TypeScript and Vite of the
// starter packages, with the SDK copy in place; no network is used.
TEST(StageTemplates, NewViteProjectBuildsWithTheStarterPackages) {
  auto starter = starter_dir();
  auto rt = node_runtime();
  if (!starter || !rt) GTEST_SKIP() << "no starter packages or no node (scripts/setup installs them)";
  TempDir t;
  fs::path dir = t / "game";
  create_project(dir.string(), "vite-ts");
  // The link stands in for npm install, so the build finds its packages without fetching them.
  fs::create_directory_symlink(*starter / "node_modules", dir / "node_modules");
  ChildSpec build = npm_command({"run", "build", "--offline"});
  build.cwd = dir;
  ChildResult r = run_child(build, std::chrono::minutes(5));
  // Stops the test here on a failed build, with the tools' output, since the page read next would
  // not have been built.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string page = slurp(dir / "dist/index.html");
  EXPECT_NE(page.find("<canvas id=\"game\""), std::string::npos);
  EXPECT_NE(page.find("./assets/"), std::string::npos);  // relative asset paths

  // The deep check runs the same compiler and passes.
  auto report = lint_project(dir.string(), true);
  ASSERT_GE(report.checks.size(), 2u);
  auto ts = std::find_if(report.checks.begin(), report.checks.end(), [](const CheckItem& c) { return c.id == "typescript"; });
  // Must be an ASSERT, because the next line dereferences the iterator.
  ASSERT_NE(ts, report.checks.end());
  EXPECT_EQ(ts->status, "ok") << report.log;
  EXPECT_TRUE(report.ok);
}

}  // namespace
}  // namespace tavik::stage_project
