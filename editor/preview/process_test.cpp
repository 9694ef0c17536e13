/*
 * Exercises child processes and the installation slot with real shell scripts, judging the outcome
 * from /proc. The process group tests start a script with two sleeping grandchildren, wait until
 * it reports them, and then end it by kill, by destruction or by cancelling. The child's pid
 * doubles as its process group id, so an empty group shows that the grandchildren ended too.
 */
#include "editor/preview/process.hpp"

#include "common/error.hpp"

#include "editor/preview/test_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tavik::stage_project;
using namespace tavik::stage_project::testing;
using namespace std::chrono_literals;

namespace {

// Live (not zombie) processes whose process group is `pgid`.
std::vector<int> live_in_group(pid_t pgid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(e.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    // The program name sits in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. For "12 (a) b) S 1 12" the text two past it is "S 1 12": state S,
    // parent 1, group 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    // An ended process keeps its group until it is reaped, so zombies are left out; otherwise
    // group_gone could wait on processes that no longer run.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

bool group_gone(pid_t pgid) {
  // Processes may take a moment to disappear after a signal, so this polls with up to ten seconds
  // of sleeps before giving up.
  for (int i = 0; i < 500; ++i) {
    if (live_in_group(pgid).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A child that starts two grandchildren and reports when they run.
Child spawn_family(const TempDir& dir, int& out_fd) {
  // "started" is printed after both sleeps are launched, and `wait` keeps the shell alive as the
  // group's leader.
  auto sh = script(dir / "family.sh", "sleep 300 &\nsleep 300 &\necho started\nwait");
  Child c = Child::spawn(ChildSpec{{sh.string()}, {}, {}}, Streams{Redirect::null(), Redirect::pipe(), Redirect::null()});
  out_fd = c.out_fd();
  return c;
}

void wait_started(int fd) {
  std::string got;
  char buf[64];
  // One read may bring only part of the word, so the pieces are gathered. End of stream fails the
  // assertion rather than looping forever.
  while (got.find("started") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(ProcessTree, KillEndsTheChildAndEveryProcessItStarted) {
  TempDir dir;
  int fd = -1;
  Child c = spawn_family(dir, fd);
  wait_started(fd);
  const pid_t pgid = c.pid();
  // The shell and its two sleeps make three.
  EXPECT_GE(live_in_group(pgid).size(), 3u);
  kill_process_tree(c);
  EXPECT_TRUE(c.reaped());
  EXPECT_TRUE(group_gone(pgid));
  // A second kill, and a kill of a child that has ended, are harmless.
  kill_process_tree(c);
}

TEST(ProcessTree, DroppingAChildLeavesNothingRunning) {
  TempDir dir;
  pid_t pgid;
  {
    int fd = -1;
    Child c = spawn_family(dir, fd);
    wait_started(fd);
    // Saved outside the block because the child is destroyed at its end, which is the step under
    // test.
    pgid = c.pid();
  }
  EXPECT_TRUE(group_gone(pgid));
}

TEST(ProcessTree, ExitCodesStreamsAndStartFailures) {
  TempDir dir;
  put(dir / "in.txt", "hello");
  // The relative out.txt appears in the test folder only if the child was started there, so this
  // checks the working folder along with stdin, stderr and the exit code.
  auto sh = script(dir / "code.sh", "cat > out.txt; echo err >&2; exit 3");
  {
    int in = ::open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    int log = ::open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c = Child::spawn(ChildSpec{{sh.string()}, {{"X", "1"}}, dir.path()},
                           Streams{Redirect::to_fd(in), Redirect::null(), Redirect::to_fd(log)});
    ::close(in);
    ::close(log);
    EXPECT_EQ(c.wait(), 3);
  }
  EXPECT_EQ(slurp(dir / "out.txt"), "hello");
  EXPECT_EQ(slurp(dir / "log.txt"), "err\n");
  // A missing program and a missing working folder are both reported by spawn itself as an
  // exception, not later as an exit code.
  EXPECT_THROW(Child::spawn(ChildSpec{{(dir / "missing").string()}, {}, {}}, Streams{}), tavik::Error);
  EXPECT_THROW(Child::spawn(ChildSpec{{sh.string()}, {}, dir / "no-such-folder"}, Streams{}), tavik::Error);
}

TEST(InstallSlot, CancelWithoutInstallationAnswersFalse) {
  // The slot is shared by the whole process, so this needs any earlier test to have left it empty.
  EXPECT_EQ(install_cancel().dump(), R"({"cancelled":false})");
}

TEST(InstallSlot, CancelSignalsTheGroupAndEmptiesTheSlot) {
  TempDir dir;
  int fd = -1;
  Child c = spawn_family(dir, fd);
  wait_started(fd);
  install_slot_set(c.pid());
  EXPECT_TRUE(install_slot_holds(c.pid()));
  EXPECT_EQ(install_cancel().dump(), R"({"cancelled":true})");
  EXPECT_FALSE(install_slot_holds(c.pid()));
  // Cancelling already emptied the slot, so clearing the same pid answers false; this is how the
  // slot's owner can tell that it was cancelled.
  EXPECT_FALSE(install_slot_clear(c.pid()));
  // install_cancel sends SIGTERM without waiting for the child to end, so the exit is polled with
  // up to five seconds of sleeps before the child is reaped.
  for (int i = 0; i < 500 && !c.exited(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(c.exited());
  const pid_t pgid = c.pid();
  c.reap();
  EXPECT_TRUE(group_gone(pgid));
}
