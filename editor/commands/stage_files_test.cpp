// Stage project folders through the command table: open, save, copy, browse,
// assets, manifests and the SDK copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hash.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/preview/vite.hpp"
#include "editor/stage/current.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/project_files.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "testing/child_process.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Drives the project-folder commands by name with JSON arguments and checks both the reply or
// error text and what is left on disk. Tests build their folders under the temporary root of
// `env_`, with the project itself at `proj()`. Opening a project has effects beyond its reply: it
// starts a preview and sets the process-wide current project. The two save-as interruption tests
// act in the middle of a copy through the step hook. One of them runs in a child process, because
// the signal ends the process that receives it.
class StageFileCommands : public testing::StageTest {
protected:
  // A preview keeps running after the open that started it, so it has to be stopped here or it
  // would carry over into the next test.
  void TearDown() override { stage_project::stop_all_previews(); }
  // Keeps the list's own order, so one comparison checks both contents and sorting. Each element
  // must have `key`, since indexing a const JSON object by a missing key is undefined.
  std::vector<std::string> names(const Json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key]);
    return out;
  }
};

TEST_F(StageFileCommands, OpenFillsTheDefaultScreenAndStartsThePreview) {
  const std::string project = R"({"schemaVersion":1,"name":"开门","design":[800,600]})";
  put(proj() / "project.json", project);
  // The raw text is parsed as ordered_json because the plain `Json` type sorts its keys and would
  // hide the order in which the reply was written.
  const std::string reply = raw("qvx_project_open", {{"dir", dir()}});
  const auto r = nlohmann::ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& item : r.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "baseUrl", "project", "stage", "hasStage", "mode", "hint"}));
  // The reply and the current project both hold the canonical path, which can differ from `dir()`
  // if the temporary root is reached through a link.
  const std::string canon = fs::canonical(proj()).string();
  EXPECT_EQ(r["dir"], canon);
  EXPECT_EQ(r["mode"], "static");
  EXPECT_TRUE(std::string(r["baseUrl"]).starts_with("http://127.0.0.1:")) << r["baseUrl"];
  // The file on disk has no `screens`. The open adds one and gives it the project's own design
  // size, here 800 by 600.
  EXPECT_EQ(r["project"]["screens"],
            Json::parse(R"([{"id":"main","title":"主屏","design":[800,600],"entry":"index.html"}])"));
  EXPECT_EQ(r["hasStage"], false);
  EXPECT_EQ(r["stage"], Json::parse(R"({"screens":[],"version":1})"));
  EXPECT_EQ(slurp(proj() / "project.json"), project);  // the default stays in memory
  EXPECT_EQ(stage_project::editor_current_project(), canon);
  EXPECT_EQ(ok("qvx_preview_info", Json::object())["running"], true);

  // An invalid stage.json: present, but the default document is used.
  put(proj() / "stage.json", "{broken");
  // `hasStage` tells only that the file exists. A broken stage.json therefore gives true together
  // with the same default document as a missing one.
  const Json again = ok("qvx_project_open", {{"dir", dir()}});
  EXPECT_EQ(again["hasStage"], true);
  EXPECT_EQ(again["stage"], Json::parse(R"({"screens":[],"version":1})"));
  EXPECT_EQ(again["project"]["screens"][0]["design"], Json::parse("[800,600]"));
}

TEST_F(StageFileCommands, OpenWithoutSchemaVersionFailsAndLeavesTheCurrentProject) {
  put(env_.root() / "other" / "project.json", R"({"schemaVersion":1})");
  // Opening another project first gives the later check a known current project, which the failed
  // open must leave in place.
  ok("qvx_project_open", {{"dir", (env_.root() / "other").string()}});
  put(proj() / "project.json", R"({"name":"x"})");
  EXPECT_EQ(fails("qvx_project_open", {{"dir", dir()}}), "project.json 缺少 schemaVersion（不是Tavik工程？）");
  EXPECT_EQ(stage_project::editor_current_project(), fs::canonical(env_.root() / "other").string());
  EXPECT_EQ(fails("qvx_project_open", {{"dir", (env_.root() / "nope").string()}}),
            "目录不存在：" + (env_.root() / "nope").string());
}

