#include "editor/publish/publish.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/test_util.hpp"
#include "editor/publish/test_util.hpp"
#include "editor/stage/test_util.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/test_util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace tavik;
using Json = nlohmann::json;
using project::testing::AppDataScope;
using project::testing::TempDir;
using project::testing::u8;
using stage_project::testing::error_of;

namespace {

// A compiled project with a level, a profile "p1" on a loopback device and
// one published version of it carrying the standard step sound.
class PublishCommands : public ::testing::Test {
protected:
  AppDataScope app;
  TempDir t;
  fs::path dir = t / "floor";
  store::PoolPtr db;
  lib::PublishProject proj;

  void SetUp() override {
    project::NewProjectRequest req;
    req.name = "floor";
    req.grid_w = 3;
    req.grid_h = 2;
    log::Capture quiet;
    project::create_project(dir, req);
    db = store::open(dir / "data.sqlite");
    lib::testing::compile_with_loopback_profile(*db, dir,
                                                "## 第一关\n```json\n"
                                                R"({"grid": [3, 2], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}]})"
                                                "\n```\n",
                                                6);
    proj.dir = dir;
    proj.media_dir = dir / u8("素材");
  }

  publish_cmd::PublishResult publish(std::optional<std::string> version = std::nullopt) {
    publish_cmd::PublishRequest req;
    req.profile_id = "p1";
    req.version = std::move(version);
    req.bake_in_engine = true;
    auto content = publish_cmd::bake_content(*db, proj.media_dir);
    req.resources = content.resources;
    log::Capture quiet;
    return lib::publish_version(*db, proj, std::move(req));
  }
};

}  // namespace

TEST(PublishArgs, ResourcesInBothForms) {
  EXPECT_EQ(lib::resources_from_text(R"([{"id": "a", "dataB64": "AAAA", "extra": 1}, ["b", "audio/wav", "AAAA"]])"),
            (std::vector<artifact::ArtifactResource>{{"a", "", "AAAA"}, {"b", "audio/wav", "AAAA"}}));
  for (const char* bad : {R"([{"id": "a"}])", R"([{"id": "a", "id": "b", "dataB64": ""}])", R"(["a"])", "{}"})
    EXPECT_THROW(lib::resources_from_text(bad), json::ReadError) << bad;
}

TEST(PublishVersionsList, CreatedAtAsTheFrontEndReadsIt) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"2026-10-24 08:30:00", "2026-10-24T08:30:00Z"},
           {"2026-10-24T08:30:00Z", "2026-10-24T08:30:00Z"},
           {"  ", ""},
           {" 2026-10-24 08:30:00 ", "2026-10-24T08:30:00Z"}})
    EXPECT_EQ(lib::iso_created_at(in), out) << in;
}

TEST_F(PublishCommands, ListsNewestFirstWithinTheLimit) {
  for (int i = 0; i < 22; ++i) {
    store::PublishVersion row;
    row.id = "pv_" + std::to_string(i);
    row.profile_id = "p1";
    row.version = "1.0." + std::to_string(i);
    row.artifact_path = "a";
    store::insert_publish_version(*db, row);
  }
  const auto all = lib::list_publish_versions(*db, "p1", std::nullopt);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all[0]["version"], "1.0.21");
  std::vector<std::string> keys;
  for (const auto& item : all[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "artifact_path", "bytes", "tile_count", "universe_count",
                                            "level_count", "created_at"}));
  EXPECT_NE(all[0]["created_at"].get<std::string>().find('T'), std::string::npos);
  EXPECT_EQ(all[0]["created_at"].get<std::string>().back(), 'Z');
  EXPECT_TRUE(lib::list_publish_versions(*db, "p1", 0).empty());
  EXPECT_EQ(lib::list_publish_versions(*db, "p1", 3).size(), 3u);
}

