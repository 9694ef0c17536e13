#include "engine/app/publish_cmd/publish_version.hpp"
#include "engine/app/cmd/stop_test_util.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace tavik;
using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;
using publish_cmd::PublishRequest;
using publish_cmd::PublishResult;

namespace {

const char* kLevel =
    "## 第一关\n```json\n"
    R"({"grid": [3, 2], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}, {"element": "红", "at": [[1, 0]]}]})"
    "\n```\n\n";

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::string file_bytes(const fs::path& p) { return fsx::try_read_file(p).value_or("(missing)"); }

// Bytes the file system holds for everything below `dir` (a sparse file
// counts only what was written into it).
std::uint64_t allocated(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// Makes `p` a 3 GiB sparse file: far past every bound, cheap to make.
void make_sparse(const fs::path& p) {
  fs::remove(p);
  std::ofstream(p).close();
  ASSERT_EQ(::truncate(p.c_str(), off_t{3} << 30), 0);
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A compiled 3×2 project with a publish profile "p1" on a loopback device.
class Publish : public ::testing::Test {
protected:
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "floor";
  store::PoolPtr db;

  void SetUp() override {
    project::NewProjectRequest req;
    req.name = "floor";
    req.grid_w = 3;
    req.grid_h = 2;
    log::Capture quiet;
    project::create_project(dir, req);
    db = store::open(dir / "data.sqlite");
    compile::compile_masters(*db, kLevel, dir, "qvx", {});
    store::Device dev;
    dev.id = "dev_loop";
    dev.name = "本机回环";
    dev.kind = "simulator";
    dev.protocol = "artnet";
    dev.tile_count = 6;
    dev.tx_ip = "127.0.0.1";
    dev.port = 6454;
    dev.numbering_rule = "continuous";
    store::upsert_device(*db, dev);
    store::PublishProfile p;
    p.id = "p1";
    p.name = "本机";
    p.canvas_id = store::list_canvases(*db).front().id;
    p.device_id = dev.id;
    p.tx_target_ip = "127.0.0.1";
    p.rx_listen_ip = "127.0.0.1";
    store::upsert_profile(*db, p);
  }

  fs::path delivery() const { return dir / u8("交付产物"); }
  fs::path archive(const std::string& version) const { return delivery() / "p1" / (version + ".vrka"); }
  fs::path copy() const { return delivery() / "artifact_p1.vrka"; }

  publish_cmd::PublishPlace place() const {
    publish_cmd::PublishPlace p;
    p.project_dir = dir;
    return p;
  }
  PublishResult publish(std::optional<std::string> version = std::nullopt, std::string profile = "p1") {
    PublishRequest r;
    r.profile_id = std::move(profile);
    r.version = std::move(version);
    r.bake_in_engine = true;
    log::Capture quiet;
    return publish_cmd::publish_version(*db, place(), std::move(r));
  }
  std::string publish_error(std::optional<std::string> version, std::string profile = "p1") {
    return message_of([&] { publish(std::move(version), std::move(profile)); });
  }
  std::string q(const std::string& sql) { return store::testing::scalar(*db, sql); }
  // No version of the profile recorded or archived, its base 1.0 again.
  void start_over() {
    store::testing::exec(*db, "DELETE FROM publish_versions");
    fs::remove_all(delivery());
    store::set_meta(*db, "publish_base:p1", "1.0");
  }
};

// A deletion of the version with id `id` of the project `dir`, run by a
// child process whose signal arrives at a step; its answer is "ok" or the
// error's message.
const test_child::Role kDeleteInterruptedChild("publish.delete-interrupted", [](const test_child::Params& a) -> int {
  stop_test::interrupted_work(a, publish_cmd::set_publish_step_hook, [&]() -> std::string {
    log::Capture quiet;
    const fs::path dir = a.at("dir");
    auto own = store::open(dir / "data.sqlite");
    const std::string m = message_of([&] { publish_cmd::delete_version(*own, dir, a.at("id")); });
    return m == "(no error)" ? "ok" : m;
  });
});

}  // namespace

TEST(PublishVersionRules, BaseDefaultAndShape) {
  struct Base {
    const char* in;
    const char* base;
  };
  for (const auto& c : std::vector<Base>{{"v2.5.9", "2.5"}, {"7", "7.0"}, {"", "1.0"}, {"01.02", "1.2"},
                                         {" +3.4.1 ", "3.4"}, {"x.y", "1.0"}, {"99999999999.1", "1.1"}})
    EXPECT_EQ(publish_cmd::version_base(c.in), c.base) << c.in;

  struct Next {
    const char* base;
    std::optional<std::string> newest;
    const char* next;
  };
  for (const auto& c : std::vector<Next>{{"1.0", std::nullopt, "1.0.0"},
                                         {"1.0", "1.0.7", "1.0.8"},
                                         {"1.0", "1.0.9", "1.0.10"},
                                         {"1.0", "1.0", "1.0.1"},
                                         {"1.0", "1.0.x", "1.0.1"},
                                         {"1.0", "v1.0.3", "1.0.4"},
                                         {"2.0", "1.4.9", "2.0.0"},
                                         {"1.4", "1.4.9", "1.4.10"},
                                         {"1.0", "1", "1.0.0"},
                                         {"1.0", "1.0.4294967295", "1.0.4294967296"}})
    EXPECT_EQ(publish_cmd::default_version(c.base, c.newest), c.next) << c.base << " " << c.newest.value_or("-");

  for (const char* good : {"1.2.3", "0.0.0", "10.20.30", "4294967295.4294967295.4294967295"})
    EXPECT_TRUE(publish_cmd::is_version_text(good)) << good;
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "1.2.x", "1.2.\xef\xbc\x93", "", "1.2.3 ", "-1.2.3", "+1.2.3",
                          "01.2.3", "1.00.3", "1.2.4294967296"})
    EXPECT_FALSE(publish_cmd::is_version_text(bad)) << bad;
}

TEST_F(Publish, FirstAndNextVersionWriteArchiveDeliveryCopyAndRow) {
  const auto rev0 = store::revision(*db);
  const PublishResult first = publish();
  EXPECT_EQ(first.version, "1.0.0");
  EXPECT_EQ(first.previous_version, std::nullopt);
  EXPECT_EQ(first.archive_path, archive("1.0.0").string());
  EXPECT_EQ(first.artifact_path, copy().string());
  EXPECT_EQ(first.tile_count, 6u);
  EXPECT_EQ(first.universe_count, 1u);
  EXPECT_EQ(first.level_count, 1u);
  EXPECT_EQ(first.bytes, fs::file_size(archive("1.0.0")));
  EXPECT_EQ(file_bytes(copy()), file_bytes(archive("1.0.0")));
  EXPECT_GT(store::revision(*db), rev0);
  EXPECT_EQ(store::get_meta(*db, "publish_base:p1"), "1.0");

  const PublishResult second = publish();
  EXPECT_EQ(second.version, "1.0.1");
  EXPECT_EQ(second.previous_version, "1.0.0");
  EXPECT_EQ(file_bytes(copy()), file_bytes(archive("1.0.1")));
  const artifact::Artifact a = artifact::read_artifact(file_bytes(copy()));
  EXPECT_EQ(a.version, "1.0.1");
  EXPECT_EQ(a.judge, artifact::JudgeMode::Score);
  ASSERT_EQ(a.levels.size(), 1u);
  EXPECT_EQ(a.levels[0].name, "第一关");
  EXPECT_EQ(a.frames, a.levels[0].frames);

  const auto rows = store::list_publish_versions(*db, "p1", 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].version, "1.0.1");
  EXPECT_EQ(rows[0].artifact_path, archive("1.0.1").string());
  EXPECT_EQ(rows[0].tile_count, 6u);
  EXPECT_EQ(rows[0].level_count, 1u);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].id.rfind("pv_", 0), 0u);

  const auto j = publish_cmd::publish_result_json(second);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "previous_version", "artifact_path", "archive_path", "tile_count",
                                            "universe_count", "level_count", "bytes", "warnings"}));
}

