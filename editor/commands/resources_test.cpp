// Media resources and the composite asset list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/project/resource.hpp"
#include "testing/child_process.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class ResourceCommands : public testing::ProjectTest {
protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = env_.root() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Json import(const fs::path& p) { return ok("import_resource", Json{{"path", p.string()}}); }
  std::string count() { return scalar("SELECT COUNT(*) AS v FROM resources"); }
};

TEST_F(ResourceCommands, ImportAnswersTheRecordAndReusesKnownContent) {
  const std::uint64_t rev = revision();
  Answer a = run("import_resource", Json{{"path", write("叮.WAV", "RIFF....WAVEfmt ").string()}});
  ASSERT_TRUE(a.ok()) << a.data;
  // ordered_json keeps the keys as they stand in the text; the plain Json type would sort them and
  // hide a change of order.
  auto rec = nlohmann::ordered_json::parse(a.data);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "hash", "kind", "name", "mime", "ext", "size", "durationMs", "createdAt"}));
  EXPECT_EQ(rec["kind"], "audio");
  EXPECT_EQ(rec["name"], "叮");
  EXPECT_EQ(rec["ext"], "wav");
  // Four groups of four bytes: "RIFF", "....", "WAVE" and "fmt ", the last with its trailing
  // space.
  EXPECT_EQ(rec["size"], 16);
  EXPECT_TRUE(fs::is_regular_file(media() / (rec["hash"].get<std::string>() + ".wav")));
  // The same bytes under another file name answer with the first import's id, so content decides
  // identity, not the name.
  EXPECT_EQ(import(write("copy.wav", "RIFF....WAVEfmt "))["id"], rec["id"]);
  EXPECT_EQ(revision(), rev);
}

TEST_F(ResourceCommands, ImportFailuresLeaveNoRow) {
  const std::string before = count();
  EXPECT_EQ(fails("import_resource", Json{{"path", write("empty.png", "").string()}}), "文件是空的");
  const fs::path missing = env_.root() / "nope.png";
  EXPECT_EQ(fails("import_resource", Json{{"path", missing.string()}}), "文件不存在：" + missing.string());
  // The media folder cannot be made: the copy fails before any row is written.
  fs::remove_all(media());
  // A plain file now holds the folder's name, so no directory can be made there.
  std::ofstream(media()) << "in the way";
  const std::string err = fails("import_resource", Json{{"path", write("a.png", "png bytes").string()}});
  // rfind from position 0 can match only at the start, which makes this a prefix test; what
  // follows the prefix is left open.
  EXPECT_EQ(err.rfind("创建素材目录失败：", 0), 0u) << err;
  EXPECT_EQ(count(), before);
}

TEST_F(ResourceCommands, ListDeleteBytesAndPath) {
  // Rows already in the project would upset the exact sizes and positions checked below.
  exec("DELETE FROM resources");
  // Imported as b, a, raw but expected back as raw, a, b, so insertion order cannot pass for the
  // sorted one.
  Json b = import(write("b.png", "bbbb"));
  Json a = import(write("a.png", "aaaa"));
  // The length is given because the content starts with a NUL byte; read as a C string it would be
  // empty.
  Json raw = import(write("raw", std::string("\0\1\2", 3)));
  Json listed = ok("list_resources");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], raw["id"]);  // kind "file" before "image", then by name
  EXPECT_EQ(listed[1]["id"], a["id"]);

  Answer bytes = run("resource_bytes", Json{{"id", raw["id"]}});
  EXPECT_EQ(bytes.kind, Answer::Kind::Bytes);
  EXPECT_EQ(bytes.data, std::string("\0\1\2", 3));
  // The source name has no extension, and the stored file gets ".bin".
  const fs::path raw_path = media() / (raw["hash"].get<std::string>() + ".bin");
  EXPECT_EQ(ok("resource_path", Json{{"id", raw["id"]}}), raw_path.string());
  EXPECT_EQ(fails("resource_bytes", Json{{"id", "res_none"}}), "素材不存在：res_none");
  EXPECT_EQ(fails("resource_path", Json{{"id", "res_none"}}), "素材不存在：res_none");

  // A file removed by hand: the path is still given, the row still deleted.
  fs::remove(raw_path);
  EXPECT_EQ(ok("resource_path", Json{{"id", raw["id"]}}), raw_path.string());
  EXPECT_EQ(fails("resource_bytes", Json{{"id", raw["id"]}}).rfind("读素材失败（", 0), 0u);
  EXPECT_EQ(ok("delete_resource", Json{{"id", raw["id"]}}), nullptr);

  const fs::path a_path = media() / (a["hash"].get<std::string>() + ".png");
  ASSERT_TRUE(fs::exists(a_path));
  EXPECT_EQ(ok("delete_resource", Json{{"id", a["id"]}}), nullptr);
  EXPECT_FALSE(fs::exists(a_path));
  // An unknown id is no error: the path lookup throws, the handler catches it and unlinks nothing,
  // and the row delete finds nothing to remove.
  EXPECT_EQ(ok("delete_resource", Json{{"id", "res_none"}}), nullptr);
  EXPECT_EQ(ok("list_resources").size(), 1u);
}

