/*
 * Drives a PlayerCore from construction through package loading, the frame loop and stopping, and
 * checks the events, snapshots, log text and UDP packets that come out. The usual path is to build
 * a config, construct the core, set a listener, load an artifact, start, wait for the end and
 * compare what the listener recorded. Simulated configs replace the network and the real clock,
 * and a frame cap ends the run; some tests open loopback sockets or run in real time instead.
 * Listener hooks run on the frame thread, so a test can look into a running play, make it fail or
 * hold it still. Error messages are compared as literal text, so rewording one in the player means
 * updating it here.
 */
#include "engine/engine/player/player.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/dmx-proto/artnet.hpp"
#include "engine/dmx-proto/udp.hpp"
#include "engine/engine/bake/baker.hpp"
#include "engine/engine/player/clock.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/player/thread.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavik::player {
namespace {

using namespace std::chrono_literals;
using artifact::Artifact;
using artifact::ArtifactLevel;

// ---------------------------------------------------------------------------
// Fixtures

std::vector<std::uint8_t> solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  // The cast comes before the product, so the size is computed in size_t and not in 32 bits. A
  // cell takes three bytes.
  std::vector<std::uint8_t> f(std::size_t(w) * h * 3);
  // The pattern wraps modulo 256: seed 31 gives 31, 38, 45 and so on. Frames with different seeds
  // differ from the first byte, so a test can tell which one was sent.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

ArtifactLevel make_level(std::string id, std::string name, std::uint32_t w, std::uint32_t h, int frames) {
  ArtifactLevel l;
  l.id = std::move(id);
  l.name = std::move(name);
  l.level_type = "NORMAL";
  // Frame i gets seed i * 31, so frames 0 to 3 start with 0, 31, 62 and 93. Tests rebuild the
  // expected pixels from the frame index alone, so this factor must match the 31 they use.
  for (int i = 0; i < frames; ++i) l.frames.push_back(solid_frame(w, h, static_cast<std::uint8_t>(i * 31)));
  return l;
}

// Ids run L1, L2, ... and names carry the same 1-based number, so tests can look a level up by id,
// name or position. With frames = 0 the levels exist but hold no pixels, which keeps an oversized
// grid cheap to build.
Artifact make_artifact(std::uint32_t w, std::uint32_t h, int levels = 1, int frames = 4) {
  Artifact a;
  a.version = "1.0.3";
  a.width = w;
  a.height = h;
  for (int i = 0; i < levels; ++i)
    a.levels.push_back(make_level("L" + std::to_string(i + 1), "关卡" + std::to_string(i + 1), w, h, frames));
  return a;
}

// The venue grid is the size passed in, so an artifact of that size passes the venue check and any
// other size is refused unless the test replaces venue_grid. Port 0 is accepted only because
// lights are off; with lights on, construction refuses it.
PlayerConfig sim_config(std::uint32_t w, std::uint32_t h) {
  PlayerConfig c;
  c.no_lights = true;
  c.injected_input = true;
  c.virtual_clock = true;
  c.send_port = 0;
  c.venue_grid = std::make_pair(w, h);
  return c;
}

// Records every event; optionally runs a hook on each (on the frame thread).
class EventRecorder : public PlayerListener {
public:
  // Set it before the play starts: the frame thread reads it without a lock.
  std::function<void(const PlayerEvent&)> hook;
  void on_event(PlayerEvent ev) override {
    // The hook runs before the event is stored and before the lock is taken. A hook that blocks
    // therefore doesn't hold up take(), and an event whose hook throws is not recorded.
    if (hook) hook(ev);
    std::lock_guard lk(mu);
    events.push_back(std::move(ev));
  }
  // Returns a copy and empties nothing, so events of a second play on the same core are added to
  // those of the first.
  std::vector<PlayerEvent> take() {
    std::lock_guard lk(mu);
    return events;
  }
  // Guards events, which the frame thread appends to and the test thread copies.
  std::mutex mu;
  std::vector<PlayerEvent> events;
};

// Until play has ended and the frame thread is gone: the state turns
// Finished just before the thread sends its last event.
// (The limit bounds a hang; a busy machine may take its time.)
void wait_finished(PlayerCore& core, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (is_playing(core) || snapshot(core).thread_alive) {
    // A fatal assertion leaves only this helper: after a timeout the test is marked failed, but
    // its remaining lines still run.
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "play did not end";
    std::this_thread::sleep_for(2ms);
  }
}

// Turns a call into its error text, so a table can hold successes and failures alike. Only Error
// is caught; another exception type passes through and fails the test.
std::string throws_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// Names and lookup

TEST(Player, StateAndStageNames) {
  EXPECT_EQ(state_name(PlayerState::Finished), "finished");
  EXPECT_EQ(stage_name(PlayerStage::Emit), "emit(宿主回调)");
  EXPECT_EQ(stage_name(PlayerStage::UdpSend), "udp-send");
  // A value that is no known stage reads as idle instead of failing.
  EXPECT_EQ(stage_name(static_cast<PlayerStage>(12)), "idle");
}

// The table pins the order of the lookup. Keys are trimmed and a blank one finds nothing. The
// number in a key counts from 1 and is tried before partial names: "第2关" gives index 1, although
// the empty name at index 3 would match it too. Among partial matches the first level in the list
// wins, as "关卡" shows with index 2.
TEST(Player, FindLevelByIdNameNumberAndPart) {
  std::vector<ArtifactLevel> levels(4);
  levels[0].id = "intro";
  levels[0].name = "序章";
  levels[1].id = "序章x";
  levels[1].name = "intro";  // id of the first, name of the second: first wins
  levels[2].id = "c";
  levels[2].name = "森林关卡";
  levels[3].id = "d";
  levels[3].name = "";
  struct Case {
    std::string key;
    std::optional<std::size_t> want;
  } cases[] = {
      {"  ", std::nullopt},
      {"intro", 0},
      {" 序章 ", 0},
      {"第2关", 1},
      {"a1b2", 3},  // 12 is beyond the list; then the empty name is contained in every key
      {"关卡", 2},
      {"99999999999999999999999", 3},  // overflowing number, then the empty name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_level(levels, c.key), c.want) << c.key;
  }
  // The level with the empty name has to go, because it matches any key that isn't blank and would
  // hide a miss.
  levels.pop_back();
  EXPECT_EQ(find_level(levels, "0"), std::nullopt);      // no level 0, no name holds "0"
  EXPECT_EQ(find_level(levels, "森林"), std::optional<std::size_t>(2));
  EXPECT_EQ(find_level(levels, "森林关卡二"), std::optional<std::size_t>(2));  // name contained in the key
}

// ---------------------------------------------------------------------------
// Construction

TEST(Player, ConstructionChecksAddressesUnlessSimulating) {
  struct Case {
    std::string send;
    std::uint32_t send_port;
    std::string listen;
    bool injected;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 0, "0.0.0.0", false, "发色端口必须 > 0"},
      {"floor.local", 6454, "0.0.0.0", false, "发色目标地址非法（floor.local:6454）: "},
      {"127.0.0.1", 70000, "0.0.0.0", false, "发色目标地址非法（127.0.0.1:70000）: "},
      {"127.0.0.1", 6454, "any", false, "收踩监听地址非法（any:6454）: "},
      {"127.0.0.1", 6454, "any", true, ""},  // injected input: no listener to check
      {"127.0.0.1", 6454, "0.0.0.0", false, ""},
  };
  for (const auto& c : cases) {
    PlayerConfig cfg;
    cfg.send_address = c.send;
    cfg.send_port = c.send_port;
    cfg.listen_address = c.listen;
    cfg.injected_input = c.injected;
    // The core is built inside the lambda so that an error from the constructor itself is caught.
    std::string got = throws_text([&] { PlayerCore core(cfg); });
    // Only the start is compared, because the messages end in a detail after the colon that the
    // table doesn't fix.
    if (c.want.empty())
      EXPECT_EQ(got, "(no error)") << c.send;
    else
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.send;
  }
  // With lights off and input injected neither address is used, so even text that is no address
  // must not stop construction.
  PlayerConfig sim = sim_config(4, 4);
  sim.send_address = "not an address";
  sim.listen_address = "";
  EXPECT_NO_THROW(PlayerCore core(sim));
}

