// Live play, simulation and tile probes through the command table, with the
// events a front end receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/project_lock.hpp"
#include "testing/hostile.hpp"
#include "common/log.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "editor/events/sink.hpp"
#include "editor/playback/listener.hpp"
#include "editor/playback/session.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/windows.hpp"
#include "engine/dmx-proto/udp.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using project::testing::u8;

// Records every event; the frame thread can be held at one "screen-frame".
class GateSink : public events::Sink {
public:
  explicit GateSink(std::optional<std::uint64_t> gate_frame = std::nullopt) : gate_(gate_frame) {}
  void emit(std::string_view name, const Json& payload) override {
    rec.emit(name, payload);
    if (gate_ && name == "screen-frame" && payload["frame"] == *gate_) {
      std::unique_lock lk(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, 60s, [&] { return open_; });
    }
  }
  bool wait_reached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until an event of that name has arrived.
  bool wait_for(std::string_view name, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rec.named(name).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  events::RecordingSink rec;

private:
  std::optional<std::uint64_t> gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// A free UDP port on 127.0.0.1 (bound, then closed).
std::uint16_t free_port() {
  auto s = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  return s.local_address().port();
}

class PlaybackCommands : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(env_.root() / "tmp");
    ::setenv("TMPDIR", (env_.root() / "tmp").c_str(), 1);
    playback::set_screen_window_hooks({[this] { ++layouts_; }, [this] { return ++reloads_; }, [this] { ++hides_; }});

    compile_with_loopback_profile(
        "## 一\n```json\n"
        R"({"grid": [7, 7], "totalFrames": 10, "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}],)"
        R"( "exit": {"end": {"to": "二"}, "win": {"to": "二"}}})"
        "\n```\n"
        "## 二\n```json\n"
        R"({"grid": [7, 7], "totalFrames": 5, "objects": [{"element": "SAFE", "at": [[1, 1]]}]})"
        "\n```\n");
  }
  void TearDown() override {
    {
      log::Capture quiet;
      call("play_stop", "{}");
      EXPECT_TRUE(playback::wait_sessions_idle(60s));
    }
    playback::set_listener_clock({});
    playback::set_screen_window_hooks({});
    playback::set_screen_root_override(std::nullopt);
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    ProjectTest::TearDown();
  }

  void add_screen_page() {
    const fs::path page = dir() / u8("屏幕") / "main";
    fs::create_directories(page);
    fsx::atomic_write(page / "index.html", "<h1>main</h1>");
  }
  void publish() {
    log::Capture quiet;
    const Json r = ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
    ASSERT_EQ(r["version"], "1.0.0");
  }
  // No version recorded and the given folders gone, then 1.0.0 published
  // again: the start of each case of a table.
  void publish_anew(std::initializer_list<fs::path> gone) {
    exec("DELETE FROM publish_versions");
    exec("DELETE FROM project_meta WHERE id LIKE 'publish_base:%'");
    for (const auto& f : gone) fs::remove_all(f);
    publish();
  }
  // The status until `pred` holds for it (or a minute passes).
  Json status_when(const std::function<bool(const Json&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json s = ok("play_status");
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      s = ok("play_status");
    }
    return s;
  }
  static bool running(const Json& s) { return s["state"] == "running"; }

public:
  Answer call_run(const std::string& name, const Json& body) { return run(name, body); }

protected:

  std::optional<std::string> old_tmpdir_;
  std::atomic<int> layouts_{0}, reloads_{0}, hides_{0};
};

TEST_F(PlaybackCommands, VirtualClockSimulationSendsTheEventsInOrder) {
  add_screen_page();
  publish();
  // The listener's clock moves 20 ms at every look: 40 ms a frame.
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  playback::set_listener_clock([ticks] { return std::chrono::steady_clock::time_point(20ms * ticks->fetch_add(1)); });
  auto sink = std::make_shared<GateSink>(3);
  events::ScopedSink scoped(sink);
  log::Capture quiet;

  EXPECT_EQ(run("sim_play", Json{{"profileId", "p1"}, {"frames", 14}, {"turbo", true}}).data, "null");
  ASSERT_TRUE(sink->wait_reached());
  // Held at frame 3: the kernel is in the slot and the artifact's pages are served.
  const Json st = ok("sim_play_status");
  EXPECT_EQ(st["state"], "running");
  EXPECT_EQ(st["loaded"], true);
  EXPECT_EQ(st["version"], "1.0.0");
  EXPECT_EQ(st["inputSource"], "injected");
  EXPECT_EQ(st["judge"], "score");
  EXPECT_EQ(st["levelName"], "一");
  EXPECT_EQ(st["levelCount"], 2);
  const fs::path unpacked = env_.root() / "tmp" / ("tavik-" + std::to_string(::geteuid())) / "vrk_play_screens" / "latest";
  EXPECT_EQ(playback::screen_root_override(), unpacked);
  EXPECT_EQ(fsx::try_read_file(unpacked / u8("屏幕") / "main" / "index.html"), "<h1>main</h1>");
  EXPECT_EQ(layouts_, 0);  // a simulation arranges no screen windows

  EXPECT_EQ(run("sim_step", Json{{"cells", Json::parse("[[0, 0, true]]")}}).data, "null");
  EXPECT_EQ(run("sim_step", Json{{"cells", Json::array()}}).data, "null");
  sink->release();
  ASSERT_TRUE(sink->wait_for("play-finished")) << quiet.out();
  ASSERT_TRUE(playback::wait_sessions_idle(60s));

  // What the front end saw, frame pictures left aside.
  std::vector<std::string> names;
  std::vector<Json> screen_frames;
  std::size_t previews = 0;
  Json step, levels = Json::array();
  for (const auto& e : sink->rec.events()) {
    const Json p = Json::parse(e.payload);
    if (e.name == "preview-frame") {
      ++previews;
      EXPECT_EQ(p.size(), 49u);
      continue;
    }
    names.push_back(e.name);
    if (e.name == "screen-frame") screen_frames.push_back(p["frame"]);
    if (e.name == "step-event") step = p;
    if (e.name == "level-change") levels.push_back(p);
  }
  std::string seen;
  for (const auto& e : sink->rec.events())
    if (e.name != "preview-frame") seen += e.name + " " + e.payload + "\n";
  // Clearing the only object of 一 wins the level; its exit leads to 二,
  // which loops until the frame cap.
  EXPECT_EQ(names, (std::vector<std::string>{"level-change", "screen-state", "screen-frame", "screen-frame",
                                             "step-event", "screen-state", "level-change", "screen-state",
                                             "screen-frame", "screen-frame", "screen-frame", "play-finished"}))
      << seen;
  EXPECT_EQ(previews, 14u);  // 40 ms apart: every frame of a 49-cell grid
  EXPECT_EQ(screen_frames, (std::vector<Json>{0, 3, 6, 9, 12}));  // at most one per 100 ms
  ASSERT_TRUE(step.is_array());
  EXPECT_EQ(step[0], 4);  // the frame after the injection
  ASSERT_EQ(step[5].size(), 1u);
  EXPECT_EQ(step[5][0]["x"], 0);
  EXPECT_EQ(step[5][0]["y"], 0);
  EXPECT_EQ(step[5][0]["cap"], "ELIMINATE");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0][0], 0);
  EXPECT_EQ(levels[0][1], "一");
  EXPECT_EQ(levels[1][0], 1);
  EXPECT_EQ(levels[1][1], "二");
  EXPECT_EQ(sink->rec.named("play-finished")[0].payload, "null");
  EXPECT_TRUE(sink->rec.named("play-error").empty());
  EXPECT_EQ(playback::screen_state()["level"], "二");

  // The end put everything back.
  EXPECT_EQ(run("play_status").data, R"({"loaded":false,"state":"idle"})");
  EXPECT_EQ(playback::screen_root_override(), std::nullopt);
  EXPECT_EQ(reloads_, 2);  // pages unpacked, pages back to the project
  EXPECT_NE(quiet.out().find("emit play-finished"), std::string::npos);
}

