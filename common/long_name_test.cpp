// Targets whose names are as long as a file name may be: the writer's
// temporary file beside them stays within NAME_MAX and is still known as
// the writer's, for its own target only.
#include "common/error.hpp"
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavik {
namespace {

struct LongNameDir {
  std::filesystem::path path;
  LongNameDir() {
    char tmpl[] = "/tmp/tavik-long-name-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~LongNameDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A name of `bytes` bytes: three-byte characters, then ASCII to fill, then ".md".
std::string long_name(std::size_t bytes, std::size_t wide) {
  std::string n;
  for (std::size_t i = 0; i < wide; ++i) n += "关";
  while (n.size() + 3 < bytes) n += 'a';
  return n + ".md";
}

bool whole_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(FsLongNames, TheTemporaryFileOfALongTargetFitsAndIsKnown) {
  struct Case {
    std::size_t bytes, wide;
  };
  // Lengths around where the whole name stops fitting, cut inside a
  // character or between two.
  for (const Case c : {Case{200, 0}, Case{209, 0}, Case{210, 0}, Case{247, 0}, Case{255, 0}, Case{247, 80},
                       Case{255, 84}, Case{254, 83}, Case{253, 83}}) {
    const std::string target = long_name(c.bytes, c.wide);
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.wide) + " wide");
    ASSERT_EQ(target.size(), c.bytes);
    LongNameDir t;
    std::vector<std::string> seen;
    const int dirfd = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    try {
      fsx::atomic_write_at(dirfd, target, [&](int fd) {
        for (const auto& e : std::filesystem::directory_iterator(t.path)) seen.push_back(e.path().filename().string());
        return fsx::write_all(fd, "text");
      }, t.path / target);
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
    ::close(dirfd);
    EXPECT_EQ(fsx::read_file(t.path / target), "text");
    ASSERT_EQ(seen.size(), 1u);
    const std::string& tmp = seen[0];
    EXPECT_LE(tmp.size(), static_cast<std::size_t>(NAME_MAX)) << tmp;
    EXPECT_TRUE(whole_utf8(tmp)) << tmp;
    // A target that fits keeps its whole name in it.
    if (c.bytes + fsx::kTempNameExtra <= NAME_MAX) {
      EXPECT_EQ(tmp.rfind("." + target + ".tmp-", 0), 0u) << tmp;
    }
    // Known as this process's, for this target, ending as the target does.
    EXPECT_NE(tmp.find(".md.tmp-"), std::string::npos) << tmp;
    EXPECT_EQ(fsx::atomic_temp_owner(tmp, target), static_cast<long>(::getpid())) << tmp;
    EXPECT_EQ(fsx::atomic_temp_pid(tmp), static_cast<long>(::getpid())) << tmp;
    EXPECT_TRUE(fsx::is_atomic_temp_name(tmp)) << tmp;
    // Not another long target's that begins the same.
    std::string other = target;
    other[other.size() - 4] = other[other.size() - 4] == 'a' ? 'b' : 'a';
    EXPECT_EQ(fsx::atomic_temp_owner(tmp, other), std::nullopt) << tmp;
    EXPECT_EQ(fsx::atomic_temp_owner(tmp, target.substr(0, target.size() - 1)), std::nullopt) << tmp;
    // Nothing left beside the target.
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(t.path)) after.push_back(e.path().filename().string());
    EXPECT_EQ(after, std::vector<std::string>{target});
  }
}

TEST(FsLongNames, AShortenedNameIsTheSameForTheSameNameAndBound) {
  const std::string name = long_name(250, 60);
  for (std::size_t max : {250u, 249u, 200u, 180u, 40u}) {
    SCOPED_TRACE(max);
    const std::string s = fsx::shortened_name(name, max);
    EXPECT_LE(s.size(), max);
    EXPECT_EQ(s, fsx::shortened_name(name, max));
    EXPECT_TRUE(whole_utf8(s)) << s;
    if (max >= name.size()) {
      EXPECT_EQ(s, name);
      continue;
    }
    EXPECT_EQ(s.substr(s.size() - 3), ".md") << s;
    // What fits with a cut between characters is the same at its own length.
    EXPECT_EQ(fsx::shortened_name(name, s.size()), s);
    EXPECT_NE(s, fsx::shortened_name(name.substr(0, name.size() - 4) + "b.md", max));
  }
}

}  // namespace
}  // namespace tavik
