// Creating, opening, listing, adopting and forgetting engine projects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/fs.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/workspace/projects.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using project::testing::u8;

// Runs the test in a working folder of its own ("./projects", "./editor.db").
class CwdGuard {
public:
  // The old folder is saved in the initializer list, before the body switches away from it. The
  // new folder is created first because current_path throws for one that does not exist.
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  // The working folder belongs to the whole process, so without this step relative paths in later
  // tests would resolve inside this test's folder.
  ~CwdGuard() { fs::current_path(old_); }

private:
  fs::path old_;
};

// Missing parent folders are created first, so a caller can name a deep path such as
// demo/.codebuddy/skills/_led/led-level/.version in one call. An existing file gets the new body.
void put_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  fsx::atomic_write(p, body);
}

// A folder that looks like a project to the list: data.sqlite (empty), and
// project.json when given; data.sqlite gets the modification time `secs`.
void fake_project(const fs::path& dir, std::int64_t secs, const std::string& project_json = "") {
  put_file(dir / "data.sqlite", "");
  // An empty string means no project.json at all, which is a different case from a file that lacks
  // some fields.
  if (!project_json.empty()) put_file(dir / "project.json", project_json);
  // last_write_time takes a file_clock time, whose epoch may differ from the system clock's, hence
  // the conversion. The time is set after the write, since writing the file would stamp it with
  // the present.
  const std::chrono::system_clock::time_point t{std::chrono::seconds(secs)};
  fs::last_write_time(dir / "data.sqlite", std::chrono::file_clock::from_sys(t));
}

// Fixture for the commands on whole projects. cwd_ is built after the base class, whose env_ gives
// it its folder, and destroyed before it, so the old working folder is back before env_ goes away.
// Relative paths such as "projects" or "editor.db" in these tests therefore land under env_.root()
// / "cwd".
class ProjectPickerCommands : public testing::ProjectTest {
protected:
  fs::path root() const { return lib::project_root_dir(); }
  std::string current_path() { return lib::current_project().path; }
  CwdGuard cwd_{env_.root() / "cwd"};
};

TEST_F(ProjectPickerCommands, NewProjectWithDefaultsBecomesCurrent) {
  // The new folder's name ends in the second of its creation. Reading the clock on both sides of
  // the call gives a range to check against, so the test holds even if a second passes in between.
  const auto before = lib::unix_now();
  Json r = ok("new_project", Json{{"name", "  "}});
  const auto after = lib::unix_now();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["name"], "未命名工程");
  EXPECT_EQ(r["is_default"], false);
  EXPECT_EQ(r["kind"], "interactive");
  const fs::path db = r["path"].get<std::string>();
  EXPECT_EQ(db.filename(), "data.sqlite");
  // The database sits two levels below the root, as root/folder/data.sqlite, so two parent_path
  // steps lead back to it.
  EXPECT_EQ(db.parent_path().parent_path(), root());
  const std::string folder = db.parent_path().filename().string();
  ASSERT_TRUE(folder.starts_with("未命名工程_")) << folder;
  // Cuts the prefix off and reads the rest as seconds: "未命名工程_1700000000" gives 1700000000. A
  // suffix that does not start with a number makes stoull throw, which fails the test.
  const auto secs = std::stoull(folder.substr(std::string("未命名工程_").size()));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);

  EXPECT_EQ(current_path(), db.string());
  EXPECT_EQ(lib::current_project().name, "未命名工程");
  // The grid is not part of the command's answer, so the default 7 by 7 is checked in the metadata
  // read back from the project folder.
  auto meta = project::read_project_meta(db.parent_path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->grid_w, 7u);
  EXPECT_EQ(meta->grid_h, 7u);
  auto pool = store::open(db);
  auto levels = store::list_canvases(*pool);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0].layout, "row-major");
  // The cached pool follows the new project.
  EXPECT_EQ(lib::project_library()->path(), db);
  // The personal library's elements were mirrored into it.
  EXPECT_FALSE(store::list_elements(*pool).empty());
}

