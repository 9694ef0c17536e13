#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "testing/hostile.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/commands/test_util.hpp"
#include "editor/transfer/files.hpp"
#include "editor/transfer/package.hpp"
#include "testing/child_process.hpp"
#include "engine/app/publish_cmd/publish_version.hpp"
#include "editor/transfer/save_as.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop_test_util.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/fault_injection.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/test_util.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"

namespace tavik::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every row of every table of a database, each row as one text, sorted. The
// times of the last change are left out: an import writes some rows again.
std::map<std::string, std::multiset<std::string>> table_rows(const fs::path& db) {
  auto pool = store::open(db);
  std::vector<std::string> tables;
  {
    auto c = pool->acquire();
    auto st = c->prepare("SELECT name AS v FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (st.step()) tables.push_back(*st.text("v"));
  }
  std::map<std::string, std::multiset<std::string>> out;
  for (const auto& t : tables) {
    std::string cols;
    for (const auto& col : store::table_columns(*pool, t))
      if (col != "updated_at") cols += (cols.empty() ? "" : "||'|'||") + fmt::format("quote(\"{}\")", col);
    auto c = pool->acquire();
    auto st = c->prepare(fmt::format("SELECT {} AS v FROM \"{}\"", cols, t));
    auto& rows = out[t];
    while (st.step()) rows.insert(st.text("v").value_or(""));
  }
  return out;
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The command's "./" folders are relative to the working folder: each test
// works in a folder of its own.
class TransferCommands : public testing::ProjectTest {
protected:
  void SetUp() override {
    ProjectTest::SetUp();
    before_ = fs::current_path();
    cwd_ = env_.root() / "cwd";
    fs::create_directories(cwd_);
    fs::current_path(cwd_);
  }
  void TearDown() override { fs::current_path(before_); }

  store::Pool& library() { return *lib::resource_library(); }
  std::size_t library_elements() { return store::list_elements_with_scope(library()).size(); }
  bool nothing_under(const char* folder) {
    std::error_code ec;
    return !fs::exists(cwd_ / folder) || fs::is_empty(cwd_ / folder, ec);
  }

  // A package made by export_project from the fixture's project.
  fs::path exported(const std::string& name = "pkg.vrkproj") {
    auto path = ok("export_project", Json{{"target", (cwd_ / name).string()}, {"assetsJson", "[]"}});
    return fs::path(path.get<std::string>());
  }

  store::Element element(const std::string& id, const std::string& rgb) {
    store::Element e;
    e.id = id;
    e.name = "件" + id;
    e.category = "墙";
    e.points = "[[0,0]]";
    e.color_mode = "fixed";
    e.rgb = rgb;
    return e;
  }

  fs::path before_, cwd_;
};

TEST_F(TransferCommands, ExportThenImportKeepsEveryRowIncludingThoseStillInTheWriteAheadLog) {
  (void)library();  // its start-up mirrors the library into the project first
  // Writes through the editor's own pool: they sit in the write-ahead log,
  // not yet in the main database file.
  auto pool = lib::project_library();
  auto canvas = store::new_canvas("lv_x", "第二关", "free", 7, 7, "xy");
  store::upsert_canvas(*pool, canvas);
  store::save_frames(*pool, "lv_x", R"({"frames":[1,2,3]})");
  store::Resource r;
  r.id = "res_abc";
  r.hash = std::string(64, 'a');
  r.kind = "audio";
  r.name = "响.mp3";
  r.size = 12;
  store::upsert_resource(*pool, r);
  store::set_meta(*pool, "work_kind", "show");
  store::set_meta(*pool, "compatible_products", R"(["QP49"])");
  ASSERT_GT(fs::file_size(made_.db_path + "-wal"), 0u);
  const auto source_rows = table_rows(made_.db_path);

  auto path = ok("export_project", Json{{"assetsJson", R"({"bg":"a.png"})"}}).get<std::string>();
  EXPECT_TRUE(text::starts_with(path, "./exports/测试工程_")) << path;
  EXPECT_TRUE(text::ends_with(path, ".vrkproj")) << path;
  const fs::path pkg(path);
  // The package's database is one self-contained file.
  EXPECT_FALSE(fs::exists(pkg / "data.sqlite-wal"));

  Json project = Json::parse(fsx::read_file(pkg / "project.json"));
  EXPECT_EQ(project["name"], "测试工程");
  EXPECT_EQ(project["kind"], "show");
  EXPECT_EQ(project["editorVersion"], "1.0.16");
  EXPECT_EQ(project["schemaVersion"], 1);
  EXPECT_EQ(project["sourcePath"], made_.db_path);
  Json library_doc = Json::parse(fsx::read_file(pkg / "library.json"));
  EXPECT_EQ(library_doc["schemaVersion"], 2);
  EXPECT_EQ(library_doc["compatibleProducts"], Json::parse(R"(["QP49"])"));
  EXPECT_EQ(library_doc["assets"], Json::parse(R"({"bg":"a.png"})"));
  EXPECT_EQ(library_doc["devices"].size(), store::list_devices(db()).size());
  for (const auto& d : library_doc["devices"]) EXPECT_TRUE(d["ip"].is_null() && d["tx_ip"].is_null());
  EXPECT_EQ(fsx::read_file(pkg / "library.json").substr(0, 4), "{\n  ");

  Json reply = ok("import_project", Json{{"src", path}});
  EXPECT_EQ(reply["info"]["name"], "测试工程");
  EXPECT_EQ(reply["info"]["kind"], "show");
  EXPECT_EQ(reply["assets"], Json::parse(R"({"bg":"a.png"})"));
  const std::string new_db = reply["info"]["path"];
  EXPECT_TRUE(text::starts_with(new_db, (fs::canonical(cwd_) / "projects" / "测试工程_").string())) << new_db;
  EXPECT_EQ(lib::current_project().path, new_db);

  auto imported = table_rows(new_db);
  auto expected = source_rows;
  // The import stamps its own creation time.
  for (auto* rows : {&imported, &expected}) {
    auto& meta = (*rows)["project_meta"];
    for (auto it = meta.begin(); it != meta.end();) it = text::starts_with(*it, "'createdAt'") ? meta.erase(it) : std::next(it);
  }
  // The new project also mirrors the personal library, which may hold more
  // elements and devices than the package: those tables must hold at least
  // every row of the source.
  for (const char* mirrored : {"elements", "devices"}) {
    for (const auto& row : expected[mirrored]) EXPECT_TRUE(imported[mirrored].count(row)) << mirrored << ": " << row;
    imported.erase(mirrored);
    expected.erase(mirrored);
  }
  EXPECT_EQ(imported, expected);
  EXPECT_EQ(store::load_frames(*store::open(new_db), "lv_x"), R"({"frames":[1,2,3]})");
}

TEST_F(TransferCommands, ExportRefusesATargetThatExists) {
  const fs::path pkg = exported();
  const auto before = fsx::read_file(pkg / "project.json");
  const std::string target = pkg.string();
  EXPECT_EQ(fails("export_project", Json{{"target", "  " + target + " "}, {"assetsJson", "[]"}}),
            "目标已存在，请换一个名字：" + target);
  EXPECT_EQ(fsx::read_file(pkg / "project.json"), before);
  write_text(cwd_ / "a-file", "x");
  EXPECT_EQ(fails("export_project", Json{{"target", (cwd_ / "a-file").string()}, {"assetsJson", "[]"}}),
            "目标已存在，请换一个名字：" + (cwd_ / "a-file").string());
}

TEST_F(TransferCommands, ExportWithoutAProjectDatabaseFails) {
  lib::set_current_project((cwd_ / "nowhere" / "data.sqlite").string(), "空");
  EXPECT_EQ(fails("export_project", Json{{"assetsJson", "[]"}}),
            "当前工程库不存在：" + (cwd_ / "nowhere" / "data.sqlite").string());
  EXPECT_TRUE(nothing_under("exports"));
}

TEST_F(TransferCommands, APackageWithALinkIsRefusedWholeWithNothingWritten) {
  // A library file outside the package that a link would pull in.
  const fs::path outside = env_.root() / "outside.json";
  write_text(outside, Json{{"elements", Json::array({lib::element_to_json(element("evil", "#000000"))})}}.dump());
  const fs::path real_db = exported("real.vrkproj") / "data.sqlite";

  struct Case {
    const char* file;
    fs::path points_to;
  };
  write_text(env_.root() / "outside.txt", "OUTSIDE TEXT\n");
  const Case cases[] = {{"library.json", outside},      {"data.sqlite", real_db},
                        {"project.json", outside},      {"site.json", outside},
                        {"stage.json", outside},        {"data.sqlite-wal", env_.root() / "outside.txt"},
                        {"data.sqlite", env_.root() / "outside.txt"}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path pkg = cwd_ / fmt::format("linked-{}-{}", n++, c.file);
    fs::create_directories(pkg);
    if (std::string(c.file) != "data.sqlite") fs::copy_file(real_db, pkg / "data.sqlite");
    fs::create_symlink(c.points_to, pkg / c.file);
    const auto elements = library_elements();
    const auto current = lib::current_project();

    EXPECT_EQ(fails("import_project", Json{{"src", pkg.string()}}),
              "工程包里有链接，已拒绝导入：" + (pkg / c.file).string());
    EXPECT_EQ(library_elements(), elements) << c.file;
    EXPECT_TRUE(nothing_under("projects")) << c.file;
    EXPECT_EQ(lib::current_project(), current);
  }
}

// The bytes that mark what lies outside every package.
constexpr std::string_view kPackageOutsideMark = "OUTSIDE-PKG-5c1e";

// True when a file or folder below `dir` holds the outside mark (in its name
// or its bytes) or is a link.
bool package_holds_outside(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) return true;
    if (it->path().filename().string().find(kPackageOutsideMark) != std::string::npos) return true;
    if (it->is_regular_file() && fsx::read_file(it->path()).find(kPackageOutsideMark) != std::string::npos) return true;
  }
  return false;
}

