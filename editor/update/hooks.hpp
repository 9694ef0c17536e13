#pragma once
// Running the install hooks of update.hpp. Internal to this folder.
namespace tavik::update::hooks {
void run_before_install();
void run_exit();
}  // namespace tavik::update::hooks
