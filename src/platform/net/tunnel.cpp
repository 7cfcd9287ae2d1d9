#include "platform/net/tunnel.h"

#include <charconv>

#include "platform/net/ip.h"

namespace vorn::platform::net {

namespace {

// host:port or [host]:port, as a dialer writes its addresses.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  if (address.starts_with('[')) {
    std::size_t end = address.find(']');
    // In "[::1]:80" the bracket closes at 4, so the colon must stand at 5; the size test comes
    // first to keep that index in range.
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // an IPv6 host needs brackets
    port = address.substr(colon + 1);
  }
  return port.find_first_of("[]") == std::string_view::npos && host.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::optional<TunnelPeer> tunnelPeer(std::string_view network, std::string_view address) {
  if (network != "tcp4") return std::nullopt;
  std::string_view host, port;
  if (!splitHostPort(address, host, port)) return std::nullopt;
  auto parsed = ParseIP(host);
  if (!parsed) return std::nullopt;
  auto ip = To4(*parsed);
  if (!ip || (*ip)[0] == 127) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "80x" stops before its end and 70000 exceeds the range; both are refused before the cast could
  // cut them to 16 bits.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return TunnelPeer{*ip, static_cast<std::uint16_t>(value)};
}

}  // namespace vorn::platform::net