TEST(Player, ConstructionChecksSiteAssemblyAgainstVenueGrid) {
  PlayerConfig cfg = sim_config(4, 4);
  // An assembly that is present but has no boxes is an error; it is not treated like a missing
  // one.
  cfg.site_assembly = assembly::SiteAssembly{};
  EXPECT_EQ(throws_text([&] { PlayerCore core(cfg); }), "现场装配不可用：现场装配为空：没有配置任何盒子");
}

// ---------------------------------------------------------------------------
// Snapshot

TEST(Player, FreshSnapshotAndStatusJson) {
  PlayerCore core(sim_config(12, 8));
  PlayerSnapshot s = snapshot(core);
  EXPECT_EQ(s.state, PlayerState::Idle);
  EXPECT_EQ(s.stage, PlayerStage::Idle);
  EXPECT_EQ(s.input_source, "injected");
  // Before a package is loaded, the grid size comes from the venue grid in the config.
  EXPECT_EQ(s.grid_width, 12u);
  EXPECT_EQ(s.grid_height, 8u);
  EXPECT_FALSE(s.thread_alive);
  EXPECT_FALSE(s.error);

  auto j = status_json(&core);
  const char* keys[] = {"state",      "stage",     "loaded",    "version",     "frame",       "levelFrame",
                        "levelFrames", "level",    "levelName", "levelCount",  "score",       "judge",
                        "stopRequested", "threadAlive", "rxPackets", "rxDropped", "injectedPackets",
                        "clearable",  "cleared",   "lives",     "maxLives",    "inputSource", "traces",
                        "presses",    "traceStats", "sfxPlaying", "grid",      "error"};
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
  // Together with the loop above, the count makes the key set exact: a new status field fails here
  // until it is added to the list.
  EXPECT_EQ(j.size(), std::size(keys));
  EXPECT_EQ(j["state"], "idle");
  EXPECT_EQ(j["loaded"], false);
  EXPECT_EQ(j["version"], "");
  EXPECT_EQ(j["judge"], "score");
  EXPECT_EQ(j["grid"].dump(), "[12,8]");
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["traceStats"].dump(), R"({"hit":0,"window":0,"empty":0,"dead":0})");

  // A null core is a valid argument and gives a short idle answer with two keys.
  EXPECT_EQ(status_json(nullptr).dump(), R"({"state":"idle","loaded":false})");

  // Without a venue grid or a package there is no size to report, so the grid stays 0.
  PlayerConfig udp;
  PlayerCore plain(udp);
  EXPECT_EQ(snapshot(plain).input_source, "udp");
  EXPECT_EQ(snapshot(plain).grid_width, 0u);
}

TEST(Player, SnapshotClampsStrayBytesAndCopiesRecords) {
  PlayerCore core(sim_config(2, 2));
  auto& st = *core.status();
  // The status holds plain numbers, so a value outside the enum can be stored. Both 12 here and 7
  // below must come out as Idle and not as an invalid enum value.
  st.stage.store(12);
  st.state.store(7);
  {
    // The lock ends with its block, before snapshot() reads the same records on this thread.
    std::lock_guard lk(st.traces_mu);
    // The values are positional. In the JSON below, 40 is atMs, 3 the frame, 1 and 2 the cell, 5
    // the slot, the next 1 the part, and 9, 8, 7 the colour.
    st.traces.push_back(JudgeTrace{"hit", std::string("ELIMINATE"), 40, 3, 1, 2, false, 5, 1, 9, 8, 7});
  }
  {
    std::lock_guard lk(st.presses_mu);
    // The record carries its own durations, which have to agree with its ends: 4 - 1 = 3 frames
    // and 120 - 10 = 110 ms.
    st.presses.push_back(PressRecord{1, 4, 10, 120, 3, 110, 1, 1});
  }
  auto s = snapshot(core);
  EXPECT_EQ(s.stage, PlayerStage::Idle);
  EXPECT_EQ(s.state, PlayerState::Idle);
  auto j = snapshot_json(s, nullptr);
  EXPECT_EQ(j["traces"][0].dump(),
            R"({"atMs":40,"x":1,"y":2,"frame":3,"slot":5,"part":1,"cap":"ELIMINATE","dead":false,"result":"hit","rgb":[9,8,7]})");
  EXPECT_EQ(j["presses"][0].dump(),
            R"({"x":1,"y":1,"downFrame":1,"upFrame":4,"downMs":10,"upMs":120,"frames":3,"ms":110})");
}

// ---------------------------------------------------------------------------
// Timing

TEST(PlayerTiming, SubStepCounts) {
  struct Case {
    std::uint32_t fps;
    bool injected;
    std::uint64_t avg;
    std::uint32_t want;
  } cases[] = {
      {30, true, 0, 2},  {30, false, 10, 7}, {60, false, 4, 8},     {30, false, 0, 1},
      {30, false, 1, 8}, {0, true, 0, 8},    {1000, false, 1, 1},  {30, false, 1000, 1},
      {5, true, 0, 10 > 8 ? 8 : 10},  // 200 ms / 21 → 10, capped at 8
  };
  // For network input the expected counts agree with the frame period divided by half of avg,
  // rounded up and kept within 1 to 8: at 30 fps and avg 10, 33 / 5 gives 7; at 60 fps and avg 4,
  // 16 / 2 gives 8. An avg of 0 gives one step. Injected input ignores avg: 33 / 21 rounds up to
  // 2.
  for (const auto& c : cases)
    EXPECT_EQ(judge_substeps(c.fps, c.injected, c.avg), c.want) << c.fps << " fps, avg " << c.avg;
}