TEST_F(ProjectPickerCommands, NewProjectFolderAndRefusals) {
  // A blank dir is no dir; a dir with blanks around it is used trimmed.
  Json a = ok("new_project", Json{{"name", "甲 乙"}, {"dir", "   "}});
  // The blank inside the name becomes an underscore in the folder name, and another underscore
  // stands before the suffix: "甲 乙" gives a folder starting with "甲_乙_".
  EXPECT_TRUE(fs::path(a["path"].get<std::string>()).parent_path().filename().string().starts_with("甲_乙_"));
  const fs::path there = env_.root() / "there";
  Json b = ok("new_project", Json{{"name", "b"}, {"dir", "  " + there.string() + "  "}, {"kind", ""}});
  EXPECT_EQ(b["path"], (there / "data.sqlite").string());
  EXPECT_EQ(b["kind"], "interactive");  // an empty kind is read as interactive

  // Taken after both creations succeeded, so it names project b. Each refusal below has to leave
  // exactly this one current.
  const std::string current = current_path();
  struct Case {
    Json body;
    std::string message_start;
  } cases[] = {
      {{{"name", "c"}, {"dir", (env_.root() / "c").string()}, {"gridW", 0}},
       "格阵尺寸不合法：0x7（宽高均需在 1~512 之间）"},
      {{{"name", "c"}, {"gridW", -1}}, "invalid args `gridW` for command `new_project`"},
      {{{"dir", (env_.root() / "c").string()}}, "invalid args `name` for command `new_project`"},
      {{{"name", "c"}, {"dir", (env_.root() / "c").string()}, {"kind", "bogus"}},
       "未知作品类型：bogus（可选 interactive / standby / show / fx）"},
      {{{"name", "c"}, {"dir", there.string()}}, "目录已存在且非空："},
  };
  // Messages are compared by their start, as some go on with a path or a detail. A gridW of 0 is a
  // valid unsigned number and reaches the size check, where the absent gridH counts as 7, hence
  // "0x7". A gridW of -1 already fails when the argument is read. The last case is refused because
  // project b has filled that folder.
  for (const auto& c : cases) {
    const std::string err = fails("new_project", c.body);
    EXPECT_TRUE(err.starts_with(c.message_start)) << c.body.dump() << " → " << err;
    EXPECT_EQ(current_path(), current) << c.body.dump();
  }
}

TEST(NewProjectRequest, DefaultsOnlyForAbsentValues) {
  lib::NewProjectArgs a;
  // U+3000 is the ideographic space, so trimming the name has to know more than ASCII blanks.
  a.name = "\u3000名\u3000";
  auto r = lib::new_project_request(a);
  EXPECT_EQ(r.name, "名");
  EXPECT_EQ(r.kind, "interactive");
  EXPECT_EQ(r.layout, "row-major");
  EXPECT_EQ(r.grid_w, 7u);
  EXPECT_EQ(r.grid_h, 7u);
  EXPECT_FALSE(r.device_id);

  // Values that are present pass through as given, even an empty kind or a grid width of 0.
  // Defaults must not hide them here: a width of 0 has to survive to be refused later, as the
  // command test above expects.
  a.kind = "";
  a.layout = " column-major";
  a.device_id = "  ";
  a.grid_w = 0;
  r = lib::new_project_request(a);
  EXPECT_EQ(r.kind, "");
  EXPECT_EQ(r.layout, " column-major");
  EXPECT_FALSE(r.device_id);
  EXPECT_EQ(r.grid_w, 0u);
  // A device id of blanks alone counts as none, but one with content keeps the blanks around it,
  // unlike the name.
  a.device_id = " dev_1 ";
  EXPECT_EQ(lib::new_project_request(a).device_id, " dev_1 ");
}

