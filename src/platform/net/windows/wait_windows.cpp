/*
 * Waits with a single select() call for a socket, its failure or a waker, then reads the answer
 * from the three sets, which select leaves holding only the ready sockets.
 */
#include <winsock2.h>

#include "platform/error/system_text.h"
#include "platform/net/conn.h"
#include "platform/net/wait.h"

namespace vorn::platform::net {

Result<SocketReady> WaitSocket(NativeSocket socket, SocketWait what, const Waker* wake, int timeoutMs) {
  StartWinsock();
  const auto s = static_cast<SOCKET>(socket);
  fd_set reads, writes, errors;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_ZERO(&errors);
  if (what.Read) FD_SET(s, &reads);
  if (what.Write) FD_SET(s, &writes);
  FD_SET(s, &errors);  // a failed connect shows here, not among the writable ones
  const bool waking = wake && wake->valid();
  if (waking) FD_SET(static_cast<SOCKET>(wake->handle()), &reads);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs; a negative value passes no timeval and so waits without
  // limit.
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  SocketReady out;
  int n = ::select(0, &reads, &writes, &errors, timeoutMs >= 0 ? &tv : nullptr);
  if (n == SOCKET_ERROR) return Fail(Error("select: " + SystemErrorText(static_cast<unsigned long>(::WSAGetLastError()))));
  // After a timeout select has emptied the sets, so all four flags come out false.
  out.Readable = what.Read && FD_ISSET(s, &reads);
  out.Writable = what.Write && FD_ISSET(s, &writes);
  out.Failed = FD_ISSET(s, &errors);
  out.Woken = waking && FD_ISSET(static_cast<SOCKET>(wake->handle()), &reads);
  return out;
}

}  // namespace vorn::platform::net