TEST_F(PlaybackCommands, NothingPlayingAndArgumentErrors) {
  log::Capture quiet;
  EXPECT_EQ(run("play_status").data, R"({"loaded":false,"state":"idle"})");
  EXPECT_EQ(run("sim_play_status").data, R"({"loaded":false,"state":"idle"})");
  EXPECT_EQ(ok("play_stop"), "当前没有在播放");
  EXPECT_EQ(hides_, 0);
  EXPECT_EQ(fails("sim_step", Json{{"cells", Json::parse("[[1, 1, true]]")}}), "没有在仿真：先点「仿真试玩」");

  struct Case {
    const char* name;
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sim_step", Json{{"cells", Json::parse("[[0, 0]]")}}, "invalid args `cells` for command `sim_step`: "},
      {"sim_step", Json{{"cells", Json::parse("[[0, 0, true, 1]]")}}, "invalid args `cells` for command `sim_step`: "},
      {"sim_step", Json{{"cells", Json::parse("[[-1, 0, true]]")}}, "invalid args `cells` for command `sim_step`: "},
      {"sim_step", Json{{"cells", Json::parse("[[0, 0, 1]]")}}, "invalid args `cells` for command `sim_step`: "},
      {"sim_step", Json::object(), "invalid args `cells` for command `sim_step`: "},
      {"play", Json::object(), "invalid args `profileId` for command `play`: "},
      {"play", Json{{"profileId", "p1"}, {"frames", -1}}, "invalid args `frames` for command `play`: "},
      {"play", Json{{"profileId", "p1"}, {"freeze", 1.5}}, "invalid args `freeze` for command `play`: "},
      {"sim_play", Json{{"profileId", "p1"}, {"turbo", "yes"}}, "invalid args `turbo` for command `sim_play`: "},
      {"probe_tiles", Json{{"profileId", "p1"}}, "invalid args `tiles` for command `probe_tiles`: "},
      {"probe_tiles", Json{{"profileId", "p1"}, {"tiles", Json::array()}, {"cells", Json::parse("[[1]]")}},
       "invalid args `cells` for command `probe_tiles`: "},
  };
  for (const auto& c : cases) {
    const std::string m = fails(c.name, c.body);
    EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.name << " " << c.body.dump() << " → " << m;
  }
  EXPECT_TRUE(playback::wait_sessions_idle(60s));
}

TEST_F(PlaybackCommands, SessionFailuresArriveAsPlayError) {
  publish();
  struct Case {
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"profileId", "nope"}}, "还没有发布过：请先在「发布」面板点「发布」生成版本，再播放实测（缺少 ./artifact_nope.vrka）"},
      {Json{{"profileId", "p1"}, {"version", " 9.9.9 "}}, "版本 9.9.9 不存在（可能已被删除），请刷新版本列表"},
      {Json{{"profileId", "p1"}, {"version", "v9.9.9"}}, "版本 9.9.9 不存在（可能已被删除），请刷新版本列表"},
      {Json{{"profileId", "p1"}, {"version", "01.0.0"}}, "版本号要写成 x.y.z（三段数字），收到「01.0.0」"},
      {Json{{"profileId", "p1"}, {"version", " v 1.0.0"}}, "版本号要写成 x.y.z（三段数字），收到「v 1.0.0」"},
      {Json{{"profileId", "../../etc/x"}}, "还没有发布过：请先在「发布」面板点「发布」生成版本，再播放实测（缺少 ./artifact_../../etc/x.vrka）"},
  };
  log::Capture quiet;
  for (const auto& c : cases) {
    auto sink = std::make_shared<GateSink>();
    events::ScopedSink scoped(sink);
    EXPECT_EQ(run("play", c.body).data, "null");
    ASSERT_TRUE(sink->wait_for("play-error"));
    ASSERT_TRUE(playback::wait_sessions_idle(60s));
    EXPECT_EQ(sink->rec.named("play-error")[0].payload, Json(c.message).dump());
    EXPECT_TRUE(sink->rec.named("play-finished").empty());
  }
}