TEST_F(Publish, GivenVersionsInTurn) {
  const std::string shape = "版本号要写成 x.y.z（三段数字），收到「{}」";
  auto refused = [&](const std::string& shown) {
    std::string m = shape;
    return m.replace(m.find("{}"), 2, shown);
  };
  struct Case {
    std::optional<std::string> given;
    std::string outcome;  // the version published, or the message
  };
  const std::vector<Case> cases = {
      {"1.2", refused("1.2")},
      {" v1.2.3 ", "1.2.3"},
      {"1.2.3", "版本 1.2.3 已存在：换个版本号，或用默认的下一版"},
      {"   ", "1.2.4"},  // blank: the default after the base 1.2
      {"v", refused("v")},
      {"vv1.2.9", refused("vv1.2.9")},
      {"01.2.9", refused("01.2.9")},
      {"v 1.2.9", refused("v 1.2.9")},
      {"1.2.99999999999999999999", refused("1.2.99999999999999999999")},
      {"1.2.3.4", refused("1.2.3.4")},
      {"1..3", refused("1..3")},
      {"1.2.x", refused("1.2.x")},
      {"1.2\xef\xbc\x93", refused("1.2\xef\xbc\x93")},
      {std::nullopt, "1.2.5"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = publish(c.given).version;
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.outcome) << c.given.value_or("(none)");
  }
  EXPECT_EQ(store::list_publish_versions(*db, "p1", 20).size(), 3u);
}

TEST_F(Publish, DefaultSkipsVersionsAlreadyPublished) {
  publish("1.0.1");
  publish("1.0.0");  // newest now 1.0.0, base 1.0: the plain default would be 1.0.1 again
  const PublishResult r = publish();
  EXPECT_EQ(r.version, "1.0.2");
  EXPECT_EQ(r.previous_version, "1.0.0");
  EXPECT_EQ(store::list_publish_versions(*db, "p1", 20).size(), 3u);
}

TEST_F(Publish, WithoutStoredBaseTheNewestRowGivesTheBase) {
  store::PublishVersion row;
  row.id = "pv_old";
  row.profile_id = "p1";
  row.version = "1.4.9";
  row.artifact_path = archive("1.4.9").string();
  store::insert_publish_version(*db, row);
  EXPECT_EQ(publish().version, "1.4.10");
  store::set_meta(*db, "publish_base:p1", "2.0");
  EXPECT_EQ(publish().version, "2.0.0");
}

TEST_F(Publish, HostileProfileIdOrVersionTouchesNothing) {
  const auto before = listing(delivery());
  const std::string id_msg = "不能用作文件名";
  struct Case {
    std::string profile;
    std::optional<std::string> version;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"../escape", std::nullopt, id_msg},
      {"..", std::nullopt, id_msg},
      {"a/b", std::nullopt, id_msg},
      {"a\\b", std::nullopt, id_msg},
      {"", std::nullopt, id_msg},
      {std::string("p\0x", 3), std::nullopt, id_msg},
      {"p1", "../../1.0.0", "x.y.z"},
      {"p1", "1.0.0/../../x", "x.y.z"},
  };
  for (const auto& c : cases) {
    // A profile row with that id exists, so only the name check can stop it.
    if (c.profile != "p1") {
      auto p = *store::get_profile(*db, "p1");
      p.id = c.profile;
      store::upsert_profile(*db, p);
    }
    const std::string m = publish_error(c.version, c.profile);
    EXPECT_NE(m.find(c.message_part), std::string::npos) << m;
  }
  EXPECT_EQ(listing(delivery()), before);
  for (const char* outside : {"escape", "escape.vrka", "artifact_..", "x.vrka"}) {
    EXPECT_FALSE(fs::exists(dir / outside)) << outside;
    EXPECT_FALSE(fs::exists(t / outside)) << outside;
  }
  EXPECT_EQ(q("SELECT count(*) AS v FROM publish_versions"), "0");
  EXPECT_EQ(q("SELECT count(*) AS v FROM project_meta WHERE id LIKE 'publish_base:%'"), "0");
}

TEST_F(Publish, FailedPublishKeepsThePreviousDeliveryCopyAndWritesNoRow) {
  publish();
  const std::string previous = file_bytes(copy());

  // The row cannot be written.
  store::testing::exec(*db,
                       "CREATE TRIGGER no_rows BEFORE INSERT ON publish_versions BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(publish_error(std::nullopt), "发布记录写入失败: disk says no");
  store::testing::exec(*db, "DROP TRIGGER no_rows");
  EXPECT_EQ(file_bytes(copy()), previous);
  EXPECT_FALSE(fs::exists(archive("1.0.1")));

  // Only the delivery copy does not fit on the disk: the message names it.
  fsx::inject_write_failure(2, ENOSPC);
  EXPECT_EQ(publish_error(std::nullopt), "交付副本写入失败: " + copy().string() + "：写临时文件失败：" + std::strerror(ENOSPC));
  fsx::inject_write_failure(0, 0);
  EXPECT_EQ(file_bytes(copy()), previous);
  EXPECT_FALSE(fs::exists(archive("1.0.1")));
  EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.0.vrka"}));

  // The delivery copy cannot be prepared.
  const fs::path staged = delivery() / (".artifact_p1.vrka." + std::to_string(::getpid()) + ".publishing");
  fs::create_directories(staged / "blocker");
  EXPECT_NE(publish_error(std::nullopt), "(no error)");
  EXPECT_EQ(file_bytes(copy()), previous);
  EXPECT_FALSE(fs::exists(archive("1.0.1")));
  // Nor is the staged archive left behind.
  std::size_t archives = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(delivery() / "p1")) ++archives;
  EXPECT_EQ(archives, 1u);
  EXPECT_EQ(q("SELECT group_concat(version) AS v FROM publish_versions"), "1.0.0");
  fs::remove_all(staged);
  EXPECT_EQ(publish().version, "1.0.1");
}

TEST_F(Publish, DeletingRollsTheDeliveryCopyBack) {
  publish();
  publish();
  publish();
  auto id_of = [&](const std::string& version) { return store::get_publish_version(*db, "p1", version)->id; };
  const std::string v0 = id_of("1.0.0"), v1 = id_of("1.0.1"), v2 = id_of("1.0.2");
  const std::string bytes1 = file_bytes(archive("1.0.1"));
  log::Capture cap;

  EXPECT_EQ(publish_cmd::delete_version(*db, dir, v2), (publish_cmd::DeleteResult{"1.0.2", "1.0.1"}));
  EXPECT_FALSE(fs::exists(archive("1.0.2")));
  EXPECT_EQ(file_bytes(copy()), bytes1);

  // An older one: the delivery copy is not written again (a missing one is
  // put back from the newest archive by the repair first).
  fs::remove(copy());
  EXPECT_EQ(publish_cmd::delete_version(*db, dir, v0), (publish_cmd::DeleteResult{"1.0.0", "1.0.1"}));
  EXPECT_EQ(file_bytes(copy()), bytes1);

  // The last one: no copy is left.
  const auto last = publish_cmd::delete_version(*db, dir, v1);
  EXPECT_EQ(last, (publish_cmd::DeleteResult{"1.0.1", std::nullopt}));
  EXPECT_EQ(publish_cmd::delete_result_json(last).dump(), R"({"deleted":"1.0.1","latest":null})");
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_NE(cap.out().find("[publish] 已删除版本 1.0.1（含文件 " + archive("1.0.1").string() + "）→ 当前最新 (无)"),
            std::string::npos)
      << cap.out();
  EXPECT_EQ(message_of([&] { publish_cmd::delete_version(*db, dir, v1); }), "版本记录不存在: " + v1);
}