TEST_F(ResourceCommands, BytesOfAFileTooLargeForAnAnswerAreRefusedUnread) {
  Json a = import(write("big.bin", "b"));
  const fs::path file = media() / (a["hash"].get<std::string>() + ".bin");
  ASSERT_TRUE(fs::is_regular_file(file));
  // At the bound the bytes come whole; past it (a sparse file of several GiB,
  // never read) the call is refused by the file's size.
  struct Case {
    std::uint64_t size;
    std::string error;
  };
  // The last case spells its message out: 6 << 30 is 6442450944, which needs the 64-bit type
  // because it does not fit a 32-bit int.
  for (const auto& c : {Case{kBytesAnswerMax, ""}, Case{kBytesAnswerMax + 1, bytes_too_big(kBytesAnswerMax + 1)},
                        Case{std::uint64_t(6) << 30, "回答的数据太大：6442450944 字节，一次回答最多 16 MiB"}}) {
    // Only the stored file changes size; its row still describes the one byte imported. The size
    // in the refusal therefore has to come from the file.
    fs::resize_file(file, c.size);
    Answer got = run("resource_bytes", Json{{"id", a["id"]}});
    if (c.error.empty()) {
      EXPECT_EQ(got.kind, Answer::Kind::Bytes);
      EXPECT_EQ(got.data.size(), c.size);
    } else {
      EXPECT_EQ(got.kind, Answer::Kind::Error);
      EXPECT_EQ(got.data, c.error);
    }
  }
  EXPECT_TRUE(runs_as_task("resource_bytes"));
}

TEST_F(ResourceCommands, StandardSoundsCannotBeDeleted) {
  const std::string before = count();
  // The second id has no row, yet it gets the same refusal: the handler judges the id itself
  // before it opens the library.
  for (const char* id : {"res_std_tile_correct", "res_std_no_such_row"})
    EXPECT_EQ(fails("delete_resource", Json{{"id", id}}), "出厂标准音效不可删除（可在元件设置里换成别的素材）");
  EXPECT_EQ(count(), before);
}

TEST_F(ResourceCommands, DeleteIsAllOrNothing) {
  Json a = import(write("a.png", "aaaa"));
  const fs::path file = media() / (a["hash"].get<std::string>() + ".png");
  // The trigger makes the row's delete throw, so the handler never reaches the unlink that comes
  // after it.
  exec("CREATE TRIGGER keep BEFORE DELETE ON resources BEGIN SELECT RAISE(ABORT, 'kept by trigger'); END");
  EXPECT_EQ(fails("delete_resource", Json{{"id", a["id"]}}), "kept by trigger");
  EXPECT_TRUE(fs::exists(file));
  exec("DROP TRIGGER keep");
  EXPECT_EQ(ok("delete_resource", Json{{"id", a["id"]}}), nullptr);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ResourceCommands, RowsThatNameAPathOutsideTheMediaFolderDeleteNoFile) {
  const fs::path outside = write("outside.txt", "keep me");
  // Written by SQL because an import computes the hash itself. Stored names are the hash plus the
  // extension, so this row would give "../../outside.txt".
  exec("INSERT INTO resources(id,hash,kind,name,ext,size) VALUES ('res_evil','../../outside','file','x','txt',1)");
  EXPECT_FALSE(fails("resource_path", Json{{"id", "res_evil"}}).empty());
  // The path lookup throws, which leaves the handler with no file to unlink; the row alone is
  // deleted.
  EXPECT_EQ(ok("delete_resource", Json{{"id", "res_evil"}}), nullptr);
  EXPECT_TRUE(fs::exists(outside));
}

