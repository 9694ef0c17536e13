/*
 * Drives the run and publish commands in-process through run_qvx and checks exit status, exact
 * console text, the UDP packets that come out and what is left in the project store. A test builds
 * a project in a temporary folder, edits data.sqlite through short-lived store handles, runs the
 * command, then reopens the store to look at profiles, devices and the editor lock. Sent frames
 * are caught by a Receiver on loopback, which has to exist before the run because its port goes
 * into the profile or into --to. Address parsing and message wording are also checked by calling
 * run_cmd directly.
 */
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/app/run_cmd/run_cmd.hpp"
#include "engine/dmx-proto/artnet.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;

namespace {

// A level as it stands in a project's Markdown: a heading and a fenced JSON block. The raw string
// spares escaping the JSON quotes. Its 3 by 2 grid matches the grid size the tests give to the
// projects that use it, so keep the two in step. The heading is the level name the run output and
// the notes are checked against.
const char* kRunLevel =
    "## 第一关\n```json\n"
    R"({"grid": [3, 2], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}, {"element": "红", "at": [[1, 0]]}]})"
    "\n```\n\n";

// Binding to port 0 makes the system pick an unused port, which is then read back. The probe
// socket is a local, so it is gone on return and the command under test can bind the number
// itself.
std::uint16_t free_port() {
  auto probe = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  return probe.local_address().port();
}

// Records every datagram that reaches a loopback port.
class Receiver {
public:
  // The socket is bound and its port read before the thread starts, so port() is valid as soon as
  // the object exists and datagrams sent early wait in the socket buffer. The 50 ms receive
  // timeout bounds how long the thread can block before it looks at stop_ again; without it,
  // finish() could hang in join when nothing arrives.
  Receiver() : socket_(udp::Socket::bind(*udp::parse_address("127.0.0.1:0"))) {
    socket_.set_recv_timeout(std::chrono::milliseconds(50));
    port_ = socket_.local_address().port();
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      while (!stop_.load()) {
        std::size_t got = 0;
        udp::Address from;
        // A timeout is not Ok, so it adds nothing and just leads back to the stop check. Only the
        // first got bytes of the reused buffer belong to this datagram.
        if (socket_.recv_from(buf.data(), buf.size(), got, from) == udp::RecvStatus::Ok)
          packets_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
    });
  }
  ~Receiver() { finish(); }
  std::uint16_t port() const { return port_; }
  // Joining before returning packets_ is what makes reading it without a mutex sound: the thread
  // has ended by then. The joinable check allows a second call, which happens whenever a test
  // calls finish() and the destructor does so again. The reference stays valid only as long as the
  // Receiver.
  const std::vector<std::vector<std::uint8_t>>& finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return packets_;
  }

private:
  udp::Socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor body, after every member is initialised, so it may append to
  // packets_ although that is declared later.
  std::thread thread_;
  std::vector<std::vector<std::uint8_t>> packets_;
};

using qvx::testing::Run;
using qvx::testing::run_qvx;

}  // namespace

