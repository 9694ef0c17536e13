// Publish profiles, the venue document, project information and revision,
// master synchronisation and the edit lock.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/store/lock.hpp"
#include "testing/child_process.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class ProjectCommands : public testing::ProjectTest {
protected:
  Json profile_args(const std::string& id, const std::string& name) {
    return Json{{"id", id},           {"name", name},       {"canvasId", "cv1"},       {"deviceId", "dev_x"},
                {"layout", "row-major"}, {"universeRanges", "1-49:0:0"}, {"channelBase", 1}, {"stepChannelBase", 1},
                {"txTargetIp", "127.0.0.1"}, {"txPort", 6454},  {"rxListenIp", "127.0.0.1"}, {"rxPort", 6455},
                {"topologyMode", "star"}, {"numberingRule", "continuous"}};
  }
};

TEST_F(ProjectCommands, ProfilesSaveReplaceGetAndDeleteWithoutRaisingTheRevision) {
  const std::uint64_t rev = revision();
  EXPECT_EQ(ok("load_profiles"), Json::array());
  ok("save_profile", profile_args("p1", "b"));
  ok("save_profile", profile_args("p2", "a"));
  Json changed = profile_args("p1", "b");
  changed["txPort"] = 0;
  changed["deviceId"] = "";
  ok("save_profile", changed);
  Answer a = run("get_profile", Json{{"id", "p1"}});
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_EQ(a.data,
            R"({"id":"p1","name":"b","canvas_id":"cv1","device_id":"","layout":"row-major","universe_ranges":"1-49:0:0",)"
            R"("channel_base":1,"step_channel_base":1,"tx_target_ip":"127.0.0.1","tx_port":0,"rx_listen_ip":"127.0.0.1",)"
            R"("rx_port":6455,"topology_mode":"star","numbering_rule":"continuous"})");
  Json list = ok("load_profiles");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "p2");  // by name: "a" before "b"
  EXPECT_EQ(fails("get_profile", Json{{"id", "ghost"}}), "发布配置不存在: ghost");
  Json missing = profile_args("p3", "丙");
  missing.erase("rxPort");
  EXPECT_EQ(fails("save_profile", missing),
            "invalid args `rxPort` for command `save_profile`: command save_profile missing required key rxPort");
  EXPECT_EQ(ok("load_profiles").size(), 2u);

  store::PublishVersion v;
  v.id = "v1";
  v.profile_id = "p1";
  v.version = "1.0.0";
  store::insert_publish_version(db(), v);
  EXPECT_EQ(ok("delete_profile", Json{{"id", "p1"}}), nullptr);
  EXPECT_EQ(ok("delete_profile", Json{{"id", "ghost"}}), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM publish_versions WHERE profile_id='p1'"), "1");
  EXPECT_EQ(revision(), rev);
}

TEST_F(ProjectCommands, SiteFallsBackToTheStageRowAndSavesTextUnchanged) {
  const fs::path site = lib::site_json_path();
  // The new project has a stored stage payload: it is answered and copied to site.json.
  auto stage = store::load_stage(db());
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(ok("load_site"), *stage);
  EXPECT_EQ(fsx::read_file(site), *stage);
  // A broken site.json falls back again; the stage alias reads the same file.
  std::ofstream(site) << "{broken";
  EXPECT_EQ(ok("load_stage"), *stage);

  EXPECT_EQ(fails("save_stage", Json{{"payload", "{"}}), "场地数据不是合法 JSON");
  EXPECT_EQ(ok("load_site"), *stage);
  for (const char* doc : {"[]", "42", "null", "{ \"network\" :  {\"a\": 1} }"}) {
    EXPECT_EQ(ok("save_site", Json{{"payload", doc}}), nullptr);
    EXPECT_EQ(ok("load_stage"), doc);
  }
  EXPECT_EQ(*store::load_stage(db()), *stage);  // the project database is not written

  exec("DELETE FROM project_stage");
  fs::remove(site);
  EXPECT_EQ(ok("load_site"), nullptr);
}

TEST_F(ProjectCommands, ProjectInfoAndWorkKind) {
  Answer a = run("project_info");
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_EQ(a.data.rfind(R"({"path":)", 0), 0u) << a.data;
  Json info = Json::parse(a.data);
  EXPECT_EQ(info, (Json{{"path", made_.db_path}, {"name", "测试工程"}, {"is_default", false}, {"kind", "interactive"}}));

  const std::uint64_t rev = revision();
  EXPECT_EQ(ok("set_work_kind", Json{{"kind", "  show "}}), nullptr);
  EXPECT_EQ(store::get_meta(db(), "work_kind"), "show");
  EXPECT_EQ(ok("project_info")["kind"], "show");
  EXPECT_EQ(fails("set_work_kind", Json{{"kind", " Show"}}), "未知作品类型：Show");
  EXPECT_EQ(store::get_meta(db(), "work_kind"), "show");
  EXPECT_EQ(revision(), rev);
}

