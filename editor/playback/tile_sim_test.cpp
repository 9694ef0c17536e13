// Finding the development tile simulator's folder.
#include "editor/playback/tile_sim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tavik::playback {
namespace {

namespace fs = std::filesystem;

struct TempTree {
  fs::path root = fs::temp_directory_path() / ("tavik-simdir-" + std::to_string(::getpid()));
  TempTree() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~TempTree() { fs::remove_all(root); }
  fs::path sim(const fs::path& at, bool with_script = true) {
    fs::create_directories(at);
    if (with_script) std::ofstream(at / "artnet_sim.py") << "";
    return at;
  }
};

TEST(FindTileSimDir, SearchesSixProgramLevelsThenFiveWorkingLevels) {
  TempTree t;
  const fs::path bin = t.root / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "bin";
  fs::create_directories(bin);
  const fs::path work = t.root / "w1" / "w2" / "w3" / "w4" / "w5";
  fs::create_directories(work);

  // bin and the five folders above it (g up to c); b is the seventh level.
  t.sim(t.root / "a" / "b" / "qp-sim");
  EXPECT_EQ(find_tile_sim_dir(bin, std::nullopt), std::nullopt);

  const auto nested = t.sim(t.root / "a" / "b" / "c" / "03-源码" / "qp-sim");
  EXPECT_EQ(find_tile_sim_dir(bin, std::nullopt), nested);

  // Nearer levels come first; at one level "qp-sim" before "03-源码/qp-sim".
  t.sim(t.root / "a" / "b" / "c" / "d" / "03-源码" / "qp-sim");
  const auto direct = t.sim(t.root / "a" / "b" / "c" / "d" / "qp-sim");
  EXPECT_EQ(find_tile_sim_dir(bin, std::nullopt), direct);

  // A folder without the script is passed over.
  t.sim(bin / "qp-sim", false);
  EXPECT_EQ(find_tile_sim_dir(bin, std::nullopt), direct);

  // The working folder and four above it, after the program's levels.
  const auto w = t.sim(t.root / "w1" / "qp-sim");
  EXPECT_EQ(find_tile_sim_dir(t.root / "none", work), w);
  EXPECT_EQ(find_tile_sim_dir(std::nullopt, work / "deeper"), std::nullopt);  // w1 is five levels up
  EXPECT_EQ(find_tile_sim_dir(bin, work), direct);
  EXPECT_EQ(find_tile_sim_dir(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FindTileSimDir, StopsAtTheTop) {
  EXPECT_EQ(find_tile_sim_dir(fs::path("/"), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavik::playback
