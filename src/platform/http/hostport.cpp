/*
 * Splits an address at its last colon into host and port, and joins the two again. Brackets mark a
 * host that itself holds colons: SplitHostPort strips them and JoinHostPort puts them back.
 * Neither checks that the port is a number or that the host is present, so ":8080" gives an empty
 * host.
 */
#include "platform/http/listener.h"

namespace vorn::platform::http {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return Fail(Error(std::string("address ") + std::string(hostport) + ": " + why));
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has a colon after
    // the bracket but not the last one, so it has too many; "[::1]80:90" has no port where one
    // belongs.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    // For "[::1]:80" the bracket is at 4, so three characters from index 1 give "::1".
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vorn::platform::http
