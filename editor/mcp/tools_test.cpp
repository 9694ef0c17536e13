/*
 * Calls the stage tools by name through a Harness with JSON arguments, and compares the answers,
 * the error texts and the files left on disk. The Harness gives a tool's result through `data`,
 * its message through `error`, and the raw outcome of either kind through `tool`. Fixture tests
 * start from three projects with the editor on b, while the host tests mostly pass a fake host
 * that records the events sent to the page. The static preview is started and stopped by free
 * functions, so a test that starts one must also stop it before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "editor/mcp/test_support.hpp"
#include "editor/mcp/tools.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testing::make_project;
using testing::put;
using testing::slurp;
using testing::TempDir;

// The tools report resolved folders, so expected paths go through the same resolution and display
// form. fs::canonical throws for a path that does not exist, so the folder must be made first.
std::string canon(const fs::path& p) { return stage_project::display_path(fs::canonical(p)); }

// Three sibling projects, each told apart by its name, so a test can see from stage_status which
// folder a call really worked on.
class McpTools : public ::testing::Test {
protected:
  // The projects are made before the editor is pointed at b, because canon needs the folder on
  // disk.
  void SetUp() override {
    make_project(tmp / "a", "A");
    make_project(tmp / "b", "B");
    make_project(tmp / "c", "C");
    *h.editor = canon(tmp / "b");
  }
  // Declared before the Harness, so it is destroyed after it and the folders outlive everything
  // that works on them.
  TempDir tmp;
  Harness h;
};

TEST_F(McpTools, StatusSummarisesTheProject) {
  // The two empty objects are enough for a prefab count of 2 below, as only the length of the list
  // is reported.
  put(tmp / "b" / ".qvx" / "content.json", R"({"generatedAt":"2026-01-01","prefabs":[{},{}]})");
  json s = h.data("stage_status");
  EXPECT_EQ(s["dir"], canon(tmp / "b"));
  EXPECT_EQ(s["name"], "B");
  EXPECT_EQ(s["design"], json({{"height", 1080}, {"width", 1920}}));
  // A screen without an entry, title or design still gets those members, as null, so a client can
  // rely on the keys being there.
  EXPECT_EQ(s["screens"], json::parse(R"([{"design":null,"entry":"screens/main.html","id":"main","title":"主屏"},
                                           {"design":null,"entry":null,"id":"side","title":null}])"));
  // These counts stand apart from the screen list above: it has two entries, while the stage
  // counts three screens.
  EXPECT_EQ(s["stage"], json({{"objects", 3}, {"screens", 3}}));
  EXPECT_EQ(s["devices"], 2);
  EXPECT_EQ(s["assets"], json::parse(R"({"count":1,"preload":[]})"));
  EXPECT_EQ(s["prefabs"]["count"], 2);
  EXPECT_EQ(s["manifest"], json::parse(R"({"exists":true,"generatedAt":"2026-01-01","path":".qvx/content.json"})"));
  EXPECT_TRUE(s["preview"].is_object());
}

// Walks one session through its states in order: no project, the editor's project, a chosen
// project, then the editor moving on. Each step depends on the state the previous one left, so the
// steps cannot be reordered.
TEST_F(McpTools, SessionFollowsTheEditorUntilAProjectIsChosen) {
  *h.editor = std::nullopt;
  // The raw outcome is used here because the payload carries a hint next to the error, and both
  // texts are checked.
  auto none = h.tool("stage_status");
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.payload["error"], "还没有工程：先在编辑器里打开一个工程，或调 stage_open_project");
  EXPECT_EQ(none.payload["hint"], "先在编辑器里打开工程，或调 stage_open_project 传工程目录");

  *h.editor = canon(tmp / "b");
  EXPECT_EQ(h.data("stage_status")["name"], "B");
  // The editor stays on b while the session chooses a, so the calls below must answer from a.
  // Opening returns the same data as a status call made right after it.
  json opened = h.data("stage_open_project", {{"path", (tmp / "a").string()}});
  EXPECT_EQ(opened, h.data("stage_status"));
  EXPECT_EQ(opened["name"], "A");
  EXPECT_EQ(h.data("stage_read_file", {{"path", "src/main.ts"}})["text"], "console.log('hi');\n");
  *h.editor = canon(tmp / "c");  // the editor opens another project: follow it again
  // The choice of a was made while the editor was on b; with the editor on c it no longer holds.
  EXPECT_EQ(h.data("stage_status")["name"], "C");
  *h.editor = std::nullopt;  // and closes it
  // Closing the editor's project does not bring the earlier choice of a back: a was chosen while
  // the editor was on b, and no project is not b.
  EXPECT_TRUE(h.tool("stage_status").is_error);

  fs::create_directories(tmp / "empty");
  // The trailing slash shows that the error repeats the argument as the client wrote it, not a
  // resolved path.
  const std::string arg = (tmp / "empty").string() + "/";
  EXPECT_EQ(h.error("stage_open_project", {{"path", arg}}), "不是Tavik工程（缺 project.json）：" + arg);
  EXPECT_EQ(h.error("stage_open_project", {{"path", 5}}), "缺参数 path（字符串）");
}

TEST_F(McpTools, ReadFileCases) {
  // The explicit length of 7 keeps the NUL and what follows it (3 + 1 + 3 bytes); built from the
  // bare literal, the string would end at "abc" and the file would not be binary.
  put(tmp / "b" / "src" / "bin.ts", std::string("abc\0def", 7));
  put(tmp / "b" / "assets" / "a.png", "PNG");
  put(tmp / "b" / "README", "no extension");
  put(tmp / "b" / "src" / "hundred.txt", std::string(100, 'x'));
  put(tmp / "b" / "src" / "wide.md", "ab\xe4\xb8\xad");  // "ab中"
  put(tmp / "outside.ts", "secret");
  // The link's own path is well formed and lies under src, but its target is outside the project.
  // It therefore fails with the out-of-bounds text, where "../x.ts" already fails on its spelling.
  fs::create_symlink(tmp / "outside.ts", tmp / "b" / "src" / "link.ts");
  struct Case {
    json args;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {{{"path", "src\\main.ts"}}, nullptr},
      {{{"path", "./src/main.ts"}}, nullptr},
      {{{"path", "../x.ts"}}, "路径不合法"},
      {{{"path", "/src/main.ts"}}, "路径不合法"},
      {{{"path", "src//main.ts"}}, "路径不合法"},
      {{{"path", "src/"}}, "路径不合法"},
      {{{"path", std::string("src/main.ts\0/../x", 17)}}, "路径不合法"},
      {{{"path", "src/link.ts"}}, "路径越界"},
      {{{"path", "src/none.ts"}}, "文件不存在：src/none.ts"},
      {{{"path", "assets/a.png"}}, "不是文本文件（只读代码/JSON/MD）：assets/a.png"},
      {{{"path", "README"}}, "不是文本文件（只读代码/JSON/MD）：README"},
      {{{"path", "src/bin.ts"}}, "二进制文件不在 MCP 里读：src/bin.ts"},
      {json::object(), "缺参数 path（字符串）"},
  };
  // A successful answer repeats the path as sent, so "src\\main.ts" and "./src/main.ts" both come
  // back unchanged although they read the same file.
  for (const auto& c : cases) {
    auto o = h.tool("stage_read_file", c.args);
    if (c.error) {
      EXPECT_TRUE(o.is_error) << c.args.dump();
      EXPECT_EQ(o.payload["error"], c.error) << c.args.dump();
    } else {
      EXPECT_FALSE(o.is_error) << c.args.dump() << o.payload.dump();
      EXPECT_EQ(o.payload["data"]["text"], "console.log('hi');\n");
      EXPECT_EQ(o.payload["data"]["path"], c.args["path"]);
    }
  }
  // The size stays that of the whole file, 100, while the text holds the first 10 bytes; the flag
  // tells a client that more exists.
  json cut = h.data("stage_read_file", {{"path", "src/hundred.txt"}, {"maxBytes", 10}});
  EXPECT_EQ(cut, json({{"path", "src/hundred.txt"}, {"size", 100}, {"text", std::string(10, 'x')}, {"truncated", true}}));
  // The limit counts bytes, not characters: 3 bytes take "ab" and the first of the three bytes of
  // the next character. That torn piece becomes U+FFFD (ef bf bd), so the answer is still valid
  // UTF-8 and can be sent as JSON.
  EXPECT_EQ(h.data("stage_read_file", {{"path", "src/wide.md"}, {"maxBytes", 3}})["text"], "ab\xef\xbf\xbd");
  // None of these limits is an error, and none shortens the 100 bytes: negative, fractional, text,
  // null and a large number written as a double all give the whole file.
  for (json limit : {json(-1), json(2.5), json("10"), json(nullptr), json(1e9)}) {
    json all = h.data("stage_read_file", {{"path", "src/hundred.txt"}, {"maxBytes", limit}});
    EXPECT_EQ(all["text"].get<std::string>().size(), 100u) << limit;
    EXPECT_FALSE(all["truncated"].get<bool>());
  }
}

// Reads of a file that another client keeps replacing each see the file
// whole, before or after a write, and never find it outside the project.
TEST_F(McpTools, ReadsRacingWritesOfTheSameFileSeeOneVersion) {
  // The two versions differ in both letter and length, so an empty, shortened or mixed read equals
  // neither of them.
  const std::string before(300, 'a'), after(200, 'b');
  put(tmp / "b" / "src" / "race.ts", before);
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    // Runs until the readers are done, but at least twice, so both versions get written even if
    // the readers finish first: i = 0 writes `after`, i = 1 writes `before`.
    for (int i = 0; !done.load() || i < 2; ++i) {
      h.data("stage_write_file", {{"path", "src/race.ts"}, {"text", i % 2 ? before : after}});
      ++writes;
    }
  });
  std::vector<std::thread> readers;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      // Failures are collected under the mutex and checked once after the threads end, since the
      // vector is shared by eight readers.
      for (int i = 0; i < 200; ++i) {
        auto o = h.tool("stage_read_file", {{"path", "src/race.ts"}});
        const std::string text = o.is_error ? "" : o.payload["data"]["text"].get<std::string>();
        if (o.is_error || (text != before && text != after)) {
          std::lock_guard lock(mu);
          wrong.push_back(o.payload.dump());
        }
      }
    });
  // The readers are joined before `done` is set, so the writer keeps replacing the file during all
  // of their reads. It must be joined too before the locals it refers to go away.
  for (auto& t : readers) t.join();
  done = true;
  writer.join();
  EXPECT_GT(writes.load(), 1);
  // The message is evaluated only when the check fails, so wrong.front() is not reached with an
  // empty vector. The 1600 is 8 readers times 200 reads.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 1600 reads, first: " << wrong.front();
}

TEST_F(McpTools, WriteFileCases) {
  const std::string places =
      "只允许写 src/**、project.json、stage.json（素材/产物的二进制请用 shell）：";
  fs::create_directories(tmp / "elsewhere");
  // A folder link inside src leads out of the project, so paths below it look allowed by their
  // prefix and must be refused by where they lead.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "b" / "src" / "out");
  struct Case {
    std::string path;
    std::string text;
    std::string error;
  } cases[] = {
      {"assets/a.png", "x", places + "assets/a.png"},
      {"dist/x.js", "x", places + "dist/x.js"},
      {"Src/x.ts", "x", places + "Src/x.ts"},
      {"src/lib/sdk/index.ts", "x", "src/lib/sdk 是编辑器同步的 SDK 副本，不要手改（用「新建元件」会自动同步）"},
      {"src\\lib\\sdk\\index.ts", "x", "src/lib/sdk 是编辑器同步的 SDK 副本，不要手改（用「新建元件」会自动同步）"},
      {"src/../project.json", "{}", "路径不合法"},
      {"src//a.ts", "x", "路径不合法"},
      {"src/out/evil.ts", "x", "路径越界"},
      {"src/out/deeper/evil.ts", "x", "路径越界"},
  };
  // The table covers the order of the rules: a path outside the allowed places gets the list of
  // places, the SDK copy its own text in either slash style, and a badly spelled path the spelling
  // error even when it would end at project.json.
  for (const auto& c : cases)
    EXPECT_EQ(h.error("stage_write_file", {{"path", c.path}, {"text", c.text}}), c.error) << c.path;
  // The second linked case names a folder that does not exist; an empty target shows that no
  // parent folder was created before the refusal.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));

  // Only the start is compared, because the rest of the message is the parser's own wording.
  const std::string bad = h.error("stage_write_file", {{"path", "project.json"}, {"text", "{nope"}});
  EXPECT_TRUE(bad.starts_with("project.json 不是合法 JSON：")) << bad;
  EXPECT_TRUE(h.error("stage_write_file", {{"path", "stage.json"}, {"text", ""}}).starts_with("stage.json 不是合法 JSON："));
  EXPECT_EQ(h.error("stage_write_file", {{"path", "src/a.ts"}}), "缺参数 text（字符串）");

  const std::string text = "export const 名字 = 1;\n";
  // Missing parent folders are created on the way to the file.
  json w = h.data("stage_write_file", {{"path", "src/new/dir/file.ts"}, {"text", text}});
  EXPECT_EQ(w["path"], "src/new/dir/file.ts");
  // The size is in bytes: the two Chinese characters take 3 each in UTF-8, so this text of 21
  // characters counts 25.
  EXPECT_EQ(w["bytes"], text.size());
  EXPECT_EQ(w["note"], "已写盘。编辑器界面有自己的内存状态：请让用户重新打开工程/刷新后再继续改同一文件，避免两边互相覆盖。");
  EXPECT_EQ(slurp(tmp / "b" / "src" / "new" / "dir" / "file.ts"), text);
  // For stage.json, being valid JSON is enough; its shape is not checked, so a bare array passes.
  EXPECT_EQ(h.data("stage_write_file", {{"path", "stage.json"}, {"text", "[1]"}})["bytes"], 3);
  EXPECT_EQ(slurp(tmp / "b" / "stage.json"), "[1]");
}

TEST_F(McpTools, ProjectDevicesOnlyAPersonChanges) {
  const json project = json::parse(slurp(tmp / "b" / "project.json"));
  // Returns the project's text with only the device list replaced, so a refusal can come from
  // nothing else. A discarded JSON value stands for "no devices member at all", which differs from
  // an empty or null list.
  auto with_devices = [&](json devices) {
    json p = project;
    if (devices.is_discarded()) p.erase("devices");
    else p["devices"] = std::move(devices);
    return p.dump();
  };
  const std::string readonly = "E_DEVICES_READONLY：设备只能由人在设计器里拖入/修改。请让用户添加「输入输出模块」并配置端口，然后告诉我设备 id 与端口号，我再写代码。";
  struct Case {
    const char* what;
    json devices;
    bool allowed;
  } cases[] = {
      {"same", json::parse(R"([{"id":"io-1","port":1,"kind":"io"},{"id":"io-2","port":2,"kind":"io"}])"), true},
      {"reordered", json::parse(R"([{"kind":"io","id":"io-2","port":2},{"id":"io-1","port":1,"kind":"io"}])"), true},
      {"port changed", json::parse(R"([{"id":"io-1","port":3,"kind":"io"},{"id":"io-2","port":2,"kind":"io"}])"), false},
      {"1 became 1.0", json::parse(R"([{"id":"io-1","port":1.0,"kind":"io"},{"id":"io-2","port":2,"kind":"io"}])"), false},
      {"one added", json::parse(R"([{"id":"io-1","port":1,"kind":"io"},{"id":"io-2","port":2,"kind":"io"},{"id":"x"}])"), false},
      {"one removed", json::parse(R"([{"id":"io-1","port":1,"kind":"io"}])"), false},
      {"member removed", json(json::value_t::discarded), false},
      {"duplicated", json::parse(R"([{"id":"io-1","port":1,"kind":"io"},{"id":"io-1","port":1,"kind":"io"}])"), false},
  };
  // The cases share one file, and an allowed write replaces it. After "reordered" the stored list
  // begins with io-2, and the refused cases are compared with that order.
  for (const auto& c : cases) {
    auto o = h.tool("stage_write_file", {{"path", "project.json"}, {"text", with_devices(c.devices)}});
    EXPECT_EQ(o.is_error, !c.allowed) << c.what << ": " << o.payload.dump();
    if (!c.allowed) {
      EXPECT_EQ(o.payload["error"], readonly) << c.what;
    }
  }
  // Two old devices sharing an id: each may stand for one new device only.
  put(tmp / "b" / "project.json", R"({"devices":[{"id":"d","port":1},{"id":"d","port":2}]})");
  // The first new device uses up the old one with port 1; the second finds only the old port 2
  // left, so the write is refused.
  EXPECT_TRUE(h.tool("stage_write_file", {{"path", "project.json"},
                                          {"text", R"({"devices":[{"id":"d","port":1},{"id":"d","port":1}]})"}})
                  .is_error);
  // The same two devices swapped: each new one finds its own equal partner, so a shared id alone
  // is no reason to refuse.
  EXPECT_FALSE(h.tool("stage_write_file", {{"path", "project.json"},
                                           {"text", R"({"devices":[{"id":"d","port":2},{"id":"d","port":1}]})"}})
                   .is_error);
  // An unreadable old file counts as one without devices.
  put(tmp / "b" / "project.json", "not json");
  EXPECT_FALSE(h.tool("stage_write_file", {{"path", "project.json"}, {"text", R"({"name":"n"})"}}).is_error);
}

// Without a manifest the assets come from the folder on disk; with one they come from the manifest
// alone. The scenes are always taken from src/scenes here.
TEST_F(McpTools, ListContentWithAndWithoutManifest) {
  put(tmp / "b" / "assets" / "x.png", "x");
  fs::create_directories(tmp / "b" / "assets" / "sub");
  put(tmp / "b" / "src" / "scenes" / "b.ts", "");
  // Written after b.ts, yet expected first: the list is sorted, not in order of creation. The
  // subfolders made here must not show up as entries.
  put(tmp / "b" / "src" / "scenes" / "a.ts", "");
  fs::create_directories(tmp / "b" / "src" / "scenes" / "folder");
  json l = h.data("stage_list_content");
  EXPECT_EQ(l["scenes"], json({"src/scenes/a.ts", "src/scenes/b.ts"}));
  EXPECT_EQ(l["assets"], json::parse(R"([{"kind":"unknown","rel":"assets/x.png","tags":[]}])"));
  EXPECT_EQ(l["prefabs"], json::array());
  EXPECT_EQ(l["manifest"], json::parse(R"({"exists":false,"generatedAt":null,"path":".qvx/content.json"})"));
  EXPECT_EQ(l["hint"], "还没有 .qvx/content.json：让编辑器保存一次工程（清单由前端解析 prefab 后生成）");

  put(tmp / "b" / ".qvx" / "content.json", R"({"assets":[{"rel":"assets/y.png"}],"prefabs":[{"id":"p"}]})");
  l = h.data("stage_list_content");
  // x.png is still on disk but no longer listed, since an existing manifest replaces the scan
  // instead of adding to it.
  EXPECT_EQ(l["assets"], json::parse(R"([{"rel":"assets/y.png"}])"));
  EXPECT_EQ(l["prefabs"], json::parse(R"([{"id":"p"}])"));
  EXPECT_EQ(l["hint"], "清单是保存时的快照；改过 prefab/素材后让编辑器再保存一次");
}

TEST_F(McpTools, ValidateReportsReferencesOfABuiltFolder) {
  // Without a dist folder there is nothing to follow references in, so refChecked is false and an
  // empty refIssues does not mean that references were found good.
  json v = h.data("stage_validate");
  EXPECT_FALSE(v["refChecked"].get<bool>());
  EXPECT_EQ(v["refIssues"], json::array());
  EXPECT_TRUE(v.contains("ok") && v.contains("checks") && v.contains("issues") && v.contains("log"));
  put(tmp / "b" / "dist" / "index.html", R"(<html><script src="missing.js"></script></html>)");
  v = h.data("stage_validate", {{"deep", "yes"}});  // not a boolean: quick check
  EXPECT_TRUE(v["refChecked"].get<bool>());
  ASSERT_EQ(v["refIssues"].size(), 1u) << v["refIssues"].dump();
  // The file is named relative to dist, not to the project.
  EXPECT_EQ(v["refIssues"][0]["file"], "index.html");
}

// A static preview of an empty folder runs for the life of a scope.
struct RunningPreview {
  // The destructor's body runs before this member is destroyed, so the preview is stopped while
  // its folder object still exists.
  TempDir dir;
  RunningPreview() { stage_project::start_static_preview(dir.path()); }
  ~RunningPreview() { stage_project::stop_static_preview(); }
};

TEST(McpHostTools, PreviewControlAndInject) {
  auto host = std::make_shared<testing::FakeHost>();
  Harness h(host);
  // reload and inject are refused unless a preview runs, so this must live through all the calls
  // below.
  RunningPreview preview;
  // The action is trimmed and lower-cased before it is matched, and the answer and the event carry
  // the cleaned form: "  Reload " becomes "reload".
  EXPECT_EQ(h.data("stage_preview_control", {{"action", "  Reload "}}), json({{"ok", true}, {"action", "reload"}}));
  EXPECT_EQ(h.error("stage_preview_control", {{"action", "stop"}}), "action 只能是 open / close / reload / pause / play");
  json injected = h.data("stage_inject", {{"device", "trampoline-1.1"}, {"channel", "in1"}})["injected"];
  // Compared as text to pin the exact form sent to the page: all eight members are present,
  // missing ones as null, and a missing capability becomes "edge".
  EXPECT_EQ(to_text(injected),
            R"({"capability":"edge","channel":"in1","device":"trampoline-1.1","phase":null,"value":null,"who":null,"x":null,"y":null})");
  json full = h.data("stage_inject", {{"device", "d"}, {"channel", "c"}, {"capability", "position"}, {"value", {1, "a"}},
                                      {"phase", "sideways"}, {"x", 3}, {"y", "4"}, {"who", 7}})["injected"];
  // Wrongly typed optional values become null instead of failing: y is the string "4" and who is a
  // number. The integer 3 is sent as 3.0, and phase passes any string, unlike capability.
  EXPECT_EQ(to_text(full),
            R"({"capability":"position","channel":"c","device":"d","phase":"sideways","value":[1,"a"],"who":null,"x":3.0,"y":null})");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}, {"channel", "c"}, {"capability", "Edge"}}),
            "capability 只能是 edge / level / presence / position / identity / orientation");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}}), "缺参数 channel（字符串）");
  // One reload and two injections; the refused calls in between sent nothing.
  ASSERT_EQ(host->events.size(), 3u);
  EXPECT_EQ(host->events[0].first, "qvx://preview-control");
  EXPECT_EQ(to_text(host->events[0].second), R"({"action":"reload"})");
  EXPECT_EQ(host->events[1].first, "qvx://inject");
  EXPECT_EQ(host->events[1].second, injected);
  host->fail_emit = true;
  EXPECT_EQ(h.error("stage_preview_control", {{"action", "open"}}), "发预览控制失败：sink gone");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}, {"channel", "c"}}), "发注入失败：sink gone");
}

// The answers match what the preview and the front end do: nothing is "ok"
// that did not reach a listening page and a running preview.
TEST(McpHostTools, RefuseWhatCannotHappen) {
  auto host = std::make_shared<testing::FakeHost>();
  Harness h(host);
  // Kept short because one case below waits out the full time for a preview that never starts.
  h.state->preview_wait = std::chrono::milliseconds(200);
  // A preview left running by another test would turn the refusals below into successes, so the
  // test stops here in that case.
  ASSERT_FALSE(h.data("stage_preview_info")["running"].get<bool>());

  // No page listens: every front-end tool names what is missing.
  host->listening = false;
  struct Case {
    const char* tool;
    json args;
    const char* error;
  } deaf[] = {
      {"stage_preview_control", {{"action", "open"}}, "no page listens for qvx://preview-control"},
      {"stage_preview_control", {{"action", "close"}}, "no page listens for qvx://preview-control"},
      {"stage_inject", {{"device", "d"}, {"channel", "c"}}, "no page listens for qvx://inject"},
      {"stage_screenshot", json::object(), "no page listens for qvx://preview-control"},
  };
  // The preview is not running either, yet the missing listener is what gets reported, so that
  // check comes first.
  for (const auto& c : deaf) EXPECT_EQ(h.error(c.tool, c.args), c.error) << c.tool;
  EXPECT_TRUE(host->events.empty());

  // A page listens, but no preview runs.
  host->listening = true;
  // Empty and blank names are refused before the running check; otherwise these two calls would
  // get the same text as the next one.
  EXPECT_EQ(h.error("stage_inject", {{"device", ""}, {"channel", "c"}}),
            "参数 device 不能为空：用「运行」页签里显示的设备 id 和通道名");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}, {"channel", "  "}}),
            "参数 channel 不能为空：用「运行」页签里显示的设备 id 和通道名");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}, {"channel", "c"}}),
            "预览没有在运行（stage_preview_info 的 running 为 false），注入没有对象：先 stage_preview_control open");
  // These three act on a running preview. open and close are left out because they are accepted
  // without one.
  for (const char* action : {"reload", "pause", "play"})
    EXPECT_EQ(h.error("stage_preview_control", {{"action", action}}),
              std::string("预览没有在运行（stage_preview_info 的 running 为 false），") + action +
                  " 没有对象：先 stage_preview_control open");
  EXPECT_TRUE(host->events.empty());
  // open is sent, but the page never starts the preview.
  EXPECT_EQ(h.error("stage_preview_control", {{"action", "open"}}),
            "「运行」页签收到了 open，但预览在 200 毫秒内没有启动（stage_preview_info 的 running 仍为 false）");
  EXPECT_EQ(h.data("stage_preview_control", {{"action", "close"}}), json({{"ok", true}, {"action", "close"}}));

  // The page starts the preview on open: the answer carries it, running.
  TempDir site;
  // Plays the part of the page: the preview starts when the open event arrives, which is what the
  // tool waits for.
  host->on_emit = [&](std::string_view event, const json& payload) {
    if (event == "qvx://preview-control" && payload["action"] == "open") stage_project::start_static_preview(site.path());
  };
  // Only an upper limit for slow machines; the call is expected to return as soon as the preview
  // runs.
  h.state->preview_wait = std::chrono::seconds(20);
  json opened = h.data("stage_preview_control", {{"action", "open"}});
  // Stopped before the checks and before `site` goes away. The answer is already a copy, so it
  // still says running.
  stage_project::stop_static_preview();
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["preview"]["running"], true);
  EXPECT_EQ(opened["preview"]["mode"], "static");
}

TEST(McpHostTools, WithoutAHostTheyRefuseAfterTheirArguments) {
  Harness h;
  // Bad arguments are reported even where the call could not succeed, so a client learns of its
  // own mistake first.
  EXPECT_EQ(h.error("stage_preview_control", {{"action", "stop"}}), "action 只能是 open / close / reload / pause / play");
  EXPECT_EQ(h.error("stage_preview_control", {{"action", "open"}}), "当前宿主不支持预览控制（MCP 测试模式）");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}}), "缺参数 channel（字符串）");
  EXPECT_EQ(h.error("stage_inject", {{"device", "d"}, {"channel", "c"}}), "当前宿主不支持注入（MCP 测试模式）");
  // Here the wrongly typed path is not what gets reported; the missing host is.
  EXPECT_EQ(h.error("stage_screenshot", {{"path", 1}}), "当前宿主不支持截图（MCP 测试模式）");
  auto info = h.tool("stage_preview_info");  // needs no project
  EXPECT_FALSE(info.is_error);
  EXPECT_TRUE(info.payload["data"].is_object());
}

}  // namespace
}  // namespace tavik::stage_mcp

namespace tavik::stage_mcp {
namespace {

// An engine project, opened by a call or being the editor's project, is
// refused by every tool, which writes nothing into it.
TEST(McpToolsEngineProject, EveryToolRefusesItAndWritesNothing) {
  testing::TempDir tmp;
  const fs::path engine = tmp / "引擎工程";
  // It has a project.json, so it would pass the check for a missing one; data.sqlite is what the
  // refusal names.
  put(engine / "project.json", R"({"name":"踩灯","grid":{"w":4,"h":4}})");
  put(engine / "data.sqlite", "SQLite format 3");
  put(engine / "关卡" / "第一关.md", "## 关卡 · 第一关\n");
  put(engine / "交付产物" / "p1" / "1.0.0.vrka", "artifact");
  make_project(tmp / "stage", "S");
  const std::string refused = canon(engine) + " 是引擎工程（有工程库 data.sqlite），不是舞台工程，舞台工具不处理它：改 关卡/*.md 后用 "
                                              "qvx compile <工程目录> 编译进 data.sqlite，用 qvx publish <工程目录> 发布到 交付产物/";
  Harness h(std::make_shared<testing::FakeHost>());
  EXPECT_EQ(h.error("stage_open_project", {{"path", engine.string()}}), refused);
  // Refused as the editor's project too; an earlier open of a stage project
  // is dropped when the editor's project changes, as always.
  *h.editor = canon(tmp / "stage");
  // Leaves a valid choice in the session, so the refusals below also show that this choice is
  // dropped once the editor moves to the engine project.
  h.data("stage_open_project", {{"path", (tmp / "stage").string()}});
  *h.editor = canon(engine);
  // The arguments are well formed, so no call can fail on them and hide the refusal under test.
  const std::pair<const char*, json> calls[] = {
      {"stage_status", json::object()},
      {"stage_list_content", json::object()},
      {"stage_read_file", {{"path", "project.json"}}},
      {"stage_write_file", {{"path", "src/main.ts"}, {"text", "x"}}},
      {"stage_validate", json::object()},
      {"stage_publish", {{"version", "1.0.0"}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(h.error(name, args), refused) << name;
  // A write makes missing parent folders, so a src folder here would betray one that got through.
  EXPECT_FALSE(fs::exists(engine / "src"));
  EXPECT_FALSE(fs::exists(engine / "publish"));
  EXPECT_FALSE(fs::exists(engine / "work.json"));
}

}  // namespace
}  // namespace tavik::stage_mcp
