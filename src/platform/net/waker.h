#pragma once
// POSIX only: one descriptor that poll() sees readable from Signal until Drain, for waking a
// thread that waits on a socket. An eventfd where the system has one, so that waking costs one
// descriptor, not a pipe pair.
namespace vorn::platform::net {

class Waker {
 public:
  Waker();  // fd() is -1 when the system had no descriptor left
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return read_; }
  void Signal();
  void Drain();

 private:
  int read_ = -1, write_ = -1;  // the same descriptor where eventfd exists
};

}  // namespace vorn::platform::net