TEST_F(ProjectCommands, CompatibleProductsKeepOrderAndDuplicates) {
  EXPECT_EQ(ok("get_compatible_products"), Json::array());
  ok("set_compatible_products", Json{{"products", {"qp49", "甲", "qp49"}}});
  EXPECT_EQ(store::get_meta(db(), "compatible_products"), R"(["qp49","甲","qp49"])");
  EXPECT_EQ(ok("get_compatible_products"), (Json{"qp49", "甲", "qp49"}));
  for (const char* stored : {R"({"a":1})", "not json", R"(["a",1])"}) {
    store::set_meta(db(), "compatible_products", stored);
    EXPECT_EQ(ok("get_compatible_products"), Json::array()) << stored;
  }
}

TEST_F(ProjectCommands, RevisionReportsTheLockAndItsOwner) {
  Json r = ok("project_revision");
  EXPECT_EQ(r["revision"], revision());
  EXPECT_EQ(r["lastWriter"], "editor");
  EXPECT_EQ(r["rebuiltLevels"], Json::array());
  EXPECT_EQ(r["locked"], false);
  EXPECT_EQ(r["lockOwner"], "");
  EXPECT_EQ(r["lockMine"], false);
  EXPECT_EQ(r["lockStale"], false);
  EXPECT_EQ(r["lockAgeSecs"], 0);

  ok("set_editor_lock", Json{{"on", true}});
  r = ok("project_revision");
  EXPECT_EQ(r["locked"], true);
  EXPECT_EQ(r["lockMine"], true);
  EXPECT_EQ(r["lockOwner"], cmd::editor_lock_owner());

  ok("set_editor_lock", Json{{"on", false}});
  store::set_editor_lock(db(), "cli:box:42", true);
  r = ok("project_revision");
  EXPECT_EQ(r["lockOwner"], "cli:box:42");
  EXPECT_EQ(r["lockMine"], false);
  store::set_meta(db(), "lock_heartbeat", "1");  // long ago
  r = ok("project_revision");
  EXPECT_EQ(r["lockStale"], true);
  EXPECT_GT(r["lockAgeSecs"].get<std::int64_t>(), 300);
}

TEST_F(ProjectCommands, EditLockTakesReleasesAndBeats) {
  const std::uint64_t rev = revision();
  Answer a = run("set_editor_lock", Json{{"on", true}});
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_EQ(a.data, R"({"ok":true,"revision":)" + std::to_string(rev + 1) + "}");
  EXPECT_EQ(ok("set_editor_lock", Json{{"on", true}})["revision"], rev + 2);
  EXPECT_EQ(store::get_meta(db(), "editor_lock"), cmd::editor_lock_owner());
  EXPECT_EQ(last_writer(), "editor");
  store::set_meta(db(), "lock_heartbeat", "5");
  EXPECT_EQ(ok("touch_editor_lock"), true);
  EXPECT_NE(store::get_meta(db(), "lock_heartbeat"), "5");

  ok("set_editor_lock", Json{{"on", false}});
  EXPECT_EQ(ok("touch_editor_lock"), false);
  EXPECT_EQ(store::get_meta(db(), "lock_heartbeat"), "");

  // Another owner (qvx) holds a live lock: no heartbeat of ours, no take-over,
  // but a release clears it whoever holds it.
  store::set_editor_lock(db(), "cli:box:42", true);
  store::set_meta(db(), "lock_heartbeat", std::to_string(lib::unix_now() - 10));
  const auto beat = store::get_meta(db(), "lock_heartbeat");
  EXPECT_EQ(ok("touch_editor_lock"), false);
  EXPECT_EQ(store::get_meta(db(), "lock_heartbeat"), beat);
  const std::uint64_t held = revision();
  EXPECT_EQ(fails("set_editor_lock", Json{{"on", true}}), "写权已被 cli:box:42 持有，无法加锁");
  EXPECT_EQ(revision(), held);
  ok("set_editor_lock", Json{{"on", false}});
  EXPECT_EQ(store::get_meta(db(), "editor_lock"), "");

  // The holder is a process of this computer that has ended: it is named as
  // gone, with when its lock can be taken over (a lock counts as stale once
  // its heartbeat is older than 300 s).
  const std::string gone = "editor:" + lib::computer_name() + ":" + std::to_string(stop_test::dead_pid());
  store::set_editor_lock(db(), gone, true);
  store::set_meta(db(), "lock_heartbeat", std::to_string(lib::unix_now() - 100));
  const std::string refused = fails("set_editor_lock", Json{{"on", true}});
  EXPECT_EQ(refused.rfind("写权登记在 " + gone + " 名下，但这个进程已经不在本机运行了（它没有正常退出，留下了这把锁）："
                          "锁已 10",
                          0),
            0u)
      << refused;
  EXPECT_NE(refused.find(" 秒没心跳，满 300 秒算过期——约 20"), std::string::npos) << refused;
  EXPECT_NE(refused.find(" 秒后再开始编辑，就会接管它"), std::string::npos) << refused;
  EXPECT_EQ(store::get_meta(db(), "editor_lock"), gone);
  store::set_meta(db(), "lock_heartbeat", std::to_string(lib::unix_now() - 301));
  ok("set_editor_lock", Json{{"on", true}});
  EXPECT_EQ(store::get_meta(db(), "editor_lock"), cmd::editor_lock_owner());
  ok("set_editor_lock", Json{{"on", false}});

  for (const char* bad : {R"({"on":"true"})", R"({"on":1})", "{}"})
    EXPECT_EQ(fails("set_editor_lock", std::string_view(bad)).rfind("invalid args `on` for command `set_editor_lock`: ", 0), 0u)
        << bad;
}

