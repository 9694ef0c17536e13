/*
 * Checks step judgement, level flow and live drawing by playing tiny hand-built artifacts on a
 * virtual clock with injected presses. A test builds an artifact and a configuration, and one
 * helper loads them, starts the core, waits for its end and then collects the snapshot and the
 * captured log. Events arrive through a listener that stores them under a mutex, and the tests
 * filter them by type. Functions without playback state, such as exit resolution and colour
 * parsing, are called directly. Many checks compare log text literally, so rewording a printed
 * line breaks them.
 */
#include "common/log.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/frame.hpp"
#include "engine/engine/player/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace tavik::player {
namespace {

using namespace std::chrono_literals;
using artifact::Artifact;
using artifact::ArtifactLevel;
using artifact::ArtifactObject;

// Byte i holds seed + i modulo 256, so neighbouring pixels differ. With seed 0 the third pixel is
// 6, 7, 8, which lets a test tell an untouched cell from a blackened one.
std::vector<std::uint8_t> frame_of(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  std::vector<std::uint8_t> f(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i);
  return f;
}

// Fills only colour frames, each seeded 40 higher than the one before. There is no object-index
// data, so a test that wants baked judging has to add it; `frames` = 0 gives a level with nothing
// baked at all.
ArtifactLevel level_of(std::string id, std::uint32_t w, std::uint32_t h, int frames) {
  ArtifactLevel l;
  l.id = id;
  // Moves `id` away, so the copy into l.id has to come first.
  l.name = std::move(id);
  l.level_type = "NORMAL";
  for (int i = 0; i < frames; ++i) l.frames.push_back(frame_of(w, h, static_cast<std::uint8_t>(i * 40)));
  return l;
}

ArtifactObject object(std::uint8_t slot, std::optional<std::string> cap, std::int32_t score) {
  ArtifactObject o;
  o.slot = slot;
  o.cap = std::move(cap);
  o.score = score;
  return o;
}

// `cap` is the number of frames after which play ends, needed because a level without an exit
// restarts at its end. `window` is the look-back in frames; 0 turns it off.
PlayerConfig sim(std::uint32_t w, std::uint32_t h, std::uint64_t cap, std::uint32_t window = 6) {
  PlayerConfig c;
  c.no_lights = true;
  c.injected_input = true;
  c.virtual_clock = true;
  c.send_port = 0;
  c.venue_grid = std::make_pair(w, h);
  c.frame_cap = cap;
  c.judge_window_frames = window;
  return c;
}

// Collects events in the order in which they arrive. The frame thread may write while the test
// reads, so both sides take `mu`. It is not recursive: a test that locks it itself must walk
// `events` directly instead of calling all().
class Recorder : public PlayerListener {
public:
  void on_event(PlayerEvent ev) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(ev));
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu);
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  std::mutex mu;
  std::vector<PlayerEvent> events;
};

// One injected change of a cell: at_ms is on the play clock, and pressed = false lifts the foot.
struct Press {
  std::uint64_t at_ms;
  std::int32_t x, y;
  bool pressed;
};

// Plays an artifact to its end on the virtual clock with injected presses.
struct Play {
  // Shared, so that the core's listener and the returned result can both hold it.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  PlayerSnapshot snap;
  std::string out, err;
};