// The stored bake is the reference here: the expected Art-Net packets are built from its frames
// and compared with the received ones byte by byte and in order.
TEST(QvxRun, SendsTheBakedFramesToTheProfileTarget) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  project::NewProjectRequest req;
  req.name = "floor";
  req.grid_w = 3;
  req.grid_h = 2;
  {
    log::Capture quiet;
    project::create_project(dir, req);
  }
  Receiver rx;
  std::vector<artifact::ByteList> frames;
  {
    // The store handle lives only in this block, so it is released before the command opens the
    // same project.
    auto db = store::open(dir / "data.sqlite");
    compile::compile_masters(*db, kRunLevel, dir, "qvx", {});
    // Everything stays on this machine: light target and return box on
    // loopback.
    store::Device dev;
    dev.id = "dev_loop";
    dev.name = "本机回环";
    dev.kind = "simulator";
    dev.protocol = "artnet";
    dev.tile_count = 6;
    dev.tx_ip = "127.0.0.1";
    dev.rx_ip = "127.0.0.1";
    // Device and profile both carry the receiver's port, so the run needs no --to to reach it.
    dev.port = rx.port();
    dev.numbering_rule = "continuous";
    store::upsert_device(*db, dev);
    store::PublishProfile p;
    p.id = "p_loop";
    p.name = "本机";
    p.canvas_id = store::list_canvases(*db).front().id;
    p.device_id = dev.id;
    p.tx_target_ip = "127.0.0.1";
    p.tx_port = rx.port();
    p.rx_listen_ip = "127.0.0.1";
    // The step port must differ from the light port: a run refuses to send frames to the port it
    // listens on itself.
    p.rx_port = free_port();
    store::upsert_profile(*db, p);
    auto baked = bake_db::bake_project(*db, false);
    ASSERT_FALSE(baked.empty());
    // The project holds one compiled level, so the first bake result is the one the run plays. The
    // frames are kept outside the block for the comparison below.
    frames = baked.front().frames;
  }
  // A fatal check, because the loop below indexes frames 0 to 29.
  ASSERT_GE(frames.size(), 30u);

  log::Capture cap;
  auto r = run_qvx({"run", dir.string(), "--frames", "30"});
  const auto& got = rx.finish();
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  EXPECT_NE(r.out.find("[run] 关卡 1：第一关"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[run] 播放结束：30 帧"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("已播放 30 帧（发布配置 p_loop）"), std::string::npos) << r.out;

  baker::BakeSettings settings;
  settings.universe_ranges = "1-6:0:0";
  std::vector<std::vector<std::uint8_t>> want;
  // One frame may yield several packets, one for each universe, so they are flattened frame by
  // frame into the order they are expected on the wire.
  for (std::size_t i = 0; i < 30; ++i)
    for (auto& [u, bytes] : artnet::write_art_dmx(baker::bake_universes(3, 2, frames[i], settings)))
      want.push_back(bytes);
  // Sizes are compared fatally first, so that indexing want and got together stays in range.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "packet " << i;
}

// The stored target is a different machine and the receiver's port is given only through --to, so
// packets can reach it only if the option wins over the profile.
TEST(QvxRun, ToSendsTheFramesThereInsteadOfTheProfilesTarget) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  project::NewProjectRequest req;
  req.name = "floor";
  req.grid_w = 3;
  req.grid_h = 2;
  {
    log::Capture quiet;
    project::create_project(dir, req);
  }
  Receiver rx;
  {
    auto db = store::open(dir / "data.sqlite");
    compile::compile_masters(*db, kRunLevel, dir, "qvx", {});
    // A venue box off this machine (documentation address): --to keeps the
    // frames on loopback.
    store::Device dev;
    dev.id = "dev_venue";
    dev.name = "场地盒子";
    dev.kind = "simulator";
    dev.protocol = "artnet";
    dev.tile_count = 6;
    dev.tx_ip = "192.0.2.10";
    dev.port = 6454;
    dev.numbering_rule = "continuous";
    store::upsert_device(*db, dev);
    store::PublishProfile p;
    p.id = "p_venue";
    p.name = "场地";
    p.canvas_id = store::list_canvases(*db).front().id;
    p.device_id = dev.id;
    p.tx_target_ip = "192.0.2.10";
    p.tx_port = 6454;
    p.rx_listen_ip = "127.0.0.1";
    p.rx_port = free_port();
    store::upsert_profile(*db, p);
  }
  log::Capture cap;
  auto r = run_qvx({"run", dir.string(), "--frames", "10", "--to", "127.0.0.1:" + std::to_string(rx.port())});
  const auto& got = rx.finish();
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  // Six tiles fit into one packet per frame, so 10 frames make 10 packets.
  EXPECT_EQ(got.size(), 10u);
  // The off-machine note is judged by the address actually used: with --to on loopback it must not
  // appear, even though the profile points elsewhere.
  EXPECT_EQ(r.out.find("灯光帧会发到"), std::string::npos) << r.out;
}

