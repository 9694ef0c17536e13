/*
 * Checks the application-data files through their public functions, comparing exact bytes on disk
 * as well as returned values. Tests that touch files hold a WorkspaceEnv while they run and plant
 * content with put, which bypasses write_app_file and so can leave broken text for the code to
 * meet. Copies set aside are counted with broken_copies, since their names end in a changing
 * millisecond value. The timestamp and name tests are mostly tables of input and expected text.
 */
#include "editor/workspace/app_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/test_env.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceEnv;

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// caller goes on. Binary mode keeps line ends as given.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string get(const fs::path& p) { return fsx::read_file(p); }

// "YYYY-MM-DD HH:MM:SS"
bool is_timestamp(std::string_view t) {
  const std::string_view shape = "0000-00-00 00:00:00";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A '0' in the shape stands for any digit and other characters must match exactly. Ranges are
    // not checked, so month 99 would pass.
    if (shape[i] == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
  }
  return true;
}

// The value of "cleanAt" inside a marker text, with that member cut out.
std::pair<std::string, std::string> cut_clean_at(const std::string& text) {
  // Matches compact output only, with no space after the colon. In
  // {"clean":true,"cleanAt":"2026-01-01 00:00:00"} the key is found at 14, the value starts at 25
  // and its closing quote is at 44, giving 19 characters. Without the key the second string is
  // empty, which is_timestamp rejects.
  const std::string key = "\"cleanAt\":\"";
  auto at = text.find(key);
  if (at == std::string::npos) return {text, ""};
  auto end = text.find('"', at + key.size());
  return {text.substr(0, at) + "\"cleanAt\":\"…\"" + text.substr(end + 1),
          text.substr(at + key.size(), end - at - key.size())};
}

