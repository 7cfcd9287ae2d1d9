/*
 * Gives poll a descriptor that another thread can make readable. Linux uses one eventfd for both
 * ends, other systems a pipe. If neither can be made, Signal and Drain do nothing.
 */
#include "platform/net/waker.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cstdint>

namespace vorn::platform::net {

Waker::Waker() {
#ifdef __linux__
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) read_ = write_ = static_cast<NativeSocket>(fd);
#else
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = static_cast<NativeSocket>(p[0]);
    write_ = static_cast<NativeSocket>(p[1]);
  }
#endif
}

Waker::~Waker() {
  if (read_ != kNone) ::close(static_cast<int>(read_));
  // With an eventfd both ends are the same descriptor, which must be closed only once.
  if (write_ != kNone && write_ != read_) ::close(static_cast<int>(write_));
}

void Waker::Signal() {
  if (write_ == kNone) return;
#ifdef __linux__
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(static_cast<int>(write_), &one, sizeof one);
#else
  char c = 1;
  [[maybe_unused]] auto n = ::write(static_cast<int>(write_), &c, 1);
#endif
}

void Waker::Drain() {
  if (read_ == kNone) return;
  char buf[64];  // an eventfd gives its 8-byte count at once, a pipe what was written
  // Ends when the non-blocking read finds nothing left, so several signals are cleared together.
  while (::read(static_cast<int>(read_), buf, sizeof buf) > 0) {
  }
}

}  // namespace vorn::platform::net