// Each file an import reads, exchanged over and over with a link to a file
// outside the package while imports run: an import either takes the
// package's own file or fails, and a failed one leaves no folder; no outside
// byte reaches an imported project (its database included), the personal
// library or the current project's name.
TEST_F(TransferCommands, APackageFileSwappedForALinkNeverBringsTheOutsideIn) {
  const fs::path out = env_.root() / "outside";
  fs::create_directories(out);
  const std::string mark(kPackageOutsideMark);
  write_text(out / "outside.json",
             Json{{"name", mark},
                  {"kind", mark},
                  {"deviceIds", Json::array({mark})},
                  {"elements", Json::array({lib::element_to_json(element(mark, "#000000"))})}}
                 .dump());
  write_text(out / "outside.txt", mark + " text\n");
  // An outside database, and an outside write-ahead log, holding the mark.
  const fs::path outside_pkg = exported("outside.vrkproj");
  {
    auto pool = store::open(outside_pkg / "data.sqlite");
    auto c = pool->acquire();
    c->exec("PRAGMA wal_autocheckpoint = 0");
    store::set_meta(*pool, "marker", mark);
    fs::copy_file(outside_pkg / "data.sqlite-wal", out / "outside.sqlite-wal");
  }
  fs::copy_file(outside_pkg / "data.sqlite", out / "outside.sqlite");
  fs::remove_all(outside_pkg);
  const std::string outside_before = hostile::tree_digest(out);

  // A package whose database has a write-ahead log with content beside it
  // (imported as a snapshot through SQLite).
  const fs::path logged = exported("logged.vrkproj");
  {
    auto pool = store::open(logged / "data.sqlite");
    auto c = pool->acquire();
    c->exec("PRAGMA wal_autocheckpoint = 0");
    store::set_meta(*pool, "marker", "own");
    fs::copy_file(logged / "data.sqlite-wal", env_.root() / "logged-wal");
    fs::copy_file(logged / "data.sqlite", env_.root() / "logged-db");
  }
  auto with_log = [&](const fs::path& pkg) {
    fs::copy_file(env_.root() / "logged-db", pkg / "data.sqlite", fs::copy_options::overwrite_existing);
    fs::copy_file(env_.root() / "logged-wal", pkg / "data.sqlite-wal", fs::copy_options::overwrite_existing);
  };

  struct Row {
    const char* file;
    fs::path target;
    bool log;        // the database has a write-ahead log beside it
    bool no_site;    // stage.json stands in for site.json
  };
  const Row rows[] = {
      {"project.json", out / "outside.json", false, false},
      {"library.json", out / "outside.json", false, false},
      {"site.json", out / "outside.json", false, false},
      {"stage.json", out / "outside.json", false, true},
      {"data.sqlite", out / "outside.sqlite", false, false},
      {"data.sqlite", out / "outside.txt", false, false},
      {"data.sqlite", out / "outside.sqlite", true, false},
      {"data.sqlite-wal", out / "outside.sqlite-wal", true, false},
  };
  const auto library_before = store::list_elements_with_scope(library()).size();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} → {}{}", row.file, row.target.filename().string(), row.log ? " (with a log)" : ""));
    const fs::path pkg = exported(fmt::format("swapped-{}.vrkproj", n++));
    if (row.log) with_log(pkg);
    if (row.no_site) {
      fs::remove(pkg / "site.json");
      write_text(pkg / "stage.json", R"({"deviceIds":["dev_own"]})");
    }
    if (!fs::exists(pkg / row.file)) write_text(pkg / row.file, "{}");
    const fs::path swap = pkg / "swap-link";
    fs::create_symlink(row.target, swap);
    int imported = 0;
    {
      hostile::ExchangeLoop loop(pkg / row.file, swap, 2000000);
      for (int i = 0; i < 24; ++i) {
        const Answer a = run("import_project", Json{{"src", pkg.string()}});
        ASSERT_EQ(a.data.find(kPackageOutsideMark), std::string::npos) << "import " << i << ": " << a.data;
        if (a.ok()) {
          ++imported;
          // The package's own project.json, never one left out unread.
          const Json reply = Json::parse(a.data);
          EXPECT_EQ(reply["info"]["name"], "测试工程") << "import " << i;
          // A database with a log goes in with what the log holds.
          if (row.log) {
            EXPECT_EQ(store::get_meta(*store::open(reply["info"]["path"].get<std::string>()), "marker"), "own");
          }
        }
        ASSERT_EQ(lib::current_project().name.find(kPackageOutsideMark), std::string::npos) << "import " << i;
      }
    }
    EXPECT_FALSE(package_holds_outside(cwd_ / "projects"));
    // On a busy machine every import of a row may lose the race and fail:
    // then no "projects" folder was ever made.
    std::size_t folders = 0;
    if (fs::exists(cwd_ / "projects"))
      for (const auto& e : fs::directory_iterator(cwd_ / "projects")) folders += e.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, static_cast<std::size_t>(imported));  // a failed import leaves no folder
    lib::set_current_project(made_.db_path, made_.name);
    fs::remove_all(cwd_ / "projects");
  }
  for (const auto& [e, scope] : store::list_elements_with_scope(library())) EXPECT_NE(e.id, mark);
  EXPECT_EQ(store::list_elements_with_scope(library()).size(), library_before);
  EXPECT_EQ(hostile::tree_digest(out), outside_before);
}

// Package files far past their bounds (sparse 3 GiB files: cheap to make,
// slow to read): each is refused quickly, naming it with its size and the
// bound, before anything is copied or made, and is left as it was (never
// read or copied densely). A library file past its bound likewise.
TEST_F(TransferCommands, OversizedPackageFilesAreRefusedByNameBeforeAnythingIsCopied) {
  constexpr off_t kSize = off_t{3} << 30;
  struct Row {
    const char* file;
    std::uint64_t bound;
  };
  const Row rows[] = {
      {"project.json", lib::kMaxPackageJsonBytes}, {"library.json", lib::kMaxLibraryFileBytes},
      {"site.json", lib::kMaxPackageJsonBytes},    {"stage.json", lib::kMaxPackageJsonBytes},
      {"data.sqlite", lib::kMaxPackageDatabaseBytes}};
  const auto elements = library_elements();
  const auto current = lib::current_project();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path pkg = exported(fmt::format("big-{}.vrkproj", n++));
    if (std::string_view(row.file) == "stage.json") fs::remove(pkg / "site.json");
    const fs::path file = pkg / row.file;
    write_text(file, "");
    ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
    EXPECT_EQ(fails("import_project", Json{{"src", pkg.string()}}),
              fmt::format("工程包里的文件太大，已拒绝导入：{}（3221225472 字节，上限 {} 字节）", file.string(), row.bound));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LT(st.st_blocks, 1024);
    EXPECT_TRUE(nothing_under("projects"));
  }
  // The log beside a database counts with it.
  const fs::path pkg = exported("big-log.vrkproj");
  write_text(pkg / "data.sqlite-wal", "");
  ASSERT_EQ(::truncate((pkg / "data.sqlite-wal").c_str(), kSize), 0);
  const std::string refused = fails("import_project", Json{{"src", pkg.string()}});
  EXPECT_TRUE(text::starts_with(refused, "工程包里的文件太大，已拒绝导入：" + (pkg / "data.sqlite-wal").string() +
                                             "（3221225472 字节，上限 "))
      << refused;
  EXPECT_TRUE(nothing_under("projects"));

  const fs::path big_library = cwd_ / "big.vrklib";
  write_text(big_library, "");
  ASSERT_EQ(::truncate(big_library.c_str(), kSize), 0);
  EXPECT_EQ(fails("import_library", Json{{"src", big_library.string()}}),
            fmt::format("读取失败: {}：文件过大（3221225472 字节，上限 {} 字节），不读", big_library.string(),
                        lib::kMaxLibraryFileBytes));
  EXPECT_EQ(library_elements(), elements);
  EXPECT_EQ(lib::current_project(), current);
}

