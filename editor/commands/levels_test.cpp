/*
 * Runs the level commands by name against a fixture project that starts with one level, cv1, and
 * checks what they store. State is arranged through other commands or raw SQL, then read back
 * through load_canvases, which level() searches by id. The revision counter is watched alongside
 * the rows: the successful writes measured here each raise it by exactly one, even when they
 * change no level, while refused ones leave it where it was.
 */
#include <gtest/gtest.h>

#include "editor/commands/test_util.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;

class LevelCommands : public testing::ProjectTest {
protected:
  // Gives a null Json when no level has the id, so comparing the result with nullptr is how a test
  // checks that a level is gone.
  Json level(const std::string& id) {
    for (const auto& c : ok("load_canvases"))
      if (c["id"] == id) return c;
    return nullptr;
  }
  // Leaves out the layout key on purpose: a save with these arguments creates a row-major level
  // but keeps the layout of an existing one. The 9 by 5 size differs from cv1's 7 by 7.
  Json canvas_args(const std::string& id) {
    return Json{{"id", id}, {"name", "第二关"}, {"mode", "grid"}, {"width", 9}, {"height", 5}, {"coordMode", "DIRECT"}};
  }
};

TEST_F(LevelCommands, ListCarriesEveryColumnInOrder) {
  Answer a = run("load_canvases");
  ASSERT_TRUE(a.ok()) << a.data;
  // Compared as raw text because a parsed Json sorts its keys and would hide a change in column
  // order. Unset columns must appear as null, not be dropped.
  EXPECT_EQ(a.data,
            R"([{"id":"cv1","name":"关卡 1","mode":"grid","width":7,"height":7,"coord_mode":"DIRECT",)"
            R"("layout":"row-major","ord":0,"level_type":"NORMAL","game_mode":null,"game_params":null,)"
            R"("next_level_id":null,"on_win_level_id":null,"on_lose_level_id":null,"next_ext":null,)"
            R"("on_win_ext":null,"on_lose_ext":null}])");
  exec("DELETE FROM canvases");
  EXPECT_EQ(ok("load_canvases"), Json::array());
}

TEST_F(LevelCommands, SaveCreatesWithDefaultsAndKeepsOrderTypeGameAndExits) {
  const std::uint64_t rev = revision();
  ok("save_canvas", canvas_args("cv2"));
  Json made = level("cv2");
  EXPECT_EQ(made["ord"], 0);
  EXPECT_EQ(made["level_type"], "NORMAL");
  EXPECT_EQ(made["layout"], "row-major");
  EXPECT_EQ(made["width"], 9);
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(last_writer(), "editor");

  ok("save_level_meta", Json{{"id", "cv2"}, {"meta", {{"levelType", "TRANSITION"}, {"gameMode", "score"}, {"nextLevelId", "cv1"}}}});
  // A new level gets ord 0, so cv2 is first moved to 1; otherwise the later save could reset the
  // order unnoticed.
  ok("reorder_levels", Json{{"ids", {"cv1", "cv2"}}});
  Json edit = canvas_args("cv2");
  edit["name"] = "改名";
  edit["width"] = 3;
  ok("save_canvas", edit);
  Json after = level("cv2");
  EXPECT_EQ(after["name"], "改名");
  EXPECT_EQ(after["width"], 3);
  EXPECT_EQ(after["ord"], 1);
  EXPECT_EQ(after["level_type"], "TRANSITION");
  EXPECT_EQ(after["game_mode"], "score");
  EXPECT_EQ(after["next_level_id"], "cv1");
}

// A layout is trimmed and then matched by exact case. Other non-blank text falls back to
// row-major, while a blank, null or missing one keeps the stored value. Each row's starting layout
// is chosen to tell these outcomes apart: "snake" turns column-major into row-major, but "   "
// leaves it.
TEST_F(LevelCommands, LayoutRule) {
  struct Case {
    Json layout;  // null: key left out
    const char* before;
    const char* after;
  } cases[] = {
      {"  column-major\t", "row-major", "column-major"},
      {"Column-Major", "column-major", "row-major"},
      {"snake", "column-major", "row-major"},
      {"", "column-major", "column-major"},
      {"   ", "column-major", "column-major"},
      {nullptr, "column-major", "column-major"},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE canvases SET layout='") + c.before + "' WHERE id='cv1'");
    Json body = canvas_args("cv1");
    if (!c.layout.is_null()) body["layout"] = c.layout;
    ok("save_canvas", body);
    EXPECT_EQ(level("cv1")["layout"], c.after) << c.layout;
  }
  // Relies on the last case having left cv1 column-major. An explicit null must act like a missing
  // key, not like an unknown layout.
  Json with_null = canvas_args("cv1");
  with_null["layout"] = nullptr;
  ok("save_canvas", with_null);
  EXPECT_EQ(level("cv1")["layout"], "column-major");
}