TEST_F(Publish, DeletingActsOnlyOnTheCheckedArchive) {
  publish();
  const fs::path victim = t / "victim.vrka";
  { std::ofstream(victim) << "keep me"; }
  store::PublishVersion row;
  row.id = "pv_hostile";
  row.profile_id = "p1";
  row.version = "../../../victim";
  row.artifact_path = victim.string();
  store::insert_publish_version(*db, row);
  // A row whose archive was removed by hand goes without error.
  const auto newest = store::get_publish_version(*db, "p1", "1.0.0")->id;
  log::Capture cap;
  EXPECT_EQ(publish_cmd::delete_version(*db, dir, "pv_hostile").deleted, "../../../victim");
  EXPECT_EQ(file_bytes(victim), "keep me");
  fs::remove(archive("1.0.0"));
  EXPECT_EQ(publish_cmd::delete_version(*db, dir, newest).latest, std::nullopt);
  EXPECT_EQ(q("SELECT count(*) AS v FROM publish_versions"), "0");
}

TEST_F(Publish, DeletingRefusesAFolderAtTheArchiveName) {
  publish();
  publish();
  const std::string id = store::get_publish_version(*db, "p1", "1.0.1")->id;
  const std::string copy_bytes = file_bytes(copy());
  fs::remove(archive("1.0.1"));
  fs::create_directory(archive("1.0.1"));
  { std::ofstream(archive("1.0.1") / "keep") << "keep me"; }
  log::Capture quiet;
  EXPECT_EQ(message_of([&] { publish_cmd::delete_version(*db, dir, id); }),
            "删除归档产物失败: 「" + archive("1.0.1").string() + "」是一个文件夹，不是归档产物：没有删除");
  EXPECT_EQ(file_bytes(archive("1.0.1") / "keep"), "keep me");
  EXPECT_TRUE(store::get_publish_version(*db, "p1", "1.0.1"));
  EXPECT_EQ(file_bytes(copy()), copy_bytes);
}

// Deleting the newest version when the archive the delivery copy would be
// rolled back to is no file at its name (missing, a link to an intact copy
// of it, a folder): refused, naming what stands there, and nothing changes;
// the delivery copy never stays the deleted version. Deleting the older
// version first still works, and the newest then goes with the copy.
TEST_F(Publish, DeletingTheNewestIsRefusedWhenTheOlderArchiveCannotBeRolledBackTo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& archive)> replace;
    std::string stands;
    bool older_goes;  // the older version can be deleted first
  };
  const fs::path elsewhere = t / "elsewhere.vrka";
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& a) { fs::remove(a); }, "不存在", true},
      {"a link to an intact copy",
       [&](const fs::path& a) {
         fs::rename(a, elsewhere);
         fs::create_symlink(elsewhere, a);
       },
       "是一个链接（归档从不跟着链接读）", true},
      {"a folder",
       [](const fs::path& a) {
         fs::remove(a);
         fs::create_directory(a);
       },
       "是一个文件夹", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    publish();
    publish();
    const std::string newest = file_bytes(archive("1.0.1"));
    ASSERT_EQ(file_bytes(copy()), newest);
    const std::string id = store::get_publish_version(*db, "p1", "1.0.1")->id;
    c.replace(archive("1.0.0"));
    const auto before = listing(delivery());
    {
      log::Capture quiet;
      EXPECT_EQ(message_of([&] { publish_cmd::delete_version(*db, dir, id); }),
                fmt::format("删除版本 1.0.1 没有执行：删掉它后最新版是 1.0.0，而它的归档「{}」{}——交付副本换不成它，会一直是要"
                            "删掉的版本 1.0.1：什么也没有改动；先把版本 1.0.0 的归档放回原处，或先删除版本 1.0.0",
                            archive("1.0.0").string(), c.stands));
    }
    EXPECT_TRUE(store::get_publish_version_by_id(*db, id));
    EXPECT_EQ(file_bytes(archive("1.0.1")), newest);
    EXPECT_EQ(file_bytes(copy()), newest);
    EXPECT_EQ(listing(delivery()), before);
    if (!c.older_goes) continue;
    log::Capture quiet;
    EXPECT_EQ(publish_cmd::delete_version(*db, dir, store::get_publish_version(*db, "p1", "1.0.0")->id),
              (publish_cmd::DeleteResult{"1.0.0", "1.0.1"}));
    EXPECT_EQ(publish_cmd::delete_version(*db, dir, id), (publish_cmd::DeleteResult{"1.0.1", std::nullopt}));
    EXPECT_FALSE(fs::exists(copy()));
    // What the link led to is left alone.
    EXPECT_EQ(fs::exists(elsewhere), std::string_view(c.name).find("link") != std::string_view::npos);
    fs::remove(elsewhere);
  }
}

