// Outside Windows the packet-size cap has no counterpart: sockets keep the MTU of their route.
#include "platform/net/tunnel.h"

namespace vorn::platform::net {

Status limitWindowsTunnelPacket(std::string_view, std::string_view, NativeSocket) { return {}; }

bool windowsTunnelRoute(const IPv4&, std::uint16_t) { return false; }

}  // namespace vorn::platform::net
