// Whether a socket has bytes (or its end) waiting, without waiting for them.
#include <poll.h>

#include "platform/net/tunnel.h"

namespace drovik {

bool socketReadable(vorn::platform::net::NativeSocket socket) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // an error counts as readable: the read then reports it
}

}  // namespace drovik
