#pragma once
// One handle that a socket wait sees readable from Signal until Drain, for waking a thread that
// waits on a socket. POSIX: an eventfd where the system has one, so that waking costs one
// descriptor, not a pipe pair. Windows: the reading end of a connected loopback TCP pair,
// because Winsock waits on sockets only.
#include "platform/net/tunnel.h"

namespace vorn::platform::net {

class Waker {
 public:
  Waker();  // not valid() when the system had no descriptor or socket left
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return read_ != kNone; }
  // What to wait on for readability.
  NativeSocket handle() const { return read_; }
#ifndef _WIN32
  int fd() const { return valid() ? static_cast<int>(read_) : -1; }
#endif
  void Signal();
  void Drain();

 private:
  static constexpr NativeSocket kNone = ~NativeSocket{0};  // -1 as a descriptor, INVALID_SOCKET
  NativeSocket read_ = kNone, write_ = kNone;              // the same descriptor where eventfd exists
};

}  // namespace vorn::platform::net