TEST_F(PublishCommands, ContentPackWrittenAndReadBack) {
  publish();
  publish();
  const fs::path target = t / "pack";
  const fs::path poster = t / "Cover.PNG";
  { std::ofstream(poster, std::ios::binary) << "png bytes"; }
  lib::ContentPackArgs args;
  args.profile_id = "p1";
  args.version = " v1.0.0 ";
  args.target_dir = target.string();
  args.title = " 第一场 ";
  args.poster = poster.string();
  log::Capture cap;
  const lib::ContentPackDto dto = lib::export_content_pack(*db, proj, args);
  EXPECT_EQ(dto.dir, target.string());
  EXPECT_EQ(dto.version, "1.0.0");
  EXPECT_EQ(dto.play_id, "p1");
  EXPECT_TRUE(dto.warnings.empty());
  const fs::path archive = dir / u8("交付产物") / "p1" / "1.0.0.vrka";
  EXPECT_EQ(fsx::read_file(target / "plays" / "p1" / "play.vrka"), fsx::read_file(archive));
  EXPECT_EQ(fsx::read_file(target / "plays" / "p1" / "poster.png"), "png bytes");
  const auto manifest = Json::parse(fsx::read_file(target / "manifest.json"));
  ASSERT_EQ(manifest["plays"].size(), 1u);
  EXPECT_EQ(manifest["plays"][0]["name"], "第一场");
  EXPECT_EQ(manifest["plays"][0]["version"], "1.0.0");
  EXPECT_EQ(manifest["plays"][0]["poster"], "plays/p1/poster.png");
  // The media the artifact embeds lie beside it as files.
  const auto art = artifact::read_artifact(fsx::read_file(target / "plays" / "p1" / "play.vrka"));
  ASSERT_EQ(art.resources.size(), 1u);
  EXPECT_EQ(art.resources[0].id, "res_std_tile_correct");
  const fs::path media = target / "media" / "res_std_tile_correct.mp3";
  EXPECT_EQ(hash::base64_encode(fsx::read_file(media)), art.resources[0].data_b64);
  std::vector<std::string> want = {(target / "plays/p1/play.vrka").string(), (target / "plays/p1/poster.png").string(),
                                   media.string(), (target / "manifest.json").string()};
  EXPECT_EQ(dto.files, want);
  EXPECT_EQ(dto.bytes, fs::file_size(archive) + 9 + fs::file_size(media) + fs::file_size(target / "manifest.json"));
  EXPECT_NE(cap.out().find("[export_pack] p1 v1.0.0 → " + target.string() + "（4 个文件，"), std::string::npos);
  const auto j = lib::content_pack_json(dto);
  EXPECT_EQ(j.begin().key(), "dir");

  // Without a version the newest one, into 交付产物/content when no folder is named.
  args = {};
  args.profile_id = "p1";
  args.target_dir = "   ";
  args.play_id = "场次";
  const auto newest = lib::export_content_pack(*db, proj, args);
  EXPECT_EQ(newest.version, "1.0.1");
  EXPECT_EQ(newest.dir, (dir / u8("交付产物") / "content").string());
  EXPECT_TRUE(fs::exists(dir / u8("交付产物") / "content" / "plays" / u8("场次") / "play.vrka"));
}

TEST_F(PublishCommands, ContentPackRefusals) {
  publish();
  auto run = [&](std::function<void(lib::ContentPackArgs&)> edit) {
    lib::ContentPackArgs a;
    a.profile_id = "p1";
    a.target_dir = (t / "pack").string();
    edit(a);
    log::Capture quiet;
    return error_of([&] { lib::export_content_pack(*db, proj, a); });
  };
  EXPECT_EQ(run([](auto& a) { a.profile_id = "never"; }), "这个作品还没发布过：先点「发布」生成产物");
  // A version is read as everywhere else; one never published is refused as
  // play refuses it.
  EXPECT_EQ(run([](auto& a) { a.version = "1.0"; }), "版本号要写成 x.y.z（三段数字），收到「1.0」");
  EXPECT_EQ(run([](auto& a) { a.version = "../../../etc/passwd"; }),
            "版本号要写成 x.y.z（三段数字），收到「../../../etc/passwd」");
  EXPECT_EQ(run([](auto& a) { a.version = "v1.0.9"; }), "版本 1.0.9 不存在（可能已被删除），请刷新版本列表");
  EXPECT_EQ(run([](auto& a) { a.play_id = "a/b"; }), "玩法目录名不能用：a/b（别带路径分隔符）");
  EXPECT_EQ(run([&](auto& a) { a.poster = (t / "none.jpg").string(); }).rfind("读取 poster 失败：", 0), 0u);
  EXPECT_FALSE(fs::exists(t / "pack" / "manifest.json"));

  // A resource whose media file is gone is left out with a warning.
  fs::remove_all(dir / u8("素材"));
  lib::ContentPackArgs a;
  a.profile_id = "p1";
  a.target_dir = (t / "pack").string();
  log::Capture quiet;
  const auto dto = lib::export_content_pack(*db, proj, a);
  EXPECT_EQ(dto.warnings,
            std::vector<std::string>{"素材 res_std_tile_correct 在资源库里找不到，已跳过（产物内嵌仍可用）"});
}

TEST_F(PublishCommands, DeleteThroughTheCommand) {
  publish();
  publish();
  const auto id = store::latest_publish_version(*db, "p1")->id;
  log::Capture quiet;
  EXPECT_EQ(lib::delete_publish_version(*db, proj, id), Json::parse(R"({"deleted": "1.0.1", "latest": "1.0.0"})"));
  EXPECT_EQ(error_of([&] { lib::delete_publish_version(*db, proj, id); }), "版本记录不存在: " + id);
}

