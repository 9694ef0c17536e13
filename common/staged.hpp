#pragma once
// Files and folders a run stages under a name of its own before it puts
// them in place: a run killed meanwhile leaves them named by its own name
// and process id, so the next run knows them for a dead run's and nothing
// else for one.
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fsx {

class Dir;

// A new name of the atomic writer's form ("." + target + ".tmp-" + this
// computer's tag + "-" + this process's id + "-" + …, see temp_host_tag) for
// a file or folder that this process stages for `target`.
std::string staged_name(std::string_view target);

// True when `name` is exactly such a name of this computer's and its process
// no longer runs (a name of this process never is).
bool staged_by_dead_run(std::string_view name);

// What a run stages under such a name, as the next run tells it: a name
// alone does not make a thing a dead run's (another program may have put
// anything there), what it holds must be what such a run makes.
struct StagedShape {
  // Staged for this target only ("data.sqlite.before-adopt.bak"); empty:
  // for any target.
  std::string target;
  // The run stages a file: a regular file at such a name, with the journal,
  // log and index files SQLite keeps beside it.
  bool file = false;
  // The run stages a folder that holds no more than these regular files,
  // each maybe with SQLite's files beside it ("-journal", "-wal", "-shm")
  // and the atomic writer's temporary files of each; empty: it stages no
  // folder.
  std::vector<std::string> files;
};

// What remove_dead_staged did.
struct DeadStaged {
  std::vector<std::string> removed;  // the names removed
  // Names of dead runs that stay because what stands there is not what
  // such a run makes: each "「{name}」（{what is there}）".
  std::vector<std::string> kept;
};

// Removes from `holder` what runs of this computer that no longer run
// staged there, as `shape` tells it: a regular file (and SQLite's files
// beside it) when the run stages files; a folder, entered by descriptor
// without following a link, only when it holds nothing but the files the
// run makes (its files removed one by one, then the folder while it is the
// folder looked at and empty). A folder holding anything else (another
// folder, a link, a file of another name), a link, or anything the run does
// not stage is left as it is, and named in `kept`. Links are never
// followed; failures are left for the next time.
DeadStaged remove_dead_staged(const Dir& holder, const StagedShape& shape);

}  // namespace tavik::fsx
