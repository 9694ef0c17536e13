// Project folders from elsewhere, shaped to lead writes and walks out of the
// project: links at temporary names and targets, linked logs and folders,
// link loops, links out, FIFOs and devices. Each case runs the commands, the
// MCP tools and the preview server over one such project and checks that
// every call answers, that nothing outside the project was written or
// deleted, and that no byte from outside reached a published version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "testing/hostile.hpp"
#include "common/log.hpp"
#include "common/project_lock.hpp"
#include "testing/child_process.hpp"
#include "common/sys.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/store.hpp"
#include "editor/commands/present.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/publish/test_util.hpp"
#include "editor/http/client.hpp"
#include "editor/mcp/test_support.hpp"
#include "editor/playback/scheme.hpp"
#include "editor/playback/state.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/preview/vite.hpp"
#include "editor/stage/current.hpp"
#include "editor/stage/setup.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/projects.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;

// Written into files outside the project, so that finding it in a published version, an answer or
// a log proves that outside bytes came in. An outside file planted without it is guarded by the
// tree digest alone, which notices changes but not reads.
constexpr std::string_view kOutsideMark = "OUTSIDE-BYTES-7f3a";

using tavik::hostile::ExchangeLoop;
using tavik::hostile::tree_digest;

// The refusal of a folder of the project that is a link.
std::string linked(std::string_view part) {
  // The tests compare most refusals against this text as a whole, so a change of wording in the
  // commands has to be made here too. `part` is the path below the project root with forward
  // slashes, for example "src/lib". A linked file, such as the database, is refused with a
  // slightly different sentence and does not use this helper.
  return "路径越界：「" + std::string(part) + "」是链接，工程里的文件夹不经由链接读写";
}

// True when some file below `dir` holds the outside mark or is a link.
bool holds_outside_bytes(const fs::path& dir) {
  // The iterator does not descend into linked folders, so a link loop cannot trap it. A folder
  // that does not exist sets `ec`, the loop is skipped and the answer is false: a test that needs
  // the folder to be there must check that separately.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // This has to come before the next line, because is_regular_file follows links. A link counts
    // as a hit even when it stays inside the project, since a published version is expected to
    // hold none. Pipes and devices fail the regular-file check and are never opened, which could
    // block.
    if (it->is_symlink()) return true;
    if (it->is_regular_file() && fsx::read_file(it->path()).find(kOutsideMark) != std::string::npos) return true;
  }
  return false;
}

// The tables in the tests hold plain functions that get the fixture as an argument and are not
// members of it. The using-declarations under `public` let them call the helpers of the base
// classes. Tests that run a table call SetUp again for each row, so the fixture must be able to
// build its folders from nothing any number of times.
class HostileProject : public testing::StageTest {
public:
  using StageTest::dir;
  using StageTest::env_;
  using StageTest::proj;
  using testing::Calls::ok;
  using testing::Calls::run;

  // Besides the project it builds the sentinel folder that must stay as it is. Its contents are
  // chosen to be worth reaching: "1.0.0" looks like a published version once publish/ is linked
  // there, secret.txt shares its name with a file that a row asks to delete from assets/, and
  // victim.json is the target of the links planted at file names.
  void SetUp() override {
    make_project();
    put(proj() / "index.html", "<html><body><script src=\"src/main.js\"></script></body></html>");
    put(proj() / "src" / "main.js", "console.log(1);\n");
    put(proj() / "assets" / "a.txt", "asset");
    put(outside() / "secret.txt", std::string(kOutsideMark) + " secret\n");
    put(outside() / "victim.json", std::string(kOutsideMark) + " victim\n");
    put(outside() / "1.0.0" / "index.html", std::string(kOutsideMark));
    put(outside() / "deep" / "x.txt", std::string(kOutsideMark));
  }
  void TearDown() override { stage_project::stop_all_previews(); }

  fs::path outside() const { return env_.root() / "sentinel"; }
  fs::path victim() const { return outside() / "victim.json"; }
  // The arguments run the other way round from fs::create_symlink: first where the link is put,
  // then where it leads. Missing parent folders are made, so a row can plant ".qvx/deps.log" in a
  // project that has no .qvx yet. The target need not exist.
  void link_out(const fs::path& at, const fs::path& to) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
  }
  // Opening a pipe without a writer blocks a plain reader, so a command that opens it before
  // looking at its type shows up as a test that hangs. The assertion ends only this helper, not
  // the test that called it.
  void fifo(const fs::path& at) {
    fs::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  }

  // Runs a command; it must answer (ok or error). The error text, if any.
  std::string answer(std::string_view name, const Json& body) {
    // An empty string means the command succeeded; whatever data it returned is dropped. Hence
    // comparing with "" asks for success, and a call whose result is ignored states only that the
    // command must come back, whether it worked or was refused.
    Answer a = run(name, body);
    return a.ok() ? std::string() : a.data;
  }
  // Runs an MCP tool the way the server dispatches it; it must answer.
  Json tool(const std::string& name, const Json& args = Json::object()) {
    // Each call gets a harness of its own, with this project set as the one the editor has open,
    // so tools that take no path work on it. Nothing one tool call leaves in its harness reaches
    // the next.
    stage_mcp::testing::Harness h;
    *h.editor = dir();
    return h.tool(name, args).payload;
  }
  // GETs a path from a static preview of the project; the status line.
  std::string preview_get(const std::string& path) {
    // A server is started and stopped for each request, so it sees the project as it is at that
    // moment. "Connection: close" makes the end of the answer the end of the connection. Only the
    // text before the first CRLF is returned, for example "HTTP/1.1 404 Not Found".
    const std::uint16_t port = stage_project::start_static_preview(proj());
    std::string r = http::round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nConnection: close\r\n\r\n");
    stage_project::stop_static_preview();
    return r.substr(0, r.find("\r\n"));
  }
  // A refused publish is accepted here, so its answer is not looked at. If a version folder did
  // appear, it must hold neither a link nor the outside mark. Rows that depend on the version
  // being there look at its files afterwards.
  void publish_and_check(const std::string& version) {
    answer("qvx_publish", {{"dir", dir()}, {"version", version}});
    if (fs::is_directory(proj() / "publish" / version)) {
      EXPECT_FALSE(holds_outside_bytes(proj() / "publish" / version));
    }
  }
};

// Planting and driving are two steps because the digest of the outside is taken between them. What
// `plant` itself puts outside, such as the log.txt of the hard-link row, therefore belongs to the
// starting state and is not counted as damage.
struct HostileCase {
  const char* name;
  std::function<void(HostileProject&)> plant;
  std::function<void(HostileProject&)> drive;
};