TEST(PlayerTiming, PlayClockPeriodAndSubStepTimes) {
  // 3 * 1000 / 30 = 100.
  EXPECT_EQ(play_clock_ms(3, 30), 100u);
  EXPECT_EQ(play_clock_ms(2, 0), 2000u);  // fps 0 counts as 1
  // The product with 1000 stops at the largest value instead of wrapping, so a huge frame number
  // can't turn the clock back to a small time.
  EXPECT_EQ(play_clock_ms(~0ull, 30), ~0ull / 30);
  EXPECT_EQ(period_ms(30), 33u);
  EXPECT_EQ(period_ms(0), 1000u);
  // Whole milliseconds only: 1000 / 2000 is 0, so callers have to cope with a period of zero.
  EXPECT_EQ(period_ms(2000), 0u);
  // The first of two steps reaches 100 + 33 * 1 / 2 = 116, rounded down; the last one lands
  // exactly on the end of the period, 133.
  EXPECT_EQ(substep_time(100, 1, 33, 2), 116u);
  EXPECT_EQ(substep_time(100, 2, 33, 2), 133u);
  // The sum is also held at the maximum, so the time never runs backwards near the end of the
  // range.
  EXPECT_EQ(substep_time(~0ull - 1, 2, 33, 2), ~0ull);
  EXPECT_EQ(frame_period_ns(30), 33'333'333);
  EXPECT_EQ(frame_period_ns(0), 1'000'000'000);
  // 5000 fps would be 200,000 ns a frame, which is raised to the floor.
  EXPECT_EQ(frame_period_ns(5000), 1'000'000);  // at least 1 ms
}

TEST(PlayerTiming, InjectedBatchesLeaveInQueueOrderWhenDue) {
  InjectedInput q;
  q.push(50, {{1, 1, true}});
  q.push(10, {{2, 2, true}});
  // Cell (2, 2) is pressed in the batch for 10 and released in this one. Applied in the other
  // order, the cell would stay pressed.
  q.push(30, {{2, 2, false}, {3, 0, true}});
  // The batch due at 50 was pushed first but isn't due yet; it must not hold back the two behind
  // it.
  q.release(30);
  EXPECT_EQ(q.applied(), 2u);
  EXPECT_EQ(q.queued(), 1u);
  auto m = q.pressed_snapshot();
  // A released cell stays in the map with the value false, so a non-empty map doesn't mean that
  // something is pressed. The size is checked before the lookups, since operator[] would add a
  // missing cell.
  EXPECT_EQ(m.size(), 2u);
  // The inner parentheses keep the macro from splitting its argument at the comma in the braces.
  EXPECT_FALSE((m[{2, 2}]));
  EXPECT_TRUE((m[{3, 0}]));
  q.clear();
  EXPECT_EQ(q.applied(), 0u);
  EXPECT_TRUE(q.pressed_snapshot().empty());
  EXPECT_EQ(q.queued(), 0u);
}

// ---------------------------------------------------------------------------
// Loading

TEST(PlayerLoad, RefusedPackagesLeaveTheKernelAsItWas) {
  auto over_universe = make_artifact(16, 16);
  over_universe.universe_ranges = "1-256:0";  // 768 channels in one universe
  auto short_frame = make_artifact(4, 4);
  // A 4×4 frame needs 4 * 4 * 3 = 48 bytes, so this one is a single byte short. Messages count
  // frames from 1, so index 2 is reported as frame 3.
  short_frame.levels[0].frames[2].resize(47);
  auto short_clip = make_artifact(4, 4);
  short_clip.clips.push_back(make_level("c", "转场", 4, 4, 2));
  short_clip.clips[0].frames[1].clear();
  auto bad_index = make_artifact(4, 4);
  // An object index takes one byte per cell, 16 here, and not three.
  bad_index.levels[0].object_index_frames.push_back(std::vector<std::uint8_t>(15));
  auto blank_snake = make_artifact(4, 4);
  // Layout names are matched without trimming, so the leading space makes this one unknown and
  // shows up in the message.
  blank_snake.layout = " snake";
  auto zero = make_artifact(4, 4);
  zero.width = 0;
  zero.height = 5;

  // The size case lies one row beyond the limit: 256 * 170 is exactly 43520 cells, 256 * 171 is
  // 43776.
  struct Case {
    const char* what;
    Artifact art;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> venue;
    std::string want;
  } cases[] = {
      {"zero grid", zero, std::nullopt, "产物格阵尺寸为 0"},
      {"venue", make_artifact(16, 12), std::make_pair(12u, 16u),
       "内容与场地不符：产物是 16×12，本机场地是 12×16。请按当前场地重新发布。"},
      {"layout", blank_snake, std::nullopt, "未知 layout:  snake"},
      {"frame", short_frame, std::nullopt,
       "产物帧与格阵不符：关卡「关卡1」的第 3 帧有 47 字节，4×4 格阵应为 48 字节"},
      {"clip", short_clip, std::nullopt, "产物帧与格阵不符：转场片段「转场」的第 2 帧有 0 字节，4×4 格阵应为 48 字节"},
      {"index", bad_index, std::nullopt,
       "产物帧与格阵不符：关卡「关卡1」的对象索引第 1 帧有 15 字节，4×4 格阵应为 16 字节"},
      {"universe", over_universe, std::nullopt, "产物的灯位编址放不进 DMX："},
      {"size", make_artifact(256, 171, 1, 0), std::nullopt, "产物格阵太大：256×171，最多 43520 格"},
  };
  for (auto& c : cases) {
    PlayerConfig cfg = sim_config(1, 1);
    cfg.venue_grid = c.venue;
    PlayerCore core(cfg);
    // The good package takes the venue's size where one is set, as it would be refused otherwise,
    // and 3×2 where none is.
    const auto [w0, h0] = c.venue.value_or(std::make_pair(3u, 2u));
    load_package(core, make_artifact(w0, h0, 2));
    log::Capture cap;
    std::string got = throws_text([&] { load_package(core, c.art); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
    // The package loaded first has two levels and the refused ones have one, so these checks show
    // that a failed load replaced nothing: the old content stays in place and ready to play.
    auto s = snapshot(core);
    EXPECT_EQ(s.grid_width, w0) << c.what;
    EXPECT_EQ(s.level_count, 2u) << c.what;
    EXPECT_EQ(core.package_info()->width, w0) << c.what;
    EXPECT_EQ(s.state, PlayerState::Ready) << c.what;
  }
}

// The check depends on the host alone. Once the host names a device, an artifact without one is
// refused just like one for another device; if the host names none, any artifact loads.
TEST(PlayerLoad, TheArtifactMustBeForTheHostsDevice) {
  struct Case {
    const char* host_device;
    const char* artifact_device;
    const char* error;  // empty: loads
  } cases[] = {
      {"dev_a", "dev_b", "产物归属设备 dev_b，宿主提供的设备是 dev_a（换设备需按现场重新发布）"},
      {"dev_a", "", "产物归属设备 ，宿主提供的设备是 dev_a（换设备需按现场重新发布）"},
      {"dev_a", "dev_a", ""},
      {"", "dev_b", ""},  // no device given: not checked
  };
  for (const auto& c : cases) {
    PlayerConfig cfg = sim_config(3, 2);
    cfg.device_id = c.host_device;
    PlayerCore core(cfg);
    Artifact art = make_artifact(3, 2);
    art.device_id = c.artifact_device;
    log::Capture cap;
    // Looks at the first character: an empty text marks a case that has to load.
    if (*c.error) {
      EXPECT_EQ(throws_text([&] { load_package(core, art); }), c.error);
      EXPECT_FALSE(core.package_info());
      EXPECT_EQ(snapshot(core).state, PlayerState::Idle);
    } else {
      EXPECT_EQ(load_package(core, art).width, 3u) << c.host_device << " " << c.artifact_device;
    }
  }
}

TEST(PlayerLoad, ReportsPackageAndLogsItsLines) {
  auto art = make_artifact(16, 16, 5, 2);
  // Each entry reads tiles, step universe, light universe: tiles 1-128 report steps on universe 3
  // and are lit on universe 0. The two lists checked below come from the last two numbers.
  art.universe_ranges = "1-128:3:0;129-256:4:1";
  art.universe_targets = {{0, "127.0.0.1:7000"}, {1, "127.0.0.1:7001"}};
  // This matches no id or name, so it is resolved by its number: 3 becomes index 2.
  art.entry_level = "第3关";
  // The objects belong to the second level while play enters at the third, which shows that the
  // package report covers levels other than the entry level.
  art.levels[1].objects.push_back(artifact::ArtifactObject{1, std::string("ELIMINATE"), 5, std::string("r1"), 1.0f, 1});
  art.levels[1].object_index_frames.push_back(std::vector<std::uint8_t>(256));
  art.binding_hash = "abc";
  PlayerConfig cfg = sim_config(16, 16);
  // Differs from the binding hash on purpose: changed wiring is logged as a warning and must not
  // stop the load.
  cfg.wiring_fingerprint = "abd";
  cfg.audio_on = false;
  PlayerCore core(cfg);
  log::Capture cap;
  PackageInfo info = load_package(core, art);
  EXPECT_EQ(info.level_count, 5u);
  EXPECT_EQ(info.light_universes, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(info.step_universes, (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(info.targets, (std::vector<std::string>{"U0→127.0.0.1:7000", "U1→127.0.0.1:7001"}));
  EXPECT_TRUE(info.has_frames);
  EXPECT_TRUE(info.has_object_index);
  EXPECT_EQ(info.tile_count, 256u);
  EXPECT_EQ(info.layout, "row-major");
  auto s = snapshot(core);
  EXPECT_EQ(s.level, 2u);
  EXPECT_EQ(s.level_name, "关卡3");
  EXPECT_EQ(s.state, PlayerState::Ready);
  // Lines are searched for one by one in the whole capture, so neither their order nor extra lines
  // between them matter.
  const std::string out = cap.all();
  for (const char* line : {
           "[core] 场地校验通过：16×16\n",
           "[core] ⚠ 接线已变更：发布时 abc=本机 abd，灯位顺序可能不一致（不阻止播放）\n",
           "[core] 烘焙 universe：1-128:3:0;129-256:4:1\n",
           "[core] 关卡 5 个：关卡1 → 关卡2 → 关卡3 → 关卡4 → 关卡5\n",
           "[core] 装包完成：16×16 / 5 关 / 发色 U[0, 1] / 踩踏 U[3, 4] / 目标 [\"U0→127.0.0.1:7000\", "
           "\"U1→127.0.0.1:7001\"]\n",
           "[core] 音频：0 个素材随包载入（播到才解码）（本次静音）\n",
           "[core] 对象表「关卡2」：1 个对象，其中 1 个带提示音\n",
           "[core] 入口关：关卡3（第 3 / 5 关，前面的关本次不播）\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
}

TEST(PlayerLoad, ArtifactsWithoutLevels) {
  PlayerCore core(sim_config(2, 2));
  Artifact bare;
  bare.width = bare.height = 2;
  auto info = load_package(core, bare);
  ASSERT_EQ(info.levels.size(), 1u);
  EXPECT_EQ(info.levels[0].id, "main");
  EXPECT_EQ(info.levels[0].name, "静态");
  EXPECT_EQ(info.levels[0].level_type, "");
  EXPECT_FALSE(info.has_frames);

  // Frames stored on the artifact itself become one normal level. The level's name is what tells
  // this case from the bare one above.
  Artifact top = bare;
  top.frames.push_back(solid_frame(2, 2, 1));
  top.object_index_frames.push_back(std::vector<std::uint8_t>(4, 1));
  // Loading again on the same idle core replaces the earlier package, so no new core is needed.
  info = load_package(core, top);
  ASSERT_EQ(info.levels.size(), 1u);
  EXPECT_EQ(info.levels[0].name, "主关卡");
  EXPECT_EQ(info.levels[0].level_type, "NORMAL");
  EXPECT_EQ(info.levels[0].frames, 1u);
  EXPECT_TRUE(info.has_frames);
  EXPECT_TRUE(info.has_object_index);
}

TEST(PlayerLoad, SiteAssemblyGivesAddressingAndListenPort) {
  assembly::SiteAssembly site;
  site.boxes.push_back({"light", "bad ip", "tx", std::nullopt, 1, 4, 6454, 170});
  // This return box has port 0, so it can't supply the listen port; ret1 below does, and its 6460
  // wins over the configured 6454 with a warning.
  site.boxes.push_back({"ret0", "also bad", "rx", std::nullopt, 2, 4, 0, 170});
  site.boxes.push_back({"ret1", "10.0.0.9", "rx", std::nullopt, 3, 4, 6460, 170});
  site.ports.push_back({"forward", std::nullopt, 1, 1, 0, 16});
  site.channel_base = 0;
  site.step_channel_base = 4;
  PlayerConfig cfg = sim_config(4, 4);
  cfg.site_assembly = site;
  cfg.listen_port = 6454;
  PlayerCore core(cfg);
  log::Capture cap;
  auto info = load_package(core, make_artifact(4, 4));
  EXPECT_TRUE(info.site_recomputed);
  // The site gives 0, but channels count from 1, so the base is raised to 1. The step base of 4 is
  // already in range and is kept.
  EXPECT_EQ(info.channel_base, 1);
  EXPECT_EQ(info.step_channel_base, 4);
  // Loading doesn't parse the box address; the text goes into the target list as it is.
  EXPECT_EQ(info.targets, (std::vector<std::string>{"U0→bad ip:6454"}));
  EXPECT_NE(cap.all().find("[core] ⚠ 回传端口不一致：回传盒配 6460，现场网络配 6454 → 已按**回传盒**监听 6460"),
            std::string::npos)
      << cap.all();
  EXPECT_NE(cap.all().find("[core]   段 0-15  发色 U0  踩踏 U0\n"), std::string::npos) << cap.all();
}

TEST(PlayerControl, EntryLevelAndFreezeNeedALoadedIdleKernel) {
  PlayerCore core(sim_config(3, 2));
  // All three calls need content. Each has its own message, so a caller can tell which action was
  // refused.
  EXPECT_EQ(throws_text([&] { freeze_frame(core, 2); }), "还没装包：先 load 再定帧");
  EXPECT_EQ(throws_text([&] { set_entry_level(core, "x"); }), "还没装包：先 load 再设入口关");
  EXPECT_EQ(throws_text([&] { core.start(); }), "还没有装包：先 load(package_bytes)");
  load_package(core, make_artifact(3, 2, 3));
  // A failed lookup lists the level names, and the entry level set before stays as it was.
  EXPECT_EQ(throws_text([&] { set_entry_level(core, "森林"); }),
            "找不到关卡「森林」。可用的有：关卡1 / 关卡2 / 关卡3");
  log::Capture cap;
  // The lookup accepts an id, while the log line and the snapshot show the level's name.
  set_entry_level(core, "L2");
  EXPECT_NE(cap.out().find("[core] 入口关设为：关卡2（第 2 / 3 关）\n"), std::string::npos);
  EXPECT_EQ(snapshot(core).level_name, "关卡2");
}

// ---------------------------------------------------------------------------
// The frame loop

TEST(PlayerLoop, VirtualRunSendsNFramesThenFinished) {
  PlayerConfig cfg = sim_config(3, 2);
  cfg.frame_cap = 10;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  set_listener(core, rec);
  load_package(core, make_artifact(3, 2, 1, 4));
  core.start();
  wait_finished(core);
  auto ev = rec->take();
  // One level change, ten frames and the final event.
  ASSERT_EQ(ev.size(), 12u);
  auto* lc = std::get_if<event::LevelChange>(&ev.front());
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->level_name, "关卡1");
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto* f = std::get_if<event::Frame>(&ev[1 + i]);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->frame, i);
    EXPECT_EQ(f->level_frame, i % 4);  // the 4-frame level loops at its end
    // Frame 5, for example, is level frame 5 % 4 = 1 and must carry the pixels of seed 31.
    EXPECT_EQ(f->pixels, solid_frame(3, 2, static_cast<std::uint8_t>((i % 4) * 31)));
  }
  auto* fin = std::get_if<event::Finished>(&ev.back());
  ASSERT_NE(fin, nullptr);
  // This is a count, so it is 10 although the last frame was number 9.
  EXPECT_EQ(fin->frames, 10u);
  auto s = snapshot(core);
  EXPECT_EQ(s.state, PlayerState::Finished);
  EXPECT_EQ(s.stage, PlayerStage::Idle);
  EXPECT_EQ(s.frame, 10u);
  EXPECT_FALSE(s.thread_alive);

  // A finished kernel plays again.
  core.start();
  wait_finished(core);
  EXPECT_EQ(rec->take().size(), 24u);
}

TEST(PlayerLoop, FrameCapZeroSendsOneFrame) {
  PlayerConfig cfg = sim_config(2, 2);
  // The cap takes effect only after a frame has gone out, so 0 behaves like 1 and doesn't mean "no
  // limit".
  cfg.frame_cap = 0;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2));
  core.start();
  wait_finished(core);
  auto ev = rec->take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<event::Frame>(ev[1]));
  EXPECT_EQ(std::get<event::Finished>(ev[2]).frames, 1u);
}

TEST(PlayerLoop, InjectedInputIsAppliedWhenThePlayClockReachesIt) {
  PlayerConfig cfg = sim_config(2, 2);
  cfg.frame_cap = 6;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  // Injected counter and pressed map as seen at each frame's emit.
  std::vector<std::pair<std::uint64_t, bool>> seen;
  auto status = core.status();
  auto queue = core.injection();
  rec->hook = [&](const PlayerEvent& e) {
    if (std::holds_alternative<event::Frame>(e)) {
      // The hook sees the queue in the middle of a frame, after that frame's input was applied. It
      // works on a copy of the map, and the test reads the collected list only after wait_finished
      // has returned.
      auto m = queue->pressed_snapshot();
      seen.emplace_back(status->injected_packets.load(), m.count({1, 0}) && m[{1, 0}]);
    }
  };
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2));
  // Both batches are queued before the start, so starting a play must not clear the queue. They
  // are pushed latest first, which shows that the later one doesn't block the one due at 0.
  queue->push(100, {{1, 0, true}});  // frame 3 at 30 fps (t0 = 100 ms)
  queue->push(0, {{0, 0, true}});    // due at once
  core.start();
  wait_finished(core);
  ASSERT_EQ(seen.size(), 6u);
  // Frame 2's last sub-step reaches 66 + 33 = 99 ms: not yet.
  std::vector<std::pair<std::uint64_t, bool>> want = {{1, false}, {1, false}, {1, false},
                                                     {2, true},  {2, true},  {2, true}};
  EXPECT_EQ(seen, want);
  // The end of play empties the injection queue and its map.
  EXPECT_EQ(queue->applied(), 0u);
  EXPECT_TRUE(queue->pressed_snapshot().empty());
}

