#include "editor/transfer/merge.hpp"

#include <gtest/gtest.h>

#include "editor/transfer/files.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::lib {
namespace {

// A device wired at a venue: addresses, wiring and box addresses.
store::Device wired_device() {
  store::Device d;
  d.id = "dev_venue";
  d.name = "场馆灯";
  d.model = "M1";
  d.channels_per_unit = 4;
  d.dmx_outputs = 2;
  d.tile_count = 64;
  d.port = 6454;
  d.protocol = "ARTNET";
  d.kind = "hardware";
  d.numbering_rule = "continuous";
  d.ip = "10.0.0.5";
  d.tx_ip = "10.0.0.6";
  d.rx_ip = "10.0.0.7";
  d.ports = R"([{"port":1,"tileStart":0,"tileCount":64}])";
  d.boxes = R"([{"index":1,"boxIp":"10.0.0.8","role":"tx"}])";
  return d;
}

// The device as a project package carries it, read back as the import reads it.
store::Device as_packaged(const store::Device& d) {
  const auto read = library::device_from_json(nlohmann::json::array({venue_free_device_json(d)}));
  EXPECT_EQ(read.size(), 1u);
  return read.empty() ? store::Device{} : read.front();
}

class DeviceMerge : public ::testing::Test {
protected:
  void SetUp() override { pool_ = store::open(dir_ / "library.db"); }
  store::testing::TempDir dir_;
  store::PoolPtr pool_;
};

// A device that differs from the library's only in what a package leaves
// out is that device; any other difference is still a conflict that keeps
// the user's row and adds a copy.
TEST_F(DeviceMerge, OnlyWhatAPackageLeavesOutDoesNotMakeACopy) {
  store::upsert_device(*pool_, wired_device());
  const store::Device stored = *store::get_device(*pool_, "dev_venue");
  struct Case {
    const char* name;
    store::Device incoming;
    bool copied;
  };
  store::Device other_tiles = as_packaged(stored);
  other_tiles.tile_count = 128;
  store::Device other_address = stored;
  other_address.ip = "10.0.0.99";
  store::Device box_address = as_packaged(stored);
  box_address.boxes = R"([{"index":1,"boxIp":"10.0.0.42","role":"tx"}])";
  const Case cases[] = {
      {"the device itself", stored, false},
      {"as a package carries it", as_packaged(stored), false},
      {"as a package carries it, another tile count", other_tiles, true},
      {"another address of its own", other_address, true},
      {"a box address of its own", box_address, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store::list_devices_with_scope(*pool_);
    MergeReportDto report;
    import_device_library(*pool_, {c.incoming}, report);
    const auto after = store::list_devices_with_scope(*pool_);
    EXPECT_EQ(store::get_device(*pool_, "dev_venue"), stored);  // the user's row stays
    if (c.copied) {
      EXPECT_EQ(after.size(), before.size() + 1);
      ASSERT_EQ(report.renamed.size(), 1u);
      EXPECT_EQ(report.conflicts, std::vector<std::string>{"场馆灯"});
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(report.skipped, 1u);
      EXPECT_EQ(report.added, 0u);
      EXPECT_TRUE(report.renamed.empty());
    }
  }
}

// The built-in devices, as a package carries them, are the built-ins.
TEST_F(DeviceMerge, BuiltInDevicesAsPackagedAreSkipped) {
  std::vector<store::Device> incoming;
  for (const auto& d : library::builtin_devices()) {
    store::upsert_device(*pool_, d);
    store::set_device_scope(*pool_, d.id, "builtin");
    incoming.push_back(as_packaged(*store::get_device(*pool_, d.id)));
  }
  const auto before = store::list_devices_with_scope(*pool_);
  MergeReportDto report;
  import_device_library(*pool_, incoming, report);
  EXPECT_EQ(store::list_devices_with_scope(*pool_), before);
  EXPECT_EQ(report.skipped, incoming.size());
  EXPECT_TRUE(report.conflicts.empty());
}

}  // namespace
}  // namespace tavik::lib
