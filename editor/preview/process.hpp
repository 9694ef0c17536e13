#pragma once
// Long-running child processes of the editor (npm installs, the Vite server)
// are stage_project::Child; here the slot of the running dependency
// installation, which the user can cancel.
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include "editor/stage/process.hpp"

namespace tavik::stage_project {

// The installation process slot: the process id of the npm child of the
// running dependency installation, if any.
void install_slot_set(pid_t pid);
// Empties the slot when it still holds `pid`; true when it did.
bool install_slot_clear(pid_t pid);
bool install_slot_holds(pid_t pid);

// Cancels a running installation (`qvx_install_cancel`): empties the slot
// and signals that child's process group; {"cancelled": bool}.
nlohmann::json install_cancel();

}  // namespace tavik::stage_project
