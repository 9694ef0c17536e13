/*
 * Exercises the search for the stage player and its detached start against real files in a
 * temporary folder. The fixture points the environment variables the search reads into that
 * folder, so a test begins with nothing to find and adds programs one at a time. The start test
 * runs a shell script in place of the player and learns what happened only from files the script
 * writes, since a detached program gives its starter nothing to wait on. Failed starts are
 * compared by the text of the thrown Error.
 */
#include "editor/playback/stage_player.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::playback {
namespace {

using stage_project::testing::put;
using stage_project::testing::slurp;
using stage_project::testing::TempDir;

using stage_project::testing::ScopedEnv;

fs::path executable(const fs::path& p, std::string_view body = "exit 0") {
  return stage_project::testing::script(p, body);
}

// An empty file does not count, so a file that was created but not yet written keeps the loop
// going. For a missing file file_size returns the largest uintmax_t, which is also above 0, so the
// check of ec is what rules that case out.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {  // up to 10 s on a loaded machine
    std::error_code ec;
    if (fs::file_size(p, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class StagePlayer : public ::testing::Test {
protected:
  void SetUp() override {
    // This path is absolute and no variable can redirect it; a player installed there would be
    // found before PATH and upset the expected results.
    if (fs::exists("/opt/cindrel/cindrel")) GTEST_SKIP() << "a stage player is installed in /opt";
    env_.set("QVX_PLAYER", std::nullopt);
    env_.set("XDG_DATA_HOME", (t_ / "data").string());
    env_.set("HOME", (t_ / "home").string());
    env_.set("PATH", (t_ / "bin").string());
  }
  TempDir t_;
  // Declared after t_ and therefore destroyed before it, while the folder its values point into
  // still exists.
  ScopedEnv env_;
};

TEST_F(StagePlayer, SearchOrder) {
  EXPECT_EQ(find_stage_player(), std::nullopt);
  // A chosen program is taken as it is.
  EXPECT_EQ(find_stage_player(fs::path("/x/chosen")), fs::path("/x/chosen"));

  // Found on PATH only when executable.
  put(t_ / "bin" / "cindrel", "not executable");
  EXPECT_EQ(find_stage_player(), std::nullopt);
  auto on_path = executable(t_ / "bin" / "cindrel");
  EXPECT_EQ(find_stage_player(), on_path);

  // The per-user folders come before PATH, "cindrel/cindrel" first.
  auto programs = executable(t_ / "data" / "Programs" / "cindrel" / "cindrel");
  // Earlier finds stay on disk, so each new result also shows that the newer place takes
  // precedence over the older ones.
  EXPECT_EQ(find_stage_player(), programs);
  auto user = executable(t_ / "data" / "cindrel" / "cindrel");
  EXPECT_EQ(find_stage_player(), user);

  // QVX_PLAYER wins when it names a file; a folder or a missing file is passed over.
  env_.set("QVX_PLAYER", (t_ / "data").string());
  EXPECT_EQ(find_stage_player(), user);
  env_.set("QVX_PLAYER", (t_ / "nowhere" / "cindrel").string());
  EXPECT_EQ(find_stage_player(), user);
  auto named = executable(t_ / "elsewhere" / "player");
  env_.set("QVX_PLAYER", named.string());
  EXPECT_EQ(find_stage_player(), named);

  // Without XDG_DATA_HOME the per-user folder is under HOME.
  env_.set("QVX_PLAYER", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  // The program on PATH is still there, so this result also shows that the default per-user folder
  // precedes PATH.
  auto home = executable(t_ / "home" / ".local" / "share" / "cindrel" / "cindrel");
  EXPECT_EQ(find_stage_player(), home);
}

TEST_F(StagePlayer, StartsDetachedInItsOwnSessionWithTheArgumentVector) {
  // The script fills args.txt first and moves this file into place last, so once it has content
  // the arguments are complete too.
  auto out = t_ / "ran.txt";
  // The stand-in writes its arguments one a line, then its session id (field 6 of its stat).
  auto program = executable(t_ / "bin" / "cindrel",
                            "for a in \"$@\"; do echo \"$a\" >> '" + (t_ / "args.txt").string() +
                                "'; done\ncut -d' ' -f6 /proc/$$/stat > '" + out.string() + ".tmp'; mv '" +
                                out.string() + ".tmp' '" + out.string() + "'");
  // The script inherits this PATH and needs cut and mv from the system folders.
  env_.set("PATH", (t_ / "bin").string() + ":/usr/bin:/bin");
  // A shell would split this name at the blank and the semicolon and run the touch; as one vector
  // element it must arrive as a single line.
  auto content = t_ / "content dir; $(touch hacked)";
  start_stage_player(program, content);
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(slurp(t_ / "args.txt"), "--content\n" + content.string() + "\n--kiosk\n");
  EXPECT_FALSE(fs::exists(t_ / "hacked"));
  const std::string sid = slurp(out);
  EXPECT_NE(std::stoi(sid), static_cast<int>(::getsid(0)));  // not our session (nor group)
  EXPECT_EQ(stage_player_argv("/p/cindrel", "/c"),
            (std::vector<std::string>{"/p/cindrel", "--content", "/c", "--kiosk"}));
}

TEST_F(StagePlayer, StartFailuresCarryTheSystemText) {
  // Returns a marker when nothing is thrown, so an unexpected start fails the comparison instead
  // of passing unnoticed.
  auto error_of = [](const std::vector<std::string>& argv) {
    try {
      start_detached(argv);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("(started)");
  };
  EXPECT_EQ(error_of({(t_ / "missing").string()}), "No such file or directory");
  // Without a slash the name is looked up on PATH, here only the test's bin folder, and must end
  // in the same text as a missing path.
  EXPECT_EQ(error_of({"no-such-program-anywhere"}), "No such file or directory");
  put(t_ / "plain", "text");
  EXPECT_EQ(error_of({(t_ / "plain").string()}), "Permission denied");
  // An empty vector has no argv[0] to run; it is reported like a missing program.
  EXPECT_EQ(error_of({}), "No such file or directory");
}

}  // namespace
}  // namespace tavik::playback
