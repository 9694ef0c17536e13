// Statements a connection keeps prepared: handed out clean, never shared by
// two handles at once, and holding nothing once their handle goes.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

using testing::TempDir;

TEST(StoreReuse, AStatementComesBackResetAndWithoutBindings) {
  TempDir d;
  Connection c(d / "data.sqlite");
  c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  {
    auto st = c.reuse("SELECT v FROM t WHERE v >= ? ORDER BY v");
    st->bind(1, std::int64_t{2});
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->integer("v"), 2);  // left after the first of two rows
  }
  auto st = c.reuse("SELECT v FROM t WHERE v >= ? ORDER BY v");
  EXPECT_FALSE(st->step());  // no binding left over: NULL matches nothing
  st->reset();
  st->bind(1, std::int64_t{1});
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->integer("v"), 1);  // from the first row again
}

TEST(StoreReuse, TheSameTextTwiceAtOnceGetsTwoStatements) {
  TempDir d;
  Connection c(d / "data.sqlite");
  c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)");
  const char* sql = "SELECT v FROM t ORDER BY v";
  auto outer = c.reuse(sql);
  ASSERT_TRUE(outer->step());
  std::string inner_rows;
  {
    auto inner = c.reuse(sql);
    EXPECT_NE(inner->raw(), outer->raw());
    while (inner->step()) inner_rows += std::to_string(*inner->integer("v"));
  }
  EXPECT_EQ(inner_rows, "12");
  ASSERT_TRUE(outer->step());
  EXPECT_EQ(outer->integer("v"), 2);
  EXPECT_FALSE(outer->step());
}

TEST(StoreReuse, AReadLeftUnfinishedSeesLaterWrites) {
  // A statement stopped after its first row keeps its snapshot of the file
  // until it is reset; the handle going must end it.
  TempDir d;
  auto pool = open(d / "data.sqlite");
  set_meta(*pool, "a", "1");
  set_meta(*pool, "b", "1");
  Connection reader(d / "data.sqlite");
  Connection writer(d / "data.sqlite");
  {
    auto st = reader.reuse("SELECT payload FROM project_meta ORDER BY id");
    ASSERT_TRUE(st->step());
  }
  writer.exec("UPDATE project_meta SET payload = '2' WHERE id = 'b'");
  auto st = reader.reuse("SELECT payload FROM project_meta WHERE id = 'b'");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->text("payload"), "2");
}

TEST(StoreReuse, ColumnsFollowASchemaChange) {
  TempDir d;
  Connection c(d / "data.sqlite");
  c.exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)");
  { auto st = c.reuse("SELECT * FROM t"); ASSERT_TRUE(st->step()); }
  c.exec("ALTER TABLE t ADD COLUMN b INTEGER NOT NULL DEFAULT 7");
  auto st = c.reuse("SELECT * FROM t");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->integer("a"), 1);
  EXPECT_EQ(st->integer("b"), 7);
}

TEST(StoreReuse, TextsPastTheLimitStillRun) {
  TempDir d;
  Connection c(d / "data.sqlite");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < Connection::kMaxReused + 10; ++n) {
      auto st = c.reuse("SELECT " + std::to_string(n) + " AS v");
      ASSERT_TRUE(st->step());
      EXPECT_EQ(st->integer("v"), static_cast<std::int64_t>(n));
    }
  }
}

TEST(StoreReuse, ALargeFramePayloadIsStoredWhole) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  upsert_canvas(*pool, new_canvas("lv", "一", "grid", 3, 3, "DIRECT"));
  std::string payload(3 << 20, 'x');
  payload.front() = '[';
  payload.back() = ']';
  save_frames(*pool, "lv", payload);
  save_frames(*pool, "lv", payload.substr(0, 1000) + "]");  // the second binding replaces the first
  EXPECT_EQ(load_frames(*pool, "lv"), payload.substr(0, 1000) + "]");
  save_frames(*pool, "lv", payload);
  EXPECT_EQ(load_frames(*pool, "lv"), payload);
}

}  // namespace
}  // namespace tavik::store