namespace {

// A new project, compiled, with no publish profile and no device stored.
fs::path project_without_profile(const TempDir& t) {
  const fs::path dir = t / "floor";
  // The checks below are EXPECT because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a path.
  log::Capture quiet;
  EXPECT_EQ(run_qvx({"new", dir.string()}).status, 0);
  EXPECT_EQ(run_qvx({"compile", dir.string(), "--legacy"}).status, 0);
  return dir;
}

}  // namespace

TEST(QvxRun, TakesTheEditLockBeforeWritingAProfile) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = project_without_profile(t);
  // The store is a temporary that ends with this statement, so what stands in the run's way is the
  // stored lock and not an open handle. The owner text comes back word for word in the error.
  store::set_editor_lock(*store::open(dir / "data.sqlite"), "editor:other-pc:42", true);
  log::Capture cap;
  auto r = run_qvx({"run", dir.string(), "--frames", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "编辑器有未保存的改动，正在被它占着（editor:other-pc:42）——这次播放没有执行。\n"
                   "请先在编辑器里点「保存」（或关掉编辑器）\n");
  auto db = store::open(dir / "data.sqlite");
  // With no profile in the project the run would have to create one, which is a write. Empty lists
  // and an unchanged lock owner show that it gave up before that and did not take over the lock.
  EXPECT_TRUE(store::list_profiles(*db).empty());
  EXPECT_TRUE(store::list_devices(*db).empty());
  EXPECT_EQ(store::editor_lock(*db), "editor:other-pc:42");
}

// A --to that the profile about to be made would refuse is refused before
// the profile and its device are stored.
TEST(QvxRun, ARefusedTargetWritesNothingIntoTheProject) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = project_without_profile(t);
  // Taken once before the loop: an equal revision after each refusal shows that nothing was
  // written, not even something added and removed again.
  const auto rev = store::revision(*store::open(dir / "data.sqlite"));
  // The port left out, the port written out, and another loopback address: all three end up on the
  // port the new profile would listen on, so all get the same refusal.
  for (const char* to : {"127.0.0.1", "127.0.0.1:6454", "127.0.0.2"}) {
    SCOPED_TRACE(to);
    log::Capture cap;
    auto r = run_qvx({"run", dir.string(), "--frames", "1", "--to", to});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("端口收踩踏包"), std::string::npos) << r.err;
    auto db = store::open(dir / "data.sqlite");
    EXPECT_TRUE(store::list_profiles(*db).empty());
    EXPECT_TRUE(store::list_devices(*db).empty());
    EXPECT_EQ(store::revision(*db), rev);
    EXPECT_FALSE(store::editor_lock(*db));
  }
}

TEST(QvxRun, ToAddressesAndThisMachine) {
  struct Case {
    const char* text;
    const char* host;  // empty: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 6454}, {" 127.0.0.1:7000 ", "127.0.0.1", 7000}, {"[::1]:7001", "", 0},
      {"::1", "", 0},                   {"localhost", "", 0},                     {"127.0.0.1:0", "", 0},
      {"127.0.0.1:70000", "", 0},       {"", "", 0},                              {"0.0.0.0", "", 0},
      {"0.0.0.0:6455", "", 0},          {"255.255.255.255", "", 0},               {"192.0.2.10:6455", "192.0.2.10", 6455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.host) {
      EXPECT_EQ(run_cmd::parse_to(c.text, 6454), std::make_pair(std::string(c.host), c.port));
    } else {
      EXPECT_THROW(run_cmd::parse_to(c.text, 6454), Error);
    }
  }
  EXPECT_TRUE(run_cmd::is_this_machine("127.0.0.1"));
  EXPECT_TRUE(run_cmd::is_this_machine("127.8.0.1"));
  EXPECT_FALSE(run_cmd::is_this_machine("192.0.2.10"));
  // Text that is no address answers false instead of throwing.
  EXPECT_FALSE(run_cmd::is_this_machine("not an address"));
}

