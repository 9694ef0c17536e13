#include "editor/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/commands/shell_hooks.hpp"
#include "editor/shell/start.hpp"

namespace tavik::shell {
namespace {

commands::Answer call(std::string_view name, std::string args = "{}", bool own = true,
                      std::string label = "main") {
  commands::Answer got{commands::Answer::Kind::Error, "no answer"};
  int calls = 0;
  handle_call(name, std::move(args), Caller{own, std::move(label)}, [&](commands::Answer a) {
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
  // Process launching, self-update, start at login, exit, the other dialogs
  // and the window and application operations outside the grant; the same
  // for a screen window's page of the app's own origin.
  for (auto name :
       {"plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|stdin_write",
        "plugin:shell|open", "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install", "plugin:autostart|enable", "plugin:autostart|disable",
        "plugin:autostart|is_enabled", "plugin:process|exit", "plugin:process|restart", "plugin:app|app_hide",
        "plugin:app|app_show", "plugin:app|default_window_icon", "plugin:app|set_app_theme",
        "plugin:window|create", "plugin:window|show", "plugin:window|hide",
        "plugin:window|maximize", "plugin:window|unminimize", "plugin:window|set_position",
        "plugin:window|set_size", "plugin:webview|create_webview", "plugin:webview|print", "plugin:dialog|message",
        "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|save", "plugin:", "plugin:window|"}) {
    for (auto label : {"main", "screen_左屏"}) {
      auto a = call(name, "{}", true, label);
      EXPECT_FALSE(a.ok());
      EXPECT_EQ(a.data, std::string("Command ") + name + " not allowed by ACL") << label;
    }
  }
}

TEST(ShellBridge, GrantedOperationsGoToTheShellsRunner) {
  // Without a running shell a granted operation is not found.
  auto none = call("plugin:path|join", R"({"paths":["a"]})");
  EXPECT_EQ(none.data, "Command plugin:path|join not found");

  std::vector<std::string> seen;
  set_operation_runner([&](std::string_view op, std::string_view args, const Caller& c,
                           commands::Responder& respond) {
    seen.push_back(std::string(op) + " " + std::string(args) + " " + c.label);
    if (op == "app|name") return false;
    respond(commands::Answer{commands::Answer::Kind::Json, "\"ok\""});
    return true;
  });
  EXPECT_EQ(call("plugin:window|minimize", R"({"label":"x"})", true, "screen_b").data, "\"ok\"");
  EXPECT_EQ(call("plugin:app|name").data, "Command plugin:app|name not found");
  // A foreign page reaches neither the runner nor the commands.
  EXPECT_EQ(call("plugin:window|close", "{}", false).data, kForeignOrigin);
  set_operation_runner({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(window|minimize {"label":"x"} screen_b)");
  EXPECT_TRUE(call_allowed("plugin:app|shell_version", true));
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
  const Caller own{true, "main"};
  EXPECT_FALSE(handle_message("not json", own, reply));
  EXPECT_FALSE(handle_message(R"({"cmd":"qvx_app_info"})", own, reply));
  EXPECT_FALSE(handle_message(R"({"id":"1","cmd":"qvx_app_info"})", own, reply));
  EXPECT_FALSE(handle_message(R"([1,2])", own, reply));
  EXPECT_TRUE(scripts.empty());
  // Page text goes through the depth-limited reader: a deep message is
  // refused before anything looks at it, from any page; its call still
  // settles, as an error.
  std::string deep = R"({"id":1,"cmd":"qvx_app_info","args":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(handle_message(deep, own, reply));
  EXPECT_TRUE(handle_message(deep, Caller{false, "screen_a"}, reply));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], R"(window.__tavik&&window.__tavik.__answer(1,false,"调用读不出来：nesting too deep");)");
  EXPECT_EQ(scripts[1], scripts[0]);
  scripts.clear();

  ASSERT_TRUE(handle_message(R"({"id":7,"cmd":"plugin:process|exit","args":{}})", own, reply));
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
  EXPECT_EQ(event_script("qvx-close-requested", "null"),
            "window.__tavik&&window.__tavik.__event(\"qvx-close-requested\",null);");
  EXPECT_EQ(event_script("e", "{oops"), "window.__tavik&&window.__tavik.__event(\"e\",null);");
  // Answers and events of any depth reach the page without being rebuilt.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(answer_script(5, Answer{Answer::Kind::Json, nested(100000)}),
            "window.__tavik&&window.__tavik.__answer(5,true," + nested(100000) + ");");
}

TEST(ShellBridge, UnreadableCallsSettleWhenTheirIdCanBeRead) {
  const Caller own{true, "main"};
  struct Case {
    std::string message;
    std::string answer;  // the error text the call gets
  };
  const std::vector<Case> cases = {
      // JSON.stringify writes a lone surrogate as an escape no reader takes
      {R"({"id":5,"cmd":"qvx_app_info","args":{"s":"\ud800"}})", "调用读不出来："},
      {R"({"id":6,"cmd":"qvx_app_info","args":{)", "调用读不出来："},
      {R"({"id":7})", "调用缺少命令名 `cmd`"},
      {R"({"id":8,"cmd":3})", "调用缺少命令名 `cmd`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scripts;
    EXPECT_TRUE(handle_message(c.message, own, [&](std::string s) { scripts.push_back(std::move(s)); })) << c.message;
    ASSERT_EQ(scripts.size(), 1u) << c.message;
    const std::string head = "window.__tavik&&window.__tavik.__answer(" + c.message.substr(6, 1) + ",false,\"";
    EXPECT_EQ(scripts[0].substr(0, head.size() + c.answer.size()), head + c.answer) << scripts[0];
  }
  // The id as the bridge script writes it, read without the rest.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ids = {
      {R"({"id":12,"cmd":)", 12},
      {" { \"id\" : -3 } ", -3},
      {R"({"id":0})", 0},
      {R"({"id":1.5,)", std::nullopt},
      {R"({"id":"1",)", std::nullopt},
      {R"({"cmd":"x","id":1})", std::nullopt},
      {R"({"id":,)", std::nullopt},
      {R"({"id":1234567890123456789012,)", std::nullopt},
      {R"({"id":1)", std::nullopt},
  };
  for (const auto& [text, id] : ids) EXPECT_EQ(leading_call_id(text), id) << text;
}

TEST(ShellBridge, PageListenersFollowTheOwnPagesReports) {
  forget_page_listeners();
  const Caller own{true, "main"};
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) { scripts.push_back(std::move(s)); };
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":true})", own, reply));
  EXPECT_TRUE(page_listens("qvx://inject"));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  // A foreign page's report is taken in and ignored.
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://preview-control","on":true})", Caller{false, "screen_a"}, reply));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  EXPECT_FALSE(handle_message(R"({"listen":"qvx://preview-control","on":"yes"})", own, reply));
  EXPECT_FALSE(page_listens("qvx://preview-control"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":false})", own, reply));
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(handle_message(R"({"listen":"qvx://inject","on":true})", own, reply));
  forget_page_listeners();  // the page loads anew
  EXPECT_FALSE(page_listens("qvx://inject"));
  EXPECT_TRUE(scripts.empty());
}

TEST(ShellBridge, JsonAnswersKeepTheCommandsTextAndEscapeLineSeparators) {
  using commands::Answer;
  // Key order as the command wrote it, not sorted.
  const std::string record = R"({"revision":3,"lastWriter":"a","lockAgeSecs":1.5})";
  EXPECT_EQ(answer_script(1, Answer{Answer::Kind::Json, record}),
            "window.__tavik&&window.__tavik.__answer(1,true," + record + ");");
  // U+2028 and U+2029 end a line in older script engines: escaped, in
  // answers, errors and events alike.
  const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  EXPECT_EQ(answer_script(2, Answer{Answer::Kind::Json, "\"a" + ls + "b" + ps + "\""}),
            R"(window.__tavik&&window.__tavik.__answer(2,true,"a\u2028b\u2029");)");
  EXPECT_EQ(answer_script(3, Answer{Answer::Kind::Error, "x" + ls}),
            R"(window.__tavik&&window.__tavik.__answer(3,false,"x\u2028");)");
  EXPECT_EQ(event_script("e" + ps, "[\"" + ls + "\"]"),
            R"(window.__tavik&&window.__tavik.__event("e\u2029",["\u2028"]);)");
  // Other text is passed through unchanged (the escape is only for these two).
  EXPECT_EQ(script_safe_json("\"\xE2\x80\xA7 \xE2\x82\xAC\""), "\"\xE2\x80\xA7 \xE2\x82\xAC\"");
  // Not JSON: refused, nothing of it reaches the page.
  auto bad = answer_script(4, Answer{Answer::Kind::Json, "{\"a\":1} alert(1)"});
  EXPECT_EQ(bad.find("alert"), std::string::npos);
  EXPECT_NE(bad.find(",false,"), std::string::npos);
}

TEST(ShellBridge, ByteAnswersWaitOnceUnderARandomAddress) {
  using commands::Answer;
  std::string big(3 << 20, '\0');
  big[0] = '\xff';
  big.back() = '\x01';
  const auto script = answer_script(9, Answer{Answer::Kind::Bytes, big});
  // The script carries the address, not the bytes.
  EXPECT_LT(script.size(), 200u);
  const std::string prefix = "window.__tavik&&window.__tavik.__answer(9,true,\"tavik://app/.bytes/";
  ASSERT_EQ(script.substr(0, prefix.size()), prefix);
  EXPECT_EQ(script.substr(script.size() - 8), "\",true);");
  const auto token = script.substr(prefix.size(), script.size() - 8 - prefix.size());
  EXPECT_EQ(token.size(), 32u);
  using State = TakenBytes::State;
  EXPECT_EQ(take_bytes("/.bytes/" + token + "x").state, State::Unknown);
  auto got = take_bytes("/.bytes/" + token);
  ASSERT_EQ(got.state, State::Ready);
  EXPECT_EQ(got.data, big);
  EXPECT_EQ(take_bytes("/.bytes/" + token).state, State::Unknown);  // once only
  EXPECT_EQ(take_bytes("/index.html").state, State::Unknown);

  // Two answers never share an address; unfetched ones are dropped oldest
  // first, and the dropped address says so.
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i <= kBytesWaiting; ++i) addresses.push_back(stash_bytes(std::to_string(i)));
  EXPECT_NE(addresses[1], addresses[2]);
  auto path = [](const std::string& a) { return a.substr(std::string("tavik://app").size()); };
  auto dropped = take_bytes(path(addresses[0]));
  EXPECT_EQ(dropped.state, State::Dropped);
  EXPECT_EQ(dropped.data, kBytesCrowded);
  EXPECT_EQ(take_bytes(path(addresses[0])).state, State::Unknown);
  EXPECT_EQ(take_bytes(path(addresses[1])).data, "1");
  EXPECT_EQ(take_bytes(path(addresses.back())).data, std::to_string(kBytesWaiting));
  for (std::size_t i = 2; i < kBytesWaiting; ++i) take_bytes(path(addresses[i]));
}

TEST(ShellBridge, ByteAnswersAreBoundedInSizeTimeAndTotal) {
  using commands::Answer;
  using State = TakenBytes::State;
  auto path = [](const std::string& a) { return a.substr(std::string("tavik://app").size()); };
  // Too many bytes for one answer: the call fails with the reason, nothing waits.
  EXPECT_EQ(answer_script(3, Answer{Answer::Kind::Bytes, std::string(kBytesAnswerMax + 1, 'x')}),
            "window.__tavik&&window.__tavik.__answer(3,false,\"" + bytes_too_big(kBytesAnswerMax + 1) + "\");");
  EXPECT_EQ(bytes_too_big(kBytesAnswerMax + 1), "回答的数据太大：16777217 字节，一次回答最多 16 MiB");
  const auto full = answer_script(4, Answer{Answer::Kind::Bytes, std::string(kBytesAnswerMax, 'y')});
  const auto at = full.find("tavik://app");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(take_bytes(path(full.substr(at, full.find('"', at) - at))).data.size(), kBytesAnswerMax);

  // An answer nobody fetches is dropped once it has waited its time.
  const auto t0 = BytesClock::now();
  const auto fetched = stash_bytes("a", t0);
  const auto left = stash_bytes("b", t0);
  EXPECT_EQ(take_bytes(path(fetched), t0 + kBytesExpiry - std::chrono::seconds(1)).data, "a");
  expire_bytes(t0 + kBytesExpiry);
  auto gone = take_bytes(path(left), t0 + kBytesExpiry);
  EXPECT_EQ(gone.state, State::Dropped);
  EXPECT_EQ(gone.data, kBytesExpired);

  // The bytes waiting in all are bounded: the oldest answers make room.
  std::vector<std::string> big;
  for (int i = 0; i < 5; ++i) big.push_back(stash_bytes(std::string(kBytesAnswerMax, char('0' + i)), t0));
  auto first = take_bytes(path(big[0]), t0);
  EXPECT_EQ(first.state, State::Dropped);
  EXPECT_EQ(first.data, kBytesCrowded);
  for (int i = 1; i < 5; ++i) {
    auto b = take_bytes(path(big[i]), t0);
    ASSERT_EQ(b.state, State::Ready) << i;
    EXPECT_EQ(b.data.size(), kBytesAnswerMax);
    EXPECT_EQ(b.data[0], char('0' + i));
  }
}

}  // namespace
}  // namespace tavik::shell
