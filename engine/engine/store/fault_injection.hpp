#pragma once
// For tests only: failures injected into SQLite's file layer, to see what a
// full disk does to the store and its callers. The program never includes
// this header.
namespace tavik::store {

// Every write SQLite makes from now on fails with `err` (ENOSPC: a full
// disk); 0 lets them through again.
void inject_write_failure(int err);

}  // namespace tavik::store