TEST_F(PlaybackCommands, AnOlderSessionsEndLeavesTheNewerKernel) {
  publish();
  auto sink = std::make_shared<GateSink>();
  events::ScopedSink scoped(sink);
  log::Capture quiet;
  playback::SessionRequest req;
  req.profile_id = "p1";
  req.simulate = true;  // real clock, no frame cap: plays until stopped

  std::optional<std::string> first_result = "unset", second_result = "unset";
  std::thread first([&] { first_result = playback::run_play_session(req); });
  const std::uint64_t first_id = [&] {
    status_when(running);
    return playback::play_session().load();
  }();
  std::thread second([&] { second_result = playback::run_play_session(req); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      auto& slot = playback::kernel_slot();
      std::lock_guard lk(slot.mu);
      if (slot.session == first_id + 1 && slot.kernel) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  first.join();  // the first session sees it was superseded and ends quietly
  EXPECT_EQ(first_result, std::nullopt);
  EXPECT_TRUE(sink->rec.named("play-finished").empty());
  EXPECT_TRUE(sink->rec.named("play-error").empty());
  EXPECT_EQ(status_when(running)["state"], "running");
  {
    auto& slot = playback::kernel_slot();
    std::lock_guard lk(slot.mu);
    EXPECT_EQ(slot.session, first_id + 1);
  }

  const std::string stopped = ok("play_stop");
  EXPECT_EQ(stopped.rfind("已停止（第 ", 0), 0u) << stopped;
  EXPECT_EQ(hides_, 1);
  // Stopped but not yet taken: a second stop finds no frame thread and says so again.
  second.join();
  EXPECT_EQ(second_result, std::nullopt);
  EXPECT_EQ(sink->rec.named("play-finished").size(), 1u);
  EXPECT_EQ(run("play_status").data, R"({"loaded":false,"state":"idle"})");
  EXPECT_NE(quiet.out().find(fmt::format("session={} 观测退出：已被新局接管", first_id)), std::string::npos)
      << quiet.out();
}

TEST_F(PlaybackCommands, LivePlaySendsArtDmxToTheLoopbackDevice) {
  publish();
  auto rx = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  rx.set_recv_timeout(30s);
  const std::uint16_t tx_port = rx.local_address().port();
  const std::uint16_t step_port = free_port();
  lib::save_site(Json{{"network",
                       {{"txTargetIp", "127.0.0.1"}, {"txPort", tx_port}, {"rxListenIp", "127.0.0.1"}, {"rxPort", step_port}}}}
                     .dump());
  auto sink = std::make_shared<GateSink>();
  events::ScopedSink scoped(sink);
  log::Capture quiet;

  EXPECT_EQ(run("play", Json{{"profileId", "p1"}, {"startLevel", "一"}}).data, "null");
  std::vector<std::uint8_t> buf(2048);
  std::size_t got = 0;
  udp::Address from;
  ASSERT_EQ(rx.recv_from(buf.data(), buf.size(), got, from), udp::RecvStatus::Ok) << quiet.out();
  ASSERT_GE(got, 18u + 147u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 8), std::string("Art-Net\0", 8));
  EXPECT_EQ(buf[8], 0x00);  // OpDmx, little-endian 0x5000
  EXPECT_EQ(buf[9], 0x50);
  EXPECT_EQ(buf[14], 0);  // universe 0
  const std::size_t length = buf[16] | (std::size_t(buf[17]) << 8);  // low byte first
  EXPECT_GE(length, 147u);
  EXPECT_EQ(got, 18u + length);
  EXPECT_TRUE(udp::is_loopback(from));
  // Tile 0 holds the lit object; the last tile is dark.
  EXPECT_NE(buf[18] | buf[19] | buf[20], 0);
  EXPECT_EQ(buf[18 + 48 * 3] | buf[18 + 48 * 3 + 1] | buf[18 + 48 * 3 + 2], 0);

  const Json st = status_when(running);
  EXPECT_EQ(st["inputSource"], "udp");
  EXPECT_EQ(layouts_, 1);  // live play arranges the venue's screen windows
  EXPECT_EQ(fails("sim_step", Json{{"cells", Json::parse("[[0, 0, true]]")}}),
            "当前输入源是 udp，不接受注入：真机调试只能由真实踩踏包驱动");
  const std::string stopped = ok("play_stop");
  EXPECT_EQ(stopped.rfind("已停止（第 ", 0), 0u) << stopped;
  ASSERT_TRUE(sink->wait_for("play-finished"));
  ASSERT_TRUE(playback::wait_sessions_idle(60s));
  EXPECT_TRUE(sink->rec.named("play-error").empty());
  EXPECT_NE(quiet.out().find(fmt::format("现场端口（site.json）：发色 127.0.0.1:{} | 收踩 127.0.0.1:{}", tx_port, step_port)),
            std::string::npos);
}

// A version plays from this project's own 交付产物, whatever folder its row
// was written in (a copied project), and only on the device of the profile
// being played.
TEST_F(PlaybackCommands, AVersionPlaysThisProjectsArchiveOnTheProfilesDevice) {
  publish();
  const fs::path original = env_.root() / "original" / u8("交付产物") / "p1" / "1.0.0.vrka";
  fs::create_directories(original.parent_path());
  fsx::atomic_write(original, "not an artifact");
  exec("UPDATE publish_versions SET artifact_path = '" + original.string() + "'");
  const fs::path own = dir() / u8("交付产物") / "p1" / "1.0.0.vrka";
  auto play = [&](const Json& body) {
    auto sink = std::make_shared<GateSink>();
    events::ScopedSink scoped(sink);
    EXPECT_EQ(run("sim_play", body).data, "null");
    EXPECT_TRUE(playback::wait_sessions_idle(60s));
    const auto errors = sink->rec.named("play-error");
    return errors.empty() ? std::string() : Json::parse(errors[0].payload).get<std::string>();
  };
  for (const Json& body : {Json{{"profileId", "p1"}, {"version", "1.0.0"}, {"frames", 3}, {"turbo", true}},
                           Json{{"profileId", "p1"}, {"frames", 3}, {"turbo", true}}}) {
    SCOPED_TRACE(body.dump());
    log::Capture cap;
    EXPECT_EQ(play(body), "");
    EXPECT_NE(cap.out().find("v1.0.0 → " + own.string()), std::string::npos) << cap.out();
  }

  // The venue now has another device: the package of the old one is refused.
  store::Device other = *store::get_device(db(), "dev_loop");
  other.id = "dev_two";
  store::upsert_device(db(), other);
  store::PublishProfile profile = *store::get_profile(db(), "p1");
  profile.device_id = "dev_two";
  store::upsert_profile(db(), profile);
  log::Capture quiet;
  EXPECT_EQ(play(Json{{"profileId", "p1"}, {"version", "1.0.0"}, {"frames", 3}, {"turbo", true}}),
            "产物归属设备 dev_loop，宿主提供的设备是 dev_two（换设备需按现场重新发布）");
}

// Play, the version list and a content-pack export that find the project's
// versions taken by another (a publish, a deletion) say once, at once, what
// they wait for, as a publish does, and go on once they are free.
TEST_F(PlaybackCommands, PlayTheListAndAPackWaitingForTheVersionsSaySoAtOnce) {
  publish();
  std::mutex mu;
  std::string heard;
  const log::Sink before = log::set_sink([&](log::Stream, std::string_view text) {
    std::lock_guard lk(mu);
    heard.append(text).push_back('\n');
  });
  const auto heard_now = [&] {
    std::lock_guard lk(mu);
    return heard;
  };
  struct Case {
    const char* action;
    std::function<void()> call;  // returns once the call is done
  };
  const std::vector<Case> cases = {
      {"列出版本", [&] { ok("list_publish_versions", Json{{"profileId", "p1"}}); }},
      {"导出内容包",
       [&] { ok("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (env_.root() / "pack").string()}}); }},
      {"播放", [&] {
         EXPECT_EQ(run("sim_play", Json{{"profileId", "p1"}, {"version", "1.0.0"}, {"frames", 3}, {"turbo", true}}).data,
                   "null");
         EXPECT_TRUE(playback::wait_sessions_idle(60s));
       }},
  };
  const fs::path lock = dir() / ".vrk" / std::string(fsx::kVersionsLockFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    {
      std::lock_guard lk(mu);
      heard.clear();
    }
    std::promise<void> held, done;
    std::thread other([&] {
      const fsx::ProjectLock turn(dir(), ".vrk", fsx::kVersionsLockFile);
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    auto call = std::async(std::launch::async, c.call);
    const std::string note = "另一个发布、版本删除或整理正在改这个工程的版本（" + lock.string() + " 被占着）：这次" +
                             c.action + "等它做完再开始";
    bool noted = false;
    for (int i = 0; i < 6000 && !noted; ++i) {
      noted = heard_now().find(note) != std::string::npos;
      if (!noted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(noted) << heard_now();
    done.set_value();
    other.join();
    call.get();
    const std::string all = heard_now();
    EXPECT_EQ(all.find(note, all.find(note) + 1), std::string::npos) << all;
  }
  log::set_sink(before);
}

// A publish (of profile p1, baked here) or a deletion (of the version with
// id `id`) of the project `dir`, run by a child process that is killed (ends
// with 9) when it reaches `step`.
const test_child::Role kPlaybackKilledChild("playback.publish-killed", [](const test_child::Params& a) {
  log::Capture quiet;
  auto db = store::open(fs::path(a.at("dir")) / "data.sqlite");
  publish_cmd::set_publish_step_hook([step = a.at("step")](std::string_view at) {
    if (at == step) ::_exit(9);
  });
  try {
    if (a.contains("id")) {
      publish_cmd::delete_version(*db, a.at("dir"), a.at("id"));
    } else {
      publish_cmd::PublishRequest r;
      r.profile_id = "p1";
      r.bake_in_engine = true;
      publish_cmd::PublishPlace place;
      place.project_dir = a.at("dir");
      publish_cmd::publish_version(*db, place, std::move(r));
    }
  } catch (...) {
  }
  return 0;
});

// A publish killed with its row in and its files not yet in place (or with
// only the archive in place): the list and play agree on the new version,
// whichever of them comes first, by version or by default.
TEST_F(PlaybackCommands, AfterAKilledPublishTheListAndPlayAgree) {
  publish();
  const fs::path delivery = dir() / u8("交付产物");
  auto play = [&](const Json& body) {
    auto sink = std::make_shared<GateSink>();
    events::ScopedSink scoped(sink);
    log::Capture cap;
    EXPECT_EQ(run("sim_play", body).data, "null");
    EXPECT_TRUE(playback::wait_sessions_idle(60s));
    const auto errors = sink->rec.named("play-error");
    return errors.empty() ? cap.out() + cap.err() : "error: " + Json::parse(errors[0].payload).get<std::string>();
  };
  auto newest_listed = [&] {
    log::Capture quiet;
    const Json list = ok("list_publish_versions", Json{{"profileId", "p1"}});
    return list.empty() ? std::string() : list[0]["version"].get<std::string>();
  };
  struct Case {
    const char* step;
    bool list_first;
    bool by_version;
  } cases[] = {{"recorded", false, true}, {"recorded", true, false}, {"placed", false, false}};
  int n = 1;
  for (const auto& c : cases) {
    const std::string version = "1.0." + std::to_string(n++);
    SCOPED_TRACE(std::string(c.step) + " " + version);
    // The killed run has a database connection of its own.
    const int status = test_child::wait(
        test_child::start("playback.publish-killed", {{"dir", dir().string()}, {"step", c.step}}));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    const fs::path archive = delivery / "p1" / (version + ".vrka");
    if (c.list_first) {
      EXPECT_EQ(newest_listed(), version);
    }
    Json body{{"profileId", "p1"}, {"frames", 3}, {"turbo", true}};
    if (c.by_version) body["version"] = version;
    const std::string played = play(body);
    EXPECT_NE(played.find("v" + version + " → " + archive.string()), std::string::npos) << played;
    if (!c.list_first) {
      EXPECT_EQ(newest_listed(), version);
    }
    EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), fsx::read_file(archive));
    std::vector<std::string> hidden;
    for (const auto& folder : {delivery, delivery / "p1"})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().front() == '.') hidden.push_back(e.path().filename().string());
    EXPECT_TRUE(hidden.empty()) << hidden.front();
  }
}

// List, play (latest and by version) and export of one profile, as a front
// end would call them after something went wrong: what each of them says.
class Agreement {
public:
  explicit Agreement(PlaybackCommands* t) : t_(t) {}
  std::string play(Json body) {
    auto sink = std::make_shared<GateSink>();
    events::ScopedSink scoped(sink);
    log::Capture cap;
    body["profileId"] = "p1";
    body["frames"] = 3;
    body["turbo"] = true;
    const auto a = t_->call_run("sim_play", body);
    EXPECT_TRUE(playback::wait_sessions_idle(60s));
    if (!a.ok()) return "error: " + a.data;
    const auto errors = sink->rec.named("play-error");
    return errors.empty() ? cap.out() + cap.err() : "error: " + Json::parse(errors[0].payload).get<std::string>();
  }

private:
  PlaybackCommands* t_;
};

// A database that lost its version rows (restored from the snapshot taken
// before two publishes): listing, playing, exporting and publishing again
// remove no archive, and the new publish takes a number of its own.
TEST_F(PlaybackCommands, AfterARestoredDatabaseNoCallRemovesAnArchive) {
  publish();
  {
    log::Capture quiet;
    ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
  }
  const fs::path folder = dir() / u8("交付产物") / "p1";
  const std::string a0 = fsx::read_file(folder / "1.0.0.vrka"), a1 = fsx::read_file(folder / "1.0.1.vrka");
  exec("DELETE FROM publish_versions");
  exec("DELETE FROM project_meta WHERE id LIKE 'publish_base:%'");
  Agreement calls(this);
  struct Case {
    const char* name;
    std::function<std::string()> act;
    std::string answer_part;
  };
  const std::vector<Case> cases = {
      {"list", [&] { log::Capture q; return ok("list_publish_versions", Json{{"profileId", "p1"}}).dump(); }, "[]"},
      {"play by version", [&] { return calls.play(Json{{"version", "1.0.1"}}); }, "版本 1.0.1 不存在"},
      {"export by version",
       [&] {
         log::Capture q;
         return fails("export_content_pack", Json{{"profileId", "p1"}, {"version", "1.0.1"},
                                                  {"targetDir", (env_.root() / "pack").string()}});
       },
       "版本 1.0.1 不存在（可能已被删除），请刷新版本列表"},
      {"play latest", [&] { return calls.play(Json::object()); }, ""},
      {"export",
       [&] {
         log::Capture q;
         return fails("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (env_.root() / "pack").string()}});
       },
       "还没发布过"},
      {"publish", [&] { log::Capture q; return ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}).dump(); },
       R"("version":"1.0.2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = c.act();
    EXPECT_NE(said.find(c.answer_part), std::string::npos) << said;
    EXPECT_EQ(fsx::read_file(folder / "1.0.0.vrka"), a0);
    EXPECT_EQ(fsx::read_file(folder / "1.0.1.vrka"), a1);
  }
  EXPECT_EQ(scalar("SELECT group_concat(version) AS v FROM publish_versions"), "1.0.2");
}

// Rows of another project's database copied in: a row whose size is not its
// archive's is named by the listing, and play and export refuse it naming
// the version and both sizes; the rows that agree play and export as before.
TEST_F(PlaybackCommands, ARowThatDisagreesWithItsArchiveIsNamedAndNeitherPlayedNorExported) {
  publish();
  {
    log::Capture quiet;
    ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
  }
  const fs::path archive = dir() / u8("交付产物") / "p1" / "1.0.1.vrka";
  const auto size = fs::file_size(archive);
  exec("UPDATE publish_versions SET bytes = 754755 WHERE version = '1.0.1'");
  const std::string named = fmt::format("版本 1.0.1 的记录和它的归档对不上：记录是 754755 字节，归档 {} 是 {} 字节",
                                        archive.string(), size);
  {
    log::Capture cap;
    ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 2u);
    EXPECT_NE(cap.err().find(named), std::string::npos) << cap.err();
    EXPECT_EQ(cap.err().find("1.0.0 的记录"), std::string::npos) << cap.err();
  }
  Agreement calls(this);
  auto export_version = [&](const std::optional<std::string>& version) {
    log::Capture q;
    Json body{{"profileId", "p1"}, {"targetDir", (env_.root() / "pack").string()}};
    if (version) body["version"] = *version;
    return fails("export_content_pack", body);
  };
  EXPECT_EQ(calls.play(Json{{"version", "1.0.1"}}).rfind("error: " + named, 0), 0u);
  EXPECT_EQ(calls.play(Json::object()).rfind("error: " + named, 0), 0u);
  EXPECT_EQ(export_version("1.0.1").rfind(named, 0), 0u);
  EXPECT_EQ(export_version(std::nullopt).rfind(named, 0), 0u);
  EXPECT_FALSE(fs::exists(env_.root() / "pack" / "manifest.json"));
  // The version that agrees with its archive plays and exports.
  EXPECT_NE(calls.play(Json{{"version", "1.0.0"}}).find("按指定版本播放：v1.0.0"), std::string::npos);
  {
    log::Capture q;
    EXPECT_EQ(ok("export_content_pack", Json{{"profileId", "p1"}, {"version", "1.0.0"},
                                            {"targetDir", (env_.root() / "pack").string()}})["version"],
              "1.0.0");
  }
}

// A version of an earlier build keeps no digest in its row. Where its
// archive and the delivery copy agree, the digest is recorded, so a later
// change of the archive that keeps it a whole artifact is refused by play
// and export; where they differ (both whole artifacts), which one was
// published cannot be told: the archive plays and packs as before, each
// saying it could not be checked; an archive
// that is no whole artifact is named as a damaged file of its version.
TEST_F(PlaybackCommands, AnArchiveOfAnEarlierBuildIsVouchedForByItsCopyOrNamed) {
  const fs::path delivery = dir() / u8("交付产物");
  const fs::path archive = delivery / "p1" / "1.0.0.vrka";
  const fs::path copy = delivery / "artifact_p1.vrka";
  const fs::path pack = env_.root() / "pack";
  // The artifact with its version text changed at the same length: still a
  // whole artifact, another file.
  auto changed = [](std::string bytes) {
    const std::string key = R"("version":"1.0.0")";
    const auto at = bytes.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) bytes.replace(at, key.size(), R"("version":"1.0.9")");
    return bytes;
  };
  const std::string unvouched = fmt::format("版本 1.0.0 的归档 {} 和交付副本 {} 不一样，它的记录里也没有可以核对的摘要"
                                            "（较早的版本发布的）：分不出哪个是发布时的",
                                            archive.string(), copy.string());
  const std::string damaged = fmt::format("版本 1.0.0 的归档 {} 已损坏，读不出完整的产物（", archive.string());
  struct Case {
    const char* name;
    std::function<void()> plant;  // after the listing
    bool digest_recorded;
    std::string play;  // the start of play's error; empty: plays
    std::string play_line;  // a line said while it plays
    std::string pack;  // the start of export's error, or of its warning when `packed`
    bool packed;
  };
  const std::vector<Case> cases = {
      {"the two agree, then the archive is changed", [&] { fsx::atomic_write(archive, changed(fsx::read_file(archive))); },
       true, fmt::format("版本 1.0.0 的归档 {} 和发布时记下的 SHA-256 对不上", archive.string()), "",
       fmt::format("版本 1.0.0 的归档 {} 和发布时记下的 SHA-256 对不上", archive.string()), false},
      {"the copy is another whole artifact", {}, false, "", unvouched + "：照旧播放这个归档，它没法核对",
       unvouched + "：内容包用的是归档", true},
      {"the archive is no whole artifact", {}, false, "读取产物失败: " + damaged, "", "读取产物失败：" + damaged, false},
  };
  Agreement calls(this);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_anew({delivery, pack});
    exec("UPDATE publish_versions SET sha256 = NULL");
    if (std::string_view(c.name).find("copy is another") != std::string_view::npos)
      fsx::atomic_write(copy, changed(fsx::read_file(copy)));
    if (std::string_view(c.name).find("no whole") != std::string_view::npos) {
      std::string bytes = fsx::read_file(archive);
      bytes[0] = 'X';
      fsx::atomic_write(archive, bytes);
    }
    const std::string copy_before = fsx::read_file(copy);
    {
      log::Capture quiet;
      ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 1u);
    }
    EXPECT_EQ(scalar("SELECT count(*) AS v FROM publish_versions WHERE length(sha256) = 64"),
              c.digest_recorded ? "1" : "0");
    if (c.plant) c.plant();
    const std::string played = calls.play(Json::object());
    if (c.play.empty()) EXPECT_EQ(played.rfind("error: ", 0), std::string::npos) << played;
    else EXPECT_EQ(played.rfind("error: " + c.play, 0), 0u) << played;
    if (!c.play_line.empty()) {
      EXPECT_NE(played.find(c.play_line), std::string::npos) << played;
      EXPECT_NE(played.find("按最新发布版本播放：v1.0.0"), std::string::npos) << played;
    }
    log::Capture quiet;
    const Json body{{"profileId", "p1"}, {"targetDir", pack.string()}};
    if (c.packed) {
      const Json r = ok("export_content_pack", body);
      ASSERT_TRUE(r["warnings"].is_array());
      bool said = false;
      for (const auto& w : r["warnings"]) said = said || w.get<std::string>().rfind(c.pack, 0) == 0;
      EXPECT_TRUE(said) << r.dump();
    } else {
      const std::string said = fails("export_content_pack", body);
      EXPECT_EQ(said.rfind(c.pack, 0), 0u) << said;
    }
    EXPECT_EQ(fsx::read_file(copy), copy_before);  // the copy, maybe the one intact file, stays
  }
}

// A version of an earlier build (its row keeps no digest) whose delivery
// copy this project wrote from its archive (a deletion of the newer version
// rolled the copy back, or the listing refilled a missing copy) has no
// second witness: with the archive damaged at its size while it still reads
// as an artifact (a sound's base64), or intact (which cannot be told), no
// listing records its digest and each says why; it plays as such versions
// always did, saying it could not be checked, and the pack says it used
// the archive. A copy a publish wrote itself still
// vouches for its archive.
TEST_F(PlaybackCommands, ACopyWrittenFromAnArchiveNeverVouchesForIt) {
  const fs::path delivery = dir() / u8("交付产物");
  const fs::path archive = delivery / "p1" / "1.0.0.vrka";
  const fs::path copy = delivery / "artifact_p1.vrka";
  const fs::path pack = env_.root() / "pack";
  const std::string copied = fmt::format("版本 1.0.0 的归档 {} 和交付副本 {} 相同，但交付副本是从这个归档复制出来的",
                                         archive.string(), copy.string());
  const std::string recorded = "已记下归档的 SHA-256";
  // One frame byte 0 made 1: the same size, still a whole artifact.
  auto damage = [&] {
    std::string bytes = fsx::read_file(archive);
    const auto frames = bytes.find(R"("frames":[[)");
    ASSERT_NE(frames, std::string::npos);
    const auto at = bytes.find(",0,", frames);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = '1';
    fsx::atomic_write(archive, bytes);
  };
  auto digests = [&] { return scalar("SELECT count(*) AS v FROM publish_versions WHERE length(sha256) = 64"); };
  struct Case {
    const char* name;
    bool by_deletion;  // else the copy goes missing and the listing refills it
    bool damaged;
  };
  const Case cases[] = {
      {"rolled back by a deletion, damaged", true, true},
      {"rolled back by a deletion, intact", true, false},
      {"refilled by the listing, damaged", false, true},
      {"refilled by the listing, intact", false, false},
  };
  Agreement calls(this);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_anew({delivery, pack});
    if (c.by_deletion) {
      log::Capture quiet;
      ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
    }
    // Rows of an earlier build, and no copy ever written from an archive.
    exec("UPDATE publish_versions SET sha256 = NULL");
    exec("DELETE FROM project_meta WHERE id LIKE 'delivery_copy_from_archive:%'");
    if (c.damaged) damage();
    const std::string bytes = fsx::read_file(archive);
    if (c.by_deletion) {
      const std::string id = scalar("SELECT id AS v FROM publish_versions WHERE version = '1.0.1'");
      log::Capture quiet;
      ASSERT_EQ(ok("delete_publish_version", Json{{"id", id}})["latest"], "1.0.0");
    } else {
      fs::remove(copy);
    }
    for (int listing = 0; listing < 2; ++listing) {
      log::Capture cap;
      ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 1u);
      EXPECT_EQ(cap.err().find(recorded), std::string::npos) << cap.err();
      EXPECT_EQ(cap.out().find(recorded), std::string::npos) << cap.out();
      // The listing that refilled the copy says so; every later one why it
      // records nothing.
      const std::string said = !c.by_deletion && listing == 0 ? "已用最新版 1.0.0 的归档补上" : copied;
      EXPECT_NE(cap.err().find(said), std::string::npos) << cap.err();
    }
    EXPECT_EQ(fsx::read_file(copy), bytes);
    EXPECT_EQ(digests(), "0");
    const std::string played = calls.play(Json::object());
    EXPECT_EQ(played.rfind("error: ", 0), std::string::npos) << played;
    EXPECT_NE(played.find("按最新发布版本播放：v1.0.0"), std::string::npos) << played;
    EXPECT_NE(played.find(copied), std::string::npos) << played;
    EXPECT_NE(played.find("：照旧播放这个归档，它没法核对"), std::string::npos) << played;
    const std::string by_version = calls.play(Json{{"version", "1.0.0"}});
    EXPECT_NE(by_version.find("按指定版本播放：v1.0.0"), std::string::npos) << by_version;
    EXPECT_NE(by_version.find(copied), std::string::npos) << by_version;
    {
      log::Capture quiet;
      const Json r = ok("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", pack.string()}});
      ASSERT_TRUE(r["warnings"].is_array());
      bool said = false;
      for (const auto& w : r["warnings"])
        said = said || (w.get<std::string>().rfind(copied, 0) == 0 &&
                        w.get<std::string>().find("：内容包用的是归档") != std::string::npos);
      EXPECT_TRUE(said) << r.dump();
    }
    EXPECT_EQ(digests(), "0");
    EXPECT_EQ(fsx::read_file(archive), bytes);
  }
  // A publish writes its delivery copy itself: with its row's digest gone
  // (as an earlier build's), the two copies vouch for each other, and the
  // listing records the digest again.
  {
    log::Capture quiet;
    ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
  }
  exec("UPDATE publish_versions SET sha256 = NULL");
  log::Capture cap;
  ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 2u);
  EXPECT_NE(cap.out().find("版本 1.0.1 的记录里没有摘要（较早的版本发布的），它的归档和交付副本相同：" + recorded),
            std::string::npos)
      << cap.out();
  EXPECT_EQ(scalar("SELECT version AS v FROM publish_versions WHERE length(sha256) = 64"), "1.0.1");
}

