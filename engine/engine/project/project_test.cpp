/*
 * Checks the project file writers, the project.json reader and the generated starter texts. The
 * file tests work on real folders under /tmp, each owned by a ProjectTmp that removes it at scope
 * end, and capture the log to tell a silent skip from a warning. The text tests compare exact
 * openings and fragments, so a change of wording in a template has to be made here too.
 */
#include "engine/engine/project/project.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tavik;

namespace {

// A fresh temporary folder for one test or one table case, deleted with its contents on
// destruction.
struct ProjectTmp {
  fs::path path;
  ProjectTmp() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavik-project-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ProjectTmp() {
    // The error_code overloads keep a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  void put(const std::string& rel, const std::string& bytes) {
    // Lets `rel` name a file in subfolders that do not exist yet.
    fs::create_directories((path / rel).parent_path());
    fsx::atomic_write(path / rel, bytes);
  }
};

}  // namespace

TEST(ProjectFiles, WriteIfMissingKeepsWhatExists) {
  ProjectTmp t;
  fs::create_directories(t.path / "a" / "b");
  const fsx::Dir b = fsx::open_dir_within(t.path, t.path / "a" / "b", false);
  project::write_if_missing(b, "x.md", "one");
  EXPECT_EQ(fsx::read_file(t.path / "a/b/x.md"), "one");
  // The second write must change nothing: the file still reads "one" afterwards.
  project::write_if_missing(b, "x.md", "two");
  EXPECT_EQ(fsx::read_file(t.path / "a/b/x.md"), "one");

  fs::create_directories(t.path / "dir");
  const fsx::Dir root = fsx::open_root(t.path);
  // Capturing starts before the folder and link cases, so the empty log at the end shows that both
  // were skipped without a warning.
  log::Capture cap;
  project::write_if_missing(root, "dir", "x");
  EXPECT_TRUE(fs::is_directory(t.path / "dir"));
  // A dangling link counts as something there: nothing is written through it.
  fs::create_symlink(t.path / "elsewhere.txt", t.path / "link.txt");
  project::write_if_missing(root, "link.txt", "x");
  // The target's absence is what proves the point, as a write through the link would have created
  // it.
  EXPECT_FALSE(fs::exists(t.path / "elsewhere.txt"));
  EXPECT_EQ(cap.err(), "");
}

