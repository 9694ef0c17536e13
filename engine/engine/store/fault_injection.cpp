// For tests only: SQLite's writes (and reads) go through these wrappers once
// a test first injects a failure (or watches the reads); until then the file
// layer is SQLite's own.
#include "engine/engine/store/fault_injection.hpp"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "engine/engine/store/sql.hpp"

namespace tavik::store {

namespace {

// The failure every write of SQLite's meets (0: none).
std::atomic<int> g_write_failure{0};
sqlite3_syscall_ptr g_real_write = nullptr, g_real_pwrite = nullptr, g_real_pwrite64 = nullptr,
                    g_real_ftruncate = nullptr;

// Whether this write fails: errno set to the injected failure when it does.
bool fails() {
  const int e = g_write_failure.load();
  if (e) errno = e;
  return e != 0;
}

ssize_t failing_write(int fd, const void* buf, size_t n) {
  if (fails()) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_real_write)(fd, buf, n);
}
ssize_t failing_pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (fails()) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(g_real_pwrite)(fd, buf, n, at);
}
ssize_t failing_pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  if (fails()) return -1;
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(g_real_pwrite64)(fd, buf, n, at);
}
int failing_ftruncate(int fd, off_t size) {
  if (fails()) return -1;
  return reinterpret_cast<int (*)(int, off_t)>(g_real_ftruncate)(fd, size);
}

// A system call of SQLite's file layer and what stands in for it.
struct Wrapped {
  const char* name;
  sqlite3_syscall_ptr* real;  // where SQLite's own is kept
  sqlite3_syscall_ptr wrapper;
};

// Puts each wrapper in place of SQLite's own call of its name.
void wrap_calls(std::initializer_list<Wrapped> calls) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall || !vfs->xGetSystemCall) return;
  for (const Wrapped& c : calls) {
    *c.real = vfs->xGetSystemCall(vfs, c.name);
    if (*c.real) vfs->xSetSystemCall(vfs, c.name, c.wrapper);
  }
}

// What each read of SQLite's calls first (set_read_hook).
std::mutex g_read_hook_mu;
std::function<void()>& read_hook() {
  static auto* f = new std::function<void()>;
  return *f;
}
sqlite3_syscall_ptr g_real_read = nullptr, g_real_pread = nullptr, g_real_pread64 = nullptr;

void before_read() {
  std::function<void()> f;
  {
    std::lock_guard lk(g_read_hook_mu);
    f = read_hook();
  }
  if (f) f();
}

ssize_t watched_read(int fd, void* buf, size_t n) {
  before_read();
  return reinterpret_cast<ssize_t (*)(int, void*, size_t)>(g_real_read)(fd, buf, n);
}
ssize_t watched_pread(int fd, void* buf, size_t n, off_t at) {
  before_read();
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(g_real_pread)(fd, buf, n, at);
}
ssize_t watched_pread64(int fd, void* buf, size_t n, off64_t at) {
  before_read();
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off64_t)>(g_real_pread64)(fd, buf, n, at);
}

}  // namespace

void set_read_hook(std::function<void()> hook) {
  configure_sqlite();
  static std::once_flag once;
  std::call_once(once, [] {
    wrap_calls({{"read", &g_real_read, reinterpret_cast<sqlite3_syscall_ptr>(&watched_read)},
                {"pread", &g_real_pread, reinterpret_cast<sqlite3_syscall_ptr>(&watched_pread)},
                {"pread64", &g_real_pread64, reinterpret_cast<sqlite3_syscall_ptr>(&watched_pread64)}});
  });
  std::lock_guard lk(g_read_hook_mu);
  read_hook() = std::move(hook);
}

void inject_write_failure(int err) {
  configure_sqlite();
  static std::once_flag once;
  std::call_once(once, [] {
    wrap_calls({{"write", &g_real_write, reinterpret_cast<sqlite3_syscall_ptr>(&failing_write)},
                {"pwrite", &g_real_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite)},
                {"pwrite64", &g_real_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite64)},
                {"ftruncate", &g_real_ftruncate, reinterpret_cast<sqlite3_syscall_ptr>(&failing_ftruncate)}});
  });
  g_write_failure = err;
}

}  // namespace tavik::store
