#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/app/run_cmd.hpp"
#include "engine/dmx-proto/artnet.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;

namespace {

const char* kRunLevel =
    "## 第一关\n```json\n"
    R"({"grid": [3, 2], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}, {"element": "红", "at": [[1, 0]]}]})"
    "\n```\n\n";

std::uint16_t free_port() {
  auto probe = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  return probe.local_address().port();
}

// Records every datagram that reaches a loopback port.
class Receiver {
public:
  Receiver() : socket_(udp::Socket::bind(*udp::parse_address("127.0.0.1:0"))) {
    socket_.set_recv_timeout(std::chrono::milliseconds(50));
    port_ = socket_.local_address().port();
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(2048);
      while (!stop_.load()) {
        std::size_t got = 0;
        udp::Address from;
        if (socket_.recv_from(buf.data(), buf.size(), got, from) == udp::RecvStatus::Ok)
          packets_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
    });
  }
  ~Receiver() { finish(); }
  std::uint16_t port() const { return port_; }
  const std::vector<std::vector<std::uint8_t>>& finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return packets_;
  }

private:
  udp::Socket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::vector<std::uint8_t>> packets_;
};

using qvx::testing::Run;
using qvx::testing::run_qvx;

}  // namespace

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
    p.rx_port = free_port();
    store::upsert_profile(*db, p);
    auto baked = bake_db::bake_project(*db, false);
    ASSERT_FALSE(baked.empty());
    frames = baked.front().frames;
  }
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
  for (std::size_t i = 0; i < 30; ++i)
    for (auto& [u, bytes] : artnet::write_art_dmx(baker::bake_universes(3, 2, frames[i], settings)))
      want.push_back(bytes);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "packet " << i;
}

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
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(r.out.find("灯光帧会发到"), std::string::npos) << r.out;
}

TEST(QvxRun, TakesTheEditLockBeforeWritingAProfile) {
  AppDataScope app;
  TempDir t;
  const fs::path dir = t / "floor";
  {
    log::Capture quiet;
    ASSERT_EQ(run_qvx({"new", dir.string()}).status, 0);
  }
  store::set_editor_lock(*store::open(dir / "data.sqlite"), "editor:other-pc:42", true);
  log::Capture cap;
  auto r = run_qvx({"run", dir.string(), "--frames", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "编辑器有未保存的改动，正在被它占着（editor:other-pc:42）——这次播放没有执行。\n"
                   "请先在编辑器里点「保存」（或关掉编辑器）\n");
  auto db = store::open(dir / "data.sqlite");
  EXPECT_TRUE(store::list_profiles(*db).empty());
  EXPECT_TRUE(store::list_devices(*db).empty());
  EXPECT_EQ(store::editor_lock(*db), "editor:other-pc:42");
}

TEST(QvxRun, ToAddressesAndThisMachine) {
  struct Case {
    const char* text;
    const char* host;  // empty: refused
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 6454}, {" 127.0.0.1:7000 ", "127.0.0.1", 7000}, {"[::1]:7001", "::1", 7001},
      {"::1", "::1", 6454},             {"localhost", "", 0},                     {"127.0.0.1:0", "", 0},
      {"127.0.0.1:70000", "", 0},       {"", "", 0},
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
  EXPECT_FALSE(run_cmd::is_this_machine("not an address"));
}

TEST(QvxRun, RefusesAFolderWithoutProject) {
  TempDir t;
  auto r = run_qvx({"run", (t / "none").string(), "--frames", "3"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("不是引擎工程目录"), std::string::npos) << r.err;
  r = run_qvx({"run", (t / "none").string(), "--frames", "x"});
  EXPECT_NE(r.err.find("帧数写法不对：x"), std::string::npos) << r.err;
}
