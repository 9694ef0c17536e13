/*
 * These tests run the device commands with JSON arguments and compare the answers with two stores:
 * the library pool and the open project's database. They write through save_device,
 * save_device_site or delete_device, then read back with load_devices or directly with
 * store::get_device, which tells a stored value from a reported one. Built-in models must already
 * be in the library, because the tests use them without creating them. Error texts are compared in
 * full, so rewording a message breaks a test.
 */
#include <gtest/gtest.h>

#include "editor/commands/test_util.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;

class DeviceCommands : public testing::ProjectTest {
protected:
  store::Pool& library() { return *lib::resource_library(); }
  // Runs load_devices again on each call, so the result is current. An unknown id gives JSON null;
  // indexing that yields null again, so a comparison fails instead of throwing.
  Json listed(const std::string& id) {
    for (const auto& d : ok("load_devices"))
      if (d["id"] == id) return d;
    return nullptr;
  }
  // Leaves out port and judgeWindowFrames, so a test that passes it on unchanged gets the
  // defaults, 6454 and 6.
  Json device_args(const std::string& id) {
    return Json{{"id", id},         {"name", "我的灯"}, {"model", "M1"},         {"channelsPerUnit", 3},
                {"dmxOutputs", 4}, {"dmxInputs", 1},   {"maxUnitsPerOutput", 170}, {"protocol", "ARTNET"},
                {"txIp", "127.0.0.1"}, {"rxIp", "127.0.0.1"}};
  }
};

TEST_F(DeviceCommands, ListGivesTheLibraryByNameAndCopiesItIntoTheProject) {
  // Emptied first, so the rows counted further down can only be those that load_devices copied in.
  exec("DELETE FROM devices");
  Answer a = run("load_devices");
  ASSERT_TRUE(a.ok()) << a.data;
  // ordered_json keeps the keys as they stand in the text; plain Json would sort them and hide the
  // field order checked below.
  auto list = nlohmann::ordered_json::parse(a.data);
  ASSERT_GE(list.size(), 4u);
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model", "channels_per_unit", "dmx_outputs", "dmx_inputs",
                                            "max_units_per_output", "tile_count", "port", "judge_window_frames",
                                            "protocol", "dmx", "pixel_order", "ip", "physical_spec", "scope", "kind",
                                            "tx_ip", "rx_ip", "universe_base", "numbering_rule", "ports", "boxes",
                                            "screens"}));
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_LE(list[i - 1]["name"].get<std::string>(), list[i]["name"].get<std::string>());
  EXPECT_EQ(listed("dev_builtin_qp49")["scope"], "builtin");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM devices"), std::to_string(list.size()));

  // The zero is written straight into the library, past the commands, and the listing still
  // reports 6454 for it.
  library().acquire()->exec("UPDATE devices SET port=0 WHERE id='dev_builtin_qp49'");
  EXPECT_EQ(listed("dev_builtin_qp49")["port"], 6454);
}

TEST_F(DeviceCommands, SaveWritesTheLibraryFirstWithUserScope) {
  const std::uint64_t rev = revision();
  Json args = device_args("dev_mine");
  args["port"] = 0;
  EXPECT_EQ(ok("save_device", args), nullptr);
  Json d = listed("dev_mine");
  EXPECT_EQ(d["scope"], "user");
  EXPECT_EQ(store::get_device(library(), "dev_mine")->port, 6000u);  // the store's meaning of a given 0
  EXPECT_EQ(d["judge_window_frames"], 6);
  EXPECT_EQ(d["kind"], "hardware");
  EXPECT_EQ(d["numbering_rule"], "continuous");
  ASSERT_TRUE(store::get_device(db(), "dev_mine").has_value());
  // Saving the same id without a port lists 6454, so a left-out port neither counts as a given 0
  // nor keeps the stored 6000.
  ok("save_device", device_args("dev_mine"));
  EXPECT_EQ(listed("dev_mine")["port"], 6454);
  EXPECT_EQ(listed("dev_mine")["scope"], "user");
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(fails("save_device", device_args("dev_builtin_qp49")),
            "这是编辑器内置的设备型号，不可修改（可在「我的设备」里新建）。");
  Json bad = device_args("dev_mine");
  bad.erase("protocol");
  EXPECT_EQ(fails("save_device", bad),
            "invalid args `protocol` for command `save_device`: command save_device missing required key protocol");
}

TEST_F(DeviceCommands, SiteFieldsChangeOnlyWhatIsGiven) {
  // `given` uses the camelCase argument keys, `field` the snake_case key of the listing. A window
  // of 100 is capped at 60 while 0 stays 0; a port of 0 becomes 6454.
  struct Case {
    Json given;
    const char* field;
    Json stored;
  } cases[] = {
      {{{"port", 0}}, "port", 6454},
      {{{"port", 7000}}, "port", 7000},
      {{{"judgeWindowFrames", 100}}, "judge_window_frames", 60},
      {{{"judgeWindowFrames", 0}}, "judge_window_frames", 0},
      {{{"txIp", ""}}, "tx_ip", ""},
      {{{"universeBase", 3}}, "universe_base", 3},
  };
  // The cases share one device and nothing is reset between them, so each starts from the values
  // the previous one left.
  for (const auto& c : cases) {
    Json body = c.given;
    body["id"] = "dev_builtin_qp256";  // built-in models take site changes too
    EXPECT_EQ(ok("save_device_site", body), nullptr);
    EXPECT_EQ(listed("dev_builtin_qp256")[c.field], c.stored) << c.given;
  }
  // Only the id: the library's device is written back and the project's copy made equal.
  store::Device altered = *store::get_device(library(), "dev_builtin_qp256");
  // The two copies must differ beforehand, or the equality below could hold without the command
  // doing anything.
  altered.name = "changed in the project only";
  store::upsert_device(db(), altered);
  ok("save_device_site", Json{{"id", "dev_builtin_qp256"}});
  EXPECT_EQ(store::get_device(db(), "dev_builtin_qp256"), store::get_device(library(), "dev_builtin_qp256"));

  store::Device only_here = altered;
  only_here.id = "dev_project_only";
  store::upsert_device(db(), only_here);
  // The id exists in the project alone, so this error shows that the library decides whether a
  // device exists.
  EXPECT_EQ(fails("save_device_site", Json{{"id", "dev_project_only"}}), "设备不存在: dev_project_only");
}

TEST_F(DeviceCommands, DeleteRefusesBuiltinAndClearsTheProjectCopy) {
  EXPECT_EQ(fails("delete_device", Json{{"id", "dev_builtin_qp49"}}), "这是编辑器内置的设备型号，不能删除。");
  EXPECT_TRUE(store::get_device(library(), "dev_builtin_qp49").has_value());
  store::Device only_here = *store::get_device(library(), "dev_builtin_qp49");
  only_here.id = "dev_project_only";
  store::upsert_device(db(), only_here);
  // Deleting succeeds although the library has no such row; the project's copy is enough.
  EXPECT_EQ(ok("delete_device", Json{{"id", "dev_project_only"}}), nullptr);
  EXPECT_FALSE(store::get_device(db(), "dev_project_only").has_value());
  ok("save_device", device_args("dev_mine"));
  ok("delete_device", Json{{"id", "dev_mine"}});
  EXPECT_FALSE(store::get_device(library(), "dev_mine").has_value());
  EXPECT_FALSE(store::get_device(db(), "dev_mine").has_value());
}

}  // namespace
}  // namespace tavik::commands
