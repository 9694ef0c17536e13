#include "editor/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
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

std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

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
  set_operation_runner([&](std::string_view op, const nlohmann::json& args, const Caller& c,
                           commands::Responder& respond) {
    seen.push_back(std::string(op) + " " + args.dump() + " " + c.label);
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
  // refused before anything looks at it; its call still settles, as an
  // error. A foreign page's message is not even read.
  std::string deep = R"({"id":1,"cmd":"qvx_app_info","args":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(handle_message(deep, own, reply));
  EXPECT_FALSE(handle_message(deep, Caller{false, "screen_a"}, reply));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(window.__tavik&&window.__tavik.__answer(1,false,"调用读不出来：nesting too deep");)");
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
  EXPECT_EQ(answer_script(5, Answer{Answer::Kind::Json, nested(100000)}),
            "window.__tavik&&window.__tavik.__answer(5,true," + nested(100000) + ");");
}

TEST(ShellBridge, UnreadableCallsSettleWhenTheirIdCanBeRead) {
  const Caller own{true, "main"};
  struct Case {
    std::string message;
    std::int64_t id;
    std::string answer;  // the start of the error text the call gets
  };
  const std::vector<Case> cases = {
      // JSON.stringify writes a lone surrogate as an escape no reader takes
      {R"({"id":5,"cmd":"qvx_app_info","args":{"s":"\ud800"}})", 5, "调用读不出来："},
      {R"({"id":6,"cmd":"qvx_app_info","args":{)", 6, "调用读不出来："},
      {R"({"id":7})", 7, "调用缺少命令名 `cmd`"},
      {R"({"id":8,"cmd":3})", 8, "调用缺少命令名 `cmd`"},
      // too deep to read, with the id after the rest or written with a
      // zero fraction
      {R"({"cmd":"qvx_app_info","args":)" + nested(200) + R"(,"id":9})", 9, "调用读不出来：nesting too deep"},
      {R"({"id":10.0,"cmd":"qvx_app_info","args":)" + nested(200) + "}", 10, "调用读不出来：nesting too deep"},
      {R"({"args":{"s":"}\"]","a":)" + nested(200) + R"(},"cmd":"x","id":-11})", -11, "调用读不出来："},
      {R"({"id":12.0})", 12, "调用缺少命令名 `cmd`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> scripts;
    EXPECT_TRUE(handle_message(c.message, own, [&](std::string s) { scripts.push_back(std::move(s)); }))
        << c.message.substr(0, 80);
    ASSERT_EQ(scripts.size(), 1u) << c.message.substr(0, 80);
    const std::string head = "window.__tavik&&window.__tavik.__answer(" + std::to_string(c.id) + ",false,\"";
    EXPECT_EQ(scripts[0].substr(0, head.size() + c.answer.size()), head + c.answer) << scripts[0];
  }
  // A readable call whose id has a zero fraction is answered under that id.
  std::vector<std::string> scripts;
  EXPECT_TRUE(handle_message(R"({"cmd":"qvx_app_info","id":13.0})", own, [&](std::string s) { scripts.push_back(s); }));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].rfind("window.__tavik&&window.__tavik.__answer(13,true,{", 0), 0u) << scripts[0];
  // An id that is no whole number gets nothing: the page never wrote it.
  for (const char* m : {R"({"id":1.5,"cmd":"qvx_app_info"})", R"({"id":"1","cmd":"qvx_app_info"})",
                        R"({"id":1e300,"cmd":"qvx_app_info"})", R"({"id":18446744073709551615,"cmd":"qvx_app_info"})"})
    EXPECT_FALSE(handle_message(m, own, [&](std::string s) { scripts.push_back(s); })) << m;
  EXPECT_EQ(scripts.size(), 1u);
}

TEST(ShellBridge, CallIdsAreFoundAmongTheOuterKeysWithoutReadingTheirValues) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ids = {
      {R"({"id":12,"cmd":)", 12},
      {" { \"id\" : -3 } ", -3},
      {R"({"id":0})", 0},
      {R"({"id":7.0,"cmd":"x")", 7},
      {R"({"id":7.000})", 7},
      {R"({"cmd":"x","id":1})", 1},
      {R"({"cmd":"x","args":{"id":2,"s":"\"}]"},"id":3})", 3},  // an inner id is not the call's
      {R"({"a":[1,{"b":[]}],"b":null,"c":true,"d":-1.5e3,"id":4,)", 4},
      {R"({"args":)" + nested(100000) + R"(,"id":5})", 5},
      {R"({"id":1.5,)", std::nullopt},
      {R"({"id":1.05,)", std::nullopt},
      {R"({"id":1.,)", std::nullopt},
      {R"({"id":1e3,)", std::nullopt},
      {R"({"id":"1",)", std::nullopt},
      {R"({"id":,)", std::nullopt},
      {R"({"id":1234567890123456789012,)", std::nullopt},
      {R"({"id":1)", std::nullopt},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({"cmd":"x",)", std::nullopt},
      {R"({"cmd":"x" "id":1})", std::nullopt},
      {R"({"args":[1,2,"id":1})", std::nullopt},  // the id is inside an array that never closes
      {R"({"cmd":"x\"id\":1")", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : ids) EXPECT_EQ(message_call_id(text), id) << text.substr(0, 80);
}

