#include "engine/app/cmd/cmd.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "editor/http/client.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;

namespace {

using qvx::testing::Run;
using qvx::testing::run_qvx;

class CompileCommand : public ::testing::Test {
protected:
  AppDataScope app;
  TempDir tmp;
  fs::path dir = tmp / "floor";

  void SetUp() override {
    log::Capture cap;
    project::NewProjectRequest req;
    req.name = "floor";
    req.grid_w = 7;
    req.grid_h = 7;
    project::create_project(dir, req);
    // The level declares its layers, as a compile without --legacy wants.
    fs::path master = levels() / u8("01-关卡-1.md");
    std::string text = fsx::read_file(master);
    auto at = text.find("\"id\": \"cv1\",");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"layers\": [{ \"name\": \"底纹\" }],\n  ");
    fsx::atomic_write(master, text);
    // As a project made with it: the master's bytes are the ones known.
    store::set_meta(*db(), compile::kMasterStatesKey,
                    compile::level_digests_json({{"01-关卡-1.md", compile::master_state(text)}}));
  }
  store::PoolPtr db() { return store::open(dir / "data.sqlite"); }
  fs::path levels() const { return dir / u8("关卡"); }
  std::string cli_id() const { return cmd::instance_id("cli"); }
  fs::path master() const { return levels() / u8("01-关卡-1.md"); }
  // A real `qvx compile` of the project (the program in a child started by
  // exec), held once it has taken the edit lock until a signal ends it.
  std::unique_ptr<stop_test::ExecChild> held_compile() {
    auto c = std::make_unique<stop_test::ExecChild>("QvxChild.DISABLED_Run",
                                                    std::vector<std::pair<std::string, std::string>>{
                                                        {"TAVIK_QVX_ARGS", "compile\n" + dir.string()},
                                                        {"TAVIK_QVX_STEP", "locked"},
                                                        {"TAVIK_QVX_HOLD", "1"}},
                                                    tmp.path());
    EXPECT_EQ(c->read_line(), "locked") << c->log();
    return c;
  }
  // The edit-lock owner of such a run.
  static std::string holder_of(const stop_test::ExecChild& run) {
    return "cli:" + lib::computer_name() + ":" + std::to_string(run.pid());
  }
  // The levels' names and the revision, before a run.
  struct Before {
    std::vector<std::string> names;
    std::uint64_t revision = 0;
  };
  Before state() {
    auto d = db();
    Before b;
    for (const auto& l : store::list_canvases(*d)) b.names.push_back(l.name);
    b.revision = store::revision(*d);
    return b;
  }
  // A real `qvx compile` that a real signal `sig` met at a step: once it had
  // committed (`committed`) it finished, ending with 0 and the line saying
  // the signal came too late; before, it stopped, ending with 128 + the
  // signal and its stopped line (said once), the database as it was. Either
  // way the lock is given back and no snapshot copy is left half written.
  void expect_ended_as_the_work_went(const qvx::testing::StoppedRun& r, int sig, bool committed, const Before& before) {
    ASSERT_TRUE(r.reached) << r.err;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    const Before after = state();
    EXPECT_FALSE(store::editor_lock(*db())) << r.out << r.err;
    for (const char* left : {"before-compile.sqlite.tmp", "before-compile.sqlite.tmp-journal"})
      EXPECT_FALSE(fs::exists(dir / ".vrk" / left)) << left;
    EXPECT_TRUE(fs::is_regular_file(dir / ".vrk" / "before-compile.sqlite"));
    if (committed) {
      EXPECT_EQ(r.exit(), 0) << r.out << r.err;
      EXPECT_EQ(r.last_line(), "收到停止信号时编译已经写进工程库，来不及停下：这次编译已完成") << r.out << r.err;
      EXPECT_GT(after.revision, before.revision);
      EXPECT_NE(after.names, before.names);
    } else {
      EXPECT_EQ(r.exit(), 128 + sig) << r.out << r.err;
      EXPECT_EQ(r.last_line(), cmd::kCompileStopped) << r.out << r.err;
      EXPECT_EQ(r.err.find(cmd::kCompileStopped), r.err.rfind(cmd::kCompileStopped)) << r.err;
      EXPECT_EQ(after.revision, before.revision);
      EXPECT_EQ(after.names, before.names);
    }
  }
  void rename_level(const std::string& to) {
    std::string text = fsx::read_file(master());
    auto at = text.find("关卡 1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("关卡 1").size(), to);
    fsx::atomic_write(master(), text);
  }
};

TEST_F(CompileCommand, CompilesACreatedProjectAndLeavesASnapshot) {
  log::Capture cap;
  auto before = store::revision(*db());
  auto r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  fs::path snap = dir / ".vrk" / "before-compile.sqlite";
  EXPECT_TRUE(fs::is_regular_file(snap));
  // The snapshot note is the last line; every warning is one line.
  EXPECT_NE(r.out.find("写前快照：" + snap.string() + "（编译在一个事务里完成，出错不会留下半截；想撤销这次编译可用它恢复）\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  auto d = db();
  EXPECT_GT(store::revision(*d), before);
  EXPECT_EQ(store::get_meta(*d, "last_writer"), "cli");
  auto levels = store::list_canvases(*d);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].name, "关卡 1");
  EXPECT_FALSE(store::editor_lock(*d));
  EXPECT_TRUE(fs::exists(compile::compiled_index_path(dir)));
  // The snapshot holds the database as it was before the run, without the
  // run's own edit lock: restoring it does not lock the project.
  auto s = store::open(snap);
  EXPECT_EQ(store::revision(*s), before);
  EXPECT_FALSE(store::editor_lock(*s));

  // A second run replaces the snapshot and reports it again.
  r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("写前快照："), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / ".vrk" / "before-compile.sqlite.tmp"));
}

