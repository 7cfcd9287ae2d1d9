#pragma once
// Internal: a thread with a stack of a chosen size. The server runs one per connection, and the
// system's default stack (8 MiB of address space each) would let a few hundred connections
// exhaust a 32-bit process.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/error/error.h"

namespace vorn::platform::http::detail {

class Thread {
 public:
  Thread() = default;
  // Runs `body` on a new thread with a stack of at least `stackBytes`; fails with the system's
  // error, and runs nothing, when no thread can be made. `body` must not throw.
  static Result<Thread> Start(std::size_t stackBytes, std::function<void()> body);

  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { join(); }  // as std::jthread: a thread is never left running unjoined

  bool joinable() const { return running_; }
  void join();

 private:
  std::uintptr_t handle_ = 0;  // pthread_t, or the Windows thread handle
  bool running_ = false;
};

}  // namespace vorn::platform::http::detail
