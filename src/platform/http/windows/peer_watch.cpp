#include <winsock2.h>

#include "platform/http/peer_watch.h"
#include "platform/net/wait.h"

namespace vorn::platform::http::detail {

// Winsock has no hang-up event for a socket waited on with select(): a readable socket whose
// peek finds the end of the stream, or fails, is a peer gone.
bool WaitPeerGone(net::NativeSocket socket, const net::Waker& stop) {
  for (;;) {
    auto ready = net::WaitSocket(socket, {.Read = true}, &stop, -1);
    if (!ready || ready->Woken) return false;
    if (ready->Failed) return true;
    if (ready->Readable) {
      char c;
      int got = ::recv(static_cast<SOCKET>(socket), &c, 1, MSG_PEEK);
      if (got == 0) return true;
      if (got == SOCKET_ERROR) return ::WSAGetLastError() != WSAEWOULDBLOCK;
      // Data of a next request: the client is still there; stop watching.
      return false;
    }
  }
}

}  // namespace vorn::platform::http::detail