// A package file that cannot be taken is named, never left out without a
// word; an import that fails once it has made the new folder (a database
// SQLite cannot open, a full disk while copying) removes that folder and
// nothing else.
TEST_F(TransferCommands, ABadPackageIsRefusedByNameAndAFailedImportRemovesOnlyWhatItMade) {
  write_text(cwd_ / "projects" / "keep" / "x.txt", "mine");
  const auto elements = library_elements();
  const auto current = lib::current_project();
  struct Row {
    const char* name;
    std::function<void(const fs::path& pkg)> spoil;
    std::function<std::string(const fs::path& pkg)> message;  // the start of the refusal
  };
  const Row rows[] = {
      {"library.json that is no JSON", [](const fs::path& p) { write_text(p / "library.json", "{\"elements\":"); },
       [](const fs::path& p) { return "工程包里的 library.json 不是合法的个人库文件，已拒绝导入：" + (p / "library.json").string() + "（"; }},
      {"project.json that is no JSON", [](const fs::path& p) { write_text(p / "project.json", "名字"); },
       [](const fs::path& p) { return "工程包里的 project.json 不是合法 JSON，已拒绝导入：" + (p / "project.json").string(); }},
      {"site.json that is no JSON", [](const fs::path& p) { write_text(p / "site.json", "{"); },
       [](const fs::path& p) { return "工程包里的 site.json 不是合法 JSON，已拒绝导入：" + (p / "site.json").string(); }},
      {"a FIFO as library.json",
       [](const fs::path& p) {
         fs::remove(p / "library.json");
         ASSERT_EQ(::mkfifo((p / "library.json").c_str(), 0644), 0);
       },
       [](const fs::path& p) { return "不是有效的工程包：" + (p / "library.json").string(); }},
      {"an unreadable library.json", [](const fs::path& p) { fs::permissions(p / "library.json", fs::perms::none); },
       [](const fs::path& p) { return "读不了工程包里的文件，已拒绝导入：" + (p / "library.json").string() + "（"; }},
      {"a text file as database", [](const fs::path& p) { write_text(p / "data.sqlite", "just text, no database"); },
       [](const fs::path& p) { return "不是有效的工程包：" + (p / "data.sqlite").string() + "（不是工程库文件）"; }},
      {"a damaged database",
       [](const fs::path& p) {
         std::string bytes = fsx::read_file(p / "data.sqlite");
         for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
         write_text(p / "data.sqlite", bytes);
       },
       [](const fs::path& p) { return "工程包里的工程库已损坏，已拒绝导入：" + (p / "data.sqlite").string() + "（"; }},
      {"a full disk while the database is copied", [](const fs::path&) { fsx::inject_write_failure(1, ENOSPC); },
       [](const fs::path&) { return std::string("复制工程库失败: 写临时文件失败："); }},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (::geteuid() == 0 && std::string_view(row.name).find("unreadable") != std::string_view::npos) continue;
    const fs::path pkg = exported(fmt::format("bad-{}.vrkproj", n++));
    row.spoil(pkg);
    const std::string refused = fails("import_project", Json{{"src", pkg.string()}});
    fsx::inject_write_failure(0, 0);
    EXPECT_TRUE(text::starts_with(refused, row.message(pkg))) << refused;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cwd_ / "projects")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep"});
    EXPECT_EQ(fsx::read_file(cwd_ / "projects" / "keep" / "x.txt"), "mine");
    EXPECT_EQ(library_elements(), elements);
    EXPECT_EQ(lib::current_project(), current);
  }
}

// The current project's folder gone (a disk not mounted, a folder moved
// away): with its database and the personal library open, with only its
// database open, and as after a restart (nothing open, current_project.json
// naming the gone folder), another project opens, a new one is made and a
// package is imported; the personal library's own files still work; nothing
// is made where the project was, and after a restart a command that needs
// it names its folder.
TEST_F(TransferCommands, AnotherProjectOpensAfterTheCurrentOnesFolderWasMovedAway) {
  const fs::path pkg = exported();
  project::NewProjectRequest req;
  req.name = "另一个";
  req.grid_w = req.grid_h = 7;
  const auto other = project::create_project(env_.root() / "other", req);
  enum class Before { library_started, project_open, restart };
  struct Way {
    const char* name;
    std::function<Json(int n)> body;
  };
  const Way ways[] = {
      {"open_project", [&](int) { return Json{{"path", other.dir}}; }},
      {"new_project", [&](int n) { return Json{{"dir", (env_.root() / fmt::format("new-{}", n)).string()}, {"name", "新"}}; }},
      {"import_project", [&](int) { return Json{{"src", pkg.string()}}; }},
  };
  int n = 0;
  for (const Before before : {Before::library_started, Before::project_open, Before::restart}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(fmt::format("{}, case {}", way.name, static_cast<int>(before)));
      ++n;
      req.name = "旧";
      const fs::path gone = env_.root() / fmt::format("gone-{}", n);
      const auto old = project::create_project(gone, req);
      lib::testing::reset_workspace_state();
      lib::set_current_project(old.db_path, old.name);
      if (before != Before::restart) (void)lib::project_library();
      if (before == Before::library_started) (void)lib::resource_library();
      fs::rename(gone, gone.string() + "-moved");

      if (before == Before::restart) {
        EXPECT_TRUE(text::starts_with(fails("load_canvases"), "工程目录不存在：" + gone.string() + "（"));
      }
      const std::string library_file = (cwd_ / fmt::format("lib-{}.vrklib", n)).string();
      EXPECT_EQ(ok("export_library", Json{{"target", library_file}, {"assetsJson", "[]"}}), library_file);
      EXPECT_EQ(ok("import_library", Json{{"src", library_file}})["report"]["added"], 0);

      const Json info = ok(way.name, way.body(n));
      const std::string path = info.contains("info") ? info["info"]["path"] : info["path"];
      EXPECT_EQ(lib::current_project().path, path);
      EXPECT_TRUE(fs::exists(path)) << path;
      EXPECT_TRUE(ok("load_canvases").is_array());
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
    }
  }
}

TEST_F(TransferCommands, ThePackagesProjectNameCannotLeadOutOfTheProjectsFolder) {
  const fs::path pkg = exported();
  write_text(pkg / "project.json", R"({"name":"../../逃 出/去","kind":"idle"})");
  Json reply = ok("import_project", Json{{"src", pkg.string()}});
  const std::string path = reply["info"]["path"];
  EXPECT_TRUE(text::starts_with(path, (fs::canonical(cwd_) / "projects" / "逃_出去_").string())) << path;
  EXPECT_TRUE(fsx::is_within(cwd_ / "projects", fs::path(path)));
  EXPECT_EQ(reply["info"]["name"], "../../逃 出/去");  // shown as written
  EXPECT_EQ(reply["info"]["kind"], "idle");
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(cwd_)) made.push_back(e.path().filename());
  EXPECT_EQ(made.size(), 2u);  // pkg.vrkproj and projects, nothing else
}

TEST_F(TransferCommands, TwoImportsInOneSecondGetTwoFoldersAndNeitherIsOverwritten) {
  const fs::path pkg = exported();
  const std::string first = ok("import_project", Json{{"src", pkg.string()}})["info"]["path"];
  store::set_meta(*store::open(first), "marker", "first");
  const std::string second = ok("import_project", Json{{"src", (pkg / "data.sqlite").string()}})["info"]["path"];
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  EXPECT_EQ(store::get_meta(*store::open(first), "marker"), "first");
  EXPECT_FALSE(store::get_meta(*store::open(second), "marker"));
  // And a third.
  const std::string third = ok("import_project", Json{{"src", pkg.string()}})["info"]["path"];
  EXPECT_EQ(std::set<std::string>({first, second, third}).size(), 3u);
}

// The edit lock belongs to the project it was taken on: neither the package
// nor the project imported from it is locked, whether the lock was the
// editor's own when exporting or one an older package still carries.
TEST_F(TransferCommands, NeitherThePackageNorTheImportedProjectIsLocked) {
  ok("set_editor_lock", Json{{"on", true}});
  ASSERT_TRUE(store::editor_lock(db()));
  const fs::path pkg = exported("locked.vrkproj");
  EXPECT_TRUE(store::editor_lock(db()));  // the source keeps its lock
  {
    auto copy = store::open(pkg / "data.sqlite");
    EXPECT_FALSE(store::editor_lock(*copy));
    EXPECT_EQ(store::get_meta(*copy, "lock_heartbeat"), "");
  }
  const fs::path old_pkg = exported("old.vrkproj");
  store::set_editor_lock(*store::open(old_pkg / "data.sqlite"), "editor:elsewhere:7", true);

  for (const fs::path& p : {pkg, old_pkg}) {
    const std::string new_db = ok("import_project", Json{{"src", p.string()}})["info"]["path"];
    const store::LockState lock = store::lock_state(*lib::project_library());
    EXPECT_FALSE(lock.owner) << p << " " << lock.owner.value_or("");
    EXPECT_EQ(store::get_meta(*store::open(new_db), "lock_owner").value_or(""), "") << p;
    // The editor can take the new project's lock at once.
    EXPECT_EQ(ok("set_editor_lock", Json{{"on", true}})["ok"], true) << p;
  }
}

