#pragma once
// The personal library "library.db" in the application-data folder: its
// one-time start-up in the process and the steps it runs.
#include <cstdint>

#include "common/error.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

// The personal library's shared pool. The first call in the process runs
// open_resource_library() and keeps its result; a failed start-up keeps
// nothing, so the next call tries again, and so does one that ran without
// the current project (its pool still serves that call). Concurrent callers
// wait for the running start-up and share its result.
store::PoolPtr resource_library();

// The start-up: opens library.db (Error "打开资源库失败: {}"), takes the
// current project's pool, fills an empty library from the project, seeds the
// built-ins, gives old elements their standard sounds and mirrors the
// library into the project. A failure of those four steps is printed to
// stderr as a "[library] …（忽略）" line and skipped. A current project that
// cannot be opened (its folder gone) is printed the same way and the two
// steps that need it are left out; `with_project` tells whether it took part.
store::PoolPtr open_resource_library(bool* with_project = nullptr);

// Copies the project's elements (and, separately, devices) with their scopes
// into a library that has none. Returns the number of rows copied; throws the
// first database error (rows written before it stay).
std::uint64_t migrate_old_resources(store::Pool& library, store::Pool& project);

// While the library's user_version is 0: gives every element without a
// sound the standard sound of its capability (gain kept), then sets
// user_version to 1. Returns the number of elements changed.
std::uint64_t seed_std_sounds(store::Pool& library);

namespace testing {
// Forgets the stored personal library and the project pool cache, so a test
// can start again with another application-data folder.
void reset_workspace_state();
}  // namespace testing

}  // namespace tavik::lib
