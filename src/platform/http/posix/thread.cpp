/*
 * Runs a function on a POSIX thread whose stack size the caller chooses. Start moves the function
 * to the heap and passes it to runBody, which owns it from then on and frees it when it returns.
 * The Thread object holds the handle and a flag that says whether there is still something to
 * join; moving hands both over, so a single object joins the thread.
 */
#include "platform/http/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorn::platform::http::detail {
namespace {

// The handle is kept as a plain integer, so pthread_t has to be one and fit.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t) && std::is_integral_v<pthread_t>);

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

std::size_t roundedStack(std::size_t bytes) {
  // The bound also keeps the multiplication and the rounding below from overflowing.
  if (bytes > SIZE_MAX / 8) return bytes;  // beyond any address space: left for the system to refuse
#if defined(__SANITIZE_ADDRESS__)
  bytes *= 4;  // the sanitizer's red zones make every frame several times larger
#endif
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  bytes = std::max<std::size_t>(bytes, PTHREAD_STACK_MIN);
  // Up to whole pages, which some systems demand: with 4096-byte pages, 100000 becomes 25 pages,
  // 102400 bytes.
  return (bytes + p - 1) / p * p;
}

}  // namespace

Result<Thread> Thread::Start(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return Fail(Error(std::string("thread: ") + std::strerror(rc)));
  int rc = ::pthread_attr_setstacksize(&attr, roundedStack(stackBytes));
  auto* arg = new (std::nothrow) std::function<void()>(std::move(body));
  pthread_t handle{};
  // A failed allocation joins the same error path as a refused stack size, so the attributes are
  // destroyed in either case.
  if (rc == 0 && !arg) rc = ENOMEM;
  if (rc == 0) rc = ::pthread_create(&handle, &attr, runBody, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was started, so the function still belongs to this side; after a successful
    // create, deleting it here would free it twice.
    delete arg;
    return Fail(Error(std::string("thread: ") + std::strerror(rc)));
  }
  Thread t;
  t.handle_ = static_cast<std::uintptr_t>(handle);
  t.running_ = true;
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, as overwriting its handle would leave it unjoinable.
    join();
    handle_ = std::exchange(other.handle_, 0);
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

void Thread::join() {
  // Makes a repeated join, or one on a moved-from object, harmless; joining the same pthread twice
  // is undefined.
  if (!running_) return;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  running_ = false;
}

}  // namespace vorn::platform::http::detail
