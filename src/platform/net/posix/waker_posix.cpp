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
  read_ = write_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
#endif
}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0 && write_ != read_) ::close(write_);
}

void Waker::Signal() {
  if (write_ < 0) return;
#ifdef __linux__
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(write_, &one, sizeof one);
#else
  char c = 1;
  [[maybe_unused]] auto n = ::write(write_, &c, 1);
#endif
}

void Waker::Drain() {
  if (read_ < 0) return;
  char buf[64];  // an eventfd gives its 8-byte count at once, a pipe what was written
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

}  // namespace vorn::platform::net
