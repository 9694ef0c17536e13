// The stage commands refuse an engine project and leave it as it was.
#include <gtest/gtest.h>

#include <map>

#include "editor/commands/stage_test_util.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;

// Every entry below `dir` with its size (folders -1).
std::map<std::string, std::intmax_t> entries_of(const fs::path& dir) {
  // Keys are paths relative to dir, so two snapshots of the same tree compare equal exactly when
  // names, kinds and file sizes agree.
  std::map<std::string, std::intmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(dir).string();
    // Minus one cannot be a file size, so an empty file, with size 0, is never mistaken for a
    // folder.
    out[rel] = e.is_regular_file() ? static_cast<std::intmax_t>(e.file_size()) : -1;
  }
  return out;
}

// Builds a second project next to the stage project of the base fixture, so one test can refuse
// the former and another can serve the latter.
class EngineProjectRefused : public testing::StageTest {
protected:
  fs::path engine() const { return env_.root() / "引擎工程"; }
  void make_engine_project() {
    // The folder has a project.json too, so that file alone cannot tell the kinds apart; the
    // refusal has to come from data.sqlite.
    put(engine() / "project.json", R"({"name":"踩灯","grid":{"w":4,"h":4}})");
    // Plain text rather than a real database, so the refusal cannot depend on opening it.
    put(engine() / "data.sqlite", "SQLite format 3");
    put(engine() / "关卡" / "第一关.md", "## 关卡 · 第一关\n");
    // This artifact, the level file, the asset and the autosave give the rollback, delete, read
    // and recovery calls something to act on, so they cannot fail merely because a target is
    // absent.
    put(engine() / "交付产物" / "p1" / "1.0.0.vrka", "artifact");
    put(engine() / "assets" / "a.png", "png");
    put(engine() / ".qvx" / "autosave.json", R"({"project":{},"stage":{}})");
  }
};

TEST_F(EngineProjectRefused, EveryStageCommandRefusesItAndChangesNothing) {
  make_engine_project();
  // Lies outside the engine folder, so it is a usable source for the import and cover calls
  // without entering the snapshot.
  put(env_.root() / "pic.png", "png");
  const std::string d = engine().string();
  // Leaves out the leading project path, which is checked separately in the loop.
  const std::string message = "是引擎工程（有工程库 data.sqlite），不是舞台工程，舞台工具不处理它：改 关卡/*.md 后用 "
                              "qvx compile <工程目录> 编译进 data.sqlite，用 qvx publish <工程目录> 发布到 交付产物/";
  // Taken after the setup and before the first call, so any difference later is due to the
  // commands.
  const auto before = entries_of(engine());
  // Covers reading commands as well as writing ones. Each body carries its command's arguments,
  // because a missing one would produce an argument error and fail the message check. A new stage
  // command that takes a project folder belongs in this list.
  const std::pair<const char*, Json> calls[] = {
      {"qvx_project_open", {{"dir", d}}},
      {"qvx_project_save", {{"dir", d}, {"project", R"({"name":"x"})"}, {"stage", R"({"screens":[]})"}}},
      {"qvx_project_save_as", {{"from", d}, {"to", (env_.root() / "copy").string()}}},
      {"qvx_project_tree", {{"dir", d}, {"rel", ""}}},
      {"qvx_project_import_asset", {{"dir", d}, {"src", (env_.root() / "pic.png").string()}}},
      {"qvx_project_delete_asset", {{"dir", d}, {"rel", "assets/a.png"}}},
      {"qvx_asset_hashes", {{"dir", d}}},
      {"qvx_content_write", {{"dir", d}, {"rel", "content.json"}, {"text", "{}"}}},
      {"qvx_project_sync_sdk", {{"dir", d}}},
      {"qvx_file_read", {{"dir", d}, {"rel", "关卡/第一关.md"}}},
      {"qvx_file_write", {{"dir", d}, {"rel", "src/main.ts"}, {"text", "x"}}},
      {"qvx_project_stamp", {{"dir", d}}},
      {"qvx_validate", {{"dir", d}}},
      {"qvx_preview_restart", {{"dir", d}}},
      {"qvx_project_npm_install", {{"dir", d}}},
      {"qvx_project_deps_status", {{"dir", d}}},
      {"qvx_project_deps_ensure", {{"dir", d}}},
      {"qvx_project_deps_log", {{"dir", d}}},
      {"qvx_publish", {{"dir", d}, {"version", "1.0.0"}}},
      {"qvx_publish_versions", {{"dir", d}}},
      {"qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}}},
      {"qvx_publish_delete", {{"dir", d}, {"version", "1.0.0"}}},
      {"qvx_work_read", {{"dir", d}}},
      {"qvx_work_write", {{"dir", d}, {"work", R"({"name":"x"})"}}},
      {"qvx_work_summary", {{"dir", d}}},
      {"qvx_work_cover", {{"dir", d}}},
      {"qvx_work_rename", {{"dir", d}, {"name", "新名"}}},
      {"qvx_set_work_cover", {{"dir", d}, {"source", (env_.root() / "pic.png").string()}}},
      {"qvx_site_read", {{"dir", d}}},
      {"qvx_site_write", {{"dir", d}, {"site", R"({"devices":{}})"}}},
      {"qvx_project_autosave", {{"dir", d}, {"project", "{}"}, {"stage", "{}"}}},
      {"qvx_project_recovery", {{"dir", d}}},
      {"qvx_project_clear_recovery", {{"dir", d}}},
  };
  for (const auto& [name, body] : calls) {
    const std::string error = fails(name, body);
    // The exact refusal is required, not just any failure, since a command could also fail later
    // for a reason of its own.
    EXPECT_NE(error.find(message), std::string::npos) << name << ": " << error;
    EXPECT_TRUE(error.starts_with(engine().string())) << name << ": " << error;
  }
  // Compared once after all the calls, so it shows that something changed but not which command
  // did it.
  EXPECT_EQ(entries_of(engine()), before);
  // Saving to another folder must be refused before the target is created; the snapshot of the
  // engine folder would not reveal a leftover there.
  EXPECT_FALSE(fs::exists(env_.root() / "copy"));
}

// A stage project beside it is still served, and a folder that merely has a
// level folder is no engine project.
TEST_F(EngineProjectRefused, StageProjectsAreStillServed) {
  // The level folder added next is the only trait this project shares with an engine project, and
  // the write and read after it must still succeed.
  make_project();
  put(proj() / "关卡" / "notes.md", "x");
  ok("qvx_file_write", {{"dir", dir()}, {"rel", "src/main.ts"}, {"text", "let a = 1;\n"}});
  EXPECT_EQ(ok("qvx_file_read", {{"dir", dir()}, {"rel", "src/main.ts"}})["text"], "let a = 1;\n");
  // A link named data.sqlite makes a folder an engine project too.
  fs::create_symlink(env_.root() / "missing.sqlite", proj() / "data.sqlite");
  // The link's target is never created, so a check that follows links would find no file. The
  // refusal shows that the entry itself counts, even for the project that was served a moment ago.
  EXPECT_NE(fails("qvx_project_stamp", {{"dir", dir()}}).find("是引擎工程"), std::string::npos);
}

}  // namespace
}  // namespace tavik::commands
