#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;
using qvx::testing::run_qvx;
using qvx::testing::wav_tone;

namespace {

const char* kLevel =
    "## 第一关\n```json\n"
    R"({"grid": [3, 2], "layers": [{"name": "a"}], "totalFrames": 60,)"
    R"( "objects": [{"layer": "a", "element": "ELIMINATE", "at": [[0, 0]]}], "audio": [{"resource": "ding"}]})"
    "\n```\n";

// A project of `qvx new` whose level plays an imported sound, with a
// profile whose light target and return port stay on this machine.
class QvxPublish : public ::testing::Test {
protected:
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "floor";
  std::string wav = wav_tone(8000, 1600);
  udp::Socket sink = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  std::string sound_id;

  void SetUp() override {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"new", dir.string(), "--grid", "3x2"}).status, 0);
    { std::ofstream(t / "ding.wav", std::ios::binary) << wav; }
    auto imported = run_qvx({"asset", "import", dir.string(), (t / "ding.wav").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    sound_id = imported.out.substr(0, imported.out.find('\t'));
    ASSERT_EQ(imported.out, sound_id + "\taudio\tding\n");
    { std::ofstream(dir / u8("关卡") / u8("01-关卡-1.md"), std::ios::binary | std::ios::trunc) << kLevel; }
    auto compiled = run_qvx({"compile", dir.string()});
    ASSERT_EQ(compiled.status, 0) << compiled.err << compiled.out;

    auto db = store::open(dir / "data.sqlite");
    store::Device dev;
    dev.id = "dev_loop";
    dev.name = "本机回环";
    dev.kind = "simulator";
    dev.protocol = "artnet";
    dev.tile_count = 6;
    dev.tx_ip = "127.0.0.1";
    dev.rx_ip = "127.0.0.1";
    dev.port = sink.local_address().port();
    dev.numbering_rule = "continuous";
    store::upsert_device(*db, dev);
    store::PublishProfile p;
    p.id = "p_loop";
    p.name = "本机";
    p.canvas_id = store::list_canvases(*db).front().id;
    p.device_id = dev.id;
    p.tx_target_ip = "127.0.0.1";
    p.tx_port = sink.local_address().port();
    p.rx_listen_ip = "127.0.0.1";
    auto probe = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
    p.rx_port = probe.local_address().port();
    store::upsert_profile(*db, p);
  }
};

}  // namespace

