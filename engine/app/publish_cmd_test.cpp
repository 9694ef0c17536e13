/*
 * Tests how ensure_profile picks the publish profile for a level: a named one, else the first by
 * name, else one it creates and stores. Each test gets its own temporary SQLite store, fills it
 * through the fixture's helpers and then checks the returned profile, the stored rows and the
 * exact console text. Profile and device counts are compared as well, so a row created by mistake
 * fails the test.
 */
#include "engine/app/publish_cmd.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

using namespace tavik;
using StoreDir = store::testing::TempDir;

namespace {

class EnsureProfile : public ::testing::Test {
protected:
  // Declared before db, so the folder exists when the database opens and is destroyed after db.
  StoreDir dir;
  store::PoolPtr db = store::open(dir / "data.sqlite");
  store::Canvas level = [] {
    auto c = store::new_canvas("lv_1", "第一关", "grid", 7, 7, "DIRECT");
    c.layout = "column-major";
    return c;
  }();

  // The canvas and device ids name rows that are not stored here, so a test passes only if an
  // existing profile is returned without needing them.
  store::PublishProfile profile(std::string id, std::string name) {
    store::PublishProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.canvas_id = "lv_x";
    p.device_id = "dev_x";
    store::upsert_profile(*db, p);
    return p;
  }
  store::Device device(std::string id, std::string name, std::string kind) {
    store::Device d = library::builtin_devices().front();
    d.id = std::move(id);
    d.name = std::move(name);
    d.kind = std::move(kind);
    // Without its own address the device makes the automatic profile fall back to 127.0.0.1.
    d.tx_ip.reset();
    d.port = 7000;
    d.numbering_rule = "per-port";
    store::upsert_device(*db, d);
    return d;
  }
};

TEST_F(EnsureProfile, NamedProfileIsTrimmedAndMustExist) {
  auto p = profile("p1", "b");
  log::Capture cap;
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::string("  p1 \t")), p);
  try {
    publish_cmd::ensure_profile(*db, level, std::string(" p9 "));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "发布配置不存在：p9（qvx profile list 看看有哪些）");
  }
  // The unknown id p9 must be refused, not replaced by a newly created profile.
  EXPECT_EQ(store::list_profiles(*db).size(), 1u);
  EXPECT_EQ(cap.all(), "");
}

TEST_F(EnsureProfile, WithoutIdTheFirstProfileByName) {
  profile("z_id", "b");
  // Stored second but first by name, so returning the earliest stored profile would fail.
  auto a = profile("a_id_late", "a");
  log::Capture cap;
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::nullopt), a);
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::string("   ")), a);
  EXPECT_EQ(store::list_profiles(*db).size(), 2u);
  EXPECT_TRUE(store::list_devices(*db).empty());
}

TEST_F(EnsureProfile, AutoProfileOnTheFirstDeviceByName) {
  // Stored first and of kind hardware, yet dev_a must win: only the name decides.
  device("dev_z", "Z", "hardware");
  device("dev_a", "A", "simulator");
  log::Capture cap;
  auto p = publish_cmd::ensure_profile(*db, level, std::nullopt);
  store::PublishProfile want;
  want.id = "__auto_try";
  want.name = "自动试跑";
  want.canvas_id = "lv_1";
  want.device_id = "dev_a";
  want.layout = "column-major";
  want.universe_ranges = "";
  want.tx_target_ip = "127.0.0.1";  // the device has no light-box address
  want.tx_port = 7000;
  want.numbering_rule = "per-port";
  EXPECT_EQ(p, want);
  EXPECT_EQ(store::get_profile(*db, "__auto_try"), want);
  EXPECT_EQ(cap.out(), "（工程里没有发布配置，已自动建一条「自动试跑」，设备 A）\n");
  EXPECT_EQ(store::list_devices(*db).size(), 2u);

  // A second call creates nothing and returns the first profile by name.
  log::Capture again;
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::nullopt), want);
  EXPECT_EQ(again.out(), "");
}

TEST_F(EnsureProfile, NoDeviceStoresTheFirstHardwareTemplate) {
  log::Capture cap;
  auto p = publish_cmd::ensure_profile(*db, level, std::nullopt);
  auto tpl = library::builtin_devices().front();
  // The expected values come from the first template, so this stops the test if that is not
  // hardware.
  ASSERT_EQ(tpl.kind, "hardware");
  auto devices = store::list_devices(*db);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, tpl.id);
  EXPECT_EQ(p.device_id, tpl.id);
  EXPECT_EQ(p.tx_target_ip, tpl.tx_ip.value());
  EXPECT_EQ(p.tx_port, tpl.port);
  EXPECT_EQ(p.numbering_rule, tpl.numbering_rule);
  // The device line comes first, since the profile line already names that device.
  EXPECT_EQ(cap.out(), "（工程库里没有设备，已补一台「" + tpl.name +
                           "」）\n（工程里没有发布配置，已自动建一条「自动试跑」，设备 " + tpl.name + "）\n");
}

}  // namespace
