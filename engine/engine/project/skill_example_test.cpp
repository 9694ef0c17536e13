// The example levels the level skill ships: they compile without a warning
// and do what their text promises.
#include "common/log.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/player/player.hpp"
#include "engine/engine/player/status.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace tavik {
namespace {

using namespace std::chrono_literals;

class Recorder : public player::PlayerListener {
public:
  void on_event(player::PlayerEvent ev) override {
    if (auto* c = std::get_if<player::event::LevelChange>(&ev)) {
      std::lock_guard lk(mu);
      levels.push_back(c->level_name);
    }
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return levels;
  }

private:
  std::mutex mu;
  std::vector<std::string> levels;
};

// The capability of the object shown at (x, y) in frame f; "" for none.
std::string cap_at(const artifact::ArtifactLevel& l, std::size_t f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t slot = l.object_index_frames.at(f).at(std::size_t{y} * 7 + x);
  for (const auto& o : l.objects)
    if (o.slot == slot && slot != 0) return o.cap.value_or("");
  return "";
}

TEST(SkillExample, TwoLevelsCompileAndPlayAsTheirTextSays) {
  std::string text;
  for (const auto& f : project::skill_files())
    if (f.path == "examples/two-levels.md") text = f.text;
  ASSERT_FALSE(text.empty());

  project::testing::TempDir t;
  auto db = store::open(t / "data.sqlite");
  compile::CompileOptions options;
  options.layers_required = true;
  const auto report = compile::compile_masters(*db, text, t.path(), "qvx", options);
  EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);
  ASSERT_EQ(report.levels.size(), 2u);

  auto levels = bake_db::build_artifact_levels(bake_db::bake_project(*db, false), store::list_canvases(*db));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].name, "热身");
  EXPECT_EQ(levels[1].name, "躲红格");

  // Level 2: the red cells step one cell right every second and come back
  // in from the left after leaving on the right.
  const auto& second = levels[1];
  ASSERT_EQ(second.object_index_frames.size(), 1200u);
  EXPECT_EQ(cap_at(second, 0, 0, 2), "TRAP");
  EXPECT_EQ(cap_at(second, 0, 0, 4), "TRAP");
  EXPECT_EQ(cap_at(second, 30, 1, 2), "TRAP");
  EXPECT_NE(cap_at(second, 30, 0, 2), "TRAP");
  EXPECT_EQ(cap_at(second, 60, 2, 4), "TRAP");
  EXPECT_EQ(cap_at(second, 210, 0, 2), "TRAP");  // seven steps: round the floor once
  EXPECT_EQ(cap_at(second, 0, 3, 3), "ELIMINATE");

  // Level 1: stepping on its five blue cells wins, and the win exit leads
  // to level 2.
  artifact::Artifact art;
  art.version = "1";
  art.width = 7;
  art.height = 7;
  art.levels = std::move(levels);
  player::PlayerConfig cfg;
  cfg.no_lights = true;
  cfg.injected_input = true;
  cfg.virtual_clock = true;
  cfg.audio_on = false;
  cfg.send_port = 0;
  cfg.venue_grid = std::make_pair(7u, 7u);
  cfg.frame_cap = 150;
  player::PlayerCore core(cfg);
  auto rec = std::make_shared<Recorder>();
  player::set_listener(core, rec);
  log::Capture cap;
  player::load_package(core, std::move(art));
  const std::pair<int, int> blue[] = {{1, 1}, {5, 1}, {3, 3}, {1, 5}, {5, 5}};
  std::uint64_t at = 200;
  for (const auto& [x, y] : blue) {
    core.injection()->push(at, {{x, y, true}});
    core.injection()->push(at + 150, {{x, y, false}});
    at += 300;
  }
  core.start();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (player::is_playing(core) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  player::stop(core, 3000);
  EXPECT_EQ(rec->seen(), (std::vector<std::string>{"热身", "躲红格"})) << cap.out();
}

}  // namespace
}  // namespace tavik