// A package whose database has a write-ahead log with content beside it,
// in a folder the import may write to and in one it may not (read only):
// the new project holds what the log holds, and nothing is written into the
// package (no shared-memory index beside its log), read only or not.
TEST_F(TransferCommands, APackageWithALogGoesInWithItsChangesAndNothingIsWrittenIntoIt) {
  const fs::path source = exported("source.vrkproj");
  const fs::path db_copy = env_.root() / "logged-db", wal_copy = env_.root() / "logged-wal";
  {
    auto pool = store::open(source / "data.sqlite");
    auto c = pool->acquire();
    c->exec("PRAGMA wal_autocheckpoint = 0");
    store::set_meta(*pool, "marker", "in the log");
    ASSERT_GT(fs::file_size(source / "data.sqlite-wal"), 0u);
    fs::copy_file(source / "data.sqlite-wal", wal_copy);
    fs::copy_file(source / "data.sqlite", db_copy);
  }
  struct Row {
    const char* name;
    bool read_only;
  };
  const Row rows[] = {{"a writable folder", false}, {"a read-only folder", true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path pkg = exported(fmt::format("logged-{}.vrkproj", n++));
    fs::copy_file(db_copy, pkg / "data.sqlite", fs::copy_options::overwrite_existing);
    fs::copy_file(wal_copy, pkg / "data.sqlite-wal");
    if (row.read_only) fs::permissions(pkg, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string before = hostile::tree_digest(pkg);
    const Answer a = run("import_project", Json{{"src", pkg.string()}});
    fs::permissions(pkg, fs::perms::owner_all);
    ASSERT_TRUE(a.ok()) << a.data;
    EXPECT_EQ(hostile::tree_digest(pkg), before);
    EXPECT_FALSE(fs::exists(pkg / "data.sqlite-shm"));
    const std::string new_db = Json::parse(a.data)["info"]["path"];
    EXPECT_EQ(lib::current_project().path, new_db);
    EXPECT_EQ(store::get_meta(*lib::project_library(), "marker"), "in the log");
    EXPECT_EQ(Json::parse(a.data)["info"]["name"], "测试工程");
  }
}

// Runs `sql` on a connection of SQLite's own, as another program would.
void raw_exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << why;
}

// The database `db` as a program writing it leaves it when it stops before
// its commit: the database file holding the pages it had already written
// out (a small cache spills them), and the rollback journal holding the
// pages they replaced. The unfinished change renames the marker, deletes
// the two rows kept and adds 3,000 rows; with `schema` it also makes a table.
void leave_unfinished(const fs::path& db, bool schema) {
  const fs::path journal = db.string() + "-journal", held = db.string() + ".held";
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  raw_exec(h, "PRAGMA journal_mode = delete");
  raw_exec(h, "PRAGMA cache_size = 2");
  raw_exec(h, "BEGIN");
  raw_exec(h, "UPDATE project_meta SET payload = 'HALFWRITTEN' WHERE id = 'marker'");
  raw_exec(h, "DELETE FROM project_meta WHERE id LIKE 'kept_%'");
  if (schema) raw_exec(h, "CREATE TABLE big(x)");
  raw_exec(h,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO project_meta(id, payload) SELECT 'junk_' || i, hex(randomblob(200)) FROM n");
  if (schema) raw_exec(h, "INSERT INTO big SELECT payload FROM project_meta");
  ASSERT_GT(fs::file_size(journal), 0u);
  fs::copy_file(db, held, fs::copy_options::overwrite_existing);
  fs::copy_file(journal, held.string() + "-journal", fs::copy_options::overwrite_existing);
  raw_exec(h, "ROLLBACK");
  sqlite3_close(h);
  fs::rename(held, db);
  fs::rename(held.string() + "-journal", journal);
}

// A write-ahead log that sets "logged" to "in the log" on the committed
// state of `db`, made on a copy of it and put beside `db`.
void add_log_beside(const fs::path& db) {
  const fs::path other = db.string() + ".other";
  fs::copy_file(db, other, fs::copy_options::overwrite_existing);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &h), SQLITE_OK);
  raw_exec(h, "PRAGMA journal_mode = wal");
  raw_exec(h, "PRAGMA wal_autocheckpoint = 0");
  raw_exec(h, "INSERT INTO project_meta(id, payload) VALUES ('logged', 'in the log')");
  fs::copy_file(other.string() + "-wal", db.string() + "-wal", fs::copy_options::overwrite_existing);
  sqlite3_close(h);
  fs::remove(other);
}

// A program writing the package's database: the marker set to `value`, and
// the change written into the database file itself (checkpointed).
void write_package(const fs::path& db, const std::string& value) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  raw_exec(h, "UPDATE project_meta SET payload = '" + value + "' WHERE id = 'marker'");
  raw_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(h);
}

