// For tests only: SQLite's writes go through these wrappers once a test
// first injects a failure; until then the file layer is SQLite's own.
#include "engine/engine/store/fault_injection.hpp"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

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

}  // namespace

void inject_write_failure(int err) {
  configure_sqlite();
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall || !vfs->xGetSystemCall) return;
    auto wrap = [&](const char* name, sqlite3_syscall_ptr& real, sqlite3_syscall_ptr failing) {
      real = vfs->xGetSystemCall(vfs, name);
      if (real) vfs->xSetSystemCall(vfs, name, failing);
    };
    wrap("write", g_real_write, reinterpret_cast<sqlite3_syscall_ptr>(&failing_write));
    wrap("pwrite", g_real_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite));
    wrap("pwrite64", g_real_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite64));
    wrap("ftruncate", g_real_ftruncate, reinterpret_cast<sqlite3_syscall_ptr>(&failing_ftruncate));
  });
  g_write_failure = err;
}

}  // namespace tavik::store