TEST_F(CompileCommand, DryRunWritesNoLevelsAndNoSnapshot) {
  log::Capture cap;
  // Change the master so that a real compile would change the database.
  ASSERT_EQ(cmd::list_masters(dir).size(), 1u);
  rename_level("新名字");
  auto d = db();
  auto rev = store::revision(*d);
  auto canvases = store::list_canvases(*d);
  auto r = run_qvx({"compile", dir.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_EQ(r.out.find("写前快照"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / ".vrk" / "before-compile.sqlite"));
  EXPECT_FALSE(fs::exists(compile::compiled_index_path(dir)));
  EXPECT_EQ(store::revision(*d), rev);
  EXPECT_EQ(store::list_canvases(*d), canvases);
  EXPECT_FALSE(store::editor_lock(*d));
}

// A dry run changes no byte of the database (no lock rows, no elements) and
// creates none where it is missing, yet refuses what the compile refuses:
// here a small level whose one layer moves over 110,000 frames, found by
// counting its keyframes.
TEST_F(CompileCommand, DryRunWritesNothingAndRefusesWhatTheCompileRefuses) {
  log::Capture cap;
  const fs::path file = dir / "data.sqlite";
  const auto bytes = [&] { return fsx::read_file(file); };
  const std::string before = bytes();
  auto r = run_qvx({"compile", dir.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_EQ(bytes(), before);

  fsx::atomic_write(levels() / u8("02-长.md"),
                    "## 长\n\n```json\n{\"grid\": [7, 7], \"totalFrames\": 110000, \"layers\": [{\"name\": \"玩法\"}], "
                    "\"objects\": [{\"layer\": \"玩法\", \"element\": \"ELIMINATE\", \"pattern\": \"all\"}], "
                    "\"animations\": [{\"layer\": \"玩法\", \"from\": 0, \"to\": 109999, \"move\": [1, 0]}]}\n```\n");
  const std::string refusal =
      "正本「02-长.md」：关卡「长」的时间线太大：关键帧里的对象超过上限 " + std::to_string(compile::kMaxKeyframeObjects) +
      " 个（每个图层按关键帧数 × 对象数计）→ 请缩短关卡（totalFrames、动画的 from 到 to）、加大动画的 step，或减少格子\n";
  r = run_qvx({"compile", dir.string(), "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_EQ(bytes(), before);
  r = run_qvx({"compile", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refusal);

  // Without a database the dry run checks against a new one and makes none.
  fs::remove(levels() / u8("02-长.md"));
  for (const char* side : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
  r = run_qvx({"compile", dir.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_EQ(r.out.rfind("工程库 data.sqlite 不存在或是空文件：只检查时不建它", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// Every entry below `root` (links not followed): its kind, its bytes (a
// file's) and its time of last change, by its path.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " " + fsx::read_file(it->path());
    out[it->path().lexically_relative(root).string()] = state;
  }
  return out;
}

// A dry run only checks: it writes nothing at all. Every file and folder of
// the project keeps its bytes and its time, also where a compile would
// write: skill files the user changed, MCP settings the user deleted, the
// user's own .vscode/mcp.json, an older layout of the database, masters
// that would change the levels.
TEST_F(CompileCommand, DryRunLeavesEveryFileAndFolderAsItWas) {
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  }
  // A database of an earlier build: no unique index of the versions.
  {
    auto d = db();
    auto c = d->acquire();
    c->exec("DROP INDEX idx_publish_versions_version");
  }
  fsx::atomic_write(dir / "AGENTS.md", "我自己写的说明\n");
  fs::remove(dir / ".mcp.json");
  fsx::atomic_write(dir / ".vscode" / "mcp.json", R"({"servers": {"mine": {"url": "http://127.0.0.1:9/mcp"}}})");
  rename_level("新名字");
  // Times in the past, so that anything written again shows.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, it->path().c_str(), past, AT_SYMLINK_NOFOLLOW);
  }
  const auto before = tree_state(dir);
  ASSERT_FALSE(before.count("data.sqlite-wal"));
  log::Capture cap;
  const auto r = run_qvx({"compile", dir.string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  const auto after = tree_state(dir);
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [path, state] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path << " is gone";
    EXPECT_TRUE(it->second == state) << path << " changed";
  }
  for (const auto& [path, state] : after) EXPECT_TRUE(before.count(path)) << path << " was made";
  // The compile itself then brings them up to date.
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  EXPECT_TRUE(fs::exists(dir / ".mcp.json"));
}

TEST_F(CompileCommand, LiveForeignLockRefusesWithoutForceAndIsTakenWithIt) {
  const std::string editor = "editor:other-pc:4242";
  store::set_editor_lock(*db(), editor, true);
  auto rev = store::revision(*db());
  auto heartbeat = store::get_meta(*db(), "lock_heartbeat");
  {
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "编辑器有未保存的改动，正在被它占着（" + editor +
                         "）——这次编译没有执行。\n请先在编辑器里点「保存」（或关掉编辑器）；确认要覆盖人的未保存内容，再加 --force\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(store::editor_lock(*db()), editor);
  EXPECT_EQ(store::get_meta(*db(), "lock_heartbeat"), heartbeat);
  EXPECT_EQ(store::revision(*db()), rev);
  EXPECT_FALSE(fs::exists(dir / ".vrk" / "before-compile.sqlite"));

  log::Capture cap;
  auto r = run_qvx({"compile", dir.string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_NE(cap.err().find("[编译] ⚠ 强制接管写权（原持有：" + editor + "）——编辑器里未保存的改动会被覆盖\n"),
            std::string::npos)
      << cap.err();
  auto take = r.out.find("已从编辑器接管编辑权（原持有：" + editor + "）——编辑器会转为只看不改，点「接管编辑」可拿回\n");
  auto snap = r.out.find("写前快照：");
  ASSERT_NE(take, std::string::npos) << r.out;
  EXPECT_LT(take, snap);
  EXPECT_FALSE(store::editor_lock(*db()));
  EXPECT_GT(store::revision(*db()), rev);
}

// A forced take-over names who held the lock: the editor, its publish or
// another command-line run (a qvx publish), each with what it means.
TEST_F(CompileCommand, AForcedTakeOverNamesTheHolder) {
  const std::string host = lib::computer_name();
  struct Case {
    std::string holder;
    std::string warning;  // the line on standard error
    std::string note;     // the report's line
  };
  const std::vector<Case> cases = {
      {"editor:other-pc:4242", "编辑器里未保存的改动会被覆盖",
       "已从编辑器接管编辑权（原持有：editor:other-pc:4242）——编辑器会转为只看不改，点「接管编辑」可拿回"},
      {"cli:" + host + ":1", "另一个命令行运行还在写的话，它的写入会和这次交错",
       "已从另一个命令行运行接管编辑权（原持有：cli:" + host + ":1）——它还在写的话，等它结束后再检查一遍工程"},
      {"publish-3:" + host + ":1", "编辑器的发布还在写的话，它的写入会和这次交错",
       "已从编辑器的发布接管编辑权（原持有：publish-3:" + host + ":1）——它还在写的话，等它结束后再检查一遍工程"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    store::set_editor_lock(*db(), c.holder, true);
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string(), "--force"});
    ASSERT_EQ(r.status, 0) << r.err << cap.err();
    EXPECT_NE(cap.err().find("[编译] ⚠ 强制接管写权（原持有：" + c.holder + "）——" + c.warning + "\n"), std::string::npos)
        << cap.err();
    EXPECT_NE(r.out.find(c.note + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("从编辑器接管") != std::string::npos, c.holder.starts_with("editor:")) << r.out;
    EXPECT_FALSE(store::editor_lock(*db()));
  }
}

// A master in a sub-folder of the levels folder is not compiled, and a note
// says so, naming the folder once with the count of its masters.
TEST_F(CompileCommand, MastersInASubFolderAreNamedAndNotCompiled) {
  const fs::path sub = levels() / u8("第二章");
  fs::create_directories(sub / u8("深"));
  fs::create_directories(levels() / u8("图片"));
  const std::string nested = "## 第 2 关 · 藏起来的\n```json\n{\"layers\": [{\"name\": \"a\"}]}\n```\n";
  fsx::atomic_write(sub / "02-x.md", nested);
  fsx::atomic_write(sub / u8("深") / "03-y.MD", nested);
  fsx::atomic_write(sub / "README.md", "");
  fsx::atomic_write(levels() / u8("图片") / "a.png", "");
  const std::string note = "「关卡/第二章/」是子文件夹，里面的 2 份 .md 没有编译：只编译直接放在 关卡/ 下的正本，"
                           "要编译就把它们移到 关卡/ 下";
  log::Capture cap;
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "compile");
    auto r = dry ? run_qvx({"compile", dir.string(), "--dry-run"}) : run_qvx({"compile", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(note + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("图片"), std::string::npos) << r.out;
  }
  auto names = store::list_canvases(*db());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].name, "关卡 1");
  // With no master beside them, the compile is refused, naming them.
  fs::remove(master());
  auto r = run_qvx({"compile", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir.string() + " 里没有可读的正本：" + note + "\n");
}

TEST_F(CompileCommand, PersonalLibraryIsMirroredOnlyOnceTheLockIsSettled) {
  {
    fs::create_directories(app.path() / "Orvane");
    auto lib = store::open(app.path() / "Orvane" / "library.db");
    auto e = library::builtin_elements().front();
    e.id = "el_personal";
    e.name = "我的元件";
    store::upsert_element(*lib, e);
  }
  auto has_personal = [&] {
    for (const auto& e : store::list_elements(*db()))
      if (e.id == "el_personal") return true;
    return false;
  };
  store::set_editor_lock(*db(), "editor:other-pc:7", true);
  log::Capture cap;
  EXPECT_EQ(run_qvx({"compile", dir.string()}).status, 1);
  EXPECT_FALSE(has_personal());
  auto r = run_qvx({"compile", dir.string(), "--force"});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_TRUE(has_personal());
}

TEST_F(CompileCommand, StaleLocksAreIgnoredWithANote) {
  struct Case {
    std::string heartbeat;
    std::string note;
  };
  for (const auto& c : {Case{std::to_string(lib::unix_now() - 1000), "[编译] 忽略过期锁（cli:gone:1 已 10"},
                        Case{"", "[编译] 忽略过期锁（cli:gone:1 已 9223372036854775807 秒没心跳，按残留处理）\n"}}) {
    {
      auto d = db();
      store::set_meta(*d, "editor_lock", "cli:gone:1");
      store::set_meta(*d, "lock_heartbeat", c.heartbeat);
    }
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err << cap.err();
    EXPECT_NE(cap.err().find(c.note), std::string::npos) << cap.err();
    EXPECT_NE(cap.err().find(" 秒没心跳，按残留处理）\n"), std::string::npos);
    EXPECT_FALSE(store::editor_lock(*db()));
  }
}

TEST_F(CompileCommand, TheEditorsOwnLockIsRefreshedAndKept) {
  // The editor's front end holds edit rights; its own compile (writer
  // "editor", same process) refreshes the heartbeat and leaves the lock held.
  store::set_editor_lock(*db(), cmd::editor_lock_owner(), true);
  store::set_meta(*db(), "lock_heartbeat", std::to_string(lib::unix_now() - 100));
  log::Capture cap;
  cmd::CompileRequest req;
  req.writer = "editor";
  cmd::compile(dir, req);
  EXPECT_EQ(store::editor_lock(*db()), cmd::editor_lock_owner());
  EXPECT_GE(store::parse_heartbeat(store::get_meta(*db(), "lock_heartbeat").value_or("")),
            static_cast<std::int64_t>(lib::unix_now() - 5));
  EXPECT_EQ(store::get_meta(*db(), "last_writer"), "editor");
}

TEST_F(CompileCommand, OwnerIdsOfTheEditorAndTheTool) {
  std::string host = lib::computer_name();
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(cmd::editor_lock_owner(), "editor:" + host + ":" + pid);
  EXPECT_EQ(cmd::instance_id("cli"), "cli:" + host + ":" + pid);
}

TEST_F(CompileCommand, MasterFilesAreFilteredAndSortedByNameBytes) {
  fs::remove(levels() / u8("01-关卡-1.md"));
  for (const char* n : {"10-b.md", "02-a.md", "1-c.md", "A.MD", "readme.md", "ReadMe.MD", "notes.txt", ".md"})
    fsx::atomic_write(levels() / n, "");
  fs::create_directories(levels() / "sub.md");
  std::vector<std::string> names;
  for (const auto& p : cmd::list_masters(dir)) names.push_back(p.filename().string());
  // The levels folder's read-me is no master in any letter case.
  EXPECT_EQ(names, (std::vector<std::string>{"02-a.md", "1-c.md", "10-b.md", "A.MD"}));
  EXPECT_TRUE(cmd::list_masters(tmp / "missing").empty());
}

TEST_F(CompileCommand, NoMasterFilesIsRefusedBeforeAnythingIsWritten) {
  fs::remove(levels() / u8("01-关卡-1.md"));
  store::set_editor_lock(*db(), "editor:x:1", true);
  log::Capture cap;
  auto r = run_qvx({"compile", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, dir.string() + " 里没有正本：在 关卡/ 下放一份 01-xxx.md（开头写 ## 标题 · 关卡名）再来编译\n");
  EXPECT_EQ(store::editor_lock(*db()), "editor:x:1");
}

TEST_F(CompileCommand, LockOfAProcessGoneFromThisComputerIsStaleAtOnce) {
  const long child = stop_test::dead_pid();
  ASSERT_GT(child, 0);
  const std::string host = lib::computer_name();
  struct Case {
    std::string owner;
    bool runs;
  };
  for (const auto& c : {Case{"cli:" + host + ":" + std::to_string(child), true},
                        Case{"editor:" + host + ":" + std::to_string(::getppid()), false},
                        Case{"cli:other-pc:" + std::to_string(child), false}}) {
    SCOPED_TRACE(c.owner);
    store::set_editor_lock(*db(), "", false);
    store::set_editor_lock(*db(), c.owner, true);  // fresh heartbeat
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string(), "--dry-run"});
    EXPECT_EQ(r.status, c.runs ? 0 : 1) << r.err;
    if (c.runs) {
      EXPECT_NE(cap.err().find("[编译] 忽略残留锁（" + c.owner + " 的进程已不在本机运行，按残留处理）\n"),
                std::string::npos)
          << cap.err();
      // A dry run writes nothing; the compile clears the lock.
      EXPECT_EQ(store::editor_lock(*db()), c.owner);
      EXPECT_EQ(run_qvx({"compile", dir.string()}).status, 0);
      EXPECT_FALSE(store::editor_lock(*db()));
    } else {
      EXPECT_EQ(store::editor_lock(*db()), c.owner);
    }
  }
}

// A run holding the edit lock of the database `db` as "cli:child:1" until an
// interrupt ends it; says on `ready` when it holds it.
const test_child::Role kLockHolderChild("qvx-compile.lock-holder", [](const test_child::Params& a) -> int {
  cmd::handle_interrupts();
  auto own = store::open(a.at("db"));
  cmd::EditLock lock(*own, "cli:child:1", false, "编译");
  (void)!::write(test_child::fd(a, "ready"), "x", 1);
  for (;;) ::pause();
});

TEST_F(CompileCommand, InterruptGivesBackTheLockThisRunHolds) {
  auto d = db();
  {
    cmd::EditLock lock(*d, cli_id(), false, "编译");
    EXPECT_EQ(store::editor_lock(*d), cli_id());
    cmd::run_interrupt_releases();
    EXPECT_FALSE(store::editor_lock(*d));
  }
  // A process stopped by SIGTERM while it holds the lock gives it back.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = test_child::start("qvx-compile.lock-holder",
                                        {{"db", (dir / "data.sqlite").string()}, {"ready", std::to_string(ready[1])}},
                                        {ready[1]});
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(store::editor_lock(*d), "cli:child:1");
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  const int status = test_child::wait(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_FALSE(store::editor_lock(*d));
}

// A run of another process that holds the project's turn (as a compile
// does before it takes the edit lock), says so on `ready` ("t"), and once
// told on `go` takes the edit lock as a command-line run of its own ("l");
// once told again it lets both go.
const test_child::Role kTurnThenLockChild("qvx-compile.turn-then-lock", [](const test_child::Params& a) -> int {
  const fs::path dir = a.at("dir");
  const int ready = test_child::fd(a, "ready"), go = test_child::fd(a, "go");
  char c = 0;
  const fsx::ProjectLock turn(dir, ".vrk");
  (void)!::write(ready, "t", 1);
  if (::read(go, &c, 1) != 1) return 1;
  auto own = store::open(dir / "data.sqlite");
  cmd::EditLock lock(*own, cmd::instance_id("cli"), false, "编译");
  (void)!::write(ready, "l", 1);
  if (::read(go, &c, 1) != 1) return 1;
  return 0;
});

// A compile that finds the project's turn held says once, at once, for whom
// it waits; when that run then takes the edit lock (as a command-line run
// does right after it took the turn), the compile keeps to what it said and
// waits for it rather than being refused by it a moment later: one holder,
// one message. Once the holder is done, it compiles.
TEST_F(CompileCommand, ACompileThatSaidItWaitsForARunKeepsWaitingForIt) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t holder = test_child::start(
      "qvx-compile.turn-then-lock",
      {{"dir", dir.string()}, {"ready", std::to_string(ready[1])}, {"go", std::to_string(go[0])}}, {ready[1], go[0]});
  ASSERT_GT(holder, 0);
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::mutex mu;
  std::string heard;
  const log::Sink before = log::set_sink([&](log::Stream, std::string_view text) {
    std::lock_guard lk(mu);
    heard.append(text).push_back('\n');
  });
  std::atomic<int> looks{0};
  cmd::set_compile_step_hook([&](std::string_view step) {
    if (step == "turn-waiting") ++looks;
  });
  auto compiled = std::async(std::launch::async, [&]() -> std::string {
    try {
      cmd::compile(dir, cmd::CompileRequest{});
      return "ok";
    } catch (const Error& e) {
      return e.message();
    }
  });
  // Until the compile has looked `n` times, or has ended.
  const auto looked = [&](int n) {
    for (int i = 0; i < 6000 && looks.load() < n; ++i) {
      if (compiled.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    return looks.load() >= n;
  };
  EXPECT_TRUE(looked(1));
  // The holder takes the edit lock; the compile looks twice more meanwhile.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const int at = looks.load();
  const bool looked_again = looked(at + 2);
  EXPECT_TRUE(looked_again || compiled.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  EXPECT_EQ(compiled.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "refused by the one it waits for";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ::close(ready[0]);
  const int status = test_child::wait(holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(compiled.get(), "ok");
  cmd::set_compile_step_hook({});
  log::set_sink(before);
  const std::string note = "[编译] 另一个程序（进程 " + std::to_string(holder) +
                           "）正在写这个工程：这次编译等它做完再开始，等的时候什么也不写；不想等可以按 Ctrl-C";
  EXPECT_NE(heard.find(note), std::string::npos) << heard;
  EXPECT_EQ(heard.find(note, heard.find(note) + 1), std::string::npos) << heard;
  EXPECT_EQ(heard.find("另一个命令行运行正在写这个工程"), std::string::npos) << heard;
}

// Two `qvx compile` of one project at once: the second, started while the
// first holds the edit lock, is refused at once with the answer a publish,
// an import or a dry run beside it gets, instead of waiting for the first
// to end; the first goes on (here it is then stopped) and gives its lock
// back, and a compile after it runs.
TEST_F(CompileCommand, ASecondCompileBesideARunningOneIsRefusedAtOnce) {
  const auto held = held_compile();
  ASSERT_FALSE(HasFailure());
  stop_test::ExecChild& first = *held;
  const std::string holder = holder_of(first);
  const std::string refused = "另一个命令行运行正在写这个工程（" + holder + "）——这次编译没有执行。\n请等它结束后再试\n";
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "compile");
    std::vector<std::string> args = {"compile", dir.string()};
    if (dry) args.push_back("--dry-run");
    // A second that waited would wait for ever (the first is held): it is
    // given a minute, then the first is stopped so that it ends.
    auto second = std::async(std::launch::async, [&] {
      log::Capture quiet;
      return run_qvx(args);
    });
    const bool at_once = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!at_once) ::kill(first.pid(), SIGTERM);
    const auto r = second.get();
    EXPECT_TRUE(at_once);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refused);
  }
  ::kill(first.pid(), SIGTERM);
  const int status = first.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_FALSE(store::editor_lock(*db()));
  log::Capture quiet;
  EXPECT_EQ(run_qvx({"compile", dir.string()}).status, 0);
}

// A dry run beside a running compile is refused before it copies the
// database: a copy that would fail on a full disk is never begun, and the
// answer is the refusal, not the full disk.
TEST_F(CompileCommand, ADryRunBesideARunningCompileIsRefusedBeforeItCopies) {
  const auto held = held_compile();
  ASSERT_FALSE(HasFailure());
  stop_test::ExecChild& first = *held;
  ASSERT_TRUE(fs::exists(dir / "data.sqlite-shm"));
  const std::string refused =
      "另一个命令行运行正在写这个工程（" + holder_of(first) + "）——这次编译没有执行。\n请等它结束后再试\n";
  store::inject_write_failure(ENOSPC);
  fsx::inject_write_failure(1, ENOSPC);
  const auto r = [&] {
    log::Capture quiet;
    return run_qvx({"compile", dir.string(), "--dry-run"});
  }();
  store::inject_write_failure(0);
  fsx::inject_write_failure(0, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused);
  ::kill(first.pid(), SIGTERM);
  const int status = first.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// `qvx compile --force` started while another compile runs says at once on
// standard error that it waits for that one and names it, as a plain
// compile's refusal names it (a run that only waited looked like a hang);
// once the first has ended it compiles.
TEST_F(CompileCommand, AForcedCompileBesideARunningOneSaysAtOnceThatItWaitsAndForWhom) {
  const auto held = held_compile();
  ASSERT_FALSE(HasFailure());
  stop_test::ExecChild& first = *held;
  const std::string holder = holder_of(first);
  const fs::path scratch = tmp / "second";
  fs::create_directories(scratch);
  stop_test::ExecChild second("QvxChild.DISABLED_Run", {{"TAVIK_QVX_ARGS", "compile\n" + dir.string() + "\n--force"}},
                              scratch);
  const std::string note = "[编译] 另一个命令行运行（" + holder +
                           "）正在写这个工程：这次编译等它做完再接管写权并开始，等的时候什么也不写；不想等可以按 Ctrl-C\n";
  // The first is held until it is stopped: the note comes while it runs.
  const bool said = http::holds_within(std::chrono::seconds(60), [&] { return second.err().find(note) != std::string::npos; });
  EXPECT_TRUE(said) << second.err() << second.log();
  EXPECT_EQ(::waitpid(first.pid(), nullptr, WNOHANG), 0);
  ::kill(first.pid(), SIGTERM);
  const int first_status = first.wait();
  ASSERT_TRUE(WIFEXITED(first_status)) << first_status;
  EXPECT_EQ(WEXITSTATUS(first_status), 128 + SIGTERM);
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << second.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << second.err();
  EXPECT_EQ(second.err(), note);  // the first gave its lock back: nothing to take over
  EXPECT_NE(second.out().find("写前快照："), std::string::npos) << second.out();
  EXPECT_FALSE(store::editor_lock(*db()));
}

// A compile beside the editor's save (the editor holds the project's turn
// and its edit lock): a plain one is refused at once, saying that the editor
// is writing (not that it has unsaved changes); a forced one says at once that
// it waits for it, and takes the lock over once the save is done.
TEST_F(CompileCommand, ACompileBesideTheEditorsSaveSaysThatTheEditorIsSaving) {
  const std::string editor = cmd::editor_lock_owner();
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "plain");
    store::set_editor_lock(*db(), editor, true);
    // The editor's save holds the turn on a thread of its own.
    std::promise<void> saved;
    std::promise<void> saving;
    std::thread save([&] {
      fsx::ProjectLock turn(dir, ".vrk");
      saving.set_value();
      saved.get_future().wait();
    });
    saving.get_future().wait();
    const qvx::testing::HeardLog heard;
    std::vector<std::string> args = {"compile", dir.string()};
    if (force) args.push_back("--force");
    auto run = std::async(std::launch::async, [&] { return run_qvx(args); });
    if (force) {
      const std::string note = "[编译] 编辑器（" + editor +
                               "）正在写这个工程（保存、编译或发布）：这次编译等它做完再接管写权并开始，等的时候什么也不写；"
                               "不想等可以按 Ctrl-C\n";
      EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] { return heard().find(note) != std::string::npos; }))
          << heard();
      EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    } else {
      // A plain one answers without waiting for the save.
      EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    saved.set_value();
    save.join();
    const qvx::testing::Run r = run.get();
    if (force) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(heard().find("强制接管写权（原持有：" + editor + "）"), std::string::npos) << heard();
      EXPECT_NE(r.out.find("已从编辑器接管编辑权（原持有：" + editor + "）"), std::string::npos) << r.out;
      EXPECT_FALSE(store::editor_lock(*db()));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "编辑器正在写这个工程（保存、编译或发布；" + editor + "）——这次编译没有执行。\n请等它写完再试\n");
      EXPECT_EQ(heard(), "");
      EXPECT_EQ(store::editor_lock(*db()), editor);
    }
  }
}

// A process holding the project's turn (as a compile or publish does) until
// an interrupt ends it; says on `ready` when it holds it.
const test_child::Role kTurnHolderChild("qvx-compile.turn-holder", [](const test_child::Params& a) -> int {
  fsx::ProjectLock turn(a.at("dir"), ".vrk");
  (void)!::write(test_child::fd(a, "ready"), "x", 1);
  for (;;) ::pause();
});

// A compile while another program (not the editor) holds the project's turn
// and the editor holds the edit lock for unsaved changes: a plain one is
// refused at once, naming the unsaved changes and the other program by its
// process, never saying the editor is saving; a forced one says at once that
// it waits for that program, and that the lock is the editor's.
TEST_F(CompileCommand, ACompileBesideAnotherWriterWhileTheEditorHasUnsavedChangesSaysSo) {
  const std::string editor = cmd::editor_lock_owner();
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "plain");
    store::set_editor_lock(*db(), editor, true);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = test_child::start("qvx-compile.turn-holder",
                                          {{"dir", dir.string()}, {"ready", std::to_string(ready[1])}}, {ready[1]});
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const std::string other = "另一个程序（进程 " + std::to_string(child) + "）";
    const qvx::testing::HeardLog heard;
    std::vector<std::string> args = {"compile", dir.string()};
    if (force) args.push_back("--force");
    auto run = std::async(std::launch::async, [&] { return run_qvx(args); });
    if (force) {
      const std::string note = "[编译] " + other + "正在写这个工程（编辑锁在编辑器（" + editor +
                               "）手里）：这次编译等它做完再接管写权并开始，等的时候什么也不写；不想等可以按 Ctrl-C\n";
      EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] { return heard().find(note) != std::string::npos; }))
          << heard();
      EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    } else {
      EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    ::kill(child, SIGTERM);
    test_child::wait(child);
    const qvx::testing::Run r = run.get();
    if (force) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(heard().find("强制接管写权（原持有：" + editor + "）"), std::string::npos) << heard();
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "编辑器有未保存的改动，正在被它占着（" + editor + "），这个工程这时又正被" + other +
                           "写着——这次编译没有执行。\n请先在编辑器里点「保存」（或关掉编辑器），等正在写的写完再试；"
                           "确认要覆盖人的未保存内容，再加 --force\n");
      EXPECT_EQ(r.err.find("正在保存"), std::string::npos);
      EXPECT_EQ(store::editor_lock(*db()), editor);
    }
  }
}

// Ctrl-C or SIGTERM at the first instant of a real `qvx compile` (the
// program itself, started by exec; the signal sent as soon as the process
// has begun to run its own code, while its libraries are being set up) ends
// it with 128 + the signal and a last line that says it was stopped, never
// by the signal without a word. The run meets a save of the project that
// holds its turn, so that it is still running whenever the signal comes.
TEST_F(CompileCommand, ASignalAtTheFirstInstantEndsTheRunWithItsLastLine) {
  const std::string qvx = std::string(TAVIK_BINARY_DIR) + "/tools/qvx/qvx";
  ASSERT_TRUE(fs::is_regular_file(qvx)) << qvx;
  fsx::ProjectLock turn(dir, ".vrk");
  const Before before = state();
  // The signals the process blocks and catches, from /proc/<pid>/status.
  const auto holds = [](pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::uint64_t blocked = 0, caught = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    }
    return ((blocked | caught) >> (sig - 1) & 1) != 0;
  };
  int round = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE("signal " + std::to_string(sig) + " round " + std::to_string(round));
    const fs::path scratch = tmp / ("first-instant-" + std::to_string(round++));
    fs::create_directories(scratch);
    stop_test::ExecChild run(stop_test::ExecChild::Program{}, {qvx, "compile", dir.string()}, {}, scratch);
    ASSERT_GT(run.pid(), 0);
    // As soon as the program's own first step has run (before it, the
    // loader alone runs, which no program can ask to wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!holds(run.pid(), sig) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(holds(run.pid(), sig)) << run.err();
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << run.err();
    std::string err = run.err();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
    // Stopped before it began (or at its wait for the turn, the compile's
    // own line): nothing was changed either way.
    EXPECT_TRUE(last == qvx::kStoppedBeforeWork || last == cmd::kCompileStopped) << run.err();
    EXPECT_EQ(run.out(), "");
  }
  const Before after = state();
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_FALSE(store::editor_lock(*db()));
}