TEST_F(ProjectPickerCommands, OpenProjectByFolderOrFileAndItsName) {
  project::NewProjectRequest req;
  req.name = "另一个";
  // Differs from the default "interactive", so an answer that ignored project.json would be
  // noticed.
  req.kind = "show";
  req.grid_w = req.grid_h = 5;
  auto other = project::create_project(env_.root() / "other", req);

  Json r = ok("open_project", Json{{"path", other.dir}});
  // The folder went in and its data.sqlite comes back as the path. Comparing the whole object also
  // catches a field too many.
  EXPECT_EQ(r, (Json{{"path", (fs::path(other.dir) / "data.sqlite").string()},
                     {"name", "另一个"},
                     {"is_default", false},
                     {"kind", "show"}}));
  EXPECT_EQ(current_path(), r["path"]);
  EXPECT_EQ(lib::current_project().name, "另一个");

  // project.json without "name": the folder's own name.
  put_file(fs::path(other.dir) / "project.json", R"({"kind":"show"})");
  // This time the database file is passed instead of its folder, and the fallback name is still
  // that of the folder holding it.
  EXPECT_EQ(ok("open_project", Json{{"path", other.db_path}})["name"], "other");
  // Not JSON at all: the same.
  put_file(fs::path(other.dir) / "project.json", "{");
  EXPECT_EQ(ok("open_project", Json{{"path", other.db_path}})["name"], "other");

  // The default project in the working folder.
  store::open("editor.db");
  // The path comes back as it was given, still relative, and is_default is true for this database.
  Json d = ok("open_project", Json{{"path", "./editor.db"}});
  EXPECT_EQ(d, (Json{{"path", "./editor.db"}, {"name", "默认工程"}, {"is_default", true}, {"kind", "interactive"}}));
}

TEST_F(ProjectPickerCommands, OpenProjectMissingLeavesTheCurrentProject) {
  const std::string current = current_path();
  const fs::path empty = env_.root() / "empty";
  fs::create_directories(empty);
  // For a folder the message names the data.sqlite expected inside it; for a path that is no
  // folder it names that path itself.
  EXPECT_EQ(fails("open_project", Json{{"path", empty.string()}}),
            "工程不存在：" + (empty / "data.sqlite").string() + "（目录里应有 data.sqlite）");
  EXPECT_EQ(fails("open_project", Json{{"path", "/nowhere/x.sqlite"}}),
            "工程不存在：/nowhere/x.sqlite（目录里应有 data.sqlite）");
  // Both failures must come before the switch, or the editor would be left on a project that does
  // not exist.
  EXPECT_EQ(current_path(), current);
  EXPECT_FALSE(fs::exists("/nowhere/x.sqlite"));
}

TEST_F(ProjectPickerCommands, ProjectRootDir) {
  Json r = ok("project_root_dir");
  EXPECT_EQ(r, (env_.root() / "home" / "Documents" / "Orvane" / "工程").string());
  EXPECT_TRUE(fs::is_directory(r.get<std::string>()));
}