// Each shape a package's database can have imports what SQLite opening the
// package reads, as one moment, checked, with nothing written into the
// package: a transaction a stopped writer left unfinished is rolled back
// (rows, and a schema change), a log's changes are in (also with such a
// journal beside it), a source written while it is copied is copied again,
// one written all the time is refused naming it, and a database followed by
// a gigabyte of holes stays small.
TEST_F(TransferCommands, EachShapeOfAPackageDatabaseImportsWhatSQLiteReadsFromIt) {
  store::set_meta(*lib::project_library(), "marker", "committed");
  store::set_meta(*lib::project_library(), "kept_1", "one");
  store::set_meta(*lib::project_library(), "kept_2", "two");
  struct Row {
    const char* name;
    std::function<void(const fs::path& db)> shape;
    bool read_only;
    std::function<void(int attempt)> meanwhile;  // at each copy of the database file
    std::string marker;                          // the marker imported; empty: refused
    bool logged = false;                         // the log's row is in
    bool large = false;                          // too large to digest the package before and after
  };
  const fs::path* current_pkg = nullptr;
  int writes = 0;
  const std::vector<Row> rows = {
      {"a hot journal with row changes", [](const fs::path& db) { leave_unfinished(db, false); }, false, {}, "committed"},
      {"a hot journal with row changes, read only", [](const fs::path& db) { leave_unfinished(db, false); }, true, {},
       "committed"},
      {"a hot journal with a schema change", [](const fs::path& db) { leave_unfinished(db, true); }, false, {},
       "committed"},
      {"a log and a hot journal",
       [](const fs::path& db) {
         add_log_beside(db);
         const fs::path wal = db.string() + "-wal", aside = db.string() + ".wal";
         fs::rename(wal, aside);
         leave_unfinished(db, false);
         fs::rename(aside, wal);
       },
       true, {}, "committed", true},
      {"written once while it is copied", {}, false,
       [&](int attempt) {
         if (attempt == 0) write_package(*current_pkg / "data.sqlite", "written meanwhile");
       },
       "written meanwhile"},
      {"written all the time", {}, false,
       [&](int) { write_package(*current_pkg / "data.sqlite", "write " + std::to_string(++writes)); }, ""},
      {"followed by a gigabyte of holes",
       [](const fs::path& db) {
         ASSERT_EQ(::truncate(db.c_str(), static_cast<off_t>(fs::file_size(db) + (std::uint64_t{1} << 30))), 0);
       },
       false, {}, "committed", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path pkg = exported(fmt::format("shape-{}.vrkproj", n++));
    current_pkg = &pkg;
    if (row.shape) row.shape(pkg / "data.sqlite");
    int attempt = 0;
    store::set_copy_step_hook([&](std::string_view file) {
      if (file == "data.sqlite" && row.meanwhile) row.meanwhile(attempt++);
    });
    if (row.read_only) fs::permissions(pkg, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string before = row.large ? "" : hostile::tree_digest(pkg);
    auto folders = [&] {
      std::size_t k = 0;
      std::error_code ec;
      for (auto it = fs::directory_iterator(cwd_ / "projects", ec); !ec && it != fs::directory_iterator(); ++it) ++k;
      return k;
    };
    const std::size_t folders_before = folders();
    const Answer a = run("import_project", Json{{"src", pkg.string()}});
    store::set_copy_step_hook({});
    fs::permissions(pkg, fs::perms::owner_all);
    if (!row.meanwhile && !row.large) {
      EXPECT_EQ(hostile::tree_digest(pkg), before);  // nothing written into it
    }
    EXPECT_FALSE(fs::exists(pkg / "data.sqlite-shm"));
    if (row.marker.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.data,
                "工程包正被别的程序写入，导入时一直取不到同一时刻的工程库，已拒绝导入：" + (pkg / "data.sqlite").string() +
                    "（等它写完再导入）");
      EXPECT_EQ(attempt, 3);
      EXPECT_EQ(folders(), folders_before);  // the folder it made is gone
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.data;
    const fs::path new_db = Json::parse(a.data)["info"]["path"].get<std::string>();
    EXPECT_EQ(store::copy_damage(new_db), std::nullopt);
    auto pool = store::open(new_db);
    EXPECT_EQ(store::get_meta(*pool, "marker"), row.marker);
    EXPECT_EQ(store::get_meta(*pool, "logged"), row.logged ? std::optional<std::string>("in the log") : std::nullopt);
    EXPECT_EQ(store::get_meta(*pool, "junk_1"), std::nullopt);
    EXPECT_EQ(store::get_meta(*pool, "kept_1"), "one");
    EXPECT_EQ(store::get_meta(*pool, "kept_2"), "two");
    EXPECT_TRUE(store::table_columns(*pool, "big").empty());
    EXPECT_FALSE(fs::exists(new_db.string() + "-journal"));
    struct stat st {};
    ASSERT_EQ(::stat(new_db.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{64} << 20);
    lib::set_current_project(made_.db_path, made_.name);
  }
}

// The current-project file outlives this run's working folder.
TEST_F(TransferCommands, TheImportedProjectIsRecordedWithItsAbsolutePath) {
  const fs::path pkg = exported();
  const std::string new_db = ok("import_project", Json{{"src", "./pkg.vrkproj"}})["info"]["path"];
  EXPECT_EQ(lib::current_project().path, new_db);
  EXPECT_TRUE(fs::path(new_db).is_absolute()) << new_db;
  EXPECT_EQ(fs::path(new_db), fs::path(new_db).lexically_normal()) << new_db;
  store::set_meta(*lib::project_library(), "marker", "imported");

  fs::create_directories(env_.root() / "elsewhere");
  fs::current_path(env_.root() / "elsewhere");
  EXPECT_TRUE(fs::exists(lib::current_project().path));
  EXPECT_EQ(store::get_meta(*lib::project_library(), "marker"), "imported");
  EXPECT_EQ(ok("project_info")["path"], new_db);
}

TEST_F(TransferCommands, ImportMergesTheLibraryAndRepointsTheVenuesDevices) {
  store::Device mine;
  mine.id = "dev_mine";
  mine.name = "我的灯";
  mine.model = "M";
  mine.protocol = "ARTNET";
  mine.kind = "hardware";
  mine.numbering_rule = "continuous";
  store::upsert_device(library(), mine);
  mine = *store::get_device(library(), "dev_mine");  // as the library stores it
  auto theirs = mine;
  theirs.tile_count = 256;

  const fs::path pkg = exported();
  Json library_doc = Json::parse(fsx::read_file(pkg / "library.json"));
  library_doc["devices"] = Json::array({lib::device_to_json(theirs)});
  library_doc["elements"] = Json::array({lib::element_to_json(element("el_new", "#010203"))});
  library_doc["assets"] = Json::array({"x"});
  write_text(pkg / "library.json", library_doc.dump());
  write_text(pkg / "site.json", R"({"deviceIds":["dev_mine","dev_other"],"network":{}})");

  Json reply = ok("import_project", Json{{"src", pkg.string()}});
  EXPECT_EQ(reply["report"], Json::parse(R"({"added":2,"skipped":0,"renamed":[["dev_mine","dev_mine_copy1"]],
                                            "conflicts":["我的灯"]})"));
  EXPECT_EQ(reply["assets"], Json::array({"x"}));
  EXPECT_EQ(store::get_device(library(), "dev_mine"), mine);  // the user's row stays
  auto stage = Json::parse(*store::load_stage(*store::open(reply["info"]["path"].get<std::string>())));
  EXPECT_EQ(stage["deviceIds"], Json::parse(R"(["dev_mine_copy1","dev_other"])"));
  // The new project mirrors the library.
  EXPECT_TRUE(store::get_device(*store::open(reply["info"]["path"].get<std::string>()), "dev_mine_copy1"));
}

TEST_F(TransferCommands, ImportOfSomethingThatIsNoPackage) {
  EXPECT_EQ(fails("import_project", Json{{"src", (cwd_ / "none").string()}}),
            "不是有效的工程包：" + (cwd_ / "none").string());
  fs::create_directories(cwd_ / "empty");
  EXPECT_EQ(fails("import_project", Json{{"src", (cwd_ / "empty").string()}}),
            "不是有效的工程包：" + (cwd_ / "empty" / "data.sqlite").string());
  EXPECT_NE(fails("import_project").find("invalid args `src` for command `import_project`"), std::string::npos);
}

TEST_F(TransferCommands, PackageListPutsProjectsFirstThenNewestFirst) {
  auto make = [&](const std::string& rel, int age_secs, const char* name = nullptr) {
    const fs::path dir = cwd_ / rel;
    write_text(dir / "data.sqlite", "");
    if (name) write_text(dir / "project.json", Json{{"name", name}}.dump());
    fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::seconds(age_secs));
  };
  make("exports/new.vrkproj", 10, "新包");
  make("exports/old.vrkproj", 500);
  make("projects/old_1", 400, "旧工程");
  make("projects/new_2", 5);
  write_text(cwd_ / "exports" / "lib.vrklib", "{}");               // a file: no package
  fs::create_directories(cwd_ / "projects" / "no_db");             // no database: left out

  Json list = ok("list_project_packages");
  Json expected = Json::parse(R"([
    {"path":"./projects/new_2","name":"new_2","kind":"project"},
    {"path":"./projects/old_1","name":"旧工程","kind":"project"},
    {"path":"./exports/new.vrkproj","name":"新包","kind":"package"},
    {"path":"./exports/old.vrkproj","name":"old.vrkproj","kind":"package"}])");
  EXPECT_EQ(list, expected);
  EXPECT_EQ(run("list_project_packages").data.substr(0, 9), R"([{"path":)");
}

TEST_F(TransferCommands, DefaultExportFolderIsMadeInTheWorkingFolder) {
  EXPECT_EQ(ok("default_export_dir").get<std::string>(), (cwd_ / "exports").string());
  EXPECT_TRUE(fs::is_directory(cwd_ / "exports"));
}

TEST_F(TransferCommands, LibraryFileRoundTripAndItsErrors) {
  store::upsert_element(library(), element("el_user", "#102030"));
  store::set_element_scope(library(), "el_user", "user");
  auto path = ok("export_library", Json{{"target", " "}, {"assetsJson", "not json"}}).get<std::string>();
  EXPECT_TRUE(text::starts_with(path, "./exports/MyLibrary_") && text::ends_with(path, ".vrklib")) << path;
  Json doc = Json::parse(fsx::read_file(path));
  EXPECT_EQ(doc["schemaVersion"], 1);
  EXPECT_EQ(doc["editorVersion"], "1.0.16");
  EXPECT_EQ(doc["assets"], Json::array());
  std::set<std::string> ids;
  for (const auto& e : doc["elements"]) ids.insert(e["id"]);
  EXPECT_TRUE(ids.count("el_user"));
  for (const auto& e : doc["elements"]) EXPECT_FALSE(text::starts_with(e["id"].get<std::string>(), "el_builtin_"));
  for (const auto& d : doc["devices"]) EXPECT_FALSE(text::starts_with(d["id"].get<std::string>(), "dev_builtin_"));

  // Importing it back changes nothing: every record is already there.
  Json reply = ok("import_library", Json{{"src", path}});
  EXPECT_EQ(reply["report"]["added"], 0);
  EXPECT_EQ(reply["report"]["skipped"], doc["elements"].size() + doc["devices"].size());
  EXPECT_EQ(reply["assets"], Json::array());

  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"elements":[]})", "个人库版本过新（2），请升级编辑器后再导入"},
      {"{\"elements\":", "不是有效的个人库文件: "},
      // A repeated key is refused, not resolved to its last value.
      {R"({"elements":[{"id":"el_a","name":"A","id":"el_b"}]})", "不是有效的个人库文件: duplicate field `id` at line 1"},
  };
  for (const auto& c : cases) {
    write_text(cwd_ / "in.vrklib", c.body);
    const auto elements = library_elements();
    EXPECT_TRUE(text::starts_with(fails("import_library", Json{{"src", (cwd_ / "in.vrklib").string()}}), c.message));
    EXPECT_EQ(library_elements(), elements);
  }
  EXPECT_TRUE(text::starts_with(fails("import_library", Json{{"src", (cwd_ / "missing.vrklib").string()}}), "读取失败: "));
  // A version that is no number is let through.
  write_text(cwd_ / "in.vrklib", R"({"schemaVersion":"9","assets":{"a":1}})");
  EXPECT_EQ(ok("import_library", Json{{"src", (cwd_ / "in.vrklib").string()}})["assets"], Json::parse(R"({"a":1})"));
}

TEST_F(TransferCommands, DeviceFileHoldsOneOrAllDevicesAndTheVenue) {
  lib::save_site(R"({"network":{"txIp":"127.0.0.1"}})");
  auto one = ok("export_device_library", Json{{"target", (cwd_ / "d.json").string()}, {"deviceId", " dev_builtin_qp49 "}});
  Json doc = Json::parse(fsx::read_file(one.get<std::string>()));
  EXPECT_EQ(doc["device"]["id"], "dev_builtin_qp49");
  EXPECT_EQ(doc["devices"].size(), 1u);
  EXPECT_EQ(doc["kind"], "device");
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["source"], "editor");
  EXPECT_EQ(doc["site"]["network"]["txIp"], "127.0.0.1");

  fs::remove(env_.app_dir() / "site.json");
  auto all = ok("export_device_library").get<std::string>();
  EXPECT_TRUE(text::starts_with(all, "./exports/Device_")) << all;
  doc = Json::parse(fsx::read_file(all));
  EXPECT_TRUE(doc["site"].is_null());
  EXPECT_EQ(doc["devices"].size(), store::list_devices(library()).size());
  EXPECT_EQ(doc["device"], doc["devices"][0]);

  EXPECT_EQ(fails("export_device_library", Json{{"deviceId", " nope "}}), "设备库里没有这台设备：nope");
}