// A real signal while the snapshot's copy is read back by SQLite's check
// stops the check and the run: the copy is removed, the last snapshot stays
// as it was, and the run ends as one stopped before its commit.
TEST_F(CompileCommand, ARealSignalWhileTheSnapshotIsCheckedStopsTheCheck) {
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);  // the snapshot that stays
  }
  const std::string kept = fsx::read_file(cmd::snapshot_path(dir));
  rename_level("检查中");  // something the compile would write
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    const Before before = state();
    const auto r = qvx::testing::run_qvx_stopped({"compile", dir.string()}, "snapshot-check", sig, true, tmp.path());
    expect_ended_as_the_work_went(r, sig, false, before);
    EXPECT_EQ(fsx::read_file(cmd::snapshot_path(dir)), kept);
  }
}

// Ctrl-C or SIGTERM to a real `qvx compile` (the program in a child started
// by exec) of a large moving level, at each of its steps: before the
// compile has committed, the run stops there (within the level too) and
// fails saying so, with the database as it was, the edit lock given back and
// no snapshot copy left half written; once it has committed, it finishes,
// says so in its last line and ends with 0. The lock is never left.
TEST_F(CompileCommand, ARealSignalAtEachStepNeverLeavesTheLock) {
  fsx::atomic_write(levels() / u8("02-大.md"),
                    "## 大\n\n```json\n{\"grid\": [7, 7], \"totalFrames\": 600, \"layers\": [{\"name\": \"玩法\"}], "
                    "\"objects\": [{\"layer\": \"玩法\", \"element\": \"ELIMINATE\", \"pattern\": \"all\"}], "
                    "\"animations\": [{\"layer\": \"玩法\", \"from\": 0, \"to\": 599, \"move\": [1, 0]}]}\n```\n");
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);  // a snapshot to replace
  }
  struct Case {
    const char* step;
    int occurrence;
    bool committed;
  } cases[] = {
      {"locked", 1, false},    {"snapshot", 1, false}, {"compiling", 1, false},
      {"compiling", 4, false},  // within the large level's writing
      {"compiled", 1, true},   {"answer", 1, true},
  };
  int round = 0;
  std::string name = "关卡 1";
  for (int sig : {SIGINT, SIGTERM}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT at " : "SIGTERM at ") + c.step + " #" +
                   std::to_string(c.occurrence));
      // Each run has something to write: the first level's name changes.
      std::string text = fsx::read_file(master());
      const auto at = text.find(name);
      ASSERT_NE(at, std::string::npos);
      name = "改名 " + std::to_string(++round);
      text.replace(at, text.find_first_of("\n\"", at) - at, name);
      fsx::atomic_write(master(), text);
      const Before before = state();
      const auto r = qvx::testing::run_qvx_stopped({"compile", dir.string()}, c.step, sig, true, tmp.path(),
                                                   std::chrono::microseconds(0), c.occurrence);
      expect_ended_as_the_work_went(r, sig, c.committed, before);
    }
  }
}

