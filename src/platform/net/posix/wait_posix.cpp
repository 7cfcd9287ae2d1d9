/*
 * Waits with one poll call for a socket, an optional waker and a time limit, and reports what
 * became ready. A timeout is no error: it returns with every flag false. The waker is not drained
 * here, so it stays readable until someone does that.
 */
#include "platform/net/wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace vorn::platform::net {

Result<SocketReady> WaitSocket(NativeSocket socket, SocketWait what, const Waker* wake, int timeoutMs) {
  short events = 0;
  if (what.Read) events |= POLLIN;
  if (what.Write) events |= POLLOUT;
  pollfd fds[2] = {{static_cast<int>(socket), events, 0}, {-1, POLLIN, 0}};
  const bool waking = wake && wake->valid();
  if (waking) fds[1].fd = wake->fd();
  SocketReady out;
  // After a signal interrupts poll, the rest is counted from this fixed end, so repeated signals
  // cannot stretch the wait. A negative timeout stays as it is and waits without limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int left = timeoutMs;
  while (::poll(fds, waking ? 2 : 1, left) < 0) {
    if (errno != EINTR) return Fail(Error(std::string("poll: ") + std::strerror(errno)));
    if (timeoutMs >= 0) {
      auto rest = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
  }
  out.Readable = fds[0].revents & POLLIN;
  out.Writable = fds[0].revents & POLLOUT;
  out.Failed = fds[0].revents & (POLLERR | POLLHUP | POLLNVAL);
  out.Woken = waking && (fds[1].revents & POLLIN);
  return out;
}

}  // namespace vorn::platform::net
