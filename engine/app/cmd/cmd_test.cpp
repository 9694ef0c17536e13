#include "engine/app/cmd/cmd.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/project/test_util.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::TempDir;

namespace {

TEST(MasterFiles, JoinedWithBlankLinesAndUnreadableFilesNamed) {
  TempDir t;
  fsx::atomic_write(t / "a.md", "");
  fsx::atomic_write(t / "b.md", "B");
  fsx::atomic_write(t / "c.md", "C");
  EXPECT_EQ(compile::join_master_files({t / "a.md", t / "b.md", t / "c.md"}), "B\n\nC");
  try {
    compile::join_master_files({t / "b.md", t / "nope.md"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "读不到正本：" + (t / "nope.md").string());
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(MasterLabel, HeadingPieceAfterTheDot) {
  TempDir t;
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{{"intro\r\n  ## 第 1 关 · 蓝流\r\n", "蓝流"},
                                         {"## 蓝流\n", "01-蓝流.md"},
                                         {"## A·B·C\n", "B"},
                                         {"### x · y\n## z · w\n", "w"},
                                         {"## a · \n", "01-蓝流.md"},
                                         {"no heading", "01-蓝流.md"}}) {
    fsx::atomic_write(t / "01-蓝流.md", c.text);
    EXPECT_EQ(cmd::master_label(t / "01-蓝流.md"), c.want) << c.text;
  }
  EXPECT_EQ(cmd::master_label(t / "missing.md"), "missing.md");
}

TEST(CommandName, QvxIsNamedByItsNameWhenThePathFindsIt) {
  TempDir t;
  const auto program = [](const fs::path& p, fs::perms mode) {
    fs::create_directories(p.parent_path());
    fsx::atomic_write(p, "#!/bin/sh\n");
    fs::permissions(p, mode);
  };
  const fs::perms exec = fs::perms::owner_all;
  const fs::path ours = t / "build" / "qvx";
  program(ours, exec);
  program(t / "other" / "qvx", exec);
  program(t / "plain" / "qvx", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "link");
  fs::create_symlink(ours, t / "link" / "qvx");
  const std::string dir = t.path().string(), full = ours.string();
  struct Case {
    std::string path_env, want;
  };
  for (const auto& c : std::vector<Case>{
           {dir + "/build", "qvx"},
           {"/usr/bin:" + dir + "/build", "qvx"},  // no qvx in the first folder
           {"", full},
           {"/usr/bin", full},
           {dir + "/other:" + dir + "/build", full},  // the name would run another qvx
           {dir + "/plain:" + dir + "/build", "qvx"},  // a file that cannot run is passed over
           {dir + "/link", "qvx"},                     // a link to ours is ours
           {"::build:" + dir + "/build", "qvx"},       // empty and relative folders are passed over
       }) {
    EXPECT_EQ(cmd::command_for(ours, c.path_env), c.want) << c.path_env;
  }
}

TEST(MdSync, JsonAndText) {
  cmd::MdSyncDto dto;
  dto.files = 3;
  dto.warnings = {"w"};
  dto.compiled = {"蓝流"};
  dto.audio_clips = 2;
  EXPECT_EQ(cmd::md_sync_json(dto), R"({"files":3,"removed":0,"warnings":["w"],"compiled":["蓝流"],"audioClips":2})");
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本");
  dto.removed = 1;
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本，删除旧文件 1");
}

}  // namespace
