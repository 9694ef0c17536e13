/*
 * Feeds JSON text to read_raw_level and compares the RawLevel it returns field by field. One large
 * block mixes the list and object forms of the same records with nulls and unknown keys, and
 * smaller blocks cover the audio cases and a level written as a bare list. The last test passes a
 * value nested too deep and expects an Error.
 */
#include "engine/engine/compile/records.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tavik::compile {
namespace {

// Each kind of record appears in more than one shape, so a change to either form's reader shows up
// here. An empty optional stands for null or absent.
TEST(LevelRecords, AcceptedForms) {
  const RawLevel raw = read_raw_level(R"({
    "layers": [["L_bg", "背景", true, false], {"name": "a", "id": null, "kind": null}],
    "objects": [["TRAP", null, [[1, 1]], null, null], {"element": "SAFE", "color": [1, 2]}],
    "animations": [{"element": "TRAP", "from": 0, "to": 1, "move": null, "extra": {"x": [1]}},
                   ["TRAP", null, 0, 3, [-1, 0]]],
    "frames": {"set": [{"at": 3}], "clear": [[4]], "note": 1},
    "audio": [[], {"clip": "bgm", "gain": 2, "at": null}],
    "exit": {"win": {"screenEvent": {"key": "cleared"}}, "lose": null, "end": [null, {}, null, null, ["k", null]]},
    "rule": {"timelimit": 5, "moveReward": 1, "lives": 5},
    "flow": [null],
    "palette": [[150, 161, 141]],
    "totalFrames": null
  })");
  ASSERT_EQ(raw.layers.size(), 2u);
  EXPECT_EQ(raw.layers[0].id, "L_bg");
  EXPECT_EQ(raw.layers[0].name, "背景");
  EXPECT_EQ(raw.layers[0].visible, true);
  EXPECT_EQ(raw.layers[0].locked, false);
  EXPECT_FALSE(raw.layers[0].kind);
  ASSERT_EQ(raw.objects.size(), 2u);
  EXPECT_EQ(raw.objects[0].element, "TRAP");
  EXPECT_EQ(raw.objects[0].at, (std::vector<CellXY>{{1, 1}}));
  EXPECT_FALSE(raw.objects[0].layer);
  ASSERT_EQ(raw.animations.size(), 2u);
  EXPECT_FALSE(raw.animations[0].move);
  // Neither animation states a step, so both the object form and the five-value list must give 1.
  EXPECT_EQ(raw.animations[0].step, 1u);
  EXPECT_EQ(raw.animations[1].move, (std::array<std::int32_t, 2>{-1, 0}));
  EXPECT_EQ(raw.animations[1].step, 1u);
  ASSERT_TRUE(raw.frames);
  EXPECT_EQ(raw.frames->set.size(), 1u);
  // The entry holds only "at", and its missing cells read as an empty list.
  EXPECT_TRUE(raw.frames->set[0].cells.empty());
  EXPECT_EQ(raw.frames->clear[0].at, 4u);
  ASSERT_TRUE(raw.audio);
  ASSERT_EQ(raw.audio->size(), 2u);
  // An empty list is a valid clip, and it still takes up a place in the audio list.
  EXPECT_FALSE((*raw.audio)[0].resource);
  EXPECT_EQ((*raw.audio)[1].resource, "bgm");
  EXPECT_EQ((*raw.audio)[1].gain, 2.0f);
  ASSERT_TRUE(raw.exit);
  EXPECT_EQ(raw.exit->win->screen->key, "cleared");
  EXPECT_FALSE(raw.exit->win->screen->text);
  EXPECT_FALSE(raw.exit->lose);
  EXPECT_TRUE(raw.exit->end->reset);
  EXPECT_EQ(raw.exit->end->screen->key, "k");
  ASSERT_TRUE(raw.rule);
  EXPECT_FALSE(raw.rule->time_limit);  // wrongly spelled key skipped
  EXPECT_EQ(raw.rule->move_reward, 1.0);
  EXPECT_EQ(raw.rule->lives, 5u);
  ASSERT_TRUE(raw.flow);
  // A list holding one null makes flow itself present, with its speed unset.
  EXPECT_FALSE(raw.flow->speed);
  EXPECT_FALSE(raw.total_frames);

  // `audio` null keeps the stored audio; an empty list clears it.
  EXPECT_FALSE(read_raw_level(R"({"audio": null, "frames": null})").audio);
  EXPECT_EQ(read_raw_level(R"({"audio": []})").audio, std::vector<RawAudio>{});
  // Positional level: ten values are enough.
  const RawLevel pos = read_raw_level(R"(["a", [2, 2], "normal", null, null, null, [], [], [], 30])");
  EXPECT_EQ(pos.id, "a");
  EXPECT_EQ(pos.total_frames, 30u);
}

// The 200 arrays sit under key "x" of rule, so the depth limit must hold inside that block too.
TEST(LevelRecords, Nesting) {
  std::string deep = R"({"rule": {"x": )";
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  deep += "}}";
  try {
    read_raw_level(deep);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("recursion limit exceeded"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tavik::compile
