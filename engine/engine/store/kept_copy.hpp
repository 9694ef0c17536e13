#pragma once
// How a copy of a database kept from an earlier run (an adoption's backup)
// reads as it stands.
#include <functional>
#include <string>

namespace tavik::fsx {
class Dir;
}

namespace tavik::store {

struct KeptCopy {
  enum Kind {
    whole,       // SQLite reads it whole, with tables in it
    empty,       // it reads as an empty database: no table (a copy stopped
                 // before its first commit, its journal rolling it back to
                 // nothing, is one)
    damaged,     // SQLite's check finds it damaged, or it is no database
    unfinished,  // a journal or log beside it holds writes that are not in
                 // it: what it reads as cannot be told without changing it
  };
  Kind kind = whole;
  std::string what;  // what was found (empty, damaged, unfinished): for the message
};

// The file `name` of the folder held open as `folder`, looked at without
// changing it: a hot rollback journal beside it is only read (never rolled
// back), and the file is read as it stands (immutable: no journal looked
// for, no log or index file made beside it). Given `stop`, it is asked now
// and then while the check reads: once it answers true the check ends with
// the database's error (interrupted). Throws the database's error when the
// file cannot be read for another reason.
KeptCopy read_kept_copy(const fsx::Dir& folder, const std::string& name, const std::function<bool()>& stop = {});

}  // namespace tavik::store
