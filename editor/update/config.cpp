// The process-wide update settings, starting as the build settings, and the
// hooks around an install.
#include <cstdlib>
#include <mutex>

#include "editor/update/hooks.hpp"
#include "editor/update/update.hpp"

#ifndef TAVIK_UPDATE_ENDPOINT
#define TAVIK_UPDATE_ENDPOINT ""
#endif
#ifndef TAVIK_UPDATE_PUBKEY
#define TAVIK_UPDATE_PUBKEY ""
#endif

namespace tavik::update {

namespace {
// Guards the three function-local statics below. Their accessors return plain references and take
// no lock, so a caller must hold this mutex while it reads or assigns through them.
std::mutex mu;
Config& current() {
  static Config c{TAVIK_UPDATE_ENDPOINT, TAVIK_UPDATE_PUBKEY, ""};
  return c;
}
std::function<void()>& before_install() {
  static std::function<void()> f;
  return f;
}
std::function<void()>& exit_action() {
  // Ends the process with status 0 at once: no destructors of statics and no atexit handlers run.
  static std::function<void()> f = [] { std::_Exit(0); };
  return f;
}
}  // namespace

Config config() {
  std::lock_guard lock(mu);
  return current();
}

void set_config(Config c) {
  std::lock_guard lock(mu);
  current() = std::move(c);
}

void set_before_install(std::function<void()> action) {
  std::lock_guard lock(mu);
  before_install() = std::move(action);
}

void set_exit_action(std::function<void()> action) {
  std::lock_guard lock(mu);
  exit_action() = std::move(action);
}

namespace hooks {
void run_before_install() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    // Copied under the lock but called after its release, since the mutex is not recursive and a
    // hook that calls config() or a setter would otherwise deadlock.
    f = before_install();
  }
  if (f) f();
}
void run_exit() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    f = exit_action();
  }
  if (f) f();
}
}  // namespace hooks

}  // namespace tavik::update
