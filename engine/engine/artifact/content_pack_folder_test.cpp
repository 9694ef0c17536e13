// A content pack exported into a new folder: held from the moment it is
// made, so the folder exchanged for a link to another pack (or a folder of
// it for another pack's folder) leads nothing there, and a pack that fails
// leaves nothing it made.
#include "engine/engine/artifact/content_pack.hpp"
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "testing/hostile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace tavik::content_pack {
namespace {

namespace fs = std::filesystem;

struct PackTmp {
  fs::path path;
  PackTmp() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("tavik-packfolder-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~PackTmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

artifact::Artifact one_clip_artifact() {
  artifact::Artifact a;
  a.width = 2;
  a.height = 2;
  artifact::ArtifactLevel c;
  c.id = c.name = "转场";
  c.slot = "big";
  c.frames.push_back(std::vector<std::uint8_t>(12, 7));
  a.clips.push_back(std::move(c));
  return a;
}

ContentPackRequest pack_request() {
  ContentPackRequest r;
  r.artifact_bytes = "{\"artifact\":1}";
  r.play_id = "p1";
  r.name = "Play";
  r.version = "1.0.0";
  return r;
}

TEST(ContentPackFolder, ANewPackFolderExchangedWhileItIsFilledLeadsNothingElsewhere) {
  PackTmp t;
  const auto a = one_clip_artifact();
  const fs::path other = t.path / "other";
  write_content_pack(other, a, pack_request());
  fsx::atomic_write(other / "manifest.json", "{\"schema\":1,\"plays\":[{\"id\":\"theirs\"}]}");
  const std::string digest = hostile::tree_digest(other);
  const fs::path pack = t.path / "new" / "pack";
  const fs::path aside = t.path / "aside";
  struct Case {
    const char* made;  // the folder whose making sets the exchange off
    bool whole;        // the pack folder itself for a link (else the folder made for a copy of the other)
  };
  for (const Case c : {Case{"plays", true}, Case{"common/transition", true}, Case{"plays", false}}) {
    SCOPED_TRACE(std::string(c.made) + (c.whole ? " whole" : " sub"));
    const fs::path copy = t.path / "copy";
    std::string copy_digest;
    if (!c.whole) {
      fs::copy(other, copy, fs::copy_options::recursive);
      copy_digest = hostile::tree_digest(copy);
    }
    bool exchanged = false;
    fsx::set_folder_made_hook([&](const fs::path& folder) {
      if (exchanged || folder != pack / c.made) return;
      exchanged = true;
      if (c.whole) {
        fs::create_directory_symlink(other, aside);
        ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, pack.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0);
      } else {
        ASSERT_EQ(std::rename(folder.c_str(), aside.c_str()), 0);
        ASSERT_EQ(std::rename(copy.c_str(), folder.c_str()), 0);  // another pack in the place of the one made
      }
    });
    try {
      write_content_pack(pack, a, pack_request());
      ADD_FAILURE() << "answered as written";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::folder_replaced) << e.message();
      // The folder it made, moved away by the exchange, is named: once it
      // is put back it stands at the path.
      EXPECT_EQ(e.message(), "内容目录在导出时被换成了链接或别的文件夹，已放弃导出：" + pack.string() + "（没有写到别处）；" +
                                 (c.whole ? "这次建的文件夹被挪到了 " + aside.string() + "，里面这次写的东西已删掉，它本身还在"
                                          : "这次建的 " + (pack / c.made).string() + " 刚建好就被别的程序换走了，没有删它；" +
                                                pack.string() + " 里的「" + c.made + "」不是这里建的文件夹，没有删它（" +
                                                pack.string() + " 是这次建的，也就留着）"));
    }
    fsx::set_folder_made_hook({});
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(hostile::tree_digest(other), digest);
    if (!c.whole) {
      EXPECT_EQ(hostile::tree_digest(pack / c.made), copy_digest);
    }
    std::error_code ec;
    fs::remove_all(t.path / "new", ec);
    fs::remove_all(aside, ec);
    fs::remove_all(copy, ec);
  }
}

TEST(ContentPackFolder, ANewPackThatMeetsAFullDiskLeavesNothing) {
  PackTmp t;
  const auto a = one_clip_artifact();
  const fs::path pack = t.path / "new" / "pack";
  for (int step : {1, 3, 4}) {
    SCOPED_TRACE(step);
    fsx::inject_write_failure(step, ENOSPC);
    EXPECT_THROW(write_content_pack(pack, a, pack_request()), Error);
    fsx::inject_write_failure(0, 0);
    EXPECT_FALSE(fs::exists(t.path / "new"));
  }
  write_content_pack(pack, a, pack_request());
  EXPECT_TRUE(fs::is_regular_file(pack / "manifest.json"));
  // A pack that was there keeps every play when one more fails.
  auto r = pack_request();
  r.play_id = "p2";
  fsx::inject_write_failure(1, ENOSPC);
  EXPECT_THROW(write_content_pack(pack, a, r), Error);
  fsx::inject_write_failure(0, 0);
  EXPECT_TRUE(fs::is_regular_file(pack / "plays" / "p1" / "play.vrka"));
  EXPECT_TRUE(fs::is_regular_file(pack / "manifest.json"));
}

}  // namespace
}  // namespace tavik::content_pack