// A database older than the archives (its newest row 1.0.0, the delivery
// copy the archive of 1.0.2): the listing leaves the delivery copy as it is
// and says why; a delivery copy that is an older archive is rolled forward,
// naming it.
TEST_F(PlaybackCommands, ADeliveryCopyNewerThanEveryRowIsKeptAndNamed) {
  publish();
  for (const char* v : {"1.0.1", "1.0.2"}) {
    log::Capture quiet;
    ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], v);
  }
  const fs::path delivery = dir() / u8("交付产物");
  const std::string a2 = fsx::read_file(delivery / "p1" / "1.0.2.vrka");
  ASSERT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), a2);
  exec("DELETE FROM publish_versions WHERE version <> '1.0.0'");
  {
    log::Capture cap;
    ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 1u);
    EXPECT_NE(cap.err().find("交付副本是归档 1.0.2，比工程库记录的每个版本都新（记录里最新的是 1.0.0）：工程库是恢复的或较旧的，"
                             "交付副本保留不动"),
              std::string::npos)
        << cap.err();
    EXPECT_EQ(cap.err().find("已换成"), std::string::npos) << cap.err();
  }
  EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), a2);
  // With the row of 1.0.2 back, a delivery copy holding 1.0.1 is what an
  // interrupted run left: it is rolled forward, naming what it held.
  fs::copy_file(delivery / "p1" / "1.0.1.vrka", delivery / "artifact_p1.vrka", fs::copy_options::overwrite_existing);
  exec(fmt::format("INSERT INTO publish_versions (id, profile_id, version, artifact_path, bytes, tile_count, "
                   "universe_count, level_count) VALUES ('pv_back', 'p1', '1.0.2', 'x', {}, 6, 1, 1)",
                   a2.size()));
  {
    log::Capture cap;
    ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 2u);
    EXPECT_NE(cap.err().find("交付副本是旧版 1.0.1 的归档，不是最新版 1.0.2（上次发布或删除没做完）：已换成 1.0.2 的归档"),
              std::string::npos)
        << cap.err();
  }
  EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), a2);
}

