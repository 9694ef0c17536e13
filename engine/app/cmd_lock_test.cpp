#include "engine/app/cmd.hpp"
#include "engine/app/stop_test_util.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace tavik;

namespace {

// What one run under the edit lock saw: "held {mine} {from} {to}" (whether
// the lock still named it at the end, and when it held it, in steady-clock
// nanoseconds), or "refused {message}".
std::string lock_run_in_child(const std::filesystem::path& db_path, int go) {
  char c = 0;
  while (::read(go, &c, 1) < 0 && errno == EINTR) {
  }
  try {
    auto db = store::open(db_path);
    log::Capture quiet;
    cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "发布", false);
    const auto from = std::chrono::steady_clock::now().time_since_epoch().count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool mine = store::editor_lock(*db) == lock.owner();
    const auto to = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("held {} {} {}", mine ? 1 : 0, from, to);
  } catch (const Error& e) {
    return "refused " + e.message();
  }
}

}  // namespace

// Two runs start at once on a project whose lock names a process that has
// ended (its heartbeat fresh): each sets the dead owner's lock aside only
// while that owner still holds it, so they never hold the lock together,
// and the one that finds the other's lock gives its own refusal.
TEST(EditLockOfRuns, TwoRunsNeverHoldADeadOwnersLockTogether) {
  store::testing::TempDir d;
  const auto db_path = d / "p.sqlite";
  store::open(db_path);
  const std::string dead = "cli:" + lib::computer_name() + ":" + std::to_string(stop_test::dead_pid());
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      auto db = store::open(db_path);
      store::set_editor_lock(*db, dead, false);
      store::set_editor_lock(*db, dead, true);
    }
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int out[2][2];
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(::pipe(out[k]), 0);
      kids[k] = sys::fork_when_idle();
      ASSERT_GE(kids[k], 0);
      if (kids[k] == 0) {
        ::close(go[1]);
        ::close(out[k][0]);
        const std::string said = lock_run_in_child(db_path, go[0]);
        (void)!::write(out[k][1], said.data(), said.size());
        ::_exit(0);
      }
      ::close(out[k][1]);
    }
    ::close(go[0]);
    ::close(go[1]);  // both runs start
    std::vector<std::string> said(2);
    for (int k = 0; k < 2; ++k) {
      char buf[1024];
      for (ssize_t n; (n = ::read(out[k][0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said[k].append(buf, static_cast<std::size_t>(n));
      }
      ::close(out[k][0]);
      int status = 0;
      ASSERT_EQ(::waitpid(kids[k], &status, 0), kids[k]);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::pair<long long, long long>> held;
    for (const auto& s : said) {
      if (s.rfind("refused ", 0) == 0) {
        ++refused;
        EXPECT_EQ(s.rfind("refused 另一个命令行运行正在写这个工程（cli:", 0), 0u) << s;
        EXPECT_NE(s.find("）——这次发布没有执行。\n请等它结束后再试"), std::string::npos) << s;
        continue;
      }
      std::istringstream in(s);
      std::string word;
      int mine = 0;
      long long from = 0, to = 0;
      in >> word >> mine >> from >> to;
      ASSERT_EQ(word, "held") << s;
      EXPECT_EQ(mine, 1) << "the lock was taken from a run that held it";
      held.emplace_back(from, to);
    }
    ASSERT_FALSE(held.empty()) << said[0] << " / " << said[1];
    if (held.size() == 2) {
      EXPECT_TRUE(held[0].second < held[1].first || held[1].second < held[0].first) << "two runs held the lock at once";
    }
    auto db = store::open(db_path);
    EXPECT_EQ(store::editor_lock(*db), std::nullopt);
  }
  // Runs started together mostly meet each other's lock.
  RecordProperty("refused", refused);
}