// Directory order is unspecified, so callers check that there is exactly one copy before they look
// at element 0.
std::vector<fs::path> broken_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + ".broken-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(AppData, CurrentProjectReadsEachKeyOnItsOwn) {
  WorkspaceEnv env;
  struct Case {
    std::optional<std::string> file;
    CurrentProject want;
  };
  // Covers no file, text that does not parse, JSON that is not an object, and one bad key beside a
  // good one. The path with spaces around it shows that stored values are not trimmed.
  const Case cases[] = {
      {std::nullopt, {"./editor.db", "默认工程"}},
      {"{not json", {"./editor.db", "默认工程"}},
      {"[1,2]", {"./editor.db", "默认工程"}},
      {R"({"path": 5, "name": "展厅"})", {"./editor.db", "展厅"}},
      {R"({"path": " /p/data.sqlite ", "name": null})", {" /p/data.sqlite ", "默认工程"}},
      {R"({"name": "A", "path": "x/y.db", "extra": 1})", {"x/y.db", "A"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the previous case's file, or the "no file" case would depend on its place in the
    // table.
    fs::remove(current_project_json_path(), ec);
    if (c.file) put(current_project_json_path(), *c.file);
    EXPECT_EQ(current_project(), c.want) << c.file.value_or("(no file)");
  }
}

TEST(AppData, SetCurrentProjectWritesPrettySortedTextAndRefreshesFingerprint) {
  WorkspaceEnv env;
  const std::string path = (env.root() / "p" / "data.sqlite").string();
  fs::create_directories(env.root() / "p" / "屏幕");
  set_current_project(path, "互动\"一\"");
  EXPECT_EQ(get(current_project_json_path()), "{\n  \"name\": \"互动\\\"一\\\"\",\n  \"path\": \"" + path + "\"\n}");
  EXPECT_EQ(current_project(), (CurrentProject{path, "互动\"一\""}));
  ASSERT_TRUE(stored_screens_fingerprint().has_value());
  // The fingerprint is taken from the folder that holds the database file, not from the file's own
  // path.
  EXPECT_EQ(*stored_screens_fingerprint(), screens_fingerprint(env.root() / "p"));
}

TEST(AppData, SetCurrentProjectFailureNamesTheFile) {
  WorkspaceEnv env;
  // keep_broken_aside leaves a directory alone, so the failure comes from the atomic write itself.
  fs::create_directories(current_project_json_path());  // a folder where the file belongs
  try {
    set_current_project("/x/data.sqlite", "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    // Just the prefix is compared, because the rest is the text of the underlying error.
    EXPECT_THAT(e.message(), ::testing::StartsWith("写入当前工程配置失败: "));
  }
}

TEST(AppData, UnreadableFilesAreKeptAsideBeforeBeingReplaced) {
  WorkspaceEnv env;
  // settings.json the user broke: read as defaults, and the bytes survive a
  // later write of the file.
  put(settings_json_path(), "{\"projectRoot\": \"/tmp/x\",");
  // The text is cut off after a complete projectRoot, yet nothing is salvaged from it: the whole
  // file counts as unreadable.
  EXPECT_EQ(project_root_dir(), env.root() / "home" / "Documents" / "Orvane" / "工程");
  write_app_file(settings_json_path(), "{}");
  EXPECT_EQ(get(settings_json_path()), "{}");
  auto aside = broken_copies(env.app_dir(), "settings.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(get(aside[0]), "{\"projectRoot\": \"/tmp/x\",");

  // A readable file is simply replaced.
  write_app_file(settings_json_path(), "{\"a\":1}");
  // Still one copy, because the "{}" being replaced parses.
  EXPECT_EQ(broken_copies(env.app_dir(), "settings.json").size(), 1u);

  // The same for the current project: its broken file is kept.
  put(current_project_json_path(), "garbage");
  set_current_project("/q/data.sqlite", "q");
  aside = broken_copies(env.app_dir(), "current_project.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(get(aside[0]), "garbage");
  EXPECT_EQ(current_project().path, "/q/data.sqlite");
}

TEST(AppData, ProjectRootFromSettingsOrHome) {
  WorkspaceEnv env;
  const fs::path fallback = env.root() / "home" / "Documents" / "Orvane" / "工程";
  const std::string custom = (env.root() / "roots" / "mine").string();
  struct Case {
    std::string settings;
    fs::path want;
  };
  // The first value has two spaces on each side to prove trimming. The others reach the fallback
  // by different routes: blank after trimming, not a string, and valid JSON that is not an object.
  const Case cases[] = {
      {R"({"projectRoot": "  )" + custom + R"(  "})", custom},
      {R"({"projectRoot": "   "})", fallback},
      {R"({"projectRoot": 3})", fallback},
      {R"("text")", fallback},
  };
  for (const auto& c : cases) {
    put(settings_json_path(), c.settings);
    EXPECT_EQ(project_root_dir(), c.want) << c.settings;
    // project_root_dir creates the folder as well as naming it; both expected folders lie under
    // env.root(), so nothing is made elsewhere.
    EXPECT_TRUE(fs::is_directory(c.want));
  }
}

TEST(AppData, SiteIsStoredAsGivenAndRefilledFromTheProject) {
  WorkspaceEnv env;
  const fs::path site = site_json_path();
  EXPECT_EQ(site, env.app_dir() / "site.json");

  try {
    save_site("{\"grid\":");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "场地数据不是合法 JSON");
  }
  EXPECT_FALSE(fs::exists(site));

  save_site("{ \"grid\": [7, 7] }");
  // The inner spaces survive because save_site parses only to validate and stores the original
  // text.
  EXPECT_EQ(get(site), "{ \"grid\": [7, 7] }");
  EXPECT_EQ(load_site(), "{ \"grid\": [7, 7] }");

  // A stored null is the user's document too: it comes back as stored, even
  // when the project holds a stage payload.
  env.use_project("p");
  // load_site also reads the stage through project_library(), so this payload is what it finds
  // when site.json is of no use.
  store::save_stage(*project_library(), "{\"network\":{\"tx\":\"127.0.0.1\"}}");
  save_site("null");
  EXPECT_EQ(get(site), "null");
  EXPECT_EQ(load_site(), "null");
  EXPECT_EQ(get(site), "null");

  // A missing or broken site.json is refilled from the payload.
  fs::remove(site);
  EXPECT_EQ(load_site(), "{\"network\":{\"tx\":\"127.0.0.1\"}}");
  // The refill is written back, so the payload is now in the file too.
  EXPECT_EQ(get(site), "{\"network\":{\"tx\":\"127.0.0.1\"}}");
  put(site, "{broken");
  EXPECT_EQ(load_site(), "{\"network\":{\"tx\":\"127.0.0.1\"}}");
  // One copy, from "{broken" alone: the rejected save wrote nothing, the null parsed, and a
  // removed file leaves nothing to keep.
  EXPECT_EQ(broken_copies(env.app_dir(), "site.json").size(), 1u);
}

TEST(AppData, CleanExitMarksOnlyAMarkerThatExists) {
  WorkspaceEnv env;
  const fs::path p = run_state_path();
  mark_clean_exit();
  EXPECT_FALSE(fs::exists(p));

  put(p, "[ 1, 2 ]");
  mark_clean_exit();
  // The array gains no keys, but its spaces go because the value is parsed and dumped again.
  EXPECT_EQ(get(p), "[1,2]");

  put(p, R"({"z": 1, "clean": false, "a": {"y": 2, "b": 3}})");
  mark_clean_exit();
  auto [shape, at] = cut_clean_at(get(p));
  // Keys are sorted at both levels, the old "clean" value is overwritten, and unrelated members
  // survive.
  EXPECT_EQ(shape, R"({"a":{"b":3,"y":2},"clean":true,"cleanAt":"…","z":1})");
  EXPECT_TRUE(is_timestamp(at)) << at;

  put(p, "not json");
  mark_clean_exit();
  // The bindings name the members of a pair held by value, so std::tie can assign to them again.
  std::tie(shape, at) = cut_clean_at(get(p));
  EXPECT_EQ(shape, R"({"clean":true,"cleanAt":"…"})");
  EXPECT_TRUE(is_timestamp(at)) << at;
  EXPECT_EQ(broken_copies(env.app_dir(), "run_state.json").size(), 1u);
}

TEST(AppData, LocalTimestampIsUtcPlusEight) {
  // The second input lies 400 days before 1970 and clamps to the same text as 0. The next two
  // pairs are one second apart across a year's end at UTC+8.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 08:00:00"},
      {-86400 * 400, "1970-01-01 08:00:00"},
      {1767196800, "2026-01-01 00:00:00"},  // 2025-12-31 16:00:00 UTC
      {1767196799, "2025-12-31 23:59:59"},
      {951782400, "2000-02-29 08:00:00"},   // leap day of a 400-year year
      {4107542399, "2100-03-01 07:59:59"},  // 2100 has no 29 February
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(local_timestamp_at(secs), want) << secs;
  // The current time cannot be predicted, so only its shape is checked.
  EXPECT_TRUE(is_timestamp(local_timestamp()));
}

TEST(AppData, EditorLogLivesInLogsFolder) {
  WorkspaceEnv env;
  EXPECT_EQ(editor_log_path(), env.app_dir() / "logs" / "editor.log");
  EXPECT_TRUE(fs::is_directory(env.app_dir() / "logs"));
}

TEST(AppData, SafeName) {
  // A tab is dropped, whereas a space becomes "_". "_ -a- _" turns into "__-a-__" and then loses
  // just its underscores, as hyphens are not trimmed. The "a\xff" literal is split so that the b
  // is not read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"  my project  ", "my_project"},
      {"a.b,c!(d)", "abcd"},
      {"-x-", "-x-"},
      {"__x__", "x"},
      {"_ -a- _", "-a-"},
      {"中文 工程 ２", "中文_工程_２"},
      {"Ünï\tcode", "Ünïcode"},
      {"a\xff" "b", "ab"},
      {"Ⅻ·四", "Ⅻ四"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_name(in), want) << in;
  // Three ways to end up empty: no input, every character dropped, and only underscores left to
  // trim.
  for (const char* empty : {"", "!!!", " _ "}) {
    // Reading the clock on both sides gives a range that holds even if the second changes during
    // the call.
    const auto before = unix_now();
    const std::string name = safe_name(empty);
    const auto after = unix_now();
    ASSERT_EQ(name.rfind("project_", 0), 0u) << name;
    // 8 is the length of "project_", so this checks that digits alone follow before stoull reads
    // them.
    ASSERT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos) << name;
    const auto secs = std::stoull(name.substr(8));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
  }
}

}  // namespace
}  // namespace tavik::lib
