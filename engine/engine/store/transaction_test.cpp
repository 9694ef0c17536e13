// One write transaction around several store operations.
#include <gtest/gtest.h>

#include <thread>

#include "common/error.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::TempDir;

// Every call in the body takes the pool rather than a connection, yet all of them must land in the
// one transaction that commits when the lambda returns.
TEST(StoreTransaction, CommitsEveryOperationTogether) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  transaction(*pool, [&] {
    set_meta(*pool, "a", "1");
    upsert_canvas(*pool, new_canvas("lv", "一", "grid", 3, 3, "DIRECT"));
    save_frames(*pool, "lv", "{}");
    delete_canvas(*pool, "lv");  // its own transaction becomes a savepoint
    set_meta(*pool, "b", "2");
  });
  EXPECT_EQ(get_meta(*pool, "a"), "1");
  EXPECT_EQ(get_meta(*pool, "b"), "2");
  EXPECT_FALSE(get_canvas(*pool, "lv"));
  // Equal counts mean that every open connection is back in the pool once the transaction has
  // ended.
  EXPECT_EQ(pool->idle_connections(), pool->open_connections());
}

TEST(StoreTransaction, AFailureLeavesNothingWritten) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  upsert_canvas(*pool, new_canvas("old", "旧", "grid", 3, 3, "DIRECT"));
  // The exception must do two things: undo the three writes made before it and still reach the
  // caller of transaction.
  EXPECT_THROW(transaction(*pool,
                           [&] {
                             set_meta(*pool, "a", "1");
                             delete_canvas(*pool, "old");
                             bump_revision(*pool, "x");
                             throw Error("stop");
                           }),
               Error);
  EXPECT_FALSE(get_meta(*pool, "a"));
  EXPECT_TRUE(get_canvas(*pool, "old"));
  // The bump is undone with the rest, so the counter reads 0 as in a new store.
  EXPECT_EQ(revision(*pool), 0u);
  // The pool is usable afterwards and no connection is left inside a transaction.
  set_meta(*pool, "c", "3");
  EXPECT_EQ(get_meta(*pool, "c"), "3");
}

// Deleting a level as part of the caller's transaction: the rows and links go
// with its commit and come back with its rollback; alone it is a transaction of its own.
TEST(StoreTransaction, DeleteCanvasWithinFollowsTheCallersTransaction) {
  struct Case {
    const char* name;
    bool in_transaction;
    // Only paired with in_transaction here: without an outer transaction the delete has already
    // committed when the throw comes, so such a row would need level_left false.
    bool fail_after;   // the caller throws after the delete
    bool pinned;       // another table names the level: the last delete fails
    bool level_left;
  };
  const Case cases[] = {
      {"committed", true, false, false, false},
      {"rolled back by the caller", true, true, false, true},
      {"its own failure inside", true, false, true, true},
      {"alone", false, false, false, false},
      {"alone, failing", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto pool = open(d / "data.sqlite");
    upsert_canvas(*pool, new_canvas("L", "L", "grid", 7, 7, "DIRECT"));
    save_frames(*pool, "L", "{\"keep\":1}");
    exec(*pool, "INSERT INTO elements(id,name) VALUES('e','E')");
    exec(*pool, "INSERT INTO instances(id,object_id,canvas_id,element_id,pos_x,pos_y) VALUES('i1','o1','L','e',0,0)");
    // The first row names the level itself, the second belongs to instance i1 placed on it. Both
    // must go, hence the count of 2 or 0 below.
    exec(*pool, "INSERT INTO object_levels VALUES('m','L'),('i1','M')");  // links that go with the level
    // The reference has no ON DELETE action, so the pin row makes removing the canvas fail as a
    // foreign key violation.
    if (c.pinned) exec(*pool, "CREATE TABLE pins (canvas_id TEXT REFERENCES canvases(id)); INSERT INTO pins VALUES('L')");
    auto run = [&] {
      delete_canvas_within(*pool, "L");
      if (c.fail_after) throw Error("stop");
    };
    const bool fails = c.fail_after || c.pinned;
    if (c.in_transaction) {
      if (fails) EXPECT_THROW(transaction(*pool, run), Error);
      else transaction(*pool, run);
    } else {
      if (fails) EXPECT_THROW(run(), Error);
      else run();
    }
    // The four checks must agree, as a partial delete would split them. For "alone, failing", run
    // throws and level_left is true, so canvas and frames remain, with 1 instance and 2 links.
    EXPECT_EQ(get_canvas(*pool, "L").has_value(), c.level_left);
    EXPECT_EQ(load_frames(*pool, "L").has_value(), c.level_left);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM instances"), c.level_left ? "1" : "0");
    EXPECT_EQ(scalar(*pool, "SELECT count(*) AS v FROM object_levels"), c.level_left ? "2" : "0");
  }
}

TEST(StoreTransaction, NestedCallIsASavepoint) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  transaction(*pool, [&] {
    set_meta(*pool, "outer", "1");
    // The inner error is caught inside the outer lambda. If it escaped, the outer transaction
    // would roll back too and "outer" would be lost.
    EXPECT_THROW(transaction(*pool,
                             [&] {
                               set_meta(*pool, "inner", "1");
                               throw Error("inner");
                             }),
                 Error);
    // A second nested call shows that the outer transaction still accepts writes after an inner
    // rollback.
    transaction(*pool, [&] { set_meta(*pool, "kept", "1"); });
  });
  EXPECT_EQ(get_meta(*pool, "outer"), "1");
  EXPECT_FALSE(get_meta(*pool, "inner"));
  EXPECT_EQ(get_meta(*pool, "kept"), "1");
}

TEST(StoreTransaction, OtherThreadsDoNotSeeUncommittedWrites) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  // Starts with a value, so an empty result at the end proves that the thread ran and found no
  // row.
  std::optional<std::string> seen = "unset";
  transaction(*pool, [&] {
    set_meta(*pool, "a", "1");
    std::thread t([&] { seen = get_meta(*pool, "a"); });
    // Joining inside the lambda makes the read happen before the commit. A reader that waited for
    // the writer to finish would hang here.
    t.join();
  });
  EXPECT_FALSE(seen);
  EXPECT_EQ(get_meta(*pool, "a"), "1");
}

}  // namespace
}  // namespace tavik::store