TEST(ShellBridge, MessagesTooLargeAreRefusedBeforeTheyAreRead) {
  const Caller own{true, "main"};
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) { scripts.push_back(std::move(s)); };
  // One byte over: refused by its size, the id found wherever it stands.
  const std::string over = R"({"id":3,"cmd":"qvx_app_info","args":{"s":")" +
                           std::string(kMessageMax + 1 - 45, 'a') + R"("}})";
  ASSERT_EQ(over.size(), kMessageMax + 1);
  EXPECT_TRUE(handle_message(over, own, reply));
  std::string moved = over;
  moved.replace(1, 7, "       ");  // {"id":3, out of the way
  moved.replace(moved.size() - 1, 1, R"(,"id":4})");
  EXPECT_TRUE(handle_message(moved, own, reply));
  EXPECT_FALSE(handle_message("[" + std::string(kMessageMax, ' ') + "]", own, reply));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], R"(window.__tavik&&window.__tavik.__answer(3,false,")" + message_too_big(kMessageMax + 1) +
                            R"(");)");
  EXPECT_EQ(message_too_big(kMessageMax + 1), "调用的数据太大：16777217 字节，一次调用最多 16 MiB");
  EXPECT_EQ(scripts[1].rfind("window.__tavik&&window.__tavik.__answer(4,false,", 0), 0u);
  // At the bound a message is read (here mostly white space).
  scripts.clear();
  std::string at = R"({"id":5,"cmd":"qvx_app_info"})";
  at.insert(1, kMessageMax - at.size(), ' ');
  EXPECT_TRUE(handle_message(at, own, reply));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].rfind("window.__tavik&&window.__tavik.__answer(5,true,{", 0), 0u);
}

// What the window's thread runs, as the shell's main loop would: functions
// handed over from the bridge's reader thread.
class Window {
public:
  ToWindow to_window() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Runs what arrives until `done` holds; false after a minute without.
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, end, [this] { return !queue_.empty(); })) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// A call of a shell operation with an argument of `pad` bytes.
std::string op_message(std::int64_t id, std::string_view op, std::size_t pad = 0) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"plugin:)" + std::string(op) + R"(","args":{"s":")" +
         std::string(pad, 'a') + R"("}})";
}

TEST(ShellBridge, LargeMessagesAreReadOffTheWindowThread) {
  std::vector<std::string> ran;
  set_operation_runner([&](std::string_view op, const nlohmann::json& args, const Caller&,
                           commands::Responder& respond) {
    ran.push_back(std::string(op) + " " + std::to_string(args.value("s", std::string()).size()));
    respond(commands::Answer{commands::Answer::Kind::Json, "null"});
    return true;
  });
  forget_page_listeners();
  const Caller own{true, "main"};
  Window window;
  std::vector<std::int64_t> answered;
  auto reply = [&](std::string s) {
    const std::string head = "window.__tavik&&window.__tavik.__answer(";
    answered.push_back(std::stoll(s.substr(head.size())));
  };
  auto take = [&](std::string message) { take_message(MessageText::of(std::move(message)), own, reply, window.to_window()); };
  // A large call is taken at once and not made on the taking thread; small
  // calls and reports taken meanwhile are handled there and then.
  take(op_message(1, "app|name", std::size_t(1) << 20));
  take(op_message(2, "app|version"));
  take(R"({"listen":"qvx://inject","on":true})");
  take(op_message(3, "app|identifier", kReadInline));
  EXPECT_EQ(ran, (std::vector<std::string>{"app|version 0"}));
  EXPECT_EQ(answered, (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(page_listens("qvx://inject"));
  // The large calls come to the window once read, in the order taken.
  ASSERT_TRUE(window.run_until([&] { return answered.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"app|version 0", "app|name 1048576", "app|identifier 65536"}));
  EXPECT_EQ(answered, (std::vector<std::int64_t>{2, 1, 3}));
  // A message too large to read is refused from the reader as well.
  take(op_message(5, "app|name", kMessageMax));
  ASSERT_TRUE(window.run_until([&] { return answered.size() == 4; }));
  EXPECT_EQ(answered.back(), 5);
  EXPECT_EQ(ran.size(), 3u);
  set_operation_runner({});
  forget_page_listeners();
}

// A page that is not the app's own (a project's page in a screen window)
// gets nothing read: each of its messages is dropped before it is parsed,
// small or large, readable or not, and none goes to the reader thread.
TEST(ShellBridge, AForeignPagesMessagesAreDroppedUnread) {
  std::vector<std::string> ran;
  set_operation_runner([&](std::string_view op, const nlohmann::json&, const Caller&, commands::Responder& respond) {
    ran.push_back(std::string(op));
    respond(commands::Answer{commands::Answer::Kind::Json, "null"});
    return true;
  });
  forget_page_listeners();
  const Caller foreign{false, "screen_a"};
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) { scripts.push_back(std::move(s)); };
  const std::string deep = R"({"id":1,"cmd":"qvx_app_info","args":)" + std::string(200000, '[') + "}";
  const std::vector<std::string> messages = {
      op_message(1, "app|name"),
      R"({"id":2,"cmd":"qvx_app_info","args":{)",  // would answer "调用读不出来" if it were read
      R"({"id":3})",                                // would answer "调用缺少命令名"
      deep,
      R"({"listen":"qvx://inject","on":true})",
      op_message(4, "app|name", kMessageMax),       // would answer "调用的数据太大"
  };
  for (const auto& m : messages) EXPECT_FALSE(handle_message(m, foreign, reply)) << m.substr(0, 40);
  Window window;
  int handed = 0;
  const ToWindow counted = [&](std::function<void()> fn) {
    ++handed;
    window.to_window()(std::move(fn));
  };
  for (const auto& m : messages) take_message(MessageText::of(m), foreign, reply, counted);
  EXPECT_TRUE(scripts.empty());
  EXPECT_FALSE(page_listens("qvx://inject"));
  // The reader keeps order: once an own large call behind them is back, any
  // foreign one taken before it would have come first.
  take_message(MessageText::of(op_message(9, "app|version", kReadInline + 1)), Caller{true, "main"}, reply, counted);
  ASSERT_TRUE(window.run_until([&] { return !scripts.empty(); }));
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"app|version"}));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].rfind("window.__tavik&&window.__tavik.__answer(9,", 0), 0u);
  set_operation_runner({});
}