TEST_F(QvxPublish, ImportedSoundTravelsInThePublishedArtifact) {
  log::Capture cap;
  auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop", "--note", "首演"});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  const fs::path archive = fs::absolute(dir) / u8("交付产物") / "p_loop" / "1.0.0.vrka";
  EXPECT_NE(r.out.find("已发布版本 1.0.0（发布配置 p_loop）"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("归档：" + archive.string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 关 / 0 个转场片段 / 2 个素材 / 6 块灯 / 1 个 universe"), std::string::npos) << r.out;
  // The archive line names the same count the same way.
  EXPECT_NE(cap.out().find(" KB，1 关 / 1 个 universe）\n"), std::string::npos) << cap.out();

  artifact::Artifact a = artifact::read_artifact(fsx::read_file(archive));
  EXPECT_EQ(a.version, "1.0.0");
  std::vector<std::string> ids;
  for (const auto& res : a.resources) ids.push_back(res.id);
  EXPECT_EQ(ids, (std::vector<std::string>{sound_id, "res_std_tile_correct"}));
  EXPECT_EQ(a.resources[0].data_b64, hash::base64_encode(wav));
  EXPECT_EQ(a.resources[0].mime, "audio/wav");
  ASSERT_EQ(a.levels.size(), 1u);
  ASSERT_FALSE(a.levels[0].sounds.empty());
  EXPECT_EQ(a.levels[0].sounds[0].resource_id, sound_id);
  {
    auto db = store::open(dir / "data.sqlite");
    auto row = store::latest_publish_version(*db, "p_loop");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->note, "首演");
  }

  // The player core takes the artifact in with its sound.
  player::PlayerConfig cfg;
  cfg.send_port = sink.local_address().port();
  cfg.listen_address = "127.0.0.1";
  cfg.listen_port = 0;
  player::PlayerCore core(std::move(cfg));
  const auto info = player::load_package(core, std::move(a));
  EXPECT_EQ(info.resource_count, 2u);
  ASSERT_EQ(info.levels.size(), 1u);
  EXPECT_EQ(info.levels[0].sounds, 1u);

  // The next publish is the next version; a version already published is refused.
  EXPECT_NE(run_qvx({"publish", dir.string(), "--profile", "p_loop"}).out.find("已发布版本 1.0.1"), std::string::npos);
  r = run_qvx({"publish", dir.string(), "--profile", "p_loop", "--version", "1.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "版本 1.0.1 已存在：换个版本号，或用默认的下一版\n");
}

TEST_F(QvxPublish, RunPlaysTheImportedSound) {
  log::Capture cap;
  auto r = run_qvx({"run", dir.string(), "--frames", "20", "--profile", "p_loop"});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  EXPECT_NE(r.out.find("已播放 20 帧"), std::string::npos) << r.out;
  EXPECT_NE(cap.all().find("音频：2 个素材随包载入"), std::string::npos) << cap.all();
  EXPECT_NE(cap.all().find("[audio] 解码 " + sound_id + "：8000 Hz / 1 ch / 200 ms"), std::string::npos) << cap.all();
}

TEST_F(QvxPublish, RefusalsLeaveNoTrace) {
  log::Capture cap;
  // A folder standing where the archive of a version goes.
  const fs::path in_the_way = fs::absolute(dir) / u8("交付产物") / "p_loop" / "1.0.11.vrka";
  fs::create_directories(in_the_way);
  fs::create_directories(t / "plain");  // a folder, but no project
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"publish", dir.string(), "--version", "1.2"}, "版本号要写成 x.y.z（三段数字），收到「1.2」\n"},
      {{"publish", dir.string(), "--profile", "../up"}, "发布配置 id 不能用作文件名：「../up」（不能为空，不能含 / \\ 或 ..）\n"},
      {{"publish", dir.string(), "--profile", "none"}, "发布配置不存在：none（qvx profile list 看看有哪些）\n"},
      {{"publish", (t / "nothing").string()}, "工程目录不存在：" + (t / "nothing").string() + "\n"},
      {{"publish", (t / "plain").string()}, "不是引擎工程目录（没有 data.sqlite）：" + (t / "plain").string() + "\n"},
      {{"publish", dir.string(), "extra"},
       "多出来的参数「extra」看不懂（用法：qvx publish <工程> [--profile 配置id] [--version X.Y.Z] [--note 说明]）\n"},
      {{"publish", dir.string(), "--profile", "p_loop", "--version", "1.0.11"},
       "归档产物写入失败: 「" + in_the_way.string() + "」是一个文件夹，归档产物放不进去：挪走它再发布\n"},
      {{"asset", "import", dir.string()}, "缺少要导入的文件（用法：qvx asset import <工程> <文件>...）\n"},
      {{"asset", "import", dir.string(), (t / "nope.wav").string()}, "文件不存在：" + (t / "nope.wav").string() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run_qvx(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  std::vector<std::string> delivered;
  for (const auto& e : fs::recursive_directory_iterator(dir / u8("交付产物")))
    if (e.path() != in_the_way && e.path() != in_the_way.parent_path()) delivered.push_back(e.path().string());
  EXPECT_TRUE(delivered.empty()) << delivered.front();
  EXPECT_TRUE(fs::is_empty(in_the_way));
  EXPECT_FALSE(fs::exists(dir / "up"));

  // The same file again keeps its id.
  auto again = run_qvx({"asset", "import", dir.string(), (t / "ding.wav").string()});
  EXPECT_EQ(again.out, sound_id + "\taudio\tding\n");
}

// A path that is no project folder (none there, a file, the levels folder)
// is named for what it is by every engine command alike, with the project
// folder to write instead, before anything is read or written.
TEST_F(QvxPublish, APathThatIsNoProjectFolderIsNamedForWhatItIs) {
  log::Capture quiet;
  const std::string levels = (dir / u8("关卡")).string();
  const std::string master = (dir / u8("关卡") / u8("01-关卡-1.md")).string();
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {(t / "nothing").string(), "工程目录不存在：" + (t / "nothing").string()},
      {(dir / "project.json").string(),
       (dir / "project.json").string() + " 是一个文件，不是工程目录：请写它所在的工程目录 " + dir.string()},
      {master, master + " 是一个文件，不是工程目录：请写它所在的工程目录 " + dir.string()},
      {(t / "ding.wav").string(),
       (t / "ding.wav").string() + " 是一个文件，不是工程目录：请写工程目录（放着 data.sqlite 和 关卡/ 的文件夹）"},
      {levels, levels + " 是工程的关卡文件夹 关卡/，不是工程目录：请写工程目录 " + dir.string() + "（在 关卡/ 里面时写 ..）"},
      {levels + "/", levels + "/ 是工程的关卡文件夹 关卡/，不是工程目录：请写工程目录 " + dir.string() +
                         "（在 关卡/ 里面时写 ..）"},
  };
  const auto revision = store::revision(*store::open(dir / "data.sqlite"));
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"compile", c.path},
             {"compile", c.path, "--dry-run"},
             {"run", c.path, "--frames", "1"},
             {"publish", c.path},
             {"asset", "import", c.path, (t / "ding.wav").string()},
             {"profile", "list", c.path}}) {
      SCOPED_TRACE(args[0] + " " + c.path);
      const auto r = run_qvx(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // Run inside the levels folder as ".": the folder it stands for is named.
  const fs::path was = fs::current_path();
  fs::current_path(dir / u8("关卡"));
  const auto r = run_qvx({"compile", "."});
  fs::current_path(was);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "当前目录 " + levels + " 是工程的关卡文件夹 关卡/，不是工程目录：请写工程目录 " + dir.string() +
                       "（在 关卡/ 里面时写 ..）\n");
  auto db = store::open(dir / "data.sqlite");
  EXPECT_EQ(store::revision(*db), revision);
  EXPECT_EQ(store::editor_lock(*db), std::nullopt);
  EXPECT_TRUE(store::list_publish_versions(*db, "p_loop", 5).empty());
}

// --level finds a level as the player does (name, id, number); one it does
// not find is refused listing the levels, before anything is played.
TEST_F(QvxPublish, RunNamesTheLevelsWhenTheNamedOneIsMissing) {
  log::Capture quiet;
  auto r = run_qvx({"run", dir.string(), "--profile", "p_loop", "--frames", "1", "--level", "不存在"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "找不到关卡「不存在」。可用的有：第一关\n");
  EXPECT_EQ(r.out, "");
  log::Capture cap;
  r = run_qvx({"run", dir.string(), "--profile", "p_loop", "--frames", "1", "--level", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(cap.out().find("[core] 入口关设为：第一关（第 1 / 1 关）"), std::string::npos) << cap.out();
}

// A run whose step port another process holds says which process (when
// this user's processes show it), the port and what to do.
TEST_F(QvxPublish, RunNamesWhoHoldsTheStepPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string port = std::to_string(ntohs(at.sin_port));
  {
    auto db = store::open(dir / "data.sqlite");
    auto profile = *store::get_profile(*db, "p_loop");
    profile.rx_port = ntohs(at.sin_port);
    store::upsert_profile(*db, profile);
  }
  const std::string failure = "收踩监听启动失败（127.0.0.1:" + port + "）";
  const std::string advice = "占着：一台电脑上同一个端口只能有一个播放在收踩踏包。";
  log::Capture quiet;
  // Held by this process, which the lookup leaves out: no one to name.
  auto r = run_qvx({"run", dir.string(), "--profile", "p_loop", "--frames", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(failure)) << r.err;
  EXPECT_NE(r.err.find("\n收踩端口 " + port + " 已被另一个程序（多半是另一个 qvx run，或编辑器在试玩/播放）" + advice +
                       "先结束它，再运行这次 qvx run\n"),
            std::string::npos)
      << r.err;
  // Held by another process: named by its id and command line.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, fd == 100 ? 101 : 100);
  pid_t child = 0;
  char sleep_word[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_word, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  r = run_qvx({"run", dir.string(), "--profile", "p_loop", "--frames", "1"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(failure)) << r.err;
  const std::string pid = std::to_string(child);
  EXPECT_NE(r.err.find("\n收踩端口 " + port + " 已被进程 " + pid + "（sleep 30）" + advice + "先结束它（在它的终端按 Ctrl-C，或 kill " +
                       pid + "），再运行这次 qvx run\n"),
            std::string::npos)
      << r.err;
}

// A grid just past what 256 universes carry is refused by publish and run
// before anything is written or baked: the level is also one the bake would
// refuse (513 cells on a side), so a bake that ran first would have answered
// with its own message.
TEST_F(QvxPublish, AGridPastTheUniverseLimitIsRefusedBeforeTheBake) {
  {
    auto db = store::open(dir / "data.sqlite");
    auto level = store::list_canvases(*db).front();
    level.width = 513;
    level.height = 85;
    store::upsert_canvas(*db, level);
  }
  const std::string refusal =
      "universe 超出 255 上限，请缩小格阵：513×85 共 43605 格要 257 个 universe（每个 170 格；universe 编号 0~255，最多 "
      "256 个，即 43520 格），能放下的最大格阵约 512×84\n";
  auto profiles = [&] { return store::list_profiles(*store::open(dir / "data.sqlite")).size(); };
  struct Case {
    std::vector<std::string> args;
    bool without_profiles = false;  // the automatic profile would be made
  };
  const std::vector<Case> cases = {
      {{"publish", dir.string(), "--profile", "p_loop"}},
      {{"run", dir.string(), "--frames", "1", "--profile", "p_loop"}},
      {{"publish", dir.string()}, true},
      {{"run", dir.string(), "--frames", "1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.without_profiles ? " without profiles" : ""));
    if (c.without_profiles) store::delete_profile(*store::open(dir / "data.sqlite"), "p_loop");
    const std::size_t before = profiles();
    log::Capture cap;
    const auto r = run_qvx(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cap.all().find("烘焙"), std::string::npos) << cap.all();
    EXPECT_EQ(profiles(), before);
    EXPECT_FALSE(fs::exists(dir / u8("交付产物") / "p_loop"));
    EXPECT_FALSE(fs::exists(dir / u8("交付产物") / "__auto_try"));
    auto db = store::open(dir / "data.sqlite");
    EXPECT_EQ(store::editor_lock(*db), std::nullopt);
    EXPECT_FALSE(store::latest_publish_version(*db, "p_loop"));
  }
}

TEST_F(QvxPublish, VersionTextsAreReadOneWay) {
  log::Capture cap;
  const std::string shape = "版本号要写成 x.y.z（三段数字），收到「{}」\n";
  for (const char* bad : {" v 1.2.4", "01.0.0", "1.01.0", "99999999999999999999.0.0", "4294967296.0.0",
                          "1.0.18446744073709551615", "vv1.0.0", "1.2", "", "   "}) {
    auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop", "--version", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.err, fmt::format(fmt::runtime(shape), std::string(text::trim(bad)))) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / u8("交付产物") / "p_loop"));

  // One leading "v" and blanks around are read away; the stored version,
  // its archive and the lookup of play all use the plain "x.y.z".
  auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop", "--version", " v4294967295.0.7 "});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  EXPECT_TRUE(fs::is_regular_file(dir / u8("交付产物") / "p_loop" / "4294967295.0.7.vrka"));
  r = run_qvx({"publish", dir.string(), "--profile", "p_loop", "--version", "4294967295.0.7"});
  EXPECT_EQ(r.err, "版本 4294967295.0.7 已存在：换个版本号，或用默认的下一版\n");
  auto db = store::open(dir / "data.sqlite");
  EXPECT_TRUE(store::get_publish_version(*db, "p_loop", "4294967295.0.7"));
  // The next default follows it, within the range.
  r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
  EXPECT_NE(r.out.find("已发布版本 4294967295.0.8"), std::string::npos) << r.out << r.err;
}

TEST_F(QvxPublish, ChecksComeBeforeWrites) {
  log::Capture cap;
  // Files that cannot be imported are refused before any is stored.
  fs::create_directories(t / "sounds");
  { std::ofstream(t / "noise.mp3", std::ios::binary) << std::string(4000, '\x5a'); }
  { std::ofstream(t / "notes.wav", std::ios::binary) << "just some text"; }
  auto resources = [&] { return store::list_resources(*store::open(dir / "data.sqlite")).size(); };
  const std::size_t before = resources();
  auto r = run_qvx({"asset", "import", dir.string(), (t / "sounds").string()});
  EXPECT_EQ(r.err, "这是文件夹，不是文件：" + (t / "sounds").string() + "\n");
  { std::ofstream(t / "dong.wav", std::ios::binary) << wav_tone(8000, 800); }
  { std::ofstream(t / "pic.png", std::ios::binary) << "picture bytes"; }
  for (const char* name : {"noise.mp3", "notes.wav"}) {
    r = run_qvx({"asset", "import", dir.string(), (t / "dong.wav").string(), (t / "pic.png").string(),
                 (t / name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("声音文件解不开：" + (t / name).string() + "（", 0), 0u) << r.err;
    // The good files were not imported either, and the message says so.
    EXPECT_TRUE(r.err.ends_with("）\n其余 2 个文件也都没有导入：有一个文件导入不了，就一个也不导入\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(resources(), before);
  // A file that passes the checks and fails while it is stored (an empty
  // picture): the files before it are imported, and the message says which
  // were not.
  { std::ofstream(t / "empty.png", std::ios::binary); }
  r = run_qvx({"asset", "import", dir.string(), (t / "pic.png").string(), (t / "empty.png").string(),
               (t / "dong.wav").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "文件是空的\n上面 1 个文件已导入，" + (t / "empty.png").string() + " 没有导入，后面 1 个文件也没有导入\n");
  EXPECT_TRUE(r.out.ends_with("\timage\tpic\n")) << r.out;
  EXPECT_EQ(resources(), before + 1);

  // 交付产物 as a link is refused before anything is baked.
  fs::create_directories(t / "outside");
  fs::remove_all(dir / u8("交付产物"));
  fs::create_directory_symlink(t / "outside", dir / u8("交付产物"));
  r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "路径越界：「交付产物」是链接，工程里的文件夹不经由链接读写\n");
  EXPECT_EQ(cap.all().find("烘焙"), std::string::npos) << cap.all();
  EXPECT_TRUE(fs::is_empty(t / "outside"));
}

TEST_F(QvxPublish, TemporaryArchivesOfStoppedRunsAreRemoved) {
  log::Capture cap;
  const fs::path delivery = dir / u8("交付产物");
  const fs::path folder = delivery / "p_loop";
  fs::create_directories(folder);
  const std::string dead = std::to_string(stop_test::dead_pid());
  const std::vector<fs::path> stale = {folder / (".1.0.0.vrka.tmp-" + fsx::temp_host_tag() + "-" + dead + "-0"),
                                       delivery / ("..artifact_p_loop.vrka.publishing.tmp-" + fsx::temp_host_tag() + "-" + dead + "-3")};
  // Pid 1 runs: its file is no leftover; other files are not ours to touch.
  const std::vector<fs::path> kept = {folder / ".1.0.0.vrka.tmp-1-0", folder / (".notes.txt.tmp-" + dead + "-0")};
  for (const auto& p : stale) std::ofstream(p) << "x";
  for (const auto& p : kept) std::ofstream(p) << "x";
  auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;

  // What a stop by Ctrl-C or SIGTERM does once the publish has stopped:
  // this run's own staged files and their temporary files go.
  const std::string me = std::to_string(::getpid());
  const std::string staged_archive = ".1.0.1.vrka." + me + ".publishing";
  const std::string staged_copy = ".artifact_p_loop.vrka." + me + ".publishing";
  const std::vector<fs::path> own = {folder / staged_archive, folder / ("." + staged_archive + ".tmp-" + fsx::temp_host_tag() + "-" + me + "-9"),
                                     delivery / staged_copy};
  {
    publish_cmd::PublishTemps temps(std::make_shared<const fsx::Dir>(fsx::open_root(delivery)),
                                    std::make_shared<const fsx::Dir>(fsx::open_root(folder)), staged_archive,
                                    staged_copy);
    for (const auto& p : own) std::ofstream(p) << "x";
    cmd::run_interrupt_releases();
    for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  }
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_regular_file(folder / "1.0.0.vrka"));
}

namespace {

// `qvx` with the arguments `args`, run by a child process that is killed
// (ends with 9) when its publish reaches `step`.
const test_child::Role kQvxKilledChild("qvx-publish.killed", [](const test_child::Params& a) {
  publish_cmd::set_publish_step_hook([step = a.at("step")](std::string_view at) {
    if (at == step) ::_exit(9);
  });
  log::Capture quiet;
  run_qvx(test_child::get_list(a, "args"));
  return 0;  // the step was not reached
});

// Runs `qvx` with `args` in a child process killed when its publish reaches
// `step`; the child's wait status.
int qvx_publish_killed_at(const std::vector<std::string>& args, const std::string& step) {
  test_child::Params params{{"step", step}};
  test_child::put_list(params, "args", args);
  return test_child::wait(test_child::start("qvx-publish.killed", params));
}

// `qvx` with the arguments `args` run as the program runs it (its exit
// status is the child's), its standard output and error to `out` (only
// its output when `only_stdout` is set); its publish meets SIGINT at `step`
// when one is given.
const test_child::Role kQvxProgramChild("qvx-publish.program", [](const test_child::Params& a) {
  const int out = test_child::fd(a, "out");
  ::dup2(out, STDOUT_FILENO);
  if (a.contains("err")) {
    const int err = test_child::fd(a, "err");
    ::dup2(err, STDERR_FILENO);
    ::close(err);
  } else if (!a.contains("only_stdout")) {
    ::dup2(out, STDERR_FILENO);
  }
  ::close(out);
  if (a.contains("step")) {
    publish_cmd::set_publish_step_hook([step = a.at("step")](std::string_view at) {
      if (at != step) return;
      ::raise(SIGINT);
      while (!cmd::stop_asked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  return qvx::run_program(test_child::get_list(a, "args"));
});

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `qvx publish` in a child process whose SIGINT arrives when the
// publish reaches `step`; its answer is "{exit status}\n{standard
// output}{standard error}" of the run.
const test_child::Role kQvxInterruptedChild("qvx-publish.interrupted", [](const test_child::Params& a) -> int {
  stop_test::interrupted_work(a, publish_cmd::set_publish_step_hook, [&] {
    log::Capture quiet;
    const auto r = run_qvx(test_child::get_list(a, "args"));
    return std::to_string(r.status) + "\n" + r.out + r.err;
  }, [](const std::string& answer) { return answer.starts_with("0\n"); });
});

stop_test::Interrupted qvx_publish_interrupted(const std::vector<std::string>& args, const std::string& step) {
  test_child::Params params;
  test_child::put_list(params, "args", args);
  return stop_test::run_interrupted(SIGINT, step, "qvx-publish.interrupted", params);
}

}  // namespace

// Whatever step a publish is stopped at, the version row, its archive and
// the delivery copy agree: a stop before the row leaves none of the new
// files; a kill after it is completed by the next run.
TEST_F(QvxPublish, StoppedOrKilledPublishesLeaveRowArchiveAndDeliveryCopyInStep) {
  const fs::path delivery = dir / u8("交付产物");
  const fs::path folder = delivery / "p_loop";
  const fs::path copy = delivery / "artifact_p_loop.vrka";
  const std::vector<std::string> args = {"publish", dir.string(), "--profile", "p_loop"};
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx(args).status, 0);
  }
  const std::string first = fsx::read_file(folder / "1.0.0.vrka");
  auto row_of = [&](const char* version) {
    return store::get_publish_version(*store::open(dir / "data.sqlite"), "p_loop", version).has_value();
  };

  // An interrupt before the row: the run stops at its next check and fails;
  // only then are its staged files removed.
  for (const char* step : {"archive-staged", "delivery-staged"}) {
    SCOPED_TRACE(step);
    const stop_test::Interrupted r = qvx_publish_interrupted(args, step);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGINT);
    EXPECT_EQ(r.said, "1\n发布被中断：收到停止信号，这个版本没有发布；已发布的产物没有改动\n");
    EXPECT_FALSE(row_of("1.0.1"));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"1.0.0.vrka"});
    EXPECT_EQ(names_in(delivery), std::vector<std::string>{"artifact_p_loop.vrka"});
    EXPECT_EQ(fsx::read_file(copy), first);
    EXPECT_FALSE(store::editor_lock(*store::open(dir / "data.sqlite")));
  }
  // An interrupt while the row and the renames are made waits for them: the
  // version is whole, recorded and delivered, and the run says so and ends
  // with 0 (the interrupt came too late to stop it).
  for (const char* step : {"recorded", "placed"}) {
    SCOPED_TRACE(step);
    const stop_test::Interrupted r = qvx_publish_interrupted(args, step);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.said.rfind("0\n已发布版本 1.0.1（发布配置 p_loop）", 0), 0u) << r.said;
    EXPECT_NE(r.said.find("\n收到停止信号时版本 1.0.1 已经记录，来不及停下：这次发布已完成\n"), std::string::npos) << r.said;
    EXPECT_TRUE(row_of("1.0.1"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"1.0.0.vrka", "1.0.1.vrka"}));
    EXPECT_EQ(names_in(delivery), std::vector<std::string>{"artifact_p_loop.vrka"});
    EXPECT_EQ(fsx::read_file(copy), fsx::read_file(folder / "1.0.1.vrka"));
    // Back to the first version for the kills below.
    auto db = store::open(dir / "data.sqlite");
    store::delete_publish_version(*db, store::get_publish_version(*db, "p_loop", "1.0.1")->id);
    fs::remove(folder / "1.0.1.vrka");
    fsx::atomic_write(copy, first);
  }

  // Killed with the row in and the files not yet in place.
  int status = qvx_publish_killed_at(args, "recorded");
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_TRUE(row_of("1.0.1"));
  EXPECT_FALSE(fs::exists(folder / "1.0.1.vrka"));
  // An archive without a row (a restored database, a file copied in): it
  // is the user's, kept, and its number is not given again.
  fsx::atomic_write(folder / "1.0.6.vrka", first);

  // The next run, even one that fails itself, puts them in step.
  publish_cmd::set_publish_step_hook([](std::string_view at) {
    if (at == "archive-staged") throw Error("No space left on device");
  });
  {
    log::Capture quiet;
    EXPECT_EQ(run_qvx(args).status, 1);
  }
  publish_cmd::set_publish_step_hook({});
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"1.0.0.vrka", "1.0.1.vrka", "1.0.6.vrka"}));
  EXPECT_EQ(fsx::read_file(folder / "1.0.6.vrka"), first);
  EXPECT_EQ(names_in(delivery), std::vector<std::string>{"artifact_p_loop.vrka"});
  EXPECT_EQ(fsx::read_file(copy), fsx::read_file(folder / "1.0.1.vrka"));
  EXPECT_NE(fsx::read_file(copy), first);
  EXPECT_FALSE(row_of("1.0.2"));
  // The next publish goes past the kept archive's number.
  {
    log::Capture quiet;
    const auto r = run_qvx(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("已发布版本 1.0.7（发布配置 p_loop）", 0), 0u) << r.out;
  }
  EXPECT_EQ(fsx::read_file(folder / "1.0.6.vrka"), first);
}

// `qvx … | head -1`: a closed output ends the run in order (the version is
// whole and the edit lock is given back), and as its work went: a publish
// that recorded its version ends with 0 (running it again would publish
// twice), saying that its answer could not be shown; a listing, whose
// output is its work, fails.
TEST_F(QvxPublish, AClosedOutputEndsTheRunAsItsWorkWentWithoutLeavingTheLock) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* said;
  } cases[] = {
      {{"publish", dir.string(), "--profile", "p_loop"}, 0,
       "写不出输出（标准输出已关闭？）：这次运行的工作已经完成，只是结果没能显示\n"},
      {{"profile", "list", dir.string()}, 1, "写不出输出（标准输出已关闭？）：这次运行按失败结束\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);
    test_child::Params params{{"out", std::to_string(out[1])}, {"err", std::to_string(err[1])}};
    test_child::put_list(params, "args", c.args);
    const pid_t child = test_child::start("qvx-publish.program", params, {out[1], err[1]});
    ASSERT_GT(child, 0);
    ::close(out[1]);
    ::close(err[1]);
    const std::string said = test_child::read_all(err[0]);
    const int status = test_child::wait(child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    auto db = store::open(dir / "data.sqlite");
    EXPECT_FALSE(store::editor_lock(*db));
    EXPECT_TRUE(store::get_publish_version(*db, "p_loop", "1.0.0"));
  }
  log::Capture cap;
  ASSERT_EQ(run_qvx({"publish", dir.string(), "--profile", "p_loop"}).status, 0);
  EXPECT_EQ(cap.err().find("忽略残留锁"), std::string::npos) << cap.err();
}

// A lock held by another command-line run is named as such, without the
// advice to take it with --force.
TEST_F(QvxPublish, ALockOfAnotherCommandLineRunIsNamedSo) {
  const std::string holder = "cli:" + lib::computer_name() + ":1";  // process 1 runs
  store::set_editor_lock(*store::open(dir / "data.sqlite"), holder, true);
  log::Capture quiet;
  for (const auto& [args, action] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"publish", dir.string(), "--profile", "p_loop"}, "发布"}, {{"compile", dir.string()}, "编译"}}) {
    auto r = run_qvx(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "另一个命令行运行正在写这个工程（" + holder + "）——这次" + action + "没有执行。\n请等它结束后再试\n");
  }
  EXPECT_EQ(store::editor_lock(*store::open(dir / "data.sqlite")), holder);
}

// A lock held by an editor's publish refuses `qvx publish` with the same
// answer: two publishes of one project never run at once.
TEST_F(QvxPublish, ALockOfAnEditorsPublishRefusesThePublish) {
  const std::string holder = "publish-1:" + lib::computer_name() + ":1";  // process 1 runs
  store::set_editor_lock(*store::open(dir / "data.sqlite"), holder, true);
  log::Capture quiet;
  auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "另一个发布正在写这个工程（" + holder + "）——这次发布没有执行。\n请等它结束后再试\n");
  auto db = store::open(dir / "data.sqlite");
  EXPECT_EQ(store::editor_lock(*db), holder);
  EXPECT_TRUE(store::list_publish_versions(*db, "p_loop", 5).empty());
}

// What keeps the database from opening is named for what it is; the restore
// from the snapshot is advised only when SQLite's own check finds the file
// damaged (the damaged case is the compile's test).
TEST_F(QvxPublish, AFullDiskASecondLinkAndAFifoAreNamedWithoutAdvisingARestore) {
  const fs::path db = dir / "data.sqlite";
  ASSERT_TRUE(fs::is_regular_file(cmd::snapshot_path(dir)));
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"full disk", [] { store::inject_write_failure(ENOSPC); }, [] { store::inject_write_failure(0); }, "磁盘满了"},
      {"second link", [&] { fs::create_hard_link(db, t / "elsewhere"); }, [&] { fs::remove(t / "elsewhere"); },
       "硬链接"},
      {"fifo",
       [&] {
         fs::rename(db, t / "kept.sqlite");
         ASSERT_EQ(::mkfifo(db.c_str(), 0644), 0);
       },
       [&] {
         fs::remove(db);
         fs::rename(t / "kept.sqlite", db);
       },
       "不是普通文件"},
      {"socket",
       [&] {
         fs::rename(db, t / "kept.sqlite");
         // Bound at a short name, then moved into place.
         const fs::path at = t / "s";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(at.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, at.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         fs::rename(at, db);
       },
       [&] {
         fs::remove(db);
         fs::rename(t / "kept.sqlite", db);
       },
       "不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
    c.make();
    log::Capture quiet;
    const auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
    c.undo();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("工程库打不开：" + db.string() + "（", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("快照"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("损坏"), std::string::npos) << r.err;
  }
  // With the cause gone the same publish succeeds on the untouched file.
  log::Capture quiet;
  const auto r = run_qvx({"publish", dir.string(), "--profile", "p_loop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(store::damaged(db));
}

// `qvx publish` stopped by Ctrl-C says so on standard error before the
// process ends; one whose version was recorded before the interrupt came
// says that it published it and ends with 0.
TEST_F(QvxPublish, AnInterruptedPublishSaysWhatHappenedBeforeItEnds) {
  struct Case {
    const char* step;
    int exit;
    std::vector<std::string> said;
    bool recorded;
  } cases[] = {
      {"archive-staged", 128 + SIGINT, {"发布被中断：收到停止信号，这个版本没有发布；已发布的产物没有改动\n"}, false},
      {"recorded",
       0,
       {"已发布版本 1.0.0（发布配置 p_loop）\n", "收到停止信号时版本 1.0.0 已经记录，来不及停下：这次发布已完成\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    test_child::Params params{{"out", std::to_string(out[1])}, {"step", c.step}};
    test_child::put_list(params, "args", {"publish", dir.string(), "--profile", "p_loop"});
    const pid_t child = test_child::start("qvx-publish.program", params, {out[1]});
    ASSERT_GT(child, 0);
    ::close(out[1]);
    const std::string said = test_child::read_all(out[0]);
    const int status = test_child::wait(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    for (const auto& line : c.said) EXPECT_NE(said.find(line), std::string::npos) << said;
    auto db = store::open(dir / "data.sqlite");
    EXPECT_EQ(store::list_publish_versions(*db, "p_loop", 5).size(), c.recorded ? 1u : 0u);
    EXPECT_FALSE(store::editor_lock(*db));
  }
}

// A database that another program keeps locked (its write transaction
// open past the 5 s busy time-out) refuses the publish, the compile and the
// import naming the database and that another program holds it, with
// nothing changed: no version, no row, no lock, no file.
TEST_F(QvxPublish, ADatabaseAnotherProgramHoldsRefusesTheRunWithNothingChanged) {
  const fs::path db_path = dir / "data.sqlite";
  { std::ofstream(t / "pic.png", std::ios::binary) << "picture bytes"; }
  struct Case {
    std::vector<std::string> args;
    std::string action;
  } cases[] = {
      {{"publish", dir.string(), "--profile", "p_loop"}, "发布"},
      {{"compile", dir.string()}, "编译"},
      {{"asset", "import", dir.string(), (t / "pic.png").string()}, "导入素材"},
  };
  const auto media = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / u8("素材"))) names.insert(e.path().filename().string());
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    fsx::atomic_write(dir / u8("关卡") / u8("01-关卡-1.md"), std::string(kLevel) + "\n");  // something to compile
    auto d = store::open(db_path);
    const auto revision = store::revision(*d);
    const auto resources = store::list_resources(*d).size();
    const auto names = media();
    qvx::testing::Run r;
    {
      // Another program's write, open while the run goes.
      auto other = store::open(db_path);
      auto held = other->acquire();
      held->exec("BEGIN IMMEDIATE");
      log::Capture quiet;
      r = run_qvx(c.args);
      held->exec("ROLLBACK");
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.action + "没有执行：工程库「" + db_path.string() +
                         "」正被另一个程序占着，等了 5 秒它还没放开：什么也没有改动；等它结束后再试\n");
    EXPECT_EQ(store::revision(*d), revision);
    EXPECT_FALSE(store::editor_lock(*d));
    EXPECT_TRUE(store::list_publish_versions(*d, "p_loop", 5).empty());
    EXPECT_EQ(store::list_resources(*d).size(), resources);
    EXPECT_EQ(media(), names);
  }
}

// A line break in a folder name is printed as an escape in every line of a
// publish: the name cannot forge a line of its own.
TEST_F(QvxPublish, ANewlineInTheProjectsNameCannotForgeALine) {
  const std::string forged = "[publish] 版本 9.9.9 已生成";
  const fs::path moved = t / ("floor\n" + forged + "\n归档：elsewhere");
  fs::rename(dir, moved);
  log::Capture cap;
  const auto r = run_qvx({"publish", moved.string(), "--profile", "p_loop"});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  for (const std::string* text : {&r.out, &r.err, &cap.out(), &cap.err()}) {
    std::size_t start = 0;
    for (std::size_t nl; start < text->size(); start = nl + 1) {
      nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      const std::string line = text->substr(start, nl - start);
      EXPECT_NE(line.rfind(forged, 0), 0u) << line;
      EXPECT_NE(line.rfind("归档：elsewhere", 0), 0u) << line;
    }
  }
  EXPECT_NE(r.out.find("floor\\n[publish] 版本 9.9.9 已生成\\n归档：elsewhere"), std::string::npos) << r.out;
  EXPECT_NE(cap.out().find("floor\\n[publish]"), std::string::npos) << cap.out();
}

// A real signal to a real `qvx publish` (the program in a child started by
// exec), many times, at steps before its version is chosen (the bake, the
// wait for its turn: no step of them stops by itself, the run is ended
// there) and around its commit and its summary, with the run held there
// until the signal's handler has run or going on at once (the signal then
// lands wherever the run is by then): the exit and the last line always say
// what was done. A version recorded ends with 0 and its summary (held, with
// the line saying the stop came too late); one stopped before ends with
// 128 + the signal, says so once (also when the interrupt's thread ends the
// process only after the run's work has met the stop) and records nothing.
// The edit lock is never left, and the delivery copy is always the newest
// archive.
TEST_F(QvxPublish, ARealSignalAroundItsCommitAndSummaryEndsAsTheWorkWent) {
  const fs::path delivery = dir / u8("交付产物");
  const std::vector<std::string> args = {"publish", dir.string(), "--profile", "p_loop"};
  struct Case {
    const char* step;
    bool hold;
    bool recorded;  // the version is recorded before the signal can stop it
    int times;      // runs of this case for each signal
    bool late = false;  // the interrupt's thread ends the process only once the run's work has returned
  } cases[] = {
      {"baking", true, false, 1}, {"versions-lock", true, false, 1},
      {"archive-staged", true, false, 1}, {"recorded", true, true, 1}, {"placed", true, true, 1},
      {"answer", true, true, 2},          {"placed", false, true, 2},  {"answer", false, true, 2},
      {"baking", true, false, 1, true},   {"versions-lock", true, false, 1, true},
  };
  const std::string stopped = "发布被中断：收到停止信号，这个版本没有发布；已发布的产物没有改动";
  std::mt19937 rng(20240611);
  int published = 0, runs = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& c : cases) {
      for (int n = 0; n < c.times; ++n) {
        SCOPED_TRACE(fmt::format("signal {} at {}{}{} #{}", sig, c.step, c.hold ? " (held)" : "",
                                 c.late ? " (late interrupt)" : "", n));
        const auto delay = std::chrono::microseconds(c.hold ? 0 : rng() % 3000);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.late) env.emplace_back("TAVIK_QVX_LATE_INTERRUPT", "1");
        const auto r = qvx::testing::run_qvx_stopped(args, c.step, sig, c.hold, t.path(), delay, 1, env);
        ++runs;
        ASSERT_TRUE(r.reached) << r.err;
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.out << r.err;
        auto db = store::open(dir / "data.sqlite");
        const auto versions = store::list_publish_versions(*db, "p_loop", 100);
        EXPECT_FALSE(store::editor_lock(*db)) << r.out << r.err;
        if (c.recorded) {
          ++published;
          EXPECT_EQ(r.exit(), 0) << r.out << r.err;
          const std::string version = fmt::format("1.0.{}", published - 1);
          EXPECT_NE(r.out.find(fmt::format("\n已发布版本 {}（发布配置 p_loop）\n", version)), std::string::npos)
              << r.out << r.err;
          EXPECT_NE(r.out.find(" 个 universe / "), std::string::npos) << r.out;
          if (c.hold) {
            EXPECT_EQ(r.last_line(), fmt::format("收到停止信号时版本 {} 已经记录，来不及停下：这次发布已完成", version))
                << r.out << r.err;
          }
        } else {
          EXPECT_EQ(r.exit(), 128 + sig) << r.out << r.err;
          EXPECT_EQ(r.out.find("已发布版本"), std::string::npos) << r.out;
          EXPECT_EQ(r.last_line(), stopped) << r.err;
          EXPECT_EQ(r.err.find(stopped), r.err.rfind(stopped)) << r.err;
        }
        ASSERT_EQ(versions.size(), static_cast<std::size_t>(published));
        if (const auto newest = store::latest_publish_version(*db, "p_loop")) {
          EXPECT_EQ(fsx::read_file(delivery / "artifact_p_loop.vrka"),
                    fsx::read_file(delivery / "p_loop" / (newest->version + ".vrka")));
        }
      }
    }
  }
  RecordProperty("runs", runs);
}

// A terminal closed (a pseudo-terminal whose session the run leads) the
// moment a run's work has committed: the compile in the database, the
// version recorded, the last file's row in. The answer can no longer be
// written, yet the run ends with 0, as the work went: a caller that ran it
// again on a failure would compile, publish or import once more. The edit
// lock is given back.
TEST_F(QvxPublish, ATerminalClosedOnceTheWorkCommittedEndsTheRunWithZero) {
  const fs::path master = dir / u8("关卡") / u8("01-关卡-1.md");
  struct Case {
    std::vector<std::string> args;
    const char* step;
  } cases[] = {
      {{"compile", dir.string()}, "compiled"},
      {{"publish", dir.string(), "--profile", "p_loop"}, "recorded"},
      {{"asset", "import", dir.string(), (t / "a.wav").string(), (t / "b.wav").string()}, "imported"},
  };
  { std::ofstream(t / "a.wav", std::ios::binary) << wav_tone(8000, 800, 4000); }
  { std::ofstream(t / "b.wav", std::ios::binary) << wav_tone(8000, 900, 3000); }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Something for the compile to write: the level renamed.
    std::string text = fsx::read_file(master);
    const std::string name = store::list_canvases(*store::open(dir / "data.sqlite")).front().name;
    text.replace(text.find(name), name.size(), name + "改");
    fsx::atomic_write(master, text);
    const auto before = [&] {
      auto db = store::open(dir / "data.sqlite");
      return std::tuple(store::list_canvases(*db).front().name, store::list_publish_versions(*db, "p_loop", 100).size(),
                        store::list_resources(*db).size());
    }();
    const bool last_file = c.args[0] == "asset";
    const auto r = qvx::testing::run_qvx_terminal_closed(c.args, c.step, t.path(), last_file ? 2 : 1);
    ASSERT_TRUE(r.reached) << r.err;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(r.exit(), 0) << r.out;
    auto db = store::open(dir / "data.sqlite");
    if (c.args[0] == "compile") {
      EXPECT_EQ(store::list_canvases(*db).front().name, std::get<0>(before) + "改");
    }
    if (c.args[0] == "publish") {
      EXPECT_EQ(store::list_publish_versions(*db, "p_loop", 100).size(), std::get<1>(before) + 1);
    }
    if (last_file) {
      EXPECT_EQ(store::list_resources(*db).size(), std::get<2>(before) + 2);
    }
    EXPECT_FALSE(store::editor_lock(*db));
  }
}

// `qvx asset import` stopped by a real signal (the program in a child
// started by exec): while the files are checked it is ended there, saying
// that none was imported; while a file is copied into 素材/, or once it has
// taken its name, the import stops before that file gets its row, its
// temporary file or the file it placed removed, and says which files were
// imported; once the last row is in, it finishes, says so and ends with 0.
// A stopped run says so once, whether the interrupt ends it or its work
// meets the stop and answers first (the interrupt's thread scheduled late).
// The edit lock is never left.
TEST_F(QvxPublish, AnImportStoppedByASignalSaysWhatWasImportedAndLeavesNoTemporaryFile) {
  const fs::path media = dir / u8("素材");
  std::mt19937 rng(7);
  auto fresh_file = [&](const std::string& name) {
    std::string bytes(300 * 1024, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const fs::path p = t / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p.string();
  };
  struct Case {
    const char* step;
    int occurrence;
    int files;
    int imported;  // rows the run adds
    bool done;     // it ends with 0
    std::string last;
    bool late = false;  // the interrupt's thread ends the process only once the run's work has returned
  } cases[] = {
      {"checking", 1, 2, 0, false, (t / "a.bin").string() + " 没有导入，后面 1 个文件也没有导入"},
      {"checking", 1, 2, 0, false, (t / "a.bin").string() + " 没有导入，后面 1 个文件也没有导入", true},
      {"importing", 2, 1, 0, false, (t / "a.bin").string() + " 没有导入"},  // in the copy of the only file
      {"import-placed", 1, 1, 0, false, (t / "a.bin").string() + " 没有导入"},
      {"import-placed", 2, 2, 1, false, "上面 1 个文件已导入，" + (t / "b.bin").string() + " 没有导入"},
      {"imported", 1, 2, 1, false, "上面 1 个文件已导入，" + (t / "b.bin").string() + " 没有导入"},
      {"imported", 2, 2, 2, true, "收到停止信号时 2 个文件都已导入，来不及停下：这次导入已完成"},
      {"answer", 1, 2, 2, true, ""},
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("signal {} at {} #{}{}", sig, c.step, c.occurrence, c.late ? " (late interrupt)" : ""));
      std::vector<std::string> args = {"asset", "import", dir.string(), fresh_file("a.bin")};
      if (c.files == 2) args.push_back(fresh_file("b.bin"));
      const auto rows = [&] { return store::list_resources(*store::open(dir / "data.sqlite")).size(); };
      const auto stored = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(media)) n += e.path().filename().string().front() != '.';
        return n;
      };
      const std::size_t before = rows(), stored_before = stored();
      std::vector<std::pair<std::string, std::string>> env;
      if (c.late) env.emplace_back("TAVIK_QVX_LATE_INTERRUPT", "1");
      const auto r = qvx::testing::run_qvx_stopped(args, c.step, sig, true, t.path(), std::chrono::microseconds(0),
                                                   c.occurrence, env);
      ASSERT_TRUE(r.reached) << r.err;
      EXPECT_EQ(r.exit(), c.done ? 0 : 128 + sig) << r.out << r.err;
      EXPECT_EQ(rows(), before + c.imported);
      if (!c.last.empty()) {
        EXPECT_EQ(r.last_line(), c.last) << r.out << r.err;
      }
      if (!c.done) {
        EXPECT_EQ(r.err, "导入被中断：收到停止信号\n" + c.last + "\n");
      }
      EXPECT_FALSE(store::editor_lock(*store::open(dir / "data.sqlite")));
      for (const auto& e : fs::directory_iterator(media))
        EXPECT_FALSE(fsx::is_atomic_temp_name(e.path().filename().string())) << e.path();
      // A stopped file was not stored.
      EXPECT_EQ(stored(), stored_before + c.imported);
    }
  }
}