// The repair puts the newest archive in the delivery copy's place and says
// what stood there: nothing, or a link (replaced, never written through);
// a folder there is left alone and named.
TEST_F(Publish, TheRepairNamesWhatStoodAtTheDeliveryCopysName) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string said;
    bool replaced;
  };
  const fs::path elsewhere = t / "elsewhere.vrka";
  const std::vector<Case> cases = {
      {"nothing", [&] { fs::remove(copy()); },
       fmt::format("交付副本 {} 不在：已用最新版 1.0.0 的归档补上", copy().string()), true},
      {"a link",
       [&] {
         fs::rename(copy(), elsewhere);
         fs::create_symlink(elsewhere, copy());
       },
       fmt::format("交付副本 {} 是一个链接（没有跟着它读写）：已用最新版 1.0.0 的归档补上", copy().string()), true},
      {"a folder",
       [&] {
         fs::remove(copy());
         fs::create_directory(copy());
       },
       fmt::format("交付副本写入失败: 「{}」是一个文件夹，交付副本放不进去", copy().string()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    publish();
    const std::string newest = file_bytes(archive("1.0.0"));
    fsx::atomic_write(elsewhere, "keep me");
    c.plant();
    const std::string link_target_before = file_bytes(elsewhere);
    log::Capture cap;
    publish_cmd::repair_published(*db, dir, "p1", "列出版本");
    EXPECT_NE(cap.err().find(c.said), std::string::npos) << cap.err();
    EXPECT_EQ(cap.err().find("交付副本不在"), std::string::npos) << cap.err();
    if (c.replaced) {
      EXPECT_FALSE(fs::is_symlink(copy()));
      EXPECT_EQ(file_bytes(copy()), newest);
    } else {
      EXPECT_TRUE(fs::is_directory(copy()));
    }
    EXPECT_EQ(file_bytes(elsewhere), link_target_before);
    fs::remove_all(copy());
  }
}

TEST_F(Publish, PlayOnlyWorkWarnsAboutJudgedObjects) {
  auto level_with = [](std::vector<std::string> caps) {
    artifact::ArtifactLevel l;
    l.id = "lv";
    l.name = "关";
    l.level_type = "NORMAL";
    for (auto& c : caps) {
      artifact::ArtifactObject o;
      o.cap = c;
      l.objects.push_back(o);
    }
    return l;
  };
  for (const std::string kind : {"show", "interactive"}) {
    store::set_meta(*db, "work_kind", kind);
    PublishRequest r;
    r.profile_id = "p1";
    r.levels = std::vector{level_with({"ELIMINATE", "SAFE"}), level_with({"TRAP", "ELIMINATE", "eliminate"})};
    log::Capture cap;
    const auto res = publish_cmd::publish_version(*db, place(), std::move(r));
    const auto a = artifact::read_artifact(file_bytes(copy()));
    if (kind == "show") {
      EXPECT_EQ(res.warnings, std::vector<std::string>{"作品类型是「只播放」（待机/展示/特效），但关卡里有 3 个判定元件（蓝/红）："
                                                       "它们只会当灯色，不会消除、不会扣分"});
      EXPECT_EQ(a.judge, artifact::JudgeMode::Playback);
      EXPECT_NE(cap.out().find("[publish] 作品类型：show → 判定模式：只播放（不判分）"), std::string::npos);
    } else {
      EXPECT_TRUE(res.warnings.empty());
      EXPECT_EQ(a.judge, artifact::JudgeMode::Score);
    }
  }
}

TEST_F(Publish, ScreenPagesGoIntoTheArtifactAndChangesAreReported) {
  const fs::path screens = dir / u8("屏幕");
  ASSERT_TRUE(fs::exists(screens / u8("主屏") / "index.html")) << "the starter page";
  auto with_screens = [&] {
    PublishRequest r;
    r.profile_id = "p1";
    r.bake_in_engine = true;
    auto p = place();
    p.screen_root = dir;
    return publish_cmd::publish_version(*db, p, std::move(r));
  };
  {
    log::Capture cap;
    with_screens();
    EXPECT_NE(cap.out().find("[publish] 屏幕页面 1 块（主屏），已打进产物"), std::string::npos) << cap.out();
  }
  const auto a = artifact::read_artifact(file_bytes(copy()));
  ASSERT_EQ(a.screens.size(), 1u);
  EXPECT_EQ(a.screens[0].id, "主屏");
  const auto stored = nlohmann::json::parse(*store::get_meta(*db, "screens_manifest"));
  EXPECT_TRUE(stored["主屏"].contains("index.html"));

  { std::ofstream(screens / u8("主屏") / "index.html", std::ios::app) << "<!-- changed -->"; }
  { std::ofstream(screens / u8("主屏") / "a.css") << "body{}"; }
  log::Capture cap;
  with_screens();
  EXPECT_NE(cap.out().find("[publish] 屏幕页有改动：主屏（改 1 / 增 1 / 删 0）"), std::string::npos) << cap.out();

  // Without a screen folder no page is gathered, and the manifest still
  // follows the artifact.
  publish();
  EXPECT_EQ(store::get_meta(*db, "screens_manifest"), "{}");
}

TEST(PublishScreens, ChangeReportOverBothManifests) {
  using nlohmann::json;
  const json old = json::parse(R"({"b": {"i.html": "1", "x.js": "2"}, "a": {"i.html": "1"}, "gone": {"k": "1"},
                                   "same": {"i": "1"}, "odd": 5})");
  const json neu = json::parse(R"({"a": {"i.html": "1", "n.css": "3"}, "b": {"i.html": "9"}, "same": {"i": "1"},
                                   "odd": {"p": "1"}})");
  EXPECT_EQ(publish_cmd::screens_change_report(old, neu),
            (std::vector<std::string>{"a（改 0 / 增 1 / 删 0）", "b（改 1 / 增 0 / 删 1）", "gone（改 0 / 增 0 / 删 1）",
                                      "odd（改 0 / 增 1 / 删 0）"}));
  EXPECT_TRUE(publish_cmd::screens_change_report(json("not an object"), json::object()).empty());
}

TEST_F(Publish, MediaOfTheContentAreEmbeddedOnceInFirstUseOrder) {
  artifact::ArtifactLevel one;
  one.sounds.push_back(artifact::ArtifactSound{0, 10, "res_std_tile_wrong"});
  artifact::ArtifactObject o;
  o.sound_resource_id = "res_std_tile_correct";
  one.objects = {o, o};
  artifact::ExitExt ext;
  ext.sfx = "res_missing";
  one.next_ext = ext;
  artifact::ArtifactLevel clip;
  clip.sounds.push_back(artifact::ArtifactSound{0, 10, "res_std_tile_wrong"});
  clip.on_lose_ext = ext;
  clip.on_win_ext = artifact::ExitExt{};
  EXPECT_EQ(publish_cmd::media_ids({one}, {clip}),
            (std::vector<std::string>{"res_std_tile_wrong", "res_std_tile_correct", "res_missing"}));

  log::Capture cap;
  const auto media = publish_cmd::collect_media(*db, dir / u8("素材"), {one}, {clip});
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].id, "res_std_tile_wrong");
  EXPECT_EQ(media[0].mime, "audio/mpeg");
  EXPECT_EQ(media[1].id, "res_std_tile_correct");
  EXPECT_NE(cap.err().find("[publish] ⚠ 素材 res_missing 读不到，产物里不会有它："), std::string::npos) << cap.err();
}

TEST(PublishLogText, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"交付产物/p1", "交付产物/p1"},
                                         {"a\nb", "a\\nb"},
                                         {"a\r\n[publish] 版本 9.9.9 已生成", "a\\r\\n[publish] 版本 9.9.9 已生成"},
                                         {"t\tab", "t\\tab"},
                                         {std::string("x\0y", 3), "x\\x00y"},
                                         {"\x1b[2Jz\x7f", "\\x1b[2Jz\\x7f"},
                                         {"bad\xff", "bad\xef\xbf\xbd"}})
    EXPECT_EQ(publish_cmd::log_text(c.in), c.out) << c.in;
}