// An engine deletion killed at each of its steps leaves the version whole
// (listed, played and exported from its own archive) or gone (neither), and
// list, play and export agree on the newest version.
TEST_F(PlaybackCommands, ADeletionKilledAtEachStepLeavesTheVersionWholeOrGone) {
  publish();
  {
    log::Capture quiet;
    ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
  }
  const fs::path delivery = dir() / u8("交付产物");
  const std::string bytes1 = fsx::read_file(delivery / "p1" / "1.0.1.vrka");
  Agreement calls(this);
  struct Case {
    const char* step;
    bool whole;
  } cases[] = {{"delete-hidden", true}, {"delete-copied", true}, {"delete-recorded", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string id = scalar("SELECT id AS v FROM publish_versions WHERE version = '1.0.1'");
    const int status = test_child::wait(
        test_child::start("playback.publish-killed", {{"dir", dir().string()}, {"step", c.step}, {"id", id}}));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

    const std::string newest = c.whole ? "1.0.1" : "1.0.0";
    const fs::path archive = delivery / "p1" / (newest + ".vrka");
    {
      log::Capture quiet;
      const Json list = ok("list_publish_versions", Json{{"profileId", "p1"}});
      ASSERT_EQ(list.size(), c.whole ? 2u : 1u);
      EXPECT_EQ(list[0]["version"], newest);
    }
    const std::string latest = calls.play(Json::object());
    EXPECT_NE(latest.find("v" + newest + " → " + archive.string()), std::string::npos) << latest;
    const std::string by_version = calls.play(Json{{"version", "1.0.1"}});
    if (c.whole) {
      EXPECT_NE(by_version.find("按指定版本播放：v1.0.1"), std::string::npos) << by_version;
      EXPECT_EQ(fsx::read_file(delivery / "p1" / "1.0.1.vrka"), bytes1);
    } else {
      EXPECT_NE(by_version.find("版本 1.0.1 不存在"), std::string::npos) << by_version;
      EXPECT_FALSE(fs::exists(delivery / "p1" / "1.0.1.vrka"));
    }
    {
      log::Capture quiet;
      const Json pack =
          ok("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (env_.root() / "pack").string()}});
      EXPECT_EQ(pack["version"], newest);
    }
    EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), fsx::read_file(archive));
    std::vector<std::string> hidden;
    for (const auto& folder : {delivery, delivery / "p1"})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().front() == '.') hidden.push_back(e.path().filename().string());
    EXPECT_TRUE(hidden.empty()) << hidden.front();
  }
  // A deletion of an earlier build stopped between its steps (the archive
  // unlinked, the row kept): play of the newest refuses the version as play
  // by version and export do, never playing the delivery copy's bytes.
  const fs::path gone = delivery / "p1" / "1.0.0.vrka";
  fs::remove(gone);
  const std::string refusal = "版本 1.0.0 的产物文件已删除：" + gone.string();
  EXPECT_EQ(calls.play(Json::object()), "error: " + refusal);
  EXPECT_EQ(calls.play(Json{{"version", "1.0.0"}}), "error: " + refusal);
  log::Capture quiet;
  EXPECT_EQ(fails("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (env_.root() / "pack").string()}}),
            "归档产物不存在：" + gone.string() + "（先发布这个版本）");
}