// Ctrl-C, SIGTERM or a closed terminal (SIGHUP) to a real `qvx compile` of
// a level whose document is written in pieces, held at each step of the
// compile: the snapshot, the reading of the level's stored document, the
// statements that cannot stop part-way (the old document removed, the row
// made with room for the new one), the writing in pieces and the reading
// after it, then past the commit. Until the commit the run stops where the
// signal met it, leaves the database as it was, gives the edit lock back and
// says so in its last line; once it has committed it finishes and its last
// line says the signal came too late.
TEST_F(CompileCommand, ARealSignalAtEachStepOfALargeLevelsCompileStopsItThereAndSaysSo) {
  // The child writes a document of this many keyframe objects and more in
  // pieces, as it writes a large level's; so does this process.
  const std::vector<std::pair<std::string, std::string>> env = {{"TAVIK_QVX_PIECEWISE", "10000"}};
  struct Pieces {
    std::uint64_t kept = compile::piecewise_keyframe_objects();
    Pieces() { compile::piecewise_keyframe_objects() = 10000; }
    ~Pieces() { compile::piecewise_keyframe_objects() = kept; }
  } pieces;
  const fs::path large = levels() / u8("02-大.md");
  int round = 0;
  // The large level renamed: something to write, its document as long.
  const auto rename = [&] {
    fsx::atomic_write(large, fmt::format("## 大{:02}\n\n```json\n{{\"grid\": [7, 7], \"totalFrames\": 1200, "
                                         "\"layers\": [{{\"name\": \"玩法\"}}], \"objects\": [{{\"layer\": \"玩法\", "
                                         "\"element\": \"ELIMINATE\", \"pattern\": \"all\"}}], \"animations\": "
                                         "[{{\"layer\": \"玩法\", \"from\": 0, \"to\": 1199, \"move\": [1, 0]}}]}}\n```\n",
                                         round++ % 100));
  };
  const std::vector<std::string> args = {"compile", dir.string()};
  rename();
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx(args).status, 0);  // the document to read and a snapshot to replace
  }
  // The steps a compile of the renamed level reaches, in order.
  std::vector<std::string> steps;
  rename();
  cmd::set_compile_step_hook([&](std::string_view step) { steps.emplace_back(step); });
  {
    log::Capture quiet;
    const auto r = run_qvx(args);
    cmd::set_compile_step_hook({});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const auto checks_before = [&](std::size_t end) {
    return static_cast<int>(std::count(steps.begin(), steps.begin() + static_cast<long>(end), "compiling"));
  };
  // The large level is written last: its old document is removed by the
  // last whole step but one, and its row made with room for the new one by
  // the last.
  std::vector<std::size_t> wholes;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i] == "whole") wholes.push_back(i);
  ASSERT_GE(wholes.size(), 2u);
  const std::size_t removed = wholes[wholes.size() - 2], made = wholes.back();
  const std::size_t before = wholes.size() > 2 ? wholes[wholes.size() - 3] : 0;
  const auto committed = static_cast<std::size_t>(std::find(steps.begin(), steps.end(), "compiled") - steps.begin());
  ASSERT_LT(made, committed);
  const int whole_removed = static_cast<int>(wholes.size()) - 1;
  const int read_from = checks_before(before), read = checks_before(removed) - read_from;
  const int written = checks_before(committed);
  // Pieces of the stored document are read before it is removed, and the
  // new one is written and read in pieces after its row is made.
  ASSERT_GE(read, 4);
  ASSERT_GE(written - checks_before(made), 4);
  struct Case {
    const char* step;
    int occurrence;
    bool committed;
  } cases[] = {
      {"locked", 1, false},
      {"snapshot", 1, false},
      {"compiling", 1, false},
      {"compiling", read_from + read / 2, false},  // reading the stored document
      {"whole", whole_removed, false},             // removing it
      {"compiling", checks_before(removed) + 1, false},
      {"whole", whole_removed + 1, false},              // making the row with room for the new one
      {"compiling", checks_before(made) + 2, false},  // writing it in pieces
      {"compiling", written, false},                  // the last check before the commit
      {"compiled", 1, true},
      {"answer", 1, true},
  };
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int n = 0;
  for (const auto& c : cases) {
    const int sig = signals[n++ % 3];
    SCOPED_TRACE(fmt::format("signal {} at {} #{}", sig, c.step, c.occurrence));
    rename();
    const Before before = state();
    const auto r = qvx::testing::run_qvx_stopped(args, c.step, sig, true, tmp.path(), std::chrono::microseconds(0),
                                                 c.occurrence, env);
    expect_ended_as_the_work_went(r, sig, c.committed, before);
  }
}