TEST_F(ProjectPickerCommands, ListMergesIndexAndRootsSortedCurrentFirst) {
  // One clock reading serves all the offsets below, so the order of the entries cannot shift while
  // the test runs.
  const std::int64_t now = ::time(nullptr);
  const fs::path alpha = root() / "Alpha";
  fake_project(alpha, now - 100, R"({"name":"阿尔法","kind":"show","grid":{"w":7,"h":5}})");
  const fs::path demo = root() / "Demo";
  fake_project(demo, now - 200, R"({"grid":{"width":7,"height":7}})");
  put_file(demo / ".codebuddy/skills/_led/led-level/.version", "0.10.0");
  // "demo" and "Demo" count as one name although their case differs. At now - 10 this folder would
  // come right after the current project if it were kept, so a failure to drop it shows in the
  // order too.
  fake_project(fs::path("projects") / "demo", now - 10);  // same name, later root: left out
  fake_project(fs::path("projects") / "Beta", now - 300);
  // Without a data.sqlite a folder under the root is not listed.
  fs::create_directories(root() / "not-a-project");
  // Never created on disk: it is known from the index alone and has to come back as missing.
  const fs::path gone = env_.root() / "gone";
  // The current project is the oldest of all.
  fs::last_write_time(dir() / "data.sqlite", fs::file_time_type::clock::now() - std::chrono::hours(100));
  // The index spells Alpha with a trailing slash, while the scan of the root finds it without one.
  // The two must merge into one entry, which keeps the spelling of the index.
  project::save_index({{(alpha / "").string(), 1}, {gone.string(), 2}});

  const std::string text = run("list_projects").data;
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a change of order.
  auto list = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> dirs;
  for (auto& e : list) dirs.push_back(e["dir"]);
  // The current project leads despite its age, then the rest go from newest to oldest (now - 100,
  // - 200, - 300), and the missing folder with time 0 comes last.
  EXPECT_EQ(dirs, (std::vector<std::string>{dir().string(), (alpha / "").string(), demo.string(),
                                            "./projects/Beta", gone.string()}));

  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "dir", "name", "kind", "grid", "updatedAt", "current",
                                            "skillVersion", "skillOutdated", "skillNewer", "skillLatest",
                                            "missing"}));
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[0]["name"], "测试工程");
  EXPECT_EQ(list[0]["path"], made_.db_path);
  EXPECT_EQ(list[0]["grid"], "7x7");
  EXPECT_EQ(list[0]["skillVersion"], std::string(project::kSkillVersion));
  EXPECT_EQ(list[0]["skillOutdated"], false);

  const auto& a = list[1];  // from the index, and again under the root: once
  EXPECT_EQ(a["name"], "阿尔法");
  EXPECT_EQ(a["kind"], "show");
  EXPECT_EQ(a["grid"], "7x5");
  EXPECT_EQ(a["current"], false);
  EXPECT_EQ(a["missing"], false);
  // updatedAt is in milliseconds, so it is divided by 1000 to compare with the seconds set on the
  // file.
  EXPECT_EQ(a["updatedAt"].get<std::uint64_t>() / 1000, static_cast<std::uint64_t>(now - 100));
  // Alpha has no installed skill: the version is null, and that counts as outdated.
  EXPECT_EQ(a["skillVersion"], nullptr);
  EXPECT_EQ(a["skillOutdated"], true);
  EXPECT_EQ(a["skillNewer"], false);
  EXPECT_EQ(a["skillLatest"], std::string(project::kSkillVersion));

  const auto& d = list[2];
  EXPECT_EQ(d["name"], "Demo");
  EXPECT_EQ(d["kind"], "");
  // Demo's project.json says "width" and "height", but the list reads "w" and "h", so the grid
  // stays empty instead of being guessed. The absent name falls back to the folder's.
  EXPECT_EQ(d["grid"], "");
  // These checks hold as long as project::kSkillVersion is lower than the 0.10.0 written above;
  // raising it that far means raising the number in this test too.
  EXPECT_EQ(d["skillVersion"], "0.10.0");
  EXPECT_EQ(d["skillNewer"], true);
  EXPECT_EQ(d["skillOutdated"], false);

  const auto& g = list[4];
  EXPECT_EQ(g["missing"], true);
  EXPECT_EQ(g["updatedAt"], 0);
  EXPECT_EQ(g["name"], "gone");
  EXPECT_EQ(g["path"], (gone / "data.sqlite").string());
}

TEST_F(ProjectPickerCommands, CurrentProjectHiddenByAnEarlierFolderOfTheSameName) {
  const fs::path twin = env_.root() / "elsewhere" / "PROJ";
  fake_project(twin, ::time(nullptr));
  // The index entry is taken ahead of the current project's folder, so the twin claims the name
  // first.
  project::save_index({{twin.string(), 1}});
  Json list = ok("list_projects");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["dir"], twin.string());
  // The surviving entry is another folder, so it must not be marked current just because it shares
  // the name.
  EXPECT_EQ(list[0]["current"], false);
}

