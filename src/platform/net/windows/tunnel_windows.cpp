// The packet-size cap on Windows: the route to the peer is learnt from a connected UDP socket,
// the interface that owns the local address is looked up in the interface table, and a
// tunnel-like interface gets the socket's MTU capped. Winsock is already started by the dialer
// that runs the hook.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/net/tunnel.h"

namespace vorn::platform::net {

namespace {

// The socket option that caps the path MTU of one socket (level IPPROTO_IP).
constexpr int kIPUserMTU = 76;

// Interface types whose links are commonly narrower than they report: PPP (23), proprietary
// virtual adapters such as VPN clients (53) and tunnels (131).
bool tunnelLikeType(DWORD type) { return type == 23 || type == 53 || type == 131; }

bool localAddressFor(const IPv4& ip, std::uint16_t port, in_addr& local) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  std::memcpy(&peer.sin_addr, ip.data(), 4);
  bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (ok) {
    sockaddr_in self{};
    int len = sizeof self;
    ok = ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_family == AF_INET;
    if (ok) local = self.sin_addr;
  }
  ::closesocket(s);
  return ok;
}

// The machine's adapters with their unicast addresses; empty on failure.
std::vector<unsigned char> adapters() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.resize(size);
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  return {};
}

}  // namespace

bool windowsTunnelRoute(const IPv4& ip, std::uint16_t port) {
  in_addr local{};
  if (!localAddressFor(ip, port, local)) return false;
  std::vector<unsigned char> buf = adapters();
  if (buf.empty()) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    MIB_IFROW row{};
    row.dwIndex = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (::GetIfEntry(&row) != NO_ERROR || !tunnelLikeType(row.dwType)) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      if (in->sin_addr.s_addr == local.s_addr) return true;
    }
  }
  return false;
}

Status limitWindowsTunnelPacket(std::string_view network, std::string_view address, NativeSocket socket) {
  auto peer = tunnelPeer(network, address);
  if (!peer || !windowsTunnelRoute(peer->IP, peer->Port)) return {};
  DWORD mtu = TunnelPacketSize;
  // A failure leaves the socket as it was; the connection still works on a sound path.
  (void)::setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, kIPUserMTU, reinterpret_cast<const char*>(&mtu),
                     sizeof mtu);
  return {};
}

}  // namespace vorn::platform::net
