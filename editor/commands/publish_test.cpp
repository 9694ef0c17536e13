// Content packs and artifact publishing through the command table.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/artifact/content_pack.hpp"
#include "engine/engine/store/lock.hpp"
#include "testing/child_process.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using project::testing::u8;

// Fixture with a project that is ready to be published: one compiled level and a profile that the
// tests call "p1".
class PublishCommandsTable : public testing::ProjectTest {
protected:
  void SetUp() override {
    // The base has to set up the project first, since the compile step below writes into it.
    ProjectTest::SetUp();
    // One 7 by 7 level with a single element in a corner. The level_count of 1 after a baked
    // publish rests on this text.
    compile_with_loopback_profile("## 第一关\n```json\n"
                                  R"({"grid": [7, 7], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}]})"
                                  "\n```\n");
  }
  fs::path delivery() const { return dir() / u8("交付产物"); }
};

TEST_F(PublishCommandsTable, PublishListDeleteRoundTrip) {
  log::Capture quiet;
  Answer a = run("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  ASSERT_TRUE(a.ok()) << a.data;
  // Parsed as ordered_json because the order of the keys is checked; the plain json type would
  // sort them.
  const auto first = nlohmann::ordered_json::parse(a.data);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "previous_version", "artifact_path", "archive_path", "tile_count",
                                            "universe_count", "level_count", "bytes", "warnings"}));
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_TRUE(first["previous_version"].is_null());
  // Each version is archived under its profile's folder by number, while artifact_p1.vrka beside
  // that folder is the delivery copy, whose name carries no version.
  EXPECT_EQ(first["archive_path"], (delivery() / "p1" / "1.0.0.vrka").string());
  EXPECT_EQ(first["level_count"], 1);
  EXPECT_TRUE(fs::is_regular_file(delivery() / "artifact_p1.vrka"));
  EXPECT_EQ(last_writer(), "editor");

  // The older name of the bake flag; the version given with a leading "v".
  const Json second = ok("publish", Json{{"profileId", "p1"}, {"bakeInBackend", true}, {"version", "v2.0.0"}});
  // The leading "v" is dropped before the version is stored and answered.
  EXPECT_EQ(second["version"], "2.0.0");
  EXPECT_EQ(second["previous_version"], "1.0.0");

  const Json list = ok("list_publish_versions", Json{{"profileId", "p1"}});
  ASSERT_EQ(list.size(), 2u);
  // The list runs from newest to oldest, and the deletion below relies on that when it takes
  // list[0] as 2.0.0.
  EXPECT_EQ(list[0]["version"], "2.0.0");
  // The trailing Z marks the time as UTC.
  EXPECT_EQ(list[0]["created_at"].get<std::string>().back(), 'Z');
  // A limit of 0 is honoured as an empty list and not taken for an absent limit.
  EXPECT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}, {"limit", 0}}), Json::array());

  // Deleting the newest version makes the one before it the latest again, so "latest" falls back
  // from 2.0.0 to 1.0.0.
  EXPECT_EQ(ok("delete_publish_version", Json{{"id", list[0]["id"]}}),
            Json::parse(R"({"deleted": "2.0.0", "latest": "1.0.0"})"));
  EXPECT_EQ(fails("delete_publish_version", Json{{"id", "pv_none"}}), "版本记录不存在: pv_none");
}

// A database that another program keeps locked (its write open past the
// 5 s busy time-out) refuses the editor's deletion of a version and its
// publish naming the database and that another program holds it: the
// version, its archive and the delivery copy as they were, no lock left.
TEST_F(PublishCommandsTable, ADatabaseAnotherProgramHoldsRefusesTheDeletionAndThePublish) {
  log::Capture quiet;
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  // The id and the bytes of the delivery copy are kept from before the refusals, to show that
  // neither command replaced them.
  const std::string id = store::latest_publish_version(db(), "p1")->id;
  const std::string copy = fsx::read_file(delivery() / "artifact_p1.vrka");
  struct Case {
    const char* command;
    Json args;
    const char* action;
  } cases[] = {
      {"delete_publish_version", Json{{"id", id}}, "删除版本"},
      {"publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}, "发布"},
  };
  // Both commands wait out the full busy time-out, so this loop takes about ten seconds. Their
  // messages differ just in the action named at the start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string said = fails_while_another_program_writes(c.command, c.args);
    EXPECT_EQ(said, std::string(c.action) + "没有执行：工程库「" + made_.db_path +
                        "」正被另一个程序占着，等了 5 秒它还没放开：什么也没有改动；等它结束后再试");
    // The limit of 5 leaves room for a wrongly added second row; a limit of 1 would hide it.
    ASSERT_EQ(store::list_publish_versions(db(), "p1", 5).size(), 1u);
    EXPECT_EQ(store::latest_publish_version(db(), "p1")->id, id);
    EXPECT_TRUE(fs::is_regular_file(delivery() / "p1" / "1.0.0.vrka"));
    EXPECT_EQ(fsx::read_file(delivery() / "artifact_p1.vrka"), copy);
    // A lock left behind by the refused command would stand in the way of the next one.
    EXPECT_FALSE(store::editor_lock(db()));
  }
}

