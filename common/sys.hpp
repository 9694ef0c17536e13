#pragma once
// Process-wide services: the application-data folder, clocks, the computer
// name, and named threads with a chosen stack size.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

namespace tavik::lib {

// The `Orvane` folder under APPDATA when set (and valid text), else under
// $XDG_CONFIG_HOME (default ~/.config). Created (with parents) on every call;
// a failure to create it is ignored.
std::filesystem::path app_data_dir();

// Whole seconds since 1970-01-01 UTC; 0 for a clock before 1970.
std::uint64_t unix_now();
// Milliseconds since 1970-01-01 UTC; 0 for a clock before 1970.
std::uint64_t unix_now_ms();
// Milliseconds of a monotonic clock since the first call in this process.
std::uint64_t monotonic_ms();

// COMPUTERNAME when set and not blank, else the host name; the owner of edit
// locks taken by this machine.
std::string computer_name();

}  // namespace tavik::lib

namespace tavik::sys {

// A joinable thread started with a name (at most 15 bytes are kept) and a
// stack size. Move-only; a thread still joinable when destroyed is joined.
class Thread {
public:
  Thread() = default;
  // Throws Error with the system message when the thread cannot start.
  Thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return started_; }
  void join();
  // Lets the thread run on by itself; it is no longer joined.
  void detach();

private:
  unsigned long tid_ = 0;
  bool started_ = false;
};

// Default stack for the system's plain threads.
constexpr std::size_t kDefaultStack = 2u << 20;

// Asks the system to back the whole 2 MiB pages inside a large buffer that
// is about to be written (reserved, not yet touched) with huge pages: one
// page fault per 2 MiB instead of one per 4 KiB. Only advice: where huge
// pages are off, or for a buffer of less than a few of them, nothing happens.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace tavik::sys