TEST_F(PlaybackCommands, LiveSimulationBakesTheCurrentContent) {
  auto sink = std::make_shared<GateSink>();
  events::ScopedSink scoped(sink);
  log::Capture quiet;
  EXPECT_EQ(ok("sim_play_live", Json{{"frames", 3}, {"turbo", true}}), Json::parse(R"({"live": true})"));
  ASSERT_TRUE(sink->wait_for("play-finished")) << quiet.out();
  ASSERT_TRUE(playback::wait_sessions_idle(60s));
  EXPECT_TRUE(sink->rec.named("play-error").empty());
  const fs::path live = env_.root() / "tmp" / ("tavik-" + std::to_string(::geteuid())) / "vrk_sim_live.vrka";
  const auto text = fsx::try_read_file(live);
  ASSERT_TRUE(text);
  const artifact::Artifact a = artifact::read_artifact(*text);
  EXPECT_EQ(a.version, "现场");
  ASSERT_EQ(a.levels.size(), 2u);
  EXPECT_EQ(a.levels[0].name, "一");
  EXPECT_NE(quiet.out().find("[sim] 现场烘焙：2 关 / 15 帧"), std::string::npos) << quiet.out();
  EXPECT_NE(quiet.out().find("（版本 现场烘焙）"), std::string::npos);
}

