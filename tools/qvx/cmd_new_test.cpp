/*
 * Runs qvx new and qvx profile list with argument lists, then checks the exit status, the exact
 * text on each stream and what is on disk. Each test first sets up an AppDataScope and a TempDir,
 * and keeps its projects under the latter. Where a command line cannot reach the case, the tests
 * call the project or store functions directly. Most expected messages are compared word for word,
 * so rewording one in the commands means changing it here too.
 */
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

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
  // The trailing slash is deliberate: the folder is echoed with it, while the name is still
  // "my-floor" and the database path gets no doubled slash.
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
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(r.err.rfind("目录已存在且非空：" + dir.string() + "。\n", 0), 0u) << r.err;
}

TEST(QvxNew, RefusesAnExistingProjectReachedThroughDotDot) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"new", dir.string()}).status, 0);
  }
  const std::string meta = fsx::read_file(dir / "project.json");
  const std::string agents = fsx::read_file(dir / "AGENTS.md");
  // Neither spelling is the plain path. "missing" does not exist, so the file system itself could
  // not resolve "missing/.."; the refusal must still name the plain folder.
  for (const std::string& via : {(dir / "missing" / "..").string(), (dir / "." / "关卡" / "..").string()}) {
    SCOPED_TRACE(via);
    log::Capture cap;
    auto r = run_qvx({"new", via, "--name", "别的"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("目录已存在且非空：" + dir.string() + "。", 0), 0u) << r.err;
  }
  EXPECT_EQ(fsx::read_file(dir / "project.json"), meta);
  EXPECT_EQ(fsx::read_file(dir / "AGENTS.md"), agents);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  std::size_t masters = 0;
  // Counts what is in the levels folder besides its README: one entry means the refused runs added
  // no second level.
  for (const auto& e : fs::directory_iterator(dir / project::testing::u8("关卡"))) masters += e.path().filename() != "README.md";
  EXPECT_EQ(masters, 1u);
}

// A file-size limit stands in for a full disk: writes past it fail.
class FileSizeLimit {
public:
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error that the code under test can report.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit goes back before the signal action, so at no point is the small limit in force
  // together with the default, fatal action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }

private:
  rlimit saved_{};
  struct sigaction old_action_ {};
};

TEST(QvxNew, AFileThatCannotBeWrittenFailsTheCreation) {
  AppDataScope app;
  TempDir t;
  {
    FileSizeLimit full(1024);
    // 4096 bytes against a limit of 1024: the file can be begun but not finished.
    EXPECT_THROW(project::write_new_file(fsx::open_root(t.path()), "big.md", std::string(4096, 'x')), Error);
  }
  EXPECT_FALSE(fs::exists(t / "big.md"));  // no partial file is left
  qvx::testing::Run r;
  {
    log::Capture cap;
    // The limit covers the run alone. It applies to the whole process, so the checks, which may
    // write a report to a file, come after the block.
    FileSizeLimit full(2048);
    r = run_qvx({"new", (t / "full").string()});
  }
  EXPECT_EQ(r.status, 1) << r.out;
  // The summary is printed only after create_project returns, so a failed creation leaves standard
  // output empty.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("失败"), std::string::npos) << r.err;
}

TEST(QvxNew, AgentsFileRunsTheToolByItsName) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "p";
  project::NewProjectRequest req;
  req.name = "p";
  req.grid_w = 7;
  req.grid_h = 7;
  req.command_name = "/opt/tavik/qvx";
  {
    log::Capture cap;
    project::create_project(dir, req);
  }
  const std::string agents = fsx::read_file(dir / "AGENTS.md");
  // The line breaks on both sides pin the command to a line of its own, with CRLF endings,
  // beginning with the given name as it stands.
  EXPECT_NE(agents.find("\r\n/opt/tavik/qvx compile . --dry-run\r\n"), std::string::npos) << agents;
  EXPECT_EQ(agents.find("（如果命令不存在"), std::string::npos);
}

TEST(QvxNew, OptionsAndErrors) {
  AppDataScope app;
  TempDir t;
  log::Capture cap;
  auto r = run_qvx({"new", (t / "a").string(), "--name", "大厅", "--grid", "16x9", "--kind", "show",
                    "--layout", "column-major", "--device", "dev_builtin_sim"});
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
      {{"--device", "xyz"},
       "不认识的设备：xyz（可用的有 dev_builtin_qp49、dev_builtin_qp256、dev_builtin_zenta、dev_builtin_sim）\n"},
  };
  for (const auto& c : cases) {
    // All cases share folder "b". Each must leave it uncreated, or the next would run against a
    // folder that is already there.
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
  // The note goes to standard error: the list stays tab-separated rows only.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "这个工程还没有发布配置（qvx run 会自动建一条「自动试跑」）\n");
  {
    // Writes the row through the store; the block closes this handle before the command opens the
    // same database.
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
  EXPECT_EQ(r.out, "p2\t大厅\tdev_b\tlv_a\n");
  EXPECT_EQ(r.err, "");

  r = run_qvx({"profile", "list", (t / "none").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "工程目录不存在：" + (t / "none").string() + "\n");
  // A listing of a missing folder must not create it.
  EXPECT_FALSE(fs::exists(t / "none"));
}
