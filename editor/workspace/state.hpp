#pragma once
// Internal: resetting the workspace's process-wide slots (for tests).
namespace tavik::lib::detail {
void reset_project_state();
void reset_library_state();
}  // namespace tavik::lib::detail
