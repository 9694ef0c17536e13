/*
 * Runs device saves against real stores: a WorkspaceEnv opens a project, save_device writes, and
 * the rows are read back from both the project and the personal library. The defaulting and
 * capping rules are checked on device_from_args alone, with no store involved. In the store tests
 * use_project comes before the library handles are taken, and required_only supplies the arguments
 * that each case then alters.
 */
#include "editor/workspace/device_save.hpp"

#include <gtest/gtest.h>

#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/test_env.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {
namespace {

using testing::WorkspaceEnv;

// Leaves the optional arguments unset, so whatever they become in a saved device comes from the
// defaults in device_from_args.
SaveDeviceArgs required_only(const std::string& id) {
  SaveDeviceArgs a;
  a.id = id;
  a.name = "我的地板";
  a.model = "FLOOR-8";
  a.channels_per_unit = 3;
  a.dmx_outputs = 2;
  a.dmx_inputs = 1;
  a.max_units_per_output = 64;
  a.protocol = "ARTNET";
  return a;
}

TEST(DeviceSave, NewDeviceGetsDefaultsAndUserScopeThenUpdates) {
  WorkspaceEnv env;
  env.use_project("p");
  auto pool = project_library();
  const auto revision = store::revision(*pool);

  save_device(required_only("dev_mine"));
  auto stored = store::get_device(*pool, "dev_mine");
  ASSERT_TRUE(stored);
  // The optional texts of this record stay unset, so the comparison also proves that absent
  // arguments are stored as absent, not as empty texts.
  store::Device want;
  want.id = "dev_mine";
  want.name = "我的地板";
  want.model = "FLOOR-8";
  want.channels_per_unit = 3;
  want.dmx_outputs = 2;
  want.dmx_inputs = 1;
  want.max_units_per_output = 64;
  want.tile_count = 0;
  want.port = 6454;
  want.judge_window_frames = 6;
  want.protocol = "ARTNET";
  want.kind = "hardware";
  want.universe_base = 0;
  want.numbering_rule = "continuous";
  EXPECT_EQ(*stored, want);
  auto library = resource_library();
  EXPECT_EQ(store::get_device(*library, "dev_mine"), stored);  // the library holds it too
  EXPECT_EQ(store::device_scope(*library, "dev_mine"), "user");

  // On this second save the device already has the scope "user", so save_device skips its scope
  // step and just overwrites the row in both stores.
  auto edit = required_only("dev_mine");
  edit.name = "改名";
  edit.port = 7000;
  edit.tile_count = 49;
  edit.kind = "simulator";
  edit.tx_ip = "";  // an empty text counts as present
  edit.ports = R"([{"port":1,"tileStart":0,"tileCount":49}])";
  save_device(edit);
  stored = store::get_device(*pool, "dev_mine");
  EXPECT_EQ(stored->name, "改名");
  EXPECT_EQ(stored->port, 7000u);
  EXPECT_EQ(stored->tile_count, 49u);
  EXPECT_EQ(stored->kind, "simulator");
  EXPECT_EQ(stored->tx_ip, "");
  EXPECT_EQ(stored->ports, edit.ports);
  EXPECT_EQ(store::revision(*pool), revision);  // device save leaves the revision alone
}

TEST(DeviceSave, GivenValuesAreKeptAsGiven) {
  // value_or replaces an absent value and nothing else: a given 0 or empty text must not turn into
  // 6454, "continuous" or "hardware".
  auto a = required_only("d");
  a.port = 0;
  a.universe_base = 0;
  a.numbering_rule = "";
  a.kind = "";
  const auto d = device_from_args(a);
  EXPECT_EQ(d.port, 0u);  // the store's own reading of 0 (6000) applies from there
  EXPECT_EQ(d.numbering_rule, "");
  EXPECT_EQ(d.kind, "");
}

TEST(DeviceSave, JudgeWindowIsCappedAtSixty) {
  // The default is applied before the cap: nothing given becomes 6, and min(6, 60) stays 6, while
  // 61 and the largest u32 both come down to 60. A given 0 stays 0.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {std::nullopt, 6}, {0, 0}, {59, 59}, {60, 60}, {61, 60}, {200, 60}, {4294967295u, 60}};
  for (const auto& [given, want] : cases) {
    auto a = required_only("d");
    a.judge_window_frames = given;
    EXPECT_EQ(device_from_args(a).judge_window_frames, want);
  }
}

TEST(DeviceSave, BuiltinDeviceIsRefusedAndLeftAsItWas) {
  WorkspaceEnv env;
  env.use_project("p");
  auto pool = project_library();
  auto library = resource_library();
  // Kept as a snapshot, to show after the refused save that the library row is unchanged in every
  // compared field.
  auto builtin = store::get_device(*library, "dev_builtin_qp49");
  ASSERT_TRUE(builtin);
  ASSERT_EQ(store::device_scope(*library, builtin->id), "builtin");

  try {
    save_device(required_only("dev_builtin_qp49"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "这是编辑器内置的设备型号，不可修改（可在「我的设备」里新建）。");
  }
  EXPECT_EQ(store::get_device(*library, "dev_builtin_qp49"), builtin);
  EXPECT_EQ(store::device_scope(*library, "dev_builtin_qp49"), "builtin");
  // The project may or may not hold a copy of this device; either is fine as long as the refused
  // model did not reach it.
  EXPECT_FALSE(store::get_device(*pool, "dev_builtin_qp49").has_value() &&
               store::get_device(*pool, "dev_builtin_qp49")->model == "FLOOR-8");

  // Another scope is no guard, and an existing row keeps its scope.
  store::set_device_scope(*library, builtin->id, "Builtin");
  // "Builtin" with a capital is a different scope from "builtin", so the save goes through.
  save_device(required_only("dev_builtin_qp49"));
  EXPECT_EQ(store::get_device(*library, "dev_builtin_qp49")->model, "FLOOR-8");
  EXPECT_EQ(store::get_device(*pool, "dev_builtin_qp49")->model, "FLOOR-8");
  EXPECT_EQ(store::device_scope(*library, "dev_builtin_qp49"), "Builtin");
}

}  // namespace
}  // namespace tavik::lib
