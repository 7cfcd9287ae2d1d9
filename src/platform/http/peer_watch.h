#pragma once
// Internal: watching a connection for its client's going away while a handler runs.
#include "platform/net/tunnel.h"

namespace vorn::platform::http::detail {

// Blocks until the peer has closed or reset the connection (true), or until `stopFd` becomes
// readable (false).
bool WaitPeerGone(net::NativeSocket socket, int stopFd);

}  // namespace vorn::platform::http::detail
