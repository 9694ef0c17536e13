#pragma once
// For tests only: failures injected into SQLite's file layer, to see what a
// full disk does to the store and its callers. The program never includes
// this header.
#include <functional>
#include <string_view>

namespace tavik::store {

// Every write SQLite makes from now on fails with `err` (ENOSPC: a full
// disk); 0 lets them through again.
void inject_write_failure(int err);

// Called on the reading thread before each read SQLite makes of a file from
// now on (to see where a long read stands, or to act there). Empty: none.
void set_read_hook(std::function<void()> hook);

// Called with the name of each file a byte copy of a database has copied
// (copy_files_at_one_moment, copy_as_it_stands), before the copy is
// compared with the source: to write the source there; and with
// "copy-pages" after each step of SQLite's copy of a database (backup_file,
// vacuum_into), before a stop is asked. Empty: none.
void set_copy_step_hook(std::function<void(std::string_view file)> hook);

}  // namespace tavik::store
