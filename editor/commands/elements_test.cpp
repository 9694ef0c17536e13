/*
 * Runs the element commands against a test project and checks their effect on both databases. Most
 * tests save or re-bind an element, then read it back through load_elements for the library's view
 * and through a direct query for the project's copy. Because load_elements also mirrors the
 * library into the project, the order of those two reads decides what the second one proves.
 * Refusals are checked by their full message and, in the main cases, by the element being
 * unchanged afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "editor/commands/test_util.hpp"
#include "editor/workspace/library.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;

// Adds the two lookups the tests share. Both report a missing element as an empty value rather
// than failing, so a test can also assert absence.
class ElementCommands : public testing::ProjectTest {
protected:
  // The element `id` of the load_elements answer.
  Json element(const std::string& id) {
    // Each lookup runs load_elements afresh, so it sees the current library, and it repeats that
    // command's seeding and mirroring as well.
    for (const auto& e : ok("load_elements"))
      if (e["id"] == id) return e;
    // Becomes a JSON null, which is what the deletion test compares against.
    return nullptr;
  }
  std::optional<store::Element> project_element(const std::string& id) {
    // Reads the project database without going through a command, so nothing is mirrored by the
    // lookup itself.
    for (const auto& e : store::list_elements(db()))
      if (e.id == id) return e;
    return std::nullopt;
  }
  store::Pool& library() { return *lib::resource_library(); }
};

TEST_F(ElementCommands, ListHasEveryFieldInOrderAndSeedsTheStandardSounds) {
  // Removes the seeded sounds so that the count of two further down can only come from this
  // load_elements call.
  exec("DELETE FROM resources");
  const std::uint64_t rev = revision();
  Answer a = run("load_elements");
  ASSERT_TRUE(a.ok()) << a.data;
  // ordered_json keeps keys as they were written. The plain json type would sort them and hide a
  // wrong field order.
  auto list = nlohmann::ordered_json::parse(a.data);
  ASSERT_FALSE(list.empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "width", "height", "points", "color_mode",
                                            "functional_index", "rgb", "capability_type", "scope",
                                            "sound_resource_id", "sound_gain"}));
  EXPECT_EQ(element("el_builtin_trap")["scope"], "builtin");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM resources WHERE id LIKE 'res_std_%'"), "2");
  EXPECT_TRUE(project_element("el_builtin_trap").has_value());
  // Seeding and mirroring wrote to the project, yet the revision must stay where it was.
  EXPECT_EQ(revision(), rev);
}

TEST_F(ElementCommands, ListStillAnswersWhenTheStandardSoundsCannotBeWritten) {
  exec("DELETE FROM resources");
  // A regular file takes the folder's place next, so sound files cannot be created below that
  // path. The inner block closes the stream before the command runs.
  std::filesystem::remove_all(media());
  { std::ofstream(media()) << "a file where the media folder should be"; }
  EXPECT_EQ(element("el_builtin_eliminate")["scope"], "builtin");
}

TEST_F(ElementCommands, SaveNewElementTakesDefaultsAndUserScopeInBothDatabases) {
  const std::uint64_t rev = revision();
  // Only id and name are sent, so every other field in the comparison below is a default.
  EXPECT_EQ(ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "X"}}}}), nullptr);
  Json e = element("el_x");
  // Compares the whole object, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(e, (Json{{"id", "el_x"}, {"name", "X"}, {"category", "BASIC"}, {"width", 1}, {"height", 1},
                     {"points", "[[0,0]]"}, {"color_mode", "FUNCTIONAL"}, {"functional_index", nullptr},
                     {"rgb", nullptr}, {"capability_type", nullptr}, {"scope", "user"},
                     {"sound_resource_id", nullptr}, {"sound_gain", 1.0}}));
  ASSERT_TRUE(project_element("el_x").has_value());
  EXPECT_EQ(project_element("el_x")->name, "X");
  EXPECT_EQ(revision(), rev);
}

TEST_F(ElementCommands, SaveKeepsTheStoredSoundUnlessOneIsGiven) {
  ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "X"}}}});
  ok("set_element_sound", Json{{"id", "el_x"}, {"resourceId", "res_a"}, {"gain", 0.5}});
  // The new gain has no resource beside it and is ignored: res_a and 0.5 survive while the name
  // changes to Y.
  ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "Y"}, {"soundGain", 0.9}}}});
  EXPECT_EQ(element("el_x")["sound_resource_id"], "res_a");
  EXPECT_EQ(element("el_x")["sound_gain"], 0.5);
  EXPECT_EQ(element("el_x")["name"], "Y");
  // A new resource without a gain starts at 1.0 and does not inherit the 0.5 stored for res_a.
  ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "Y"}, {"soundResourceId", "res_b"}}}});
  EXPECT_EQ(element("el_x")["sound_gain"], 1.0);
  // save_element stores the gain as given, so 2.5 stays 2.5, whereas set_element_sound would cut
  // it to 1.
  ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "Y"}, {"soundResourceId", "res_b"}, {"soundGain", 2.5}}}});
  EXPECT_EQ(element("el_x")["sound_gain"], 2.5);
  EXPECT_EQ(project_element("el_x")->sound_gain, 2.5f);
  EXPECT_EQ(element("el_x")["scope"], "user");
}

TEST_F(ElementCommands, BuiltinElementsTakeOnlyASoundBinding) {
  // The snapshot lets the refused save be checked field by field, including those the payload
  // never mentioned.
  const Json before = element("el_builtin_trap");
  EXPECT_EQ(fails("save_element", Json{{"payload", {{"id", "el_builtin_trap"}, {"name", "改名"}}}}),
            "系统内置的基础能力元件不可修改（需要自定义请新建元件）。");
  EXPECT_EQ(element("el_builtin_trap"), before);
  ok("save_element",
     Json{{"payload", {{"id", "el_builtin_trap"}, {"name", "改名"}, {"soundResourceId", "res_x"}, {"soundGain", 0.25}}}});
  // Checked before element() is called again, so the value comes from save_element's own write and
  // not from the mirror.
  EXPECT_EQ(project_element("el_builtin_trap")->sound_resource_id, "res_x");
  Json after = element("el_builtin_trap");
  EXPECT_EQ(after["name"], before["name"]);
  EXPECT_EQ(after["sound_resource_id"], "res_x");
  EXPECT_EQ(after["sound_gain"], 0.25);
}

TEST_F(ElementCommands, PayloadReadErrorsAreArgumentErrors) {
  const std::string prefix = "invalid args `payload` for command `save_element`: ";
  EXPECT_EQ(fails("save_element", Json{{"payload", "x"}}), prefix + "invalid type: string \"x\", expected struct ElementPayload");
  EXPECT_EQ(fails("save_element", Json{{"payload", {{"id", "el_x"}}}}), prefix + "missing field `name`");
  EXPECT_EQ(fails("save_element", Json{{"payload", Json::array({"el_x", "X"})}}),
            prefix + "invalid length 2, expected struct ElementPayload with 12 elements");
  // Twelve values in declared order. The nulls for functionalIndex, capabilityType,
  // soundResourceId and soundGain count towards the length but read as unset.
  Json positional = Json::array({"el_p", "P", "CUSTOM", 2, 3, "[[0,0],[1,0]]", "FIXED", nullptr, "#00ff00", nullptr,
                                 nullptr, nullptr});
  EXPECT_EQ(ok("save_element", Json{{"payload", positional}}), nullptr);
  Json e = element("el_p");
  EXPECT_EQ(e["category"], "CUSTOM");
  EXPECT_EQ(e["height"], 3);
  EXPECT_EQ(e["rgb"], "#00ff00");
  // One value more makes thirteen, which is refused just as the two-item array was.
  positional.push_back(1);
  EXPECT_EQ(fails("save_element", Json{{"payload", positional}}),
            prefix + "invalid length 13, expected struct ElementPayload with 12 elements");
}

TEST_F(ElementCommands, SoundGainIsClampedAndAMissingResourceUnbinds) {
  struct Case {
    Json gain;
    // The stored values 0, 0.25 and 1 are exact in binary, so float and double can be compared for
    // equality.
    double stored;
  } cases[] = {{-1, 0.0}, {7, 1.0}, {nullptr, 1.0}, {0.25, 0.25}};
  for (const auto& c : cases) {
    Json body{{"id", "el_builtin_safe"}, {"resourceId", "res_s"}};
    // The null row means the key is left out altogether, which tests the default of 1 rather than
    // an explicit null.
    if (!c.gain.is_null()) body["gain"] = c.gain;
    ok("set_element_sound", body);
    EXPECT_EQ(element("el_builtin_safe")["sound_gain"], c.stored) << c.gain;
    EXPECT_EQ(project_element("el_builtin_safe")->sound_gain, static_cast<float>(c.stored));
  }
  // Without resourceId the binding from the loop is cleared in both databases; the element itself
  // stays.
  ok("set_element_sound", Json{{"id", "el_builtin_safe"}});
  EXPECT_EQ(element("el_builtin_safe")["sound_resource_id"], nullptr);
  EXPECT_FALSE(project_element("el_builtin_safe")->sound_resource_id.has_value());
  // An unknown id is no error: the command answers null as it does for a known one.
  EXPECT_EQ(ok("set_element_sound", Json{{"id", "no_such_element"}}), nullptr);
}

TEST_F(ElementCommands, DeleteRefusesBuiltinAndPlacedElements) {
  EXPECT_EQ(fails("delete_element", Json{{"id", "el_builtin_trap"}}),
            "这是系统内置的基础能力元件，不能删除。如需自定义请新建元件。");
  ok("save_element", Json{{"payload", {{"id", "el_x"}, {"name", "X"}}}});
  // Two instances make the number in the refusal a real count, since a fixed "1" would not match.
  for (const char* id : {"i1", "i2"})
    ok("save_instance", Json{{"id", id}, {"objectId", id}, {"canvasId", "cv1"}, {"elementId", "el_x"}, {"posX", 0},
                             {"posY", 0}, {"colorMode", "FUNCTIONAL"}, {"visible", true}});
  EXPECT_EQ(fails("delete_element", Json{{"id", "el_x"}}), "该元件仍被 2 个实例引用，请先删除这些实例");
  EXPECT_TRUE(element("el_x").is_object());
  // The element may go only once the count is back to zero, so both instances are removed first.
  ok("delete_instance", Json{{"id", "i1"}});
  ok("delete_instance", Json{{"id", "i2"}});
  EXPECT_EQ(ok("delete_element", Json{{"id", "el_x"}}), nullptr);
  EXPECT_EQ(element("el_x"), nullptr);
  EXPECT_FALSE(project_element("el_x").has_value());
}

}  // namespace
}  // namespace tavik::commands
