#pragma once
// Internal: watching a connection for its client's going away while a handler runs.
#include "platform/net/tunnel.h"
#include "platform/net/waker.h"

namespace vorn::platform::http::detail {

// Blocks until the peer has closed or reset the connection (true), or until `stop` is signalled
// (false).
bool WaitPeerGone(net::NativeSocket socket, const net::Waker& stop);

}  // namespace vorn::platform::http::detail