TEST(PlayerLoop, SubStepsReleaseInputWithinTheFrameOnlyForIndexedLevels) {
  // A batch at 120 ms: frame 3 starts at 100 ms and its sub-steps (n = 2 at
  // 30 fps) reach 116 and 133 ms; frame 4 starts at 133 ms.
  for (bool indexed : {true, false}) {
    PlayerConfig cfg = sim_config(2, 2);
    cfg.frame_cap = 6;
    PlayerCore core(cfg);
    auto rec = std::make_shared<EventRecorder>();
    auto queue = core.injection();
    std::optional<std::uint64_t> first_pressed;
    rec->hook = [&](const PlayerEvent& e) {
      // The queue holds a single batch, so a non-empty map means that this batch has been applied.
      // Only the first such frame is kept.
      if (auto* f = std::get_if<event::Frame>(&e); f && !first_pressed && !queue->pressed_snapshot().empty())
        first_pressed = f->frame;
    };
    set_listener(core, rec);
    auto art = make_artifact(2, 2);
    // The index data switches sub-steps on. With it, the second step of frame 3 reaches 133 ms and
    // takes the batch for 120; without it, input is applied only at the frame start, so the batch
    // waits for frame 4.
    if (indexed) art.levels[0].object_index_frames.push_back(std::vector<std::uint8_t>(4, 1));
    load_package(core, art);
    queue->push(120, {{1, 1, true}});
    core.start();
    wait_finished(core);
    EXPECT_EQ(first_pressed, std::optional<std::uint64_t>(indexed ? 3 : 4)) << indexed;
  }
}