TEST_F(TransferCommands, SaveAsCopiesTheFolderWithoutDatabaseFilesAndSnapshotsTheDatabase) {
  const fs::path src = dir();
  auto pool = lib::project_library();
  store::set_meta(*pool, "marker", "still in the log");
  ASSERT_GT(fs::file_size(made_.db_path + "-wal"), 0u);
  write_text(src / "notes.tmp", "t");
  write_text(src / "sub" / "data.sqlite.bak", "b");
  write_text(src / "sub" / "keep.txt", "k");
  write_text(src / "屏幕" / "s1" / "index.html", "<p>");
  const fs::path target = cwd_ / "saved";
  fs::create_directories(target);  // an empty folder is fine

  Json reply = ok("save_project_as", Json{{"targetDir", " " + target.string() + " "}});
  EXPECT_EQ(reply, (Json{{"path", (target / "data.sqlite").string()}, {"name", "测试工程"}, {"dir", target.string()}}));
  EXPECT_EQ(run("save_project_as", Json{{"targetDir", (cwd_ / "again").string()}}).data.substr(0, 6), R"({"dir")");

  EXPECT_TRUE(fs::exists(target / "sub" / "keep.txt"));
  EXPECT_TRUE(fs::exists(target / "屏幕" / "s1" / "index.html"));
  EXPECT_TRUE(fs::exists(target / "project.json"));
  EXPECT_FALSE(fs::exists(target / "notes.tmp"));
  EXPECT_FALSE(fs::exists(target / "sub" / "data.sqlite.bak"));
  EXPECT_EQ(store::get_meta(*store::open(target / "data.sqlite"), "marker"), "still in the log");
  // The source project is left as it was.
  EXPECT_TRUE(fs::exists(src / "notes.tmp"));
  EXPECT_EQ(store::get_meta(db(), "marker"), "still in the log");
}

// A writer of the current project in a child process, held at the step
// `step` of its work until its parent says to go on (a byte on `go`, or
// the pipe closed); it says so on `ready` once there. `what`: "publish" (the
// editor's publish of profile p1), "delete" (the editor's deletion of the
// version `id`) or "compile" (a compile of the folder `dir`).
const test_child::Role kHeldWriterChild("save-as.held-writer", [](const test_child::Params& a) -> int {
  const std::string step = a.at("step"), what = a.at("what");
  const int ready = test_child::fd(a, "ready"), go = test_child::fd(a, "go");
  bool held = false;
  const auto hold = [&](std::string_view at) {
    if (at != step || held) return;
    held = true;
    (void)!::write(ready, "x", 1);
    char c = 0;
    while (::read(go, &c, 1) < 0 && errno == EINTR) {
    }
  };
  log::Capture quiet;
  if (what == "compile") {
    cmd::set_compile_step_hook(hold);
    cmd::CompileRequest req;
    req.writer = "cli";
    cmd::compile(a.at("dir"), req);
  } else {
    publish_cmd::set_publish_step_hook(hold);
    const Answer r = what == "publish"
                         ? testing::Calls::run("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}})
                         : testing::Calls::run("delete_publish_version", Json{{"id", a.at("id")}});
    if (!r.ok()) return 2;
  }
  return held ? 0 : 3;
});

// Whether a lock request of this process is waiting (a "->" line of
// /proc/locks with its process id); true when that cannot be read.
bool waiting_for_a_lock() {
  std::ifstream in("/proc/locks");
  if (!in) return true;
  const std::string me = " " + std::to_string(::getpid()) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(me) != std::string::npos) return true;
  return false;
}

// Save as beside another editor's publish, its deletion of a version and a
// compile, each held at each of its steps while the save-as begins: the copy
// has their work whole or not at all (every version it lists has its
// archive, no staged file, the delivery copy the newest archive, no
// snapshot half written).
TEST_F(TransferCommands, SaveAsBesideAWriterHeldAtEachStepCopiesNothingHalfDone) {
  compile_with_loopback_profile(
      "## 第一关\n```json\n{\"grid\": [7, 7], \"objects\": [{\"element\": \"ELIMINATE\", \"at\": [[0, 0]]}]}\n```\n");
  ok("publish", Json{{"profileId", "p1"}, {"bakeInEngine", true}});
  struct Case {
    const char* what;
    const char* step;
  } cases[] = {
      {"publish", "archive-staged"}, {"publish", "delivery-staged"}, {"publish", "recorded"},
      {"publish", "placed"},         {"delete", "delete-hidden"},    {"delete", "delete-copied"},
      {"delete", "delete-recorded"}, {"compile", "snapshot"},        {"compile", "compiling"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " held at " + c.step);
    test_child::Params params{{"what", c.what}, {"step", c.step}, {"dir", dir().string()}};
    if (std::string_view(c.what) == "delete") params["id"] = store::latest_publish_version(db(), "p1")->id;
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    params["ready"] = std::to_string(ready[1]);
    params["go"] = std::to_string(go[0]);
    const pid_t child = test_child::start("save-as.held-writer", params, {ready[1], go[0]});
    ::close(ready[1]);
    ::close(go[0]);
    ASSERT_GT(child, 0);
    char c1 = 0;
    ASSERT_EQ(::read(ready[0], &c1, 1), 1);
    ::close(ready[0]);
    const fs::path copy = cwd_ / ("copy" + std::to_string(n++));
    std::atomic<bool> saved{false};
    std::thread saver([&] {
      EXPECT_NO_THROW(lib::save_project_as(copy.string()));
      saved = true;
    });
    // The writer goes on once the save-as waits for its turn (a lock of this
    // process's waiting, as /proc/locks lists it), or once it has ended.
    while (!saved && !waiting_for_a_lock())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)!::write(go[1], "g", 1);
    saver.join();
    ::close(go[1]);
    const int status = test_child::wait(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    lib::set_current_project(made_.db_path, made_.name);

    const auto files_in = [](const fs::path& folder) {
      std::set<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (!e.is_directory()) names.insert(e.path().filename().string());
      return names;
    };
    const fs::path delivery = copy / "交付产物";
    std::set<std::string> recorded;
    std::optional<store::PublishVersion> newest;
    {
      auto copied = store::open(copy / "data.sqlite");
      for (const auto& v : store::list_publish_versions(*copied, "p1", 100)) recorded.insert(v.version + ".vrka");
      newest = store::latest_publish_version(*copied, "p1");
    }
    EXPECT_EQ(files_in(delivery / "p1"), recorded);
    EXPECT_EQ(files_in(delivery), (std::set<std::string>{"artifact_p1.vrka"}));
    ASSERT_TRUE(newest);
    EXPECT_EQ(fsx::read_file(delivery / "artifact_p1.vrka"), fsx::read_file(delivery / "p1" / (newest->version + ".vrka")));
    for (const auto& name : files_in(copy / ".vrk")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Save as while the editor holds its edit lock: the lock moves with the
// editor (given back in the project it leaves, where nobody else could give
// it back, and held in the copy), so qvx compiles the original at once; a
// lock of another owner (a killed run's) is never copied and stays where it
// is.
TEST_F(TransferCommands, SaveAsUnderTheEditLockLeavesNoLockBehindAndCopiesNone) {
  const fs::path original = dir();
  ok("set_editor_lock", Json{{"on", true}});
  ASSERT_EQ(store::editor_lock(db()), cmd::editor_lock_owner());
  const fs::path copy = cwd_ / "saved";
  ok("save_project_as", Json{{"targetDir", copy.string()}});
  EXPECT_EQ(store::editor_lock(db()), std::nullopt);
  EXPECT_EQ(store::editor_lock(*store::open(copy / "data.sqlite")), cmd::editor_lock_owner());
  {
    log::Capture quiet;
    cmd::CompileRequest req;
    req.writer = "cli";
    EXPECT_NO_THROW(cmd::compile(original, req));
  }
  // The editor gives the lock back in the project it is on now.
  ok("set_editor_lock", Json{{"on", false}});
  EXPECT_EQ(store::editor_lock(*store::open(copy / "data.sqlite")), std::nullopt);

  // A run killed on this computer left its lock in the project.
  const std::string dead = "cli:" + lib::computer_name() + ":" + std::to_string(stop_test::dead_pid());
  store::set_editor_lock(*store::open(copy / "data.sqlite"), dead, true);
  ok("save_project_as", Json{{"targetDir", (cwd_ / "again").string()}});
  EXPECT_EQ(store::editor_lock(*store::open(copy / "data.sqlite")), dead);
  EXPECT_EQ(store::lock_state(*store::open(cwd_ / "again" / "data.sqlite")).owner, std::nullopt);
}

TEST_F(TransferCommands, SaveAsRefusesTargetsThatWouldLoseOrLoopWithNothingCopied) {
  const fs::path src = dir();
  write_text(cwd_ / "full" / "x.txt", "x");
  write_text(cwd_ / "a-file", "x");
  fs::create_directories(src / "backup");
  fs::create_directory_symlink(src, cwd_ / "via-link");
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"  ", "请选择保存目录"},
      {(src / "backup").string(), "另存目录不能在当前工程目录里面：" + (src / "backup").string()},
      {(src / "new" / "deeper").string(), "另存目录不能在当前工程目录里面：" + (src / "new" / "deeper").string()},
      {src.string(), "另存目录不能在当前工程目录里面：" + src.string()},
      {(cwd_ / "via-link" / "x").string(), "另存目录不能在当前工程目录里面：" + (cwd_ / "via-link" / "x").string()},
      {(cwd_ / "full").string(), "目录已存在且不为空：" + (cwd_ / "full").string()},
      {(cwd_ / "a-file").string(), "目录已存在且不为空：" + (cwd_ / "a-file").string()},
  };
  const auto current = lib::current_project();
  for (const auto& c : cases) EXPECT_EQ(fails("save_project_as", Json{{"targetDir", c.target}}), c.message);
  EXPECT_TRUE(fs::is_empty(src / "backup"));
  EXPECT_FALSE(fs::exists(src / "new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd_ / "full"), fs::directory_iterator()), 1);
  EXPECT_EQ(lib::current_project(), current);

  lib::set_current_project("data.sqlite", "无目录");
  EXPECT_EQ(fails("save_project_as", Json{{"targetDir", (cwd_ / "t").string()}}), "当前工程路径异常，无法另存");
}

// A save-as that fails (here: a project too deep to copy whole) removes what
// it made: the folders it created, or what it put into the empty folder it
// was given, also one reached through a link the user chose.
TEST_F(TransferCommands, AFailedSaveAsRemovesWhatItMade) {
  fs::path deep = dir();
  for (int i = 0; i < fsx::kWalkDepth + 2; ++i) deep /= "d";
  write_text(deep / "x.txt", "x");
  fs::create_directories(cwd_ / "empty");
  fs::create_directory_symlink(cwd_ / "empty", cwd_ / "chosen");
  struct Case {
    fs::path target;
    fs::path gone;   // what must not exist afterwards (empty: nothing)
    fs::path empty;  // the folder that must be empty again (empty: none)
  };
  const Case cases[] = {
      {cwd_ / "new" / "deeper" / "saved", cwd_ / "new", {}},
      {cwd_ / "empty", {}, cwd_ / "empty"},
      {cwd_ / "chosen", {}, cwd_ / "empty"},
  };
  const auto current = lib::current_project();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_NE(fails("save_project_as", Json{{"targetDir", c.target.string()}}).find("没有复制完整"), std::string::npos);
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone)));
    }
    if (!c.empty.empty()) {
      EXPECT_TRUE(fs::is_empty(c.empty));
    }
  }
  EXPECT_TRUE(fs::is_symlink(cwd_ / "chosen"));
  EXPECT_EQ(lib::current_project(), current);
}

