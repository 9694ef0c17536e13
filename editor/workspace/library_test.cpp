/*
 * Checks how the personal library starts up: what it takes from the project, what it seeds, what
 * it mirrors back and which failures it survives. Each test first builds a WorkspaceEnv, whose
 * root and application-data folder hold the databases used. Tests of the whole start-up pick a
 * project and then call resource_library(); tests of a single step open two plain databases, or
 * one, and call that step directly. Because the started library is kept for the whole process,
 * whatever a test wants the start-up to see must be in place before its first resource_library()
 * call.
 */
#include "editor/workspace/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/log.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/test_env.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::lib {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceEnv;

// Carries no scope: the store keeps that beside the row, so a test that cares about it calls
// set_element_scope() afterwards. The category "user" is an ordinary field and not the scope.
store::Element element(const std::string& id, std::optional<std::string> cap = std::nullopt,
                       std::optional<std::string> sound = std::nullopt, float gain = 0.5f) {
  store::Element e;
  e.id = id;
  e.name = "元件 " + id;
  e.category = "user";
  e.points = "[[0,0]]";
  e.color_mode = "FIXED";
  e.capability_type = std::move(cap);
  e.sound_resource_id = std::move(sound);
  e.sound_gain = gain;
  return e;
}

store::Device device(const std::string& id) {
  store::Device d;
  d.id = id;
  d.name = "设备 " + id;
  d.model = "M";
  d.protocol = "ARTNET";
  d.kind = "hardware";
  d.numbering_rule = "continuous";
  d.tx_ip = "127.0.0.1";
  return d;
}

// Returns none only when the id is absent, so a plain EXPECT_TRUE on the result tests that the row
// is there, whatever its scope.
template <class Row>
std::optional<std::string> scope_of(const std::vector<std::pair<Row, std::string>>& rows, const std::string& id) {
  for (const auto& [row, scope] : rows)
    if (row.id == id) return scope;
  return std::nullopt;
}

TEST(PersonalLibrary, FreshLibraryTakesTheProjectsRowsAndMirrorsBack) {
  WorkspaceEnv env;
  env.use_project("p");
  {
    // These rows must be written before the library starts, since the copy runs only during
    // start-up. Dropping the handle at the end of the block closes nothing, as the project cache
    // still holds the pool.
    auto project = project_library();
    store::upsert_element(*project, element("el_mine"));
    store::set_element_scope(*project, "el_mine", "asset");
    store::upsert_device(*project, device("dev_mine"));
  }
  auto lib = resource_library();
  EXPECT_EQ(lib->path(), env.app_dir() / "library.db");
  EXPECT_EQ(resource_library().get(), lib.get());  // started once

  const auto lib_elements = store::list_elements_with_scope(*lib);
  EXPECT_EQ(scope_of(lib_elements, "el_mine"), "asset");
  EXPECT_EQ(scope_of(lib_elements, "el_builtin_trap"), "builtin");
  const auto lib_devices = store::list_devices_with_scope(*lib);
  // No scope was set for dev_mine in the project, so "user" is the store's own value for a new
  // row, carried over by the copy.
  EXPECT_EQ(scope_of(lib_devices, "dev_mine"), "user");
  EXPECT_EQ(scope_of(lib_devices, "dev_builtin_qp49"), "builtin");
  // A newly opened database has user_version 0 and seed_std_sounds() writes only 1, so 7 shows
  // that another start-up step has run.
  EXPECT_EQ(store::user_version(*lib), 7);

  auto project = project_library();
  for (const auto& e : store::list_elements(*lib))
    EXPECT_TRUE(scope_of(store::list_elements_with_scope(*project), e.id)) << e.id;
  for (const auto& [d, scope] : lib_devices) EXPECT_TRUE(store::get_device(*project, d.id)) << d.id;
}

TEST(PersonalLibrary, FillingCopiesOnlyWhatTheLibraryLacks) {
  WorkspaceEnv env;
  auto lib = open_database((env.root() / "lib.db").string());
  auto project = open_database((env.root() / "p.db").string());
  store::upsert_element(*lib, element("el_lib"));
  store::upsert_element(*project, element("el_p1"));
  store::upsert_element(*project, element("el_p2"));
  store::upsert_device(*project, device("dev_a"));
  store::upsert_device(*project, device("dev_b"));
  store::set_device_scope(*project, "dev_b", "builtin");

  // Elements and devices are judged separately. The library already has el_lib, so el_p1 and el_p2
  // stay out; it has no device, so dev_a and dev_b are copied, which makes 2.
  EXPECT_EQ(migrate_old_resources(*lib, *project), 2u);
  const auto elements = store::list_elements(*lib);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id, "el_lib");
  const auto devices = store::list_devices_with_scope(*lib);
  EXPECT_EQ(scope_of(devices, "dev_a"), "user");
  EXPECT_EQ(scope_of(devices, "dev_b"), "builtin");
  EXPECT_EQ(migrate_old_resources(*lib, *project), 0u);  // not repeated
}