TEST_F(CompileCommand, MissingOrEmptyDatabaseIsCreatedLikeANewOne) {
  {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  }
  const fs::path snap = cmd::snapshot_path(dir);
  const std::string kept = fsx::read_file(snap);
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "missing");
    for (const char* side : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
    if (empty_file) fsx::atomic_write(dir / "data.sqlite", "");
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err << cap.err();
    EXPECT_EQ(r.out.rfind("工程库 data.sqlite 不存在或是空文件：已按新建工程的方式重建", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("写前快照："), std::string::npos) << r.out;
    EXPECT_EQ(fsx::read_file(snap), kept);  // the last good snapshot stays
    auto d = db();
    EXPECT_NE(store::load_stage(*d).value_or("").find("\"cols\""), std::string::npos);
    std::size_t std_sounds = 0;
    for (const auto& res : store::list_resources(*d)) std_sounds += res.id.rfind("res_std_", 0) == 0;
    EXPECT_EQ(std_sounds, 2u);
    EXPECT_EQ(store::list_canvases(*d).size(), 1u);
  }
}

// A removed database is rebuilt from the masters as they compiled before,
// also when a later level leaves out its grid; one whose first level has no
// grid is named, and the attempt leaves no database behind to fail on.
TEST_F(CompileCommand, ARemovedDatabaseIsRebuiltFromMastersWithAGridlessLaterLevel) {
  fsx::atomic_write(levels() / u8("02-nogrid.md"),
                    "## 第 2 关 · 无格\n\n```json\n{\"totalFrames\":30,\"layers\":[{\"name\":\"底纹\"}],\"objects\":[]}\n```\n");
  auto remove_database = [&] {
    for (const char* side : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
  };
  auto grids = [&] {
    std::string out;
    for (const auto& c : store::list_canvases(*db())) out += c.name + ":" + std::to_string(c.width) + "x" + std::to_string(c.height) + " ";
    return out;
  };
  log::Capture cap;
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0) << cap.err();
  const std::string compiled = grids();
  EXPECT_EQ(compiled, "关卡 1:7x7 无格:7x7 ");
  remove_database();
  auto r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("工程库 data.sqlite 不存在或是空文件：已按新建工程的方式重建", 0), 0u) << r.out;
  EXPECT_EQ(grids(), compiled);

  // Without a grid on the first level there is nothing to take one from; a
  // later level of another grid is refused as a compile into a database that
  // holds levels refuses it.
  const std::string first = fsx::read_file(master());
  std::string gridless = first;
  const auto at = gridless.find("\"grid\": [7,7],");
  ASSERT_NE(at, std::string::npos) << first;
  gridless.erase(at, std::string("\"grid\": [7,7],").size());
  const std::string later = fsx::read_file(levels() / u8("02-nogrid.md"));
  struct Case {
    const char* what;
    std::string first, later;
    const char* refusal;
  };
  const Case cases[] = {
      {"first level without a grid", gridless, later, "正本的第一关「关卡 1」没写 grid"},
      {"a later level of another grid", first,
       "## 第 2 关 · 无格\n\n```json\n{\"grid\":[9,5],\"layers\":[{\"name\":\"底纹\"}],\"objects\":[]}\n```\n",
       "关卡「无格」的 grid 9x5 与工程 7x7 不一致"},
  };
  for (const auto& c : cases) {
    fsx::atomic_write(master(), c.first);
    fsx::atomic_write(levels() / u8("02-nogrid.md"), c.later);
    for (bool empty_file : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (empty_file ? ", empty file" : ", missing"));
      remove_database();
      if (empty_file) fsx::atomic_write(dir / "data.sqlite", "");
      r = run_qvx({"compile", dir.string()});
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(fs::exists(dir / "data.sqlite"), empty_file);
      if (empty_file) {
        EXPECT_EQ(fs::file_size(dir / "data.sqlite"), 0u);
      }
      EXPECT_FALSE(fs::exists(dir / "data.sqlite-wal"));
    }
  }
  fsx::atomic_write(levels() / u8("02-nogrid.md"), later);
  fsx::atomic_write(master(), first);
  r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("工程库 data.sqlite 不存在或是空文件：已按新建工程的方式重建", 0), 0u) << r.out;
  EXPECT_EQ(grids(), compiled);
}

