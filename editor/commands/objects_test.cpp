// Placed objects and frame models.
#include <gtest/gtest.h>

#include "editor/commands/test_util.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;

// Gives each test a second level, cv2, beside the cv1 that the tests use without creating it, so
// objects can be shared between two levels.
class ObjectCommands : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    store::upsert_canvas(db(), store::new_canvas("cv2", "关卡 2", "grid", 7, 7, "DIRECT"));
    ok("load_elements");  // mirrors the built-in elements into the project
  }
  // Arguments use camelCase keys, while load_instances answers in snake_case. The optional
  // functionalIndex and rgb are left out, so a test that wants colours adds them itself.
  Json instance(const std::string& id, const std::string& canvas, std::uint32_t x) {
    return Json{{"id", id},     {"objectId", "obj_" + id}, {"canvasId", canvas},          {"elementId", "el_builtin_trap"},
                {"posX", x},    {"posY", 2},               {"colorMode", "FUNCTIONAL"}, {"visible", true}};
  }
  // Keeps the order of the reply, so comparisons against it check the sorting as well as the
  // content.
  std::vector<std::string> ids_on(const std::string& canvas) {
    std::vector<std::string> out;
    for (const auto& i : ok("load_instances", Json{{"canvasId", canvas}})) out.push_back(i["id"]);
    return out;
  }
};

TEST_F(ObjectCommands, SaveTwiceKeepsOneRowAndListsNullsForAbsentColours) {
  const std::uint64_t rev = revision();
  ok("save_instance", instance("i1", "cv1", 1));
  ok("save_instance", instance("i1", "cv1", 4));
  Answer a = run("load_instances", Json{{"canvasId", "cv1"}});
  ASSERT_TRUE(a.ok()) << a.data;
  // pos_x is 4, from the second save: the same id overwrites the row instead of adding one. Absent
  // colours appear as null, not as missing keys.
  EXPECT_EQ(a.data,
            R"([{"id":"i1","object_id":"obj_i1","canvas_id":"cv1","element_id":"el_builtin_trap","pos_x":4,"pos_y":2,)"
            R"("color_mode":"FUNCTIONAL","functional_index":null,"rgb":null,"visible":true}])");
  Json with_colour = instance("i2", "cv1", 0);
  with_colour["functionalIndex"] = 3;
  with_colour["rgb"] = "#ff0000";
  with_colour["visible"] = false;
  ok("save_instance", with_colour);
  Json listed = ok("load_instances", Json{{"canvasId", "cv1"}});
  // i2 is second although its posX of 0 is below the 4 of i1, so the list does not go by position.
  EXPECT_EQ(listed[1]["functional_index"], 3);
  EXPECT_EQ(listed[1]["rgb"], "#ff0000");
  EXPECT_EQ(listed[1]["visible"], false);
  // Saving objects leaves the revision alone, unlike save_frames, which raises it.
  EXPECT_EQ(revision(), rev);
}

TEST_F(ObjectCommands, BadArgumentsAndMissingRowsWriteNothing) {
  Json bad = instance("i1", "cv1", 0);
  // An integer is not converted to a boolean, even when it is 0 or 1.
  bad["visible"] = 1;
  EXPECT_EQ(fails("save_instance", bad),
            "invalid args `visible` for command `save_instance`: invalid type: integer `1`, expected a boolean");
  bad = instance("i1", "cv1", 0);
  // Set by hand because the helper takes an unsigned x and could not pass -1 on.
  bad["posX"] = -1;
  EXPECT_EQ(fails("save_instance", bad),
            "invalid args `posX` for command `save_instance`: invalid value: integer `-1`, expected u32");
  EXPECT_FALSE(fails("save_instance", instance("i1", "no_level", 0)).empty());  // foreign key
  Json no_element = instance("i1", "cv1", 0);
  no_element["elementId"] = "el_missing";
  EXPECT_FALSE(fails("save_instance", no_element).empty());
  // Covers all four refused saves above: two with bad arguments, one with an unknown level, one
  // with an unknown element.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM instances"), "0");
}

