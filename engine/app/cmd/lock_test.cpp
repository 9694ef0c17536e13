#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>
#include <thread>

using namespace tavik;

namespace {

// What one run under the edit lock saw: "held {mine} {from} {to}" (whether
// the lock still named it at the end, and when it held it, in steady-clock
// nanoseconds), or "refused {message}". The run starts when a byte comes on
// `go`; none when `go` is closed instead.
std::optional<std::string> lock_run_in_child(const std::filesystem::path& db_path, int go) {
  char c = 0;
  ssize_t n;
  while ((n = ::read(go, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return std::nullopt;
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

// A process that makes one run a round: says it is ready on `ready`, runs
// when told to on `go`, and writes what it saw to `out` (its length first);
// it ends when `go` closes.
const test_child::Role kLockRunsChild("cmd-lock.runs", [](const test_child::Params& a) {
  const int go = test_child::fd(a, "go"), ready = test_child::fd(a, "ready"), out = test_child::fd(a, "out");
  for (;;) {
    if (::write(ready, "r", 1) != 1) return 2;
    const std::optional<std::string> said = lock_run_in_child(a.at("db"), go);
    if (!said) return 0;
    const auto size = static_cast<std::uint32_t>(said->size());
    if (::write(out, &size, sizeof size) != sizeof size || ::write(out, said->data(), size) != ssize_t(size)) return 3;
  }
});

// `size` bytes from `fd`; fewer when it closes first.
std::string read_exactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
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
  // Two processes, each making one run a round.
  struct Runners {
    int go[2][2] = {{-1, -1}, {-1, -1}};
    int ready[2] = {-1, -1};
    int out[2][2] = {{-1, -1}, {-1, -1}};
    pid_t kids[2] = {-1, -1};
    ~Runners() {
      for (int k = 0; k < 2; ++k) {
        if (go[k][1] >= 0) ::close(go[k][1]);  // the runners end
        test_child::wait(kids[k]);
      }
      for (int fd : {ready[0], out[0][0], out[1][0]})
        if (fd >= 0) ::close(fd);
    }
  } runners;
  ASSERT_EQ(::pipe2(runners.ready, O_CLOEXEC), 0);
  for (int k = 0; k < 2; ++k) {
    auto& go = runners.go[k];
    auto& out = runners.out[k];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    runners.kids[k] = test_child::start("cmd-lock.runs",
                                        {{"db", db_path.string()},
                                         {"go", std::to_string(go[0])},
                                         {"ready", std::to_string(runners.ready[1])},
                                         {"out", std::to_string(out[1])}},
                                        {go[0], runners.ready[1], out[1]});
    ASSERT_GT(runners.kids[k], 0);
    ::close(std::exchange(go[0], -1));
    ::close(std::exchange(out[1], -1));
  }
  ::close(std::exchange(runners.ready[1], -1));
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      auto db = store::open(db_path);
      store::set_editor_lock(*db, dead, false);
      store::set_editor_lock(*db, dead, true);
    }
    ASSERT_EQ(read_exactly(runners.ready[0], 2).size(), 2u);  // both runs wait for the word
    for (int k = 0; k < 2; ++k) ASSERT_EQ(::write(runners.go[k][1], "g", 1), 1);  // both runs start
    std::vector<std::string> said(2);
    for (int k = 0; k < 2; ++k) {
      std::uint32_t size = 0;
      const std::string head = read_exactly(runners.out[k][0], sizeof size);
      ASSERT_EQ(head.size(), sizeof size) << "run " << k << " ended";
      std::memcpy(&size, head.data(), sizeof size);
      said[k] = read_exactly(runners.out[k][0], size);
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
  for (int k = 0; k < 2; ++k) {
    ::close(std::exchange(runners.go[k][1], -1));
    const int status = test_child::wait(std::exchange(runners.kids[k], -1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Runs started together mostly meet each other's lock.
  RecordProperty("refused", refused);
}

// A run whose lock another program's write kept it from giving back gives
// back that lock once the database is free, and only that one: the lock its
// owner took again meanwhile (the editor's own, under the same name) stays.
// The program's end ends the thread that waits to give it back, and the
// lock it had still to give back stays registered (stale after 300 s).
TEST(EditLockOfRuns, ALockGivenBackLaterIsOnlyTheOneTheRunTook) {
  store::testing::TempDir d;
  const auto db_path = d / "p.sqlite";
  auto db = store::open(db_path);
  auto other = store::open(db_path);  // another program
  const std::string owner = cmd::editor_lock_owner();
  // The run's give-back that meets the other program's write: said, and
  // left to a thread that tries again.
  const auto kept_by_a_busy_database = [&](std::optional<store::Pool::Lease>& held) {
    cmd::EditLock lock(*db, owner, false, "编译");
    held.emplace(other->acquire());
    (*held)->exec("BEGIN IMMEDIATE");
    log::Capture cap;
    lock.release();
    EXPECT_NE(cap.err().find("编辑锁没能放开"), std::string::npos) << cap.err();
  };

  // The thread's first try waits here until the editor has taken its lock
  // again, the database free.
  std::mutex mu;
  std::condition_variable cv;
  int tries = 0;
  bool retaken = false;
  cmd::set_give_back_hook([&](std::string_view) {
    std::unique_lock lk(mu);
    ++tries;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return retaken; });
  });
  std::optional<store::Pool::Lease> held;
  kept_by_a_busy_database(held);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return tries > 0; }));
  }
  (*held)->exec("ROLLBACK");
  held.reset();
  ASSERT_EQ(store::take_editor_lock(*db, owner), std::nullopt);  // the editor starts editing again
  {
    std::lock_guard lk(mu);
    retaken = true;
  }
  cv.notify_all();
  cmd::end_give_backs();  // after the try it was making
  cmd::set_give_back_hook({});
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(store::editor_lock(*db), owner);
  ASSERT_TRUE(store::release_editor_lock(*db, owner));

  // Ended before the database is free: nothing gives the lock back after.
  kept_by_a_busy_database(held);
  cmd::end_give_backs();
  (*held)->exec("ROLLBACK");
  held.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(store::editor_lock(*db), owner);
}
