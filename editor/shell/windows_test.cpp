/*
 * Feeds dropped_paths one mixed list of addresses and checks both of its results, the paths for
 * the page in input order and the shown names of refused files.
 */
#include "editor/shell/windows.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::shell {
namespace {

TEST(ShellDrops, PathsAreThisHostsFilesWithNamesThePageCanHold) {
  const std::string host = g_get_host_name();
  std::vector<std::string> refused;
  // FF and FE cannot occur in UTF-8, so that name goes to `refused`; the last two entries give
  // neither a path nor a refused name.
  auto paths = dropped_paths({"file:///tmp/a%20b.txt", "file://localhost/tmp/%E6%96%87.txt",
                              "file://" + host + "/tmp/here.txt", "file://otherhost.example/etc/passwd",
                              "file:///tmp/%FF%FEname.txt", "http://127.0.0.1/x.txt", "not an address"},
                             refused);
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/文.txt", "/tmp/here.txt"}));
  ASSERT_EQ(refused.size(), 1u);
  // Shown with the bytes that are no text replaced, for a message only.
  EXPECT_NE(refused[0].find("name.txt"), std::string::npos);
  EXPECT_TRUE(g_utf8_validate(refused[0].c_str(), -1, nullptr));
}

}  // namespace
}  // namespace tavik::shell
