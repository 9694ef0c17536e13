/*
 * Checks the scans by draining each one and comparing everything it yields, in order, with a
 * written list. Inputs mix matches with near misses, so a scan that stops early or accepts too
 * much fails. One index serves several scans in turn and must be set back to 0 before each. A few
 * lookups from the project and artifact namespaces are checked alongside.
 */
#include "engine/engine/compile/scans.hpp"

#include "engine/engine/artifact/content_pack.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/project/screens.hpp"
#include "engine/engine/project/std_sound.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tavik::compile {
namespace {

// Calls `next` until it returns an empty optional, so `next` must advance its own cursor or this
// never ends. The item type comes from the optional's value_type, which is why scans returning
// pointers are looped by hand.
template <class F>
auto collect(F next) {
  using T = typename decltype(next())::value_type;
  std::vector<T> out;
  while (auto v = next()) out.push_back(*v);
  return out;
}

TEST(Scans, Predicates) {
  EXPECT_EQ(project::std_sound_for("ELIMINATE"), "res_std_tile_correct");
  EXPECT_EQ(project::std_sound_for("TRAP"), "res_std_tile_wrong");
  EXPECT_FALSE(project::std_sound_for("eliminate"));
  EXPECT_FALSE(project::std_sound_for("SAFE"));
  EXPECT_EQ(test_pattern_rgb(2, 1), (std::vector<std::uint8_t>{0, 80, 200, 200, 30, 30}));
  EXPECT_TRUE(test_pattern_rgb(0, 5).empty());
  // Colour depends on x + y, so a column of two pixels gives the same bytes as a row of two.
  EXPECT_EQ(test_pattern_rgb(1, 2), (std::vector<std::uint8_t>{0, 80, 200, 200, 30, 30}));

  auto kept = retain_non_static(nlohmann::json::parse(
      R"([5, {}, {"element": "STATIC"}, {"element": "STATIC:10,20,30"}, {"element": "static"}, {"element": 1}])")
                                    .get<std::vector<nlohmann::json>>());
  EXPECT_EQ(nlohmann::json(kept).dump(),
            R"([5,{},{"element":"STATIC:10,20,30"},{"element":"static"},{"element":1}])");
  EXPECT_FALSE(artifact::id_differs("a", nlohmann::json{{"id", "a"}}));
  EXPECT_TRUE(artifact::id_differs("a", nlohmann::json{{"id", "b"}}));
  // The number 1 does not count as the text "1", and below, an array with no id to read counts as
  // different.
  EXPECT_TRUE(artifact::id_differs("1", nlohmann::json{{"id", 1}}));
  EXPECT_TRUE(artifact::id_differs("a", nlohmann::json::array({"a"})));
}

TEST(Scans, LevelScans) {
  std::vector<Anim> anims = {{"TRAP", std::nullopt, 0, 1, 1, 0, 1},
                             {"", std::string("L1"), 0, 1, 0, 1, 1},
                             {"TRAP", std::string("L1"), 2, 3, 0, 0, 1}};
  std::size_t pos = 0;
  std::vector<std::uint32_t> froms;
  while (const Anim* a = anims_of_element(anims, "TRAP", pos)) froms.push_back(a->from);
  // The values 0 and 2 tell the two TRAP entries apart, so this checks their order too.
  EXPECT_EQ(froms, (std::vector<std::uint32_t>{0, 2}));
  pos = 0;
  std::size_t n = 0;
  while (anims_of_layer(anims, "L1", pos)) ++n;
  EXPECT_EQ(n, 2u);
  pos = 0;
  // An empty layer id must not match the first entry, which has no layer at all.
  EXPECT_EQ(anims_of_layer(anims, "", pos), nullptr);

  std::vector<CellSpec> cells = {{1, 1, "STATIC:1,2,3"}, {2, 2, "TRAP"}, {3, 3, "STATIC"}, {4, 4, "STATICX"}};
  pos = 0;
  auto statics = collect([&] { return cells_of_kind(cells, "STATIC", pos); });
  EXPECT_EQ(statics, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {3, 3}}));

  std::set<std::uint32_t> frames{0, 10, 60};
  auto it = frames.cbegin();
  // The bound is exclusive: 60 is in the set but not in the result.
  EXPECT_EQ(collect([&] { return frames_below(frames, 60, it); }), (std::vector<std::uint32_t>{0, 10}));

  // Kept are 10 after trimming, 20 without its plus, and -5. The rest are a letter, an empty
  // piece, a number beyond 64 bits, bare signs and a double sign.
  auto pieces = split_commas(" 10 ,x,+20,,-5,12345678901234567890,-,+,+-3");
  pos = 0;
  EXPECT_EQ(collect([&] { return next_int(pieces, pos); }), (std::vector<std::int64_t>{10, 20, -5}));

  // With an x origin of 1 and width 3, offsets 0 and 1 land on 1 and 2. Offset 2 lands on 3, just
  // outside, and the largest value must not wrap round to 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offs = {{0, 0}, {1, 0}, {2, 0}, {UINT64_MAX, 0}};
  pos = 0;
  EXPECT_EQ(collect([&] { return component_cells_next(offs, 1, 0, 3, 1, pos); }),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {2, 0}}));
  pos = 0;
  EXPECT_FALSE(component_cells_next(offs, 0, 0, 0, 5, pos));

  // The last number is the largest unsigned 64-bit value, valid JSON but too big for the signed
  // result.
  auto arr = nlohmann::json::parse(R"([1, 2.5, "3", -4, null, 18446744073709551615])");
  pos = 0;
  EXPECT_EQ(collect([&] { return ints_in_array(arr, pos); }), (std::vector<std::int64_t>{1, -4}));
}

TEST(Scans, Folders) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tavik-scans-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / ".hidden");
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::directory_iterator it(dir);
  std::vector<std::string> screens;
  while (auto p = project::screen_dirs_next(it)) screens.push_back(p->filename().string());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::sort(screens.begin(), screens.end());
  EXPECT_EQ(screens, (std::vector<std::string>{".hidden", "a"}));
  // The first iterator is used up, so the second scan needs a fresh one. This scan leaves out the
  // dot folder that the first one returns.
  std::filesystem::directory_iterator it2(dir);
  std::vector<std::string> players;
  while (auto p = player_dirs_next(it2)) players.push_back(p->first.filename().string());
  EXPECT_EQ(players, (std::vector<std::string>{"a"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::compile
