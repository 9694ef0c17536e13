// The folders a new project, a save-as and a stage project from a template
// make inside their new folder, exchanged for another project the moment
// one is made (or after it was held), with a full disk at a chosen write or
// none: the other project is never emptied nor written, the call refuses,
// and what was made is taken back so the same call can be made again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/workspace/projects.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A real copy of the project at `from` (its database included) at `to`.
void copy_of_project(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Moves the folder at `at` aside and puts `other` in its place.
void put_in_place_of(const fs::path& at, const fs::path& other, const fs::path& aside) {
  ASSERT_EQ(::rename(at.c_str(), aside.c_str()), 0) << at << ": " << std::strerror(errno);
  ASSERT_EQ(::rename(other.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
}

// Exchanges the folder at `at` with a new link to `to`.
void link_in_place_of(const fs::path& at, const fs::path& to, const fs::path& aside) {
  fs::create_directory_symlink(to, aside);
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, at.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0)
      << at << ": " << std::strerror(errno);
}

struct SubfolderCase {
  const char* made;       // the folder whose making sets the exchange off (below the new folder)
  const char* exchanged;  // the folder exchanged then (made at once, or held before)
  int fail_at;            // the write that meets a full disk (0: none)
};

class MadeSubfolderCommands : public testing::ProjectTest {
protected:
  void TearDown() override {
    fsx::set_folder_made_hook({});
    fsx::inject_write_failure(0, 0);
  }

  // Runs `call` making `target`, with `c.exchanged` (below `target`)
  // exchanged for a fresh copy of the fixture's project as `c.made` is made.
  // The copy ends up untouched wherever it is, and the call refuses.
  void run_case(const SubfolderCase& c, const fs::path& target, const std::function<Answer()>& call) {
    const fs::path other = env_.root() / "other";
    const fs::path aside = env_.root() / "aside";
    copy_of_project(env_.root() / "proj", other);
    const std::string digest = hostile::tree_digest(other);
    bool exchanged = false;
    fsx::set_folder_made_hook([&](const fs::path& folder) {
      if (exchanged || folder != target / fs::u8path(c.made)) return;
      exchanged = true;
      put_in_place_of(target / fs::u8path(c.exchanged), other, aside);
    });
    if (c.fail_at > 0) fsx::inject_write_failure(c.fail_at, ENOSPC);
    const Answer a = call();
    fsx::inject_write_failure(0, 0);
    fsx::set_folder_made_hook({});
    EXPECT_FALSE(a.ok()) << a.data;
    const fs::path now = exchanged ? target / fs::u8path(c.exchanged) : other;
    EXPECT_EQ(hostile::tree_digest(now), digest) << "the other project changed";
    if (exchanged) {
      EXPECT_NE(a.data.find("（没有写到别处"), std::string::npos) << a.data;
      // Of what was made only the folder holding the exchanged one stays.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{c.exchanged});
    } else {
      EXPECT_FALSE(fs::exists(target)) << a.data;
    }
    EXPECT_EQ(lib::current_project().path, made_.db_path);
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove_all(aside, ec);
    fs::remove_all(other, ec);
  }
};

const SubfolderCase kNewProjectCases[] = {
    {"关卡", "关卡", 0}, {"关卡", "关卡", 2}, {"素材", "素材", 0},
    {"素材", "关卡", 0},  // held before, exchanged afterwards
    {"素材", "关卡", 3}, {"屏幕/主屏", "屏幕", 0},
};

TEST_F(MadeSubfolderCommands, ANewProjectNeverEmptiesOrFillsAFolderExchangedForItsOwn) {
  for (const auto& c : kNewProjectCases) {
    SCOPED_TRACE(std::string(c.made) + " / " + c.exchanged + " / " + std::to_string(c.fail_at));
    const fs::path target = env_.root() / "np" / "N";
    run_case(c, target, [&] { return run("new_project", Json{{"name", "新"}, {"dir", target.string()}}); });
  }
}

TEST_F(MadeSubfolderCommands, ASaveAsNeverEmptiesOrFillsAFolderExchangedForOneItCopies) {
  const SubfolderCase cases[] = {{"关卡", "关卡", 0}, {"关卡", "关卡", 1}, {"素材", "关卡", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.made) + " / " + c.exchanged + " / " + std::to_string(c.fail_at));
    const fs::path target = env_.root() / "S";
    run_case(c, target, [&] { return run("save_project_as", Json{{"targetDir", target.string()}}); });
  }
}

// A stage project from a template is held from the moment its folder is
// made: exchanged for a link to another stage project (or a folder of it
// for a copy of one) it writes nothing there and refuses, naming the
// folders of its own it could not remove (what the other program's folder
// was exchanged for) and why the ones around them stay: once the other
// program puts its folder back, what stands at the path is what the refusal
// named, emptied. One that fails leaves nothing, so the same call then
// succeeds.
class StageTemplateCreation : public testing::StageTest {
protected:
  void TearDown() override {
    fsx::set_folder_made_hook({});
    fsx::inject_write_failure(0, 0);
  }
  Answer create(const fs::path& dir) { return run("qvx_project_create", Json{{"dir", dir.string()}, {"template", "blank"}}); }
};

TEST_F(StageTemplateCreation, AFolderExchangedWhileItIsFilledLeadsNothingElsewhere) {
  const fs::path other = env_.root() / "other-stage";
  ASSERT_TRUE(create(other).ok());
  const std::string digest = hostile::tree_digest(other);
  const fs::path dir = env_.root() / "sc" / "S";
  const fs::path aside = env_.root() / "aside";
  const std::string refusal = "新工程的目录在新建时被换成了链接或别的文件夹，已放弃新建：" + dir.string() + "（没有写到别处）";
  struct Case {
    const char* made;  // below the new folder
    bool whole;        // the new folder itself for a link (else the folder made, for a copy of the other)
  };
  for (const Case c : {Case{"assets", true}, Case{"src", true}, Case{"src", false}}) {
    SCOPED_TRACE(std::string(c.made) + (c.whole ? " whole" : " sub"));
    const fs::path copy = env_.root() / "copy";
    if (!c.whole) copy_of_project(other, copy);
    bool exchanged = false;
    fsx::set_folder_made_hook([&](const fs::path& folder) {
      if (exchanged || folder != dir / c.made) return;
      exchanged = true;
      if (c.whole) link_in_place_of(dir, other, aside);
      else put_in_place_of(dir / c.made, copy, aside);
    });
    const Answer a = create(dir);
    fsx::set_folder_made_hook({});
    ASSERT_TRUE(exchanged);
    EXPECT_FALSE(a.ok());
    const fs::path made = dir / c.made;
    EXPECT_EQ(a.data, refusal + "；" +
                          (c.whole ? "这次建的文件夹被挪到了 " + aside.string() + "，里面这次写的东西已删掉，它本身还在"
                                   : "这次建的 " + made.string() + " 刚建好就被别的程序换走了，没有删它；" + dir.string() +
                                         " 里的「" + c.made + "」不是这里建的文件夹，没有删它（" + dir.string() +
                                         " 是这次建的，也就留着）"));
    EXPECT_EQ(hostile::tree_digest(other), digest);
    if (!c.whole) {
      EXPECT_EQ(hostile::tree_digest(dir / c.made), hostile::tree_digest(other)) << "the copy changed";
    }
    // The other program puts its folder back: the folders of its own the
    // refusal named stand at the path, empty.
    if (c.whole) {
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0);
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
      EXPECT_TRUE(fs::is_empty(dir));
    } else {
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, made.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0);
      std::vector<std::string> in_dir;
      for (const auto& e : fs::directory_iterator(dir)) in_dir.push_back(e.path().filename().string());
      EXPECT_EQ(in_dir, std::vector<std::string>{c.made});
      EXPECT_TRUE(fs::is_empty(made));
      EXPECT_EQ(hostile::tree_digest(aside), hostile::tree_digest(other)) << "the copy changed";
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(aside, ec);
    fs::remove_all(copy, ec);
  }
}

TEST_F(StageTemplateCreation, AFailedCreationLeavesNothingAndCanBeMadeAgain) {
  const fs::path dir = env_.root() / "sc" / "S";
  for (int step : {1, 3, 6}) {
    SCOPED_TRACE(step);
    fsx::inject_write_failure(step, ENOSPC);
    const Answer a = create(dir);
    fsx::inject_write_failure(0, 0);
    EXPECT_FALSE(a.ok());
    EXPECT_FALSE(fs::exists(dir)) << a.data;
    EXPECT_FALSE(fs::exists(env_.root() / "sc")) << a.data;
  }
  // A folder that was there, empty, stays, and the call is then made whole.
  fs::create_directories(dir);
  fsx::inject_write_failure(2, ENOSPC);
  EXPECT_FALSE(create(dir).ok());
  fsx::inject_write_failure(0, 0);
  EXPECT_TRUE(fs::is_directory(dir) && fs::is_empty(dir));
  const Answer a = create(dir);
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_TRUE(fs::is_regular_file(dir / "src" / "main.js"));
  EXPECT_TRUE(fs::is_regular_file(dir / "stage.json"));
}

}  // namespace
}  // namespace tavik::commands
