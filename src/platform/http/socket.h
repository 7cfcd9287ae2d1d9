#pragma once
// Internal: a connected stream socket whose reads and writes wait with poll() against absolute
// deadlines that any thread may set, clear or move. One thread at a time reads or writes; the
// peer watch may run on another.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::http::detail {

using Clock = std::chrono::steady_clock;

// One descriptor that poll() sees readable from Signal until Drain: an eventfd, so that a
// connection costs its socket and one more descriptor, not a pipe pair.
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

class Socket {
 public:
  explicit Socket(int fd);  // takes ownership of a non-blocking socket
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Some bytes, 0 at the peer's orderly end; ErrTimeout past the read deadline.
  Result<std::size_t> ReadSome(char* into, std::size_t n);
  // All of `parts`, in order; ErrTimeout past the write deadline.
  Status WriteAll(std::span<const std::string_view> parts);
  Status WriteAll(std::string_view data) { return WriteAll(std::span<const std::string_view>(&data, 1)); }

  void SetReadDeadline(std::optional<Clock::time_point> d);
  void SetWriteDeadline(std::optional<Clock::time_point> d);

  // Ends both directions; blocked and later reads and writes fail with ErrNetClosed.
  void Shutdown();
  // Sends the end of the stream, reads stay possible.
  void CloseWrite();

  // Blocks until the peer has closed or reset the connection (true), or until `stopFd`
  // becomes readable (false).
  bool WaitPeerGone(int stopFd);

  std::string PeerAddress() const;

 private:
  // Waits for `events` on the socket; ErrTimeout once the deadline of that direction passes.
  Status waitFor(short events, bool forRead);
  void wake();

  int fd_;
  Waker wake_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> read_, write_;
  bool closed_ = false;
};

// "1.2.3.4:80" / "[::1]:80" of a socket address.
std::string FormatSockAddr(const void* sockaddr);

}  // namespace vorn::platform::http::detail