TEST_F(PlaybackCommands, LiveSimulationNeedsAPlayableLevel) {
  exec("UPDATE canvases SET level_type = 'TRANSITION'");
  log::Capture quiet;
  EXPECT_EQ(fails("sim_play_live", Json{{"turbo", true}}), "工程里还没有关卡：先放几格再仿真");
  EXPECT_TRUE(playback::wait_sessions_idle(60s));
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM publish_profiles WHERE id = '__auto_try'"), "0");
}

TEST_F(PlaybackCommands, ProbesLightTheChosenTilesThenBlack) {
  auto rx = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  rx.set_recv_timeout(30s);
  const std::uint16_t port = rx.local_address().port();
  store::Device dev = *store::get_device(db(), "dev_loop");
  dev.port = port;
  dev.max_units_per_output = 170;
  dev.ports = R"([{"port": 1, "tileStart": 0, "tileCount": 49}])";
  store::upsert_device(db(), dev);
  lib::save_site(Json{{"deviceIds", {"dev_loop", "gone"}}, {"network", {{"txTargetIp", "127.0.0.1"}, {"txPort", port}}}}.dump());
  log::Capture quiet;

  // One lit frame with the chosen tile white, then the same universe black.
  auto receive = [&] {
    std::vector<std::uint8_t> buf(2048);
    std::size_t got = 0;
    udp::Address from;
    EXPECT_EQ(rx.recv_from(buf.data(), buf.size(), got, from), udp::RecvStatus::Ok);
    buf.resize(got);
    return buf;
  };
  struct Case {
    const char* command;
    Json body;
    std::size_t lit_tile;
  };
  const std::vector<Case> cases = {
      {"probe_device_tiles", Json{{"deviceId", "dev_loop"}, {"tiles", {5}}, {"cells", {{1, 0}}}, {"holdMs", 0}}, 1},
      {"probe_device_tiles", Json{{"deviceId", "dev_loop"}, {"tiles", {9}}, {"holdMs", 0}}, 9},
      {"probe_tiles", Json{{"profileId", "p1"}, {"tiles", Json::array()}, {"cells", {{2, 1}}}, {"holdMs", 0}}, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.body).data, "null") << c.command;
    const auto lit = receive();
    const auto black = receive();
    ASSERT_EQ(lit.size(), black.size());
    ASSERT_GE(lit.size(), 18u + 49u * 3u);
    for (std::size_t t = 0; t < 49; ++t) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(lit[18 + t * 3 + ch], t == c.lit_tile ? 255 : 0) << c.command << " tile " << t;
        EXPECT_EQ(black[18 + t * 3 + ch], 0);
      }
    }
  }

  struct Bad {
    const char* command;
    Json body;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"probe_tiles", Json{{"profileId", "nope"}, {"tiles", Json::array()}}, "发布配置不存在: nope"},
      {"probe_device_tiles", Json{{"deviceId", "nope"}, {"tiles", Json::array()}}, "设备不存在: nope"},
      {"probe_device_tiles", Json{{"deviceId", "dev_loop"}, {"tiles", Json::array()}, {"cells", {{7, 0}}}},
       "坐标 (7,0) 越界（格阵 7x7）"},
  };
  for (const auto& b : bad) EXPECT_EQ(fails(b.command, b.body), b.message);
  lib::save_site(R"({"network": {}})");
  EXPECT_EQ(fails("probe_tiles", Json{{"profileId", "p1"}, {"tiles", Json::array()}}),
            "现场装配为空：先在「舞台」面板配置盒子与接线");
}

