#include "editor/publish/stage_versions.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "common/error.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"
#include "testing/hostile.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::error_of;
using testing::put;
using testing::slurp;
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


// An asset swapped for a link to a file outside the project while its digest
// is made: at the step just before it is opened (the listing saw a file),
// and over and over while 300 digests are asked for. The asset gives its
// own digest and size or none at all (size 0, digest ""), never those of
// the outside file, which is left as it was.
TEST(StageVersions, AnAssetSwappedForALinkOutNeverGivesTheOutsideDigest) {
  TempDir dir;
  const auto& p = dir.path();
  put(p / "assets/a.png", "own bytes");
  put(p / "assets/b.png", "other own bytes");
  put(dir.path() / "outside/secret.bin", "OUTSIDE secret, longer than the asset");
  const AssetHash own{"assets/a.png", 9, sha256_file(p / "assets/a.png")};
  const std::string outside_digest = sha256_file(dir.path() / "outside/secret.bin");
  const auto outside_size = std::filesystem::file_size(dir.path() / "outside/secret.bin");
  auto never_outside = [&](const std::vector<AssetHash>& hashes) {
    for (const auto& h : hashes) {
      EXPECT_NE(h.sha256, outside_digest) << h.rel;
      EXPECT_NE(h.size, outside_size) << h.rel;
    }
  };
  // At the step: the listing saw a file, a link stands there when it is
  // opened.
  {
    bool swapped = false;
    set_versions_step_hook([&](std::string_view step) {
      if (step != "hashing" || swapped) return;
      swapped = true;
      std::filesystem::rename(p / "assets/a.png", p / "a.png.kept");
      std::filesystem::create_symlink(dir.path() / "outside/secret.bin", p / "assets/a.png");
    });
    const auto hashes = asset_hashes(p.string());
    set_versions_step_hook({});
    ASSERT_TRUE(swapped);
    never_outside(hashes);
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].rel, "assets/a.png");
    EXPECT_EQ(hashes[0].sha256, "");
    EXPECT_EQ(hashes[0].size, 0u);
    std::filesystem::remove(p / "assets/a.png");
    std::filesystem::rename(p / "a.png.kept", p / "assets/a.png");
  }
  // Over and over, the asset exchanged with a link out placed beside it.
  std::filesystem::create_symlink(dir.path() / "outside/secret.bin", p / "swap");
  int own_seen = 0;
  {
    hostile::ExchangeLoop loop(p / "assets/a.png", p / "swap", 2000000);
    for (int i = 0; i < 300; ++i) {
      const auto hashes = asset_hashes(p.string());
      never_outside(hashes);
      for (const auto& h : hashes)
        if (h.rel == own.rel && h.sha256 == own.sha256 && h.size == own.size) ++own_seen;
    }
  }
  RecordProperty("own", own_seen);
  EXPECT_EQ(slurp(dir.path() / "outside/secret.bin"), "OUTSIDE secret, longer than the asset");
}

// A version is refused naming the link when publish/<v> is one: nothing is
// deleted or pointed at, and what the link leads to stays.
TEST(StageVersions, ALinkedVersionIsRefusedNamingTheLink) {
  TempDir dir;
  const auto& p = dir.path() / "stage";
  const auto outside = dir.path() / "outside";
  put(outside / "index.html", "mine");
  put(p / "publish/1.1.0/index.html", "b");
  set_current_version(p, "1.1.0");
  const std::string pointer = slurp(current_json_path(p));
  std::filesystem::create_directory_symlink(outside, p / "publish/1.0.0");
  const std::string refused = "路径越界：「publish/1.0.0」是链接，工程里的文件夹不经由链接读写";
  EXPECT_EQ(error_of([&] { publish_rollback(p.string(), "1.0.0"); }), refused);
  EXPECT_EQ(error_of([&] { publish_delete(p.string(), "1.0.0"); }), refused);
  EXPECT_EQ(slurp(outside / "index.html"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(p / "publish/1.0.0"));
  EXPECT_EQ(slurp(current_json_path(p)), pointer);
  ASSERT_EQ(publish_versions(p.string()).size(), 1u);
}

// The names starting with "." in publish/.
std::vector<std::string> leftovers_in(const std::filesystem::path& publish) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(publish)) {
    const std::string name = e.path().filename().string();
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

// Every file below `folder` with its bytes, by relative name.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().lexically_relative(folder).string()] = slurp(e.path());
  return out;
}

// Two versions, 2.0.0 current and holding pages, assets and a manifest.
void two_versions(const std::filesystem::path& p) {
  put(p / "publish/1.0.0/index.html", "one");
  put(p / "publish/2.0.0/index.html", "two");
  put(p / "publish/2.0.0/work.json", "{}");
  for (int i = 0; i < 12; ++i) put(p / "publish/2.0.0/assets" / ("a" + std::to_string(i) + ".png"), "PNG");
  put(p / "publish/2.0.0/content-manifest.json", "{\"assets\":[]}");
  set_current_version(p, "2.0.0");
}