// The editor's save-as of the current project into `target`, in a child
// process whose signal arrives at a step of it; with `lock` the editor
// takes its edit lock first, as the front end does when editing starts. Its
// answer is "ok" or "error: {message}".
const test_child::Role kSaveAsStoppedChild("save-as.stopped", [](const test_child::Params& a) -> int {
  stop_test::editor_work(a, lib::set_save_as_step_hook, [&]() -> std::string {
    if (a.contains("lock")) {
      const Answer locked = testing::Calls::run("set_editor_lock", Json{{"on", true}});
      if (!locked.ok()) return "lock: " + locked.data;
    }
    const Answer r = testing::Calls::run("save_project_as", Json{{"targetDir", a.at("target")}});
    return r.ok() ? "ok" : "error: " + r.data;
  });
});

// Ctrl-C, SIGTERM or a closed terminal (SIGHUP) at each step of the editor's
// save-as: while the folder is copied (its first file, one further on),
// while the database is copied, and with the copy whole but its database
// not yet in place, the save-as stops there, removes what it made (only
// that: an empty folder given stays) and answers that it stopped; the
// process ends with 128 + the signal. Once the copy's database is in place
// it finishes: the copy is the current project, whole, and the process ends
// with 0. No copy keeps the edit lock the editor held, and the original
// keeps none either.
TEST_F(TransferCommands, ASaveAsStoppedAtEachStepRemovesWhatItMadeAndSaysSo) {
  for (int i = 0; i < 16; ++i) write_text(dir() / "策划" / ("笔记" + std::to_string(i) + ".txt"), std::string(4096, 'n'));
  fs::create_directories(cwd_ / "empty");
  struct Case {
    const char* step;
    int occurrence;
    int sig;
    bool lock;
    const char* target;
    bool done;
  } cases[] = {
      {"save-as-copying", 1, SIGINT, false, "a/b/copy", false},
      {"save-as-copying", 12, SIGTERM, true, "empty", false},
      {"save-as-snapshot", 1, SIGHUP, true, "copy", false},
      {"save-as-copied", 1, SIGTERM, true, "copy", false},
      {"save-as-placed", 1, SIGINT, true, "copy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.occurrence) + " signal " + std::to_string(c.sig));
    const fs::path target = cwd_ / c.target;
    test_child::Params params{{"target", target.string()}, {"stop_occurrence", std::to_string(c.occurrence)}};
    if (c.lock) params["lock"] = "1";
    const stop_test::Interrupted r = stop_test::run_interrupted(c.sig, c.step, "save-as.stopped", params);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.done ? 0 : 128 + c.sig) << r.said;
    EXPECT_EQ(store::editor_lock(db()), std::nullopt);
    if (c.done) {
      EXPECT_EQ(r.said, "ok");
      EXPECT_EQ(lib::current_project().path, (target / "data.sqlite").string());
      {
        auto copied = store::open(target / "data.sqlite");
        EXPECT_EQ(store::lock_state(*copied).owner, std::nullopt);
        EXPECT_EQ(store::list_canvases(*copied).size(), store::list_canvases(db()).size());
      }
      EXPECT_FALSE(fs::exists(target / "data.sqlite.saving.tmp"));
      EXPECT_TRUE(fs::exists(target / "策划" / "笔记15.txt"));
      lib::set_current_project(made_.db_path, made_.name);
      continue;
    }
    EXPECT_EQ(r.said, "error: 另存被中断：收到停止信号，没有另存；这次在「" + target.string() +
                          "」里做出的东西已删掉，当前工程没有改动");
    EXPECT_EQ(lib::current_project().path, made_.db_path);
    if (std::string(c.target) == "empty") {
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_TRUE(fs::is_empty(target));
    } else {
      // What it made, from the outermost folder it made.
      EXPECT_FALSE(fs::exists(cwd_ / fs::path(c.target).begin()->string()));
    }
  }
}

// ---- Folders made anew, exchanged for a link ----

// Another project beside the fixture's, with its database (holding a lock
// and a marker), its log, its description and a level: what a link put in
// place of a folder an operation made leads to.
struct OtherProject {
  fs::path dir;
  std::string digest;
  explicit OtherProject(const fs::path& at) : dir(at) {
    fs::create_directories(dir);
    {
      auto pool = store::open(dir / "data.sqlite");
      store::set_meta(*pool, "marker", "other");
      store::set_editor_lock(*pool, "editor:other:1", true);
    }
    write_text(dir / "project.json", R"({"name":"别的工程"})");
    write_text(dir / "关卡" / "01-关卡-1.md", "## 关卡 1\n");
    digest = hostile::tree_digest(dir);
  }
  bool untouched() const { return hostile::tree_digest(dir) == digest; }
};

// Exchanges the folder `folder` with a new link `link` to `to` (renameat2
// with RENAME_EXCHANGE): the folder is then at `link`, the link at `folder`.
void exchange_for_link(const fs::path& folder, const fs::path& link, const fs::path& to) {
  fs::create_directory_symlink(to, link);
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
      << folder << ": " << std::strerror(errno);
}

// The one folder in `dir` not in `before` (empty when none is).
fs::path new_folder_in(const fs::path& dir, const std::set<fs::path>& before) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (!before.count(e.path()) && !e.is_symlink()) return e.path();
  return {};
}

std::set<fs::path> entries_of(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path());
  return out;
}