TEST(PersonalLibrary, StandardSoundsOnlyForAnUnupgradedLibrary) {
  WorkspaceEnv env;
  auto lib = open_database((env.root() / "lib.db").string());
  // The gain differs from the helper's default of 0.5, so a seeding step that reset it would show
  // up below.
  store::upsert_element(*lib, element("trap", "TRAP", std::nullopt, 0.25f));
  store::upsert_element(*lib, element("elim", "ELIMINATE"));
  store::upsert_element(*lib, element("voiced", "TRAP", "res_mine", 0.75f));
  // The capability lookup is case-sensitive: "trap" finds no standard sound and is passed over, as
  // is the element with no capability, which is looked up as an empty string.
  store::upsert_element(*lib, element("lower", "trap"));
  store::upsert_element(*lib, element("none"));
  ASSERT_EQ(store::user_version(*lib), 0);

  // Only trap and elim count: voiced already has a sound, while lower and none have no match.
  EXPECT_EQ(seed_std_sounds(*lib), 2u);
  EXPECT_EQ(store::user_version(*lib), 1);
  std::map<std::string, store::Element> by_id;
  for (auto& e : store::list_elements(*lib)) by_id[e.id] = e;
  EXPECT_EQ(by_id["trap"].sound_resource_id, "res_std_tile_wrong");
  EXPECT_FLOAT_EQ(by_id["trap"].sound_gain, 0.25f);
  EXPECT_EQ(by_id["elim"].sound_resource_id, "res_std_tile_correct");
  EXPECT_EQ(by_id["voiced"].sound_resource_id, "res_mine");
  EXPECT_FLOAT_EQ(by_id["voiced"].sound_gain, 0.75f);
  EXPECT_EQ(by_id["lower"].sound_resource_id, std::nullopt);
  EXPECT_EQ(by_id["none"].sound_resource_id, std::nullopt);

  // trap2 would qualify for a sound, but user_version is now 1 and the step returns before it
  // looks at any element.
  store::upsert_element(*lib, element("trap2", "TRAP"));
  EXPECT_EQ(seed_std_sounds(*lib), 0u);  // upgraded already
}

TEST(PersonalLibrary, FailingProjectReadsAreLoggedAndTheLibraryStillStarts) {
  WorkspaceEnv env;
  env.use_project("p");
  {
    // Breaks the project's tables while its pool stays cached. The project therefore still opens,
    // and the failures come later, from the two steps that read or write its elements.
    auto project = project_library();
    auto c = project->acquire();
    c->exec("DROP TABLE elements");
  }
  log::Capture cap;
  auto lib = resource_library();
  ASSERT_TRUE(lib);
  EXPECT_THAT(cap.err(), ::testing::HasSubstr("[library] 迁移旧资源失败（忽略）: "));
  EXPECT_THAT(cap.err(), ::testing::HasSubstr("[library] 镜像到工程库失败（忽略）: "));
  // Seeding the built-ins touches only the library, so the damaged project must not stop it.
  EXPECT_THAT(cap.err(), ::testing::Not(::testing::HasSubstr("内置件种子失败")));
  EXPECT_EQ(store::user_version(*lib), 7);  // seeding ran on the library
  EXPECT_EQ(scope_of(store::list_devices_with_scope(*lib), "dev_builtin_sim"), "builtin");
}

// The library belongs to the user, not to the current project: with the
// project's folder gone it still starts (built-ins seeded, nothing made
// where the project was), and starts again once a project is current, which
// it then mirrors into and keeps.
TEST(PersonalLibrary, StartsWithoutTheCurrentProjectAndAgainOnceOneIsThere) {
  WorkspaceEnv env;
  const fs::path gone = env.root() / "gone";
  set_current_project((gone / "data.sqlite").string(), "gone");
  store::PoolPtr lib;
  {
    log::Capture cap;
    lib = resource_library();
    ASSERT_TRUE(lib);
    EXPECT_THAT(cap.err(), ::testing::HasSubstr("[library] 打开当前工程失败"));
    EXPECT_THAT(cap.err(), ::testing::HasSubstr("工程目录不存在：" + gone.string()));
  }
  // The two seeding steps need no project, so the returned pool is complete apart from the copy
  // and the mirroring.
  EXPECT_EQ(store::user_version(*lib), 7);
  EXPECT_EQ(scope_of(store::list_devices_with_scope(*lib), "dev_builtin_qp49"), "builtin");
  EXPECT_FALSE(fs::exists(gone));

  env.use_project("p");
  auto again = resource_library();
  // The first start-up ran without a project and was not stored, so this call opens a second pool.
  // The old one is still held in lib, so its address cannot be reused and the comparison is sound.
  EXPECT_NE(again.get(), lib.get());
  EXPECT_EQ(resource_library().get(), again.get());  // kept from now on
  auto project = project_library();
  EXPECT_TRUE(scope_of(store::list_elements_with_scope(*project), "el_builtin_trap"));
}

TEST(PersonalLibrary, FailedOpenStoresNothingAndIsRetried) {
  WorkspaceEnv env;
  env.use_project("p");
  // A folder standing where the database file belongs makes the open fail, even though the
  // application-data folder itself is there.
  fs::create_directories(env.app_dir() / "library.db" / "in-the-way");
  try {
    resource_library();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "打开资源库失败");
    // chain_text() joins the outer message and its cause with "：", so the path of the database
    // that failed stays visible.
    EXPECT_THAT(e.chain_text(), ::testing::StartsWith("打开资源库失败：打开数据库 "));
  }
  fs::remove_all(env.app_dir() / "library.db");
  auto lib = resource_library();
  ASSERT_TRUE(lib);
  EXPECT_EQ(resource_library().get(), lib.get());
}

}  // namespace
}  // namespace tavik::lib
