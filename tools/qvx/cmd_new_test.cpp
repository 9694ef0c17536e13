#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/log.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;

namespace {

using qvx::testing::Run;
using qvx::testing::run_qvx;

}  // namespace

TEST(QvxNew, CreatesWithDefaultsThenRefusesTheSameFolder) {
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "my-floor";
  log::Capture cap;
  auto r = run_qvx({"new", dir.string() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "工程已创建：" + dir.string() + "/\n  名称：my-floor\n  类型：interactive\n  格阵：7x7\n  工程库：" +
                       dir.string() + "/data.sqlite\n");
  auto meta = project::read_project_meta(dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "my-floor");
  EXPECT_EQ(meta->grid_w, 7u);

  r = run_qvx({"new", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("目录已存在且非空：" + dir.string() + "。\n", 0), 0u) << r.err;
}

TEST(QvxNew, OptionsAndErrors) {
  AppDataScope app;
  TempDir t;
  log::Capture cap;
  auto r = run_qvx({"new", (t / "a").string(), "--name", "大厅", "--grid", "16x9", "--kind", "show",
                    "--layout", "column-major", "--device", "dev_sim"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  名称：大厅\n  类型：show\n  格阵：16x9\n"), std::string::npos) << r.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--grid", "0x7"}, "格阵尺寸不合法：0x7（宽高均需在 1~512 之间）\n"},
      {{"--grid", "7"}, "格阵写法不对：7（应为 宽x高，例如 7x7）\n"},
      {{"--kind", "game"}, "未知作品类型：game（可选 interactive / standby / show / fx）\n"},
      {{"--layout", "snake"}, "未知编号方式：snake（可选 row-major / column-major）\n"},
      {{"--name", " "}, "工程名称不能为空\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"new", (t / "b").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto bad = run_qvx(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, c.err);
    EXPECT_FALSE(fs::exists(t / "b"));
  }
}

TEST(QvxProfileList, OneProfileALine) {
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "p";
  {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"new", dir.string()}).status, 0);
  }
  auto r = run_qvx({"profile", "list", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  {
    auto db = store::open(dir / "data.sqlite");
    store::PublishProfile p;
    p.id = "p2";
    p.name = "大厅";
    p.canvas_id = "lv_a";
    p.device_id = "dev_b";
    store::upsert_profile(*db, p);
  }
  r = run_qvx({"profile", "list", dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("p2\t大厅\tdev_b\tlv_a\n"), std::string::npos) << r.out;

  r = run_qvx({"profile", "list", (t / "none").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, (t / "none").string() + " 不是引擎工程（没有 data.sqlite）\n");
  EXPECT_FALSE(fs::exists(t / "none"));
}
