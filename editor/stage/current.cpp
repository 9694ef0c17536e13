/*
 * Hands the current project path between threads: getter and setter share one mutex, and the
 * getter returns a copy, so nobody reads the string while it is being replaced.
 */
#include "editor/stage/current.hpp"

#include <mutex>

namespace tavik::stage_project {
namespace {
std::mutex& current_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& current_value() {
  static std::optional<std::string> v;
  return v;
}
}  // namespace

std::optional<std::string> editor_current_project() {
  std::lock_guard lock(current_mutex());
  return current_value();
}

void set_editor_current_project(std::string display_path) {
  std::lock_guard lock(current_mutex());
  current_value() = std::move(display_path);
}

}  // namespace tavik::stage_project