// The line before frames leave this machine says where the address came
// from; built directly, since a run would send to it.
TEST(QvxRun, TheOffMachineNoteNamesWhereTheAddressCameFrom) {
  struct Case {
    const char* host;
    bool from_to;
    const char* line;
  } cases[] = {
      {"10.255.255.255", true, "[run] 灯光帧会发到 10.255.255.255（--to 给的地址，不在本机）；只在本机试跑请改用 --to 127.0.0.1:6455"},
      {"192.0.2.10", false,
       "[run] 灯光帧会发到 192.0.2.10（来自设备「QP49」，发布配置 __auto_try）；只在本机试跑请加 --to 127.0.0.1:6455"},
  };
  // Whole lines are compared, so changing the wording means changing these cases too. The device
  // and profile names appear only when the address came from the profile.
  for (const auto& c : cases) EXPECT_EQ(run_cmd::off_machine_note(c.host, c.from_to, "QP49", "__auto_try"), c.line);
}

// Addresses that cannot be a frame target are refused before the project is
// even looked at, each with what to write instead.
TEST(QvxRun, RefusesATargetThatIsNoMachineUpFront) {
  TempDir t;
  struct Case {
    const char* to;
    const char* error;
  } cases[] = {
      {"::1", "--to 写法不对：::1（应为 IPv4 地址或 IPv4:端口，例如 127.0.0.1:6455）\n"},
      {"[::1]:6455", "--to 写法不对：[::1]:6455（应为 IPv4 地址或 IPv4:端口，例如 127.0.0.1:6455）\n"},
      {"localhost", "--to 写法不对：localhost（应为 IPv4 地址或 IPv4:端口，例如 127.0.0.1:6455）\n"},
      {"0.0.0.0", "--to 0.0.0.0 不是一台机器的地址（0.0.0.0 只用于监听）：在本机试跑请用 --to 127.0.0.1:6455\n"},
      {"255.255.255.255:6455",
       "--to 255.255.255.255 是广播地址，灯光帧会发给整个网段：请写一台机器的地址（在本机试跑用 --to 127.0.0.1:6455）\n"},
      {"127.255.255.255:6455",
       "--to 127.255.255.255 是广播地址，灯光帧会发给整个网段：请写一台机器的地址（在本机试跑用 --to 127.0.0.1:6455）\n"},
  };
  for (const auto& c : cases) {
    // The folder does not exist, so a project lookup made first would report that instead; getting
    // the address error proves the order.
    auto r = run_qvx({"run", (t / "none").string(), "--frames", "1", "--to", c.to});
    EXPECT_EQ(r.status, 1) << c.to;
    EXPECT_EQ(r.err, c.error);
  }
  // The broadcast address of one of this machine's networks, when it has one.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The flag is tested first because ifa_broadaddr shares its storage with the point-to-point
    // peer address and means a broadcast address only when IFF_BROADCAST is set. The family check
    // is what permits the cast to sockaddr_in below. A machine with no such interface simply
    // checks nothing here.
    if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr, buf, sizeof buf);
    SCOPED_TRACE(buf);
    // A non-fatal check, so a failure still reaches freeifaddrs.
    EXPECT_THROW(run_cmd::parse_to(buf, 6454), Error);
  }
  ::freeifaddrs(list);
}