// The editor's import of the file `path` in a child process whose signal
// arrives when the import reaches the step; its answer is "ok" or
// "error: {message}".
const test_child::Role kImportInterruptedChild("editor-import.interrupted", [](const test_child::Params& a) -> int {
  stop_test::interrupted_work(a, resource::set_import_step_hook, [&]() -> std::string {
    // A role runs outside any fixture, hence the static call. The returned string is what the
    // parent test reads back as `said`.
    const Answer r = testing::Calls::run("import_resource", Json{{"path", a.at("path")}});
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

// A signal at each step of the editor's import: while the file is copied,
// or once it has taken its name in 素材/, the import stops before its row,
// removes what it made (the temporary file, the file it placed) and answers
// that it stopped.
TEST_F(ResourceCommands, AnImportStoppedAtEachStepLeavesNothingAndSaysSo) {
  // A fixed seed gives the same 300 KiB of content on every run.
  std::mt19937 rng(94);
  std::string streamed(300 * 1024, '\0');
  for (auto& b : streamed) b = static_cast<char>(rng());
  const fs::path large = write("大.bin", streamed), sound = write("叮.wav", "RIFF....WAVEfmt ");
  // The signals are swapped between the two files, so SIGINT and SIGTERM each arrive once while
  // copying and once after placing.
  struct Case {
    fs::path file;
    const char* step;
    int sig;
  } cases[] = {
      {large, "import-copying", SIGINT},
      {large, "import-placed", SIGTERM},
      {sound, "import-copying", SIGTERM},
      {sound, "import-placed", SIGINT},
  };
  // Counted once for all cases, so a row left by any of them also fails the ones after it.
  const std::string rows = count();
  const auto names = [&] {
    // Directory listings come in no fixed order, so both sides are sorted before they are
    // compared.
    auto n = fsx::names_at(fsx::open_root(media()));
    std::sort(n.begin(), n.end());
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " at " + c.step);
    const auto stored = names();
    const stop_test::Interrupted r =
        stop_test::run_interrupted(c.sig, c.step, "editor-import.interrupted", {{"path", c.file.string()}});
    // The exit code below means something only for a child that exited by itself; one killed
    // outright by the signal stops the test here.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    // The shell convention for a run ended by a signal: 130 for SIGINT (2) and 143 for SIGTERM
    // (15).
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + c.sig);
    EXPECT_EQ(r.said, "error: 导入被中断：收到停止信号，" + c.file.string() + " 没有导入");
    EXPECT_EQ(count(), rows);
    EXPECT_EQ(names(), stored);
  }
}

TEST_F(ResourceCommands, AssetListKeepsObjectsWithATextIdInRowOrder) {
  EXPECT_EQ(ok("list_assets"), Json::array());
  int n = 0;
  // Only the first and last payloads qualify. Between them stand text that is not JSON, an object
  // without an id, a numeric id and an array, each skipped without failing the list.
  for (const char* payload : {R"({"id":"b","z":1,"a":2})", "not json", R"({"name":"no id"})", R"({"id":7})", "[1]",
                              R"({"id":"a"})"})
    store::upsert_asset(db(), "as" + std::to_string(n++), "n", "group", 1, 1, payload, "project");
  Answer a = run("list_assets");
  ASSERT_TRUE(a.ok()) << a.data;
  // "b" before "a" shows that the list is not sorted by the payload's id. Inside an object the
  // keys do come out sorted, since nlohmann::json orders them: z, a went in and a, id, z comes
  // back.
  EXPECT_EQ(a.data, R"([{"a":2,"id":"b","z":1},{"id":"a"}])");
}

}  // namespace
}  // namespace tavik::commands
