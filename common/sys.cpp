/*
 * Reads the process's surroundings (environment folders, clocks, host name), starts named POSIX
 * threads, and prepares a private temporary folder and huge-page advice. A thread's body and name
 * travel in a heap-held Start: the constructor allocates it, pthread_create hands it to
 * thread_main, and the new thread frees it. The Thread object keeps just the id and a flag saying
 * whether a join or detach is still due.
 */
#include "common/sys.hpp"
#include "common/temp_dir.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavik::lib {

std::filesystem::path app_data_dir() {
  namespace fs = std::filesystem;
  fs::path base;
  const char* appdata = std::getenv("APPDATA");
  // An empty APPDATA, or one that is not valid UTF-8, falls through to the next variable.
  if (appdata && *appdata && text::is_valid_utf8(appdata)) {
    base = appdata;
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    base = ".";
  }
  fs::path dir = base / "Orvane";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t monotonic_ms() {
  // Set once by the first caller, which therefore gets about 0; values from different processes
  // cannot be compared.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string computer_name() {
  if (const char* v = std::getenv("COMPUTERNAME"); v && !text::trim(v).empty()) return std::string(text::trim(v));
  // Zero-filled, with the last byte withheld from gethostname, so a name cut short still ends in a
  // null.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "localhost";
}

}  // namespace tavik::lib

namespace tavik::sys {
namespace {
struct Start {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* p) {
  // Takes over what the constructor releases. Nothing here catches what the body throws, and an
  // exception leaving a thread's start function ends the process.
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  pthread_setname_np(pthread_self(), s->name.c_str());
  s->body();
  return nullptr;
}
}  // namespace

Thread::Thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  // Linux allows 16 bytes with the null; a longer name would be rejected whole, leaving the thread
  // without it.
  auto start = std::make_unique<Start>(Start{std::move(body), name.substr(0, 15)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  // pthread_create returns its error instead of setting errno. Start still belongs to the
  // unique_ptr here, so the throw frees it.
  if (rc != 0) throw Error(std::strerror(rc));
  // The new thread may already have deleted the object: this just drops the pointer.
  start.release();
  tid_ = static_cast<unsigned long>(tid);
  started_ = true;
}

Thread::Thread(Thread&& other) noexcept : tid_(other.tid_), started_(other.started_) { other.started_ = false; }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the old thread's body to end before its id is overwritten.
    if (started_) join();
    tid_ = other.tid_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(tid_), nullptr);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(tid_));
  started_ = false;
}

std::filesystem::path private_temp_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  const uid_t me = ::geteuid();
  const fs::path dir = base / ("tavik-" + std::to_string(me));
  const auto refuse = [&] { return Error("临时目录 " + dir.string() + " 不是本用户的私有目录"); };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("建不了临时目录 " + dir.string() + "：" + std::strerror(errno));
  // Opened without following a link, then checked through the open handle.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw refuse();
  struct stat st {};
  // Ownership is tested before fchmod, so just a folder of this user is narrowed: 0755 & 077
  // leaves 055, and the mode becomes 0700.
  const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me &&
                    ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!ours) throw refuse();
  return dir;
}

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inwards to 2 MiB: 16 MiB starting at 3 MiB gives first = 4 MiB and last = 18 MiB, seven
  // whole pages.
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);  // past the last whole page
  // Adding to first, not subtracting from last, also covers a small buffer where last lies below
  // first.
  if (last < first + 4 * kHuge) return;
  // The result is ignored: advice the system does not take changes nothing.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tavik::sys
