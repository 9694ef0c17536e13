// Work records, covers, the project card summary and the recent-works list
// through the command table.
#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/sys.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/stage/setup.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class WorkRecords : public testing::StageTest {
protected:
  Json work() { return Json::parse(slurp(proj() / "work.json")); }
  void set_work(const Json& w) { put(proj() / "work.json", w.dump()); }
};

TEST_F(WorkRecords, ReadCreatesTheRecordOnceAndWriteStampsObjects) {
  make_project();
  const Json first = ok("qvx_work_read", {{"dir", dir()}});
  EXPECT_EQ(first["name"], "测试作品");
  EXPECT_EQ(work(), first);
  EXPECT_EQ(ok("qvx_work_read", {{"dir", dir()}}), first);

  const auto before = lib::unix_now_ms();
  const Json written = ok("qvx_work_write", {{"dir", dir()}, {"work", R"({"name":"新","updatedAtMs":1})"}});
  EXPECT_EQ(written["name"], "新");
  EXPECT_GE(written["updatedAtMs"].get<std::uint64_t>(), before);
  EXPECT_EQ(work(), written);
  EXPECT_EQ(slurp(proj() / "work.json"), written.dump(2));
  EXPECT_EQ(ok("qvx_work_write", {{"dir", dir()}, {"work", "[1,2]"}}), Json::parse("[1,2]"));
  EXPECT_EQ(work(), Json::parse("[1,2]"));
  EXPECT_TRUE(fails("qvx_work_write", {{"dir", dir()}, {"work", "{oops"}}).starts_with("work.json 不合法："));
  EXPECT_EQ(work(), Json::parse("[1,2]"));
}

TEST_F(WorkRecords, RenameMeasuresTheTrimmedNameInCharacters) {
  make_project();
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  const Json r = ok("qvx_work_rename", {{"dir", dir()}, {"name", "  " + sixty + "\n"}});
  EXPECT_EQ(r, Json({{"ok", true}, {"name", sixty}, {"syncedProject", false}}));
  EXPECT_EQ(work()["name"], sixty);
  EXPECT_EQ(Json::parse(slurp(proj() / "project.json"))["name"], "测试作品");
  EXPECT_EQ(fails("qvx_work_rename", {{"dir", dir()}, {"name", sixty + "字"}}), "作品名最多 60 个字符");
  EXPECT_EQ(fails("qvx_work_rename", {{"dir", dir()}, {"name", " \t "}}), "作品名不能为空");

  EXPECT_EQ(ok("qvx_work_rename", {{"dir", dir()}, {"name", "同步"}, {"syncProject", true}})["syncedProject"], true);
  const Json project = Json::parse(slurp(proj() / "project.json"));
  EXPECT_EQ(project["name"], "同步");
  EXPECT_EQ(project["schemaVersion"], 1);
  // project.json missing: work.json is already renamed, the error is the read's.
  fs::remove(proj() / "project.json");
  EXPECT_TRUE(fails("qvx_work_rename", {{"dir", dir()}, {"name", "再改"}, {"syncProject", true}}).starts_with("读不到 "));
  EXPECT_EQ(work()["name"], "再改");
}

TEST_F(WorkRecords, CoverIsShownOnlyForAFileInsideTheProject) {
  make_project();
  put(proj() / "assets" / "cover.png", "PNG");
  put(proj() / "assets" / "c.svg", "<svg/>");
  put(proj() / "pic.webp", "W");
  put(env_.root() / "secret.png", "S");
  fs::create_symlink(env_.root() / "secret.png", proj() / "assets" / "link.png");
  fs::create_directory_symlink(env_.root(), proj() / "up");
  const std::string png = "data:image/png;base64," + hash::base64_encode("PNG");
  const std::pair<const char*, std::string> cases[] = {
      {"assets/cover.png", png},
      {" /assets/cover.png ", png},
      {"assets\\cover.png", png},
      {"assets/c.svg", "data:image/svg+xml;base64," + hash::base64_encode("<svg/>")},
      {"pic.webp", "data:image/webp;base64," + hash::base64_encode("W")},
      {"", ""},
      {"assets/../assets/cover.png", ""},
      {"assets\\..\\assets\\cover.png", ""},
      {"assets", ""},
      {"assets/missing.png", ""},
      {"assets/link.png", ""},  // a link
      {"up/secret.png", ""},    // through a folder link out of the project
  };
  for (const auto& [cover, expected] : cases) {
    set_work({{"cover", cover}});
    EXPECT_EQ(ok("qvx_work_cover", {{"dir", dir()}}), expected) << cover;
  }
  put(proj() / "work.json", "{broken");
  EXPECT_EQ(ok("qvx_work_cover", {{"dir", dir()}}), "");
}

TEST_F(WorkRecords, CoverSizeLimitIsOneMebibyte) {
  make_project();
  put(env_.root() / "max.png", std::string(1048576, 'x'));
  put(env_.root() / "over.png", std::string(1048577, 'x'));
  EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "max.png").string()}}),
            "assets/cover.png");
  EXPECT_EQ(std::string(ok("qvx_work_cover", {{"dir", dir()}})).size(),
            std::string("data:image/png;base64,").size() + 4 * ((1048576 + 2) / 3));
  EXPECT_EQ(fails("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "over.png").string()}}),
            "封面图不能超过 1MB，请先压缩再选");
  EXPECT_EQ(work()["cover"], "assets/cover.png");
  fs::copy_file(env_.root() / "over.png", proj() / "assets" / "cover.png", fs::copy_options::overwrite_existing);
  EXPECT_EQ(ok("qvx_work_cover", {{"dir", dir()}}), "");
}