TEST(PackImage, NameFromTheLabelAndExtension) {
  TempDir t;
  for (auto [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"poster.PNG", "poster.png"}, {"noext", "poster.jpg"}, {"a.b.JPEG", "poster.jpeg"}}) {
    { std::ofstream(t / file) << "x"; }
    EXPECT_EQ(lib::pack_image(t / file, "poster").first, name) << file;
  }
}

// Two publishes of one project at once, the first held at a step: the
// second is refused with the answer `qvx publish` gives, whichever program
// runs either of them, and no version is recorded twice.
TEST_F(PublishCommands, TwoPublishesAtOnceOneIsRefusedAndNoVersionIsRecordedTwice) {
  publish();
  const std::string computer = lib::computer_name();
  // The second publish, as each program takes the project's lock for it.
  auto editor_publish = [&] { publish(); };
  auto qvx_publish = [&] { cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "发布", false); };
  struct Case {
    const char* name;
    bool first_is_qvx;
    std::function<void()> second;
    std::string refusal_head;
  };
  const std::vector<Case> cases = {
      {"editor + editor", false, editor_publish, "另一个发布正在写这个工程（publish-"},
      {"editor + qvx", false, qvx_publish, "另一个发布正在写这个工程（publish-"},
      {"qvx + editor", true, editor_publish, "另一个命令行运行正在写这个工程（cli:" + computer + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false, go_on = false;
    publish_cmd::set_publish_step_hook([&](std::string_view at) {
      if (at != "archive-staged") return;
      std::unique_lock lk(mu);
      if (reached) return;  // only the first publish is held
      reached = true;
      cv.notify_all();
      cv.wait(lk, [&] { return go_on; });
    });
    std::string first_said;
    std::thread first([&] {
      try {
        if (c.first_is_qvx) {
          // What `qvx publish` does around the publish itself.
          cmd::EditLock lock(*db, cmd::instance_id("cli"), false, "发布", false);
          publish_cmd::PublishRequest req;
          req.profile_id = "p1";
          req.bake_in_engine = true;
          publish_cmd::PublishPlace place;
          place.project_dir = dir;
          place.writer = "cli";
          first_said = publish_cmd::publish_version(*db, place, std::move(req)).version;
        } else {
          first_said = publish().version;
        }
      } catch (const Error& e) {
        first_said = e.message();
      }
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return reached; });
    }
    const std::string refused = error_of(c.second);
    {
      std::lock_guard lk(mu);
      go_on = true;
      cv.notify_all();
    }
    first.join();
    publish_cmd::set_publish_step_hook({});
    EXPECT_EQ(refused.rfind(c.refusal_head, 0), 0u) << refused;
    EXPECT_NE(refused.find("）——这次发布没有执行。\n请等它结束后再试"), std::string::npos) << refused;
    EXPECT_EQ(first_said.rfind("1.0.", 0), 0u) << first_said;
    EXPECT_FALSE(store::editor_lock(*db)) << "the first publish gives its lock back";
  }
  EXPECT_EQ(store::testing::scalar(*db, "SELECT count(*) - count(DISTINCT version) AS v FROM publish_versions"), "0");
  EXPECT_EQ(store::list_publish_versions(*db, "p1", 10).size(), 4u);
}

// The editor's own lock for its unsaved edits is its own: its publish goes
// on under it and leaves it held.
TEST_F(PublishCommands, APublishUnderTheEditorsOwnLockGoesOn) {
  store::set_editor_lock(*db, cmd::editor_lock_owner(), true);
  EXPECT_EQ(publish().version, "1.0.0");
  EXPECT_EQ(store::editor_lock(*db), cmd::editor_lock_owner());
}

// A linked 交付产物 is named when a content pack is exported from it.
TEST_F(PublishCommands, ContentPackFromALinkedDeliveryFolderNamesTheLink) {
  publish();
  const fs::path delivery = dir / u8("交付产物");
  fs::rename(delivery, t / "outside");
  fs::create_directory_symlink(t / "outside", delivery);
  lib::ContentPackArgs a;
  a.profile_id = "p1";
  a.target_dir = (t / "pack").string();
  log::Capture quiet;
  const std::string m = error_of([&] { lib::export_content_pack(*db, proj, a); });
  EXPECT_EQ(m.rfind("路径越界：「交付产物」是链接", 0), 0u) << m;
  EXPECT_FALSE(fs::exists(t / "pack"));
}

