#include "editor/preview/process.hpp"

#include <signal.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace tavik::stage_project {
namespace {

std::mutex g_slot_mu;
std::optional<pid_t> g_slot;

}  // namespace

void install_slot_set(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  g_slot = pid;
}

bool install_slot_clear(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  if (g_slot != pid) return false;
  g_slot.reset();
  return true;
}

bool install_slot_holds(pid_t pid) {
  std::lock_guard lk(g_slot_mu);
  return g_slot == pid;
}

nlohmann::json install_cancel() {
  std::lock_guard lk(g_slot_mu);
  if (!g_slot) return {{"cancelled", false}};
  // The installation reaps its child only after taking it out of the slot,
  // so while the slot holds the id the group is still the one we started.
  ::kill(-*g_slot, SIGTERM);
  g_slot.reset();
  return {{"cancelled", true}};
}

}  // namespace tavik::stage_project