// What imports killed on this computer left in 素材/ is removed by the next
// import; a temporary file of another computer's writer (a shared folder),
// one of the older name that does not say its computer, and a running
// writer's are left alone.
TEST_F(QvxPublish, AnImportRemovesTheTemporaryFilesOfKilledImportsOfThisComputerOnly) {
  const fs::path media = dir / u8("素材");
  const long dead = stop_test::dead_pid();
  const std::string other_host = fsx::temp_host_tag() == "h00000000" ? "h00000001" : "h00000000";
  const fs::path gone = media / fsx::atomic_temp_name("import", dead);
  const std::vector<fs::path> kept = {media / fsx::atomic_temp_name("import", dead, other_host),
                                      media / (".import.tmp-" + std::to_string(dead) + "-0-0badf00d"),
                                      media / fsx::atomic_temp_name("import", 1)};  // process 1 runs
  for (const auto& p : kept) std::ofstream(p) << "half";
  std::ofstream(gone) << "half";
  { std::ofstream(t / "pic.png", std::ios::binary) << "picture bytes"; }
  log::Capture quiet;
  const auto r = run_qvx({"asset", "import", dir.string(), (t / "pic.png").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(gone));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// Beside the editor at work on the project (its process holds the project's
// turn: a save, compile or publish) while it holds the edit lock, a publish
// and an asset import say that the editor is writing, not that it has
// unsaved changes; with the turn free they say it has unsaved changes.
TEST_F(QvxPublish, BesideTheEditorAtWorkPublishAndImportSayTheEditorIsWriting) {
  const std::string editor = cmd::editor_lock_owner();
  store::set_editor_lock(*store::open(dir / "data.sqlite"), editor, true);
  { std::ofstream(t / "pic.png", std::ios::binary) << "picture bytes"; }
  for (const bool at_work : {true, false}) {
    SCOPED_TRACE(at_work ? "the editor holds the turn" : "the turn is free");
    std::promise<void> done;
    std::promise<void> holding;
    std::thread save([&] {
      std::optional<fsx::ProjectLock> turn;
      if (at_work) turn.emplace(dir, ".vrk");
      holding.set_value();
      done.get_future().wait();
    });
    holding.get_future().wait();
    for (const auto& [args, action] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"publish", dir.string(), "--profile", "p_loop"}, "发布"},
             {{"asset", "import", dir.string(), (t / "pic.png").string()}, "导入素材"}}) {
      log::Capture quiet;
      const auto r = run_qvx(args);
      EXPECT_EQ(r.status, 1);
      if (at_work)
        EXPECT_EQ(r.err, "编辑器正在写这个工程（保存、编译或发布；" + editor + "）——这次" + action +
                             "没有执行。\n请等它写完再试\n");
      else
        EXPECT_EQ(r.err, "编辑器有未保存的改动，正在被它占着（" + editor + "）——这次" + action +
                             "没有执行。\n请先在编辑器里点「保存」（或关掉编辑器）\n");
    }
    done.set_value();
    save.join();
  }
  EXPECT_EQ(store::editor_lock(*store::open(dir / "data.sqlite")), editor);
}

// A publish that finds the project's versions taken by another (a
// publish, a version's deletion) says once, at once, what it waits for,
// and publishes once they are free.
TEST_F(QvxPublish, APublishWaitingForTheVersionsSaysSoOnce) {
  std::promise<void> done;
  std::promise<void> holding;
  std::thread other([&] {
    fsx::ProjectLock turn(dir, ".vrk", fsx::kVersionsLockFile);
    holding.set_value();
    done.get_future().wait();
  });
  holding.get_future().wait();
  const qvx::testing::HeardLog heard;
  auto run = std::async(std::launch::async, [&] { return run_qvx({"publish", dir.string(), "--profile", "p_loop"}); });
  const std::string note = "另一个发布、版本删除或整理正在改这个工程的版本（" + (dir / ".vrk" / "versions.lock").string() +
                           " 被占着）：这次发布等它做完再开始";
  EXPECT_TRUE(heard.heard_soon(note)) << heard();
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  done.set_value();
  other.join();
  const auto r = run.get();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string all = heard();
  EXPECT_EQ(all.find(note, all.find(note) + 1), std::string::npos) << all;
}
