#pragma once
// Test fixture for the stage project commands: a private application-data
// folder and one temporary stage project folder, with call helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "editor/commands/dispatch.hpp"
#include "editor/stage/test_util.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::commands::testing {

namespace fs = std::filesystem;
using stage_project::testing::put;
using stage_project::testing::slurp;

class StageTest : public ::testing::Test {
protected:
  // The project folder (not created until a file is put in it).
  fs::path proj() const { return env_.root() / "stage"; }
  std::string dir() const { return proj().string(); }
  // A minimal stage project: project.json with a schema version and stage.json.
  void make_project(std::string_view project_json = R"({"schemaVersion":1,"name":"测试作品"})") {
    put(proj() / "project.json", project_json);
    put(proj() / "stage.json", R"({"screens":[],"version":1})");
  }

  nlohmann::json ok(std::string_view name, const nlohmann::json& body) {
    Answer a = call(name, Body::json_value(body));
    if (a.kind != Answer::Kind::Json) {
      ADD_FAILURE() << name << " failed: " << a.data;
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(a.data);
  }
  // The reply text as sent (to check key order).
  std::string raw(std::string_view name, const nlohmann::json& body) {
    Answer a = call(name, Body::json_value(body));
    EXPECT_EQ(a.kind, Answer::Kind::Json) << name << " failed: " << a.data;
    return a.data;
  }
  std::string fails(std::string_view name, const nlohmann::json& body) {
    Answer a = call(name, Body::json_value(body));
    EXPECT_EQ(a.kind, Answer::Kind::Error) << name << " answered " << a.data;
    return a.data;
  }

  lib::testing::WorkspaceEnv env_;
};

}  // namespace tavik::commands::testing
