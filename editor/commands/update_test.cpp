/*
 * Runs the update commands by name through the dispatcher and checks the JSON they answer with.
 * The first test covers reading the state, skipping a version, overriding the endpoint and
 * installing with nothing pending. The second points the updater at a local TLS server and tells
 * real checks from throttled ones by counting its requests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "editor/commands/dispatch.hpp"
#include "editor/update/test_support.hpp"
#include "editor/update/update.hpp"
#include "editor/workspace/test_env.hpp"

namespace tavik::commands {
namespace {

using nlohmann::json;

json ok_json(std::string_view name, std::string_view body = "{}") {
  Answer a = call(name, body);
  EXPECT_EQ(a.kind, Answer::Kind::Json) << name << ": " << a.data;
  // EXPECT_EQ doesn't stop the test, so a failed command yields null here instead of having its
  // error text parsed as JSON.
  return a.kind == Answer::Kind::Json ? json::parse(a.data) : json();
}

TEST(UpdateCommands, StateSkipAndEndpoint) {
  lib::testing::WorkspaceEnv env;
  update::clear_pending();
  EXPECT_EQ(ok_json("app_update_state"),
            (json{{"endpoint", nullptr}, {"hasPending", false}, {"installedFrom", nullptr}, {"lastCheckAt", 0},
                  {"lastError", nullptr}, {"pendingVersion", nullptr}, {"skippedVersion", nullptr},
                  {"version", "1.0.16"}}));
  // A version keeps its surrounding spaces, yet one made only of spaces clears the skip; the
  // endpoint below is trimmed.
  EXPECT_EQ(ok_json("app_update_skip", R"({"version":" 2.0.0 "})")["skippedVersion"], " 2.0.0 ");
  EXPECT_TRUE(ok_json("app_update_skip", R"({"version":"   "})")["skippedVersion"].is_null());
  EXPECT_EQ(ok_json("app_update_set_endpoint", R"({"endpoint":"  https://u.example/api  "})")["endpoint"],
            "https://u.example/api");
  EXPECT_EQ(update::load_state().endpoint_override, "https://u.example/api");
  EXPECT_TRUE(ok_json("app_update_set_endpoint", "{}")["endpoint"].is_null());
  EXPECT_EQ(call("app_update_install").data, "还没有检查到可安装的更新");
}

TEST(UpdateCommands, CheckRunsAgainstTheService) {
  lib::testing::WorkspaceEnv env;
  update::testing::TlsServer server(env.root() / "tls");
  update::testing::MinisignKey key;
  update::set_config({server.url("/api/app/update"), key.public_line(), server.ca_file()});
  update::clear_pending();
  server.route("/api/app/update",
               update::testing::Reply::json(R"({"version":"2.0.0","url":"https://127.0.0.1/x","signature":"s"})"));
  EXPECT_EQ(ok_json("app_update_check", R"({"force":null})"),
            (json{{"checked", true}, {"hasUpdate", true}, {"notes", ""}, {"skipped", false}, {"version", "2.0.0"}}));
  // Unforced straight after a check, this one is throttled and sends nothing, which is why the
  // server counts two requests for three calls.
  EXPECT_EQ(ok_json("app_update_check")["throttled"], true);
  EXPECT_EQ(ok_json("app_update_check", R"({"force":true})")["checked"], true);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(ok_json("app_update_state")["hasPending"], true);
  update::clear_pending();
  update::set_config({});
}

}  // namespace
}  // namespace tavik::commands
