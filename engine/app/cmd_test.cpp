/*
 * Checks how master files are joined and labelled, using files written to a temporary folder, and
 * how a synchronisation result is rendered as JSON and as text.
 */
#include "engine/app/cmd.hpp"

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
  // The empty a.md adds no separator either; otherwise the result would begin with a blank line.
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
  // The label is the piece between the first and second dot of the first "## " heading. A heading
  // without a dot or with an empty piece falls back to the file name, and "### " is passed over.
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

TEST(MdSync, JsonAndText) {
  cmd::MdSyncDto dto;
  dto.files = 3;
  dto.warnings = {"w"};
  dto.compiled = {"蓝流"};
  dto.audio_clips = 2;
  // Compared as a string, so the order of the keys is checked too.
  EXPECT_EQ(cmd::md_sync_json(dto), R"({"files":3,"removed":0,"warnings":["w"],"compiled":["蓝流"],"audioClips":2})");
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本");
  // The removal clause appears only for a count above zero.
  dto.removed = 1;
  EXPECT_EQ(cmd::md_sync_text(dto), "已同步 3 份正本，删除旧文件 1");
}

}  // namespace