TEST(PlayerLoop, FreezeFrameHoldsTheLevelFrame) {
  PlayerConfig cfg = sim_config(2, 2);
  cfg.frame_cap = 5;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2, 1, 3));
  freeze_frame(core, 7);  // beyond the level's length: taken modulo, never ends the level
  core.start();
  wait_finished(core);
  int frames = 0;
  for (const auto& e : rec->take())
    if (auto* f = std::get_if<event::Frame>(&e)) {
      ++frames;
      // The event reports the frozen number as it was given, while the pixels come from 7 % 3 = 1
      // and so from seed 31. Code that uses level_frame as an index has to apply the modulo
      // itself.
      EXPECT_EQ(f->level_frame, 7u);
      EXPECT_EQ(f->pixels, solid_frame(2, 2, 31));
    }
  EXPECT_EQ(frames, 5);
}

TEST(PlayerLoop, ListenerFaultMarksThePlayFailed) {
  PlayerConfig cfg = sim_config(2, 2);
  cfg.frame_cap = 5;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  rec->hook = [](const PlayerEvent& e) {
    // The exception is thrown on the frame thread. It has to be caught there, because one that
    // leaves a thread function ends the whole process.
    if (auto* f = std::get_if<event::Frame>(&e); f && f->frame == 2) throw std::runtime_error("boom");
  };
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2));
  log::Capture cap;
  core.start();
  wait_finished(core);
  auto s = snapshot(core);
  EXPECT_EQ(s.state, PlayerState::Failed);
  // The status carries only a general text that points to the log; the exception's own message
  // doesn't appear in it.
  EXPECT_EQ(s.error, std::optional<std::string>("帧循环 panic（详见日志：引擎内部错误）"));
  EXPECT_NE(cap.err().find("[core] ✗ 帧循环 panic，已标记为 failed"), std::string::npos);
}