// The listener, the package and the presses are set before start(), so nothing is missed in the
// first frame; a press at 0 ms is judged in frame 0.
Play play(PlayerConfig cfg, Artifact art, const std::vector<Press>& presses) {
  Play p;
  PlayerCore core(std::move(cfg));
  set_listener(core, p.rec);
  load_package(core, std::move(art));
  for (const auto& pr : presses) core.injection()->push(pr.at_ms, {{pr.x, pr.y, pr.pressed}});
  // Opened before start() so that the lines printed at the start are captured too.
  log::Capture cap;
  core.start();
  const auto end = std::chrono::steady_clock::now() + 60s;  // bounds a hang
  bool timed_out = false;
  while (is_playing(core)) {
    if (std::chrono::steady_clock::now() > end) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The state leaves Running just before the loop writes its last line and
  // event: wait for the frame thread before reading them.
  if (!timed_out) stop(core, 10000);
  // Read after stop(), when the last event and log line have been written.
  p.snap = snapshot(core);
  p.out = cap.out();
  p.err = cap.err();
  return p;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Step judgement on baked frames

// A 4 × 1 strip: ELIMINATE at (0,0) worth 5, empty (1,0), SAFE at (2,0) worth 7.
Artifact strip(std::optional<std::string> mode = std::nullopt, std::optional<std::string> params = std::nullopt) {
  Artifact a;
  a.version = "1";
  a.width = 4;
  a.height = 1;
  ArtifactLevel l = level_of("A", 4, 1, 60);
  // A single index frame serves all 60 colour frames: the first test still hits the SAFE cell in
  // frame 9.
  l.object_index_frames.push_back({1, 0, 2, 0});
  l.objects = {object(1, "ELIMINATE", 5), object(2, "SAFE", 7)};
  l.game_mode = std::move(mode);
  l.game_params = std::move(params);
  a.levels.push_back(std::move(l));
  return a;
}

// The presses at 0, 200, 300 and 400 ms fall in frames 0, 6, 9 and 12, and the cap of 15 frames
// leaves room for the last. The window is 0, so the press on (1,0) cannot find anything by looking
// back.
TEST(PlayerJudge, HitDeadPressSafeAndEmptyCell) {
  // At 30 fps a press at t ms is judged in frame t / 33.3 (n = 2 sub-steps).
  Play p = play(sim(4, 1, 15, 0), strip(),
                {{0, 0, 0, true}, {100, 0, 0, false}, {200, 0, 0, true}, {300, 2, 0, true}, {400, 1, 0, true}});
  auto steps = p.rec->all<event::Step>();
  // The dead and the empty press send no Step: without a rule they change no score and add no hit.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].frame, 0u);
  EXPECT_EQ(steps[0].delta, 5);
  EXPECT_EQ(steps[0].vanished, std::vector<std::string>{"s1p0"});
  // The values are cap, x, y, the object's score, the awarded delta, vanish, slot, part and part
  // count.
  EXPECT_EQ(steps[0].hits, (std::vector<HitCell>{{"ELIMINATE", 0, 0, 5, 5, true, 1, 0, 1}}));
  EXPECT_EQ(steps[1].frame, 9u);
  EXPECT_EQ(steps[1].delta, 7);  // a SAFE object scores its own score and stays
  EXPECT_TRUE(steps[1].vanished.empty());
  EXPECT_EQ(steps[1].hits, (std::vector<HitCell>{{"SAFE", 2, 0, 7, 7, false, 2, 0, 1}}));

  std::vector<std::string> results;
  for (const auto& t : p.snap.traces) results.push_back(t.result);
  EXPECT_EQ(results, (std::vector<std::string>{"hit", "dead", "hit", "empty"}));
  EXPECT_EQ(p.snap.traces[0].at_ms, 16u);  // first sub-step of frame 0
  EXPECT_EQ(p.snap.traces[0].r, 40u * 0);  // level frame 0's first pixel
  EXPECT_TRUE(p.snap.traces[1].dead);
  EXPECT_EQ(p.snap.traces[1].cap, std::optional<std::string>("ELIMINATE"));
  EXPECT_EQ(p.snap.traces[3].slot, 0u);
  EXPECT_EQ((std::array{p.snap.hit, p.snap.window, p.snap.empty, p.snap.dead}), (std::array<std::uint64_t, 4>{2, 0, 1, 1}));
  // Only the first press is lifted, at 100 ms. The others are still down when play ends, and a
  // record is written on release.
  ASSERT_EQ(p.snap.presses.size(), 1u);
  EXPECT_EQ(p.snap.presses[0], (PressRecord{0, 3, 0, 100, 3, 100, 0, 0}));
  EXPECT_EQ(p.snap.score, 12);
  // The SAFE object is not clearable, so the strip has one member, and that one was eliminated.
  EXPECT_EQ(p.snap.clearable, 1u);
  EXPECT_EQ(p.snap.cleared, 1u);
  EXPECT_EQ(p.rec->all<event::Finished>().at(0).score, 12);

  EXPECT_TRUE(has(p.out, "[step] ✔ 命中 (0,0) slot=1 part=0 cap=Some(\"ELIMINATE\") d=5 消除=true"));
  EXPECT_TRUE(has(p.out, "[frame 0] 触发 [\"slot1@(0,0)\"] | 本帧 +5 | 总分 5 | 命中 1 脚"));
  // The list is empty although 7 points were scored, because labels are made only for hits that
  // are not SAFE.
  EXPECT_TRUE(has(p.out, "[frame 9] 触发 [] | 本帧 +7 | 总分 12 | 命中 1 脚"));
  EXPECT_TRUE(has(p.out, "[step] 踩到安全格 (2,0)：绿格不消除、不加分（位置踩对了）"));
  EXPECT_TRUE(has(p.err, "[step] ⚠ 踩到空格 (1,0)：这一格没有对象，且最近 0 帧也没有（窗口已查）"));
  // The eliminated member is drawn black from then on.
  std::lock_guard lk(p.rec->mu);
  for (const auto& e : p.rec->events)
    if (auto* f = std::get_if<event::Frame>(&e); f && f->frame >= 1) {
      // Frame 0 is left out of the loop; from frame 1 on the first cell must be black, while the
      // SAFE cell at bytes 6 to 8 keeps its colour.
      EXPECT_EQ(f->pixels[0] | f->pixels[1] | f->pixels[2], 0) << f->frame;
      EXPECT_NE(f->pixels[6] | f->pixels[7] | f->pixels[8], 0);
    }
}

TEST(PlayerJudge, LookBackWindowFindsTheMemberThatJustLeft) {
  // The member at (0,0) shows in level frame 0 only; a press in level frame
  // 1 hits it through the window unless the window is 0.
  struct Case {
    std::uint32_t window;
    std::string result;
  } cases[] = {{6, "window"}, {0, "empty"}};
  for (const auto& c : cases) {
    Artifact a = strip();
    // Two index frames, and the press at 50 ms lands in level frame 1. With window 6 the span is
    // min(2, 6) = 2, and the first step back is (1 + 2 - 1) % 2 = 0, where the member is found.
    a.levels[0].object_index_frames = {{1, 0, 0, 0}, {0, 0, 0, 0}};
    Play p = play(sim(4, 1, 2, c.window), a, {{50, 0, 0, true}});
    ASSERT_EQ(p.snap.traces.size(), 1u) << c.window;
    EXPECT_EQ(p.snap.traces[0].result, c.result);
    EXPECT_EQ(p.snap.traces[0].frame, 1u);
    // A window hit scores like a direct one, so it sends a Step; an empty press sends none.
    EXPECT_EQ(p.rec->all<event::Step>().size(), c.window ? 1u : 0u);
  }
}

// Both left cells belong to slot 1, part 4, and so share the key 1 * 256 + 4 = 260. Hitting one
// kills the other.
TEST(PlayerJudge, ScoreRuleScoresAndPartsVanishTogether) {
  Artifact a = strip("score", R"({"eliminateScore":3,"targetScore":0})");
  a.levels[0].object_index_frames = {{1, 1, 2, 0}};
  a.levels[0].part_index_frames = {{4, 4, 0, 0}};
  a.levels[0].objects[0].part_count = 2;
  Play p = play(sim(4, 1, 6), a, {{0, 0, 0, true}, {100, 1, 0, true}});
  auto steps = p.rec->all<event::Step>();
  ASSERT_EQ(steps.size(), 1u);  // (1,0) is the same member, already dead
  // The rule's 3 points replace the object's own 5 as the delta, while the hit still reports the 5
  // as the object's score.
  EXPECT_EQ(steps[0].hits, (std::vector<HitCell>{{"ELIMINATE", 0, 0, 5, 3, true, 1, 4, 2}}));
  EXPECT_EQ(steps[0].vanished, std::vector<std::string>{"s1p4"});
  EXPECT_EQ(steps[0].lives, 3);
  EXPECT_EQ(p.snap.traces.back().result, "dead");
  EXPECT_EQ(p.snap.score, 3);
}

// In playback a press is still matched and traced, but nothing is scored, nothing dies and no Step
// is sent.
TEST(PlayerJudge, PlaybackFindsHitsButScoresNothing) {
  PlayerConfig cfg = sim(4, 1, 4);
  cfg.playback_judge = true;
  Play p = play(cfg, strip(), {{0, 0, 0, true}});
  EXPECT_TRUE(p.rec->all<event::Step>().empty());
  ASSERT_EQ(p.snap.traces.size(), 1u);
  EXPECT_EQ(p.snap.traces[0].result, "hit");
  EXPECT_EQ(p.snap.score, 0);
  EXPECT_EQ(p.snap.cleared, 0u);
}

TEST(PlayerJudge, CountClearable) {
  std::vector<ArtifactObject> objs = {object(1, "ELIMINATE", 1), object(2, "TRAP", 1), object(3, std::nullopt, 0)};
  artifact::ByteList index = {1, 1, 2, 3, 0, 1};
  artifact::ByteList parts = {0, 0, 0, 0, 0, 1};
  // Cells 0 and 1 fold into s1p0 and cell 5 is s1p1. TRAP and the object without a cap do not
  // count.
  Clearable c = count_clearable(index, &parts, objs, {}, true);
  EXPECT_EQ(c.members, 2u);  // s1p0 and s1p1
  EXPECT_EQ(c.alive, 2u);
  // 257 is slot 1, part 1, one of the two members, so one is left alive.
  c = count_clearable(index, &parts, objs, {256 + 1}, true);
  EXPECT_EQ(c.alive, 1u);
  // Without part frames the key is the cell index plus 65536. Cells 0, 1 and 5 are three members,
  // and 65541 marks cell 5 as dead.
  c = count_clearable(index, nullptr, objs, {65536 + 5}, false);
  EXPECT_EQ(c.members, 3u);  // cell by cell
  EXPECT_EQ(c.alive, 2u);
  EXPECT_TRUE(is_not_safe(std::nullopt));
  EXPECT_FALSE(is_not_safe(std::string("SAFE")));
  EXPECT_TRUE(is_not_safe(std::string("safe")));
}

// ---------------------------------------------------------------------------
// Level flow

TEST(PlayerFlow, ResolveExit) {
  std::vector<ArtifactLevel> levels = {level_of("A", 1, 1, 1), level_of("B", 1, 1, 1)};
  ArtifactLevel& a = levels[0];
  a.next_level_id = "B";
  a.on_win_level_id = "nowhere";
  // In order: reset mask, clip, sound and screen event. The clip is blank on purpose, and a blank
  // one must come out as no clip.
  a.on_lose_ext = artifact::ExitExt{std::nullopt, std::string("  "), std::string("boom"), std::nullopt};
  ExitAction end = resolve_exit(a, ExitKind::End, levels, ExitTarget::Loop);
  EXPECT_EQ(end.target, ExitTarget::Level);
  EXPECT_EQ(end.target_index, 1u);
  // An End exit resets nothing by default; the Lose exit further down, also without a mask, resets
  // lights, score and lives.
  EXPECT_FALSE(end.reset_lights || end.reset_score || end.reset_lives);
  // An exit to a level id that does not exist stops play, even though the fallback passed in is
  // Loop.
  EXPECT_EQ(resolve_exit(a, ExitKind::Win, levels, ExitTarget::Loop).target, ExitTarget::Stop);
  ExitAction lose = resolve_exit(a, ExitKind::Lose, levels, ExitTarget::Stop);
  EXPECT_EQ(lose.target, ExitTarget::Stop);
  EXPECT_FALSE(lose.clip);  // blank
  EXPECT_EQ(lose.sfx, std::optional<std::string>("boom"));
  EXPECT_TRUE(lose.reset_lights && lose.reset_score && lose.reset_lives);
  for (auto [text, want] : {std::pair{"@loop", ExitTarget::Loop}, {"@stop", ExitTarget::Stop},
                            {"@next", ExitTarget::Next}, {"@prev", ExitTarget::Prev}}) {
    a.next_level_id = text;
    EXPECT_EQ(resolve_exit(a, ExitKind::End, levels, ExitTarget::Stop).target, want) << text;
  }
}

TEST(PlayerFlow, TwoLevelsThenStop) {
  Artifact art;
  art.version = "1";
  art.width = 2;
  art.height = 1;
  art.levels = {level_of("A", 2, 1, 2), level_of("B", 2, 1, 3)};
  art.levels[0].next_level_id = "B";
  art.levels[1].next_level_id = "@stop";
  art.levels[1].game_mode = "score";
  // Above the highest number of lives: 150 is cut to 99, as the checks below expect.
  art.levels[1].game_params = R"({"maxLives":150})";
  Play p = play(sim(2, 1, 100), art, {});
  auto changes = p.rec->all<event::LevelChange>();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].level_name, "A");
  // Level A has no game mode, so no rule sets any lives.
  EXPECT_EQ(changes[0].lives, 0);
  EXPECT_EQ(changes[1].level_name, "B");
  EXPECT_EQ(changes[1].level_index, 1u);
  // Lives carried from A (0) within B's maximum; B's rule start refills them.
  EXPECT_EQ(changes[1].lives, 0);
  EXPECT_EQ(changes[1].max_lives, 99);
  EXPECT_EQ(p.snap.lives, 99);
  auto fin = p.rec->all<event::Finished>();
  ASSERT_EQ(fin.size(), 1u);
  // Two frames of A and three of B; the switch itself adds no frame.
  EXPECT_EQ(fin[0].frames, 5u);
  EXPECT_EQ(p.snap.level_name, "B");
  EXPECT_EQ(p.snap.max_lives, 99);
  EXPECT_TRUE(has(p.out, "[core] 转场（播完）：A → B（不重置；换关清灯）\n"));
  EXPECT_TRUE(has(p.out, "[core] 本关结束（播完 出口配置为停止）\n"));
  EXPECT_TRUE(has(p.out, "[core] 结束：5 帧，最终得分 0\n"));
}

