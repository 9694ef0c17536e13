#include "editor/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "editor/commands/shell_hooks.hpp"
#include "editor/shell/start.hpp"

namespace tavik::shell {
namespace {

commands::Answer call(std::string_view name, std::string args = "{}", bool own = true) {
  commands::Answer got{commands::Answer::Kind::Error, "no answer"};
  int calls = 0;
  handle_call(name, std::move(args), own, [&](commands::Answer a) {
    got = std::move(a);
    ++calls;
  });
  EXPECT_EQ(calls, 1) << name;
  return got;
}

TEST(ShellBridge, ForeignOriginIsRefusedEvenForOwnCommands) {
  auto a = call("qvx_app_info", "{}", false);
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.data, kForeignOrigin);
}

TEST(ShellBridge, RefusedOperationsCarryTheAclText) {
  for (auto name : {"plugin:shell|execute", "plugin:updater|install", "plugin:process|exit",
                    "plugin:dialog|save"}) {
    auto a = call(name);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.data, std::string("Command ") + name + " not allowed by ACL");
  }
}

TEST(ShellBridge, UnknownCommandAndDispatcherErrors) {
  auto a = call("no_such_command");
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(a.data, "Command no_such_command not found");
}

TEST(ShellBridge, AppInfoAndMcpInfo) {
  auto info = nlohmann::json::parse(call("qvx_app_info").data);
  EXPECT_EQ(info["version"], "1.0.16");
  EXPECT_EQ(info["identifier"], "com.qmdr.orvane.editor");
  auto saved = MCP_PORT.exchange(3000);
  auto mcp = call("mcp_info");
  MCP_PORT.exchange(saved);
  auto v = nlohmann::ordered_json::parse(mcp.data);
  EXPECT_EQ(v.begin().key(), "url");
  EXPECT_EQ(v["url"], "http://127.0.0.1:3000/mcp");
  EXPECT_EQ(v["port"], 3000);
  EXPECT_EQ(v["tools"].size(), 11u);
}

TEST(ShellBridge, CloseGuardAndQuit) {
  EXPECT_EQ(call("qvx_set_close_guard", R"({"dirty":true})").data, "null");
  EXPECT_TRUE(commands::close_guard().load());
  EXPECT_FALSE(call("qvx_set_close_guard", R"({"dirty":"yes"})").ok());
  EXPECT_FALSE(call("qvx_set_close_guard", "{}").ok());
  EXPECT_TRUE(commands::close_guard().load());  // a refused call changes nothing
  EXPECT_EQ(call("qvx_set_close_guard", R"({"dirty":false})").data, "null");
  EXPECT_FALSE(commands::close_guard().load());

  int quits = 0;
  commands::set_shell_hooks({[&] { ++quits; }, {}});
  EXPECT_TRUE(call("qvx_app_quit").ok());
  commands::set_shell_hooks({});
  EXPECT_EQ(quits, 1);
}

TEST(ShellBridge, MessagesAndAnswerScripts) {
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) { scripts.push_back(std::move(s)); };
  EXPECT_FALSE(handle_message("not json", true, reply));
  EXPECT_FALSE(handle_message(R"({"cmd":"qvx_app_info"})", true, reply));
  EXPECT_FALSE(handle_message(R"({"id":"1","cmd":"qvx_app_info"})", true, reply));
  EXPECT_FALSE(handle_message(R"([1,2])", true, reply));
  // A page message nested 20,000 deep is no message (read before any origin check).
  const std::string deep_args = R"({"id":1,"cmd":"qvx_app_info","args":)" + std::string(20000, '[') +
                                std::string(20000, ']') + "}";
  EXPECT_FALSE(handle_message(deep_args, true, reply));
  EXPECT_FALSE(handle_message(deep_args, false, reply));
  EXPECT_TRUE(scripts.empty());

  ASSERT_TRUE(handle_message(R"({"id":7,"cmd":"plugin:process|exit","args":{}})", true, reply));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "window.__tavik&&window.__tavik.__answer(7,false,\"Command plugin:process|exit not "
            "allowed by ACL\");");

  // A message text can never close the script it is put into.
  using commands::Answer;
  EXPECT_EQ(answer_script(1, Answer{Answer::Kind::Error, "a\");alert(1);(\""}),
            R"(window.__tavik&&window.__tavik.__answer(1,false,"a\");alert(1);(\"");)");
  EXPECT_EQ(answer_script(2, Answer{Answer::Kind::Json, ""}),
            "window.__tavik&&window.__tavik.__answer(2,true,null);");
  EXPECT_EQ(answer_script(3, Answer{Answer::Kind::Json, "1);alert(2"}).find("alert(2"),
            std::string::npos);
  EXPECT_EQ(answer_script(4, Answer{Answer::Kind::Bytes, std::string("\x00\xff", 2)}),
            "window.__tavik&&window.__tavik.__answer(4,true,[0,255]);");
  EXPECT_EQ(event_script("qvx-close-requested", "null"),
            "window.__tavik&&window.__tavik.__event(\"qvx-close-requested\",null);");
  // Answers and events nest as deep as the writers allow, and no deeper.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(answer_script(5, Answer{Answer::Kind::Json, nested(300)}),
            "window.__tavik&&window.__tavik.__answer(5,true," + nested(300) + ");");
  EXPECT_EQ(answer_script(6, Answer{Answer::Kind::Json, nested(100000)}),
            "window.__tavik&&window.__tavik.__answer(6,false,\"命令的回答不是有效的 JSON\");");
  EXPECT_EQ(event_script("e", nested(100000)), "window.__tavik&&window.__tavik.__event(\"e\",null);");
}

TEST(ShellBridge, PageListenersFollowTheOwnPagesReports) {
  forget_page_listeners();
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) { scripts.push_back(std::move(s)); };
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":true})", true, reply));
  EXPECT_TRUE(page_listens("qvx://inject"));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  // A foreign page's report is taken in and ignored.
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://preview-control","on":true})", false, reply));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  EXPECT_FALSE(handle_message(R"({"listen":"qvx://preview-control","on":"yes"})", true, reply));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":false})", true, reply));
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":true})", true, reply));
  forget_page_listeners();  // the page loads anew
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(scripts.empty());
}

}  // namespace
}  // namespace tavik::shell