// A listener that blocks the frame thread until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never set back, so once the gate is released later frames pass straight through.
  bool open = false;
  bool entered = false;
  // Called on the frame thread. Both sides wait on a flag and not on the notification alone, so it
  // doesn't matter whether the frame thread or the test arrives first.
  void wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    // Both kinds of waiter share one condition variable, so all are woken and each checks its own
    // flag.
    cv.notify_all();
  }
};

TEST(PlayerControl, StopTimeOutNamesTheStageThenStopSucceeds) {
  PlayerConfig cfg = sim_config(2, 2);
  PlayerCore core(cfg);
  auto gate = std::make_shared<Gate>();
  auto rec = std::make_shared<EventRecorder>();
  rec->hook = [gate](const PlayerEvent& e) {
    if (auto* f = std::get_if<event::Frame>(&e); f && f->frame == 3) gate->wait();
  };
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2));
  core.start();
  // From here the frame thread is known to be inside the listener call for frame 3, which makes
  // the stage and the frame number in the timeout message predictable.
  gate->wait_entered();
  EXPECT_TRUE(snapshot(core).thread_alive);
  join_frame_thread(core);  // running: returns at once
  EXPECT_TRUE(is_playing(core));
  // The frame thread still uses the content, so calls that would change it are refused at once
  // instead of waiting.
  EXPECT_EQ(throws_text([&] { set_entry_level(core, "L1"); }), "内核正被使用，无法切换入口关");
  EXPECT_EQ(throws_text([&] { freeze_frame(core, 1); }), "内核正被使用，无法定帧");
  EXPECT_EQ(throws_text([&] { load_package(core, make_artifact(2, 2)); }), "正在播放：先 stop 再换包");
  EXPECT_EQ(throws_text([&] { core.start(); }), "已经在播放");
  // A timeout doesn't withdraw the request: stop_requested stays set, and the thread ends by
  // itself once the gate opens.
  EXPECT_EQ(throws_text([&] { stop(core, 30); }),
            "停止超时（30ms）：帧线程没退出，卡在「emit(宿主回调)」阶段、第 3 帧");
  EXPECT_TRUE(snapshot(core).stop_requested);
  gate->release();
  // A second stop after a timeout is allowed and waits for the same thread.
  EXPECT_NO_THROW(stop(core, 3000));
  auto s = snapshot(core);
  EXPECT_EQ(s.state, PlayerState::Finished);
  EXPECT_FALSE(s.thread_alive);
  // A play ended by stop() closes with the same event as one that reaches its cap.
  EXPECT_TRUE(std::holds_alternative<event::Finished>(rec->take().back()));
  // Ended: the content is the kernel's alone again.
  EXPECT_NO_THROW(set_entry_level(core, "L1"));
  EXPECT_NO_THROW(stop(core, 10));  // nothing to stop
}

TEST(PlayerControl, EndedThreadIsNotAliveBeforeJoin) {
  PlayerConfig cfg = sim_config(2, 2);
  cfg.frame_cap = 2;
  PlayerCore core(cfg);
  load_package(core, make_artifact(2, 2));
  core.start();
  // Only thread_alive is polled, so the check below shows that the state is already Finished when
  // the thread is reported gone.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (snapshot(core).thread_alive && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  auto s = snapshot(core);
  EXPECT_FALSE(s.thread_alive);
  EXPECT_EQ(s.state, PlayerState::Finished);
  EXPECT_NO_THROW(freeze_frame(core, 0));  // not joined yet, but ended
}

TEST(PlayerControl, DiscardingAStuckKernelHoldsBackTheNextPlay) {
  // The gate is shared because the abandoned frame thread is still waiting on it after the block
  // has ended and the core is gone.
  auto gate = std::make_shared<Gate>();
  {
    PlayerConfig cfg = sim_config(2, 2);
    auto core = std::make_unique<PlayerCore>(cfg);
    auto rec = std::make_shared<EventRecorder>();
    rec->hook = [gate](const PlayerEvent& e) {
      if (std::holds_alternative<event::Frame>(e)) gate->wait();
    };
    set_listener(*core, rec);
    load_package(*core, make_artifact(2, 2));
    core->start();
    gate->wait_entered();
    // Its frame thread is held at the gate: the discard waits its half
    // second for it, then leaves it behind (returning at all shows that).
    const auto t = std::chrono::steady_clock::now();
    core.reset();
    // A little below the half second, to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t, 480ms);
  }
  // The count belongs to no single core, so a thread left behind by one core can be seen by the
  // next. A test that leaves one running would upset this number.
  EXPECT_EQ(unfinished_count(), 1u);
  PlayerConfig cfg = sim_config(2, 2);
  cfg.frame_cap = 1;
  PlayerCore next(cfg);
  load_package(next, make_artifact(2, 2));
  std::atomic<bool> released{false};
  const auto t = std::chrono::steady_clock::now();
  std::thread opener([gate, &released] {
    std::this_thread::sleep_for(200ms);
    // Set before the gate opens. If start() returned without waiting for the old thread, the check
    // after it would still read false.
    released = true;
    gate->release();
  });
  next.start();  // waits for the old thread to end first
  EXPECT_TRUE(released);
  EXPECT_GE(std::chrono::steady_clock::now() - t, 200ms);
  EXPECT_EQ(unfinished_count(), 0u);
  // The thread refers to a local variable, so it has to end before that variable goes.
  opener.join();
  wait_finished(next);
}

