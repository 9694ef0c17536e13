// One write transaction around several store operations.
#include <gtest/gtest.h>

#include <thread>

#include "common/error.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

using testing::scalar;
using testing::TempDir;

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
  EXPECT_EQ(pool->idle_connections(), pool->open_connections());
}

TEST(StoreTransaction, AFailureLeavesNothingWritten) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  upsert_canvas(*pool, new_canvas("old", "旧", "grid", 3, 3, "DIRECT"));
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
  EXPECT_EQ(revision(*pool), 0u);
  // The pool is usable afterwards and no connection is left inside a transaction.
  set_meta(*pool, "c", "3");
  EXPECT_EQ(get_meta(*pool, "c"), "3");
}

TEST(StoreTransaction, NestedCallIsASavepoint) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  transaction(*pool, [&] {
    set_meta(*pool, "outer", "1");
    EXPECT_THROW(transaction(*pool,
                             [&] {
                               set_meta(*pool, "inner", "1");
                               throw Error("inner");
                             }),
                 Error);
    transaction(*pool, [&] { set_meta(*pool, "kept", "1"); });
  });
  EXPECT_EQ(get_meta(*pool, "outer"), "1");
  EXPECT_FALSE(get_meta(*pool, "inner"));
  EXPECT_EQ(get_meta(*pool, "kept"), "1");
}

TEST(StoreTransaction, OtherThreadsDoNotSeeUncommittedWrites) {
  TempDir d;
  auto pool = open(d / "data.sqlite");
  std::optional<std::string> seen = "unset";
  transaction(*pool, [&] {
    set_meta(*pool, "a", "1");
    std::thread t([&] { seen = get_meta(*pool, "a"); });
    t.join();
  });
  EXPECT_FALSE(seen);
  EXPECT_EQ(get_meta(*pool, "a"), "1");
}

}  // namespace
}  // namespace tavik::store
