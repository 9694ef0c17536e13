#include <gtest/gtest.h>

#include <string>

#include "editor/commands/test_util.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The personal library's devices, each as id and name.
std::vector<std::pair<std::string, std::string>> device_names(store::Pool& pool) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [d, scope] : store::list_devices_with_scope(pool)) out.emplace_back(d.id, d.name);
  return out;
}

bool has_copy(const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [id, name] : names)
    if (name.find("(副本)") != std::string::npos) return true;
  return false;
}

class DeviceImport : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    before_ = fs::current_path();
    fs::create_directories(env_.root() / "cwd");
    fs::current_path(env_.root() / "cwd");
  }
  void TearDown() override { fs::current_path(before_); }
  fs::path before_;
};

// Imports of packages of one project (devices without addresses and wiring,
// built-ins among them) add no copy of any device to the personal library,
// and a project opened afterwards gets none either.
TEST_F(DeviceImport, RepeatedImportsAddNoAddressLessCopies) {
  const store::PoolPtr held = lib::resource_library();
  store::Pool& library = *held;
  store::Device venue;
  venue.id = "dev_venue";
  venue.name = "场馆灯";
  venue.model = "M1";
  venue.protocol = "ARTNET";
  venue.kind = "hardware";
  venue.numbering_rule = "continuous";
  venue.tile_count = 49;
  venue.ip = "10.0.0.5";
  venue.tx_ip = "10.0.0.6";
  venue.ports = R"([{"port":1,"tileStart":0,"tileCount":49}])";
  venue.boxes = R"([{"index":1,"boxIp":"10.0.0.8","role":"tx"}])";
  store::upsert_device(library, venue);
  store::set_device_scope(library, venue.id, lib::kUserScope);
  const auto before = device_names(library);
  ASSERT_GE(before.size(), 2u);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const fs::path target = env_.root() / "cwd" / ("pkg" + std::to_string(i) + ".vrkproj");
    ok("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}});
    const Json reply = ok("import_project", Json{{"src", target.string()}});
    EXPECT_TRUE(reply["report"]["renamed"].empty()) << reply["report"].dump();
    EXPECT_TRUE(reply["report"]["conflicts"].empty()) << reply["report"].dump();
    EXPECT_EQ(device_names(library), before);
    // Back to the first project for the next export.
    ok("open_project", Json{{"path", made_.db_path}});
  }
  const auto project_devices = device_names(db());
  EXPECT_FALSE(has_copy(project_devices));
  // The user's device keeps its addresses.
  EXPECT_EQ(store::get_device(library, "dev_venue")->ip, "10.0.0.5");
}

}  // namespace
}  // namespace tavik::commands