// How the end of play and a level's restarts are told: "@next" on the last
// level says there is no next level; a level shorter than a second that
// restarts at its end says so once instead of every few frames.
TEST(PlayerFlow, StopsAndShortLoopsAreToldOnce) {
  // Counts occurrences by searching again one character after each match.
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    int frames;            // of the one level
    const char* exit;      // its end exit; empty: none (a restart)
    std::uint64_t cap;     // frames played
    std::string line;      // a line the run prints
    std::size_t restarts;  // restart lines
  } cases[] = {
      {"@next on the last level", 2, "@next", 100,
       "[core] 本关结束（播完 出口是 @next，但这已是最后一关，没有下一关：停止播放）\n", 0},
      {"@stop", 2, "@stop", 100, "[core] 本关结束（播完 出口配置为停止）\n", 0},
      {"one frame, restarting", 1, "", 40,
       "[core] 播完 → 本关重开：A（不重置）；本关只有 1 帧，之后每次播完重开不再逐条打印\n", 1},
      {"a second, restarting", 30, "", 95, "[core] 播完 → 本关重开：A（不重置）\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Artifact art;
    art.version = "1";
    art.width = 2;
    art.height = 1;
    art.levels = {level_of("A", 2, 1, c.frames)};
    // An empty string means that the level has no exit; next_level_id is then left unset and the
    // level restarts.
    if (*c.exit) art.levels[0].next_level_id = c.exit;
    Play p = play(sim(2, 1, c.cap), art, {});
    EXPECT_TRUE(has(p.out, c.line)) << p.out;
    // The 30-frame level restarts after frames 30, 60 and 90 of 95, giving three lines. The
    // one-frame level restarts far more often in its 40 frames but is told once.
    EXPECT_EQ(count(p.out, "本关重开"), c.restarts) << p.out;
    EXPECT_EQ(has(p.out, "出口配置为停止"), std::string(c.exit) == "@stop") << p.out;
  }
}