TEST_F(StageFileCommands, SaveWritesBothTextsAsReceivedOrNeither) {
  make_project();
  const std::string before = slurp(proj() / "project.json");
  // The project text is valid here and only the stage text is broken, so an unchanged project.json
  // shows that both texts are checked before either is written.
  EXPECT_TRUE(fails("qvx_project_save", {{"dir", dir()}, {"project", R"({"a":1})"}, {"stage", "{"}})
                  .starts_with("stage.json 不合法："));
  EXPECT_TRUE(fails("qvx_project_save", {{"dir", dir()}, {"project", "nope"}, {"stage", "{}"}})
                  .starts_with("project.json 不合法："));
  EXPECT_EQ(slurp(proj() / "project.json"), before);
  // The odd spacing and `z` before `a` would not survive parsing and dumping, so equal bytes show
  // that the text is stored as it came.
  const std::string project = "{ \"schemaVersion\" : 1,\n  \"z\": 2, \"a\": 1 }";
  const std::string stage = "{\"version\":1,   \"screens\":[]}\n";
  EXPECT_TRUE(ok("qvx_project_save", {{"dir", dir()}, {"project", project}, {"stage", stage}}).is_null());
  EXPECT_EQ(slurp(proj() / "project.json"), project);
  EXPECT_EQ(slurp(proj() / "stage.json"), stage);
}

TEST_F(StageFileCommands, SaveAsCopiesWithoutBuildFoldersIntoAnEmptyTarget) {
  make_project();
  put(proj() / "src" / "main.ts", "main");
  // Each skipped name is planted at the top and again under `src`, as the rule holds at both
  // depths and not just in the project root.
  for (const char* skipped : {"node_modules", "publish", "dist", ".qvx", ".git"}) {
    put(proj() / skipped / "x.txt", "x");
    put(proj() / "src" / skipped / "y.txt", "y");
  }
  const fs::path to = env_.root() / "copy";
  // A target that exists is accepted as long as it is empty; the `full` case below is the
  // opposite.
  fs::create_directories(to);
  EXPECT_TRUE(ok("qvx_project_save_as", {{"from", dir()}, {"to", to.string()}}).is_null());
  EXPECT_EQ(slurp(to / "src" / "main.ts"), "main");
  EXPECT_EQ(slurp(to / "project.json"), slurp(proj() / "project.json"));
  for (const char* skipped : {"node_modules", "publish", "dist", ".qvx", ".git"}) {
    EXPECT_FALSE(fs::exists(to / skipped)) << skipped;
    EXPECT_FALSE(fs::exists(to / "src" / skipped)) << skipped;
  }

  const fs::path full = env_.root() / "full";
  put(full / "keep.txt", "k");
  EXPECT_EQ(fails("qvx_project_save_as", {{"from", dir()}, {"to", full.string()}}), "目标目录非空：" + full.string());
  // A target inside the project would copy its own copy without end.
  const fs::path inside = proj() / "again";
  EXPECT_EQ(fails("qvx_project_save_as", {{"from", dir()}, {"to", inside.string()}}),
            "目标目录不能在源工程里面：" + inside.string());
  // The refusal comes before the target is made, so the source project gains no stray folder.
  EXPECT_FALSE(fs::exists(inside));
}