TEST(ShellBridge, TheBridgeScriptRefusesWhatTheShellWouldRefuseBeforePostingIt) {
  // The page's own bound and text are the shell's (the self-test runs it).
  const std::string script(bridge_script());
  EXPECT_NE(script.find("const MESSAGE_MAX = " + std::to_string(kMessageMax) + ";"), std::string::npos);
  const std::string text = message_too_big(7);
  const auto at = text.find('7');
  EXPECT_NE(script.find("reject('" + text.substr(0, at) + "' + size + '" + text.substr(at + 1) + "');"),
            std::string::npos);
}

TEST(ShellBridge, MessagesWaitingToBeReadAreBoundedInBytes) {
  set_operation_runner([](std::string_view, const nlohmann::json&, const Caller&, commands::Responder& respond) {
    respond(commands::Answer{commands::Answer::Kind::Json, "null"});
    return true;
  });
  const Caller own{true, "main"};
  std::mutex mu;
  std::vector<std::string> scripts;
  auto reply = [&](std::string s) {
    std::lock_guard lock(mu);
    scripts.push_back(std::move(s));
  };
  // The reader is held inside its first hand-over until the others are taken.
  std::promise<void> held, release;
  auto release_done = release.get_future().share();
  Window window;
  auto to_window = window.to_window();
  take_message(MessageText::of(op_message(1, "app|name", kReadInline + 1)), own, reply,
               [&, release_done](std::function<void()> fn) {
                 held.set_value();
                 release_done.wait();
                 to_window(std::move(fn));
               });
  held.get_future().wait();
  // Messages too large to read (the reader only looks for their ids) fill
  // the room: three of 17 MiB wait, the fourth is refused at once.
  const std::size_t big = std::size_t(17) << 20;
  for (std::int64_t id = 2; id <= 5; ++id)
    take_message(MessageText::of(op_message(id, "app|name", big)), own, reply, to_window);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "window.__tavik&&window.__tavik.__answer(5,false,\"" + std::string(kReadingCrowded) + "\");");
  }
  release.set_value();
  ASSERT_TRUE(window.run_until([&] {
    std::lock_guard lock(mu);
    return scripts.size() == 5;
  }));
  // The first was called, the others refused as too large to read.
  EXPECT_EQ(scripts[1], "window.__tavik&&window.__tavik.__answer(1,true,null);");
  for (std::int64_t id = 2; id <= 4; ++id)
    EXPECT_EQ(scripts[static_cast<std::size_t>(id)].rfind(
                  "window.__tavik&&window.__tavik.__answer(" + std::to_string(id) + ",false,\"调用的数据太大：", 0),
              0u)
        << scripts[static_cast<std::size_t>(id)].substr(0, 100);
  set_operation_runner({});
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
  // A foreign page's report is dropped unread.
  EXPECT_FALSE(handle_message(R"({"listen":"qvx://preview-control","on":true})", Caller{false, "screen_a"}, reply));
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