// The lock commands meeting another program's write past the busy time-out
// name it, as the other writers do, and change nothing.
TEST_F(ProjectCommands, LockCommandsNameADatabaseAnotherProgramHolds) {
  ok("set_editor_lock", Json{{"on", true}});
  struct Case {
    const char* command;
    Json args;
    const char* action;
  } cases[] = {
      {"set_editor_lock", Json{{"on", false}}, "放开编辑权"},
      {"set_editor_lock", Json{{"on", true}}, "取编辑权"},
      {"touch_editor_lock", Json::object(), "编辑锁心跳"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto beat = store::get_meta(db(), "lock_heartbeat");
    const std::uint64_t rev = revision();
    EXPECT_EQ(fails_while_another_program_writes(c.command, c.args),
              std::string(c.action) + "没有执行：工程库「" + made_.db_path +
                  "」正被另一个程序占着，等了 5 秒它还没放开：编辑锁没有改动；等它结束后再试");
    EXPECT_EQ(store::editor_lock(db()), cmd::editor_lock_owner());
    EXPECT_EQ(store::get_meta(db(), "lock_heartbeat"), beat);
    EXPECT_EQ(revision(), rev);
  }
  ok("set_editor_lock", Json{{"on", false}});
}

// Not a test of its own: the editor's commands in a child process (started
// by exec) that takes the edit lock of the current project as the front end
// does, says so to its parent and waits for a signal, handled as the editor
// program handles it.
TEST(EditorLockChild, DISABLED_TakeAndWait) {
  if (!std::getenv("TAVIK_EDITOR_LOCK_CHILD")) GTEST_SKIP() << "started by EditorLockOnSignal";
  cmd::handle_interrupts();
  const Answer a = testing::Calls::run("set_editor_lock", Json{{"on", true}});
  stop_test::tell_parent(a.ok() ? "locked" : "failed " + a.data);
  for (;;) ::pause();
}

// The editor stopped by SIGINT, SIGTERM or a closed terminal (SIGHUP) gives
// back the edit lock it holds, as qvx does, before the process ends: other
// editors and qvx find the project free at once.
TEST_F(ProjectCommands, TheEditorStoppedByASignalGivesItsLockBack) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    stop_test::ExecChild child("EditorLockChild.DISABLED_TakeAndWait", {{"TAVIK_EDITOR_LOCK_CHILD", "1"}},
                               env_.root());
    ASSERT_EQ(child.read_line(), "locked") << child.log();
    const std::string owner = "editor:" + lib::computer_name() + ":" + std::to_string(child.pid());
    EXPECT_EQ(store::editor_lock(db()), owner);
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_EQ(store::editor_lock(db()), std::nullopt);
  }
}