TEST_F(LevelCommands, MetaSetsTypeAndAlwaysWritesTheEightFields) {
  ok("save_level_meta", Json{{"id", "cv1"},
                             {"meta",
                              {{"levelType", "TRANSITION"}, {"gameMode", "g"}, {"gameParams", "{}"}, {"nextLevelId", "a"},
                               {"onWinLevelId", "b"}, {"onLoseLevelId", "c"}, {"nextExt", ""}, {"onWinExt", "e"},
                               {"onLoseExt", "f"}}}});
  Json l = level("cv1");
  EXPECT_EQ(l["level_type"], "TRANSITION");
  // An empty string is stored as such and stays distinct from null.
  EXPECT_EQ(l["next_ext"], "");
  EXPECT_EQ(l["on_lose_ext"], "f");

  const std::uint64_t rev = revision();
  // The keys left out matter too: onWinLevelId was "b" and is cleared, since a meta save replaces
  // these fields rather than merging them.
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"levelType", 3}, {"gameParams", {{"a", 1}}}, {"gameMode", "m"}}}});
  l = level("cv1");
  EXPECT_EQ(l["level_type"], "TRANSITION");  // not a string: kept
  EXPECT_EQ(l["game_params"], nullptr);      // not a string: cleared
  EXPECT_EQ(l["game_mode"], "m");
  EXPECT_EQ(l["on_win_level_id"], nullptr);
  EXPECT_EQ(revision(), rev + 1);

  // Type names are case-sensitive: an unknown string resets TRANSITION to NORMAL, whereas a
  // non-string kept it.
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"levelType", "transition"}}}});
  EXPECT_EQ(level("cv1")["level_type"], "NORMAL");
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", Json::array({1})}});  // not an object: no keys
  EXPECT_EQ(level("cv1")["level_type"], "NORMAL");
  EXPECT_EQ(level("cv1")["game_mode"], nullptr);

  const std::uint64_t rev2 = revision();
  EXPECT_EQ(fails("save_level_meta", Json{{"id", "ghost"}, {"meta", Json::object()}}), "关卡不存在：ghost");
  EXPECT_EQ(fails("save_level_meta", Json{{"id", "cv1"}}),
            "invalid args `meta` for command `save_level_meta`: command save_level_meta missing required key meta");
  EXPECT_EQ(revision(), rev2);
}

TEST_F(LevelCommands, ReorderCountsUnknownIdsAndAlwaysRaisesTheRevision) {
  ok("save_canvas", canvas_args("cv2"));
  // 9 is a value the reorder cannot produce here, so a level it skipped would show.
  exec("UPDATE canvases SET ord=9");
  const std::uint64_t rev = revision();
  // Positions come from the index in the list, and an unknown id still uses one up: cv2 gets 0,
  // ghost takes 1, cv1 gets 2.
  ok("reorder_levels", Json{{"ids", {"cv2", "ghost", "cv1"}}});
  EXPECT_EQ(level("cv2")["ord"], 0);
  EXPECT_EQ(level("cv1")["ord"], 2);
  ok("reorder_levels", Json{{"ids", Json::array()}});
  EXPECT_EQ(level("cv1")["ord"], 2);
  EXPECT_EQ(revision(), rev + 2);
}

TEST_F(LevelCommands, DeleteRemovesTheLevelItsFramesAndObjectsInOneStep) {
  ok("load_elements");
  ok("save_canvas", canvas_args("cv2"));
  ok("save_level_meta", Json{{"id", "cv1"}, {"meta", {{"nextLevelId", "cv2"}}}});
  ok("save_frames", Json{{"canvasId", "cv2"}, {"payload", "{}"}});
  ok("save_instance", Json{{"id", "i1"}, {"objectId", "o"}, {"canvasId", "cv2"}, {"elementId", "el_builtin_trap"},
                           {"posX", 0}, {"posY", 0}, {"colorMode", "FUNCTIONAL"}, {"visible", true}});
  ok("set_object_levels", Json{{"objectId", "x"}, {"canvasIds", {"cv2"}}});

  // A failing last statement leaves everything in place.
  exec("CREATE TRIGGER keep BEFORE DELETE ON canvases BEGIN SELECT RAISE(ABORT, 'level kept'); END");
  // Also the base for the checks after the trigger is dropped, because the refused delete must not
  // raise the revision.
  std::uint64_t rev = revision();
  EXPECT_EQ(fails("delete_canvas", Json{{"id", "cv2"}}), "level kept");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM canvas_frames WHERE canvas_id='cv2'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM instances WHERE canvas_id='cv2'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM object_levels WHERE canvas_id='cv2'"), "1");
  EXPECT_EQ(revision(), rev);
  exec("DROP TRIGGER keep");

  EXPECT_EQ(ok("delete_canvas", Json{{"id", "cv2"}}), nullptr);
  EXPECT_EQ(level("cv2"), nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM canvas_frames WHERE canvas_id='cv2'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM instances"), "0");
  // The links showing objects on it go with it; exits to it stay.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM object_levels WHERE canvas_id='cv2'"), "0");
  EXPECT_EQ(level("cv1")["next_level_id"], "cv2");
  EXPECT_EQ(revision(), rev + 1);
  // Unlike save_level_meta, deleting an unknown id succeeds and still counts as a write.
  EXPECT_EQ(ok("delete_canvas", Json{{"id", "ghost"}}), nullptr);
  EXPECT_EQ(revision(), rev + 2);
}

}  // namespace
}  // namespace tavik::commands
