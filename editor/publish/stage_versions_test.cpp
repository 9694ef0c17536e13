#include "editor/publish/stage_versions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::error_of;
using testing::put;
using testing::TempDir;

TEST(StageVersions, DeleteAndRollbackFollowThePointer) {
  TempDir dir;
  const auto& p = dir.path();
  put(p / "publish/1.0.0/index.html", "a");
  put(p / "publish/1.1.0/index.html", "b");
  put(p / "publish/1.1.0/assets/x.png", "b");
  std::filesystem::create_directories(p / "publish/.tmp");
  set_current_version(p, "1.1.0");
  EXPECT_EQ(current_version(p), "1.1.0");

  auto list = publish_versions(p.string());
  ASSERT_EQ(list.size(), 2u);  // neither current.json nor .tmp
  for (const auto& v : list) {
    EXPECT_EQ(v.current, v.version == "1.1.0");
    EXPECT_EQ(v.file_count, v.version == "1.1.0" ? 2u : 1u);
  }

  publish_rollback(p.string(), "1.0.0");
  EXPECT_EQ(current_version(p), "1.0.0");
  publish_delete(p.string(), "1.1.0");
  EXPECT_EQ(current_version(p), "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(p / "publish/1.1.0"));
  EXPECT_EQ(error_of([&] { publish_rollback(p.string(), "1.1.0"); }), "版本不存在：1.1.0");
  EXPECT_EQ(current_version(p), "1.0.0");
  publish_delete(p.string(), "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(current_json_path(p)));
}

TEST(StageVersions, NamesLeadingOutArePassedOverBeforeAnyRemoval) {
  TempDir dir;
  const auto& p = dir.path();
  put(p / "keep.txt", "k");
  put(p / "publish/x/keep.txt", "k");
  for (const char* bad : {"..", ".", "", "../publish", "x/..", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { publish_delete(p.string(), bad); }), std::string("版本不存在：") + bad);
    EXPECT_EQ(error_of([&] { publish_rollback(p.string(), bad); }), std::string("版本不存在：") + bad);
  }
  EXPECT_TRUE(std::filesystem::exists(p / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(p / "publish/x/keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(current_json_path(p)));
}

TEST(StageVersions, ListingAndDigests) {
  TempDir dir;
  const auto& p = dir.path();
  put(p / "assets/b.txt", "abc");
  put(p / "assets/.DS_Store", "x");
  put(p / "assets/.hidden/c.txt", "x");
  put(p / "assets/a/empty.bin", "");
  auto hashes = asset_hashes(p.string());
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].rel, "assets/a/empty.bin");
  EXPECT_EQ(hashes[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashes[1].rel, "assets/b.txt");
  EXPECT_EQ(hashes[1].size, 3u);
  EXPECT_EQ(hashes[1].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(error_of([&] { sha256_file(p / "none"); }).rfind("读不到 ", 0), 0u);
  EXPECT_TRUE(asset_hashes_of(p / "nothing").empty());
}

}  // namespace
}  // namespace tavik::stage_project
