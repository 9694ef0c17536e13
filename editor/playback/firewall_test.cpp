// The firewall layer against a fake ufw (and pkexec) on the search path.
#include "editor/playback/firewall.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"

namespace tavik::playback {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own whose bin is the whole search path, so ufw and pkexec exist
// only when a test has written them there. This is also why the ufw script calls cat by its
// absolute path.
class FirewallTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal clears what
    // an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("tavik-fw-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* p = std::getenv("PATH")) old_path = p;
    ::setenv("PATH", (dir / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = dir / "bin" / name;
    // The stream is a temporary, so the file is closed at the end of this statement; Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  // A ufw whose "status" prints `status` and exits with `code`; other calls are logged.
  void fake_ufw(const std::string& status, int code = 0) {
    // The status text goes through a file, so its line breaks and "#" need no shell quoting.
    std::ofstream(dir / "status.txt") << status;
    // printf repeats its format for each argument, so the arguments allow and proto are logged as
    // "allow|proto|". The log is appended to, so calls add up within a test, while a status query
    // exits before reaching it.
    script("ufw", "if [ \"$1\" = status ]; then /bin/cat '" + (dir / "status.txt").string() + "'; exit " +
                      std::to_string(code) + "; fi\nprintf '%s|' \"$@\" >> '" + (dir / "calls.txt").string() +
                      "'\n");
  }
  // A pkexec that runs the command when "confirmed" (code 0), else refuses.
  void fake_pkexec(int code) {
    // exec hands the exit status of the command on to the caller, and the quoted "$@" keeps an
    // argument with a space, such as the rule name, in one piece.
    script("pkexec", code == 0 ? "exec \"$@\"\n" : "exit " + std::to_string(code) + "\n");
  }
  // Without a logged call the file does not exist, nothing is read and the result is empty.
  std::string calls() {
    std::ifstream in(dir / "calls.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The empty list replaces the default sbin folders, so a real ufw on the host is not found.
  FirewallTools tools{{}};  // only the search path
  fs::path dir;
  std::string old_path;
};

TEST_F(FirewallTest, CheckTable) {
  struct Case {
    const char* name;
    bool install;
    const char* status;
    int code;
    bool allowed;
  };
  const Case cases[] = {
      {"missing", false, "", 0, true},
      {"inactive", true, "Status: inactive\n", 0, true},
      {"active without the rule", true,
       "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
       "22/tcp                     ALLOW       Anywhere\n",
       0, false},
      {"active with the rule", true,
       "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
       "6454,6457/udp              ALLOW       Anywhere                   # Orvane 收踩端口\n",
       0, true},
      {"active with the ports, no comment", true, "Status: active\n6454,6457/udp              ALLOW       Anywhere\n", 0,
       true},
      {"status refused (not root)", true, "ERROR: You need to be root to run this script\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a ufw, whatever script the one before it wrote.
    fs::remove(dir / "bin" / "ufw");
    if (c.install) fake_ufw(c.status, c.code);
    auto info = firewall_rule_exists(tools);
    EXPECT_EQ(info.allowed, c.allowed);
    EXPECT_EQ(info.rule, "Orvane 收踩端口");
    EXPECT_EQ(info.ports, (std::vector<std::uint16_t>{6454, 6457}));
  }
  // Compared as text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(firewall_info_json({false, "Orvane 收踩端口", {6454, 6457}}),
            R"({"allowed":false,"rule":"Orvane 收踩端口","ports":[6454,6457]})");
}

TEST_F(FirewallTest, AllowAddsTheRuleThroughPkexecWhenActive) {
  fake_ufw("Status: active\n");
  fake_pkexec(0);
  EXPECT_EQ(add_firewall_rule(tools), "已放行入站 UDP 6454,6457（公用 / 专用 / 域 都生效）");
  EXPECT_EQ(calls(), "allow|proto|udp|to|any|port|6454,6457|comment|Orvane 收踩端口|");
  // A second call runs the add again.
  add_firewall_rule(tools);
  // The fake status still lists no rule after the first add, so the same text must be logged
  // again.
  EXPECT_EQ(calls().size(), 2 * std::string("allow|proto|udp|to|any|port|6454,6457|comment|Orvane 收踩端口|").size());
}

TEST_F(FirewallTest, AllowFailures) {
  fake_ufw("Status: active\n");
  fake_pkexec(126);  // the user dismissed the prompt
  try {
    add_firewall_rule(tools);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "没有获得管理员授权，或添加规则失败");
  }
  // With the script gone, pkexec cannot be started at all, which is reported differently from a
  // refusal.
  fs::remove(dir / "bin" / "pkexec");
  try {
    add_firewall_rule(tools);
    FAIL() << "no error";
  } catch (const Error& e) {
    // rfind from position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(e.message().rfind("调起提权失败：", 0), 0u) << e.message();
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(FirewallTest, AllowWithoutAnActiveFirewallAsksNothing) {
  // The first call finds no ufw and the second an inactive one; both must give the success text.
  fake_pkexec(1);  // would fail if it were called
  EXPECT_EQ(add_firewall_rule(tools), "已放行入站 UDP 6454,6457（公用 / 专用 / 域 都生效）");
  fake_ufw("Status: inactive\n");
  EXPECT_EQ(add_firewall_rule(tools), "已放行入站 UDP 6454,6457（公用 / 专用 / 域 都生效）");
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace tavik::playback
