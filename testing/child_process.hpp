#pragma once
// Test support, for the tests of every suite: parts of a test that run in a
// process of their own.
//
// A child made by fork() alone starts with a copy of every lock of the
// parent, and a lock another thread of the parent held at that moment (the
// memory allocator's, a thread pool's) stays locked in the child for good:
// its first allocation may wait forever. So a test's child is this test
// program started again by exec, running a role the test file registers:
//
//   const test_child::Role kSaveChild("masters.save", [](const test_child::Params& p) {
//     ...                       // p.at("dir"), test_child::fd(p, "ready")
//     return 0;                 // the child's exit status
//   });
//   ...
//   const pid_t pid = test_child::start("masters.save", {{"dir", dir}}, {ready[1]});
//
// The role runs when the child's test program starts, before any test, and
// the process ends with what it returns (or by its own _exit, signal or
// kill). It gets this process's environment as it is at start(), without the
// test runner's settings (GTEST_*: the shard this process runs as, its
// repeat count, its report file). Its standard output (the test runner's
// banner) goes to /dev/null; its standard error is this process's. Pipes for
// the child are made close-on-exec (pipe2 with O_CLOEXEC) and passed by
// number in `fds`, so a child holds no end it was not given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tavik::test_child {

// A role's parameters, by name (letters, digits and '_').
using Params = std::map<std::string, std::string>;
using Body = std::function<int(const Params& params)>;

namespace detail {

inline constexpr std::string_view kRoleVar = "TAVIK_TEST_CHILD_ROLE";
inline constexpr std::string_view kParamPrefix = "TAVIK_TEST_CHILD_ARG_";

inline std::map<std::string, Body>& roles() {
  static std::map<std::string, Body> all;
  return all;
}

// Runs the role named in the environment, if any, as the test program
// starts, and ends the process with its status.
class RoleRunner : public ::testing::EmptyTestEventListener {
public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* role = std::getenv(std::string(kRoleVar).c_str());
    if (!role) return;
    Params params;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (kv.starts_with(kParamPrefix) && eq != std::string_view::npos)
        params.emplace(kv.substr(kParamPrefix.size(), eq - kParamPrefix.size()), kv.substr(eq + 1));
    }
    std::fflush(nullptr);  // the runner's banner goes where it was meant to, not where the role points its output
    int code = 70;
    const auto it = roles().find(role);
    if (it == roles().end()) {
      std::fprintf(stderr, "child role %s: not registered in this test program\n", role);
    } else {
      try {
        code = it->second(params);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child role %s: %s\n", role, e.what());
      } catch (...) {
        std::fprintf(stderr, "child role %s: exception\n", role);
      }
    }
    std::fflush(nullptr);
    ::_exit(code);  // no test of the program runs in a child
  }
};

inline void install_runner() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RoleRunner);
    return true;
  }();
  (void)installed;
}

}  // namespace detail

// Registers a role under `name` (unique in the test program). Declare it at
// namespace scope, so that it is registered before the program's tests run.
class Role {
public:
  Role(std::string name, Body body) {
    detail::install_runner();
    if (!detail::roles().emplace(name, std::move(body)).second) {
      std::fprintf(stderr, "child role %s: registered twice\n", name.c_str());
      std::abort();
    }
  }
};

// A parameter that holds a descriptor number.
inline int fd(const Params& params, const std::string& name) { return std::stoi(params.at(name)); }

// A list passed as the parameters `name`_count, `name`_0, `name`_1, ….
inline void put_list(Params& params, const std::string& name, const std::vector<std::string>& items) {
  params[name + "_count"] = std::to_string(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) params[name + "_" + std::to_string(i)] = items[i];
}
inline std::vector<std::string> get_list(const Params& params, const std::string& name) {
  std::vector<std::string> items;
  for (int i = 0, n = std::stoi(params.at(name + "_count")); i < n; ++i)
    items.push_back(params.at(name + "_" + std::to_string(i)));
  return items;
}

// Starts `argv` (argv[0] looked up in PATH) with this process's environment
// and descriptors not marked close-on-exec, standard output to /dev/null;
// its process id, or -1 with errno set.
inline pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::initializer_list<int> fds = {}, const char* path = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (const int f : fds) posix_spawn_file_actions_adddup2(&fa, f, f);  // the same number, no longer close-on-exec
  pid_t pid = -1;
  const int rc = path ? posix_spawn(&pid, path, &fa, nullptr, args.data(), envp.data())
                      : posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// This process's environment as a child gets it: without the test runner's
// settings and the roles' own variables.
inline std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("GTEST_") || kv.starts_with("TAVIK_TEST_CHILD_")) continue;
    env.emplace_back(kv);
  }
  return env;
}

// Starts this test program again as a child that runs the role `role` with
// `params`; the descriptors `fds` stay open in it under their numbers. The
// child's process id, or -1 with errno set.
inline pid_t start(const std::string& role, const Params& params = {}, std::initializer_list<int> fds = {}) {
  std::vector<std::string> env = child_environment();
  env.push_back(std::string(detail::kRoleVar) + "=" + role);
  for (const auto& [name, value] : params) env.push_back(std::string(detail::kParamPrefix) + name + "=" + value);
  // This very program, even when a new build has replaced its file.
  return start_program({"test-child:" + role, "--gtest_filter=-*"}, env, fds, "/proc/self/exe");
}

// Waits for a child; its wait status (-1 for no child: `pid` not above 0).
inline int wait(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Everything a child writes to `fd` until it closes it (the read end; closed
// here).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tavik::test_child