TEST_F(ObjectCommands, SharedLevelsListAnObjectOnceAndSurviveItsDeletion) {
  ok("save_instance", instance("i1", "cv1", 0));
  ok("save_instance", instance("i2", "cv2", 1));
  EXPECT_EQ(ok("set_object_levels", Json{{"objectId", "i1"}, {"canvasIds", {"cv2", "cv1", "cv2"}}}), nullptr);
  // The list went in as cv2, cv1, cv2 and comes back sorted with the duplicate dropped. The extra
  // parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(ok("levels_of_object", Json{{"objectId", "i1"}}), (Json{"cv1", "cv2"}));
  // i1 has cv1 as its home level and shows up on cv2 only through the shared list.
  EXPECT_EQ(ids_on("cv2"), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(ids_on("cv1"), (std::vector<std::string>{"i1"}));  // home level and listed: once

  EXPECT_EQ(ok("delete_instance", Json{{"id", "i1"}}), nullptr);
  EXPECT_EQ(ok("delete_instance", Json{{"id", "i1"}}), nullptr);  // no row: still null
  // The level list outlives the object's row, yet cv2 no longer shows i1, as there is no row left
  // to list.
  EXPECT_EQ(ok("levels_of_object", Json{{"objectId", "i1"}}), (Json{"cv1", "cv2"}));
  EXPECT_EQ(ids_on("cv2"), (std::vector<std::string>{"i2"}));

  // The new list replaces the old one, so an empty array clears it.
  ok("set_object_levels", Json{{"objectId", "i1"}, {"canvasIds", Json::array()}});
  EXPECT_EQ(ok("levels_of_object", Json{{"objectId", "i1"}}), Json::array());
  EXPECT_EQ(fails("set_object_levels", Json{{"objectId", "i1"}, {"canvasIds", "cv1"}}),
            "invalid args `canvasIds` for command `set_object_levels`: invalid type: string \"cv1\", expected a sequence");
}

TEST_F(ObjectCommands, FrameModelsRoundTripUnreadAndRaiseTheRevisionPerSave) {
  // Null stands for "nothing saved yet" and differs from a saved empty string, which the loop
  // below expects back as "".
  EXPECT_EQ(ok("load_frames", Json{{"canvasId", "cv1"}}), nullptr);
  // Puts in another writer first, so the "editor" check at the end can only pass if a save set it.
  exec("UPDATE project_meta SET payload='somebody' WHERE id='last_writer'");
  const std::uint64_t rev = revision();
  // The payload is kept as plain text and not parsed: spacing survives, and invalid JSON or an
  // empty string is accepted.
  for (const std::string& payload : {std::string(R"({"layers":[1, 2]})"), std::string("not json {"), std::string()}) {
    EXPECT_EQ(ok("save_frames", Json{{"canvasId", "cv1"}, {"payload", payload}}), nullptr);
    EXPECT_EQ(ok("load_frames", Json{{"canvasId", "cv1"}}), payload);
  }
  // Three saves give three steps, while the loads in between add none; the row count below stays
  // at 1 because each save overwrites the last.
  EXPECT_EQ(revision(), rev + 3);
  EXPECT_EQ(last_writer(), "editor");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM canvas_frames"), "1");
}

TEST_F(ObjectCommands, FailedFrameSavesChangeNothing) {
  ok("save_frames", Json{{"canvasId", "cv1"}, {"payload", "kept"}});
  const std::uint64_t rev = revision();
  // The nested braces build the object {"a":1}, so a frame model must be sent as already
  // serialized text.
  EXPECT_EQ(fails("save_frames", Json{{"canvasId", "cv1"}, {"payload", {{"a", 1}}}}),
            "invalid args `payload` for command `save_frames`: invalid type: map, expected a string");
  EXPECT_FALSE(fails("save_frames", Json{{"canvasId", "no_level"}, {"payload", "x"}}).empty());
  EXPECT_EQ(ok("load_frames", Json{{"canvasId", "cv1"}}), "kept");
  // Loading from an unknown level answers null, although saving to it fails.
  EXPECT_EQ(ok("load_frames", Json{{"canvasId", "no_level"}}), nullptr);
  // Neither refused save raised the revision; it is read after the first, successful save.
  EXPECT_EQ(revision(), rev);
}

}  // namespace
}  // namespace tavik::commands