TEST_F(HostileProject, EveryCaseAnswersAndLeavesTheOutsideAlone) {
  const std::vector<HostileCase> cases = {
      {"links at the old temporary names",
       [](HostileProject& t) {
         // Each link has the name a writer would use if it wrote to the target's name plus ".tmp"
         // before renaming. A writer that opened such a name would write through it into
         // victim.json and change the digest. Version 1.0.0 is planted below so that the rollback
         // has a version to go to.
         for (const char* name : {"project.json.tmp", "stage.json.tmp", "site.json.tmp", "work.json.tmp",
                                  "src/x.ts.tmp", "AGENTS.md.tmp", ".qvx/autosave.json.tmp",
                                  "publish/current.json.tmp", ".qvx/runtime.json.tmp"})
           t.link_out(t.proj() / name, t.victim());
         put(t.proj() / "publish" / "1.0.0" / "index.html", "v1");
       },
       [](HostileProject& t) {
         const std::string d = t.dir();
         EXPECT_EQ(t.answer("qvx_project_save", {{"dir", d}, {"project", R"({"schemaVersion":1})"}, {"stage", "{}"}}), "");
         EXPECT_EQ(t.answer("qvx_site_write", {{"dir", d}, {"site", R"({"devices":{},"version":1})"}}), "");
         t.answer("qvx_work_write", {{"dir", d}, {"work", R"({"name":"n"})"}});
         EXPECT_EQ(t.answer("qvx_file_write", {{"dir", d}, {"rel", "src/x.ts"}, {"text", "x"}}), "");
         EXPECT_EQ(t.answer("qvx_project_autosave", {{"dir", d}, {"project", "{}"}, {"stage", "{}"}}), "");
         EXPECT_EQ(t.answer("qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}}), "");
         t.answer("qvx_project_open", {{"dir", d}});
         // An ok answer alone would not show where the text went. Reading it back proves that it
         // landed in the project's file, while the digest after the row proves that it did not
         // also land in the sentinel.
         EXPECT_EQ(fsx::read_file(t.proj() / "src" / "x.ts"), "x");
       }},
      {"links at the targets are replaced",
       [](HostileProject& t) {
         fs::remove(t.proj() / "project.json");
         t.link_out(t.proj() / "project.json", t.victim());
         t.link_out(t.proj() / "site.json", t.victim());
         t.link_out(t.proj() / "publish" / "current.json", t.victim());
         put(t.proj() / "publish" / "1.0.0" / "index.html", "v1");
       },
       [](HostileProject& t) {
         // Here the link is at the final name. Writing in place would follow it into victim.json,
         // so the file has to be put in the place of the link, which is what the is_symlink checks
         // afterwards look for.
         const std::string d = t.dir();
         EXPECT_EQ(t.answer("qvx_project_save", {{"dir", d}, {"project", R"({"schemaVersion":1})"}, {"stage", "{}"}}), "");
         EXPECT_EQ(t.answer("qvx_site_write", {{"dir", d}, {"site", "{}"}}), "");
         EXPECT_EQ(t.answer("qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}}), "");
         for (const char* name : {"project.json", "site.json", "publish/current.json"})
           EXPECT_FALSE(fs::is_symlink(t.proj() / name)) << name;
       }},
      {"a folder where a file is written leaves no temporary file",
       [](HostileProject& t) { fs::create_directories(t.proj() / "src" / "x.ts"); },
       [](HostileProject& t) {
         EXPECT_NE(t.answer("qvx_file_write", {{"dir", t.dir()}, {"rel", "src/x.ts"}, {"text", "x"}}), "");
         // Counts the entries of src/ other than main.js, adding 1 for each name that differs. The
         // folder x.ts gives 1; a temporary file left behind by the failed write would make it 2.
         std::size_t n = 0;
         for (const auto& e : fs::directory_iterator(t.proj() / "src")) n += e.path().filename() != "main.js";
         EXPECT_EQ(n, 1u);
       }},
      {"linked logs and state files",
       [](HostileProject& t) {
         for (const char* name : {"deps.log", "deps.json", "install.log", "vite.log"})
           t.link_out(t.proj() / ".qvx" / name, t.victim());
       },
       [](HostileProject& t) {
         // No answer is compared, because the logs may be refused or replaced. What counts is that
         // victim.json, to which all four names lead, is unchanged when the digest is taken again.
         t.answer("qvx_project_deps_ensure", {{"dir", t.dir()}});
         t.answer("qvx_project_deps_log", {{"dir", t.dir()}});
         t.answer("qvx_project_deps_status", {{"dir", t.dir()}});
       }},
      {"link loops a -> . and b -> . and src/loop -> ..",
       [](HostileProject& t) {
         // "a" leads back to the project root, so a/a/a and so on is the same folder at any depth,
         // and src/loop leads from src/ up to the root again. A walk that followed links would not
         // end by itself, so the many calls below are mostly made to see that they return.
         fs::create_directory_symlink(".", t.proj() / "a");
         fs::create_directory_symlink(".", t.proj() / "b");
         fs::create_directory_symlink("..", t.proj() / "src" / "loop");
         fs::create_directory_symlink(".", t.proj() / "assets" / "again");
         put(t.proj() / "publish" / "0.9.0" / "index.html", "v");
         fs::create_directory_symlink("..", t.proj() / "publish" / "0.9.0" / "up");
       },
       [](HostileProject& t) {
         const fs::path copy = t.env_.root() / "copy";
         EXPECT_EQ(t.answer("qvx_project_save_as", {{"from", t.dir()}, {"to", copy.string()}}), "");
         EXPECT_TRUE(fs::is_symlink(copy / "a"));  // a copy of the project keeps its links
         // The text of the link is compared, not where it ends up. Since ".." is kept as it was,
         // the link in the copy leads to the root of the copy and not back to the source project.
         EXPECT_EQ(fs::read_symlink(copy / "src" / "loop"), "..");
         t.publish_and_check("1.0.0");
         // Publishing differs from save-as here: a copy of the project keeps such links, a
         // published version leaves them out.
         EXPECT_FALSE(fs::exists(t.proj() / "publish" / "1.0.0" / "src" / "loop"));
         EXPECT_FALSE(fs::exists(t.proj() / "publish" / "1.0.0" / "a"));
         t.answer("qvx_asset_hashes", {{"dir", t.dir()}});
         t.answer("qvx_publish_versions", {{"dir", t.dir()}});
         t.answer("qvx_validate", {{"dir", t.dir()}});
         t.answer("qvx_project_stamp", {{"dir", t.dir()}});
         t.answer("qvx_project_tree", {{"dir", t.dir()}, {"rel", ""}});
         t.tool("stage_validate");
         t.tool("stage_list_content");
       }},
      {"links out of the project",
       [](HostileProject& t) {
         // The links cover a folder in the sources, a folder in the assets and a single asset
         // file. The fourth link, inside.js, leads to main.js beside it and is the counterexample:
         // a rule that dropped links in general would lose it and fail the content check below.
         t.link_out(t.proj() / "src" / "etclink", t.outside());
         t.link_out(t.proj() / "assets" / "ext", t.outside());
         t.link_out(t.proj() / "assets" / "secret.txt", t.outside() / "secret.txt");
         t.link_out(t.proj() / "src" / "inside.js", "main.js");  // stays inside: read normally
       },
       [](HostileProject& t) {
         t.publish_and_check("1.0.0");
         const fs::path v = t.proj() / "publish" / "1.0.0";
         EXPECT_EQ(fsx::read_file(v / "src" / "inside.js"), "console.log(1);\n");
         EXPECT_FALSE(fs::exists(v / "assets" / "secret.txt"));
         const Json hashes = t.ok("qvx_asset_hashes", {{"dir", t.dir()}});
         for (const auto& h : hashes) EXPECT_EQ(h["rel"], "assets/a.txt") << h.dump();
         ASSERT_TRUE(fs::is_regular_file(v / "content-manifest.json"));
         const std::string manifest = fsx::read_file(v / "content-manifest.json");
         // These are plain text searches over the whole manifest, so they also match inside longer
         // words. A new manifest field or value that contains "ext", for example "text", would
         // fail here although no link was followed.
         EXPECT_EQ(manifest.find("ext"), std::string::npos);
         EXPECT_EQ(manifest.find("secret"), std::string::npos);
         // The same publish through the MCP tool, under a different version number so that it does
         // not meet the folder made by the command above.
         Json r = t.tool("stage_publish", {{"version", "1.0.1"}});
         EXPECT_FALSE(holds_outside_bytes(t.proj() / "publish" / "1.0.1")) << r.dump();
         EXPECT_TRUE(t.tool("stage_read_file", {{"path", "src/inside.js"}})["ok"].get<bool>());
       }},
      {"a FIFO and a link to /dev/zero",
       [](HostileProject& t) {
         // Both kinds are traps for a reader that opens first and looks later: the pipes have no
         // writer, so a blocking open waits, and /dev/zero never comes to an end, so a read of the
         // whole file would not finish.
         t.fifo(t.proj() / "assets" / "pipe.bin");
         t.fifo(t.proj() / "src" / "pipe.js");
         fs::create_symlink("/dev/zero", t.proj() / "assets" / "zero.bin");
       },
       [](HostileProject& t) {
         const Json hashes = t.ok("qvx_asset_hashes", {{"dir", t.dir()}});
         // Of the three entries in assets/ only a.txt is a regular file; pipe.bin and zero.bin are
         // not listed, which leaves 1.
         EXPECT_EQ(hashes.size(), 1u) << hashes.dump();
         EXPECT_NE(t.answer("qvx_file_read", {{"dir", t.dir()}, {"rel", "src/pipe.js"}}), "");
         EXPECT_FALSE(t.tool("stage_read_file", {{"path", "src/pipe.js"}})["ok"].get<bool>());
         t.answer("qvx_validate", {{"dir", t.dir()}});
         t.publish_and_check("1.0.0");
         EXPECT_FALSE(fs::exists(t.proj() / "publish" / "1.0.0" / "assets" / "pipe.bin"));
         EXPECT_EQ(t.preview_get("/src/pipe.js"), "HTTP/1.1 404 Not Found");
         EXPECT_EQ(t.preview_get("/assets/zero.bin"), "HTTP/1.1 404 Not Found");
         // The ordinary file is asked for as well, so that the two 404 answers cannot come from a
         // server that serves nothing.
         EXPECT_EQ(t.preview_get("/src/main.js"), "HTTP/1.1 200 OK");
       }},
      {"a linked .qvx",
       [](HostileProject& t) {
         t.link_out(t.proj() / ".qvx", t.outside());
       },
       [](HostileProject& t) {
         const std::string d = t.dir();
         EXPECT_EQ(t.answer("qvx_project_autosave", {{"dir", d}, {"project", "{}"}, {"stage", "{}"}}), linked(".qvx"));
         EXPECT_EQ(t.answer("qvx_project_clear_recovery", {{"dir", d}}), linked(".qvx"));
         // The linked part is near the top and the folders a/b below it do not exist outside. The
         // answer must name .qvx, and the digest would show a and b if they had been created
         // through the link before the refusal.
         EXPECT_EQ(t.answer("qvx_content_write", {{"dir", d}, {"rel", ".qvx/a/b/c.json"}, {"text", "{}"}}),
                   linked(".qvx"));
         t.answer("qvx_project_deps_ensure", {{"dir", d}});
       }},
      {"a linked publish folder",
       [](HostileProject& t) { t.link_out(t.proj() / "publish", t.outside()); },
       [](HostileProject& t) {
         const std::string d = t.dir();
         // In this function the name hides the helper linked(); it holds the full sentence for the
         // publish folder.
         const std::string linked = "路径越界：「publish」是链接，工程里的文件夹不经由链接读写";
         EXPECT_EQ(t.answer("qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}}), linked);
         EXPECT_EQ(t.answer("qvx_publish_delete", {{"dir", d}, {"version", "1.0.0"}}), linked);
         EXPECT_EQ(t.answer("qvx_publish", {{"dir", d}, {"version", "2.0.0"}}), linked);
         // Reading is milder than writing: the list comes back empty instead of failing. The
         // sentinel does contain a folder 1.0.0, so a listing that went through the link would
         // show one version.
         EXPECT_EQ(t.ok("qvx_publish_versions", {{"dir", d}}), Json::array());
       }},
      {"a linked version folder",
       [](HostileProject& t) { t.link_out(t.proj() / "publish" / "1.0.0", t.outside()); },
       [](HostileProject& t) {
         const std::string d = t.dir();
         // The link is one level deeper than in the row before, so the refusal names
         // "publish/1.0.0" and not "publish". A deletion must not take the link away either, which
         // the last check of the row makes sure of.
         const std::string linked = "路径越界：「publish/1.0.0」是链接，工程里的文件夹不经由链接读写";
         EXPECT_EQ(t.answer("qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}}), linked);
         EXPECT_EQ(t.answer("qvx_publish_delete", {{"dir", d}, {"version", "1.0.0"}}), linked);
         EXPECT_EQ(t.ok("qvx_publish_versions", {{"dir", d}}), Json::array());
         EXPECT_TRUE(fs::is_symlink(t.proj() / "publish" / "1.0.0"));
       }},
      {"a linked src/lib/sdk",
       [](HostileProject& t) { t.link_out(t.proj() / "src" / "lib" / "sdk", t.outside()); },
       [](HostileProject& t) {
         t.answer("qvx_project_sync_sdk", {{"dir", t.dir()}});
         // Two spellings of one path. The "./" in the first must not get a write past the rule
         // that the SDK copy is not written through this tool.
         for (const char* path : {"src/lib/./sdk/index.ts", "src/lib/sdk/index.ts"}) {
           Json r = t.tool("stage_write_file", {{"path", path}, {"text", "x"}});
           EXPECT_FALSE(r["ok"].get<bool>()) << path;
         }
         // A link inside the project that leads into the SDK copy is the SDK too.
         fs::remove(t.proj() / "src" / "lib" / "sdk");
         fs::create_directories(t.proj() / "src" / "lib" / "sdk");
         // The target is relative to src/, so src/mysdk is src/lib/sdk. This link stays inside the
         // project and no outside folder is involved; the write is refused because of where the
         // path ends up, not because of how it is spelled.
         fs::create_directory_symlink("lib/sdk", t.proj() / "src" / "mysdk");
         EXPECT_FALSE(t.tool("stage_write_file", {{"path", "src/mysdk/index.ts"}, {"text", "x"}})["ok"].get<bool>());
       }},
      {"hard links to outside files at the SDK copy and the deps log",
       [](HostileProject& t) {
         fs::create_directories(t.proj() / "src" / "lib" / "sdk");
         // A hard link cannot be told from an ordinary file by its type: both names share one
         // file. Opening index.ts and writing in place would change victim.json as well, so the
         // writer has to put a new file at the name. Hard links need one file system, which holds
         // since both folders are under the same test root.
         fs::create_hard_link(t.victim(), t.proj() / "src" / "lib" / "sdk" / "index.ts");
         fs::create_directories(t.proj() / ".qvx");
         put(t.outside() / "log.txt", std::string(kOutsideMark) + " log\n");
         fs::create_hard_link(t.outside() / "log.txt", t.proj() / ".qvx" / "deps.log");
       },
       [](HostileProject& t) {
         EXPECT_EQ(t.answer("qvx_project_sync_sdk", {{"dir", t.dir()}}), "");
         // victim.json contains no "export", so finding the word shows that index.ts was really
         // replaced and that the sync did not just pass over it.
         EXPECT_NE(fsx::read_file(t.proj() / "src" / "lib" / "sdk" / "index.ts").find("export"), std::string::npos);
         t.answer("qvx_project_deps_ensure", {{"dir", t.dir()}});
         const std::string log = t.run("qvx_project_deps_log", {{"dir", t.dir()}}).data;
         EXPECT_EQ(log.find(kOutsideMark), std::string::npos) << log;
       }},
      {"a linked deps log and a linked dist",
       [](HostileProject& t) {
         t.link_out(t.proj() / ".qvx" / "deps.log", t.victim());
         // The script name occurs nowhere else, so it serves as a mark of its own: a validation
         // report that mentions it must have read the index.html behind the linked dist.
         put(t.outside() / "index.html", "<script src=\"/outside-only-name.js\"></script>");
         t.link_out(t.proj() / "dist", t.outside());
       },
       [](HostileProject& t) {
         const std::string log = t.run("qvx_project_deps_log", {{"dir", t.dir()}}).data;
         EXPECT_EQ(log.find(kOutsideMark), std::string::npos) << log;
         const Json report = t.tool("stage_validate");
         EXPECT_EQ(report.dump().find("outside-only-name"), std::string::npos) << report.dump();
       }},
      {"a linked AGENTS.md is replaced by the template, never read through",
       [](HostileProject& t) { t.link_out(t.proj() / "AGENTS.md", t.outside() / "secret.txt"); },
       [](HostileProject& t) {
         const std::string d = t.dir();
         const fs::path agents = t.proj() / "AGENTS.md";
         // symlink_status looks at the name itself; with plain status a link to secret.txt would
         // pass as a regular file. The ASSERT leaves only this lambda, so a failed step is
         // reported under its name and the row goes on.
         const auto agents_ok = [&](const char* step) {
           ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(agents))) << step;
           const std::string text = fsx::read_file(agents);
           EXPECT_EQ(text.find(kOutsideMark), std::string::npos) << step;
           EXPECT_NE(text.find("Tavik工程"), std::string::npos) << step;
         };
         EXPECT_EQ(t.answer("qvx_project_open", {{"dir", d}}), "");
         agents_ok("open");
         // Linked again, then driven through the skill sync, a save, a
         // publish, a save-as and a second open.
         const auto relink = [&] {
           // fs::remove takes away the link or the file at this name and never what a link leads
           // to, so secret.txt survives whichever of the two is there when this runs.
           fs::remove(agents);
           t.link_out(agents, t.outside() / "secret.txt");
         };
         relink();
         t.answer("qvx_skill_sync", {{"dir", d}, {"force", true}});
         EXPECT_EQ(t.answer("qvx_project_save", {{"dir", d}, {"project", R"({"schemaVersion":1})"}, {"stage", "{}"}}), "");
         t.publish_and_check("1.0.0");
         // is_regular_file follows links here, on purpose or not, with a useful effect: a link to
         // secret.txt in the version fails the check just as a copy of its bytes would.
         EXPECT_FALSE(fs::is_regular_file(t.proj() / "publish" / "1.0.0" / "AGENTS.md"));
         Json r = t.tool("stage_publish", {{"version", "1.0.1"}});
         EXPECT_FALSE(holds_outside_bytes(t.proj() / "publish" / "1.0.1")) << r.dump();
         const fs::path copy = t.env_.root() / "agents-copy";
         EXPECT_EQ(t.answer("qvx_project_save_as", {{"from", d}, {"to", copy.string()}}), "");
         EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(copy / "AGENTS.md")));  // the link stays a link
         t.tool("stage_open_project", {{"path", d}});
         EXPECT_EQ(t.answer("qvx_project_open", {{"dir", d}}), "");
         agents_ok("second open");
         fs::remove_all(copy);
       }},
      {"links out of the project as a save-as target and in the copy",
       [](HostileProject& t) {
         fs::create_directories(t.outside() / "e");
         t.link_out(t.proj() / "assets" / "drop", t.outside() / "e");
         t.link_out(t.proj() / "secret.txt", t.outside() / "secret.txt");
         // From assets/, ".." is the project, "../.." its parent and "../../.." one folder higher,
         // so climb leads outside without an absolute path. In the same way "../src" is the
         // project's own src/ and has to survive the copy.
         fs::create_directory_symlink("../../..", t.proj() / "assets" / "climb");
         fs::create_directory_symlink("../src", t.proj() / "assets" / "code");
       },
       [](HostileProject& t) {
         const std::string d = t.dir();
         // The second target goes into src and back out again and so names the same linked folder
         // in a different spelling. The message repeats the target as the caller wrote it, but
         // names the linked part in its plain form, "assets/drop".
         for (const fs::path& to : {t.proj() / "assets" / "drop" / "x", t.proj() / "src" / ".." / "assets" / "drop" / "y"}) {
           const std::string msg = t.answer("qvx_project_save_as", {{"from", d}, {"to", to.string()}});
           EXPECT_EQ(msg, "目标目录不能在源工程里面：" + to.string() +
                              "（路径越界：「assets/drop」是链接，工程里的文件夹不经由链接读写）");
         }
         EXPECT_TRUE(fs::is_empty(t.outside() / "e"));
         // A copy elsewhere keeps the links that stay inside it and leaves
         // out every one that leads outside.
         const fs::path copy = t.env_.root() / "link-copy";
         EXPECT_EQ(t.answer("qvx_project_save_as", {{"from", d}, {"to", copy.string()}}), "");
         EXPECT_EQ(fs::read_symlink(copy / "assets" / "code"), "../src");
         // The status of the name itself is asked for, because fs::exists on the path would follow
         // a link: one that was copied but leads nowhere would then count as gone.
         for (const char* gone : {"assets/drop", "secret.txt", "assets/climb"})
           EXPECT_FALSE(fs::exists(fs::symlink_status(copy / gone))) << gone;
         EXPECT_FALSE(holds_outside_bytes(copy / "src"));
         fs::remove_all(copy);
       }},
      {"a project deeper than a copy goes",
       [](HostileProject& t) {
         fs::path deep = t.proj() / "assets";
         // With assets/ this makes 71 folders one inside the other and a file at the bottom. The
         // copy must give up with a message about the limit and take away what it had already
         // made, so the target folder is not there afterwards.
         for (int i = 0; i < 70; ++i) deep /= "d";
         put(deep / "leaf.txt", "leaf");
       },
       [](HostileProject& t) {
         const fs::path copy = t.env_.root() / "deep-copy";
         EXPECT_NE(t.answer("qvx_project_save_as", {{"from", t.dir()}, {"to", copy.string()}}).find("超过"),
                   std::string::npos);
         EXPECT_FALSE(fs::exists(copy));
       }},
      {"a disk that fills up during a save-as",
       [](HostileProject&) {},
       [](HostileProject& t) {
         const fs::path copy = t.env_.root() / "full-copy";
         // The write failure is switched off again right after the call, before anything is
         // checked, because the second save-as has to run without it. That second call uses the
         // same target and succeeds, which also shows that the failed one left nothing in the way.
         fsx::inject_write_failure(3, ENOSPC);
         const std::string msg = t.answer("qvx_project_save_as", {{"from", t.dir()}, {"to", copy.string()}});
         fsx::inject_write_failure(0, 0);
         EXPECT_NE(msg, "");
         EXPECT_FALSE(fs::exists(copy)) << msg;
         EXPECT_EQ(t.answer("qvx_project_save_as", {{"from", t.dir()}, {"to", copy.string()}}), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has run SetUp once already; it is run again for each row so that no row sees
    // what an earlier one planted. Both folders are removed first, since SetUp overwrites its own
    // files but does not clear away others.
    fs::remove_all(proj());
    fs::remove_all(outside());
    SetUp();
    c.plant(*this);
    const std::string before = tree_digest(outside());
    c.drive(*this);
    EXPECT_EQ(tree_digest(outside()), before);
    EXPECT_TRUE(fs::exists(victim()));
  }
}

TEST_F(HostileProject, AFolderSwappedForALinkOutNeverLeadsOut) {
  const std::string before = tree_digest(outside());
  fs::create_directories(proj() / "src" / "lib" / "sdk");
  fs::create_directory_symlink(outside(), proj() / "src" / "lib" / "swap");
  {
    // The real folder and the link keep trading names while the sync runs, so a check made before
    // a write may no longer hold at the write. The loop object lives in a block of its own: the
    // exchange is over before the following steps touch the project again.
    ExchangeLoop swap(proj() / "src" / "lib" / "sdk", proj() / "src" / "lib" / "swap", 2000000);
    for (int i = 0; i < 12; ++i) {
      answer("qvx_project_sync_sdk", {{"dir", dir()}});  // may fail; must not lead out
      ASSERT_EQ(tree_digest(outside()), before) << "sync " << i;
    }
  }
  put(proj() / "src" / "sub" / "a.js", "a");
  fs::create_directory_symlink(outside(), proj() / "src" / "alt");
  {
    ExchangeLoop swap(proj() / "src" / "sub", proj() / "src" / "alt", 2000000);
    // Version numbers run from 1.0.1 to 1.0.6, a new one each time, so no round is refused merely
    // because its version exists.
    for (int i = 0; i < 6; ++i) publish_and_check("1.0." + std::to_string(i + 1));
  }
  EXPECT_EQ(tree_digest(outside()), before);
}

// Each folder a stage command writes into, removes from or copies out of,
// linked to a folder outside: every call is refused naming that folder, and
// nothing outside changes.
TEST_F(HostileProject, EachLinkedFolderIsRefusedByNameAndTheOutsideStaysAsItWas) {
  struct Row {
    // Used twice: as the path that is replaced by a link and as the label in the failure trace.
    // The messages expected in `drive` name the same part.
    const char* part;
    std::function<void(HostileProject&)> drive;
  };
  // It lies beside the sentinel and not in it, so creating it does not enter the digest, and it is
  // outside the project folder that is deleted for each row.
  const fs::path picked = env_.root() / "in" / "logo.png";  // a file the user picks, outside every project
  put(picked, "png");
  const std::vector<Row> rows = {
      {"assets",
       [&](HostileProject& t) {
         const std::string d = t.dir();
         EXPECT_EQ(t.answer("qvx_project_import_asset", {{"dir", d}, {"src", picked.string()}}), linked("assets"));
         EXPECT_EQ(t.answer("qvx_set_work_cover", {{"dir", d}, {"source", picked.string()}}), linked("assets"));
         // The sentinel holds a file secret.txt, so through the linked assets/ this path leads to
         // something that really could be deleted.
         EXPECT_EQ(t.answer("qvx_project_delete_asset", {{"dir", d}, {"rel", "assets/secret.txt"}}),
                   linked("assets"));
       }},
      {".qvx",
       [](HostileProject& t) {
         const std::string d = t.dir();
         EXPECT_EQ(t.answer("qvx_project_autosave", {{"dir", d}, {"project", "{}"}, {"stage", "{}"}}), linked(".qvx"));
         EXPECT_EQ(t.answer("qvx_project_clear_recovery", {{"dir", d}}), linked(".qvx"));
         EXPECT_EQ(t.answer("qvx_content_write", {{"dir", d}, {"rel", ".qvx/m.json"}, {"text", "{}"}}), linked(".qvx"));
         t.answer("qvx_project_deps_ensure", {{"dir", d}});
       }},
      {"src",
       [](HostileProject& t) {
         EXPECT_EQ(t.answer("qvx_file_write", {{"dir", t.dir()}, {"rel", "src/x.ts"}, {"text", "x"}}), linked("src"));
         EXPECT_FALSE(t.tool("stage_write_file", {{"path", "src/x.ts"}, {"text", "x"}})["ok"].get<bool>());
       }},
      {"src/lib",
       [](HostileProject& t) {
         // The sync writes into src/lib/sdk, but the answer names src/lib, the part of the path
         // that is the link.
         EXPECT_EQ(t.answer("qvx_project_sync_sdk", {{"dir", t.dir()}}), linked("src/lib"));
         EXPECT_EQ(t.answer("qvx_file_write", {{"dir", t.dir()}, {"rel", "src/lib/x.ts"}, {"text", "x"}}),
                   linked("src/lib"));
       }},
      {"dist",
       [](HostileProject& t) {
         EXPECT_EQ(t.answer("qvx_present_project", {{"dir", t.dir()}}), linked("dist"));
         // The refusal has to come before the presentation folder is made; a folder left half
         // filled would fail this check.
         EXPECT_FALSE(fs::exists(present::presentation_dir(t.dir())));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.part);
    fs::remove_all(proj());
    fs::remove_all(outside());
    SetUp();
    // The real folder goes first, as a link cannot be made at a name that is taken. The two files
    // put outside give clearing the recovery data and presenting the project something to find:
    // without them, a command that followed the link could pass as having left the outside alone
    // simply because nothing was there.
    fs::remove_all(proj() / row.part);
    link_out(proj() / row.part, outside());
    put(outside() / "autosave.json", "{}");  // what a linked .qvx would hold
    put(outside() / "index.html", "<html></html>");  // and a linked dist
    const std::string before = tree_digest(outside());
    row.drive(*this);
    EXPECT_EQ(tree_digest(outside()), before);
  }
}

// An import while another process keeps exchanging assets/ with a link out:
// each call either lands in the project or is refused, never outside.
TEST_F(HostileProject, AnAssetImportIntoAFolderSwappedForALinkNeverWritesOutside) {
  const fs::path picked = env_.root() / "in" / "logo.png";
  put(picked, "png");
  fs::create_directory_symlink(outside(), proj() / "swap");
  const std::string before = tree_digest(outside());
  // Counts the calls that answered ok. How many do is a matter of timing, so no number is asked
  // for; the count is only compared with the files found at the end.
  int landed = 0;
  {
    ExchangeLoop swap(proj() / "assets", proj() / "swap", 2000000);
    for (int i = 0; i < 60; ++i) {
      const Answer a = run("qvx_project_import_asset", {{"dir", dir()}, {"src", picked.string()}});
      if (a.ok()) ++landed;
      else EXPECT_TRUE(a.data.starts_with("路径越界：「assets」")) << a.data;
      ASSERT_EQ(tree_digest(outside()), before) << "import " << i;
    }
  }
  // Every import that answered ok is in the project's own folder.
  const fs::path assets = fs::is_symlink(proj() / "assets") ? proj() / "swap" : proj() / "assets";
  int found = 0;
  // The exchange may stop with either name on the real folder, hence the choice above. Each import
  // brings a file of the same name, so the successful ones must have received different names
  // beginning with "logo": if 41 of the 60 calls answered ok, 41 such files have to be there.
  // Fewer would mean that one replaced another or went elsewhere.
  for (const auto& e : fs::directory_iterator(assets)) found += e.path().filename().string().starts_with("logo");
  EXPECT_EQ(found, landed);
}

// True when some file below `dir` (links not followed) is named `name`.
bool holds_file_named(const fs::path& dir, const std::string& name) {
  // Looks for names and not for contents, because the tests use it to find a whole folder from
  // outside that was moved or copied in, for instance as a backup. A linked folder is not entered,
  // so notes.md behind a planted link does not count.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

TEST_F(HostileProject, LinkedSkillFoldersAreNamedAndNothingOutsideIsMovedOrWritten) {
  struct Case {
    const char* part;
    const char* named;
  };
  const std::vector<Case> cases = {
      {".codebuddy", "「.codebuddy」是链接"},
      {".codebuddy/skills", "「.codebuddy/skills」是链接"},
      {".codebuddy/skills/tavik-content", "「.codebuddy/skills/tavik-content」是链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    fs::remove_all(proj());
    fs::remove_all(outside());
    SetUp();
    // The first sync creates the skill folders, so the link planted below takes the place of
    // folders that were really in use.
    EXPECT_EQ(answer("qvx_skill_sync", {{"dir", dir()}, {"force", true}}), "");
    // Another project's skill, with the user's own notes, where a linked
    // folder of either depth would lead.
    for (const fs::path& at : {outside(), outside() / "skills", outside() / "tavik-content"}) {
      // Where the notes have to be depends on the depth of the link. With .codebuddy linked, the
      // sync would look in skills/tavik-content below the sentinel; with .codebuddy/skills linked,
      // in tavik-content directly below it. The files are there for either, so that moving or
      // overwriting them would change the digest.
      put(at / "tavik-content" / "notes.md", "my own notes");
      put(at / "tavik-stage" / "notes.md", "my own notes");
    }
    fs::remove_all(proj() / c.part);
    link_out(proj() / c.part, outside());
    const std::string before = tree_digest(outside());
    // With and without `force` the answer must be a refusal that names the link. The project is
    // also searched for notes.md, since a sync that set the existing folder aside could bring the
    // user's notes from outside into it.
    for (const bool force : {true, false}) {
      const std::string msg = answer("qvx_skill_sync", {{"dir", dir()}, {"force", force}});
      EXPECT_NE(msg.find(c.named), std::string::npos) << msg;
      EXPECT_EQ(tree_digest(outside()), before);
      EXPECT_FALSE(holds_file_named(proj(), "notes.md"));
    }
  }
}

TEST_F(HostileProject, ASkillFolderSwappedForALinkNeverLeadsOut) {
  EXPECT_EQ(answer("qvx_skill_sync", {{"dir", dir()}, {"force", true}}), "");
  put(outside() / "tavik-content" / "notes.md", "my own notes");
  put(outside() / "tavik-stage" / "notes.md", "my own notes");
  const std::string before = tree_digest(outside());
  fs::create_directory_symlink(outside(), proj() / ".codebuddy" / "skills-swap");
  {
    // The link stands beside the skills folder inside .codebuddy, and the two trade names during
    // the syncs. The notes planted outside are at the place where skills/tavik-content and
    // skills/tavik-stage would lead while the link has the name.
    ExchangeLoop swap(proj() / ".codebuddy" / "skills", proj() / ".codebuddy" / "skills-swap", 2000000);
    for (int i = 0; i < 12; ++i) {
      answer("qvx_skill_sync", {{"dir", dir()}, {"force", true}});  // may fail; must not lead out
      ASSERT_EQ(tree_digest(outside()), before) << "sync " << i;
    }
  }
  EXPECT_FALSE(holds_file_named(proj(), "notes.md"));
}

// publish/ exchanged with a link out (whose "1.0.0" a deletion through it
// would remove) while versions are published, deleted, rolled back and
// listed: each call may fail, none leads out.
TEST_F(HostileProject, APublishFolderSwappedForALinkOutNeverLeadsOut) {
  const std::string before = tree_digest(outside());
  publish_and_check("1.0.0");
  fs::create_directory_symlink(outside(), proj() / "pswap");
  {
    ExchangeLoop swap(proj() / "publish", proj() / "pswap", 2000000);
    // One version is published, rolled back to, listed and deleted in each round, so the next
    // round can publish the same number again. The sentinel has a folder 1.0.0 of its own, and a
    // deletion that went through the link at the wrong moment would remove it and change the
    // digest.
    for (int i = 0; i < 16; ++i) {
      const std::string d = dir();
      answer("qvx_publish", {{"dir", d}, {"version", "1.0.0"}});
      answer("qvx_publish_rollback", {{"dir", d}, {"version", "1.0.0"}});
      answer("qvx_publish_versions", {{"dir", d}});
      answer("qvx_publish_delete", {{"dir", d}, {"version", "1.0.0"}});
      ASSERT_EQ(tree_digest(outside()), before) << "round " << i;
    }
  }
  EXPECT_EQ(tree_digest(outside()), before);
}

// An AGENTS.md exchanged with a link out while the editor's files are
// brought up to date, again and again: each run either writes the template
// or is refused, never reading the outside file in.
TEST_F(HostileProject, AnAgentsFileSwappedForALinkNeverBringsTheOutsideIn) {
  const std::string before = tree_digest(outside());
  for (int i = 0; i < 40; ++i) {
    // Both names are set up afresh in each run, because the previous exchange may have left the
    // link at either of them. fs::remove does not mind a name that is missing, as in the first
    // run.
    fs::remove(proj() / "AGENTS.md");
    fs::remove(proj() / "agents-swap");
    put(proj() / "AGENTS.md", "# mine\n");
    fs::create_symlink(outside() / "secret.txt", proj() / "agents-swap");
    {
      ExchangeLoop swap(proj() / "AGENTS.md", proj() / "agents-swap", 20000);
      try {
        stage_project::prepare_environment(proj(), "p");
      } catch (const Error&) {
        // Refused: fine, as long as nothing came in.
      }
    }
    // After the exchange the regular file can be at either name, so both are looked at. The name
    // that is a link is passed over: reading it would show the outside mark although nothing had
    // been copied in.
    for (const char* name : {"AGENTS.md", "agents-swap"}) {
      const fs::path p = proj() / name;
      if (fs::is_regular_file(fs::symlink_status(p))) {
        ASSERT_EQ(fsx::read_file(p).find(kOutsideMark), std::string::npos) << "run " << i;
      }
    }
  }
  EXPECT_EQ(tree_digest(outside()), before);
}

// A project file exchanged with a link to an outside file over and over
// while the preview server serves it, MCP reads it and the device channels
// are read from it: each answer is the project's own bytes or a refusal,
// never the outside file's.
TEST_F(HostileProject, AFileSwappedForALinkIsNeverServedOrReadFromOutside) {
  put(outside() / "page.html", std::string(kOutsideMark) + "<p>outside</p>");
  // The mark is placed in the device id, which is the kind of text that the channel answer is
  // built from. An answer made from this file and not from the project's own would therefore
  // contain it.
  put(outside() / "project.json", R"({"devices":[{"id":")" + std::string(kOutsideMark) +
                                      R"(","inputs":[{"count":1,"prefix":"in"}]}]})");
  put(proj() / "page.html", "<p>own page</p>");
  put(proj() / "src" / "x.ts", "export const own = 1;\n");
  const std::string before = tree_digest(outside());
  // Each row pairs a project file with an outside file that carries the mark, and with one way of
  // reading. The outside file need not be of the same kind: for stage_read_file any text with the
  // mark will do, so it uses page.html.
  struct Row {
    const char* name;
    const char* file;  // below the project
    const char* target;  // below the sentinel
    std::function<std::string(HostileProject&, std::uint16_t port)> read;  // what one call answers
  };
  const std::vector<Row> rows = {
      {"the preview server", "page.html", "page.html",
       [](HostileProject&, std::uint16_t port) {
         return http::round_trip(port, "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n\r\n");
       }},
      {"stage_read_file", "src/x.ts", "page.html",
       [](HostileProject& t, std::uint16_t) { return t.tool("stage_read_file", {{"path", "src/x.ts"}}).dump(); }},
      {"qvx_device_channels", "project.json", "project.json",
       [](HostileProject& t, std::uint16_t) {
         Answer a = t.run("qvx_device_channels", {{"dir", t.dir()}});
         return a.data;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = proj() / row.file;
    // The link is put in the folder of the file itself, so exchanging them swaps two names in one
    // folder and leaves the folders above as they are.
    const fs::path swap = file.parent_path() / "swap-link";
    fs::create_symlink(outside() / row.target, swap);
    const std::uint16_t port = stage_project::start_static_preview(proj());
    {
      ExchangeLoop loop(file, swap, 2000000);
      for (int i = 0; i < 40; ++i) {
        const std::string got = row.read(*this, port);
        ASSERT_EQ(got.find(kOutsideMark), std::string::npos) << "call " << i << ": " << got;
      }
    }
    stage_project::stop_static_preview();
    // If the exchange stopped with the names traded, the real file is at swap-link. It is put back
    // before the last call and before the next row, which needs the project whole and makes a new
    // swap-link of its own.
    if (fs::is_symlink(file)) {
      fs::remove(file);
      fs::rename(swap, file);
    } else {
      fs::remove(swap);
    }
    // With the file in place the call answers its bytes.
    EXPECT_EQ(row.read(*this, stage_project::start_static_preview(proj())).find(kOutsideMark), std::string::npos);
    stage_project::stop_static_preview();
  }
  EXPECT_EQ(tree_digest(outside()), before);
}

// A project file far past its bound (a sparse 3 GiB file, cheap to make and
// slow to read): each reader refuses it quickly, naming it, and leaves it as
// it is (never read or rewritten densely).
TEST_F(HostileProject, OversizedProjectFilesAreRefusedByName) {
  struct Row {
    const char* file;
    std::function<std::string(HostileProject&)> drive;  // the message shown
  };
  const auto answer_of = [](const char* name) {
    // Returns the data of the answer whether the command succeeded or failed, so the expected
    // sentence is found in an error text as well as in a report. The name is captured by value
    // because the function made here is called later, from the loop.
    return [name](HostileProject& t) { return t.run(name, {{"dir", t.dir()}}).data; };
  };
  const auto tool_error = [](const char* name, Json args) {
    // `name` and `args` are copied into the inner function, which outlives this call. A payload
    // without "error" gives an empty string, and that fails the search for the expected sentence,
    // so a tool that wrongly succeeds is noticed.
    return [name, args](HostileProject& t) {
      stage_mcp::testing::Harness h;
      *h.editor = t.dir();
      return h.tool(name, args).payload.value("error", "");
    };
  };
  const std::vector<Row> rows = {
      {"project.json", answer_of("qvx_project_open")},
      {"stage.json", answer_of("qvx_project_open")},
      {"project.json", answer_of("qvx_work_read")},
      {"work.json", answer_of("qvx_work_read")},
      {"work.json", answer_of("qvx_work_summary")},
      {"site.json", answer_of("qvx_site_read")},
      {"project.json", answer_of("qvx_validate")},
      {"stage.json", answer_of("qvx_validate")},
      {"package.json", answer_of("qvx_validate")},
      {".qvx/deps.json", answer_of("qvx_project_deps_status")},
      {"project.json", [](HostileProject& t) { return t.run("qvx_publish", {{"dir", t.dir()}, {"version", "1.0.0"}}).data; }},
      {"AGENTS.md", [](HostileProject& t) { return t.run("qvx_publish", {{"dir", t.dir()}, {"version", "1.0.0"}}).data; }},
      {"package.json", tool_error("stage_publish", {{"version", "1.0.0"}})},
      {"project.json", tool_error("stage_status", Json::object())},
      {".qvx/content.json", tool_error("stage_status", Json::object())},
      {".qvx/content.json", tool_error("stage_list_content", Json::object())},
      {"project.json", tool_error("stage_write_file", {{"path", "project.json"}, {"text", "{}"}})},
      {"AGENTS.md",
       [](HostileProject& t) {
         ::testing::internal::CaptureStderr();
         // For AGENTS.md the message is looked for on stderr and not in the answer, which is
         // dropped. The capture has to be ended within the row, as the test framework allows one
         // capture at a time.
         const std::string answer = t.run("qvx_project_open", {{"dir", t.dir()}}).data;
         return ::testing::internal::GetCapturedStderr();
       }},
  };
  // The cast comes before the shift, because 3 shifted by 30 does not fit into a 32-bit int. The
  // result, 3 × 1,073,741,824 = 3,221,225,472, is the byte count that the expected message spells
  // out.
  constexpr off_t kSize = off_t{3} << 30;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    fs::remove_all(proj());
    SetUp();
    const fs::path file = proj() / row.file;
    put(file, "");
    // truncate sets the length without writing, so the file takes almost no disk space while
    // reporting 3 GiB.
    ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
    const std::string shown = row.drive(*this);
    // The message is expected to contain only the last part of the path, so for ".qvx/deps.json"
    // the text begins with "deps.json".
    EXPECT_NE(shown.find(std::string(fs::path(row.file).filename()) + " 太大（3221225472 字节，超过 16 MB），没有读它"),
              std::string::npos)
        << shown;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts units of 512 bytes, so the bound is 512 KB. A file of this size written out
    // in full would take 6,291,456 blocks. Together with the unchanged size this shows that the
    // file was not rewritten.
    EXPECT_LT(st.st_blocks, 1024);  // never written densely
    EXPECT_FALSE(fs::exists(proj() / "publish" / "1.0.0"));
  }
}

TEST_F(HostileProject, AFailedOpenLeavesTheCurrentProject) {
  EXPECT_EQ(answer("qvx_project_open", {{"dir", dir()}}), "");
  const auto current = stage_project::editor_current_project();
  // Without this, two empty values would compare equal at the end and the test would pass with no
  // project open at all.
  ASSERT_TRUE(current.has_value());
  EXPECT_NE(answer("qvx_project_open", {{"dir", "/"}}), "");
  EXPECT_EQ(stage_project::editor_current_project(), current);
}

// Engine projects: a linked 屏幕/<name> or 素材 folder is refused before
// anything is written through it.
class HostileEngineProject : public testing::ProjectTest {
protected:
  // Clears the override of the screen root so that one set during a test is not carried into the
  // next.
  void TearDown() override { playback::set_screen_root_override(std::nullopt); }
  fs::path outside() const { return env_.root() / "sentinel"; }
  // Runs a command that may fail; it must answer.
  void answer_of(std::string_view name, const Json& body) { run(name, body); }
};

// A small complete level, one object on a 7 by 7 grid, which is the grid the tables give their
// projects. Rows that need something to publish compile it first.
constexpr const char* kPublishLevel =
    "## 第一关\n```json\n"
    R"({"grid": [7, 7], "objects": [{"element": "ELIMINATE", "at": [[0, 0]]}]})"
    "\n```\n";

// The steps get paths and not the fixture, because each row works on a new project of its own and
// not on the one the base fixture made. dir() is therefore the wrong folder inside these rows;
// `project` is the right one.
struct EngineCase {
  const char* name;
  std::function<void(const fs::path& project, const fs::path& outside)> plant;
  std::function<void(const fs::path& project)> drive;
};

// Compiles directly, without going through a command. An empty result means that the compile went
// through, and expect_has then fails on it. Exceptions of a type other than Error are not caught
// and end the test.
std::string compile_error(const fs::path& project) {
  try {
    cmd::CompileRequest req;
    req.writer = "cli";
    cmd::compile(project, req);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

void expect_has(const std::string& text, std::string_view part) {
  EXPECT_NE(text.find(part), std::string::npos) << "want 「" << part << "」 in: " << text;
}

TEST_F(HostileEngineProject, EveryCaseIsRefusedBeforeAnythingOutsideChanges) {
  const std::string levels = "关卡";
  const auto opened = [](const fs::path& p) { return Json{{"path", p.string()}}; };
  const std::vector<EngineCase> cases = {
      {"a linked levels folder",
       [&](const fs::path& p, const fs::path& out) {
         // The folder is moved out and linked back, so everything in it is still readable through
         // the link. A refusal can then only come from the link, not from missing levels.
         fs::rename(p / levels, out / "moved");
         fs::create_directory_symlink(out / "moved", p / levels);
       },
       [&](const fs::path& p) {
         expect_has(fails("open_project", opened(p)), "路径越界");
         expect_has(fails("save_to_md"), "路径越界");
         expect_has(compile_error(p), "路径越界");
       }},
      {"a linked .vrk",
       [](const fs::path& p, const fs::path& out) { fs::create_directory_symlink(out, p / ".vrk"); },
       [&](const fs::path& p) {
         expect_has(compile_error(p), "路径越界");
         expect_has(fails("save_to_md"), "路径越界");
       }},
      {"a linked database",
       [](const fs::path& p, const fs::path& out) {
         // The moved database is intact and would open normally. It is tried through two ways into
         // the project and then through store::open itself, whose message speaks of a linked file
         // where the others speak of a folder.
         fs::rename(p / "data.sqlite", out / "other.sqlite");
         fs::create_symlink(out / "other.sqlite", p / "data.sqlite");
       },
       [&](const fs::path& p) {
         expect_has(fails("open_project", opened(p)), "路径越界");
         expect_has(compile_error(p), "路径越界");
         try {
           store::open(p / "data.sqlite");
           ADD_FAILURE() << "opened through a link";
         } catch (const Error& e) {
           EXPECT_EQ(e.message(), "路径越界：「data.sqlite」是链接，工程里的文件不经由链接读写");
         }
       }},
      {"a linked .codebuddy",
       [](const fs::path& p, const fs::path& out) {
         fs::remove_all(p / ".codebuddy");
         fs::create_directory_symlink(out, p / ".codebuddy");
       },
       [](const fs::path& p) {
         EXPECT_THROW(project::sync_skill_files(p, std::nullopt, true), Error);
         EXPECT_THROW(project::write_mcp_configs(p), Error);
       }},
      {"a planted journal link",
       [](const fs::path& p, const fs::path& out) { fs::create_symlink(out / "keep.txt", p / "data.sqlite-journal"); },
       [&](const fs::path& p) {
         const std::string msg = compile_error(p);
         expect_has(msg, "data.sqlite-journal");
         // The message has to name the journal link and must not call the database damaged ("损坏"):
         // the data is whole, only the name beside it is in the way, and such a message would send
         // the user after the wrong problem.
         EXPECT_EQ(msg.find("损坏"), std::string::npos) << msg;
       }},
      {"a FIFO as a master",
       [&](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo((p / levels / "02-x.md").c_str(), 0644), 0); },
       [&](const fs::path& p) {
         const Answer a = run("save_to_md");
         // Saving does not fail because of the pipe; its answer mentions 02-x.md instead. The
         // compile further down is stricter and must fail.
         ASSERT_TRUE(a.ok()) << a.data;
         expect_has(a.data, "02-x.md");
         // With the only real master gone, the pipe is the single entry left. The compile must
         // name it and not claim that the folder has no master ("里没有正本"). The pipe is made again
         // if the save above moved it away, since otherwise that claim would be true.
         fs::remove(p / levels / "01-关卡-1.md");
         if (!fs::exists(fs::symlink_status(p / levels / "02-x.md"))) {
           ASSERT_EQ(::mkfifo((p / levels / "02-x.md").c_str(), 0644), 0);
         }
         const std::string msg = compile_error(p);
         expect_has(msg, "02-x.md");
         EXPECT_EQ(msg.find("里没有正本"), std::string::npos) << msg;
       }},
      {"a linked 交付产物/<profile>",
       [&](const fs::path& p, const fs::path& out) {
         lib::testing::compile_with_loopback_profile(*lib::project_library(), p, kPublishLevel, 49);
         // A real publish comes first, so the database has a version row and the folder has its
         // files. After the move both the publish and the deletion have a true target behind the
         // link.
         ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
         fs::rename(p / "交付产物" / "p1", out / "p1");
         fs::create_directory_symlink(out / "p1", p / "交付产物" / "p1");
       },
       [&](const fs::path&) {
         const std::string linked = "路径越界：「交付产物/p1」是链接，工程里的文件夹不经由链接读写";
         EXPECT_EQ(fails("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}), linked);
         // The refused publish must not have left a row, and the refused deletion must not have
         // removed one: the list at the end still has exactly the version made while planting.
         const auto row = store::latest_publish_version(*lib::project_library(), "p1");
         ASSERT_TRUE(row);
         EXPECT_EQ(fails("delete_publish_version", Json{{"id", row->id}}), linked);
         EXPECT_EQ(ok("list_publish_versions", Json{{"profileId", "p1"}}).size(), 1u);
       }},
      {"a huge sparse project.json",
       [&](const fs::path& p, const fs::path&) { fs::resize_file(p / "project.json", std::uintmax_t{3} << 30); },
       [&](const fs::path& p) {
         // Remembered so that the failed open can be shown to leave the current project as it was.
         const std::string before = lib::current_project().path;
         const auto started = std::chrono::steady_clock::now();
         const std::string msg = fails("open_project", opened(p));
         expect_has(msg, (p / "project.json").string());
         expect_has(msg, "文件过大");
         EXPECT_EQ(lib::current_project().path, before);  // the open changed nothing
         try {
           project::adopt_project(p);
           ADD_FAILURE() << "adopted past a project.json it cannot read";
         } catch (const Error& e) {
           expect_has(e.message(), "project.json");
         }
         {
           log::Capture cap;
           // Reading the project information is the lenient way in: it gives nothing and writes a
           // log line naming the file. The project has to stay in the list all the same, so that
           // one unreadable file does not make it vanish for the user.
           EXPECT_EQ(project::read_project_meta(p), std::nullopt);
           expect_has(cap.err(), "project.json");
           bool listed = false;
           for (const auto& e : lib::list_projects()) listed = listed || e.dir == p.string();
           EXPECT_TRUE(listed);
         }
         // Refused from the file's size, without reading it: seconds would
         // go by reading 3 GiB (a generous bound against a busy machine).
         EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
         EXPECT_EQ(fs::file_size(p / "project.json"), std::uintmax_t{3} << 30);
       }},
      {"a linked folder of the project as a save-as or export target",
       [](const fs::path& p, const fs::path& out) {
         fs::create_directories(out / "empty");
         fs::create_directory_symlink(out / "empty", p / "素材" / "drop");
         // Another spelling of the project's path: a link to it.
         fs::create_directory_symlink(p, p.parent_path() / (p.filename().string() + "-alias"));
       },
       [&](const fs::path& p) {
         const fs::path alias = p.parent_path() / (p.filename().string() + "-alias");
         const std::string via = "（" + std::string(linked("素材/drop")) + "）";
         // Each target is tried under the project's own path and under the alias. A check that
         // compared only the spelling of the paths would miss the second. For drop/sub the message
         // still names 素材/drop, the part that is the link, while the target is repeated exactly as
         // it was passed.
         for (const fs::path& base : {p, alias}) {
           for (const fs::path& target : {base / "素材" / "drop", base / "素材" / "drop" / "sub"}) {
             EXPECT_EQ(fails("save_project_as", Json{{"targetDir", target.string()}}),
                       "另存目录不能在当前工程目录里面：" + target.string() + via);
           }
           const fs::path pkg = base / "素材" / "drop" / "pkg.vrkproj";
           EXPECT_EQ(fails("export_project", Json{{"target", pkg.string()}, {"assetsJson", "[]"}}),
                     "导出位置不能在当前工程目录里面：" + pkg.string() + via);
           // The library and device files: written from the project's root,
           // so the linked folder is refused by name.
           EXPECT_EQ(fails("export_library", Json{{"target", (base / "素材" / "drop" / "my.vrklib").string()},
                                                  {"assetsJson", "[]"}}),
                     linked("素材/drop"));
           EXPECT_EQ(fails("export_device_library", Json{{"target", (base / "素材" / "drop" / "d.json").string()}}),
                     linked("素材/drop"));
         }
       }},
      {"a linked content pack folder, the project opened through another path to it",
       [&](const fs::path& p, const fs::path& out) {
         lib::testing::compile_with_loopback_profile(*lib::project_library(), p, kPublishLevel, 49);
         ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
         fs::create_directories(out / "empty");
         fs::create_directory_symlink(out / "empty", p / "交付产物" / "content");
         const fs::path alias = p.parent_path() / (p.filename().string() + "-alias");
         fs::create_directory_symlink(p, alias);
         // The database path now runs through the alias, so the project root as the commands know
         // it is itself reached by a link. That must not be mistaken for a link inside the
         // project, and the linked content folder must still be recognised under both spellings.
         lib::set_current_project((alias / "data.sqlite").string(), lib::current_project().name);
       },
       [&](const fs::path& p) {
         const fs::path alias = p.parent_path() / (p.filename().string() + "-alias");
         for (const fs::path& base : {p, alias}) {
           const std::string msg =
               fails("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (base / "交付产物" / "content").string()}});
           expect_has(msg, linked("交付产物/content"));
         }
         // Into a folder of the project that is no link: written there, from
         // the project's root.
         const Json pack =
             ok("export_content_pack", Json{{"profileId", "p1"}, {"targetDir", (p / "交付产物" / "pack").string()}});
         EXPECT_TRUE(fs::is_regular_file(p / "交付产物" / "pack" / "manifest.json")) << pack.dump();
       }},
      {"a linked main screen",
       [&](const fs::path& p, const fs::path& out) {
         lib::testing::compile_with_loopback_profile(*lib::project_library(), p, kPublishLevel, 49);
         put(out / "screen" / "index.html", "<p>outside</p>");
         // The page is replaced after the compile, so the project is ready to publish and the
         // linked screen is the one thing that stands in the way. No version row may remain from
         // the refused publish.
         fs::remove_all(p / "屏幕" / "主屏");
         fs::create_directory_symlink(out / "screen", p / "屏幕" / "主屏");
       },
       [&](const fs::path&) {
         expect_has(fails("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}),
                    "路径越界：「屏幕/主屏」是链接，指向工程外面，屏幕页不经由它打包");
         EXPECT_FALSE(store::latest_publish_version(*lib::project_library(), "p1"));
       }},
      {"a linked screens folder",
       [&](const fs::path& p, const fs::path& out) {
         lib::testing::compile_with_loopback_profile(*lib::project_library(), p, kPublishLevel, 49);
         put(out / "pages" / "主屏" / "index.html", "<p>outside</p>");
         fs::remove_all(p / "屏幕");
         fs::create_directory_symlink(out / "pages", p / "屏幕");
       },
       [&](const fs::path&) {
         expect_has(fails("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}),
                    "路径越界：「屏幕」是链接，指向工程外面，屏幕页不经由它打包");
         // Asking for the page address gives null and no error. The request below uses the
         // percent-encoded form of 主屏 and gets a 404 whose body is the refusal, with no open file
         // attached.
         EXPECT_EQ(ok("screen_page_url"), nullptr);
         const auto served = playback::serve_screen_request("/%E4%B8%BB%E5%B1%8F/index.html");
         EXPECT_EQ(served.status, 404);
         EXPECT_FALSE(served.file);
         EXPECT_EQ(served.body, "路径越界：「屏幕」是链接，工程里的文件夹不经由链接读写");
       }},
      {"a main-screen page that cannot be packed",
       [&](const fs::path& p, const fs::path&) {
         lib::testing::compile_with_loopback_profile(*lib::project_library(), p, kPublishLevel, 49);
         // Only the length is changed, so the page keeps its beginning and grows to 3 × 1024 =
         // 3072 MB, the figure in the message.
         fs::resize_file(p / "屏幕" / "主屏" / "index.html", std::uintmax_t{3} << 30);
       },
       [&](const fs::path& p) {
         const fs::path page = p / "屏幕" / "主屏" / "index.html";
         expect_has(fails("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}),
                    "屏幕「主屏」的页面 index.html 有 3072.0MB，超过单文件 16MB 上限，打包不了");
         EXPECT_FALSE(store::latest_publish_version(*lib::project_library(), "p1"));
         // Served all the same, from its descriptor, none of it read here.
         const auto served = playback::serve_screen_request("/%E4%B8%BB%E5%B1%8F/index.html");
         EXPECT_EQ(served.status, 200);
         ASSERT_TRUE(served.file);
         EXPECT_EQ(served.file.size(), std::uint64_t{3} << 30);
         // The position of the descriptor is still 0, so nothing was read from it in sequence
         // before it was handed over. Serving therefore has no need of the size limit that packing
         // applies.
         EXPECT_EQ(::lseek(served.file.fd(), 0, SEEK_CUR), 0);
         EXPECT_EQ(ok("screen_page_url"), "vrk-screen://localhost/%E4%B8%BB%E5%B1%8F/index.html");
         // A pipe in its place fails the same way, naming it, without blocking.
         fs::remove(page);
         ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0);
         expect_has(fails("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}}),
                    "屏幕「主屏」的页面 index.html 不是普通文件，打包不了");
         EXPECT_EQ(ok("screen_page_url"), nullptr);
       }},
      {"a huge sparse master",
       [&](const fs::path& p, const fs::path&) {
         const fs::path huge = p / levels / "02-huge.md";
         // The file begins with a proper level heading, so it looks like a master and only its
         // length stops the readers. The size is checked at the end because saving might otherwise
         // rewrite it.
         put(huge, "## 关卡 2 · 大\n");
         fs::resize_file(huge, std::uintmax_t{3} << 30);
       },
       [&](const fs::path& p) {
         expect_has(compile_error(p), "02-huge.md");
         expect_has(fails("save_to_md"), "02-huge.md");
         EXPECT_EQ(fs::file_size(p / levels / "02-huge.md"), std::uintmax_t{3} << 30);
       }},
      {"the project's folder gone (a disk not mounted)",
       [&](const fs::path& p, const fs::path&) {
         // As after a restart: no database is held open.
         lib::testing::reset_workspace_state();
         // The state is reset first, since a database that was still open would go on working
         // after the folder was renamed. The calls below then have to open it anew and find the
         // folder missing.
         fs::rename(p, p.parent_path() / (p.filename().string() + "-unmounted"));
       },
       [&](const fs::path& p) {
         for (const char* name : {"load_canvases", "save_to_md", "list_publish_versions"}) {
           SCOPED_TRACE(name);
           const Json body =
               std::string_view(name) == "list_publish_versions" ? Json{{"profileId", "p1"}} : Json::object();
           expect_has(fails(name, body), "工程目录不存在：" + p.string() + "（");
           // A call that made missing folders on its way would leave an empty project at the mount
           // point; none may do so.
           EXPECT_FALSE(fs::exists(p));
         }
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project::NewProjectRequest req;
    // The number goes into both the project name and its folder, giving hostile1, hostile2 and so
    // on. Rows may therefore leave an alias or a renamed folder beside their project without
    // touching the next one.
    req.name = "敌意" + std::to_string(++n);
    req.grid_w = 7;
    req.grid_h = 7;
    const auto made = project::create_project(env_.root() / ("hostile" + std::to_string(n)), req);
    // The commands in the rows work on the current project and mostly take no path, so the new
    // project has to be made current before anything is planted. The outside is then emptied,
    // since earlier rows moved folders and databases into it.
    lib::set_current_project(made.db_path, made.name);
    const fs::path p(made.dir);
    fs::remove_all(outside());
    put(outside() / "keep.txt", "keep");
    c.plant(p, outside());
    const std::string before = tree_digest(outside());
    c.drive(p);
    EXPECT_EQ(tree_digest(outside()), before);
  }
}

TEST_F(HostileEngineProject, LinkedStarterAndSkillFoldersAtEveryDepthChangeNothingOutside) {
  // A link among the skill folders makes the whole sync fail, while one at a starter folder is
  // only reported and the sync still answers ok. A null `named` means that no mention is expected.
  struct Case {
    const char* part;
    bool fails;         // the skill's own folders fail the sync
    const char* named;  // the part the answer names, if the sync writes there
  };
  const std::vector<Case> cases = {
      {".codebuddy/skills", true, "「.codebuddy/skills」是链接"},
      {".codebuddy/skills/_led", true, "「.codebuddy/skills/_led」是链接"},
      {".codebuddy/skills/_led/led-level", true, "「.codebuddy/skills/_led/led-level」是链接"},
      {"策划", false, "「策划」是链接"},
      {"屏幕", false, "「屏幕」是链接"},
      {"屏幕/主屏", false, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    project::NewProjectRequest req;
    req.name = "链接" + std::to_string(++n);
    req.grid_w = 7;
    req.grid_h = 7;
    const fs::path p(project::create_project(env_.root() / ("linked" + std::to_string(n)), req).dir);
    fs::remove_all(outside());
    put(outside() / "keep.txt", "keep");
    // Another project's skill with the user's own notes, at either depth.
    for (const fs::path& at : {outside() / "led-level", outside() / "_led" / "led-level"}) {
      put(at / "notes.md", "my own notes");
      put(at / ".version", "0.1.0");
    }
    fs::remove_all(p / c.part);
    fs::create_directory_symlink(outside(), p / c.part);
    const std::string before = tree_digest(outside());
    for (const bool force : {true, false}) {
      log::Capture cap;
      const Answer a = run("sync_project_skill", Json{{"dir", p.string()}, {"force", force}});
      EXPECT_EQ(a.ok(), !c.fails) << a.data;
      if (c.named) {
        // The name may be in the answer or in the log, depending on whether the sync failed, so
        // both are searched as one text.
        EXPECT_NE((a.data + cap.err()).find(c.named), std::string::npos) << a.data << cap.err();
      }
      EXPECT_EQ(tree_digest(outside()), before);
      EXPECT_FALSE(holds_file_named(p, "notes.md"));
    }
  }
}

TEST_F(HostileEngineProject, ASkillFolderSwappedForALinkNeverLeadsOut) {
  put(outside() / "led-level" / "notes.md", "my own notes");
  put(outside() / "_led" / "led-level" / "notes.md", "my own notes");
  const std::string before = tree_digest(outside());
  for (const char* part : {".codebuddy/skills", ".codebuddy/skills/_led"}) {
    SCOPED_TRACE(part);
    // The suffix is added to the string before it is joined to the folder, so the link is a
    // neighbour of the part: ".codebuddy/skills-swap" and then ".codebuddy/skills/_led-swap".
    const fs::path swap = dir() / (std::string(part) + "-swap");
    fs::create_directory_symlink(outside(), swap);
    {
      ExchangeLoop loop(dir() / part, swap, 2000000);
      for (int i = 0; i < 12; ++i) {
        log::Capture cap;
        run("sync_project_skill", Json{{"dir", dir().string()}, {"force", true}});  // may fail
        ASSERT_EQ(tree_digest(outside()), before) << "sync " << i;
      }
    }
    // The real folder must get its name back before the next round, because the second part lies
    // inside the first: with .codebuddy/skills still a link, the second link would be created in
    // the sentinel.
    if (fs::is_symlink(dir() / part)) {
      fs::remove(dir() / part);
      fs::rename(swap, dir() / part);
    } else {
      fs::remove(swap);
    }
  }
  EXPECT_FALSE(holds_file_named(dir(), "notes.md"));
}

// 交付产物/<profile> exchanged with a link out (holding an archive of the
// same name) while versions are published, listed and deleted: every file
// is reached by descriptor, so a call may fail but never leads out.
TEST_F(HostileEngineProject, AProfileFolderSwappedForALinkOutNeverLeadsOut) {
  compile_with_loopback_profile(kPublishLevel);
  log::Capture quiet;
  // One version is published before the exchange starts, so that the profile folder exists and has
  // a row in the database. The archives put outside carry the file names of the first versions,
  // which a write or a deletion through the link would hit.
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  const fs::path delivery = dir() / "交付产物";
  put(outside() / "1.0.0.vrka", "outside archive");
  put(outside() / "1.0.1.vrka", "outside archive");
  const std::string before = tree_digest(outside());
  fs::create_directory_symlink(outside(), delivery / "swap");
  {
    ExchangeLoop swap(delivery / "p1", delivery / "swap", 2000000);
    for (int i = 0; i < 16; ++i) {
      answer_of("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
      answer_of("list_publish_versions", Json{{"profileId", "p1"}});
      // The row comes from the database and not from the folder, so a deletion is tried even at a
      // moment when the folder's name belongs to the link.
      if (const auto row = store::latest_publish_version(db(), "p1"))
        answer_of("delete_publish_version", Json{{"id", row->id}});
      ASSERT_EQ(tree_digest(outside()), before) << "round " << i;
    }
  }
  EXPECT_EQ(tree_digest(outside()), before);
}

// .vrk exchanged with a link out over and over while the compile record is
// written, directly and through a forced compile: the record is written in
// the folder held from the project root, so a write may fail but never
// reaches the outside.
TEST_F(HostileEngineProject, TheCompileRecordBesideASwappedStateFolderNeverLeadsOut) {
  fs::create_directories(dir() / ".vrk");
  put(outside() / "compiled.json", "outside record");
  put(outside() / "before-compile.sqlite", "outside snapshot");
  const std::string before = tree_digest(outside());
  fs::create_directory_symlink(outside(), dir() / ".vrk-swap");
  compile::CompiledIndex record;
  record.levels = {{"关卡 1", 7}};
  log::Capture quiet;
  {
    ExchangeLoop swap(dir() / ".vrk", dir() / ".vrk-swap", 2000000);
    // The save is called without a try block: it reports a refusal in the log and does not throw,
    // unlike the compile below, whose Error is caught.
    for (int i = 0; i < 200; ++i) {
      compile::save_compiled_index(record, dir());  // may fail; must not lead out
      ASSERT_EQ(tree_digest(outside()), before) << "save " << i;
    }
    for (int i = 0; i < 12; ++i) {
      cmd::CompileRequest req;
      req.writer = "cli";
      req.force = true;
      try {
        cmd::compile(dir(), req);
      } catch (const Error&) {
      }
      ASSERT_EQ(tree_digest(outside()), before) << "compile " << i;
    }
  }
  // Whichever of the two names is the link is removed and the real folder gets its own name, so
  // that the steps after the exchange begin from a known state.
  if (fs::is_symlink(dir() / ".vrk")) {
    fs::remove(dir() / ".vrk");
    fs::rename(dir() / ".vrk-swap", dir() / ".vrk");
  } else {
    fs::remove(dir() / ".vrk-swap");
  }
  // A linked state folder is refused by name; the record is then left alone.
  fs::remove_all(dir() / ".vrk");
  fs::create_directory_symlink(outside(), dir() / ".vrk");
  compile::save_compiled_index(record, dir());
  expect_has(quiet.err(), linked(".vrk"));
  EXPECT_EQ(tree_digest(outside()), before);
  fs::remove(dir() / ".vrk");
  // Saving works again as soon as the link is gone, and the record read back equals the one
  // written. Without this, a save that never wrote anything would pass all the checks above.
  compile::save_compiled_index(record, dir());
  EXPECT_EQ(compile::load_compiled_index(dir()), record);
}

// A master exchanged with a link to an outside master over and over while
// the project is compiled: each master is read once, by descriptor from the
// levels folder held open, so a compile may fail but the outside level never
// reaches the database, and the outside file stays as it was.
TEST_F(HostileEngineProject, AMasterSwappedForALinkDuringACompileNeverBringsTheOutsideIn) {
  const fs::path levels = dir() / "关卡";
  // The folder is emptied so that one master is left. It and the outside one describe the same
  // level number and grid and differ in the name, which makes the name proof of which file was
  // read.
  for (const auto& e : fs::directory_iterator(levels)) fs::remove_all(e.path());
  put(levels / "01-甲.md", "## 第 1 关 · 甲\n\n```json\n{\"grid\": [7, 7]}\n```\n");
  put(outside() / "外.md", "## 第 1 关 · 外面的关卡ZQX\n\n```json\n{\"grid\": [7, 7]}\n```\n");
  const std::string before = tree_digest(outside());
  fs::create_symlink(outside() / "外.md", levels / "01-甲.swap");
  auto holds_outside = [&] {
    // The raw bytes of the database are searched, and those of its write-ahead log too, since
    // SQLite can keep committed pages there before they reach the main file. A part that is
    // missing is passed over.
    for (const char* part : {"data.sqlite", "data.sqlite-wal"}) {
      const auto bytes = fsx::try_read_file(dir() / part);
      if (bytes && bytes->find("外面的关卡ZQX") != std::string::npos) return true;
    }
    return false;
  };
  log::Capture quiet;
  {
    ExchangeLoop swap(levels / "01-甲.md", levels / "01-甲.swap", 2000000);
    for (int i = 0; i < 40; ++i) {
      cmd::CompileRequest req;
      req.writer = "cli";
      req.force = true;
      try {
        cmd::compile(dir(), req);
      } catch (const Error&) {
      }
      ASSERT_FALSE(holds_outside()) << "compile " << i;
      ASSERT_EQ(tree_digest(outside()), before) << "compile " << i;
    }
  }
  for (const auto& c : store::list_canvases(db())) EXPECT_NE(c.name, "外面的关卡ZQX");
}

// A link out at each root-level file (and the record in .vrk) that a writer
// of the project writes: the writer replaces the link with its own file or
// passes over it, and never writes, reads or removes what it leads to.
TEST_F(HostileEngineProject, LinksAtRootLevelFilesAreNeverWrittenThrough) {
  struct Row {
    const char* file;
    // True: afterwards a regular file without the outside mark must be at the name. False: the
    // link must still be there, untouched. In both cases the file it leads to may not change.
    bool replaced;  // the writer puts its own file where the link was
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Row> rows = {
      {"project.json", true, [](const fs::path& p) { project::adopt_project(p); }},
      {"data.sqlite.before-adopt.bak", false, [](const fs::path& p) { project::adopt_project(p); }},
      {"AGENTS.md", true, [](const fs::path& p) { project::sync_skill_files(p, std::nullopt, true); }},
      // A backup name taken (here by a link) is passed over: the backup
      // goes to the next free name and the link stays as it is.
      {"AGENTS.md.bak", false,
       [](const fs::path& p) {
         // The file is edited first so that the sync has something of the user's to back up; the
         // name it would choose for that is the one taken by the link.
         put(p / "AGENTS.md", "my own edits");
         project::sync_skill_files(p, std::nullopt, true);
       }},
      {"README.md", false, [](const fs::path& p) { project::sync_skill_files(p, std::nullopt, true); }},
      {".mcp.json", false, [](const fs::path& p) { project::write_mcp_configs(p); }},
      {".vrk/compiled.json", true,
       [](const fs::path& p) {
         compile::CompiledIndex record;
         record.levels = {{"a", 1}};
         compile::save_compiled_index(record, p);
       }},
  };
  const std::string mark(kOutsideMark);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    fs::remove_all(outside());
    put(outside() / "target.txt", mark);
    const std::string before = tree_digest(outside());
    const fs::path at = dir() / row.file;
    fs::create_directories(at.parent_path());
    std::error_code ec;
    fs::remove(at, ec);
    fs::create_symlink(outside() / "target.txt", at);
    {
      log::Capture quiet;
      row.write(dir());
    }
    EXPECT_EQ(tree_digest(outside()), before);
    if (row.replaced) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      EXPECT_EQ(fsx::read_file(at).find(mark), std::string::npos);
    } else {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
    }
    // Takes away the writer's file or the link that stayed, so that the next row, which may use
    // the same writer, does not meet it.
    fs::remove(at);
  }
}

// Another program holding the project `dir`: says so on `to_parent`, and
// lets go once told to on `to_child`, after writing its mark.
const test_child::Role kProjectHolder("hostile.project-holder", [](const test_child::Params& a) {
  int code = 0;
  {
    fsx::ProjectLock lock(a.at("dir"), ".vrk");
    char c = 'L';
    if (::write(test_child::fd(a, "to_parent"), &c, 1) != 1 || ::read(test_child::fd(a, "to_child"), &c, 1) != 1) code = 2;
    // The mark is made while the lock is still held; the lock goes at the end of this block.
    // Whoever gets the lock next must therefore find the mark. O_EXCL makes the step fail if the
    // mark is there already. The exit code is 2 for a failed pipe and 3 for a failed mark.
    if (::open(a.at("mark").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) < 0) code = 3;
  }
  return code;
});

TEST_F(HostileEngineProject, ASaveWaitsForAnotherProgramHoldingTheProject) {
  // Another process holds the project; this one's save must come after it
  // lets go, which it does only after writing its mark.
  int to_parent[2];
  int to_child[2];
  // Two pipes, one in each direction: the child reports that it holds the lock, and the test tells
  // it when to let go. The ends are closed on exec by default; the two the child needs are passed
  // to start() by number.
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  const fs::path mark = env_.root() / "released";
  const pid_t child = test_child::start("hostile.project-holder",
                                        {{"dir", dir().string()},
                                         {"mark", mark.string()},
                                         {"to_parent", std::to_string(to_parent[1])},
                                         {"to_child", std::to_string(to_child[0])}},
                                        {to_parent[1], to_child[0]});
  ASSERT_GT(child, 0);
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char c = 0;
  // Waits until the child holds the lock, so the save cannot get there first. The child's ends are
  // closed on this side, so if the child dies early the read returns 0 and the assertion fails
  // instead of waiting for ever.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  std::atomic<bool> saw_mark{false};
  // The save has to run in a thread, because it blocks until the test itself releases the child.
  // The mark is looked for as soon as the save returns: if it came back before the lock was free,
  // the mark would not be there yet.
  std::thread save([&] {
    Answer a = run("save_to_md");
    EXPECT_TRUE(a.ok()) << a.data;
    saw_mark = fs::exists(mark);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // only gives a missing lock time to show
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  save.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A clean exit with 0 is asked for, so a child that failed to report or to write its mark is
  // noticed by its code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(saw_mark.load());
  for (int fd : {to_parent[0], to_child[1]}) ::close(fd);
}

TEST_F(HostileEngineProject, LinkedScreenAndMediaFoldersAreRefused) {
  put(outside() / "keep.txt", "keep");
  put(env_.root() / "media.wav", "RIFF----");
  put(env_.root() / "logo.png", "logo-bytes");
  fs::create_directories(dir() / "屏幕");
  fs::create_directory_symlink(outside(), dir() / "屏幕" / "左屏");
  const std::string before = tree_digest(outside());
  const std::string msg = fails("ensure_screen_page", Json{{"name", "左屏"}, {"width", 8}, {"height", 8}});
  EXPECT_NE(msg.find(linked("屏幕/左屏")), std::string::npos) << msg;
  // A stored media file whose folder has become a link out: deleting its
  // row leaves the outside file (of the same name) where it is.
  const Json r = ok("import_resource", Json{{"path", (env_.root() / "logo.png").string()}});
  // The folder is moved out with the imported file in it and linked back, so the stored path of
  // the row leads to a real file through the link. The digest is taken anew, because this move is
  // a wanted change of the outside.
  fs::rename(dir() / "素材", outside() / "moved");
  fs::create_directory_symlink(outside() / "moved", dir() / "素材");
  const std::string with_media = tree_digest(outside());
  // Deleting the row succeeds, unlike the writes in this test, but the media file itself has to
  // stay where it is.
  EXPECT_EQ(raw("delete_resource", Json{{"id", r["id"]}}), "null");
  EXPECT_EQ(tree_digest(outside()), with_media);
  fs::remove(dir() / "素材");
  // The folder is brought back before it is removed and linked a second time. The sentinel then
  // holds just keep.txt again, and the last comparison can use the first digest.
  fs::rename(outside() / "moved", dir() / "素材");
  fs::remove_all(dir() / "素材");
  fs::create_directory_symlink(outside(), dir() / "素材");
  const std::string imported = fails("import_resource", Json{{"path", (env_.root() / "media.wav").string()}});
  EXPECT_NE(imported.find("路径越界"), std::string::npos) << imported;
  EXPECT_EQ(tree_digest(outside()), before);
}

}  // namespace
}  // namespace tavik::commands