// The folder an export, an import or a save-as has just made, exchanged for
// a link to another project at each step of its work (once, and left so):
// nothing of the other project changes, the answer refuses and names the
// folder the user asked for (never a hidden staged name) and where the one
// it made went, the current project is the one before, and nothing of what
// was made stays (the folder, moved aside by the exchange, is emptied; the
// link is not the operation's and stays).
TEST_F(TransferCommands, ANewFolderExchangedForALinkAtAnyStepWritesNothingOutsideAndRefuses) {
  const OtherProject other(env_.root() / "other");
  const fs::path pkg = exported();
  fs::create_directories(cwd_ / "projects");
  struct Case {
    const char* command;
    const char* step;
  };
  const Case cases[] = {
      {"export_project", "export-made"},    {"export_project", "export-copied"},
      {"export_project", "export-written"}, {"import_project", "import-made"},
      {"import_project", "import-copied"},  {"import_project", "import-opened"},
      {"import_project", "import-current"}, {"save_project_as", "save-as-copying"},
      {"save_project_as", "save-as-snapshot"}, {"save_project_as", "save-as-copied"},
      {"save_project_as", "save-as-placed"},
  };
  const auto current = lib::current_project();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " at " + c.step);
    const std::string command = c.command;
    const fs::path link = cwd_ / "aside";
    const std::set<fs::path> projects_before = entries_of(cwd_ / "projects");
    const std::set<fs::path> cwd_before = entries_of(cwd_);
    fs::path folder;  // the folder the command made
    const fs::path target = cwd_ / "E";  // where an export puts its package once whole
    bool exchanged = false;
    const auto hook = [&](std::string_view step) {
      if (step != c.step || exchanged) return;
      exchanged = true;
      // An export's and an import's folder is staged beside where it goes
      // until it is whole.
      if (command == "import_project") folder = new_folder_in(cwd_ / "projects", projects_before);
      if (command == "export_project") folder = new_folder_in(cwd_, cwd_before);
      exchange_for_link(folder, link, other.dir);
    };
    lib::set_transfer_step_hook(hook);
    lib::set_save_as_step_hook(hook);
    Answer a;
    if (command == "export_project") {
      a = run("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}});
    } else if (command == "import_project") {
      a = run("import_project", Json{{"src", pkg.string()}});
    } else {
      folder = cwd_ / "S";
      a = run("save_project_as", Json{{"targetDir", folder.string()}});
    }
    lib::set_transfer_step_hook({});
    lib::set_save_as_step_hook({});
    ASSERT_TRUE(exchanged);
    ASSERT_FALSE(a.ok()) << a.data;
    // An import's folder until it has its name: named as the project it
    // was to become.
    std::string imported = folder.filename().string();
    if (fsx::is_atomic_temp_name(imported)) imported = imported.substr(1, imported.rfind(".tmp-") - 1);
    const std::string moved = "；这次建的文件夹被挪到了 " + link.string() + "，里面这次写的东西已删掉，它本身还在";
    const std::string refusals[] = {
        "导出目录在导出时被换成了链接或别的文件夹，已放弃导出：" + target.string() + "（没有写到别处）" + moved,
        "新工程的目录在导入时被换成了链接或别的文件夹，已放弃导入：./projects/" + imported + "（没有写到别处）" + moved,
        "另存目录在另存时被换成了链接或别的文件夹，已放弃另存：" + folder.string() + "（没有写到别处，当前工程没有改动）" +
            moved,
    };
    EXPECT_EQ(a.data, refusals[command == "export_project" ? 0 : command == "import_project" ? 1 : 2]);
    EXPECT_TRUE(other.untouched());
    EXPECT_EQ(lib::current_project(), current);
    EXPECT_EQ(store::get_meta(*lib::project_library(), "marker"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_empty(link)) << "what was made stays";
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    fs::remove(folder);
    fs::remove_all(link);
  }
}

// The same with another program exchanging the folder and the link over
// and over from the moment the folder is there until the answer: whatever
// the answer, nothing of the other project changes; a refusal leaves
// nothing made, and an answer that it worked left the work whole in the
// folder made (at one of the two names when the exchanges stop).
TEST_F(TransferCommands, ANewFolderExchangedOverAndOverWritesNothingOutside) {
  const OtherProject other(env_.root() / "other");
  const fs::path pkg = exported();
  fs::create_directories(cwd_ / "projects");
  const auto current = lib::current_project();
  const char* commands[] = {"export_project", "import_project", "save_project_as"};
  int refused = 0, done = 0;
  for (int round = 0; round < 8; ++round) {
    for (const std::string command : commands) {
      SCOPED_TRACE(command + " round " + std::to_string(round));
      const fs::path link = cwd_ / "aside";
      fs::create_directory_symlink(other.dir, link);
      const std::set<fs::path> projects_before = entries_of(cwd_ / "projects");
      const std::set<fs::path> cwd_before = entries_of(cwd_);
      const fs::path target = command == "export_project" ? cwd_ / "E" : cwd_ / "S";
      fs::path folder = target;
      std::optional<hostile::ExchangeLoop> loop;
      const auto hook = [&](std::string_view step) {
        if (loop || (step != "export-made" && step != "import-made" && step != "save-as-copying")) return;
        // An export's and an import's folder is staged beside where it goes
        // until it is whole.
        if (command == "import_project") folder = new_folder_in(cwd_ / "projects", projects_before);
        if (command == "export_project") folder = new_folder_in(cwd_, cwd_before);
        loop.emplace(folder, link, 2000000);
      };
      lib::set_transfer_step_hook(hook);
      lib::set_save_as_step_hook(hook);
      const Answer a = command == "export_project"
                           ? run(command, Json{{"target", target.string()}, {"assetsJson", "[]"}})
                       : command == "import_project" ? run(command, Json{{"src", pkg.string()}})
                                                     : run(command, Json{{"targetDir", folder.string()}});
      loop.reset();
      lib::set_transfer_step_hook({});
      lib::set_save_as_step_hook({});
      ASSERT_FALSE(folder.empty());
      EXPECT_TRUE(other.untouched()) << a.data;
      // The folder made, wherever the exchanges left it: an export's and an
      // import's under its own name once it was put in place whole.
      fs::path real = fs::is_symlink(folder) ? link : folder;
      if (a.ok() && command == "export_project") real = target;
      if (a.ok() && command == "import_project")
        real = fs::path(Json::parse(a.data)["info"]["path"].get<std::string>()).parent_path();
      if (!a.ok()) {
        ++refused;
        EXPECT_NE(a.data.find("被换成了链接或别的文件夹"), std::string::npos) << a.data;
        EXPECT_TRUE(!fs::exists(real) || fs::is_empty(real));
        EXPECT_EQ(lib::current_project(), current);
      } else {
        ++done;
        EXPECT_TRUE(fs::is_regular_file(real / "data.sqlite"));
        EXPECT_FALSE(fs::exists(real / "data.sqlite-journal"));
        if (command == "export_project") {
          EXPECT_TRUE(fs::is_regular_file(real / "project.json"));
        }
      }
      lib::set_current_project(made_.db_path, made_.name);
      std::error_code ec;
      fs::remove_all(folder, ec);
      fs::remove_all(link, ec);
      fs::remove_all(target, ec);
    }
  }
  EXPECT_EQ(refused + done, 24);
}

// A failure injected at each write of an export (the database copy on a
// full disk, then each file of the package) leaves nothing of it behind:
// not the folder, not the folders made above it, no journal; the same
// export then succeeds.
TEST_F(TransferCommands, AFailedExportRemovesWhatItMade) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* refusal;  // the start of the answer
  };
  const Case cases[] = {
      {"the database copy on a full disk", [] { store::inject_write_failure(ENOSPC); },
       "复制工程库失败: 磁盘满了，数据库写不进去（"},
      {"site.json", [] { fsx::inject_write_failure(1, ENOSPC); }, "写临时文件失败："},
      {"library.json", [] { fsx::inject_write_failure(2, ENOSPC); }, "写临时文件失败："},
      {"project.json", [] { fsx::inject_write_failure(3, ENOSPC); }, "写临时文件失败："},
  };
  const fs::path target = cwd_ / "new" / "deeper" / "E";
  // The venue document read once before (the first read writes it into the
  // application-data folder): the writes counted are the export's own.
  (void)lib::load_site();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    const Answer a = run("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}});
    store::inject_write_failure(0);
    fsx::inject_write_failure(0, 0);
    ASSERT_FALSE(a.ok()) << fsx::names_at(fsx::open_root(target)).size();
    EXPECT_TRUE(text::starts_with(a.data, c.refusal)) << a.data;
    EXPECT_FALSE(fs::exists(fs::symlink_status(cwd_ / "new")));
  }
  EXPECT_EQ(ok("export_project", Json{{"target", target.string()}, {"assetsJson", "[]"}}), target.string());
  EXPECT_EQ(fsx::names_at(fsx::open_root(target)),
            (std::vector<std::string>{"data.sqlite", "library.json", "project.json", "site.json"}));
}

// Each refusal names the file at fault: a package whose rollback journal
// names another file is refused as such (the package is no damaged one,
// and the other file is neither read nor removed); an export and a save-as
// of a damaged project name its database.
TEST_F(TransferCommands, RefusalsNameTheFileAtFault) {
  store::set_meta(*lib::project_library(), "marker", "committed");
  const fs::path pkg = exported();
  const fs::path victim = env_.root() / "victim.sqlite";
  write_text(victim, "keep me");
  leave_unfinished(pkg / "data.sqlite", false);
  store::testing::append_other_file_record(pkg / "data.sqlite-journal", victim.string());
  const std::string refused = fails("import_project", Json{{"src", pkg.string()}});
  EXPECT_TRUE(text::starts_with(refused, "工程包里的回滚日志指向包外的另一个文件，已拒绝导入：" +
                                             (pkg / "data.sqlite-journal").string() + "（"))
      << refused;
  EXPECT_EQ(fsx::read_file(victim), "keep me");
  EXPECT_TRUE(nothing_under("projects"));

  // The current project damaged past its first page, in place.
  store::wal_checkpoint(*lib::project_library());
  store::testing::damage_in_place(made_.db_path);
  const std::string damaged = "工程库已损坏：" + made_.db_path + "（";
  EXPECT_TRUE(text::starts_with(fails("export_project", Json{{"target", (cwd_ / "E").string()}, {"assetsJson", "[]"}}),
                                "复制工程库失败: " + damaged));
  EXPECT_FALSE(fs::exists(cwd_ / "E"));
  const std::string saved = fails("save_project_as", Json{{"targetDir", (cwd_ / "S").string()}});
  EXPECT_TRUE(text::starts_with(saved, "连接源库失败：" + damaged) || text::starts_with(saved, "生成工程快照失败：" + damaged))
      << saved;
  EXPECT_FALSE(fs::exists(cwd_ / "S"));
}

}  // namespace
}  // namespace tavik::commands
