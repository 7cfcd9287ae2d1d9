// Threads with a chosen stack on Windows: _beginthreadex reserves `stackBytes` of address space
// (STACK_SIZE_PARAM_IS_A_RESERVATION), so a small stack costs a small part of a 32-bit process.
#include <windows.h>
#include <process.h>

#include <memory>
#include <utility>

#include "platform/error/system_text.h"
#include "platform/http/thread.h"

namespace vorn::platform::http::detail {
namespace {

unsigned __stdcall runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

Result<Thread> Thread::Start(std::size_t stackBytes, std::function<void()> body) {
  auto* arg = new (std::nothrow) std::function<void()>(std::move(body));
  if (!arg) return Fail(Error("thread: " + SystemErrorText(ERROR_NOT_ENOUGH_MEMORY)));
  // Beyond 32 bits is beyond any address space: the largest reservation is asked and refused.
  unsigned stack = stackBytes > 0xffff0000u ? 0xffff0000u : static_cast<unsigned>(stackBytes);
  std::uintptr_t h = ::_beginthreadex(nullptr, stack, runBody, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    unsigned long err = ::GetLastError();
    delete arg;
    return Fail(Error("thread: " + SystemErrorText(err)));
  }
  Thread t;
  t.handle_ = h;
  t.running_ = true;
  return t;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = std::exchange(other.handle_, 0);
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

void Thread::join() {
  if (!running_) return;
  auto h = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  running_ = false;
}

}  // namespace vorn::platform::http::detail
