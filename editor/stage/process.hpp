#pragma once
// Child processes of the editor (linters, builds, npm installs, the Vite
// server): started from an argument vector (never through a shell), each in
// its own process group, so that the whole tree it starts can be ended
// together.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavik::stage_project {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is searched on PATH when it has no "/"
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the child
  std::filesystem::path cwd;  // empty: the current folder
};

// Where a standard stream of a child goes.
struct Redirect {
  enum class Kind { Inherit, Null, Fd, Pipe };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: duplicated into the child; the caller keeps its own
  static Redirect inherit() { return {}; }
  static Redirect null() { return {Kind::Null, -1}; }
  static Redirect to_fd(int fd) { return {Kind::Fd, fd}; }
  // Standard output and standard error only: read through out_fd()/err_fd().
  static Redirect pipe() { return {Kind::Pipe, -1}; }
};

// Where the three standard streams of a started child go.
struct Streams {
  Redirect in, out, err;
};

// A started child. It leads its own process group; signals the parent
// ignores are back to their defaults in it. Destroying a child that has not
// been reaped ends its tree first, so nothing is left running.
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
  // The read ends of Redirect::Pipe standard output and error, or -1.
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }
  std::optional<int> exit_code() const { return code_; }
  // True when the child was ended by a signal (exit_code() is then 128 + it).
  bool signalled() const { return signalled_; }
  bool reaped() const { return reaped_; }

private:
  friend void kill_process_tree(Child& child, std::chrono::milliseconds grace);
  void take_status(int how, int status);
  void release();
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  bool signalled_ = false;
  std::optional<int> code_;
};

// Ends the child's whole process tree: SIGTERM to its group, up to `grace`
// for the child to exit, SIGKILL to the group, then the child is reaped.
// Harmless for a child that has already exited. Signals only the group of a
// child we started and have not reaped.
void kill_process_tree(Child& child, std::chrono::milliseconds grace = std::chrono::seconds(1));

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the child (standard input from /dev/null, both output streams
// captured) to its end or until `limit` passes; then its process group gets
// SIGTERM, SIGKILL two seconds later, and is reaped. Throws Error with the
// system's text when the child cannot be started.
ChildResult run_child(const ChildSpec& spec, std::chrono::milliseconds limit);

}  // namespace tavik::stage_project
