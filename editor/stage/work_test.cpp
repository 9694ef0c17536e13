/*
 * Checks how work records are created, identified and preserved, using a temporary project folder
 * where files are involved. The cases compare the returned value with the file on disk, and a
 * second call with the first, to show that a stored record wins over the name passed in.
 */
#include "editor/stage/work.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <set>

#include "editor/stage/files.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using testing::put;
using testing::slurp;
using testing::TempDir;

TEST(StageWork, NewRecordHasItsIdAndTimes) {
  TempDir t;
  auto rec = ensure_work_json(t.path(), "作品");
  EXPECT_EQ(rec["schemaVersion"], 1);
  EXPECT_EQ(rec["name"], "作品");
  EXPECT_EQ(rec["author"], "");
  EXPECT_EQ(rec["cover"], "");
  EXPECT_EQ(rec["license"], nlohmann::json::parse(R"({"required":false,"note":""})"));
  auto ms = rec["createdAtMs"].get<std::uint64_t>();
  EXPECT_EQ(rec["updatedAtMs"].get<std::uint64_t>(), ms);
  std::string id = rec["id"];
  EXPECT_TRUE(id.starts_with(fmt::format("w-{:x}-", ms))) << id;
  std::string tail = id.substr(id.rfind('-') + 1);
  EXPECT_GE(tail.size(), 8u);
  // The hash has 64 bits, hence at most 16 hex digits.
  EXPECT_LE(tail.size(), 16u);
  EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(read_json(t / "work.json"), rec);
  EXPECT_EQ(slurp(t / "work.json"), pretty(rec));
  // Read back as stored.
  EXPECT_EQ(ensure_work_json(t.path(), "other"), rec);
}

TEST(StageWork, IdsOfOneMillisecondDiffer) {
  std::set<std::string> ids;
  // The set drops duplicates, so 50 entries mean 50 distinct ids although the time is the same.
  for (int i = 0; i < 50; ++i) ids.insert(new_work_id(1700000000000));
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_TRUE(new_work_id(0x18c3f5a2b10).starts_with("w-18c3f5a2b10-"));
}

TEST(StageWork, StoredValuesAreKeptAndInvalidFilesReplaced) {
  TempDir t;
  for (const char* stored : {"[1,2]", "7", R"({"name":"x","extra":true})"}) {
    SCOPED_TRACE(stored);
    put(t / "work.json", stored);
    struct stat before{};
    ::stat((t / "work.json").c_str(), &before);
    EXPECT_EQ(ensure_work_json(t.path(), "n"), nlohmann::json::parse(stored));
    struct stat after{};
    ::stat((t / "work.json").c_str(), &after);
    // Replacing the file through a rename would give it another inode, so an equal inode together
    // with equal text shows that it was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(slurp(t / "work.json"), stored);
  }
  put(t / "work.json", "{not json");
  auto rec = ensure_work_json(t.path(), "n");
  EXPECT_EQ(rec["name"], "n");
  EXPECT_EQ(read_json(t / "work.json"), rec);
}

}  // namespace
}  // namespace tavik::stage_project