TEST(ProjectFiles, WriteIfMissingWarnsAndReturnsOnFailure) {
  ProjectTmp t;
  if (::geteuid() == 0) return;  // root writes into read-only folders
  fs::create_directories(t.path / "ro");
  const fsx::Dir ro = fsx::open_dir_within(t.path, t.path / "ro", false);
  // Creating an entry needs write permission on the folder itself, so without it the open fails
  // even though `ro` is already held.
  fs::permissions(t.path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  log::Capture cap;
  project::write_if_missing(ro, "x.md", "x");
  // rfind with position 0 is a prefix test. The system's own error text follows the colon and is
  // left unchecked.
  EXPECT_EQ(cap.err().rfind("[project] ⚠ 写 " + (t.path / "ro" / "x.md").string() + " 失败（忽略）：", 0), 0u)
      << cap.err();
  EXPECT_FALSE(fs::exists(t.path / "ro" / "x.md"));
  // The same failure that was only a warning above must throw from write_new_file.
  EXPECT_THROW(project::write_new_file(ro, "y.md", "y"), Error);
}

TEST(ProjectFiles, ReadProjectMeta) {
  struct Case {
    const char* json;
    bool some;
    const char* kind;
    std::uint32_t w, h;
  };
  // The good rows come first. 4294967297 is 2^32 + 1 and is expected as 1, the low 32 bits. Among
  // the refused rows are a negative, a fractional and a quoted width, a grid given as an array,
  // and an object missing its last brace.
  const Case cases[] = {
      {R"({"name":"森林","kind":"show","grid":{"w":16,"h":9}})", true, "show", 16, 9},
      {R"({"name":"a","grid":{"w":4,"h":5}})", true, "interactive", 4, 5},
      {R"({"name":"a","kind":3,"grid":{"w":4,"h":5}})", true, "interactive", 4, 5},
      {R"({"name":"a","grid":{"w":4294967297,"h":5}})", true, "interactive", 1, 5},
      {R"({"name":"a","grid":{"w":4}})", false, "", 0, 0},
      {R"({"name":"a","grid":{"w":-4,"h":5}})", false, "", 0, 0},
      {R"({"name":"a","grid":{"w":16.0,"h":5}})", false, "", 0, 0},
      {R"({"name":"a","grid":{"w":"16","h":5}})", false, "", 0, 0},
      {R"({"name":1,"grid":{"w":4,"h":5}})", false, "", 0, 0},
      {R"({"name":"a","grid":[4,5]})", false, "", 0, 0},
      {R"({"name":"a","grid":{"w":4,"h":5})", false, "", 0, 0},
      {R"([])", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no project.json carries over from the row before.
    ProjectTmp t;
    t.put("project.json", c.json);
    auto meta = project::read_project_meta(t.path);
    ASSERT_EQ(meta.has_value(), c.some) << c.json;
    // Refused rows have no meta to compare, and their remaining columns are only fillers.
    if (!meta) continue;
    EXPECT_EQ(meta->kind, c.kind) << c.json;
    EXPECT_EQ(meta->grid_w, c.w) << c.json;
    EXPECT_EQ(meta->grid_h, c.h) << c.json;
  }
  // A folder without project.json gives nullopt rather than an exception.
  ProjectTmp empty;
  EXPECT_FALSE(project::read_project_meta(empty.path));
}

TEST(ProjectTexts, ReadmeLayout) {
  const std::string t = project::readme_text("森林跑酷", 16, 9, "interactive");
  // Pins the opening of the README, from the title to the first table row, including the order
  // size then kind label.
  EXPECT_EQ(t.rfind("# 森林跑酷\n\nTavik 工程 · 16×9 · 交互\n\n## 目录\n\n| 位置 | 放什么 | 谁改 |\n|---|---|---|\n"
                    "| `关卡/` | 关卡正本（Markdown + JSON） | 人 / AI |\n",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find("| `交付产物/` | 发布出来的 `.vrka` | 自动生成 |\n| `data.sqlite` | 工程库（编译产物） | **别手改** |\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n## 怎么干活\n\n```\n改 关卡/*.md  →  qvx compile .  →  qvx run . --to 127.0.0.1:6455  →  qvx publish .\n```\n\n"),
            std::string::npos);
  EXPECT_TRUE(t.ends_with("- 干活之前先读 `策划/`——那里写着这个项目要什么效果\n"));

  // Kinds match by exact spelling: "Show" with a capital and the empty text both get the label of
  // "interactive".
  for (auto [kind, label] : {std::pair{"standby", "待机"}, {"show", "展示"}, {"fx", "特效"},
                             {"interactive", "交互"}, {"Show", "交互"}, {"", "交互"}}) {
    EXPECT_NE(project::readme_text("x", 1, 2, kind).find(std::string("Tavik 工程 · 1×2 · ") + label + "\n"),
              std::string::npos)
        << kind;
  }
}

TEST(ProjectTexts, PlanningNotes) {
  const std::string t = project::planning_doc_text("森林");
  EXPECT_EQ(t.rfind("# 玩法说明（策划）· 森林\n\n> **AI 动手之前必须先读这份文件。**", 0), 0u);
  for (const char* h : {"\n## 这是什么项目\n", "\n## 核心玩法\n", "\n## 单关节奏\n\n- 每关大概多少秒：\n- 难度怎么递进：\n",
                        "\n## 失败与惩罚\n\n- 命数：\n- 踩红的后果：\n", "\n## 视觉与音效\n", "\n## 明确不要的\n"})
    EXPECT_NE(t.find(h), std::string::npos) << h;
  // An empty name still leaves the separator and its trailing space in the title.
  EXPECT_EQ(project::planning_doc_text("").rfind("# 玩法说明（策划）· \n\n", 0), 0u);
  EXPECT_TRUE(project::levels_readme_text().starts_with("# 关卡\n"));
}

TEST(ProjectTexts, ScreenPage) {
  const std::string p = project::screen_page_html("主屏", 1280, 720);
  EXPECT_EQ(p.rfind("<!doctype html>\n<html lang=\"zh-CN\">", 0), 0u);
  EXPECT_NE(p.find("<title>主屏 · 1280×720</title>"), std::string::npos);
  // The size has to reach the page's script as well as its title.
  EXPECT_NE(p.find("const SIZE = { w: 1280, h: 720 };"), std::string::npos);
  EXPECT_NE(p.find("id=\"score\">0<"), std::string::npos);
  EXPECT_NE(p.find("默认页面，改我即可"), std::string::npos);
  // A name is text in the page, never markup.
  const std::string q = project::screen_page_html("<b>{W}", 1, 2);
  // The braces matter as much as the angle brackets: "{W}" inside a name must come out literally
  // and not be filled in with the width, 1 here.
  EXPECT_NE(q.find("<title>&lt;b&gt;{W} · 1×2</title>"), std::string::npos);
  // The name appears a second time in the page body and must be escaped there too.
  EXPECT_NE(q.find(">&lt;b&gt;{W}</div>"), std::string::npos);
}