TEST_F(CompileCommand, CorruptDatabaseNamesItsPathAndTheSnapshot) {
  {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  }
  for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
  fsx::atomic_write(dir / "data.sqlite", std::string(8192, 'x'));
  log::Capture cap;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"compile", dir.string()}, {"profile", "list", dir.string()}}) {
    auto r = run_qvx(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("工程库打不开：" + (dir / "data.sqlite").string() + "（", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("可以用写前快照恢复：先把坏的 data.sqlite 移到别处，再把 " + cmd::snapshot_path(dir).string() +
                         " 复制成 data.sqlite\n"),
              std::string::npos)
        << r.err;
  }
}

// A dry run whose copy of the database does not fit in the temporary
// folder (a full disk there: for the byte copy, and for SQLite's copy of a
// project open elsewhere) says so, and takes the project for neither
// unopenable nor damaged.
TEST_F(CompileCommand, ADryRunWhoseCopyDoesNotFitSaysSo) {
  log::Capture cap;
  struct Case {
    const char* name;
    bool open_elsewhere;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"the byte copy", false, [] { fsx::inject_write_failure(1, ENOSPC); }},
      {"SQLite's copy", true, [] { store::inject_write_failure(ENOSPC); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
    store::PoolPtr elsewhere;
    if (c.open_elsewhere) {
      elsewhere = db();
      ASSERT_TRUE(fs::exists(dir / "data.sqlite-shm"));
    }
    const std::string before = fsx::read_file(dir / "data.sqlite");
    c.fail();
    auto r = run_qvx({"compile", dir.string(), "--dry-run"});
    fsx::inject_write_failure(0, 0);
    store::inject_write_failure(0);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("只检查用的工程库副本放不下：", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("临时文件夹所在的磁盘满了"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("工程库打不开"), std::string::npos) << r.err;
    EXPECT_EQ(fsx::read_file(dir / "data.sqlite"), before);
  }
}

// `qvx` with the arguments `args` run under an unprivileged user (ends with
// 3 when it cannot switch to one); writes "{status}|{standard error}" to
// `out`.
const test_child::Role kUnprivilegedChild("qvx-compile.unprivileged", [](const test_child::Params& a) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
  std::ostringstream out, err;
  log::Capture quiet;
  const int status = qvx::run(test_child::get_list(a, "args"), out, err);
  const std::string text = std::to_string(status) + "|" + err.str();
  (void)!::write(test_child::fd(a, "out"), text.data(), text.size());
  return 0;
});

TEST_F(CompileCommand, ReadOnlyProjectIsReportedAsSuchByEveryCommand) {
  {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  }
  for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
  const fs::path sound = tmp / "notes.txt";
  fsx::atomic_write(sound, "x");
  // Read-only for everyone but the owner of the machine, who is not asked:
  // the commands run in a child under an unprivileged user.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    fs::permissions(e.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::vector<std::vector<std::string>> commands = {{"compile", dir.string(), "--dry-run"},
                                                          {"compile", dir.string()},
                                                          {"publish", dir.string()},
                                                          {"profile", "list", dir.string()},
                                                          {"asset", "import", dir.string(), sound.string()}};
  for (const auto& args : commands) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    test_child::Params params{{"out", std::to_string(pipe_fds[1])}};
    test_child::put_list(params, "args", args);
    const pid_t child = test_child::start("qvx-compile.unprivileged", params, {pipe_fds[1]});
    ASSERT_GT(child, 0);
    ::close(pipe_fds[1]);
    const std::string got = test_child::read_all(pipe_fds[0]);
    const int status = test_child::wait(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an unprivileged user";
    if (args.back() == "--dry-run") {
      // A dry run writes nothing: a project it may only read is checked.
      EXPECT_EQ(got, "0|") << got;
      continue;
    }
    EXPECT_EQ(got.rfind("1|工程不能写入：", 0), 0u) << args[0] << ": " << got;
    EXPECT_NE(got.find(dir.string()), std::string::npos) << got;
    EXPECT_EQ(got.find("损坏"), std::string::npos) << got;
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(CompileCommand, ChangedAgentsAndSkillFilesAreKeptWhenReplaced) {
  const fs::path agents = dir / "AGENTS.md";
  const fs::path skill = dir / ".codebuddy" / "skills" / "_led" / "led-level";
  const std::string edited = fsx::read_file(agents) + "\n# 我们的约定\n";
  fsx::atomic_write(agents, edited);
  // An older skill: the compile installs the built-in one again.
  fsx::atomic_write(skill / ".version", "0.0.1");
  const std::string first = std::string(project::skill_files().front().path);
  fs::remove(skill / u8(first));
  log::Capture cap;
  auto r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_EQ(fsx::read_file(dir / "AGENTS.md.bak"), edited);
  EXPECT_NE(fsx::read_file(agents), edited);
  EXPECT_TRUE(fs::is_regular_file(skill / u8(first)));
  const std::string all = cap.err();
  const auto at = all.find("[skill] 已按内置 ");
  ASSERT_NE(at, std::string::npos) << all;
  const std::string line = all.substr(at, all.find('\n', at) - at);
  EXPECT_NE(line.find("AGENTS.md（原文件存为 AGENTS.md.bak）"), std::string::npos) << line;
  EXPECT_NE(line.find(first), std::string::npos) << line;

  // Nothing replaced: no line, and the kept copy stays as it is.
  fs::remove(dir / "AGENTS.md.bak");
  log::Capture again;
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  EXPECT_EQ(again.err().find("[skill] 已按内置"), std::string::npos) << again.err();
  EXPECT_FALSE(fs::exists(dir / "AGENTS.md.bak"));
}

TEST_F(CompileCommand, MasterBehindALinkMustStayInTheProject) {
  fsx::atomic_write(tmp / "outside.md", fsx::read_file(master()));
  struct Case {
    const char* name;
    fs::path target;
    const char* error;  // empty: compiles
  };
  const Case cases[] = {
      {"02-out.md", tmp / "outside.md", "指到了工程目录外"},
      {"02-gone.md", dir / "missing.md", "它指向的文件不存在"},
      {"02-in.md", dir / u8("策划") / "in.md", ""},
  };
  fsx::atomic_write(dir / u8("策划") / "in.md", "## 组合 · 块\n```json\n{\"parts\": [{\"element\": \"蓝\"}]}\n```\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, levels() / c.name);
    log::Capture cap;
    auto r = run_qvx({"compile", dir.string(), "--dry-run"});
    if (*c.error) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(std::string("正本「关卡/") + c.name + "」是一个链接", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    fs::remove(levels() / c.name);
  }
}

TEST_F(CompileCommand, MasterTextEncodingAndHeadings) {
  // A byte-order mark is skipped: the level after it is compiled.
  rename_level("带标记");
  fsx::atomic_write(master(), "\xEF\xBB\xBF" + fsx::read_file(master()));
  // A file whose heading lacks the space after "##" is reported.
  fsx::atomic_write(levels() / "02-b.md", "##第 2 关\n```json\n{}\n```\n");
  log::Capture cap;
  auto r = run_qvx({"compile", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store::list_canvases(*db()).front().name, "带标记");
  EXPECT_NE(r.out.find("正本「02-b.md」里没找到关卡标题，整份文件没有编进去：关卡标题要以「## 」开头"), std::string::npos)
      << r.out;
  // The same typo after a level: the json block no level reads is named
  // with its line.
  for (const char* typo : {"##第 3 关 · 丙", "### 第 3 关 · 丙"}) {
    fsx::atomic_write(levels() / "02-b.md", std::string("## 第 2 关 · 乙\n```json\n{}\n```\n") + typo +
                                                "\n```json\n{}\n```\n");
    r = run_qvx({"compile", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("正本「02-b.md」第 6 行的 json 块不属于任何关卡，没有编进去"), std::string::npos) << r.out;
  }
  // An empty file (blanks alone count as empty) is named as empty.
  for (const char* body : {"", " \r\n\n"}) {
    fsx::atomic_write(levels() / "02-b.md", body);
    r = run_qvx({"compile", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("正本「02-b.md」是空文件，整份文件没有编进去\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("没找到关卡标题"), std::string::npos) << r.out;
  }
  // Bytes that are not UTF-8 name the file.
  fsx::atomic_write(levels() / "02-b.md", "## \xC7\xB0\xB5\xDA\n");
  r = run_qvx({"compile", dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "正本「" + (levels() / "02-b.md").string() + "」不是 UTF-8 编码：请在编辑器里把它另存为 UTF-8 后再编译\n");
}

TEST_F(CompileCommand, OutputCarriesAudioNotesAndNoMarkup) {
  // A clip from a file is imported by a compile; a dry run notes it.
  fs::copy_file(dir / u8("素材") / fs::directory_iterator(dir / u8("素材"))->path().filename(),
                dir / u8("策划") / "beep.mp3");
  std::string text = fsx::read_file(master());
  text.insert(text.find("\"id\": \"cv1\","), "\"audio\": [{\"file\": \"策划/beep.mp3\", \"at\": 0}],\n  ");
  fsx::atomic_write(master(), text);
  // A level that places objects without layers: its warning quotes `layers`
  // in the report.
  fsx::atomic_write(levels() / "02-x.md",
                    "## 二\n```json\n{\"objects\": [{\"element\": \"TRAP\", \"at\": [[0, 0]]}]}\n```\n");
  log::Capture cap;
  auto r = run_qvx({"compile", dir.string(), "--dry-run", "--legacy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("关卡 1：音频「策划/beep.mp3」待导入（dry-run 没写素材库）\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('`'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("**"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("关卡「二」没有声明 layers："), std::string::npos) << r.out;
  r = run_qvx({"compile", dir.string(), "--legacy"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The clip is a copy of a stored one: named so, without a stray blank.
  EXPECT_NE(r.out.find("关卡 1：音频素材已存在，策划/beep.mp3 → "), std::string::npos) << r.out;
  // The snapshot note stays the last line after the audio notes.
  const std::string_view out = std::string_view(r.out).substr(0, r.out.size() - 1);
  EXPECT_EQ(out.substr(out.rfind('\n') + 1).rfind("写前快照：", 0), 0u) << r.out;

  // An element the compile does not know is named with its level and file.
  fsx::atomic_write(levels() / "02-x.md",
                    "## 二\n```json\n{\"objects\": [{\"element\": \"purple\", \"at\": [[0, 0]]}]}\n```\n");
  r = run_qvx({"compile", dir.string(), "--legacy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("正本「02-x.md」：关卡「二」的 element「PURPLE」不支持：", 0), 0u) << r.err;
}

// A grid that needs more universes than the light output carries is named by
// the compile, which publish and run then refuse before they bake; one that
// fits is not.
TEST(CompileGrid, AGridPastTheUniverseLimitIsWarnedAbout) {
  AppDataScope app;
  TempDir tmp;
  struct Case {
    const char* grid;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"209x209",
       "格阵 209×209 共 43681 格要 257 个 universe（每个 170 格；universe 编号 0~255，最多 256 个，即 43520 格），能放下的最大格阵约 208×208："
       "universe 超出 255 上限，qvx publish 和 qvx run 会在烘焙前拒绝它，请缩小格阵\n"},
      {"208x208", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    const fs::path dir = tmp / c.grid;
    log::Capture cap;
    ASSERT_EQ(run_qvx({"new", dir.string(), "--grid", c.grid}).status, 0);
    for (const bool dry : {true, false}) {
      auto r = dry ? run_qvx({"compile", dir.string(), "--dry-run"}) : run_qvx({"compile", dir.string()});
      ASSERT_EQ(r.status, 0) << r.err;
      if (c.warning.empty()) EXPECT_EQ(r.out.find("universe"), std::string::npos) << r.out;
      else EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    }
  }
}

TEST_F(CompileCommand, ProjectInAFolderWhoseNameIsNotUtf8) {
  const fs::path odd = tmp / "\xFF\xFE-floor";
  fs::rename(dir, odd);
  log::Capture cap;
  auto r = run_qvx({"compile", odd.string()});
  ASSERT_EQ(r.status, 0) << r.err << cap.err();
  EXPECT_TRUE(fs::is_regular_file(cmd::snapshot_path(odd)));
  EXPECT_EQ(cap.err().find("写前快照失败"), std::string::npos) << cap.err();
}

class MasterSync : public CompileCommand {
protected:
  void compiled_once() {
    log::Capture cap;
    ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  }
};

// Another program takes the database right after a compile took the edit
// lock and keeps it past the busy time-out: the compile (a `qvx compile`,
// the editor's save) fails naming the holder, says that its lock stays
// registered and how it is cleared, and gives it back once the database is
// free; nothing of the compile is in the database.
TEST_F(MasterSync, ALockABusyDatabaseKeptIsGivenBackOnceItIsFree) {
  compiled_once();
  struct Case {
    bool save;
    std::string owner;
  } cases[] = {{false, cmd::instance_id("cli")}, {true, cmd::instance_id("editor")}};
  int round = 0;
  std::string name = "关卡 1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.save ? "the editor's save" : "qvx compile");
    // The master changed: something for the compile to write.
    std::string text = fsx::read_file(master());
    const auto at = text.find(name);
    ASSERT_NE(at, std::string::npos);
    const std::string renamed = "改名 " + std::to_string(++round);
    text.replace(at, name.size(), renamed);
    name = renamed;
    fsx::atomic_write(master(), text);
    const Before before = state();
    auto other = store::open(dir / "data.sqlite");
    std::optional<store::Pool::Lease> held;
    cmd::set_compile_step_hook([&](std::string_view step) {
      if (step != "locked" || held) return;
      held.emplace(other->acquire());
      (*held)->exec("BEGIN IMMEDIATE");
    });
    std::string failed;
    log::Capture cap;
    try {
      auto d = db();
      if (c.save) {
        cmd::sync_masters(dir, *d);
      } else {
        cmd::CompileRequest req;
        req.writer = "cli";
        cmd::compile(dir, req);
      }
    } catch (const Error& e) {
      failed = e.message();
    }
    cmd::set_compile_step_hook({});
    ASSERT_TRUE(held);
    EXPECT_NE(failed.find("编译没有执行：工程库「" + (dir / "data.sqlite").string() + "」正被另一个程序占着"),
              std::string::npos)
        << failed;
    EXPECT_NE(cap.err().find("编辑锁没能放开（工程库「" + (dir / "data.sqlite").string() + "」正被另一个程序占着）：它还登记在 " +
                             c.owner + " 名下，工程库空出来后就放开"),
              std::string::npos)
        << cap.err();
    (*held)->exec("ROLLBACK");
    held.reset();
    EXPECT_TRUE(http::holds_within(std::chrono::seconds(60), [&] { return !store::editor_lock(*db()); }))
        << *store::editor_lock(*db());
    const Before after = state();
    EXPECT_EQ(after.names, before.names);
    EXPECT_EQ(after.revision, before.revision);
  }
}

TEST_F(MasterSync, ChangedMasterIsCompiledThenExported) {
  compiled_once();
  rename_level("蓝流");
  auto d = db();
  log::Capture cap;
  auto dto = cmd::sync_masters(dir, *d);
  EXPECT_EQ(dto.compiled, std::vector<std::string>{"蓝流"});
  EXPECT_EQ(dto.files, 1u);
  auto levels_now = store::list_canvases(*d);
  ASSERT_EQ(levels_now.size(), 1u);
  EXPECT_EQ(levels_now[0].name, "蓝流");
  EXPECT_EQ(store::get_meta(*d, "last_writer"), "editor");
  // Every master file now holds the database's text and is older than the record.
  auto masters = cmd::list_masters(dir);
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_NE(fsx::read_file(masters[0]).find("蓝流"), std::string::npos);
  EXPECT_TRUE(cmd::changed_masters(dir).empty());

  // Nothing changed since: nothing is compiled, only the export runs.
  auto rev = store::revision(*d);
  auto again = cmd::sync_masters(dir, *d);
  EXPECT_TRUE(again.compiled.empty());
  EXPECT_EQ(again.files, 1u);
  EXPECT_EQ(store::revision(*d), rev);
}

TEST_F(MasterSync, ComponentSectionsSurviveTheExport) {
  compiled_once();
  fsx::atomic_write(master(), "## 第 1 关 · 关卡 1\n\n```json\n{\"grid\": [7, 7], \"objects\": [{\"asset\": \"小怪\", \"at\": [[1, 1]]}]}\n```\n\n"
                              "## 元件 · 小怪\n\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"at\": [0, 0]}]}\n```\n");
  auto d = db();
  log::Capture cap;
  cmd::sync_masters(dir, *d);
  EXPECT_NE(fsx::read_file(master()).find("## 元件 · 小怪\n"), std::string::npos);
  // Edited again: the component is still there for the compiler.
  rename_level("蓝流");
  auto dto = cmd::sync_masters(dir, *d);
  EXPECT_EQ(dto.compiled, std::vector<std::string>{"蓝流"});
  EXPECT_EQ(store::list_assets(*d).size(), 1u);
}

TEST_F(MasterSync, WithoutACompileRecordTheDatabaseIsWrittenToTheMasters) {
  // Never compiled: the database is the copy that was worked on. Nothing is
  // compiled over it; the export writes it to the masters.
  ASSERT_FALSE(fs::exists(compile::compiled_index_path(dir)));
  auto d = db();
  auto row = store::list_canvases(*d).at(0);
  row.name = "编辑器改的";
  store::upsert_canvas(*d, row);
  log::Capture cap;
  auto dto = cmd::sync_masters(dir, *d);
  EXPECT_TRUE(dto.compiled.empty());
  EXPECT_EQ(store::list_canvases(*d).at(0).name, "编辑器改的");
  const std::string text = fsx::read_file(cmd::list_masters(dir).at(0));
  EXPECT_NE(text.find("编辑器改的"), std::string::npos) << text;
  // The save leaves the record its text compiles to: the next compile keeps
  // what the editor changes after it.
  EXPECT_TRUE(fs::exists(compile::compiled_index_path(dir)));
  // The project compiles as written, without --legacy.
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  EXPECT_EQ(store::list_canvases(*d).at(0).name, "编辑器改的");
}

TEST_F(MasterSync, BeforeTheFirstCompileAMasterChangedByHandIsKeptAndNamed) {
  // Changed on both sides before any compile: nothing tells which is newer,
  // so the master stays as the hand left it and the save names it and the
  // level whose edits it did not write.
  auto d = db();
  auto row = store::list_canvases(*d).at(0);
  row.name = "编辑器改的";
  store::upsert_canvas(*d, row);
  rename_level("外面改的");
  const std::string by_hand = fsx::read_file(master());
  log::Capture cap;
  auto dto = cmd::sync_masters(dir, *d);
  EXPECT_TRUE(dto.compiled.empty());
  EXPECT_EQ(fsx::read_file(master()), by_hand);
  std::string said;
  for (const auto& w : dto.warnings) said += w + "\n";
  EXPECT_NE(said.find("上次保存之后被手改过"), std::string::npos) << said;
  EXPECT_NE(said.find("关卡「编辑器改的」在编辑器里的改动这次没有写进正本"), std::string::npos) << said;
  EXPECT_EQ(store::list_canvases(*d).at(0).name, "编辑器改的");
  // The next compile reads the hand edit in.
  ASSERT_EQ(run_qvx({"compile", dir.string()}).status, 0);
  EXPECT_EQ(store::list_canvases(*d).at(0).name, "外面改的");
}

TEST_F(MasterSync, BeforeTheFirstCompileAMasterAddedByHandIsKeptWhateverItsTime) {
  // A master the database never saw that holds a level of the first
  // level's name is another level of that name, even with an old time.
  auto d = db();
  auto row = store::list_canvases(*d).at(0);
  row.game_params = R"({"timeLimit":9})";
  store::upsert_canvas(*d, row);
  const fs::path added = levels() / u8("00-手写.md");
  const std::string by_hand =
      "## 第 1 关 · 关卡 1\n\n```json\n{\"grid\": [7, 7], \"layers\": [{\"name\": \"玩法\"}], "
      "\"objects\": [{\"element\": \"SAFE\", \"at\": [[1, 1]], \"layer\": \"玩法\"}]}\n```\n";
  fsx::atomic_write(added, by_hand);
  fs::last_write_time(added, fs::last_write_time(master()) - std::chrono::hours(24));
  log::Capture cap;
  auto dto = cmd::sync_masters(dir, *d);
  EXPECT_EQ(fsx::read_file(added), by_hand);
  std::string said;
  for (const auto& w : dto.warnings) said += w + "\n";
  EXPECT_NE(said.find("「关卡/00-手写.md」里的关卡「关卡 1」还没有编译进工程库"), std::string::npos) << said;
  // The next compile reads both levels of the name, and says so.
  const auto compiled = run_qvx({"compile", dir.string()});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  std::size_t safes = 0;
  for (const auto& c : store::list_canvases(*d))
    for (const auto& i : store::list_instances(*d, c.id)) safes += i.element_id == "el_builtin_safe" && i.pos_x == 1 && i.pos_y == 1;
  EXPECT_EQ(store::list_canvases(*d).size(), 2u);
  EXPECT_EQ(safes, 1u);
}

TEST_F(MasterSync, ACompileBesideALoopOfSavesAlwaysReadsTheMastersWhole) {
  compiled_once();
  auto d = db();
  log::Capture cap;
  std::atomic<bool> saving{true};
  std::thread saves([&] {
    // Each save renames the level: its master is written under the new name
    // and the old file removed.
    for (int i = 0; i < 40; ++i) {
      auto row = store::list_canvases(*d).at(0);
      row.name = "关卡 " + std::to_string(i % 2 ? 2 : 3);
      store::upsert_canvas(*d, row);
      try {
        cmd::sync_masters(dir, *d);
      } catch (const Error& e) {
        ADD_FAILURE() << "save: " << e.message();
      }
    }
    saving = false;
  });
  int compiles = 0;
  while (saving.load()) {
    cmd::CompileRequest req;
    req.writer = "cli";
    try {
      cmd::compile(dir, req);
    } catch (const Error& e) {
      EXPECT_EQ(e.message().find("读不到正本"), std::string::npos) << e.message();
    }
    ++compiles;
  }
  saves.join();
  EXPECT_GT(compiles, 0);
}

TEST_F(MasterSync, RefusedCompileLeavesTheMastersAlone) {
  compiled_once();
  rename_level("蓝流");
  std::string text = fsx::read_file(master());
  store::set_editor_lock(*db(), "cli:other:9", true);
  auto d = db();
  log::Capture cap;
  try {
    cmd::sync_masters(dir, *d);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("正本有错，本次没有保存（改动仍在工程库）：另一个命令行运行正在写这个工程（cli:other:9）", 0), 0u)
        << e.message();
  }
  EXPECT_EQ(fsx::read_file(master()), text);
  EXPECT_EQ(store::list_canvases(*d).at(0).name, "关卡 1");
}

}  // namespace