TEST(PlayerFlow, ExitWithScreenEventAndClip) {
  Artifact art;
  art.version = "1";
  art.width = 2;
  art.height = 1;
  art.levels = {level_of("A", 2, 1, 1), level_of("B", 2, 1, 1)};
  art.levels[0].next_level_id = "@next";
  art.levels[0].next_ext = artifact::ExitExt{std::nullopt, std::string("fade"), std::nullopt,
                                             artifact::ScreenEvent{"go", std::string("hi")}};
  art.levels[1].next_level_id = "@next";  // the last level: stops
  ArtifactLevel clip = level_of("C", 2, 1, 2);
  clip.name = "淡出";
  // The exit names the clip by this slot; the name set above only appears in the log lines.
  clip.slot = "fade";
  art.clips.push_back(clip);
  Play p = play(sim(2, 1, 100), art, {});
  std::vector<std::string> seq;
  // The order across event types matters here, so the test holds the lock and walks the raw list
  // instead of calling all().
  std::lock_guard lk(p.rec->mu);
  for (const auto& e : p.rec->events) {
    if (auto* s = std::get_if<event::Screen>(&e)) seq.push_back("screen:" + s->key);
    else if (auto* f = std::get_if<event::Frame>(&e)) seq.push_back("frame:" + std::to_string(f->level_frame));
    else if (auto* l = std::get_if<event::LevelChange>(&e)) seq.push_back("level:" + l->level_name);
    else if (std::holds_alternative<event::Finished>(e)) seq.push_back("finished");
  }
  // The exit's own screen event comes before the clip, and the change to B waits until the clip
  // has ended. The clip counts its level frames from 0.
  EXPECT_EQ(seq, (std::vector<std::string>{"level:A", "frame:0", "screen:go", "screen:clip-start", "frame:0",
                                           "frame:1", "screen:clip-end", "level:B", "frame:0", "finished"}));
  EXPECT_TRUE(has(p.out, "[core] 插播转场片段「淡出」（槽 fade）"));
  EXPECT_TRUE(has(p.out, "[core] 片段「淡出」播完 → 执行「播完」出口"));
}

