#pragma once
// The packet-size cap for connections that leave the machine through a tunnel-like interface
// (PPP links, VPN adapters, tunnels). Such links often carry a smaller MTU than the route
// reports, and large packets of a database session then vanish silently; capping the socket's
// MTU at 1280 keeps every packet deliverable.
//
// The cap exists on Windows only (the IP_USER_MTU socket option and the interface table). On
// other systems limitWindowsTunnelPacket does nothing and windowsTunnelRoute answers false.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"

namespace vorn::platform::net {

// A socket as the system hands it out: a file descriptor, or a Windows SOCKET.
using NativeSocket = std::uintptr_t;

// The MTU set on sockets whose peer is reached through a tunnel-like interface.
inline constexpr int TunnelPacketSize = 1280;

using IPv4 = std::array<std::uint8_t, 4>;

struct TunnelPeer {
  IPv4 IP{};
  std::uint16_t Port = 0;
};

// The peer a dial of (network, address) would cap, if any: only "tcp4", an address of the form
// host:port whose host is an IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4
// form) outside the loopback range.
std::optional<TunnelPeer> tunnelPeer(std::string_view network, std::string_view address);

// A dialer's control hook, run on every new socket before it connects. When the peer is reached
// through a tunnel-like interface, the socket's MTU is capped at TunnelPacketSize; a failure to
// set it is ignored, so the hook never stops a connection.
Status limitWindowsTunnelPacket(std::string_view network, std::string_view address, NativeSocket socket);

// Whether the system would reach ip:port from a local address of an interface that is up, not
// loopback, and of the type PPP (23), proprietary virtual (53) or tunnel (131). Any failure to
// find out answers false.
bool windowsTunnelRoute(const IPv4& ip, std::uint16_t port);

}  // namespace vorn::platform::net