TEST_F(PublishCommandsTable, ArgumentsAreTakenBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Json body;
    std::string message;
  };
  // Each case fails at a different point. The frame [[256]] does not fit a byte, and limits of -1
  // and 2.5 are no unsigned whole numbers. A version needs three parts without a leading zero:
  // "1.2" and "01.0.0" are refused, and " v 1.2.4" loses its outer blank but not the one after the
  // "v". For an export, a badly written version is reported before the lack of any published one.
  const std::vector<Case> cases = {
      {"publish", Json::object(), "invalid args `profileId` for command `publish`: command publish missing required key profileId"},
      {"publish", Json{{"profileId", "p1"}, {"resources", Json::parse(R"([{"id": "a"}])")}},
       "invalid args `resources` for command `publish`: missing field `dataB64`"},
      {"publish", Json{{"profileId", "p1"}, {"frames", Json::parse("[[256]]")}},
       "invalid args `frames` for command `publish`: "},
      {"publish", Json{{"profileId", "p1"}, {"levels", Json::parse(R"([{"name": 5}])")}},
       "invalid args `levels` for command `publish`: "},
      {"publish", Json{{"profileId", "../p1"}, {"bakeInEngine", true}}, "发布配置 id 不能用作文件名：「../p1」"},
      {"publish", Json{{"profileId", "p1"}, {"version", "1.2"}}, "版本号要写成 x.y.z（三段数字），收到「1.2」"},
      {"publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}, {"version", "01.0.0"}},
       "版本号要写成 x.y.z（三段数字），收到「01.0.0」"},
      {"publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}, {"version", " v 1.2.4"}},
       "版本号要写成 x.y.z（三段数字），收到「v 1.2.4」"},
      {"publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}, {"version", "18446744073709551615.0.0"}},
       "版本号要写成 x.y.z（三段数字），收到「18446744073709551615.0.0」"},
      {"publish", Json{{"profileId", "__auto_try"}}, "没有可发布的关卡：这次发布的内容里 0 关"},
      {"export_content_pack", Json{{"profileId", "p1"}, {"targetDir", ""}, {"version", "1.0"}},
       "版本号要写成 x.y.z（三段数字），收到「1.0」"},
      {"list_publish_versions", Json{{"profileId", "p1"}, {"limit", -1}}, "invalid args `limit` for command"},
      {"list_publish_versions", Json{{"profileId", "p1"}, {"limit", 2.5}}, "invalid args `limit` for command"},
      {"export_content_pack", Json{{"profileId", "p1"}}, "invalid args `targetDir` for command `export_content_pack`"},
      {"export_content_pack", Json{{"profileId", "p1"}, {"targetDir", ""}}, "这个作品还没发布过：先点「发布」生成产物"},
  };
  log::Capture quiet;
  for (const auto& c : cases) {
    const std::string m = fails(c.name, c.body);
    // Just the start is compared, as some messages go on with details of the reader; substr copes
    // with an answer shorter than the expected text.
    EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.name << " " << c.body.dump();
  }
  // After all the refusals there is no version row and no archive folder for p1, so none of the
  // cases got as far as writing.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM publish_versions"), "0");
  EXPECT_FALSE(fs::exists(delivery() / "p1"));
}

TEST_F(PublishCommandsTable, AVersionWithoutLevelsNeverReplacesTheDeliveryCopy) {
  log::Capture quiet;
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  // The bytes delivered by the good version 1.0.0, which the refused publishes must leave alone.
  const std::string delivered = fsx::read_file(delivery() / "artifact_p1.vrka");
  // Without a bake flag and without levels the request itself holds 0 levels, even though the
  // project has one compiled.
  EXPECT_EQ(fails("publish", Json{{"profileId", "p1"}}),
            "没有可发布的关卡：这次发布的内容里 0 关，这样的版本在现场什么也不会放；已发布的产物没有改动");
  // An explicit empty list is refused like an absent one. The 24 counts bytes: eight characters of
  // three bytes each in UTF-8.
  EXPECT_EQ(fails("publish", Json{{"profileId", "p1"}, {"levels", Json::array()}}).substr(0, 24),
            "没有可发布的关卡");
  EXPECT_EQ(fsx::read_file(delivery() / "artifact_p1.vrka"), delivered);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS v FROM publish_versions"), "1");
  // 1.0.1 is the number the next publish would have taken, so its archive must not exist.
  EXPECT_FALSE(fs::exists(delivery() / "p1" / "1.0.1.vrka"));
}

TEST_F(PublishCommandsTable, ContentPackOfTheNewestVersion) {
  log::Capture quiet;
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  // A targetDir of blanks means the "content" folder in the delivery folder. With no version the
  // newest is packed, and with no playId the profile id names the play.
  const Json pack = ok("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", "  "}, {"title", "首演"}});
  const fs::path target = delivery() / "content";
  EXPECT_EQ(pack["dir"], target.string());
  EXPECT_EQ(pack["version"], "1.0.0");
  EXPECT_EQ(pack["play_id"], "p1");
  ASSERT_FALSE(pack["files"].empty());
  EXPECT_EQ(pack["files"][0], (target / "plays" / "p1" / "play.vrka").string());
  EXPECT_TRUE(fs::is_regular_file(target / "manifest.json"));
}