// A database restored from a snapshot taken before two publishes: every
// listing, deletion and publish after it keeps both archives, names them,
// and never gives their numbers again.
TEST_F(Publish, ArchivesWithoutARowAreKeptNamedAndTheirNumbersNeverGivenAgain) {
  const fs::path snap = t / "before.sqlite";
  store::backup_file(dir / "data.sqlite", snap);
  publish();
  publish();
  const std::string a0 = file_bytes(archive("1.0.0")), a1 = file_bytes(archive("1.0.1"));
  auto restore = [&] {
    db.reset();
    for (const char* side : {"data.sqlite-wal", "data.sqlite-shm"}) fs::remove(dir / side);
    fs::copy_file(snap, dir / "data.sqlite", fs::copy_options::overwrite_existing);
    db = store::open(dir / "data.sqlite");
  };
  // A publish with this test's log capture: its version or its message.
  auto logged_publish = [&](std::optional<std::string> version) -> std::string {
    PublishRequest r;
    r.profile_id = "p1";
    r.version = std::move(version);
    r.bake_in_engine = true;
    try {
      return publish_cmd::publish_version(*db, place(), std::move(r)).version;
    } catch (const Error& e) {
      return e.message();
    }
  };
  struct Case {
    const char* name;
    std::function<std::string()> act;  // what the call answers
    std::string answer;
    bool repairs = true;  // the repair ran and named the kept archives
  };
  const std::vector<Case> cases = {
      {"listing", [&] { publish_cmd::repair_published(*db, dir, "p1", "列出版本"); return std::string(); }, ""},
      {"given number of a kept archive", [&] { return logged_publish("1.0.1"); },
       "版本 1.0.1 的归档已在「交付产物/p1」里（没有版本记录，也许来自恢复的工程库）：它保留着，换个版本号，或用默认的下一版",
       false},
      {"default publish", [&] { return logged_publish(std::nullopt); }, "1.0.2"},
      {"given version below", [&] { return logged_publish("0.9.0"); }, "0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    log::Capture cap;
    EXPECT_EQ(c.act(), c.answer);
    EXPECT_EQ(file_bytes(archive("1.0.0")), a0);
    EXPECT_EQ(file_bytes(archive("1.0.1")), a1);
    if (c.repairs) {
      EXPECT_NE(cap.err().find("归档 " + archive("1.0.1").string() + " 没有版本记录"), std::string::npos) << cap.err();
    }
    EXPECT_EQ(cap.err().find("已删除"), std::string::npos) << cap.err();
    fs::remove(archive("1.0.2"));
    fs::remove(archive("0.9.0"));
  }
  // A default after the newest row on another base goes past the kept ones
  // of its own base too.
  restore();
  publish("1.0.5");
  EXPECT_EQ(publish().version, "1.0.6");
  EXPECT_EQ(q("SELECT count(*) AS v FROM publish_versions"), "2");
}

// The listing's repair removes what runs no longer alive were writing: a
// staged archive without a row and every temporary file of the writer,
// however big; what a live run or someone else owns stays.
TEST_F(Publish, TheRepairRemovesEveryTemporaryOfADeadWriter) {
  publish();
  const std::string dead = std::to_string(stop_test::dead_pid());
  const fs::path folder = delivery() / "p1";
  const std::vector<fs::path> gone = {
      folder / (".1.0.42.vrka." + dead + ".publishing"),
      folder / ("..1.0.42.vrka." + dead + ".publishing.tmp-" + fsx::temp_host_tag() + "-" + dead + "-0"),
      folder / (".1.0.43.vrka.tmp-" + fsx::temp_host_tag() + "-" + dead + "-1"),
      delivery() / ("..artifact_p1.vrka." + dead + ".publishing.tmp-" + fsx::temp_host_tag() + "-" + dead + "-2"),
      delivery() / (".artifact_p1.vrka.tmp-" + fsx::temp_host_tag() + "-" + dead + "-3"),
  };
  const std::vector<fs::path> kept = {
      folder / "..1.0.42.vrka.1.publishing.tmp-1-0",  // process 1 runs
      folder / (".notes.txt.tmp-" + dead + "-0"),      // not an archive's
      folder / "1.0.9.vrka",                           // a final archive without a row
  };
  for (const auto& p : gone) std::ofstream(p) << std::string(1 << 16, 'x');
  for (const auto& p : kept) std::ofstream(p) << "keep";
  log::Capture cap;
  publish_cmd::repair_published(*db, dir, "p1", "列出版本");
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(file_bytes(p), "keep") << p;
  EXPECT_NE(cap.err().find("归档 " + (folder / "1.0.9.vrka").string() + " 没有版本记录"), std::string::npos)
      << cap.err();
}

// A version that another publish recorded while this one wrote its files
// (one that got past the project's lock) is not recorded twice: the version
// is chosen again with the row inserted, and this publish fails whole.
TEST_F(Publish, AVersionRecordedMeanwhileIsNotRecordedTwice) {
  publish();
  const std::string copy_before = file_bytes(copy());
  publish_cmd::set_publish_step_hook([&](std::string_view at) {
    if (at != "delivery-staged") return;
    auto other = store::open(dir / "data.sqlite");
    store::PublishVersion row;
    row.id = "pv_other";
    row.profile_id = "p1";
    row.version = "1.0.1";
    row.artifact_path = archive("1.0.1").string();
    store::insert_publish_version(*other, row);
  });
  const std::string m = publish_error(std::nullopt);
  publish_cmd::set_publish_step_hook({});
  EXPECT_EQ(m, "版本 1.0.1 在这次发布写产物时已被另一个发布用掉：这次发布没有执行；已发布的产物没有改动");
  EXPECT_EQ(q("SELECT group_concat(id) AS v FROM publish_versions WHERE version = '1.0.1'"), "pv_other");
  EXPECT_EQ(file_bytes(copy()), copy_before);
  EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.0.vrka"}));
}

// A version that a deletion took away while this publish wrote its files
// changes which version comes next: the publish fails whole and says that
// the versions changed, not that another publish used its number.
TEST_F(Publish, AVersionDeletedMeanwhileIsNamedAsAChangeOfTheVersions) {
  publish();
  const std::string id = store::get_publish_version(*db, "p1", "1.0.0")->id;
  publish_cmd::set_publish_step_hook([&](std::string_view at) {
    if (at != "delivery-staged") return;
    auto other = store::open(dir / "data.sqlite");
    publish_cmd::delete_version(*other, dir, id);
  });
  const std::string m = publish_error(std::nullopt);
  publish_cmd::set_publish_step_hook({});
  EXPECT_EQ(m, "版本 1.0.1 没有发布：这次发布运行时版本有了变化（另有版本被删除或发布），现在的下一版是 1.0.0："
               "这次发布没有执行；已发布的产物没有改动，再发布一次即可");
  EXPECT_EQ(q("SELECT count(*) AS n FROM publish_versions"), "0");
  EXPECT_EQ(listing(delivery()), std::vector<std::string>{"p1"});
}

// Two deletions of one version at once: only the one whose own statement
// removed the row reports it deleted; the other answers that the record is
// gone, and the archive it had moved aside goes too.
TEST_F(Publish, OfTwoDeletionsOfOneVersionOnlyOneSucceeds) {
  for (const char* step : {"delete-hidden", "delete-copied"}) {
    SCOPED_TRACE(step);
    publish();
    const auto v1 = publish();
    const std::string id = store::get_publish_version(*db, "p1", v1.version)->id;
    const std::string older = file_bytes(archive(v1.previous_version.value()));
    std::string inner;
    bool ran = false;
    publish_cmd::set_publish_step_hook([&](std::string_view at) {
      if (at != step || ran) return;
      ran = true;
      auto other = store::open(dir / "data.sqlite");
      inner = message_of([&] { EXPECT_EQ(publish_cmd::delete_version(*other, dir, id).deleted, v1.version); });
    });
    log::Capture quiet;
    const std::string outer = message_of([&] { publish_cmd::delete_version(*db, dir, id); });
    publish_cmd::set_publish_step_hook({});
    EXPECT_EQ(inner, "(no error)");
    EXPECT_EQ(outer, "版本记录不存在: " + id);
    EXPECT_FALSE(store::get_publish_version_by_id(*db, id));
    EXPECT_EQ(listing(delivery()),
              (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/" + *v1.previous_version + ".vrka"}));
    EXPECT_EQ(file_bytes(copy()), older);
    // The next round starts over.
    start_over();
  }
}

// On a full disk a version can still be deleted: an older one without
// writing anything (the delivery copy holds the newest and stays as it is),
// the newest one by letting its delivery copy go before the older archive is
// copied in; when even that does not fit, nothing changes and the message
// names the disk.
TEST_F(Publish, AFullDiskDoesNotStopADeletion) {
  publish();
  publish();
  publish();
  auto id_of = [&](const std::string& version) { return store::get_publish_version(*db, "p1", version)->id; };
  const std::string newest = file_bytes(archive("1.0.2")), middle = file_bytes(archive("1.0.1"));
  log::Capture quiet;

  struct stat before {};
  ASSERT_EQ(::stat(copy().c_str(), &before), 0);
  fsx::inject_write_failure(1, ENOSPC);
  EXPECT_EQ(publish_cmd::delete_version(*db, dir, id_of("1.0.0")), (publish_cmd::DeleteResult{"1.0.0", "1.0.2"}));
  struct stat after {};
  ASSERT_EQ(::stat(copy().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
  EXPECT_EQ(file_bytes(copy()), newest);
  EXPECT_FALSE(fs::exists(archive("1.0.0")));

  // The injected failure is still armed: it hits the copy of the newest
  // deletion, which then changes nothing.
  const std::string id2 = id_of("1.0.2");
  EXPECT_EQ(message_of([&] { publish_cmd::delete_version(*db, dir, id2); }),
            "删除版本 1.0.2 失败：交付副本换不成版本 1.0.1 的归档（「" + delivery().string() +
                "」所在的磁盘：写临时文件失败：" + std::strerror(ENOSPC) + "）：这个版本没有删除，仍是最新版");
  fsx::inject_write_failure(0, 0);
  EXPECT_TRUE(store::get_publish_version_by_id(*db, id2));
  EXPECT_EQ(file_bytes(archive("1.0.2")), newest);
  EXPECT_EQ(file_bytes(copy()), newest);
  EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.1.vrka", "p1/1.0.2.vrka"}));

  EXPECT_EQ(publish_cmd::delete_version(*db, dir, id2), (publish_cmd::DeleteResult{"1.0.2", "1.0.1"}));
  EXPECT_EQ(file_bytes(copy()), middle);
  EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.1.vrka"}));
}

// A deletion stopped by SIGINT or SIGTERM before its row goes answers that
// it was stopped and leaves the version whole; once the row is gone the
// interrupt came too late: the deletion answers that it is done and the
// process ends with 0.
TEST_F(Publish, AnInterruptedDeletionAnswersWhatHappened) {
  publish();
  const auto v1 = publish();
  const std::string id = store::get_publish_version(*db, "p1", "1.0.1")->id;
  const std::string newest = file_bytes(archive("1.0.1")), older = file_bytes(archive("1.0.0"));
  struct Case {
    const char* step;
    int sig;
    bool gone;
  } cases[] = {{"delete-hidden", SIGINT, false}, {"delete-copied", SIGTERM, false}, {"delete-recorded", SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const stop_test::Interrupted r =
        stop_test::run_interrupted(c.sig, c.step, "publish.delete-interrupted", {{"dir", dir.string()}, {"id", id}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.gone ? 0 : 128 + c.sig);
    EXPECT_EQ(r.said, c.gone ? "ok" : "删除被中断：收到停止信号，版本 1.0.1 没有删除；已发布的产物没有改动");
    EXPECT_EQ(store::get_publish_version_by_id(*db, id).has_value(), !c.gone);
    if (c.gone) {
      EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.0.vrka"}));
      EXPECT_EQ(file_bytes(copy()), older);
    } else {
      EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.0.vrka", "p1/1.0.1.vrka"}));
      EXPECT_EQ(file_bytes(archive("1.0.1")), newest);
      EXPECT_EQ(file_bytes(copy()), newest);
    }
  }
  EXPECT_EQ(v1.version, "1.0.1");
}

// Overwrites `n` bytes of the file at `at` in place, keeping its size.
void overwrite(const fs::path& p, std::size_t at, std::string_view bytes) {
  std::string body = fsx::read_file(p);
  ASSERT_LE(at + bytes.size(), body.size());
  body.replace(at, bytes.size(), bytes);
  fsx::atomic_write(p, body);
}

// An archive that is not the file its row recorded is copied nowhere: 22
// bytes written over it, a 3 GiB sparse file in its place, or damage at its
// recorded size (8 bytes in the middle, the head, all of it zeros) told by
// the digest its row keeps, or, in a row of an earlier build without one,
// by the archive no longer reading as an artifact. The listing's repair
// keeps the delivery copy that still matches the row and says so, play and
// export refuse the archive, a deletion of an older version leaves the copy
// alone, and a deletion of the newest is refused rather than rolling the
// copy back to such an archive. Nothing is written densely.
TEST_F(Publish, AnArchiveThatFailsItsRowIsCopiedNowhere) {
  enum class Told { by_size, by_digest, by_reading };
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    std::optional<std::uint64_t> size;  // none: the recorded size
    bool digest;                         // the rows keep their archive's digest
    Told told;
  };
  const auto middle = [](const fs::path& p) { overwrite(p, fs::file_size(p) / 2, std::string(8, '\0')); };
  const auto head = [](const fs::path& p) { overwrite(p, 0, "XXXXXXXX"); };
  const auto zeros = [](const fs::path& p) { fsx::atomic_write(p, std::string(fs::file_size(p), '\0')); };
  const std::vector<Damage> damages = {
      {"22 bytes", [](const fs::path& p) { fsx::atomic_write(p, "twenty-two bytes here!"); }, 22, true, Told::by_size},
      {"a 3 GiB sparse file", make_sparse, std::uint64_t{3} << 30, true, Told::by_size},
      {"8 bytes in the middle", middle, std::nullopt, true, Told::by_digest},
      {"the head", head, std::nullopt, true, Told::by_digest},
      {"all zeros", zeros, std::nullopt, true, Told::by_digest},
      {"8 bytes in the middle, no digest", middle, std::nullopt, false, Told::by_reading},
      {"the head, no digest", head, std::nullopt, false, Told::by_reading},
      {"all zeros, no digest", zeros, std::nullopt, false, Told::by_reading},
  };
  auto id_of = [&](const std::string& version) { return store::get_publish_version(*db, "p1", version)->id; };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    start_over();
    publish();
    publish();
    publish();
    EXPECT_EQ(q("SELECT count(*) AS v FROM publish_versions WHERE length(sha256) = 64"), "3");
    if (!d.digest) store::testing::exec(*db, "UPDATE publish_versions SET sha256 = NULL");
    const std::string intact = file_bytes(copy());
    ASSERT_EQ(intact, file_bytes(archive("1.0.2")));
    const auto recorded = intact.size();
    // What names the damaged archive of `version`.
    auto damaged = [&](const std::string& version, std::uint64_t size) {
      const std::string at = archive(version).string();
      switch (d.told) {
        case Told::by_size:
          return fmt::format("版本 {} 的记录和它的归档对不上：记录是 {} 字节，归档 {} 是 {} 字节", version,
                             store::get_publish_version(*db, "p1", version)->bytes, at, size);
        case Told::by_digest:
          return fmt::format("版本 {} 的归档 {} 和发布时记下的 SHA-256 对不上（大小没变，内容被改过或损坏了）", version, at);
        case Told::by_reading:
          break;
      }
      return fmt::format("版本 {} 的归档 {} 读不出完整的产物（", version, at);
    };

    // The newest archive damaged: the listing names it and keeps the copy.
    d.apply(archive("1.0.2"));
    const std::uint64_t size = d.size.value_or(recorded);
    ASSERT_EQ(fs::file_size(archive("1.0.2")), size);
    {
      log::Capture cap;
      publish_cmd::repair_published(*db, dir, "p1", "列出版本");
      const std::string named =
          d.told == Told::by_reading
              ? fmt::format("最新版 1.0.2 的归档 {} 读不出完整的产物（", archive("1.0.2").string())
              : damaged("1.0.2", size);
      EXPECT_NE(cap.err().find(named), std::string::npos) << cap.err();
      if (d.told == Told::by_reading)
        EXPECT_NE(cap.err().find(fmt::format("交付副本 {} 没有换成它，保持原样", copy().string())), std::string::npos)
            << cap.err();
      else
        EXPECT_NE(cap.err().find(fmt::format("交付副本 {} 和最新版 1.0.2 的记录相符（{} 字节）：保留不动，没有换成对不上记录的归档",
                                             copy().string(), recorded)),
                  std::string::npos)
            << cap.err();
    }
    EXPECT_EQ(file_bytes(copy()), intact);
    EXPECT_EQ(fs::file_size(archive("1.0.2")), size);
    EXPECT_LT(allocated(delivery()), std::uint64_t{16} << 20);
    // Play and export read it only when it is the file its row recorded.
    if (d.told != Told::by_reading) {
      const std::string m = message_of([&] { publish_cmd::read_archive(dir, *store::get_publish_version(*db, "p1", "1.0.2")); });
      EXPECT_EQ(m.rfind(damaged("1.0.2", size), 0), 0u) << m;
    }

    // An older version goes without touching the copy.
    {
      log::Capture quiet;
      EXPECT_EQ(publish_cmd::delete_version(*db, dir, id_of("1.0.0")), (publish_cmd::DeleteResult{"1.0.0", "1.0.2"}));
    }
    EXPECT_EQ(file_bytes(copy()), intact);

    // The archive the copy would roll back to damaged: the newest is not
    // deleted, and nothing changes.
    fsx::atomic_write(archive("1.0.2"), intact);
    d.apply(archive("1.0.1"));
    const auto before = listing(delivery());
    {
      log::Capture quiet;
      const std::string m = message_of([&] { publish_cmd::delete_version(*db, dir, id_of("1.0.2")); });
      EXPECT_EQ(m.rfind("删除版本 1.0.2 没有执行：删掉它后最新版是 1.0.1，而" + damaged("1.0.1", size), 0), 0u) << m;
      EXPECT_NE(m.find("——交付副本不会换成对不上记录的归档：什么也没有改动"), std::string::npos) << m;
    }
    EXPECT_EQ(listing(delivery()), before);
    EXPECT_EQ(file_bytes(copy()), intact);
    EXPECT_EQ(file_bytes(archive("1.0.2")), intact);
    EXPECT_TRUE(store::get_publish_version(*db, "p1", "1.0.2"));
    EXPECT_LT(allocated(delivery()), std::uint64_t{16} << 20);
  }
}

// A delivery copy that differs from the newest archive and is no other
// archive: the repair replaces it with an archive its row vouches for by
// its digest; for a row of an earlier build, which keeps none, only when
// the archive reads as a whole artifact and the copy does not, naming what
// it did.
TEST_F(Publish, AChangedDeliveryCopyIsReplacedOnlyByAnArchiveItsRowVouchesFor) {
  struct Case {
    const char* name;
    bool digest;
    bool copy_is_an_artifact;  // else zeros of its length
    bool replaced;
  };
  const Case cases[] = {
      {"with a digest, a damaged copy", true, false, true},
      {"with a digest, another artifact", true, true, true},
      {"without a digest, a damaged copy", false, false, true},
      {"without a digest, another artifact", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    publish();
    publish();
    // An artifact that is no archive of the profile any more: the first
    // version's, deleted.
    const std::string other = file_bytes(archive("1.0.0"));
    {
      log::Capture quiet;
      publish_cmd::delete_version(*db, dir, store::get_publish_version(*db, "p1", "1.0.0")->id);
    }
    if (!c.digest) store::testing::exec(*db, "UPDATE publish_versions SET sha256 = NULL");
    const std::string newest = file_bytes(archive("1.0.1"));
    const std::string changed = c.copy_is_an_artifact ? other : std::string(newest.size(), '\0');
    ASSERT_NE(changed, newest);
    fsx::atomic_write(copy(), changed);
    log::Capture cap;
    publish_cmd::repair_published(*db, dir, "p1", "列出版本");
    EXPECT_EQ(file_bytes(copy()), c.replaced ? newest : changed);
    EXPECT_EQ(file_bytes(archive("1.0.1")), newest);
    if (c.replaced)
      EXPECT_NE(cap.err().find("交付副本和最新版 1.0.1 的归档不同，也不是别的哪个归档（被改过，或上次发布没写完）：已换成 1.0.1 的归档"),
                std::string::npos)
          << cap.err();
    else
      EXPECT_NE(cap.err().find(fmt::format("交付副本 {} 和最新版 1.0.1 的归档不同，也不是别的哪个归档，两个都读得出完整的产物；"
                                           "最新版的记录里没有可以核对的摘要（较早的版本发布的），分不出哪个是发布时的："
                                           "交付副本保留不动",
                                           copy().string())),
                std::string::npos)
          << cap.err();
  }
}

// A missing delivery copy of a version of an earlier build (no digest in
// its row) is refilled from the archive only once the digest of what it is
// written from is noted: with the database full the copy stays missing,
// named, and nothing is recorded; with room again it is refilled, and no
// later repair takes it for a witness of the archive.
TEST_F(Publish, ACopyIsRefilledFromAnArchiveOnlyOnceThatIsNoted) {
  publish();
  store::testing::exec(*db, "UPDATE publish_versions SET sha256 = NULL");
  const std::string bytes = file_bytes(archive("1.0.0"));
  fs::remove(copy());
  {
    log::Capture cap;
    store::inject_write_failure(ENOSPC);
    publish_cmd::repair_published(*db, dir, "p1", "列出版本");
    store::inject_write_failure(0);
    EXPECT_NE(cap.err().find("最新版 1.0.0 的归档没能记作交付副本的来源（"), std::string::npos) << cap.err();
    EXPECT_NE(cap.err().find("）：交付副本这次没有换成它，下次再做"), std::string::npos) << cap.err();
  }
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_FALSE(store::get_meta(*db, "delivery_copy_from_archive:p1"));
  for (int run = 0; run < 2; ++run) {
    log::Capture cap;
    publish_cmd::repair_published(*db, dir, "p1", "列出版本");
    EXPECT_EQ(cap.out().find("已记下归档的 SHA-256"), std::string::npos) << cap.out();
  }
  EXPECT_EQ(file_bytes(copy()), bytes);
  EXPECT_EQ(store::get_meta(*db, "delivery_copy_from_archive:p1"), hash::sha256_hex(bytes));
  EXPECT_EQ(q("SELECT count(*) AS v FROM publish_versions WHERE sha256 IS NOT NULL"), "0");
}

// A stored sound far past the largest sound an import takes in (a 3 GiB
// sparse file where the level's sound was) is refused from its size, the
// bound named, and left out of the content; it is never read.
TEST_F(Publish, ASoundPastTheImportBoundIsLeftOutUnread) {
  const fs::path media = dir / u8("素材");
  const fs::path stored = resource::resource_path(*db, media, "res_std_tile_wrong");
  make_sparse(stored);
  artifact::ArtifactLevel one;
  one.sounds.push_back(artifact::ArtifactSound{0, 10, "res_std_tile_wrong"});
  one.sounds.push_back(artifact::ArtifactSound{0, 10, "res_std_tile_correct"});
  log::Capture cap;
  const auto got = publish_cmd::collect_media(*db, media, {one}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "res_std_tile_correct");
  EXPECT_NE(cap.err().find(fmt::format("[publish] ⚠ 素材 res_std_tile_wrong 读不到，产物里不会有它：{}：文件过大（3221225472 "
                                       "字节，上限 {} 字节），不读",
                                       stored.string(), resource::kMaxAudioImportBytes)),
            std::string::npos)
      << cap.err();
  EXPECT_LT(allocated(media), std::uint64_t{16} << 20);
}

// A deletion of the newest version that cannot write, with the database open
// elsewhere so that its -wal stays: a full disk at the new delivery copy, at
// the database's own write alone (the copy fitted by a few KB), or at every
// write once the new copy is written beside the old one. It changes
// nothing: the row, the archive and the delivery copy stay as they were
// (nothing is left that needs room to be put back), no staged file is left,
// and the message names the disk of the file it could not write. With room
// again the deletion goes through.
TEST_F(Publish, AFailedDeletionOfTheNewestChangesNothing) {
  publish();
  publish();
  publish();
  const auto elsewhere = store::open(dir / "data.sqlite");
  ASSERT_TRUE(store::get_publish_version(*elsewhere, "p1", "1.0.2"));
  ASSERT_TRUE(fs::exists(dir / "data.sqlite-wal"));
  const std::string newest = file_bytes(archive("1.0.2")), middle = file_bytes(archive("1.0.1"));
  const std::string id = store::get_publish_version(*db, "p1", "1.0.2")->id;
  const auto before = listing(delivery());
  const std::string copy_full = "删除版本 1.0.2 失败：交付副本换不成版本 1.0.1 的归档（「" + delivery().string() +
                                "」所在的磁盘：写临时文件失败：" + std::strerror(ENOSPC) + "）：这个版本没有删除，仍是最新版";
  const std::string database_full = "删除版本 1.0.2 没有执行：工程库「" + (dir / "data.sqlite").string() +
                                    "」所在的磁盘满了，删除记录写不进去：什么也没有改动（版本、它的归档和交付副本都还在）；"
                                    "在这块磁盘上腾出空间再试";
  struct Case {
    const char* step;
    bool files_full, database_writes_full;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"delete-hidden", true, false, copy_full},
      {"delete-hidden", false, true, database_full},
      {"delete-copied", true, true, database_full},
  };
  const auto room_again = [] {
    fsx::inject_write_failure(0, 0);
    store::inject_write_failure(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " → " + c.message.substr(0, 40));
    publish_cmd::set_publish_step_hook([&](std::string_view at) {
      if (at != c.step) return;
      if (c.files_full) fsx::inject_write_failure(1, ENOSPC);
      if (c.database_writes_full) store::inject_write_failure(ENOSPC);
    });
    std::string m;
    {
      log::Capture quiet;
      m = message_of([&] { publish_cmd::delete_version(*db, dir, id); });
    }
    room_again();
    publish_cmd::set_publish_step_hook({});
    EXPECT_EQ(m, c.message);
    EXPECT_TRUE(store::get_publish_version_by_id(*db, id));
    EXPECT_EQ(file_bytes(archive("1.0.2")), newest);
    EXPECT_EQ(file_bytes(copy()), newest);
    EXPECT_EQ(listing(delivery()), before);
    EXPECT_TRUE(fs::exists(dir / "data.sqlite-wal"));
  }
  log::Capture quiet;
  EXPECT_EQ(publish_cmd::delete_version(*db, dir, id), (publish_cmd::DeleteResult{"1.0.2", "1.0.1"}));
  EXPECT_EQ(file_bytes(copy()), middle);
  EXPECT_FALSE(store::get_publish_version_by_id(*elsewhere, id));
}

// A deletion while another program keeps the database busy (a long compile
// writing it) waits SQLite's busy time, then answers that nothing changed,
// naming the holder of the project's edit lock: never SQLite's bare
// "database is locked", and the delivery copy is still the newest archive.
TEST_F(Publish, ADeletionBesideABusyDatabaseNamesTheHolderAndChangesNothing) {
  publish();
  publish();
  const std::string id = store::get_publish_version(*db, "p1", "1.0.1")->id;
  const std::string newest = file_bytes(archive("1.0.1"));
  const std::string holder = cmd::instance_id("cli");
  store::set_editor_lock(*db, holder, true);
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, done = false;
  std::thread compile([&] {
    auto other = store::open(dir / "data.sqlite");
    store::transaction(*other, [&] {
      store::set_meta(*other, "compiling", "1");
      std::unique_lock lk(mu);
      writing = true;
      cv.notify_all();
      cv.wait(lk, [&] { return done; });
    });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return writing; });
  }
  std::string m;
  {
    log::Capture quiet;
    m = message_of([&] { publish_cmd::delete_version(*db, dir, id); });
  }
  {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  compile.join();
  EXPECT_EQ(m, "删除版本 1.0.1 没有执行：工程库正被另一个程序写着（" + holder +
                   "），一直没等到它写完：什么也没有改动；等它结束后再试");
  EXPECT_TRUE(store::get_publish_version_by_id(*db, id));
  EXPECT_EQ(file_bytes(archive("1.0.1")), newest);
  EXPECT_EQ(file_bytes(copy()), newest);
  EXPECT_EQ(listing(delivery()), (std::vector<std::string>{"artifact_p1.vrka", "p1", "p1/1.0.0.vrka", "p1/1.0.1.vrka"}));
}

// A deletion and a publish of one project at once take turns: whichever has
// its turn first (held at a step, the other started then), the other waits
// for it, reads the versions it left, and answers what is true; the
// delivery copy ends as the newest archive.
TEST_F(Publish, ADeletionAndAPublishAtOnceTakeTurns) {
  struct Case {
    const char* name;
    const char* held_at;     // the step the first one is held at
    bool deletion_first;
    std::string published;   // what the publish answers
    std::optional<std::string> previous;
    std::optional<std::string> latest;  // what the deletion answers
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"a publish during a deletion", "delete-hidden", true, "1.0.1", "1.0.0", "1.0.0", "1.0.0,1.0.1"},
      {"a deletion during a publish", "archive-staged", false, "1.0.2", "1.0.1", "1.0.2", "1.0.0,1.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    publish();
    publish();
    const std::string id = store::get_publish_version(*db, "p1", "1.0.1")->id;

    std::mutex mu;
    std::condition_variable cv;
    bool held = false, other_waits = false, other_done = false;
    const auto main_thread = std::this_thread::get_id();
    std::string published, deleted;
    auto run_publish = [&] {
      try {
        PublishRequest req;
        req.profile_id = "p1";
        req.bake_in_engine = true;
        const auto r = publish_cmd::publish_version(*db, place(), std::move(req));
        published = r.version + " after " + r.previous_version.value_or("-");
      } catch (const Error& e) {
        published = e.message();
      }
    };
    auto run_deletion = [&] {
      try {
        const auto r = publish_cmd::delete_version(*db, dir, id);
        deleted = r.deleted + " → " + r.latest.value_or("-");
      } catch (const Error& e) {
        deleted = e.message();
      }
    };
    std::thread other;
    publish_cmd::set_publish_step_hook([&](std::string_view at) {
      if (std::this_thread::get_id() != main_thread) {
        // The other one is about to wait for its turn.
        if (at != "versions-lock") return;
        std::lock_guard lk(mu);
        other_waits = true;
        cv.notify_all();
        return;
      }
      if (at != c.held_at || held) return;
      held = true;
      // The first one holds its turn here; the other starts now, and this
      // one goes on once the other waits for its turn (or, were there no
      // turns, has ended).
      other = std::thread([&] {
        if (c.deletion_first) run_publish();
        else run_deletion();
        std::lock_guard lk(mu);
        other_done = true;
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return other_waits || other_done; });
    });
    {
      log::Capture quiet;
      if (c.deletion_first) run_deletion();
      else run_publish();
      other.join();
    }
    publish_cmd::set_publish_step_hook({});
    EXPECT_EQ(published, c.published + " after " + c.previous.value_or("-"));
    EXPECT_EQ(deleted, "1.0.1 → " + c.latest.value_or("-"));
    EXPECT_EQ(q("SELECT group_concat(version) AS v FROM (SELECT version FROM publish_versions ORDER BY version)"),
              c.rows);
    EXPECT_EQ(file_bytes(copy()), file_bytes(archive(c.published)));
    EXPECT_EQ(artifact::read_artifact(file_bytes(copy())).version, c.published);
  }
}