// The editor's save-as of the stage project `from` into `to`, in a child
// process whose signal arrives at a step of it; its answer is "ok" or
// "error: {message}".
const test_child::Role kStageSaveAsStoppedChild("stage-save-as.stopped", [](const test_child::Params& a) -> int {
  stop_test::editor_work(a, stage_project::set_save_as_step_hook, [&]() -> std::string {
    // The answer is folded into one line of text, which the parent process receives as `said` and
    // compares whole, including the "error: " prefix.
    const Answer r = testing::Calls::run("qvx_project_save_as", Json{{"from", a.at("from")}, {"to", a.at("to")}});
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

// A stop signal while a stage project is copied (its first entry, one
// further on) stops the copy there, removes what it made (an empty folder
// given stays) and answers that it stopped; the process ends with 128 + the
// signal.
TEST_F(StageFileCommands, ASaveAsStoppedWhileItCopiesRemovesWhatItMadeAndSaysSo) {
  make_project();
  // Twelve files on top of the two project files leave entries still to be copied at the latest
  // stop, the eighth step.
  for (int i = 0; i < 12; ++i) put(proj() / "src" / ("m" + std::to_string(i) + ".ts"), std::string(2048, 'm'));
  fs::create_directories(env_.root() / "empty");
  // `occurrence` is the copy step at which the signal arrives. "copy" does not exist beforehand
  // and can serve twice, because the first stopped run removes it; "empty" is a folder that was
  // there before the save-as.
  struct Case {
    int occurrence;
    int sig;
    const char* to;
  } cases[] = {{1, SIGINT, "copy"}, {8, SIGHUP, "empty"}, {5, SIGTERM, "copy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.occurrence) + " " + c.to);
    const fs::path to = env_.root() / c.to;
    const stop_test::Interrupted r =
        stop_test::run_interrupted(c.sig, "stage-save-as-copying", "stage-save-as.stopped",
                                   {{"from", dir()}, {"to", to.string()}, {"stop_occurrence", std::to_string(c.occurrence)}});
    // The child must end by a normal exit and not be killed by the signal, otherwise WEXITSTATUS
    // means nothing.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    // For example, SIGINT is 2 and gives 130, SIGHUP is 1 and gives 129, SIGTERM is 15 and gives
    // 143.
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig) << r.said;
    // This is the short form of the answer, without a bracketed remark, which the handler uses
    // when nothing was left behind.
    EXPECT_EQ(r.said, "error: 另存被中断：收到停止信号，没有另存；这次在「" + to.string() + "」里做出的东西已删掉，原工程没有改动");
    if (std::string(c.to) == "empty") {
      EXPECT_TRUE(fs::is_directory(to));
      EXPECT_TRUE(fs::is_empty(to));
    } else {
      EXPECT_FALSE(fs::exists(to));
    }
  }
  // The same target works after the interrupted runs, so they left nothing there that would make
  // it count as non-empty.
  EXPECT_TRUE(ok("qvx_project_save_as", {{"from", dir()}, {"to", (env_.root() / "copy").string()}}).is_null());
  EXPECT_EQ(slurp(env_.root() / "copy" / "src" / "m11.ts"), std::string(2048, 'm'));
}

// The folder a save-as has just made, exchanged for a link to another
// folder while the copy goes on (at its first entry, and at one further
// on): nothing goes there, the answer refuses naming the target, and what
// was made is emptied (the link is not the save-as's and stays).
TEST_F(StageFileCommands, ASaveAsWhoseFolderIsExchangedForALinkWritesNothingOutside) {
  make_project();
  for (int i = 0; i < 6; ++i) put(proj() / "src" / ("m" + std::to_string(i) + ".ts"), "m");
  const fs::path other = env_.root() / "other";
  put(other / "project.json", "other");
  // At step 1 the exchange comes before much is written; at step 4 some entries are already in the
  // folder and have to be removed from where it was moved.
  for (int occurrence : {1, 4}) {
    SCOPED_TRACE(occurrence);
    const fs::path to = env_.root() / "copy", aside = env_.root() / "aside";
    int reached = 0;
    stage_project::set_save_as_step_hook([&](std::string_view) {
      // The hook is called at each step but acts once, when the count reaches the chosen step.
      if (++reached != occurrence) return;
      fs::create_directory_symlink(other, aside);
      // RENAME_EXCHANGE swaps the two names in one step, so `to` is never missing: it becomes the
      // link to `other`, and the folder made by the save-as is now at `aside`. A failed ASSERT
      // leaves only this lambda, not the test.
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, to.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
    });
    const std::string said = fails("qvx_project_save_as", {{"from", dir()}, {"to", to.string()}});
    // The hook is process-wide and refers to locals of this loop by reference, so it must be
    // cleared before they go out of scope.
    stage_project::set_save_as_step_hook({});
    // The message names the new place of the moved folder, so the user can find the empty folder
    // that remains.
    EXPECT_EQ(said, "另存目录在另存时被换成了链接或别的文件夹，已放弃另存：" + to.string() + "（没有写到别处，原工程没有改动）；"
                    "这次建的文件夹被挪到了 " + aside.string() + "，里面这次写的东西已删掉，它本身还在");
    std::vector<std::string> in_other;
    for (const auto& e : fs::directory_iterator(other)) in_other.push_back(e.path().filename().string());
    // Had the copy followed the link, the project's `src` or stage.json would show up here.
    EXPECT_EQ(in_other, std::vector<std::string>{"project.json"});
    EXPECT_EQ(slurp(other / "project.json"), "other");
    EXPECT_TRUE(fs::is_symlink(to));
    EXPECT_TRUE(fs::is_empty(aside));
    // Removes the link and not the folder behind it. Both names must be free again, as the next
    // round creates `aside` anew and needs a target that is missing or empty.
    fs::remove(to);
    fs::remove_all(aside);
  }
}

TEST_F(StageFileCommands, TreeListsOneLevelFoldersFirstWithoutDotEntries) {
  make_project();
  // The mixed case is deliberate: by bytes `B.txt` would come before `a.txt`, while the expected
  // order ignores case.
  for (const char* f : {"c.txt", "B.txt", "a.txt", ".hidden", "src/main.ts"}) put(proj() / f, "1234");
  fs::create_directories(proj() / ".qvx");
  fs::create_directories(proj() / "zeta");
  // A `rel` of blanks only stands for the project root.
  const Json root = ok("qvx_project_tree", {{"dir", dir()}, {"rel", "  "}});
  EXPECT_EQ(names(root), (std::vector<std::string>{"src", "zeta", "a.txt", "B.txt", "c.txt", "project.json",
                                                   "stage.json"}));
  // Index 2 is the first file, after the folders `src` and `zeta`; its size 4 is the length of
  // "1234".
  EXPECT_EQ(root[2], Json::parse(R"({"name":"a.txt","rel":"a.txt","isDir":false,"size":4})"));
  EXPECT_EQ(root[0]["isDir"], true);
  // The trailing slash is accepted and is not doubled in the `rel` of the entries.
  const Json src = ok("qvx_project_tree", {{"dir", dir()}, {"rel", "src/"}});
  EXPECT_EQ(names(src, "rel"), (std::vector<std::string>{"src/main.ts"}));
  EXPECT_EQ(fails("qvx_project_tree", {{"dir", dir()}, {"rel", "a.txt"}}), "不是目录");
  EXPECT_EQ(fails("qvx_project_tree", {{"dir", dir()}, {"rel", "../"}}), "路径不合法");
}

TEST_F(StageFileCommands, ImportedAssetsGetFreeNumberedNames) {
  make_project();
  const fs::path logo = env_.root() / "in" / "logo.png";
  const fs::path readme = env_.root() / "in" / "README";
  put(logo, "png");
  put(readme, "text");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(ok("qvx_project_import_asset", {{"dir", dir()}, {"src", logo.string()}}));
  for (int i = 0; i < 2; ++i) got.push_back(ok("qvx_project_import_asset", {{"dir", dir()}, {"src", readme.string()}}));
  // The number goes before the extension and starts at 1 for the second copy. A name without an
  // extension, such as `README`, gets it at the end.
  EXPECT_EQ(got, (std::vector<std::string>{"assets/logo.png", "assets/logo-1.png", "assets/logo-2.png",
                                           "assets/README", "assets/README-1"}));
  EXPECT_EQ(slurp(proj() / "assets" / "logo-2.png"), "png");
  // Importing copies the source, it does not move it.
  EXPECT_TRUE(fs::exists(logo));
  const std::string missing = (env_.root() / "none.png").string();
  EXPECT_EQ(fails("qvx_project_import_asset", {{"dir", dir()}, {"src", missing}}), "文件不存在：" + missing);
}

TEST_F(StageFileCommands, DeleteAssetStaysInsideAssets) {
  make_project();
  put(proj() / "assets" / "a.png", "a");
  put(proj() / "src" / "main.ts", "m");
  // Backslashes in `rel` count as separators, so a path in Windows form reaches the same file.
  EXPECT_TRUE(ok("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets\\a.png"}}).is_null());
  EXPECT_FALSE(fs::exists(proj() / "assets" / "a.png"));
  EXPECT_EQ(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "src/main.ts"}}), "只允许删除 assets/ 下的文件");
  // This path does start with `assets/`, so the prefix alone would let it through; the `..` part
  // is what gets it refused.
  EXPECT_EQ(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/../project.json"}}), "路径不合法");
  // A link in assets is removed itself; what it points at stays.
  fs::create_symlink(proj() / "project.json", proj() / "assets" / "link.json");
  EXPECT_TRUE(ok("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/link.json"}}).is_null());
  // symlink_status looks at the link itself. A plain exists would follow it and report a leftover
  // link as gone if its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(proj() / "assets" / "link.json")));
  EXPECT_TRUE(fs::exists(proj() / "project.json"));
  // A folder link inside assets does not reach the rest of the project.
  fs::create_directory_symlink(proj() / "src", proj() / "assets" / "code");
  // The path looks as if it lay inside assets, but its folder part is a link, and that is refused
  // before the file is touched.
  EXPECT_EQ(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/code/main.ts"}}),
            "路径越界：「assets/code」是链接，工程里的文件夹不经由链接读写");
  EXPECT_TRUE(fs::exists(proj() / "src" / "main.ts"));
  EXPECT_TRUE(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/gone.png"}}).starts_with("路径不存在"));
  EXPECT_EQ(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/none/a.png"}}),
            "路径不存在：assets/none/a.png");
  // A folder is no asset file: it stays.
  fs::create_directories(proj() / "assets" / "sub");
  // EISDIR is what Linux reports for unlinking a directory; its system text is passed on in the
  // answer.
  EXPECT_EQ(fails("qvx_project_delete_asset", {{"dir", dir()}, {"rel", "assets/sub"}}),
            std::string("删除失败：") + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(proj() / "assets" / "sub"));
}

