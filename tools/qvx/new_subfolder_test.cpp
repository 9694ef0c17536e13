// `qvx new` with a folder of the new project exchanged for a real copy of
// another project as soon as it is made, on a disk that fills up at a chosen
// write or on one that does not: the other project keeps every byte (its
// database included), the run refuses, and nothing else the run made stays.
#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "testing/hostile.hpp"
#include "engine/engine/project/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace fs = std::filesystem;
using namespace tavik;

namespace {

using project::testing::AppDataScope;
using project::testing::TempDir;
using qvx::testing::run_qvx;

TEST(QvxNewSubfolders, AFolderExchangedForAnotherProjectIsNeverEmptiedOrFilled) {
  AppDataScope app;
  TempDir t;
  log::Capture cap;
  const fs::path proto = t / "proto";
  ASSERT_EQ(run_qvx({"new", proto.string()}).status, 0);
  struct Case {
    const char* made;
    const char* exchanged;
    int fail_at;  // 0: no full disk
  };
  const Case cases[] = {{"关卡", "关卡", 0}, {"关卡", "关卡", 1}, {"关卡", "关卡", 3},
                        {"素材", "关卡", 0}, {"素材", "关卡", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.made) + " / " + c.exchanged + " / " + std::to_string(c.fail_at));
    const fs::path other = t / "other";
    fs::copy(proto, other, fs::copy_options::recursive);
    const std::string digest = hostile::tree_digest(other);
    const fs::path target = t / "np" / "N";
    bool exchanged = false;
    fsx::set_folder_made_hook([&](const fs::path& folder) {
      if (exchanged || folder != target / project::testing::u8(c.made)) return;
      exchanged = true;
      const fs::path at = target / project::testing::u8(c.exchanged);
      ASSERT_EQ(std::rename(at.c_str(), (t / "aside").c_str()), 0);
      ASSERT_EQ(std::rename(other.c_str(), at.c_str()), 0);
    });
    if (c.fail_at > 0) fsx::inject_write_failure(c.fail_at, ENOSPC);
    const auto r = run_qvx({"new", target.string()});
    fsx::inject_write_failure(0, 0);
    fsx::set_folder_made_hook({});
    EXPECT_EQ(r.status, 1) << r.out;
    const fs::path now = exchanged ? target / project::testing::u8(c.exchanged) : other;
    EXPECT_EQ(hostile::tree_digest(now), digest) << r.err;
    EXPECT_TRUE(fs::is_regular_file(now / "data.sqlite"));
    if (exchanged) {
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<fs::path>{project::testing::u8(c.exchanged)}) << r.err;
    } else {
      EXPECT_FALSE(fs::exists(target)) << r.err;
    }
    std::error_code ec;
    fs::remove_all(t / "np", ec);
    fs::remove_all(t / "aside", ec);
    fs::remove_all(other, ec);
  }
}

}  // namespace
