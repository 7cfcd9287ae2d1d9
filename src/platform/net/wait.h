#pragma once
// Waiting on one socket that a library owns (libpq's, the MariaDB client's) with a waker beside
// it: the drivers' blocking waits, alike on both systems. POSIX waits with poll(); Windows with
// select(), which also reports a connect that failed (WSAPoll on Windows 7 does not).
#include "platform/error/error.h"
#include "platform/net/tunnel.h"
#include "platform/net/waker.h"

namespace vorn::platform::net {

struct SocketWait {
  bool Read = false;   // wait for input (or the peer's end)
  bool Write = false;  // wait for room to send (or a connect's end, failed or not)
};

struct SocketReady {
  bool Readable = false;
  bool Writable = false;
  bool Failed = false;  // an error or hang-up on the socket: the next read or write tells which
  bool Woken = false;   // the waker was signalled (it is not drained here)
  bool any() const { return Readable || Writable || Failed || Woken; }
};

// Waits until the socket is ready as asked, `wake` (may be null or not valid) is signalled, or
// `timeoutMs` passes (-1: no limit; then nothing is ready). A signal is waited through. Fails
// with the system's error.
Result<SocketReady> WaitSocket(NativeSocket socket, SocketWait what, const Waker* wake, int timeoutMs);

}  // namespace vorn::platform::net
