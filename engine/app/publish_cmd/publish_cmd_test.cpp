/*
 * Runs the profile choice and the bakeable check against a store opened in a temporary folder,
 * comparing returned profiles, stored rows and logged lines. The fixture's level is only an object
 * in memory until a test stores it, which decides whether an automatic profile on it counts as
 * stale. log::Capture collects the note lines, so a test can also show that a call printed
 * nothing.
 */
#include "engine/app/publish_cmd/publish_cmd.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

using namespace tavik;
using StoreDir = store::testing::TempDir;

namespace {

class EnsureProfile : public ::testing::Test {
protected:
  // Must stay declared before db, which opens a file in it; members are destroyed in reverse
  // order, so db is let go first.
  StoreDir dir;
  store::PoolPtr db = store::open(dir / "data.sqlite");
  store::Canvas level = [] {
    auto c = store::new_canvas("lv_1", "第一关", "grid", 7, 7, "DIRECT");
    // Set by hand so that a test can see the automatic profile take its layout from the level.
    c.layout = "column-major";
    return c;
  }();

  // The level lv_x and device dev_x are stored by no test, so a profile made here is stale exactly
  // when it has the automatic id.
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
    // Starts from a template to have the remaining fields filled; the address is cleared to reach
    // the loopback fallback, and port and numbering are set to values the profile must copy.
    store::Device d = library::builtin_devices().front();
    d.id = std::move(id);
    d.name = std::move(name);
    d.kind = std::move(kind);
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
  // The failed lookup of p9 must not have created an automatic profile.
  EXPECT_EQ(store::list_profiles(*db).size(), 1u);
  EXPECT_EQ(cap.all(), "");
}

TEST_F(EnsureProfile, WithoutIdTheFirstProfileByName) {
  // Stored first but second by name, so taking the first row inserted would fail the test.
  profile("z_id", "b");
  auto a = profile("a_id_late", "a");
  log::Capture cap;
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::nullopt), a);
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::string("   ")), a);
  EXPECT_EQ(store::list_profiles(*db).size(), 2u);
  // An existing profile is returned before any device is chosen, so no template gets stored,
  // although dev_x is missing.
  EXPECT_TRUE(store::list_devices(*db).empty());
}

TEST_F(EnsureProfile, AutoProfileOnTheFirstDeviceByName) {
  device("dev_z", "Z", "hardware");
  // Stored last and a simulator, yet expected: among stored devices the order by name decides, not
  // the kind.
  device("dev_a", "A", "simulator");
  log::Capture cap;
  auto p = publish_cmd::ensure_profile(*db, level, std::nullopt);
  // Fields not set here keep the struct's defaults, so the comparison also holds plan_profile's
  // receive address, receive port, topology and channel bases to those defaults.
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
  // The level is still not stored, so the profile counts as stale, but it already points at this
  // level and comes back unchanged without a note.
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::nullopt), want);
  EXPECT_EQ(again.out(), "");
}

TEST_F(EnsureProfile, NoDeviceStoresTheFirstHardwareTemplate) {
  log::Capture cap;
  auto p = publish_cmd::ensure_profile(*db, level, std::nullopt);
  auto tpl = library::builtin_devices().front();
  // The front template being hardware makes it the one the search for the first non-simulator
  // finds.
  ASSERT_EQ(tpl.kind, "hardware");
  auto devices = store::list_devices(*db);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, tpl.id);
  EXPECT_EQ(p.device_id, tpl.id);
  EXPECT_EQ(p.tx_target_ip, tpl.tx_ip.value());
  EXPECT_EQ(p.tx_port, tpl.port);
  EXPECT_EQ(p.numbering_rule, tpl.numbering_rule);
  // The device note comes first because plan_profile adds it before the note about the new
  // profile.
  EXPECT_EQ(cap.out(), "（工程库里没有设备，已补一台「" + tpl.name +
                           "」）\n（工程里没有发布配置，已自动建一条「自动试跑」，设备 " + tpl.name + "）\n");
}

TEST_F(EnsureProfile, TheDefaultDeviceOfTheProjectComesFirst) {
  device("dev_a", "A", "hardware");
  device("dev_z", "Z", "hardware");
  const std::string sim = library::builtin_devices().back().name;
  // The cases cover an id with blanks around it that is stored, an id only a template has, and an
  // id nobody has. The last must give dev_a even though the second case has left the simulator in
  // the store.
  struct Case {
    const char* default_device;
    const char* want;
    std::string note;
  } cases[] = {
      {" dev_z ", "dev_z", ""},
      {"dev_builtin_sim", "dev_builtin_sim", "（工程库里没有设备 dev_builtin_sim，已补一台「" + sim + "」）\n"},
      {"dev_gone", "dev_a", ""},
  };
  for (const auto& c : cases) {
    store::set_meta(*db, "default_device", c.default_device);
    log::Capture cap;
    EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::nullopt).device_id, c.want) << c.default_device;
    EXPECT_EQ(cap.out(), c.note + "（工程里没有发布配置，已自动建一条「自动试跑」，设备 " +
                             store::get_device(*db, c.want)->name + "）\n");
    // Otherwise the next case would find this profile and never choose a device.
    store::delete_profile(*db, "__auto_try");
  }
}

TEST_F(EnsureProfile, OnlyTheAutomaticProfileFollowsALevelThatIsGone) {
  // Needed for the last check: once moved to lv_1, the profile is ready only if that level is
  // stored.
  store::upsert_canvas(*db, level);
  auto mine = profile("p_mine", "a");  // its level lv_x does not exist
  log::Capture cap;
  EXPECT_EQ(publish_cmd::ensure_profile(*db, level, std::string("p_mine")), mine);
  ASSERT_TRUE(publish_cmd::ready_profile(*db, std::string("p_mine")));
  store::PublishProfile try_run = profile("__auto_try", "自动试跑");
  // A changed port shows that the move keeps the profile's other settings.
  try_run.rx_port = 7001;
  store::upsert_profile(*db, try_run);
  // ready_profile reports the stale profile as none and writes nothing; the move waits for
  // ensure_profile.
  EXPECT_FALSE(publish_cmd::ready_profile(*db, std::string("__auto_try")));
  EXPECT_EQ(cap.out(), "");

  auto moved = publish_cmd::ensure_profile(*db, level, std::string("__auto_try"));
  try_run.canvas_id = "lv_1";
  try_run.layout = "column-major";
  EXPECT_EQ(moved, try_run);
  EXPECT_EQ(store::get_profile(*db, "__auto_try"), try_run);
  EXPECT_EQ(cap.out(), "（「自动试跑」配置的关卡 lv_x 已不在工程里，改用「第一关」）\n");
  EXPECT_EQ(publish_cmd::ready_profile(*db, std::string("__auto_try")), try_run);
}

TEST_F(EnsureProfile, SomethingToBakeIsCheckedFirst) {
  EXPECT_THROW(publish_cmd::check_bakeable(*db), Error);
  auto clip = store::new_canvas("t1", "大关转场", "grid", 7, 7, "DIRECT");
  clip.level_type = "TRANSITION";
  store::upsert_canvas(*db, clip);
  // Playable but without frames yet, so it does not count, and the clip's frames alone lead to the
  // message about transitions.
  store::upsert_canvas(*db, level);
  store::save_frames(*db, "t1", "{}");
  try {
    publish_cmd::check_bakeable(*db);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "工程里没有可玩的关卡（全是转场片段？）");
  }
  // One playable level with frames is enough, with the clip still in the project.
  store::save_frames(*db, "lv_1", "{}");
  EXPECT_NO_THROW(publish_cmd::check_bakeable(*db));
}

}  // namespace