// ---------------------------------------------------------------------------
// Art-Net output

TEST(PlayerLoop, ArtDmxPacketsReachALoopbackSocket) {
  // Port 0 lets the system pick a free one, which is read back below. Binding before the play
  // means the datagrams wait in the socket's buffer until the test reads them.
  auto rx = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  // A packet that doesn't arrive then fails the test instead of hanging it.
  rx.set_recv_timeout(2000ms);
  const std::uint16_t port = rx.local_address().port();

  const std::uint32_t w = 16, h = 16;  // 256 tiles: universes 0 and 1 by default
  auto art = make_artifact(w, h, 1, 3);
  // Built by hand, because sim_config turns the lights off and nothing would be sent.
  PlayerConfig cfg;
  cfg.send_address = "127.0.0.1";
  cfg.send_port = port;
  cfg.injected_input = true;
  cfg.virtual_clock = true;
  cfg.frame_cap = 5;
  PlayerCore core(cfg);
  load_package(core, art);
  log::Capture cap;
  core.start();
  wait_finished(core);
  EXPECT_NE(cap.out().find("发色 → 127.0.0.1:" + std::to_string(port)), std::string::npos) << cap.out();

  baker::BakeSettings bs;
  std::vector<artnet::PacketList> want;
  // The expected bytes come from the same baker and packet writer that the engine offers, so this
  // test covers what the player sends and in which order, not the encoding itself.
  for (int f = 0; f < 3; ++f) want.push_back(artnet::write_art_dmx(baker::bake_universes(w, h, art.levels[0].frames[f], bs)));
  ASSERT_EQ(want[0].size(), 2u);

  std::vector<std::uint8_t> buf(2048);
  for (int i = 0; i < 5 * 2; ++i) {
    std::size_t got = 0;
    udp::Address from;
    ASSERT_EQ(rx.recv_from(buf.data(), buf.size(), got, from), udp::RecvStatus::Ok) << "packet " << i;
    // Two packets per frame, universe 0 first: packet 7 belongs to play frame 3, which is level
    // frame 3 % 3 = 0, and is its second universe.
    const auto& expect = want[(i / 2) % 3][i % 2].second;
    ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + got), expect) << "packet " << i;
  }
  // Nothing may follow the last frame, so running into the shorter timeout is the expected result.
  rx.set_recv_timeout(100ms);
  std::size_t got = 0;
  udp::Address from;
  EXPECT_EQ(rx.recv_from(buf.data(), buf.size(), got, from), udp::RecvStatus::TimedOut);
}

TEST(PlayerLoop, SendFailureEndsPlayWithErrorAndNoFinished) {
  // The loopback broadcast address refuses datagrams from a socket without
  // broadcast permission: the send fails locally, nothing leaves the host.
  PlayerConfig cfg;
  cfg.send_address = "127.255.255.255";
  cfg.send_port = 6454;
  cfg.injected_input = true;
  cfg.virtual_clock = true;
  cfg.frame_cap = 5;
  PlayerCore core(cfg);
  auto rec = std::make_shared<EventRecorder>();
  set_listener(core, rec);
  load_package(core, make_artifact(2, 2));
  log::Capture cap;
  core.start();
  wait_finished(core);
  auto ev = rec->take();
  // The frame reaches the listener before it is sent, so it is reported even though its send
  // fails. Finished is missing: a listener has to treat Error as an end of play too.
  ASSERT_EQ(ev.size(), 3u);  // LevelChange, Frame, Error
  auto* err = std::get_if<event::Error>(&ev.back());
  ASSERT_NE(err, nullptr);
  // Searching backwards from position 0 tests for a prefix; the system's own error text follows
  // it.
  EXPECT_EQ(err->message.rfind("发送失败: ", 0), 0u) << err->message;
  auto s = snapshot(core);
  EXPECT_EQ(s.state, PlayerState::Failed);
  EXPECT_EQ(s.stage, PlayerStage::Idle);
  EXPECT_EQ(s.error, std::optional<std::string>(err->message));
  EXPECT_EQ(cap.out().find("[core] 结束："), std::string::npos);
  EXPECT_NE(cap.out().find("[core] " + err->message), std::string::npos);
}

TEST(PlayerLoop, EntryLevelRuleGivesLives) {
  // Only the "score" mode gives lives. The number comes from maxLives, falls back to 3 when the
  // parameters are missing or are not JSON, and is cut to 99. Playback mode gives 0 whatever the
  // level says.
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> params;
    bool playback;
    std::int32_t want;
  } cases[] = {
      {"score", R"({"maxLives":5})", false, 5},
      {"score", std::nullopt, false, 3},
      {"score", "not json", false, 3},
      {"score", R"({"maxLives":500})", false, 99},
      {"score", R"({"maxLives":5})", true, 0},
      {"race", R"({"maxLives":5})", false, 0},
      {std::nullopt, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    PlayerConfig cfg = sim_config(2, 2);
    cfg.frame_cap = 2;
    cfg.playback_judge = c.playback;
    PlayerCore core(cfg);
    auto rec = std::make_shared<EventRecorder>();
    set_listener(core, rec);
    auto art = make_artifact(2, 2);
    art.levels[0].game_mode = c.mode;
    art.levels[0].game_params = c.params;
    load_package(core, art);
    log::Capture cap;
    core.start();
    wait_finished(core);
    auto ev = rec->take();
    const auto& lc = std::get<event::LevelChange>(ev.front());
    EXPECT_EQ(lc.lives, c.want) << c.params.value_or("-");
    EXPECT_EQ(lc.max_lives, c.want);
    EXPECT_EQ(snapshot(core).max_lives, c.want);
    // Compares two truth values, so the notice must appear in playback mode and must be absent
    // otherwise.
    EXPECT_EQ(cap.out().find("判定模式：只播放（待机/展示）—— 踩踏不判分、不掉命、不消除") != std::string::npos,
              c.playback);
  }
}

