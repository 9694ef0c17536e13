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

// Removes from `holder` what runs of this computer that no longer run staged
// there (a file, or a folder with everything in it, and the journal, log and
// index files SQLite kept beside a staged database), each by descriptor,
// links never followed; nothing else. Failures are left for the next time.
// The names removed.
std::vector<std::string> remove_dead_staged(const Dir& holder);

}  // namespace tavik::fsx
