#pragma once
// Counts every allocation of the program, so a benchmark can report allocations per row. It
// replaces the global operator new: include it in one file of a benchmark executable only.
#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::bench {
inline std::atomic<long long> allocations{0};
}  // namespace vorn::bench

void* operator new(std::size_t n) {
  vorn::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The standard library's temporary buffers come from the nothrow form; it must pair with the
// delete below too.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  vorn::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