TEST(PlayerFlow, LoseExitWithAndWithoutResetMask) {
  // One life; stepping on the trap loses the game, whose exit stops play.
  struct Case {
    std::optional<artifact::ResetMask> mask;
    std::int32_t final_score;
  } cases[] = {{std::nullopt, 0}, {artifact::ResetMask{false, false, false}, -30}};
  for (const auto& c : cases) {
    // With one life the first trap hit brings lives to 0, and play finishes after a single frame.
    Artifact a = strip("score", R"({"maxLives":1})");
    a.levels[0].objects[1].cap = "TRAP";
    if (c.mask) a.levels[0].on_lose_ext = artifact::ExitExt{c.mask, std::nullopt, std::nullopt, std::nullopt};
    Play p = play(sim(4, 1, 30), a, {{0, 2, 0, true}});
    auto steps = p.rec->all<event::Step>();
    ASSERT_EQ(steps.size(), 1u);
    // The rule sets the trap's cost; the object's own score of 7 is not used.
    EXPECT_EQ(steps[0].delta, -30);
    EXPECT_EQ(steps[0].lives, 0);
    auto fin = p.rec->all<event::Finished>();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].frames, 1u);
    // The lose exit resets the score by default, so Finished reports 0. A mask with everything
    // false keeps the -30.
    EXPECT_EQ(fin[0].score, c.final_score);
    EXPECT_TRUE(has(p.out, "[core] 本局结束 —— 命数用尽")) << p.out;
    EXPECT_TRUE(has(p.out, "[core] 本关结束（失败 出口配置为停止）"));
  }
}

