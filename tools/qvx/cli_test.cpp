#include "tools/qvx/cli.hpp"
#include "tools/qvx/qvx_test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tavik::qvx {
namespace {

using testing::Run;
using testing::run_qvx;

TEST(QvxCli, HelpListsEverySubcommand) {
  auto r = run_qvx({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const auto& c : subcommands()) EXPECT_NE(r.out.find(c.usage), std::string::npos) << c.usage;
  EXPECT_EQ(run_qvx({}).status, 1);
}

TEST(QvxCli, UnknownCommandAndOptionFailWithMessage) {
  auto r = run_qvx({"frobnicate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "未知命令：frobnicate（qvx --help 看看有哪些）\n");
  r = run_qvx({"version", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("未知选项：--bogus"), std::string::npos);
}

TEST(QvxCli, VersionRuns) {
  auto r = run_qvx({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("qvx ") + TAVIK_VERSION + "\n");
}

}  // namespace
}  // namespace tavik::qvx
