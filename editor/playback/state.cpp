#include "editor/playback/state.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace tavik::playback {
namespace {
struct Slots {
  std::mutex screen_mutex;
  nlohmann::json screen = nlohmann::json::object();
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

}  // namespace tavik::playback
