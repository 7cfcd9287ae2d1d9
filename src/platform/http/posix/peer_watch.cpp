/*
 * Polls the connection and the stop descriptor together without a timeout, consuming no bytes, so
 * that the connection's later reader finds its data untouched.
 */
#include "platform/http/peer_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vorn::platform::http::detail {

bool WaitPeerGone(net::NativeSocket socket, const net::Waker& stop) {
  const int stopFd = stop.fd();
  const int fd = static_cast<int>(socket);
#ifdef POLLRDHUP
  // Reports the peer's closing of its sending side even while unread data is queued, and isn't
  // triggered by that data.
  const short events = POLLRDHUP;
#else
  const short events = POLLIN;
#endif
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked first: when both are ready, the stop wins and the peer isn't reported gone.
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
#ifdef POLLRDHUP
    if (fds[0].revents & POLLRDHUP) return true;
#else
    if (fds[0].revents & POLLIN) {
      char c;
      ssize_t got = ::recv(fd, &c, 1, MSG_PEEK);
      if (got == 0) return true;
      // Data of a next request: the client is still there; stop watching.
      return false;
    }
#endif
  }
}

}  // namespace vorn::platform::http::detail