TEST(PlayerFlow, LoseExitToLoopResetsLivesUnlessMasked) {
  // Two lives, a trap that stays: the lose exit restarts the level.
  struct Case {
    std::optional<artifact::ResetMask> mask;
    std::string desc;
  } cases[] = {{std::nullopt, "重置 灯+分+命"}, {artifact::ResetMask{true, false, false}, "重置 灯"}};
  for (const auto& c : cases) {
    // The trap stays after a hit, so the restarted level still has it under the foot, which is not
    // lifted during the four frames.
    Artifact a = strip("score", R"({"maxLives":1,"trapDisappear":false})");
    a.levels[0].objects[1].cap = "TRAP";
    a.levels[0].on_lose_level_id = "@loop";
    if (c.mask) a.levels[0].on_lose_ext = artifact::ExitExt{c.mask, std::nullopt, std::nullopt, std::nullopt};
    Play p = play(sim(4, 1, 4), a, {{0, 2, 0, true}});
    EXPECT_TRUE(has(p.out, "[core] 失败 → 本关重开：A（" + c.desc + "）")) << p.out;
    // The rule starts again with full lives (its start refills lives of 0).
    EXPECT_EQ(p.snap.lives, 1);
    // In the masked case the score is kept, and a single -30 shows that the standing foot did not
    // trigger the trap again after the restart.
    EXPECT_EQ(p.rec->all<event::Finished>().at(0).score, c.mask ? -30 : 0);
  }
}

