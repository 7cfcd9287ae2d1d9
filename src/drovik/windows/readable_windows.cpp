// Whether a socket has bytes (or its end) waiting, without waiting for them.
#include <winsock2.h>

#include "platform/net/tunnel.h"

namespace drovik {

bool socketReadable(vorn::platform::net::NativeSocket socket) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) != 0;  // an error counts as readable: the read then reports it
}

}  // namespace drovik