TEST_F(WorkRecords, SetCoverReplacesOnlyAnEarlierAssetsCover) {
  make_project();
  put(env_.root() / "Photo.JPEG", "jpeg");
  put(env_.root() / "anim.gif", "gif");
  put(env_.root() / "plain", "noext");
  put(proj() / "assets" / "cover.png", "old");
  set_work({{"cover", "assets/cover.png"}, {"id", "w-1"}});

  EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "Photo.JPEG").string()}}),
            "assets/cover.jpeg");
  EXPECT_EQ(slurp(proj() / "assets" / "cover.jpeg"), "jpeg");
  EXPECT_FALSE(fs::exists(proj() / "assets" / "cover.png"));
  EXPECT_EQ(work()["cover"], "assets/cover.jpeg");
  EXPECT_EQ(work()["id"], "w-1");

  EXPECT_EQ(fails("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "anim.gif").string()}}),
            "只支持 png / jpg / webp");
  EXPECT_EQ(fails("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "none.png").string()}}),
            "封面文件不存在");
  EXPECT_TRUE(fs::exists(proj() / "assets" / "cover.jpeg"));  // refused sources remove nothing
  EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}, {"source", (env_.root() / "plain").string()}}),
            "assets/cover.png");
  EXPECT_FALSE(fs::exists(proj() / "assets" / "cover.jpeg"));

  // Clearing: no source, or a blank one.
  EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}, {"source", "  "}}), "");
  EXPECT_FALSE(fs::exists(proj() / "assets" / "cover.png"));
  EXPECT_EQ(work()["cover"], "");
  EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}}), "");

  // A cover text that names another file never gets it removed.
  for (const char* hostile : {"project.json", "/stage.json", "assets/../project.json", "src/cover.png"}) {
    put(proj() / "src" / "cover.png", "src");
    set_work({{"cover", hostile}});
    EXPECT_EQ(ok("qvx_set_work_cover", {{"dir", dir()}}), "") << hostile;
    EXPECT_TRUE(fs::exists(proj() / "project.json")) << hostile;
    EXPECT_TRUE(fs::exists(proj() / "stage.json")) << hostile;
    EXPECT_TRUE(fs::exists(proj() / "src" / "cover.png")) << hostile;
  }
}

TEST_F(WorkRecords, SummaryOfBareAndHardwareProjects) {
  fs::create_directories(proj());
  Json s = ok("qvx_work_summary", {{"dir", dir()}});
  EXPECT_EQ(s["name"], "未命名作品");
  EXPECT_EQ(s["kind"], "blank");
  EXPECT_EQ(s["screens"], 1);
  EXPECT_EQ(s["devices"], 0);
  EXPECT_EQ(s["id"], "");
  EXPECT_TRUE(s["skillVersion"].is_null());
  EXPECT_EQ(s["skillBundled"], stage_project::ai_files().builtin_skill_version());
  EXPECT_EQ(s["skillConsistent"], false);
  EXPECT_GT(s["updatedAtMs"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(proj() / "work.json"));  // reads only

  put(proj() / "vite.config.ts", "");
  EXPECT_EQ(ok("qvx_work_summary", {{"dir", dir()}})["kind"], "web-game");

  put(proj() / "project.json", R"({"name":"硬件","devices":[{"id":"a"},{"id":"b"}],"screens":[{},{},{}]})");
  put(proj() / "work.json", R"({"id":"w-9","version":"1.2.0","updatedAtMs":42,"cover":"assets/c.png"})");
  put(proj() / ".codebuddy" / "skills" / "tavik-content" / ".version", " 1.0.0\n");
  put(proj() / "AGENTS.md", "");
  put(proj() / "publish" / "current.json", "{}");
  fs::create_directories(proj() / "node_modules");
  s = ok("qvx_work_summary", {{"dir", dir()}});
  EXPECT_EQ(s, Json({{"dir", fs::canonical(proj()).string()},
                     {"name", "硬件"},
                     {"id", "w-9"},
                     {"cover", "assets/c.png"},
                     {"version", "1.2.0"},
                     {"kind", "hardware"},
                     {"screens", 3},
                     {"devices", 2},
                     {"updatedAtMs", 42},
                     {"skillVersion", "1.0.0"},
                     {"skillBundled", s["skillBundled"]},
                     {"skillConsistent", s["skillBundled"] == "1.0.0"},
                     {"hasAgents", true},
                     {"hasNodeModules", true},
                     {"hasPublish", true}}));
}

TEST_F(WorkRecords, RecentListMustBeAnArray) {
  const fs::path file = env_.app_dir() / "recent-works.json";
  EXPECT_TRUE(ok("qvx_recent_export", {{"list", R"([{"dir":"/a"},2])"}}).is_null());
  EXPECT_EQ(slurp(file), Json::parse(R"([{"dir":"/a"},2])").dump(2));
  EXPECT_EQ(fails("qvx_recent_export", {{"list", R"({"dir":"/a"})"}}), "最近作品列表必须是数组");
  EXPECT_TRUE(fails("qvx_recent_export", {{"list", "[1,"}}).starts_with("列表格式不对："));
  EXPECT_EQ(slurp(file), Json::parse(R"([{"dir":"/a"},2])").dump(2));
}

}  // namespace
}  // namespace tavik::commands