// The editor's content-pack export with `body` (JSON text), in a child
// process whose signal arrives at a step of the pack's writing (the
// relative path of the file being written, after each of its pieces). Its
// answer is "ok" or "error: {message}".
const test_child::Role kPackStopped("publish.pack-stopped", [](const test_child::Params& a) -> int {
  // The hook goes into the pack writer before the command runs, so the signal can arrive at a
  // chosen piece of a chosen file.
  stop_test::editor_work(a, [](stop_test::StepHook hook) { content_pack::set_pack_step_hook(hook); },
                         [&]() -> std::string {
                           log::Capture quiet;
                           // Called without a fixture, as this runs in a child process; the parent
                           // passes the command's arguments as JSON text in "body".
                           const Answer r = testing::Calls::run("export_content_pack", Json::parse(a.at("body")));
                           return r.ok() ? "ok" : "error: " + r.data;
                         });
});

// The files below `dir` that a writer left half written (its temporary
// files).
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  // The search goes down into subfolders because the poster is written to plays/p1, well below the
  // pack's top folder.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (fsx::is_atomic_temp_name(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}

// A content-pack export over an existing pack, with a 20 MiB poster, stopped
// by a signal while the poster is written (at its third megabyte): the
// poster's temporary file goes, the manifest is as it was, the answer says
// so and the process ends with 128 + the signal. Killed there instead, it
// leaves the temporary file; the next export removes it and writes the pack
// whole.
TEST_F(PublishCommandsTable, AContentPackExportStoppedWithinALargeFileLeavesNoTemporary) {
  log::Capture quiet;
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  const fs::path pack = env_.root() / "pack";
  const fs::path poster = env_.root() / "poster.png";
  // 20 << 20 is 20,971,520 bytes, large enough to be written in many pieces, so the third one
  // falls well before the end.
  std::string picture(20u << 20, '\0');
  // A fixed seed gives the same picture on each run, and its varied bytes make a misplaced or
  // missing piece show in the final comparison.
  std::mt19937 rng(115);
  for (auto& b : picture) b = static_cast<char>(rng());
  fsx::atomic_write(poster, picture);
  const Json body{{"profileId", "p1"}, {"targetDir", pack.string()}, {"poster", poster.string()}};
  ok("export_content_pack", body);
  // The pack on disk still says 1.0.0 while the newest version is now 1.0.1. Without this second
  // publish an export would write the same version again, and an unchanged manifest would prove
  // little.
  ASSERT_EQ(ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})["version"], "1.0.1");
  const std::string manifest = fsx::read_file(pack / "manifest.json");
  const std::string said = "error: 导出内容包被中断：收到停止信号，玩法没有加进内容包 " + pack.string() +
                           "：清单没有改动，已写完的文件留在包里，正在写的那个没有留下";
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The stop comes at the third step reported for the poster, so its temporary file is already
    // there and partly written.
    const auto r = stop_test::run_interrupted(sig, "plays/p1/poster.png", "publish.pack-stopped",
                                              {{"body", body.dump()}, {"stop_occurrence", "3"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    // The child has to end by itself with an exit code, not die of the signal: 143 for SIGTERM
    // (15) and 130 for SIGINT (2).
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + sig) << r.said;
    EXPECT_EQ(r.said, said);
    EXPECT_EQ(fsx::read_file(pack / "manifest.json"), manifest);
    EXPECT_EQ(temporaries_in(pack), std::vector<std::string>{});
  }
  // SIGKILL cannot be caught, so no clean-up code runs in the child and the half-written file
  // remains.
  const auto killed = stop_test::run_interrupted(SIGKILL, "plays/p1/poster.png", "publish.pack-stopped",
                                                 {{"body", body.dump()}, {"stop_occurrence", "3"}});
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
  EXPECT_EQ(temporaries_in(pack).size(), 1u);
  // The manifest is written after the files, so even a kill in the middle of the poster leaves the
  // old one whole.
  EXPECT_EQ(fsx::read_file(pack / "manifest.json"), manifest);

  // The same request, now undisturbed. It has to clear away what the killed run left and bring the
  // pack to 1.0.1.
  EXPECT_EQ(ok("export_content_pack", body)["version"], "1.0.1");
  EXPECT_EQ(temporaries_in(pack), std::vector<std::string>{});
  // Compares the full 20 MiB, so nothing of the half-written poster can have ended up in the
  // finished one.
  EXPECT_EQ(fsx::read_file(pack / "plays" / "p1" / "poster.png"), picture);
  EXPECT_NE(fsx::read_file(pack / "manifest.json").find("\"version\": \"1.0.1\""), std::string::npos);
}

}  // namespace
}  // namespace tavik::commands
