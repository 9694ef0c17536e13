#pragma once
// Long-running child processes of the editor (npm installs, the Vite server):
// started from an argument vector (never through a shell), each in its own
// process group, so that the whole tree it starts can be ended together.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "editor/stage/process.hpp"

namespace tavik::stage_project {

// Where a standard stream of a child goes.
struct Redirect {
  enum class Kind { Inherit, Null, Fd, Pipe };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: duplicated into the child; the caller keeps its own
  static Redirect inherit() { return {}; }
  static Redirect null() { return {Kind::Null, -1}; }
  static Redirect to_fd(int fd) { return {Kind::Fd, fd}; }
  static Redirect pipe() { return {Kind::Pipe, -1}; }
};

// Where the three standard streams of a started child go.
struct Streams {
  Redirect in, out, err;
};

// A started child. It leads its own process group. Destroying a child that
// has not been reaped ends its tree first, so nothing is left running.
class Child {
public:
  // Starts the command (argv, environment, folder) with the given streams;
  // throws Error with the system's message when it cannot.
  static Child spawn(const ChildSpec& spec, const Streams& streams);
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // True once the child itself has exited (it stays un-reaped, so its
  // process-group id stays ours until reap()).
  bool exited();
  // Waits for the child to exit, then ends what is left of its group and
  // reaps it; returns the exit code (128 + signal when killed).
  int wait();
  // Ends what is left of the group and reaps an exited child; returns its
  // exit code. Call only after exited() said true.
  int reap();
  // The read end of a Redirect::Pipe standard output, or -1.
  int out_fd() const { return out_fd_; }
  std::optional<int> exit_code() const { return code_; }
  bool reaped() const { return reaped_; }

private:
  friend void kill_process_tree(Child& child);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::optional<int> code_;
};

// Ends the child's whole process tree: SIGTERM to its group, a short grace
// time for the child to exit, SIGKILL to the group, then the child is reaped.
// Harmless for a child that has already exited. Signals only the group of a
// child we started and have not reaped.
void kill_process_tree(Child& child);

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