// A device port 0 stands for 6000, the port the venue's light boxes listen
// on: the store writes it so, and the probe lights such a device there too
// (through the device's box), even when another program left a 0 stored.
TEST_F(PlaybackCommands, ADeviceWithPortZeroIsLitOnTheBoxPort) {
  udp::Socket rx;
  try {
    rx = udp::Socket::bind(*udp::parse_address("127.0.0.1:6000"));
  } catch (const Error&) {
    GTEST_SKIP() << "127.0.0.1:6000 is in use on this machine";
  }
  rx.set_recv_timeout(30s);
  store::Device dev = *store::get_device(db(), "dev_loop");
  dev.port = 0;
  dev.max_units_per_output = 170;
  dev.ports = R"([{"port": 1, "tileStart": 0, "tileCount": 49}])";
  store::upsert_device(db(), dev);
  EXPECT_EQ(store::get_device(db(), "dev_loop")->port, 6000u);
  log::Capture quiet;

  for (const char* stored : {"6000", "0"}) {
    exec(fmt::format("UPDATE devices SET port = {} WHERE id = 'dev_loop'", stored));
    EXPECT_EQ(run("probe_device_tiles", Json{{"deviceId", "dev_loop"}, {"tiles", {4}}, {"holdMs", 0}}).data, "null");
    for (int frame = 0; frame < 2; ++frame) {  // the lit one, then black
      std::vector<std::uint8_t> buf(2048);
      std::size_t got = 0;
      udp::Address from;
      ASSERT_EQ(rx.recv_from(buf.data(), buf.size(), got, from), udp::RecvStatus::Ok) << "stored " << stored;
      ASSERT_GE(got, 18u + 49u * 3u);
      EXPECT_EQ(buf[18 + 4 * 3], frame == 0 ? 255 : 0) << "stored " << stored;
    }
  }
  EXPECT_NE(quiet.out().find("U0→127.0.0.1:6000"), std::string::npos) << quiet.out();
}

// Bytes the file system holds for everything below `dir` (a sparse file
// counts only what was written into it).
std::uint64_t held_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// An archive that is a link, or a file far past what its row recorded (a
// 3 GiB sparse file), or past the bound of a row without a size, and a
// delivery copy past that bound when no row is left: play and export name
// the link or the bound before anything is read, the listing keeps the
// delivery copy, and nothing is written densely or packed.
TEST_F(PlaybackCommands, AnArchiveThatIsALinkOrPastItsBoundIsNamedAndNeverRead) {
  const fs::path delivery = dir() / u8("交付产物");
  const fs::path archive = delivery / "p1" / "1.0.0.vrka";
  const fs::path copy = delivery / "artifact_p1.vrka";
  const fs::path outside = env_.root() / "outside";
  const fs::path pack = env_.root() / "pack";
  auto sparse = [](const fs::path& p) {
    fs::remove(p);
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), off_t{3} << 30), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<std::string(std::uint64_t recorded)> refusal;  // what play and export say
    bool exported = true;  // export is asked too (a version is recorded)
  };
  const std::vector<Case> cases = {
      {"a link to an archive outside",
       [&] {
         fs::create_directories(outside);
         fs::rename(archive, outside / "1.0.0.vrka");
         fs::create_symlink(outside / "1.0.0.vrka", archive);
       },
       [](std::uint64_t) { return std::string("路径越界：「交付产物/p1/1.0.0.vrka」是链接，工程里的文件不经由链接读写"); }},
      {"a 3 GiB sparse archive", [&] { sparse(archive); },
       [&](std::uint64_t recorded) {
         return fmt::format("版本 1.0.0 的记录和它的归档对不上：记录是 {} 字节，归档 {} 是 3221225472 字节", recorded,
                            archive.string());
       }},
      {"a 3 GiB sparse archive of a row without its size",
       [&] {
         exec("UPDATE publish_versions SET bytes = 0");
         sparse(archive);
       },
       [&](std::uint64_t) {
         return fmt::format("版本 1.0.0 的归档过大：{}：文件过大（3221225472 字节，上限 {} 字节），不读：这个版本不会播放，"
                            "也不会导出",
                            archive.string(), publish_cmd::kMaxUnrecordedArchiveBytes);
       }},
      {"a 3 GiB sparse delivery copy without rows",
       [&] {
         exec("DELETE FROM publish_versions");
         sparse(copy);
       },
       [&](std::uint64_t) {
         return fmt::format("{}：文件过大（3221225472 字节，上限 {} 字节），不读", copy.string(),
                            publish_cmd::kMaxUnrecordedArchiveBytes);
       },
       false},
  };
  Agreement calls(this);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_anew({delivery, outside, pack});
    const std::string intact = fsx::read_file(copy);
    c.plant();
    const std::string refusal = c.refusal(intact.size());
    EXPECT_EQ(calls.play(Json::object()).rfind("error: " + refusal, 0), 0u) << refusal;
    if (c.exported) {
      EXPECT_EQ(calls.play(Json{{"version", "1.0.0"}}).rfind("error: " + refusal, 0), 0u) << refusal;
      log::Capture quiet;
      const std::string said =
          fails("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", pack.string()}});
      EXPECT_EQ(said.rfind(refusal, 0), 0u) << said;
      EXPECT_FALSE(fs::exists(pack));
      // The listing keeps the delivery copy, the one intact copy.
      ASSERT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 1u);
      EXPECT_EQ(fsx::read_file(copy), intact);
    }
    EXPECT_LT(held_bytes(delivery), std::uint64_t{16} << 20);
  }
}

// The archive exchanged over and over with a link to an outside file of the
// same size (a valid artifact carrying an outside mark) while it is played
// and exported: every read is by descriptor from the project, so a call may
// fail naming the link but no outside byte reaches a pack or a play.
TEST_F(PlaybackCommands, AnArchiveSwappedForALinkOutNeverReachesAPackOrAPlay) {
  publish();
  const fs::path folder = dir() / u8("交付产物") / "p1";
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  // The same artifact but for its device id, which then names no device of
  // the project: played, it would fail naming the mark.
  std::string foreign = fsx::read_file(folder / "1.0.0.vrka");
  const std::string key = R"("device_id":")";
  const auto from = foreign.find(key);
  ASSERT_NE(from, std::string::npos);
  const auto start = from + key.size(), end = foreign.find('"', start);
  ASSERT_GE(end - start, 5u);
  foreign.replace(start, end - start, "OUTSD" + std::string(end - start - 5, 'X'));
  fsx::atomic_write(outside / "1.0.0.vrka", foreign);
  fs::create_symlink(outside / "1.0.0.vrka", folder / "swap");
  const fs::path pack = env_.root() / "pack";
  Agreement calls(this);
  {
    hostile::ExchangeLoop swap(folder / "1.0.0.vrka", folder / "swap", 2000000);
    for (int i = 0; i < 12; ++i) {
      const std::string played = calls.play(Json{{"version", "1.0.0"}});
      EXPECT_EQ(played.find("OUTSD"), std::string::npos) << played;
      log::Capture quiet;
      const Answer a = call_run("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", pack.string()}});
      if (!a.ok()) {
        EXPECT_NE(a.data.find("1.0.0.vrka"), std::string::npos) << a.data;
      }
      if (fs::exists(pack / "plays" / "p1" / "play.vrka")) {
        EXPECT_EQ(fsx::read_file(pack / "plays" / "p1" / "play.vrka").find("OUTSD"), std::string::npos) << "round " << i;
      }
    }
  }
  EXPECT_EQ(fsx::read_file(outside / "1.0.0.vrka"), foreign);
}

}  // namespace
}  // namespace tavik::commands