TEST(QvxRun, RefusesAFolderWithoutProject) {
  TempDir t;
  auto r = run_qvx({"run", (t / "none").string(), "--frames", "3"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "工程目录不存在：" + (t / "none").string() + "\n");
  // The folder is still missing, yet the error is about the frame count: options are parsed before
  // the project is looked at.
  r = run_qvx({"run", (t / "none").string(), "--frames", "x"});
  EXPECT_NE(r.err.find("帧数写法不对：x"), std::string::npos) << r.err;
}

namespace {

// A new project of `qvx new` (with the given options) whose starter level was
// replaced by `kRunLevel` and compiled, as the level skill's example does.
fs::path compiled_project(const fs::path& dir, std::vector<std::string> new_options = {}) {
  log::Capture quiet;
  std::vector<std::string> args{"new", dir.string(), "--grid", "3x2"};
  args.insert(args.end(), new_options.begin(), new_options.end());
  EXPECT_EQ(run_qvx(args).status, 0);
  // The starter file has to go, or the project would compile with two levels and the first one
  // would not be kRunLevel.
  fs::remove(dir / project::u8path("关卡") / project::u8path("01-关卡-1.md"));
  fsx::atomic_write(dir / project::u8path("关卡") / project::u8path("01-第一关.md"), kRunLevel);
  auto r = run_qvx({"compile", dir.string(), "--legacy"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  return dir;
}

}  // namespace

// Nothing to bake: run and publish say to compile first and write nothing.
TEST(QvxRun, NothingToBakeIsRefusedBeforeAnyWrite) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  {
    log::Capture quiet;
    // Compile is left out on purpose: the level text exists, but the store has no frames to bake.
    ASSERT_EQ(run_qvx({"new", dir.string()}).status, 0);
  }
  const std::string advice =
      "工程里没有可烘焙的关卡（没有任何帧数据）：关卡/ 里的正本还没编译进工程库，先运行 qvx compile <工程目录>，再播放或发布\n";
  // Both commands must give the same advice. The second pass also shows that the first left
  // nothing behind, as they share one project.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", dir.string(), "--frames", "1"},
                                               std::vector<std::string>{"publish", dir.string()}}) {
    log::Capture cap;
    auto r = run_qvx(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, advice) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    auto db = store::open(dir / "data.sqlite");
    EXPECT_TRUE(store::list_profiles(*db).empty()) << args[0];
    EXPECT_TRUE(store::list_devices(*db).empty()) << args[0];
    EXPECT_EQ(store::editor_lock(*db), std::nullopt) << args[0];
  }
}

// The device named at creation is the try-run device (an unknown one is
// refused by qvx new).
TEST(QvxRun, TheProjectsDeviceIsUsedAndAnUnknownOneRefused) {
  AppDataScope app;
  TempDir t;
  // The spaces around the id are deliberate: the stored device id is expected without them.
  const fs::path dir = compiled_project(t / "floor", {"--device", " dev_builtin_sim "});
  log::Capture cap;
  auto r = run_qvx({"publish", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sim = library::builtin_devices().back().name;
  // The device note comes before the profile note, since the profile refers to the device.
  EXPECT_TRUE(cap.out().starts_with("（工程库里没有设备，已补一台「" + sim + "」）\n（工程里没有发布配置，已自动建一条「自动试跑」，设备 " +
                                    sim + "）\n"))
      << cap.out();
  auto db = store::open(dir / "data.sqlite");
  const auto devices = store::list_devices(*db);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "dev_builtin_sim");
  const auto profile = store::get_profile(*db, "__auto_try");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->device_id, "dev_builtin_sim");
  EXPECT_EQ(profile->tx_target_ip, "127.0.0.1");
}

