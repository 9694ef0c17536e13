#pragma once
// Heap accounting for one benchmark program: included by exactly one file of
// the program, it replaces operator new and delete with counting ones, so
// that a benchmark can read the bytes live now and the peak since it last
// marked it.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace heap_count {
inline std::atomic<std::size_t> now{0}, peak{0};

// Starts a new peak at what is live now; returns that.
inline std::size_t mark() {
  const std::size_t live = now.load();
  peak.store(live);
  return live;
}

// The peak since `mark` returned `base`, in MiB.
inline double peak_mb_since(std::size_t base) {
  return static_cast<double>(peak.load() - base) / (1024.0 * 1024.0);
}

inline void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t live = now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t high = peak.load();
  while (live > high && !peak.compare_exchange_weak(high, live)) {
  }
  return p;
}

inline void release(void* p) noexcept {
  if (!p) return;
  now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace heap_count

void* operator new(std::size_t n) { return heap_count::allocate(n); }
void* operator new[](std::size_t n) { return heap_count::allocate(n); }
void operator delete(void* p) noexcept { heap_count::release(p); }
void operator delete[](void* p) noexcept { heap_count::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_count::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_count::release(p); }