TEST_F(ProjectPickerCommands, ForgetRemovesEveryMatchingEntryOnly) {
  const fs::path a = env_.root() / "a";
  const fs::path b = env_.root() / "b";
  fs::create_directories(a);
  // "a" and "a/." are two spellings of one folder, so one call has to remove both. The entry for b
  // must keep its number, and b does not even exist on disk.
  project::save_index({{a.string(), 1}, {b.string(), 2}, {(a / ".").string(), 3}});

  const std::string before = fsx::read_file(project::index_path());
  EXPECT_EQ(ok("forget_project", Json{{"dir", (env_.root() / "c").string()}}), false);
  // When nothing matches, the index file stays the same byte for byte.
  EXPECT_EQ(fsx::read_file(project::index_path()), before);

  EXPECT_EQ(ok("forget_project", Json{{"dir", "  " + a.string() + "  "}}), true);
  EXPECT_EQ(project::load_index(), (std::vector<project::IndexEntry>{{b.string(), 2}}));
  EXPECT_TRUE(fs::is_directory(a));  // the folder itself is never touched
}

TEST_F(ProjectPickerCommands, AdoptAnExistingFolder) {
  const fs::path old = env_.root() / "旧工程";
  fs::create_directories(old);
  // Opening creates the database, the one thing this folder has; with no project.json there,
  // adoption has to write one and take the name from the folder.
  store::open(old / "data.sqlite");
  const std::string current = current_path();
  Answer a = run("adopt_project", Json{{"dir", " " + old.string() + " "}});
  ASSERT_TRUE(a.ok()) << a.data;
  auto r = nlohmann::ordered_json::parse(a.data);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "name", "kind", "gridW", "gridH", "wroteProjectJson", "backup",
                                            "skillVersion"}));
  EXPECT_EQ(r["wroteProjectJson"], true);
  EXPECT_EQ(r["name"], "旧工程");
  EXPECT_TRUE(fs::exists(old / "project.json"));
  EXPECT_EQ(current_path(), current);  // adopting does not switch projects

  // The operation's own message passes through unchanged.
  const fs::path nothing = env_.root() / "nothing";
  // The expected text comes from calling the operation directly, so its wording is not repeated
  // here. The command rewords just the error of a stop signal and must rethrow this one as it is.
  std::string expected;
  try {
    project::adopt_project(nothing);
  } catch (const Error& e) {
    expected = e.message();
  }
  // Guards the comparison below: had the operation not thrown, expected would be empty.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(fails("adopt_project", Json{{"dir", nothing.string()}}), expected);
}

TEST_F(ProjectPickerCommands, SyncProjectSkill) {
  const fs::path plain = env_.root() / "plain";
  fs::create_directories(plain);
  // The folder exists but has no data.sqlite. The message shows the path without the blanks it was
  // sent with.
  EXPECT_EQ(fails("sync_project_skill", Json{{"dir", "  " + plain.string() + "  "}}),
            "这不是工程目录（缺 data.sqlite）：" + plain.string());

  const std::string v(project::kSkillVersion);
  // The fixture's project already carries the present version, so without force nothing is
  // installed and both versions are equal.
  EXPECT_EQ(ok("sync_project_skill", Json{{"dir", dir().string()}}),
            (Json{{"installed", false}, {"version", v}, {"previous", v}}));
  // With force the same version is installed again. Comparing the raw text also fixes the order of
  // the keys.
  EXPECT_EQ(run("sync_project_skill", Json{{"dir", dir().string()}, {"force", true}}).data,
            R"({"installed":true,"version":")" + v + R"(","previous":")" + v + R"("})");
}

}  // namespace
}  // namespace tavik::commands