// A deletion holds the project's edit lock as a publish does: on a disk too
// full to take it, or while another program holds it (`qvx publish` or a
// long `qvx compile`), the deletion is refused at once, naming the disk or
// the holder, and changes nothing; while the editor's deletion runs, a
// publish is refused naming it.
TEST_F(PublishCommands, ADeletionAndAPublishHoldTheEditLockAndRefuseEachOther) {
  publish();
  publish();
  const fs::path delivery = dir / u8("交付产物");
  const auto id = store::latest_publish_version(*db, "p1")->id;
  const std::string newest = fsx::read_file(delivery / "p1" / "1.0.1.vrka");
  {
    // A disk too full for the lock itself: nothing changes, the disk is named.
    store::inject_write_failure(ENOSPC);
    const std::string m = error_of([&] { lib::delete_publish_version(*db, proj, id); });
    store::inject_write_failure(0);
    EXPECT_EQ(m, "这次删除版本没有执行：工程库「" + (dir / "data.sqlite").string() +
                     "」所在的磁盘满了，编辑锁写不进去：什么也没有改动；在这块磁盘上腾出空间再试");
  }
  {
    // Another program writing the project.
    cmd::EditLock qvx(*db, cmd::instance_id("cli"), false, "编译", false);
    log::Capture quiet;
    EXPECT_EQ(error_of([&] { lib::delete_publish_version(*db, proj, id); }),
              "另一个命令行运行正在写这个工程（" + cmd::instance_id("cli") +
                  "）——这次删除版本没有执行。\n请等它结束后再试");
  }
  EXPECT_TRUE(store::get_publish_version_by_id(*db, id));
  EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), newest);
  EXPECT_EQ(fsx::read_file(delivery / "p1" / "1.0.1.vrka"), newest);

  // The editor's deletion held when its archive is moved aside: a publish
  // meanwhile is refused, naming it.
  std::string refused;
  publish_cmd::set_publish_step_hook([&](std::string_view at) {
    if (at == "delete-hidden") refused = error_of([&] { publish(); });
  });
  Json deleted;
  {
    log::Capture quiet;
    deleted = lib::delete_publish_version(*db, proj, id);
  }
  publish_cmd::set_publish_step_hook({});
  EXPECT_EQ(refused.rfind("另一个版本删除正在写这个工程（publish-delete-", 0), 0u) << refused;
  EXPECT_NE(refused.find("）——这次发布没有执行。\n请等它结束后再试"), std::string::npos) << refused;
  EXPECT_EQ(deleted, Json::parse(R"({"deleted": "1.0.1", "latest": "1.0.0"})"));
  EXPECT_FALSE(store::editor_lock(*db)) << "the deletion gives its lock back";
  EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), fsx::read_file(delivery / "p1" / "1.0.0.vrka"));
}

// What an export reads besides the archive, each far past its bound (a
// 3 GiB sparse file): a stored sound is left out of the pack with a warning
// naming the bound (the artifact still embeds it), a poster is refused
// naming the bound. Neither is read, nor written densely anywhere.
TEST_F(PublishCommands, AnExportReadsEachFileUnderItsBound) {
  publish();
  const fs::path pack = t / "pack";
  const fs::path sound = resource::resource_path(*db, proj.media_dir, "res_std_tile_correct");
  const fs::path poster = t / "poster.png";
  auto sparse = [](const fs::path& p) {
    fs::remove(p);
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), off_t{3} << 30), 0);
  };
  auto held = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
  };
  sparse(poster);
  lib::ContentPackArgs a;
  a.profile_id = "p1";
  a.target_dir = pack.string();
  a.poster = poster.string();
  {
    log::Capture quiet;
    EXPECT_EQ(error_of([&] { lib::export_content_pack(*db, proj, a); }),
              fmt::format("读取 poster 失败：{}：文件过大（3221225472 字节，上限 {} 字节），不读", poster.string(),
                          lib::kMaxPackImageBytes));
  }
  EXPECT_FALSE(fs::exists(pack));

  sparse(sound);
  a.poster.reset();
  log::Capture quiet;
  const auto dto = lib::export_content_pack(*db, proj, a);
  EXPECT_EQ(dto.warnings, std::vector<std::string>{fmt::format(
                              "素材 res_std_tile_correct 没有放进内容包（产物内嵌仍可用）：{}：文件过大（3221225472 字节，"
                              "上限 {} 字节），不读",
                              sound.string(), resource::kMaxAudioImportBytes)});
  EXPECT_FALSE(fs::exists(pack / "media"));
  EXPECT_TRUE(fs::exists(pack / "plays" / "p1" / "play.vrka"));
  EXPECT_LT(held(sound) + held(poster), std::uint64_t{1} << 20);
}
