#include "editor/workspace/library.hpp"

#include <fmt/format.h>

#include <mutex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "editor/workspace/project.hpp"
#include "editor/workspace/state.hpp"
#include "engine/engine/project/std_sound.hpp"
#include "engine/engine/project/library.hpp"

namespace tavik::lib {

namespace {

struct LibrarySlot {
  std::mutex mu;
  store::PoolPtr pool;
};

LibrarySlot& library_slot() {
  static LibrarySlot slot;
  return slot;
}

// Runs one start-up step; a failure is printed and passed over.
template <class F>
void optional_step(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::err(fmt::format("[library] {}（忽略）: {}", what, error_text(e)));
  }
}

}  // namespace

store::PoolPtr resource_library() {
  auto& slot = library_slot();
  std::lock_guard lock(slot.mu);
  if (slot.pool) return slot.pool;
  bool with_project = false;
  store::PoolPtr library = open_resource_library(&with_project);  // a failure stores nothing
  // Started without the current project (its folder gone, its database
  // unreadable): the library serves this caller, and the start-up runs
  // again, with the project then current, on the next request.
  if (with_project) slot.pool = library;
  return library;
}

store::PoolPtr open_resource_library(bool* with_project) {
  if (with_project) *with_project = false;
  store::PoolPtr library;
  try {
    library = open_database(library_db_path());
  } catch (const Error& e) {
    throw Error("打开资源库失败", e);
  }
  // The library is the user's, not the current project's: a project that
  // cannot be opened (a disk not mounted, a folder moved away) only leaves
  // out the two steps that need it, so opening, creating or importing
  // another project still works.
  store::PoolPtr project;
  try {
    project = project_library();
  } catch (const std::exception& e) {
    log::err(fmt::format("[library] 打开当前工程失败，这次不从它补全也不镜像到它（忽略）: {}", error_text(e)));
  }
  if (project) optional_step("迁移旧资源失败", [&] { migrate_old_resources(*library, *project); });
  optional_step("内置件种子失败", [&] { library::seed_builtins(*library); });
  optional_step("标准提示音种子失败", [&] { seed_std_sounds(*library); });
  if (project) optional_step("镜像到工程库失败", [&] { library::sync_elements(*library, *project); });
  if (with_project) *with_project = project != nullptr;
  return library;
}

std::uint64_t migrate_old_resources(store::Pool& library, store::Pool& project) {
  std::uint64_t count = 0;
  if (store::list_elements_with_scope(library).empty()) {
    for (const auto& [element, scope] : store::list_elements_with_scope(project)) {
      store::upsert_element(library, element);
      store::set_element_scope(library, element.id, scope);
      ++count;
    }
  }
  if (store::list_devices_with_scope(library).empty()) {
    for (const auto& [device, scope] : store::list_devices_with_scope(project)) {
      store::upsert_device(library, device);
      store::set_device_scope(library, device.id, scope);
      ++count;
    }
  }
  return count;
}

std::uint64_t seed_std_sounds(store::Pool& library) {
  if (store::user_version(library) > 0) return 0;
  std::uint64_t count = 0;
  for (const auto& [element, scope] : store::list_elements_with_scope(library)) {
    if (element.sound_resource_id) continue;
    auto sound = project::std_sound_for(element.capability_type.value_or(""));
    if (!sound) continue;
    store::set_element_sound(library, element.id, sound, element.sound_gain);
    ++count;
  }
  store::set_user_version(library, 1);
  return count;
}

namespace detail {
void reset_library_state() {
  auto& slot = library_slot();
  std::lock_guard lock(slot.mu);
  slot.pool.reset();
}
}  // namespace detail

namespace testing {
void reset_workspace_state() {
  detail::reset_library_state();
  detail::reset_project_state();
}
}  // namespace testing

}  // namespace tavik::lib