// ---------------------------------------------------------------------------
// Live judging and drawing

TEST(PlayerLive, FootprintsAndColours) {
  using Off = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(footprint_offsets(" [[0,0],[1,0],[0,2]] "), (Off{{0, 0}, {1, 0}, {0, 2}}));
  EXPECT_EQ(footprint_offsets("[[0,0],[-1,0],[1.5,2],[1]]"), (Off{{0, 0}}));
  EXPECT_EQ(footprint_offsets("junk"), (Off{{0, 0}}));
  // With no usable pair the footprint falls back to the single cell {0,0}, so an element is never
  // without one.
  EXPECT_EQ(footprint_offsets("[[-1,0]]"), (Off{{0, 0}}));
  EXPECT_EQ(parse_rgb(std::string(" [1,2,255] ")), (std::array<std::uint8_t, 3>{1, 2, 255}));
  // One component outside 0 to 255 rejects the whole colour; it is not clamped.
  EXPECT_FALSE(parse_rgb(std::string("[1,2,256]")));
  EXPECT_FALSE(parse_rgb(std::nullopt));
  store::Element el;
  el.color_mode = "FUNCTIONAL";
  // Index 2 is what the INHERIT case must pick up: the element's green, as that instance sets no
  // index of its own.
  el.functional_index = 2;
  store::Instance in;
  struct Case {
    std::string mode;
    std::optional<std::uint32_t> index;
    std::optional<std::string> rgb;
    std::array<std::uint8_t, 3> want;
  } cases[] = {
      {"FUNCTIONAL", 0, std::nullopt, {0, 0, 255}},  {"FUNCTIONAL", 1, std::nullopt, {255, 0, 0}},
      {"FUNCTIONAL", 7, std::nullopt, {255, 255, 255}}, {"FUNCTIONAL", std::nullopt, std::nullopt, {0, 0, 0}},
      {"EXPLICIT", std::nullopt, "[9,8,7]", {9, 8, 7}}, {"EXPLICIT", std::nullopt, "red", {0, 0, 0}},
      {"INHERIT", std::nullopt, std::nullopt, {0, 255, 0}}, {"OTHER", 1, std::nullopt, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    in.color_mode = c.mode;
    in.functional_index = c.index;
    in.rgb = c.rgb;
    EXPECT_EQ(instance_colour(in, el), c.want) << c.mode;
  }
}

TEST(PlayerLive, UnbakedLevelIsJudgedAndDrawnLive) {
  PlayerConfig cfg = sim(4, 1, 8);
  store::Element elim, safe;
  elim.id = "e";
  elim.points = "[[0,0],[1,0]]";
  elim.color_mode = "FUNCTIONAL";
  elim.functional_index = 1;
  elim.capability_type = "eliminate";
  safe.id = "s";
  safe.points = "[[0,0],[1,0]]";  // (4,0) lies outside the grid
  safe.color_mode = "EXPLICIT";
  safe.rgb = "[1,2,3]";
  safe.capability_type = "SAFE";
  store::Instance i1, i2, i3;
  i1.id = "i1";
  i1.element_id = "e";
  i1.color_mode = "INHERIT";
  i2.id = "i2";
  i2.element_id = "s";
  // The footprint is relative to this position, so its two cells are (3,0) and (4,0); the second
  // lies off the four-cell strip.
  i2.pos_x = 3;
  i2.color_mode = "INHERIT";
  i3.id = "orphan";
  // No element has this id, so the instance must be neither judged nor drawn, despite its own
  // colour.
  i3.element_id = "missing";
  i3.color_mode = "FUNCTIONAL";
  i3.functional_index = 3;
  cfg.elements = {elim, safe};
  cfg.instances = {i1, i2, i3};
  Artifact art;
  art.version = "1";
  art.width = 4;
  art.height = 1;
  // Zero frames and no index data send judging down the live path; the @loop exit and the cap of 8
  // bound the run.
  ArtifactLevel l = level_of("A", 4, 1, 0);
  l.next_level_id = "@loop";
  art.levels.push_back(l);
  // Frame 1 presses the eliminate object; frame 2 the safe one; frame 4
  // steps off it, frame 5 on again.
  Play p = play(cfg, art, {{33, 1, 0, true}, {66, 3, 0, true}, {133, 3, 0, false}, {166, 3, 0, true}});
  auto steps = p.rec->all<event::Step>();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].vanished, std::vector<std::string>{"i1"});
  EXPECT_EQ(steps[0].delta, 1);
  EXPECT_EQ(steps[0].frame, 2u);  // live-judged frames counted from 1
  // The press was on (1,0), but the hit reports the instance's position (0,0) and leaves the other
  // fields at their defaults.
  EXPECT_EQ(steps[0].hits, (std::vector<HitCell>{{std::nullopt, 0, 0, 0, 0, false, 0, 0, 1}}));
  EXPECT_TRUE(steps[1].vanished.empty());
  // The SAFE instance adds nothing to the score but still sends a Step, since a trigger alone is
  // enough.
  EXPECT_EQ(steps[1].delta, 0);
  EXPECT_EQ(steps[1].hits.at(0).x, 3);
  // Lifting the foot in between re-arms the instance, which keeps its lights and so can trigger a
  // second time.
  EXPECT_EQ(steps[2].frame, 6u);
  EXPECT_EQ(p.rec->all<event::Finished>().at(0).score, 1);
  EXPECT_EQ(p.snap.score, 1);
  EXPECT_TRUE(has(p.out, "[frame 2] 触发 [\"i1\"] | 本帧 +1 | 总分 1 | 灭灯 [\"i1\"]\n"));
  EXPECT_TRUE(has(p.out, "[frame 3] 触发 [\"i2\"] | 本帧 +0 | 总分 1\n"));
  auto frames = p.rec->all<event::Frame>();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0, 0, 1, 2, 3}));
  // The eliminated instance is already dark in the frame that judged its press, so judging comes
  // before drawing.
  EXPECT_EQ(frames[1].pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace tavik::player
