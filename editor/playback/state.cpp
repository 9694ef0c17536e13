/*
 * Holds the process-wide playback values in function-local statics, built on first use, so
 * initialisation order between source files does not matter. The screen state and the root
 * override each have their own mutex, and their getters return copies made under it. The session
 * counter and the kernel slot are handed out by reference instead: the counter is atomic, and
 * users of the slot lock its own mutex.
 */
#include "editor/playback/state.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/engine/player/player.hpp"

namespace tavik::playback {
namespace {
struct Slots {
  std::mutex screen_mutex;
  nlohmann::json screen;  // null: nothing stored yet
  std::mutex override_mutex;
  std::optional<std::filesystem::path> override_root;
};
Slots& slots() {
  static Slots s;
  return s;
}
}  // namespace

nlohmann::json screen_state() {
  auto& s = slots();
  std::lock_guard lock(s.screen_mutex);
  return s.screen;
}

void set_screen_state(const nlohmann::json& value) {
  auto& s = slots();
  std::lock_guard lock(s.screen_mutex);
  s.screen = value;
}

// `change` runs with screen_mutex held, so it must not call any of the screen state functions: the
// mutex is not recursive. It sees null before the first store, and edits made before it throws
// remain.
nlohmann::json update_screen_state(const std::function<void(nlohmann::json&)>& change) {
  auto& s = slots();
  std::lock_guard lock(s.screen_mutex);
  change(s.screen);
  return s.screen;
}

std::optional<std::filesystem::path> screen_root_override() {
  auto& s = slots();
  std::lock_guard lock(s.override_mutex);
  return s.override_root;
}

void set_screen_root_override(std::optional<std::filesystem::path> root) {
  auto& s = slots();
  std::lock_guard lock(s.override_mutex);
  s.override_root = std::move(root);
}

bool set_screen_root_override_if_empty(const std::filesystem::path& root) {
  auto& s = slots();
  std::lock_guard lock(s.override_mutex);
  if (s.override_root) return false;
  s.override_root = root;
  return true;
}

std::optional<std::filesystem::path> take_screen_root_override() {
  auto& s = slots();
  std::lock_guard lock(s.override_mutex);
  // Moving from an optional leaves it engaged with a moved-from path, so without the reset the
  // override would still count as set.
  auto held = std::move(s.override_root);
  s.override_root.reset();
  return held;
}

std::atomic<std::uint64_t>& play_session() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

KernelSlot& kernel_slot() {
  // Never destroyed: a detached session may still reach it while the
  // process exits.
  static auto* slot = new KernelSlot;
  return *slot;
}

std::uint64_t elapsed_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace tavik::playback