// After a deletion of 2.0.0 that was stopped: the next listing shows the
// version whole (with what it held) or not at all, no hidden folder is
// left, and the pointer names 2.0.0 only while it is there.
void expect_whole_or_gone(const std::filesystem::path& p, const std::map<std::string, std::string>& held,
                          bool gone, bool current) {
  const auto list = publish_versions(p.string());
  EXPECT_TRUE(leftovers_in(p / "publish").empty());
  ASSERT_EQ(list.size(), gone ? 1u : 2u);
  if (gone) {
    EXPECT_FALSE(std::filesystem::exists(p / "publish/2.0.0"));
    EXPECT_EQ(current_version(p), std::nullopt);
  } else {
    EXPECT_EQ(files_of(p / "publish/2.0.0"), held);
    EXPECT_EQ(current_version(p), current ? std::optional<std::string>("2.0.0") : std::nullopt);
  }
  EXPECT_EQ(slurp(p / "publish/1.0.0/index.html"), "one");
}

// A deletion of 2.0.0 run by a child process that is killed when it reaches
// its step ("removing": in the middle of the removal).
const test_child::Role kDeletionKilledChild("stage-versions.killed", [](const test_child::Params& a) {
  const std::filesystem::path p = a.at("dir");
  set_versions_step_hook([&](std::string_view at) {
    if (at != a.at("step")) return;
    if (at == "removing") {
      for (const auto& name : leftovers_in(p / "publish")) {
        std::error_code ec;
        std::filesystem::remove_all(p / "publish" / name / "assets", ec);
      }
    }
    ::raise(SIGKILL);
  });
  try {
    publish_delete(p.string(), "2.0.0");
  } catch (...) {
  }
  return 0;  // the step was not reached
});

// A deletion or roll-back run by a child process whose signal arrives at a
// step; its answer is "ok" or "error: {message}".
const test_child::Role kVersionsInterruptedChild("stage-versions.interrupted", [](const test_child::Params& a) -> int {
  stop_test::interrupted_work(a, set_versions_step_hook, [&]() -> std::string {
    try {
      if (a.at("work") == "delete") publish_delete(a.at("dir"), "2.0.0");
      else publish_rollback(a.at("dir"), "1.0.0");
      return "ok";
    } catch (const Error& e) {
      return "error: " + e.message();
    }
  });
});

// A deletion killed at each of its steps (at the removal, after part of the
// files went) leaves the version whole or gone, never half: the listing
// finishes a removal that had begun. A version left whole is current as it
// was; one taken away is no longer named by the pointer.
TEST(StageVersions, AKilledDeletionLeavesTheVersionWholeOrGone) {
  struct Case {
    const char* step;
    bool gone;
    bool current;  // the version is still current
  } cases[] = {
      {"delete", false, true}, {"hidden", false, true}, {"pointer", true, false}, {"removing", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const auto& p = dir.path();
    two_versions(p);
    const auto held = files_of(p / "publish/2.0.0");
    const int status = test_child::wait(test_child::start("stage-versions.killed", {{"dir", p.string()}, {"step", c.step}}));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    ASSERT_NO_FATAL_FAILURE(expect_whole_or_gone(p, held, c.gone, c.current));
  }
}

// An interrupt during a deletion waits for it, so the version is gone; one
// that comes before it begins refuses it, and the version stays whole and
// current. Either way the caller gets the answer.
TEST(StageVersions, AnInterruptedDeletionEndsWholeOrGone) {
  const std::string stopped = "error: 删除被中断：收到停止信号，版本 2.0.0 没有删除";
  struct Case {
    const char* step;
    int sig;
    bool gone;
  } cases[] = {
      {"delete", SIGINT, false},  {"delete", SIGTERM, false},  {"pointer", SIGINT, true},
      {"hidden", SIGTERM, true}, {"removing", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.sig));
    TempDir dir;
    const auto& p = dir.path();
    two_versions(p);
    const auto held = files_of(p / "publish/2.0.0");
    const auto r =
        stop_test::run_interrupted(c.sig, c.step, "stage-versions.interrupted", {{"dir", p.string()}, {"work", "delete"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.gone ? 0 : 128 + c.sig);  // too late to stop a deletion done
    EXPECT_EQ(r.said, c.gone ? "ok" : stopped);
    ASSERT_NO_FATAL_FAILURE(expect_whole_or_gone(p, held, c.gone, true));
  }
}

// A roll-back stopped by an interrupt leaves no temporary file of the
// pointer: before its write begins it is refused and the pointer stays;
// once the write has begun the interrupt waits for it.
TEST(StageVersions, AnInterruptedRollbackLeavesNoTemporary) {
  struct Case {
    const char* step;
    int sig;
    bool done;
  } cases[] = {{"rollback", SIGINT, false}, {"current.json", SIGINT, true}, {"current.json", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const auto& p = dir.path();
    two_versions(p);
    const std::string pointer = slurp(current_json_path(p));
    const auto r =
        stop_test::run_interrupted(c.sig, c.step, "stage-versions.interrupted", {{"dir", p.string()}, {"work", "rollback"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.done ? 0 : 128 + c.sig);  // too late to stop a roll-back done
    EXPECT_TRUE(leftovers_in(p / "publish").empty());
    if (c.done) {
      EXPECT_EQ(r.said, "ok");
      EXPECT_EQ(current_version(p), "1.0.0");
    } else {
      EXPECT_EQ(r.said, "error: 回滚被中断：收到停止信号，当前版本指针没有改动");
      EXPECT_EQ(slurp(current_json_path(p)), pointer);
    }
  }
}

}  // namespace
}  // namespace tavik::stage_project
