#pragma once
// Test fixture for the commands: a private application-data folder and a real
// project made with project::create_project as the current project.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "editor/commands/dispatch.hpp"
#include "editor/commands/test_calls.hpp"
#include "editor/publish/test_util.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/test_env.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::testing {

class ProjectTest : public ::testing::Test, protected Calls {
protected:
  void SetUp() override { make_project("proj", "测试工程"); }

  // A new 7×7 project named `name` in the folder `tag` of the test's root,
  // made current (the pool of the one before closed).
  void make_project(const std::string& tag, const std::string& name) {
    pool_.reset();
    project::NewProjectRequest req;
    req.name = name;
    req.grid_w = 7;
    req.grid_h = 7;
    made_ = project::create_project(env_.root() / tag, req);
    lib::set_current_project(made_.db_path, made_.name);
  }

  store::Pool& db() {
    if (!pool_) pool_ = store::open(made_.db_path);
    return *pool_;
  }
  std::uint64_t revision() { return store::revision(db()); }
  std::string last_writer() { return store::get_meta(db(), "last_writer").value_or(""); }
  void exec(const std::string& sql) {
    auto c = db().acquire();
    c->exec(sql);
  }
  // What the command `name` fails with while another program's write on the
  // project's database stays open (past the busy time-out) as it runs.
  std::string fails_while_another_program_writes(std::string_view name, const nlohmann::json& body) {
    auto other = store::open(made_.db_path);
    auto held = other->acquire();
    held->exec("BEGIN IMMEDIATE");
    std::string said = fails(name, body);
    held->exec("ROLLBACK");
    return said;
  }
  std::string scalar(const std::string& sql) {
    auto c = db().acquire();
    auto st = c->prepare(sql);
    if (!st.step()) return "";
    return st.text("v").value_or(std::to_string(st.integer("v").value_or(0)));
  }
  // Compiles the given masters text and adds a publish profile "p1" that sends
  // to a simulator device "dev_loop" on 127.0.0.1.
  void compile_with_loopback_profile(std::string_view masters) {
    lib::testing::compile_with_loopback_profile(db(), dir(), masters, 49);
  }

  std::filesystem::path dir() const { return made_.dir; }
  std::filesystem::path media() const { return std::filesystem::path(made_.dir) / project::testing::u8("素材"); }

  lib::testing::WorkspaceEnv env_;
  project::CreatedProject made_;
  store::PoolPtr pool_;
};

}  // namespace tavik::commands::testing