// The automatic profile follows the project: once its level is gone it is
// moved to the first level, with one note line, and run and publish work.
TEST(QvxRun, TheAutomaticProfileFollowsAReplacedLevel) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"new", dir.string(), "--grid", "3x2", "--device", "dev_builtin_sim"}).status, 0);
    ASSERT_EQ(run_qvx({"compile", dir.string(), "--legacy"}).status, 0);
    auto r = run_qvx({"publish", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::uint16_t rx_port = 0;
  {
    auto db = store::open(dir / "data.sqlite");
    auto p = store::get_profile(*db, "__auto_try");
    ASSERT_TRUE(p);
    // The automatic profile starts on the starter level, cv1, which the steps below remove from
    // the project.
    EXPECT_EQ(p->canvas_id, "cv1");
    // Steps are heard on a free loopback port in this test.
    rx_port = free_port();
    p->rx_listen_ip = "127.0.0.1";
    p->rx_port = rx_port;
    store::upsert_profile(*db, *p);
  }
  // The level skill's example replaces the starter level.
  fs::remove(dir / project::u8path("关卡") / project::u8path("01-关卡-1.md"));
  fsx::atomic_write(dir / project::u8path("关卡") / project::u8path("01-第一关.md"), kRunLevel);
  {
    log::Capture quiet;
    auto r = run_qvx({"compile", dir.string(), "--legacy"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }
  std::string level_id;
  {
    auto db = store::open(dir / "data.sqlite");
    // The precondition of the test: after recompiling, the canvas the profile points to is really
    // gone.
    ASSERT_FALSE(store::get_canvas(*db, "cv1"));
    level_id = store::list_canvases(*db).front().id;
  }

  Receiver rx;
  log::Capture cap;
  // Here --to redirects the frames for this run only, while the mended canvas id is stored in the
  // profile.
  auto r = run_qvx({"run", dir.string(), "--frames", "5", "--to", "127.0.0.1:" + std::to_string(rx.port())});
  ASSERT_EQ(r.status, 0) << r.err << cap.all();
  EXPECT_TRUE(cap.out().starts_with("（「自动试跑」配置的关卡 cv1 已不在工程里，改用「第一关」）\n")) << cap.out();
  EXPECT_EQ(rx.finish().size(), 5u);
  auto db = store::open(dir / "data.sqlite");
  auto p = store::get_profile(*db, "__auto_try");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->canvas_id, level_id);
  EXPECT_EQ(p->rx_port, rx_port);  // the rest of the profile is kept
  EXPECT_EQ(store::editor_lock(*db), std::nullopt);

  // Mended once: publish has nothing to say about it.
  log::Capture again;
  auto published = run_qvx({"publish", dir.string()});
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(again.out().find("已不在工程里"), std::string::npos) << again.out();
}

// Frames aimed at the port run itself hears steps on are refused before
// anything is sent, naming a port to use.
TEST(QvxRun, FramesToItsOwnStepPortAreRefused) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = compiled_project(t / "floor", {"--device", "dev_builtin_sim"});
  Receiver rx;
  // The step port is the one just below the receiver's, because the refusal suggests the next port
  // up: with the receiver on 40001, step is 40000 and the message ends in 40001.
  const std::uint16_t step = rx.port() == 65535 ? 0 : static_cast<std::uint16_t>(rx.port() - 1);
  ASSERT_NE(step, 0);
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"publish", dir.string()}).status, 0);
    auto db = store::open(dir / "data.sqlite");
    auto p = store::get_profile(*db, "__auto_try");
    ASSERT_TRUE(p);
    p->rx_port = step;  // listens on every address of this machine
    p->tx_port = step;  // and the profile's own target is that port
    store::upsert_profile(*db, *p);
  }
  const std::string why = "，而 qvx run 自己在 " + std::to_string(step) +
                          " 端口收踩踏包：它会把自己发的帧当成踩踏，本机的接收程序也绑不上这个端口。请换一个端口，例如 --to ";
  struct Case {
    std::vector<std::string> to;
    std::string error;
  } cases[] = {
      {{"--to", "127.0.0.1"}, "灯光帧会发到本机 127.0.0.1:" + std::to_string(step) + why + "127.0.0.1:" + std::to_string(rx.port()) + "\n"},
      {{"--to", "127.0.0.1:" + std::to_string(step)},
       "灯光帧会发到本机 127.0.0.1:" + std::to_string(step) + why + "127.0.0.1:" + std::to_string(rx.port()) + "\n"},
      {{"--to", "127.0.0.2:" + std::to_string(step)},
       "灯光帧会发到本机 127.0.0.2:" + std::to_string(step) + why + "127.0.0.2:" + std::to_string(rx.port()) + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", dir.string(), "--frames", "3"};
    args.insert(args.end(), c.to.begin(), c.to.end());
    log::Capture cap;
    auto r = run_qvx(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // The receiver sits on the suggested port through all cases, so an empty list shows that no
  // refused run sent its frames there instead.
  EXPECT_TRUE(rx.finish().empty());
}