TEST(PlayerLoop, StepPacketsFromTheNetworkReachTheLoop) {
  // A free loopback port for the step receiver.
  std::uint16_t port;
  {
    auto probe = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
    // The probe socket closes at the end of this block, which frees the port for the core to bind.
    port = probe.local_address().port();
  }
  PlayerConfig cfg;
  cfg.no_lights = true;
  cfg.listen_address = "127.0.0.1";
  cfg.listen_port = port;
  cfg.audio_on = false;
  cfg.fps = 100;
  PlayerCore core(cfg);
  load_package(core, make_artifact(2, 2));  // default ranges: tiles 0-3 on universe 0
  auto status = core.status();
  core.start();
  EXPECT_EQ(snapshot(core).input_source, "udp");
  // Tile 2 (cell (0, 1)) pressed: markers 1 around its state byte at channel 7.
  std::vector<std::uint8_t> data(12, 0);
  // In a grid two cells wide, tile 2 is x = 2 % 2 = 0, y = 2 / 2 = 1.
  data[6] = 1;
  data[7] = 1;
  data[8] = 1;
  auto packets = artnet::write_art_dmx({{0, data}});
  auto tx = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
  const auto to = *udp::parse_address("127.0.0.1:" + std::to_string(port));
  // UDP may drop a datagram, so the packet is repeated until one is counted, for about two seconds
  // at most.
  for (int i = 0; i < 200 && status->rx_packets.load() == 0; ++i) {
    tx.send_to(to, packets[0].second.data(), packets[0].second.size());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(snapshot(core).rx_packets, 1u);
  // No frame cap was set, so this call is what ends the play.
  EXPECT_NO_THROW(stop(core, 3000));
  EXPECT_EQ(snapshot(core).state, PlayerState::Finished);
}

TEST(PlayerLoop, StepPacketsAreTakenFromTheVenuesBoxes) {
  // Steps are heard from every box of the site assembly (a combined box
  // listed as a light box included), else from the device's boxes, else from
  // the hosts the frames go to; 127.0.0.4 is none of them in every case.
  struct Case {
    const char* name;
    // Gets the listen port as well, because the site's box has to carry the port the core will
    // listen on.
    std::function<void(PlayerConfig&, Artifact&, std::uint16_t)> venue;
    const char* sender;
  };
  const std::vector<Case> cases = {
      {"site: combined box listed as tx",
       [](PlayerConfig& cfg, Artifact&, std::uint16_t port) {
         assembly::SiteAssembly site;
         site.boxes.push_back({"combined", "127.0.0.2", "tx", std::nullopt, 1, 4, port, 170});
         site.ports.push_back({"forward", std::nullopt, 1, 1, 0, 4});
         cfg.site_assembly = site;
         cfg.device_return_addresses = {"127.0.0.3"};  // the site's boxes decide
       },
       "127.0.0.2"},
      {"device boxes of any role",
       [](PlayerConfig& cfg, Artifact& art, std::uint16_t) {
         // Names a host that is not the expected sender, so the case fails if the targets are used
         // although the device has boxes.
         art.universe_targets = {{0, "127.0.0.5:6454"}};
         store::Device dev;
         dev.boxes = R"([{"ip":"127.0.0.3","role":"tx"}])";
         cfg.device_return_addresses = device_return_addresses(dev);
       },
       "127.0.0.3"},
      {"hosts of the universe targets",
       [](PlayerConfig&, Artifact& art, std::uint16_t) { art.universe_targets = {{0, "127.0.0.2:6454"}}; },
       "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port;
    {
      auto probe = udp::Socket::bind(*udp::parse_address("127.0.0.1:0"));
      port = probe.local_address().port();
    }
    PlayerConfig cfg;
    cfg.no_lights = true;
    cfg.listen_address = "127.0.0.1";
    cfg.listen_port = port;
    cfg.audio_on = false;
    cfg.fps = 100;
    Artifact art = make_artifact(2, 2);
    c.venue(cfg, art, port);
    PlayerCore core(cfg);
    log::Capture cap;
    load_package(core, art);
    auto status = core.status();
    core.start();
    std::vector<std::uint8_t> data(12, 0);
    data[6] = data[7] = data[8] = 1;
    const auto packets = artnet::write_art_dmx({{0, data}});
    const auto to = *udp::parse_address("127.0.0.1:" + std::to_string(port));
    // Binding fixes the source address of the datagrams, which is what the receiver decides by.
    auto stranger = udp::Socket::bind(*udp::parse_address("127.0.0.4:0"));
    for (int i = 0; i < 200 && status->rx_dropped.load() == 0; ++i) {
      stranger.send_to(to, packets[0].second.data(), packets[0].second.size());
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(snapshot(core).rx_dropped, 1u);
    // The unknown sender goes first, while the accepted count must still be 0; after the box has
    // sent, the two could no longer be told apart here.
    EXPECT_EQ(snapshot(core).rx_packets, 0u);
    auto box = udp::Socket::bind(*udp::parse_address(std::string(c.sender) + ":0"));
    for (int i = 0; i < 200 && status->rx_packets.load() == 0; ++i) {
      box.send_to(to, packets[0].second.data(), packets[0].second.size());
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(snapshot(core).rx_packets, 1u);
    EXPECT_NO_THROW(stop(core, 3000));
    // The text says that only loopback addresses are heard, which must not be the case when the
    // venue gives a list of senders.
    EXPECT_EQ(cap.out().find("只接收本机回环地址"), std::string::npos) << cap.out();
  }
}

TEST(PlayerLoad, DeviceReturnAddressesAreItsBoxes) {
  store::Device dev;
  dev.tx_ip = "10.0.0.1";
  dev.rx_ip = " 10.0.0.2 ";
  dev.boxes = R"([{"ip":"10.0.0.3","role":"tx"},{"ip":" 10.0.0.4","role":"rx"},{"ip":"","role":"rx"}])";
  // The receive address comes first, then the boxes of either role in their order. Spaces are
  // trimmed, the box with an empty address is dropped, and tx_ip is not part of the list.
  EXPECT_EQ(device_return_addresses(dev), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_TRUE(device_return_addresses(store::Device{}).empty());
}

TEST(PlayerLoop, RealClockHoldsTheFrameRate) {
  PlayerConfig cfg = sim_config(2, 2);
  cfg.virtual_clock = false;
  cfg.fps = 100;
  cfg.frame_cap = 20;
  PlayerCore core(cfg);
  load_package(core, make_artifact(2, 2));
  // Only a lower bound is checked: 19 * 10 ms is 190, and 185 leaves room for timer rounding. A
  // slow machine takes longer and still passes.
  const auto t = std::chrono::steady_clock::now();
  core.start();
  wait_finished(core);
  // 19 periods of 10 ms lie between the first and the last frame.
  EXPECT_GE(std::chrono::steady_clock::now() - t, 185ms);
}

}  // namespace
}  // namespace tavik::player