// The editor's save to master text in a child process whose signal arrives
// at a step of the compile the save runs first; its answer is "ok" or
// "error: {message}".
const test_child::Role kSaveStoppedChild("editor-save.stopped", [](const test_child::Params& a) -> int {
  stop_test::editor_work(a, cmd::set_compile_step_hook, [&]() -> std::string {
    const Answer r = testing::Calls::run("save_to_md");
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

// Ctrl-C, SIGTERM or a closed terminal (SIGHUP) while the editor's save
// compiles a master changed by hand, or before (as it begins, or while it
// waits for another program's save or compile): before the compile commits,
// the save
// stops with the database as it was and the master untouched; at the
// compile's last step (committed), it stops before it writes the masters
// back, says that the database has the change and the masters were not
// written, leaves no temporary file, and the process ends with 128 + the
// signal, not as a save that finished. The next save writes them.
TEST_F(ProjectCommands, ASaveStoppedAtItsCompileSaysWhatItLeft) {
  {
    log::Capture quiet;
    cmd::CompileRequest req;
    req.writer = "cli";
    cmd::compile(dir(), req);
  }
  const fs::path master = cmd::list_masters(dir()).at(0);
  const std::string compiled_text = fsx::read_file(master);
  const std::string level = store::list_canvases(db()).at(0).id;
  const auto level_name = [&] { return store::get_canvas(db(), level)->name; };
  const std::string was = level_name();
  struct Case {
    const char* step;
    int sig;
    bool committed;
    bool turn_held = false;  // another program's save or compile holds the project's turn
  } cases[] = {
      {"saving", SIGINT, false},
      {"save-waiting", SIGTERM, false, true},
      {"locked", SIGTERM, false},
      {"compiling", SIGHUP, false},
      {"compiled", SIGINT, true},
      {"compiled", SIGTERM, true},
      {"compiled", SIGHUP, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " signal " + std::to_string(c.sig));
    // The master changed by hand: a new name, and a blank line the save
    // would not write.
    const std::string name = "手改 " + std::to_string(++round);
    std::string text = compiled_text;
    const auto at = text.find(was);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, was.size(), name);
    text += "\n\n";
    fsx::atomic_write(master, text);
    const std::string before = level_name();
    std::optional<fsx::ProjectLock> turn;
    if (c.turn_held) turn.emplace(dir(), ".vrk");
    const stop_test::Interrupted r = stop_test::run_interrupted(c.sig, c.step, "editor-save.stopped", {});
    turn.reset();
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig) << r.said;
    EXPECT_EQ(r.said, c.committed ? "error: 保存被中断：收到停止信号。正本里改过的关卡已编译进工程库，但工程库还没有写回正本"
                                    "（正本没有改动）；下次保存时会写回"
                                  : "error: 保存被中断：收到停止信号，这次保存没有改动工程库，也没有写正本");
    EXPECT_EQ(level_name(), c.committed ? name : before);
    EXPECT_EQ(fsx::read_file(master), text);
    for (const auto& n : fsx::names_at(fsx::open_root(master.parent_path())))
      EXPECT_NE(n.front(), '.') << n;  // no temporary or staged file
    EXPECT_EQ(store::editor_lock(db()), std::nullopt);
  }
  // The next save writes the masters back (as it writes them: the hand's
  // blank lines go).
  const std::string hand = fsx::read_file(master);
  const Answer saved = run("save_to_md");
  ASSERT_TRUE(saved.ok()) << saved.data;
  const auto masters = cmd::list_masters(dir());
  ASSERT_EQ(masters.size(), 1u);
  const std::string written = fsx::read_file(masters[0]);
  EXPECT_NE(written.find("手改 " + std::to_string(round)), std::string::npos) << written;
  EXPECT_NE(written, hand);
}

TEST_F(ProjectCommands, MasterSyncWritesLevelsBackAndReportsThem) {
  Answer a = run("save_to_md");
  ASSERT_TRUE(a.ok()) << a.data;
  auto dto = nlohmann::ordered_json::parse(a.data);
  std::vector<std::string> keys;
  for (auto& [k, v] : dto.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "removed", "warnings", "compiled", "audioClips"}));
  EXPECT_EQ(dto["compiled"], Json::array());  // never compiled: the database is written to the masters
  EXPECT_EQ(dto["files"], 1);
  EXPECT_EQ(cmd::list_masters(dir()).size(), 1u);

  EXPECT_EQ(ok("sync_md_now"), "已同步 1 份正本");
  const std::string level = ok("load_canvases")[0]["id"];
  ok("delete_canvas", Json{{"id", level}});
  EXPECT_EQ(ok("sync_md_now"), "已同步 0 份正本，删除旧文件 1");
  EXPECT_TRUE(cmd::list_masters(dir()).empty());
}

TEST_F(ProjectCommands, MasterSyncNeedsAProjectFolder) {
  lib::set_current_project("", "无目录");
  EXPECT_EQ(fails("save_to_md"), "没有当前工程");
  EXPECT_EQ(fails("sync_md_now"), "没有当前工程");
  EXPECT_FALSE(fs::exists("editor.db"));
}

TEST_F(ProjectCommands, BytesBodyRunsACommandWithoutArguments) {
  Answer a = run("project_revision", std::string_view());
  EXPECT_TRUE(a.ok());
  a = call("project_revision", Body::bytes("\x01\x02"));
  EXPECT_EQ(a.kind, Answer::Kind::Json);
  a = call("set_work_kind", Body::bytes("\x01\x02"));
  EXPECT_EQ(a.data,
            "invalid args `kind` for command `set_work_kind`: command set_work_kind expected a value for key kind but "
            "the IPC call used a bytes payload");
}

}  // namespace
}  // namespace tavik::commands