TEST_F(StageFileCommands, ContentWriteOnlyUnderQvx) {
  make_project();
  EXPECT_TRUE(ok("qvx_content_write", {{"dir", dir()}, {"rel", ".qvx/content.json"}, {"text", "{\"a\": 1}"}}).is_null());
  EXPECT_EQ(slurp(proj() / ".qvx" / "content.json"), "{\"a\": 1}");
  // The missing folder `m` is made on the way, and backslashes are taken as separators here too.
  EXPECT_TRUE(ok("qvx_content_write", {{"dir", dir()}, {"rel", ".qvx\\m\\deep.json"}, {"text", "d"}}).is_null());
  EXPECT_EQ(slurp(proj() / ".qvx" / "m" / "deep.json"), "d");
  // The prefix is compared with case, so `.QVX` is another folder. After the prefix, an empty part
  // (no file name, or a double slash) and `..` are illegal.
  const std::pair<const char*, const char*> refused[] = {
      {"src/a.json", "只允许写 .qvx/ 下的清单文件"},
      {".QVX/a.json", "只允许写 .qvx/ 下的清单文件"},
      {".qvx/", "路径不合法"},
      {".qvx//a.json", "路径不合法"},
      {".qvx/../project.json", "路径不合法"},
  };
  for (const auto& [rel, message] : refused) {
    EXPECT_EQ(fails("qvx_content_write", {{"dir", dir()}, {"rel", rel}, {"text", "x"}}), message) << rel;
  }
  // Checked after the whole table, as one of the refused paths pointed at this very file.
  EXPECT_EQ(slurp(proj() / "project.json"), R"({"schemaVersion":1,"name":"测试作品"})");
  // A .qvx that is a link out of the project is not written through.
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  // The real `.qvx` made by the writes above has to go first, since a link cannot be created over
  // an existing folder.
  fs::remove_all(proj() / ".qvx");
  fs::create_directory_symlink(outside, proj() / ".qvx");
  EXPECT_EQ(fails("qvx_content_write", {{"dir", dir()}, {"rel", ".qvx/x.json"}, {"text", "x"}}),
            "路径越界：「.qvx」是链接，工程里的文件夹不经由链接读写");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(StageFileCommands, AssetHashesListEveryAssetFile) {
  make_project();
  // make_project creates no assets folder; that counts as an empty list, not as an error.
  EXPECT_EQ(raw("qvx_asset_hashes", {{"dir", dir()}}), "[]");
  put(proj() / "assets" / "b" / "x.txt", "abc");
  put(proj() / "assets" / "a.txt", "");
  put(proj() / "assets" / ".skip", "s");
  const std::string reply = raw("qvx_asset_hashes", {{"dir", dir()}});
  // Comparing the raw text fixes the key order and the sorting by `rel` as well. The empty file is
  // listed with size 0, while the dot file is left out.
  EXPECT_EQ(reply, "[{\"rel\":\"assets/a.txt\",\"size\":0,\"sha256\":\"" + hash::sha256_hex("") +
                       "\"},{\"rel\":\"assets/b/x.txt\",\"size\":3,\"sha256\":\"" + hash::sha256_hex("abc") + "\"}]");
}

TEST_F(StageFileCommands, SyncSdkCopiesSourcesAndKeepsProjectOnlyFiles) {
  make_project();
  auto sdk = stage_project::sdk_dir();
  // The SDK folder is optional and is dereferenced below, so the test must stop here if none is
  // found.
  ASSERT_TRUE(sdk);
  put(proj() / "src" / "lib" / "sdk" / "mine.ts", "keep");
  // An older copy of a file the SDK also has is overwritten, whereas `mine.ts`, which only the
  // project has, survives.
  put(proj() / "src" / "lib" / "sdk" / "index.ts", "old");
  EXPECT_TRUE(ok("qvx_project_sync_sdk", {{"dir", dir()}}).is_null());
  EXPECT_EQ(slurp(proj() / "src" / "lib" / "sdk" / "index.ts"), slurp(*sdk / "src" / "index.ts"));
  EXPECT_EQ(slurp(proj() / "src" / "lib" / "sdk" / "mine.ts"), "keep");
}

TEST_F(StageFileCommands, CreateMakesAProjectThatOpens) {
  const fs::path made = env_.root() / "made";
  EXPECT_TRUE(ok("qvx_project_create", {{"dir", made.string()}, {"template", "blank"}}).is_null());
  EXPECT_TRUE(fs::is_regular_file(made / "project.json"));
  // Opening the result checks more than the file's presence: the open refuses a project.json
  // without a schema version.
  EXPECT_TRUE(ok("qvx_project_open", {{"dir", made.string()}})["project"].contains("schemaVersion"));
  // The handler reads `dir` first, so it is given here to let the missing `template` be what
  // fails; create_project is not reached.
  EXPECT_EQ(fails("qvx_project_create", {{"dir", dir()}}),
            "invalid args `template` for command `qvx_project_create`: command qvx_project_create missing required key template");
}

}  // namespace
}  // namespace tavik::commands
